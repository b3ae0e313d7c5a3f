// Parsing of command lines: pure, so it can be tested as tables and fuzzed.

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "process/befehle.h"
#include "process/settings.h"
#include "recognition/woerter.h"

namespace brevalo {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts the length to what is there, so a text shorter than the prefix compares unequal
  // instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal notation with optional sign, fraction and exponent, or the words
// for infinity and not-a-number; the whole text must convert.
std::optional<double> alsZahl(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // strtod would skip leading white space by itself; checking the first character keeps such text
  // out.
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') ||
        first == 'i' || first == 'I' || first == 'n' || first == 'N'))
    return std::nullopt;
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hex floats
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12ms" ends early and is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<befehl::Sag> alsSag(std::string_view argument) {
  // The last argument turns exceptions off; malformed JSON comes back as a discarded value
  // instead.
  nlohmann::json objekt = nlohmann::json::parse(argument.begin(), argument.end(), nullptr, false);
  if (objekt.is_discarded() || !objekt.is_object()) return std::nullopt;
  befehl::Sag sag;
  // A value that is not a string is spoken as its JSON text, so 5 becomes "5". Without the key the
  // text stays empty and the command is still valid.
  if (auto it = objekt.find("text"); it != objekt.end())
    sag.text = it->is_string() ? it->get<std::string>()
                               : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto it = objekt.find("stimme"); it != objekt.end() && it->is_string())
    sag.stimme = it->get<std::string>();
  if (auto it = objekt.find("tempo"); it != objekt.end()) {
    if (it->is_number()) sag.tempo = it->get<float>();
    // JSON booleans do not count as numbers, so they need their own case. Values of other types
    // leave the tempo unset.
    if (it->is_boolean()) sag.tempo = it->get<bool>() ? 1.0f : 0.0f;
  }
  return sag;
}

}  // namespace

std::string befehlsZeile(std::string_view rohZeile) {
  return ohneLeerzeichen(decodeUtf8Lossy(rohZeile));
}

Befehl parseBefehl(std::string_view zeile) {
  if (zeile == "pause") return befehl::Pause{};
  if (zeile == "weiter") return befehl::Weiter{};
  // The blank belongs to the prefix. Lines arrive trimmed, so "woerter" with nothing after it
  // matches no command and becomes Nichts.
  if (startsWith(zeile, "woerter ")) return befehl::Woerter{splitAtBars(zeile.substr(8))};
  if (startsWith(zeile, "stille ")) {
    auto zahl = alsZahl(std::string(zeile.substr(7)));
    if (!zahl) return befehl::Nichts{};
    // Milliseconds become seconds, held between 0.6 and 4.0: 1500 gives 1.5, 100 gives 0.6 and
    // 9000 gives 4.0. The form of the comparisons matters for not-a-number: the first one is
    // false, so it ends as 4.0 and never passes through.
    double x = *zahl / 1000.0;
    x = x < 4.0 ? x : 4.0;
    x = x > 0.6 ? x : 0.6;
    return befehl::Stille{x};
  }
  if (startsWith(zeile, "sag ")) {
    if (auto sag = alsSag(zeile.substr(4))) return *sag;
    return befehl::Nichts{};
  }
  if (zeile == "still") return befehl::Still{};
  if (zeile == "stimmen") return befehl::Stimmen{};
  if (zeile == "mikmodus") return befehl::Mikmodus{};
  if (zeile == "mikstatus") return befehl::Mikstatus{};
  if (zeile == "stopp") return befehl::Stopp{};
  return befehl::Nichts{};
}

}  // namespace brevalo
