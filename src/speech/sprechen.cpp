/*
 * Speaks a text and keeps the state by which the recogniser tells its own voice from the user. sag
 * starts an utterance, its buffers arrive through the loop in pufferAngekommen, and fertig closes
 * it after playback. Every start or stop raises sprechRunde, so callbacks still queued for an
 * older utterance find a different number and do nothing.
 */
#include "listener/hoerer.h"
#include "process/aus.h"
#include "recognition/woerter.h"
#include "speech/stimmen.h"

namespace brevalo {

namespace {
constexpr float kTempoStandard = 0.52f;
constexpr uint32_t kStilleFrames = 256;
}  // namespace

void Hoerer::sag(const std::string& text, const std::optional<std::string>& stimme,
                 const std::optional<float>& tempo) {
  // Has to come first: cutting off running speech sets sprichtBis, which the echo window below is
  // built from.
  stillSein();
  const int64_t generation = ++sprechRunde;
  Utterance utterance;
  utterance.text = text;
  utterance.voice = besteStimme(*synth, stimme);
  utterance.rate = tempo.value_or(kTempoStandard);
  utterance.preUtteranceDelay = 0.0;
  const TimePoint t = now();
  // An expired older word set is emptied before zuvorBis can move; otherwise its words would count
  // as echo again.
  if (!(t < zuvorBis)) gesprochenZuvor.clear();
  if (t < sprichtBis) {
    // Words of the previous utterance may still be heard as echo, so they are kept until its
    // window ends. merge leaves duplicates behind, hence the clear that follows.
    gesprochenZuvor.merge(gesprochen);
    zuvorBis = sprichtBis;
  }
  gesprochen.clear();
  for (const auto& wort : woerterVon(text)) gesprochen.insert(norm(wort));
  spricht = true;
  aus({{"t", "spricht"}});
  auto aeusserung = std::make_shared<Aeusserung>();
  synth->writeUtterance(utterance, [this, generation, aeusserung](const PcmPtr& buffer) {
    loop_.post([this, generation, aeusserung, buffer] {
      pufferAngekommen(buffer, generation, aeusserung);
    });
  });
}

void Hoerer::pufferAngekommen(const PcmPtr& buffer, int64_t generation,
                              const std::shared_ptr<Aeusserung>& aeusserung) {
  if (generation != sprechRunde) return;
  if (!buffer) return;
  if (buffer->frameLength() > 0) {
    // The player is connected for one format, so a change means stopping and reconnecting before
    // anything is scheduled.
    if (!spielerFormat || !(*spielerFormat == buffer->format())) {
      spieler->stopPlayer();
      spieler->disconnectPlayer();
      spieler->connectPlayer(buffer->format());
      spielerFormat = buffer->format();
    }
    // Without output the utterance is reported ended at its end marker:
    // nothing of it may play later, when the sound server is back.
    if (aeusserung->ohneAusgabe) return;
    // start() yields a true value on failure. The flag then holds for the rest of this utterance.
    if (!engine->isRunning() && engine->start()) {
      aeusserung->ohneAusgabe = true;
      spieler->stopPlayer();
      return;
    }
    spieler->scheduleBuffer(buffer, nullptr);
    ++aeusserung->puffer;
    if (!spieler->isPlaying()) spieler->play();
    return;
  }
  // End marker. Without a running engine nothing will ever report the end of
  // playback, so the end is reported at once rather than never.
  if (aeusserung->puffer > 0 && spielerFormat && !aeusserung->ohneAusgabe) {
    // The short silent buffer is queued behind the speech, so its callback marks the end of
    // playback, not of synthesis.
    if (PcmPtr stille = PcmBuffer::make(*spielerFormat, kStilleFrames)) {
      stille->setFrameLength(kStilleFrames);
      spieler->scheduleBuffer(
          stille, [this, generation] { loop_.post([this, generation] { fertig(generation); }); });
      return;
    }
  }
  fertig(generation);
}

void Hoerer::fertig(int64_t generation) {
  if (generation != sprechRunde) return;
  if (!spricht) return;
  spricht = false;
  // Echo can still be recognised shortly after playback, so the window stays open for 0.9 s.
  sprichtBis = now() + 0.9;
  // Words recognised up to here count as handled and do not become a sentence.
  gesendet = static_cast<int64_t>(alle.size());
  aus({{"t", "gesagt"}});
}

void Hoerer::stillSein() {
  // Raised even when nothing is speaking. No "gesagt" follows for the stopped utterance, as fertig
  // rejects its number.
  ++sprechRunde;
  if (synth->isSpeaking()) synth->stopSpeaking();
  if (spieler->isPlaying()) spieler->stopPlayer();
  if (spricht) {
    spricht = false;
    sprichtBis = now() + 0.4;
  }
}

}  // namespace brevalo
