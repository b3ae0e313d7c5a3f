/*
 * Speaks one text without listening, then ends the process. The output is connected and started
 * first, so a failure is reported before any speech, and "bereit" names the voice sag will pick
 * from the same wish.
 */
#include "listener/hoerer.h"
#include "process/aus.h"
#include "process/exit.h"
#include "process/settings.h"
#include "speech/stimmen.h"

namespace brevalo {

void Hoerer::sagTest(const std::string& text) {
  spieler->connectPlayer(std::nullopt);
  watchServer();
  if (engine->start()) {
    ausUndEnde({{"t", "fehler"}, {"text", "Ausgabe geht nicht"}}, 5);
  }
  const auto& wunsch = settings().testStimme;
  auto stimme = besteStimme(*synth, wunsch);
  aus({{"t", "bereit"},
       {"stimme", stimme ? stimme->name : std::string()},
       {"qualitaet", stimme ? stimme->quality : 0}});
  sag(text, wunsch, std::nullopt);
  loop_.repeatEvery(0.2, [this] {
    if (spricht) return;
    // The exit waits until the echo window set by fertig has passed as well.
    if (now() > sprichtBis) exitProcess(0);
  });
}

}  // namespace brevalo
