// The private audio server itself: what is played into micsink comes out of
// the microphone, and the loopback lets the microphone hear the speaker.

#include "support/audio_rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/wav.h"

namespace brevalo::test {
namespace {

const std::string kClip =
    BREVALO_TESTDATA_DIR "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// Each quarter of the clip on its own: on a busy machine the server may
// drop a few milliseconds and resynchronise (a stream's start, a lost
// cycle), which sinks the correlation of the quarter it falls in (to about
// 0.6 under load on PipeWire) but leaves the others exact. Every quarter must
// still be plainly the clip, and half of them exact.
void expectClipIn(const std::vector<float>& heard, const std::vector<float>& clip) {
  const size_t quarter = clip.size() / 4;
  int faithful = 0;
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<float> part(clip.begin() + long(i * quarter),
                                  clip.begin() + long((i + 1) * quarter));
    const Alignment a = align(heard, part);
    std::printf("quarter %zu: correlation %.3f, lag %ld\n", i + 1, a.correlation, a.lag);
    EXPECT_GT(a.correlation, 0.4) << "quarter " << i + 1;
    if (a.correlation > 0.8) ++faithful;
  }
  EXPECT_GE(faithful, 2);
}

TEST(AudioRig, RecordingPlayedIntoMicComesOutOfTheMicrophone) {
  AudioRig rig;
  const std::string out = rig.dir() + "/mic.wav";
  const pid_t recorder = rig.startRecordingMic(out);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rig.playIntoMic(kClip);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  AudioRig::stopRecorder(recorder);

  const auto heard = readWav(out);
  const auto played = readWav(kClip);
  ASSERT_TRUE(heard && played);
  EXPECT_EQ(heard->sampleRate, 16000u);
  EXPECT_GE(heard->seconds(), played->seconds());
  expectClipIn(heard->mono(), played->mono());
}

TEST(AudioRig, LoopbackLetsTheMicrophoneHearTheSpeakerOnlyWhenOn) {
  AudioRig rig(true);
  const auto played = readWav(kClip);
  ASSERT_TRUE(played);
  auto micLevelWhilePlaying = [&](const std::string& name) {
    const std::string out = rig.dir() + "/" + name;
    const pid_t recorder = rig.startRecordingMic(out);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Default sink: the speaker.
    const pid_t player = fork();
    if (player == 0) {
      for (const auto& [k, v] : rig.childEnv()) setenv(k.c_str(), v.c_str(), 1);
      execlp("paplay", "paplay", kClip.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    AudioRig::waitFor(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    AudioRig::stopRecorder(recorder);
    const auto heard = readWav(out);
    EXPECT_TRUE(heard);
    return heard ? heard->mono() : std::vector<float>{};
  };
  const auto withLoop = micLevelWhilePlaying("on.wav");
  rig.setLoopback(false);
  const auto without = micLevelWhilePlaying("off.wav");

  expectClipIn(withLoop, played->mono());
  // Attenuated, but clearly audible.
  EXPECT_LT(energyDb(withLoop), energyDb(played->mono()));
  EXPECT_GT(energyDb(withLoop), energyDb(played->mono()) - 20);
  EXPECT_LT(energyDb(without), -80);
}

TEST(AudioRig, ServerCanBeStoppedAndStartedAgain) {
  AudioRig rig;
  EXPECT_TRUE(rig.serverUp());
  rig.stopServer();
  EXPECT_FALSE(rig.serverUp());
  rig.startServer();
  EXPECT_TRUE(rig.serverUp());
}

}  // namespace
}  // namespace brevalo::test
