// The PocketSphinx recogniser fed a recording in real time, 4096 frames at a
// time, the way the file test feeds it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "platform/recognizer.h"
#include "support/recognition_probe.h"
#include "support/wer.h"

namespace brevalo {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The Debian English model, not one a user may have installed.
std::unique_ptr<Recognizer> debianEnglish() {
  char pattern[] = "/tmp/brevalo-nomodels-XXXXXX";
  const fs::path empty = mkdtemp(pattern);
  const char* home = getenv("XDG_DATA_HOME");
  const char* dirs = getenv("XDG_DATA_DIRS");
  const std::optional<std::string> savedHome =
      home ? std::optional<std::string>(home) : std::nullopt;
  const std::optional<std::string> savedDirs =
      dirs ? std::optional<std::string>(dirs) : std::nullopt;
  setenv("XDG_DATA_HOME", empty.c_str(), 1);
  setenv("XDG_DATA_DIRS", empty.c_str(), 1);
  auto recognizer = makeRecognizer("en-US");
  savedHome ? setenv("XDG_DATA_HOME", savedHome->c_str(), 1) : unsetenv("XDG_DATA_HOME");
  savedDirs ? setenv("XDG_DATA_DIRS", savedDirs->c_str(), 1) : unsetenv("XDG_DATA_DIRS");
  fs::remove_all(empty);
  return recognizer;
}

TEST(SphinxRealTime, PartialResultsArriveWhileTheAudioDoes) {
  auto recognizer = debianEnglish();
  ASSERT_NE(recognizer, nullptr);
  const Clip& clip = librivoxClip("0870");
  ASSERT_FALSE(clip.samples.empty());

  auto answers = std::make_shared<Answers>();
  auto request = recognizer->makeRequest();
  auto task = recognizer->recognitionTask(request, answers->handler());
  for (const auto& buffer : makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32)) {
    request->appendAudioPCMBuffer(buffer);
    std::this_thread::sleep_for(std::chrono::duration<double>(buffer->frameLength() / 16000.0));
  }
  const auto whileFeeding = answers->partialTexts();
  request->endAudio();
  ASSERT_TRUE(answers->waitForEnd(std::chrono::seconds(60)));

  // A 7-second recording: several partial results on the way, the later ones
  // holding most of the sentence.
  ASSERT_GE(whileFeeding.size(), 3u);
  EXPECT_GE(lowerWords(whileFeeding.back()).size(), 12u) << whileFeeding.back();
  const std::string final = answers->finalText();
  EXPECT_LE(wordErrorRate(clip.reference, final), 0.45) << final;
  for (const auto& answer : answers->all()) EXPECT_NE(answer.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace brevalo
