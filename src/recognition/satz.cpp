#include <cmath>

#include "listener/hoerer.h"
#include "process/aus.h"
#include "process/settings.h"
#include "recognition/woerter.h"

namespace brevalo {

namespace {
// A user's words follow each other closer than this; an echo's that were
// heard stop.
constexpr double kEchoStillSek = 0.5;
}  // namespace

void Hoerer::takt() {
  if (!settings().testDatei) echoPruefen();
  satzPruefen(false);
  if (gesendet < static_cast<int64_t>(alle.size())) return;
  const TimePoint t = now();
  if (t - gestartet > 40.0 && t - geaendert > 2.0) neueAnfrage(true);
}

void Hoerer::satzPruefen(bool sofort) {
  const auto offene = offen();
  if (offene.empty()) return;
  const TimePoint t = now();
  // Words are judged by when they were heard, not by the tick that finds
  // them: an echo heard at the end of its window is still an echo.
  if (spricht || geaendert < sprichtBis) {
    const bool zuvor = geaendert < zuvorBis;
    size_t treffer = 0;
    for (const auto& wort : offene) {
      const std::string n = norm(wort);
      if (gesprochen.count(n) || (zuvor && gesprochenZuvor.count(n))) ++treffer;
    }
    if (static_cast<double>(treffer) >= 0.5 * static_cast<double>(offene.size())) {
      // The first word or two of a user talking over the speech are often
      // words the spoken text has too ("the", "a"): while the speech runs,
      // words still growing are left open until they have stood still a
      // moment, and judged again with the words that follow.
      if (spricht && !sofort && !(t - geaendert > kEchoStillSek)) return;
      gesendet = static_cast<int64_t>(alle.size());
      return;
    }
    if (spricht) {
      if (offene.size() < 2) return;
      stillSein();
      aus({{"t", "unterbrochen"}, {"text", verbinden(offene)}});
      // Their first words came over the own voice, where the echo processing
      // may have taken them for its echo.
      if (anfrage) anfrage->heardOverOwnVoice();
      return;
    }
  }
  if (!sofort && !(t - geaendert > stilleSek)) return;
  gesendet = static_cast<int64_t>(alle.size());
  const std::string text = ohneRand(verbinden(offene));
  if (!text.empty() && !pausiert) {
    const double pegel = std::round(satzPegel() * 10.0) / 10.0;
    aus({{"t", "satz"}, {"text", text}, {"pegel", pegel}});
    letzterSatz = offene;
  }
  satzStart.reset();
  neueAnfrage(true);
}

}  // namespace brevalo
