// The audio file reader against real recordings and files made with sox.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/audio_file.h"

namespace brevalo {
namespace {

namespace fs = std::filesystem;

// Ends in a slash because the tests append bare file names to it; the folder itself is fixed when
// the tests are built.
const std::string kLibrivox = std::string(BREVALO_TESTDATA_DIR) + "/librivox/";

struct Channels {
  AudioFormat format;
  std::vector<std::vector<float>> samples;
  // Counts every read in the loop, including the empty one that ends it, but not the extra read
  // after the end.
  size_t reads = 0;
};

// Reads the whole file in chunks of the given capacity, the way the file test
// does, and checks that the end stays the end.
Channels readAll(const std::string& path, uint32_t capacity = 4096) {
  Channels out;
  auto file = openAudioFile(path);
  EXPECT_NE(file, nullptr) << path;
  // EXPECT_NE lets the function go on, so it has to return here before the null pointer is used.
  // The caller then gets no channels, which its own size check reports.
  if (!file) return out;
  out.format = file->processingFormat();
  out.samples.resize(out.format.channelCount);
  for (;;) {
    auto chunk = PcmBuffer::make(out.format, capacity);
    EXPECT_NE(chunk, nullptr);
    if (!chunk) return out;
    EXPECT_TRUE(file->read(*chunk));
    ++out.reads;
    // The end shows as a successful read of zero frames, not as a false return.
    if (chunk->frameLength() == 0) break;
    for (uint32_t c = 0; c < out.format.channelCount; ++c)
      out.samples[c].insert(out.samples[c].end(), chunk->floatChannel(c),
                            chunk->floatChannel(c) + chunk->frameLength());
  }
  auto after = PcmBuffer::make(out.format, capacity);
  EXPECT_TRUE(file->read(*after));
  EXPECT_EQ(after->frameLength(), 0u) << "the end stays the end";
  return out;
}

// Zero counts as not negative, so a wave that passes through an exact 0.0 is counted once: -0.1,
// 0.0, 0.1 gives one crossing. Empty input gives 0.
size_t zeroCrossings(const std::vector<float>& samples) {
  size_t n = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++n;
  return n;
}

class SndfileAudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/brevalo-audiofile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // sox <input and output options> <dir/output> <effects>
  std::string sox(const std::string& input, const std::string& output,
                  const std::string& effects = "") {
    // Only the output path is quoted here. The input goes in as it is, because it may be options
    // such as "-n -r 8000"; callers quote a file name themselves.
    const std::string path = (dir_ / output).string();
    const std::string command = "sox " + input + " '" + path + "' " + effects + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  fs::path dir_;
};

TEST_F(SndfileAudioFileTest, ReadsTheLibrivoxRecordingsWhole) {
  const struct {
    const char* name;
    size_t frames;
  } cases[] = {
      {"sense_and_sensibility_01_austen_64kb-0870.wav", 113600},
      {"sense_and_sensibility_01_austen_64kb-0880.wav", 47840},
      {"sense_and_sensibility_01_austen_64kb-0890.wav", 84800},
      {"sense_and_sensibility_01_austen_64kb-0920.wav", 96800},
      {"sense_and_sensibility_01_austen_64kb-0930.wav", 52640},
  };
  for (const auto& c : cases) {
    const auto audio = readAll(kLibrivox + c.name);
    EXPECT_EQ(audio.format, (AudioFormat{16000.0, 1, SampleFormat::Float32})) << c.name;
    ASSERT_EQ(audio.samples.size(), 1u) << c.name;
    EXPECT_EQ(audio.samples[0].size(), c.frames) << c.name;
    // The division rounds up: 47840 frames need 12 chunks (11 full, then 2784 frames), and the
    // empty read makes 13. A reader that returned short chunks midway would need more.
    EXPECT_EQ(audio.reads, (c.frames + 4095) / 4096 + 1) << "full chunks, then one empty";
    float peak = 0.0f;
    for (float s : audio.samples[0]) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f) << "speech on the scale of full scale 1.0";
    EXPECT_LE(peak, 1.0f);
  }
}

TEST_F(SndfileAudioFileTest, FlacDecodesToTheSameSamplesAsItsWav) {
  const std::string wav = kLibrivox + "sense_and_sensibility_01_austen_64kb-0880.wav";
  const std::string flac = sox("'" + wav + "'", "clip.flac");
  const auto fromWav = readAll(wav);
  // A different capacity puts the chunk borders elsewhere, here 47 full chunks and one of 840
  // frames, so the result must not depend on them.
  const auto fromFlac = readAll(flac, 1000);
  EXPECT_EQ(fromFlac.format, fromWav.format);
  ASSERT_EQ(fromFlac.samples.size(), 1u);
  EXPECT_EQ(fromFlac.samples[0].size(), 47840u);
  // FLAC is lossless, so exact equality is due, without a tolerance.
  EXPECT_TRUE(fromFlac.samples[0] == fromWav.samples[0]);
}

TEST_F(SndfileAudioFileTest, StereoComesApartIntoItsChannels) {
  // Left 440 Hz, right 880 Hz, one second at 8 kHz.
  const std::string path = sox("-n -r 8000 -c 2 -b 16", "stereo.wav", "synth 1 sine 440 sine 880");
  // 333 does not divide 8000: 24 full chunks leave 8 frames for the last.
  const auto audio = readAll(path, 333);
  EXPECT_EQ(audio.format, (AudioFormat{8000.0, 2, SampleFormat::Float32}));
  ASSERT_EQ(audio.samples.size(), 2u);
  ASSERT_EQ(audio.samples[0].size(), 8000u);
  ASSERT_EQ(audio.samples[1].size(), 8000u);
  // A sine crosses zero twice a cycle, so 440 Hz gives about 880 crossings in a second. Swapped or
  // still interleaved channels would miss these counts.
  EXPECT_NEAR(zeroCrossings(audio.samples[0]), 880.0, 20.0);
  EXPECT_NEAR(zeroCrossings(audio.samples[1]), 1760.0, 20.0);
}

TEST_F(SndfileAudioFileTest, FileWithoutFramesEndsAtOnce) {
  // The trim effect leaves no audio, yet the file still has a header to take the format from.
  auto file = openAudioFile(sox("-n -r 16000 -c 1 -b 16", "empty.wav", "trim 0 0"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->processingFormat(), (AudioFormat{16000.0, 1, SampleFormat::Float32}));
  auto chunk = PcmBuffer::make(file->processingFormat(), 4096);
  EXPECT_TRUE(file->read(*chunk));
  EXPECT_EQ(chunk->frameLength(), 0u);
}

TEST_F(SndfileAudioFileTest, WhatIsNoAudioFileDoesNotOpen) {
  const std::string text = (dir_ / "words.wav").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened.
  std::ofstream(text) << "Guten Tag, dies ist kein Klang.\n";
  const std::string empty = (dir_ / "empty.flac").string();
  std::ofstream{empty};
  for (const std::string& path :
       {(dir_ / "missing.wav").string(), text, empty, dir_.string(), std::string("")})
    EXPECT_EQ(openAudioFile(path), nullptr) << path;
}

TEST_F(SndfileAudioFileTest, BufferOfAnotherFormatIsRefused) {
  auto file = openAudioFile(kLibrivox + "sense_and_sensibility_01_austen_64kb-0880.wav");
  ASSERT_NE(file, nullptr);
  // Each format differs from the file's in one property alone: rate, channel count, then sample
  // type.
  for (const AudioFormat& format : {AudioFormat{8000.0, 1, SampleFormat::Float32},
                                    AudioFormat{16000.0, 2, SampleFormat::Float32},
                                    AudioFormat{16000.0, 1, SampleFormat::Int16}}) {
    auto wrong = PcmBuffer::make(format, 4096);
    ASSERT_NE(wrong, nullptr);
    // A refusal returns false, which tells it apart from the end of the file, where the frame
    // length is also 0.
    EXPECT_FALSE(file->read(*wrong));
    EXPECT_EQ(wrong->frameLength(), 0u);
  }
  // Refusals consume nothing.
  auto right = PcmBuffer::make(file->processingFormat(), 4096);
  ASSERT_TRUE(file->read(*right));
  EXPECT_EQ(right->frameLength(), 4096u);
}

}  // namespace
}  // namespace brevalo
