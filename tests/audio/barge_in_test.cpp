// The system hears its own voice through the room (the rig's loopback) and
// must not take it for the user; a real speaker talking over it interrupts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/audio_rig.h"
#include "support/child.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

// Twenty words over 6 s: the recogniser, hearing them over the own voice,
// gets some of them right however the machine's load falls. A shorter clip
// of eight words was once heard as "op ed".
const std::string kClip =
    std::string(BREVALO_TESTDATA_DIR) + "/librivox/sense_and_sensibility_01_austen_64kb-0920.wav";
const std::string kClipText =
    "had he married a more a amiable woman he might have been made still more respectable than "
    "he was";
const std::string kLongEnglish =
    R"(sag {"stimme":"espeak-ng:gmw/en-US","text":"The weather today is mild with a light wind from the west, and in the evening the sky will clear, so tomorrow morning will be cold and bright across the whole region."})";

// The microphone has its noise floor, as a real one does: the recogniser
// hears no words in noise, where it would in digital silence. Run beside
// other audio tests and a compile, this once failed about one run in five:
// timing estimates that were off on the busy machine moved the far end, and
// the echo the lost filter then let through was taken for the user.
TEST(BargeIn, OwnVoiceIsNotTakenForTheUser) {
  AudioRig rig(/*loopback=*/true);
  NoiseFloor noise(rig);
  Child child({"en-US"}, rig.childEnvMap());
  ASSERT_TRUE(child.waitFor("bereit", 30)) << child.errorOutput();
  child.send(kLongEnglish);
  ASSERT_TRUE(child.waitFor("spricht", 10));
  std::optional<nlohmann::json> event;
  bool ended = false;
  while ((event = child.next(ended ? 4.0 : 30.0))) {
    const std::string kind = (*event)["t"];
    EXPECT_NE(kind, "satz") << *event;
    EXPECT_NE(kind, "unterbrochen") << *event;
    if (kind == "gesagt") ended = true;
  }
  EXPECT_TRUE(ended);
}

// An assistant speaks, falls silent for a while, and speaks again: the
// player's stream ran dry in between and its timing starts anew.
TEST(BargeIn, OwnVoiceAfterAPauseIsNotTakenForTheUser) {
  AudioRig rig(/*loopback=*/true);
  NoiseFloor noise(rig);
  Child child({"en-US"}, rig.childEnvMap());
  ASSERT_TRUE(child.waitFor("bereit", 30)) << child.errorOutput();
  for (int turn = 0; turn < 3; ++turn) {
    child.send(kLongEnglish);
    ASSERT_TRUE(child.waitFor("spricht", 10));
    std::optional<nlohmann::json> event;
    bool ended = false;
    while ((event = child.next(ended ? 8.0 : 30.0))) {
      const std::string kind = (*event)["t"];
      EXPECT_NE(kind, "satz") << "turn " << turn << ": " << *event;
      EXPECT_NE(kind, "unterbrochen") << "turn " << turn << ": " << *event;
      if (kind == "gesagt") ended = true;
    }
    ASSERT_TRUE(ended) << "turn " << turn;
  }
}

// Started with the microphone muted (the mute key), the echo check sees only
// zeros; that must not switch echo cancellation off for the session, or the
// own voice interrupts itself once the microphone is back.
TEST(BargeIn, MicrophoneMutedAtStartKeepsEchoCancellation) {
  AudioRig rig(/*loopback=*/true);
  NoiseFloor noise(rig);
  rig.setMicMuted(true);
  Child child({"en-US"}, rig.childEnvMap());
  auto bereit = child.waitFor("bereit", 30);
  ASSERT_TRUE(bereit) << child.errorOutput();
  EXPECT_EQ((*bereit)["echo"], true);
  // Well past the check's five seconds.
  while (auto e = child.next(8.0)) ADD_FAILURE() << "while muted: " << *e;
  rig.setMicMuted(false);
  child.send(kLongEnglish);
  ASSERT_TRUE(child.waitFor("spricht", 10));
  std::optional<nlohmann::json> event;
  bool ended = false;
  while ((event = child.next(ended ? 6.0 : 30.0))) {
    const std::string kind = (*event)["t"];
    EXPECT_NE(kind, "echo") << *event;
    EXPECT_NE(kind, "satz") << *event;
    EXPECT_NE(kind, "unterbrochen") << *event;
    if (kind == "gesagt") ended = true;
  }
  EXPECT_TRUE(ended);
}

TEST(BargeIn, AnotherSpeakerInterruptsAndIsHeard) {
  AudioRig rig(/*loopback=*/true);
  Child child({"en-US"}, rig.childEnvMap());
  ASSERT_TRUE(child.waitFor("bereit", 30)) << child.errorOutput();
  child.send(kLongEnglish);
  ASSERT_TRUE(child.waitFor("spricht", 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pid_t player = rig.startPlayIntoMic(kClip);
  auto unterbrochen = child.waitFor("unterbrochen", 20);
  AudioRig::waitFor(player);
  ASSERT_TRUE(unterbrochen);
  EXPECT_GE(lowerWords((*unterbrochen)["text"]).size(), 2u);
  // The speech stopped before it was done: no "gesagt" for it.
  std::string heard;
  while (auto e = child.next(6.0)) {
    EXPECT_NE((*e)["t"], "gesagt");
    if ((*e)["t"] == "satz") heard += " " + (*e)["text"].get<std::string>();
  }
  ASSERT_FALSE(heard.empty());
  // The speaker's words, not ours, became the sentence. How well words are
  // recognised over the own voice is EchoCancel's to judge: here the first
  // of them fall into the canceller's first seconds, and on a loaded machine
  // their word error rate spreads from 0.5 to 1.
  const auto clipWords = lowerWords(kClipText);
  size_t shared = 0;
  for (const auto& word : lowerWords(heard))
    shared += std::count(clipWords.begin(), clipWords.end(), word) > 0 ? 1 : 0;
  EXPECT_GE(shared, 1u) << heard;
  std::printf("heard: %s (word error rate %.2f)\n", heard.c_str(), wordErrorRate(kClipText, heard));
}

}  // namespace
}  // namespace brevalo::test
