// Fuzzes what arrives on standard input: raw bytes cut into lines, decoded,
// trimmed and parsed as commands.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "process/befehle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t eol = input.find('\n');
    std::string_view raw = input.substr(0, eol);
    auto befehl = brevalo::parseBefehl(brevalo::befehlsZeile(raw));
    if (auto* stille = std::get_if<brevalo::befehl::Stille>(&befehl)) {
      // The silence time always lands inside its bounds.
      if (!(stille->sekunden >= 0.6 && stille->sekunden <= 4.0)) __builtin_trap();
    }
    if (eol == std::string_view::npos) break;
    input.remove_prefix(eol + 1);
  }
  return 0;
}
