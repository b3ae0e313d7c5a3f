// The echo delay estimator on real speech: a far end (one librivox clip) and a
// microphone that hears it late, quieter, over noise and sometimes over
// another speaker.

#include "platform/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <utility>

#include "support/wav.h"

namespace brevalo::test {
namespace {

const std::string kLibrivox = BREVALO_TESTDATA_DIR "/librivox/";

std::vector<float> clip(const char* name) {
  auto w = readWav(kLibrivox + name + ".wav");
  EXPECT_TRUE(w && w->sampleRate == 16000);
  return w ? w->mono() : std::vector<float>{};
}

// Runs far and near through the estimator in 10 ms steps; the first lag it
// reports, if any.
std::optional<int> firstLag(const std::vector<float>& near, const std::vector<float>& far) {
  EchoDelayEstimator estimator;
  const size_t n = std::min(near.size(), far.size());
  for (size_t i = 0; i + 160 <= n; i += 160) {
    estimator.feed(near.data() + i, far.data() + i, 160);
    if (auto lag = estimator.takeLag()) return lag;
  }
  return std::nullopt;
}

struct Case {
  const char* name;
  int delayMs;      // echo behind the reference; negative: ahead of it
  float echoGain;   // 0: no echo at all
  float otherGain;  // someone else talks into the microphone too
  std::optional<int> expectMs;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EchoDelay : public ::testing::TestWithParam<Case> {};

TEST_P(EchoDelay, FindsTheLagOfTheEchoOrNone) {
  const Case& c = GetParam();
  // Three clips in a row: about 10 s of one speaker as the far end.
  std::vector<float> far;
  for (const char* name :
       {"sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
        "sense_and_sensibility_01_austen_64kb-0890"}) {
    const auto s = clip(name);
    far.insert(far.end(), s.begin(), s.end());
  }
  ASSERT_GT(far.size(), 16000u * 8);
  std::vector<float> near(far.size(), 0.0f);
  const int shift = c.delayMs * 16;
  for (size_t i = 0; i < near.size(); ++i) {
    const int64_t j = int64_t(i) - shift;
    if (j >= 0 && j < int64_t(far.size())) near[i] = c.echoGain * far[size_t(j)];
  }
  if (c.otherGain > 0) {
    const auto other = clip("sense_and_sensibility_01_austen_64kb-0920");
    for (size_t i = 0; i < near.size(); ++i) near[i] += c.otherGain * other[i % other.size()];
  }
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (auto& s : near) s += noise(random);

  const auto lag = firstLag(near, far);
  if (!c.expectMs) {
    EXPECT_FALSE(lag) << "found " << *lag / 16 << " ms";
    return;
  }
  ASSERT_TRUE(lag);
  EXPECT_NEAR(*lag / 16.0, *c.expectMs, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoDelay,
    // Someone talking as loud as the echo hides it: no guess then (a wrong
    // one would undo a working canceller); the far end alone shows it again.
    ::testing::Values(Case{"Short", 50, 0.5f, 0, 50}, Case{"Long", 700, 0.5f, 0, 700},
                      Case{"AheadOfTheReference", -60, 0.5f, 0, -60},
                      Case{"FarAheadOfTheReference", -200, 0.5f, 0, -200},
                      Case{"Quiet", 300, 0.1f, 0, 300},
                      Case{"OverQuietTalkInTheRoom", 400, 0.5f, 0.15f, 400},
                      Case{"OverALoudSpeaker", 400, 0.5f, 1.0f, std::nullopt},
                      Case{"NoEchoOnlyAnotherSpeaker", 0, 0.0f, 1.0f, std::nullopt},
                      Case{"VeryLong", 1500, 0.5f, 0, 1500},
                      Case{"BeyondTheSearch", 2500, 0.5f, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchoDelaySilence, ASilentFarEndGivesNoLag) {
  const auto voice = clip("sense_and_sensibility_01_austen_64kb-0870");
  std::vector<float> silent(voice.size(), 0.0f);
  EXPECT_FALSE(firstLag(voice, silent));
}

// The waveform lag, on 0.4 s of real speech searched 20 ms either side of a
// guess, as after a pause. A wrong lag would move a working filter off the
// echo: where the echo is hidden it must give none.
struct WaveCase {
  const char* name;
  int lag;          // of the echo behind the far end, in samples
  bool room;        // reflections after the direct sound
  float echoGain;   // 0: no echo at all
  float otherGain;  // someone else talks into the microphone too
  bool found;       // the lag is found (false: none)
};

void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name; }

class WaveformLag : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveformLag, FindsTheEchoToTheSampleOrNone) {
  const WaveCase& c = GetParam();
  const auto far = clip("sense_and_sensibility_01_austen_64kb-0880");
  const auto other = clip("sense_and_sensibility_01_austen_64kb-0920");
  ASSERT_GT(far.size(), 16000u * 2);
  std::vector<float> near(far.size(), 0.0f);
  // A small room: the direct sound, then reflections every few milliseconds
  // dying away over about 100 ms.
  std::vector<std::pair<int, float>> path{{0, 1.0f}};
  if (c.room) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> gap(20, 90);
    std::uniform_real_distribution<float> sign(-1.0f, 1.0f);
    for (int at = 48; at < 1600; at += gap(random))
      path.emplace_back(at, 0.6f * sign(random) * std::exp(-float(at) / 500.0f));
  }
  for (size_t i = 0; i < near.size(); ++i) {
    for (const auto& [at, gain] : path) {
      const int64_t j = int64_t(i) - c.lag - at;
      if (j >= 0) near[i] += c.echoGain * gain * far[size_t(j)];
    }
    near[i] += c.otherGain * other[i % other.size()];
  }
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (auto& s : near) s += noise(random);

  const size_t n = 6400, start = 16000;
  const int search = 320, guess = c.lag + 150;  // the guess is some way off
  const int minLag = guess - search, maxLag = guess + search;
  const auto lag = waveformLag(near.data() + start, n, far.data() + start - maxLag, minLag, maxLag);
  if (!c.found) {
    EXPECT_FALSE(lag) << "found " << *lag;
    return;
  }
  ASSERT_TRUE(lag);
  EXPECT_EQ(*lag, c.lag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveformLag,
    ::testing::Values(WaveCase{"Direct", 800, false, 0.5f, 0, true},
                      WaveCase{"TenDecibelsOverHiss", 653, false, 0.2f, 0, true},
                      WaveCase{"InARoom", 800, true, 0.5f, 0, true},
                      WaveCase{"OverQuietTalkInTheRoom", 900, true, 0.5f, 0.15f, true},
                      WaveCase{"NoEchoOnlyAnotherSpeaker", 800, false, 0.0f, 1.0f, false},
                      WaveCase{"NoEchoOnlyNoise", 800, false, 0.0f, 0.0f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaveformLagSilence, ASilentFarEndGivesNoLag) {
  const auto voice = clip("sense_and_sensibility_01_austen_64kb-0870");
  std::vector<float> silent(voice.size(), 0.0f);
  EXPECT_FALSE(waveformLag(voice.data() + 16000, 6400, silent.data(), 0, 640));
}

}  // namespace
}  // namespace brevalo::test
