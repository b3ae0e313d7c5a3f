#include "process/befehle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "listener/hoerer.h"
#include "platform/main_loop.h"
#include "platform/unicode.h"
#include "process/aus.h"
#include "process/exit.h"
#include "process/settings.h"
#include "recognition/woerter.h"
#include "speech/stimmen.h"

namespace brevalo {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal notation with optional sign, fraction and exponent, or the words
// for infinity and not-a-number; the whole text must convert.
std::optional<double> alsZahl(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  if (!(first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') ||
        first == 'i' || first == 'I' || first == 'n' || first == 'N'))
    return std::nullopt;
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hex floats
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<befehl::Sag> alsSag(std::string_view argument) {
  nlohmann::json objekt =
      nlohmann::json::parse(argument.begin(), argument.end(), nullptr, false);
  if (objekt.is_discarded() || !objekt.is_object()) return std::nullopt;
  befehl::Sag sag;
  if (auto it = objekt.find("text"); it != objekt.end())
    sag.text = it->is_string() ? it->get<std::string>()
                               : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto it = objekt.find("stimme"); it != objekt.end() && it->is_string())
    sag.stimme = it->get<std::string>();
  if (auto it = objekt.find("tempo"); it != objekt.end()) {
    if (it->is_number()) sag.tempo = it->get<float>();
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
  if (startsWith(zeile, "woerter ")) return befehl::Woerter{splitAtBars(zeile.substr(8))};
  if (startsWith(zeile, "stille ")) {
    auto zahl = alsZahl(std::string(zeile.substr(7)));
    if (!zahl) return befehl::Nichts{};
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

namespace {

// Linux has neither a microphone-mode panel nor a mode query.
void mikmodusMelden() { aus({{"t", "mikmodus"}, {"text", "standard"}}); }

struct Ausfuehrer {
  Hoerer& h;
  void operator()(const befehl::Pause&) {
    h.pausiert = true;
    h.gesendet = static_cast<int64_t>(h.alle.size());
  }
  void operator()(const befehl::Weiter&) {
    h.pausiert = false;
    h.gesendet = static_cast<int64_t>(h.alle.size());
  }
  void operator()(const befehl::Woerter& b) {
    std::vector<std::string> woerter{"Alo"};
    woerter.insert(woerter.end(), b.woerter.begin(), b.woerter.end());
    settings().woerter = std::move(woerter);
    if (h.offen().empty()) h.neueAnfrage(false);
  }
  void operator()(const befehl::Stille& b) { h.stilleSek = b.sekunden; }
  void operator()(const befehl::Sag& b) { h.sag(b.text, b.stimme, b.tempo); }
  void operator()(const befehl::Still&) {
    h.stillSein();
    aus({{"t", "gesagt"}});
  }
  void operator()(const befehl::Stimmen&) {
    auto liste = nlohmann::json::array();
    for (const auto& v : stimmenListe(h.synthesizer()))
      liste.push_back({{"id", v.identifier}, {"name", v.name}, {"q", v.quality}});
    aus({{"t", "stimmen"}, {"liste", liste}});
  }
  void operator()(const befehl::Mikmodus&) { mikmodusMelden(); }
  void operator()(const befehl::Mikstatus&) { mikmodusMelden(); }
  void operator()(const befehl::Stopp&) { exitProcess(0); }
  void operator()(const befehl::Nichts&) {}
};

}  // namespace

void ausfuehren(const Befehl& befehl, Hoerer& hoerer) { std::visit(Ausfuehrer{hoerer}, befehl); }

void startBefehlsleser(int fd, Hoerer& hoerer, MainLoop& loop) {
  std::thread([fd, &hoerer, &loop] {
    std::string pending;
    char buffer[65536];
    auto weitergeben = [&](std::string_view roh) {
      if (!roh.empty() && roh.back() == '\r') roh.remove_suffix(1);
      loop.post([&hoerer, zeile = befehlsZeile(roh)] { ausfuehren(parseBefehl(zeile), hoerer); });
    };
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1)
        weitergeben(std::string_view(pending).substr(start, eol - start));
      pending.erase(0, start);
    }
    if (!pending.empty()) weitergeben(pending);
    if (settings().testSag || settings().testDatei) return;
    // Lines already read are carried out before the exit.
    loop.post([] { exitProcess(0); });
  }).detach();
}

}  // namespace brevalo
