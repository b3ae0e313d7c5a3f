/*
 * Runs recognition as a chain of numbered rounds. neueAnfrage closes the running request, resets
 * the word state and starts the next; the recogniser's replies are posted to the loop and reach
 * antwort there. A final result or an error closes the sentence and leads to another round, so
 * listening goes on until something else stops it.
 */
#include <algorithm>
#include <cmath>

#include "listener/hoerer.h"
#include "process/aus.h"
#include "process/settings.h"
#include "recognition/woerter.h"

namespace brevalo {

void Hoerer::neueAnfrage(bool nachSatz) {
  if (!erkenner) return;  // the speech test without a model
  if (aufgabe) aufgabe->cancel();
  if (anfrage) anfrage->endAudio();
  ++runde;
  const int64_t nummer = runde;
  alle.clear();
  gesendet = 0;
  ersterSatzDerRunde = nachSatz;
  if (!nachSatz) letzterSatz.clear();
  gestartet = now();

  auto neu = erkenner->makeRequest();
  neu->shouldReportPartialResults = true;
  if (offline) neu->requiresOnDeviceRecognition = true;
  neu->contextualStrings = settings().woerter;
  neu->taskHint = 1;
  neu->addsPunctuation = false;
  anfrage = neu;
  if (nachSatz) {
    // After a sentence the new request first gets the buffers held in `ring`, ahead of any audio
    // that follows.
    for (const auto& puffer : ring) anfrage->appendAudioPCMBuffer(puffer);
  }
  aufgabe =
      erkenner->recognitionTask(anfrage, [this, nummer](std::optional<RecognitionResult> result,
                                                        std::optional<RecognitionError> error) {
        loop_.post([this, nummer, result = std::move(result), error = std::move(error)] {
          antwort(nummer, result, error);
        });
      });
}

void Hoerer::antwort(int64_t nummer, std::optional<RecognitionResult> result,
                     std::optional<RecognitionError> error) {
  // Replies of a cancelled round may still be queued in the loop; their number no longer matches
  // and they are dropped.
  if (nummer != runde) return;
  if (result) {
    fehlerInFolge = 0;
    auto woerter = woerterVon(result->formattedString);
    if (!gleich(woerter, alle)) {
      alle = std::move(woerter);
      geaendert = now();
      // A revised hypothesis can be shorter than the last. With 5 words marked as sent and 3 left,
      // the mark drops to 3 and stays within `alle`.
      if (static_cast<int64_t>(alle.size()) < gesendet)
        gesendet = static_cast<int64_t>(alle.size());
      auto offene = offen();
      if (!offene.empty()) {
        if (!satzStart) satzStart = now() - 1.2;
        if (!spricht && !pausiert) aus({{"t", "teil"}, {"text", verbinden(offene)}});
      }
      // Someone talking over the speech stops it as soon as it is heard, not
      // at the next tick.
      if (spricht && !result->isFinal) satzPruefen(false);
    }
    if (result->isFinal) {
      satzPruefen(true);
      // satzPruefen may have begun a new round already; a second one would cancel it.
      if (runde == nummer) neueAnfrage(true);
    }
  } else if (error) {
    satzPruefen(true);
    const int64_t n = ++fehlerInFolge;
    const double faktor = std::pow(2.0, static_cast<double>(std::min<int64_t>(n, 6)));
    // Equality, not "at least", so a run of errors is reported once; any result resets the count.
    if (n == 8)
      aus({{"t", "fehler"},
           {"text",
            "Die Spracherkennung meldet wiederholt Fehler \u2013 ich versuche es weiter."}});
    // The first error restarts without delay, the next ones after 1, 2, 4 and 8 seconds, and from
    // the sixth on after 10.
    const double verzoegerung = fehlerInFolge < 2 ? 0.0 : std::min(faktor * 0.25, 10.0);
    auto neustart = [this, nummer] {
      if (runde == nummer) neueAnfrage(true);
    };
    if (verzoegerung == 0.0)
      loop_.post(neustart);
    else
      loop_.postAfter(verzoegerung, neustart);
  }
}

}  // namespace brevalo
