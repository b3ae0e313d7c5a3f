#include "process/denken.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "process/aus.h"
#include "process/exit.h"

namespace brevalo {

void denkenUndEnde() {
  std::string eingabe;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    eingabe.append(buffer, static_cast<size_t>(n));
  }
  // The request is read and parsed, but no answer depends on it.
  auto anfrage = nlohmann::json::parse(eingabe, nullptr, false);
  if (anfrage.is_discarded() || !anfrage.is_object()) anfrage = nlohmann::json::object();
  aus({{"t", "nicht"}, {"text", "alt"}});
  exitProcess(0);
}

}  // namespace brevalo
