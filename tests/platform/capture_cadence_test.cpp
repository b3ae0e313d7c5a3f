// The capture cadence on a quiet room, a real sentence over room noise, and
// own audio: fragments grow only when nothing needs the audio early.

#include "platform/capture_cadence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/wav.h"

namespace brevalo::test {
namespace {

constexpr int kRate = CaptureCadence::kRate;

// Room noise is pink rather than white: its level swings more from one short
// window to the next.
enum class Colour { White, Pink };

std::vector<float> noise(double seconds, double dbfs, Colour colour = Colour::White,
                         double riseDbPerSec = 0.0, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<float> out(size_t(seconds * kRate));
  double b[7] = {};
  for (size_t i = 0; i < out.size(); ++i) {
    double x = gauss(rng);
    if (colour == Colour::Pink) {
      // Paul Kellet's filter; its output has about unit power.
      b[0] = 0.99886 * b[0] + x * 0.0555179;
      b[1] = 0.99332 * b[1] + x * 0.0750759;
      b[2] = 0.96900 * b[2] + x * 0.1538520;
      b[3] = 0.86650 * b[3] + x * 0.3104856;
      b[4] = 0.55000 * b[4] + x * 0.5329522;
      b[5] = -0.7616 * b[5] - x * 0.0168980;
      const double pink = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + x * 0.5362;
      b[6] = x * 0.115926;
      x = pink / 3.0;
    }
    const double db = dbfs + riseDbPerSec * double(i) / kRate;
    out[i] = dbfs < -200 ? 0.0f : float(x * std::pow(10.0, db / 20.0));
  }
  return out;
}

// Feeds the signal as the engine does: the server hands each fragment of the
// size the cadence asks for in pieces that need not line up with it. For
// each sample, whether the cadence was coarse after its piece.
std::vector<bool> run(CaptureCadence& cadence, const std::vector<float>& signal) {
  std::vector<bool> coarse(signal.size());
  std::mt19937 rng(3);
  size_t at = 0;
  while (at < signal.size()) {
    size_t fragment =
        std::min<size_t>(signal.size() - at, cadence.fragmentMs() * size_t(kRate) / 1000);
    while (fragment > 0) {
      const size_t n =
          std::min<size_t>(fragment, std::uniform_int_distribution<size_t>(1, 400)(rng));
      cadence.captured(signal.data() + at, n);
      std::fill(coarse.begin() + long(at), coarse.begin() + long(at + n), cadence.coarse());
      at += n;
      fragment -= n;
    }
  }
  return coarse;
}

size_t firstCoarse(const std::vector<bool>& coarse, size_t from = 0) {
  for (size_t i = from; i < coarse.size(); ++i)
    if (coarse[i]) return i;
  return coarse.size();
}

TEST(CaptureCadence, QuietRoomsGoCoarseAfterTheHoldAndStay) {
  struct Case {
    const char* name;
    double dbfs;
    Colour colour;
    double riseDbPerSec;
  } cases[] = {
      {"digital silence", -300, Colour::White, 0}, {"very quiet", -75, Colour::White, 0},
      {"room noise", -50, Colour::Pink, 0},        {"hiss", -50, Colour::White, 0},
      {"loud fan", -30, Colour::Pink, 0},          {"fan spinning up", -60, Colour::Pink, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureCadence cadence;
    const auto coarse = run(cadence, noise(30.0, c.dbfs, c.colour, c.riseDbPerSec));
    const size_t first = firstCoarse(coarse);
    EXPECT_GE(first, size_t(CaptureCadence::kSoundHold) - kRate / 20);
    EXPECT_LE(first, size_t(CaptureCadence::kSoundHold) + kRate / 10);
    EXPECT_EQ(firstCoarse(coarse, first), first);
    for (size_t i = first; i < coarse.size(); i += kRate / 10) ASSERT_TRUE(coarse[i]) << i;
  }
}

TEST(CaptureCadence, ASentenceOverRoomNoiseIsFetchedFineToItsEnd) {
  auto wav =
      readWav(BREVALO_TESTDATA_DIR "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
  ASSERT_TRUE(wav && wav->sampleRate == kRate);
  std::vector<float> speech = wav->mono();
  // Where the clip's speech starts and ends: its first and last loud 20 ms.
  const size_t step = kRate / 50;
  size_t speechStart = speech.size(), speechEnd = 0;
  for (size_t i = 0; i + step <= speech.size(); i += step) {
    double sum = 0.0;
    for (size_t k = i; k < i + step; ++k) sum += double(speech[k]) * speech[k];
    if (sum / step > 1e-4) {
      speechStart = std::min(speechStart, i);
      speechEnd = i + step;
    }
  }
  ASSERT_LT(speechStart, speechEnd);

  const size_t lead = 6 * kRate;
  std::vector<float> signal = noise(6.0 + double(speech.size()) / kRate + 6.0, -55, Colour::Pink);
  for (size_t i = 0; i < speech.size(); ++i) signal[lead + i] += speech[i];
  CaptureCadence cadence;
  const auto coarse = run(cadence, signal);

  EXPECT_TRUE(coarse[lead - 1]);
  // Fine from the first words (one coarse fragment may still be under way)
  // to the end of the speech, pauses between words included.
  const size_t onset = lead + speechStart + 2 * CaptureCadence::kCoarseMs * kRate / 1000;
  for (size_t i = onset; i < lead + speechEnd; i += step) ASSERT_FALSE(coarse[i]) << i - lead;
  // A sentence's end is heard in small fragments for the whole hold.
  const size_t end = lead + speechEnd;
  EXPECT_FALSE(coarse[end + size_t(CaptureCadence::kSoundHold) - kRate / 10]);
  EXPECT_TRUE(coarse[end + size_t(CaptureCadence::kSoundHold) + kRate / 2]);
}

TEST(CaptureCadence, OwnAudioGoesFineAtOnceAndHolds) {
  CaptureCadence cadence;
  const auto quiet = noise(5.0, -50, Colour::Pink);
  ASSERT_TRUE(run(cadence, quiet).back());
  cadence.farActive();
  EXPECT_FALSE(cadence.coarse());
  EXPECT_EQ(cadence.fragmentMs(), CaptureCadence::kFineMs);
  // Quiet all along (a speaker nobody hears): the hold alone keeps it fine.
  const auto after = run(cadence, noise(12.0, -50, Colour::Pink, 0.0, 9));
  const size_t first = firstCoarse(after);
  EXPECT_GE(first, size_t(CaptureCadence::kFarHold) - kRate / 20);
  EXPECT_LE(first, size_t(CaptureCadence::kFarHold) + kRate / 10);

  // A new stream forgets the room, not a far end: fine until it is known
  // quiet again.
  cadence.reset();
  EXPECT_FALSE(cadence.coarse());
  EXPECT_LE(firstCoarse(run(cadence, quiet)), size_t(CaptureCadence::kSoundHold) + kRate / 10);
}

}  // namespace
}  // namespace brevalo::test
