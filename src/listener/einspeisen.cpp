/*
 * Copies audio buffers and feeds them to recognition while measuring their level. kopie()
 * duplicates a buffer, reducing float audio to its first channel, and raises the shared peak.
 * einspeisen() logs a buffer's RMS level, passes the buffer to the current request if there is
 * one, and keeps it in a ring limited by frame count.
 */
#include <algorithm>
#include <cmath>

#include "listener/hoerer.h"

namespace brevalo {

namespace {
constexpr size_t kPegelListeMax = 1800;
// Trimming in blocks spares an erase on each append: the 1801st entry drops the oldest 300 and
// leaves 1501.
constexpr size_t kPegelListeKuerzung = 300;
}  // namespace

PcmPtr Hoerer::kopie(const PcmPtr& quelle) {
  const uint32_t n = quelle->frameLength();
  if (quelle->hasFloatData()) {
    const double rate = quelle->format().sampleRate;
    if (!monoFormat || !(monoFormat->sampleRate == rate)) monoFormat = monoFloatFormat(rate);
    // Without a format or a float buffer the source itself is returned, so the result is not
    // always a separate copy.
    if (!monoFormat) return quelle;
    PcmPtr kopie = PcmBuffer::make(*monoFormat, n);
    if (!kopie || !kopie->hasFloatData()) return quelle;
    kopie->setFrameLength(n);
    const float* samples = quelle->floatChannel(0);
    std::copy(samples, samples + n, kopie->floatChannel(0));
    // The plain samples go along only if they match the buffer one to one in length.
    if (quelle->plain() && quelle->plain()->size() == n) kopie->setPlain(quelle->plain());
    float spitze = 0.0f;
    for (uint32_t i = 0; i < n; i += 8) {
      const float betrag = std::fabs(samples[i]);
      if (betrag > spitze) spitze = betrag;  // NaN never wins
    }
    if (spitze > pegelMax.load()) pegelMax.store(spitze);
    return kopie;
  }
  PcmPtr kopie = PcmBuffer::make(quelle->format(), n);
  if (!kopie) return quelle;
  kopie->setFrameLength(n);
  if (quelle->hasInt16Data() && kopie->hasInt16Data() && quelle->format().channelCount >= 1) {
    for (uint32_t ch = 0; ch < quelle->format().channelCount; ++ch)
      std::copy(quelle->int16Channel(ch), quelle->int16Channel(ch) + n, kopie->int16Channel(ch));
  }
  return kopie;
}

float Hoerer::rmsVon(const PcmBuffer& puffer) {
  const uint32_t n = puffer.frameLength();
  if (!puffer.hasFloatData() || n == 0) return 0.0f;
  const float* samples = puffer.floatChannel(0);
  float summe = 0.0f;
  uint32_t m = 0;
  // Every fourth sample is enough for a level; m counts those used, so n = 10 reads indices 0, 4
  // and 8 and divides by 3.
  for (uint32_t i = 0; i < n; i += 4, ++m) summe += samples[i] * samples[i];
  return std::sqrt(summe / static_cast<float>(m));
}

void Hoerer::einspeisen(const PcmPtr& puffer) {
  const TimePoint t = now();
  pegelListe.emplace_back(t, rmsVon(*puffer));
  if (pegelListe.size() > kPegelListeMax)
    pegelListe.erase(pegelListe.begin(), pegelListe.begin() + kPegelListeKuerzung);
  // A pause stops the request and the ring, but the level has already been logged above.
  if (pausiert) return;
  if (anfrage) anfrage->appendAudioPCMBuffer(puffer);
  ring.push_back(puffer);
  ringFrames += puffer->frameLength();
  // The oldest buffers go first, and the newest stays even if it alone exceeds ringMax. With
  // ringMax 9600 and buffers of 4096 frames, the third makes 12288, so one is dropped and 8192
  // remain.
  while (ringFrames > ringMax && ring.size() >= 2) {
    ringFrames -= ring.front()->frameLength();
    ring.pop_front();
  }
}

}  // namespace brevalo
