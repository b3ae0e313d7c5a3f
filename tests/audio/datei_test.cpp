// The file test of the real program on real recordings: the same events as
// live listening, at real-time pace, then "ende".

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/child.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const std::string kData = std::string(BREVALO_TESTDATA_DIR) + "/";
const std::string kLibrivox = kData + "librivox/";
struct Clip {
  std::string file;
  std::string text;
};

TEST(FileRecognition, AsGoodAsTheEnginesOwnTool) {
  const std::vector<Clip> clips = {
      {"sense_and_sensibility_01_austen_64kb-0870.wav",
       "and mister john dashwood had then leisure to consider how much there might be prudently "
       "in his power to do for them"},
      {"sense_and_sensibility_01_austen_64kb-0920.wav",
       "had he married a more a amiable woman he might have been made still more respectable than "
       "he was"},
  };
  for (const auto& clip : clips) {
    const std::string path = kLibrivox + clip.file;
    auto run = runToEnd({"--datei", path, "en-US"}, "", 60, noServer());
    ASSERT_EQ(run.status, 0) << clip.file;
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front(), (nlohmann::json{{"t", "bereit"}, {"offline", true}}));
    EXPECT_EQ(run.events.back(), (nlohmann::json{{"t", "ende"}}));
    size_t teile = 0;
    std::vector<std::string> saetze;
    for (const auto& e : run.events) {
      if (e["t"] == "teil") ++teile;
      if (e["t"] == "satz") {
        saetze.push_back(e["text"]);
        EXPECT_FALSE(saetze.back().empty());
        EXPECT_TRUE(e["pegel"].is_number());
      }
    }
    EXPECT_GT(teile, 0u) << clip.file;
    ASSERT_FALSE(saetze.empty()) << clip.file;
    std::string ours;
    for (const auto& text : saetze) ours += text + " ";
    const double wer = wordErrorRate(clip.text, ours);
    const std::string anchor = transcribeEnglish(path);
    const double anchorWer = wordErrorRate(clip.text, anchor);
    RecordProperty(clip.file + "_wer", std::to_string(wer));
    RecordProperty(clip.file + "_anchor_wer", std::to_string(anchorWer));
    EXPECT_LE(wer, anchorWer + 1e-9) << "ours: " << ours << "\nanchor: " << anchor;
  }
}

// A scratch folder for recordings made with sox, removed at the end.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/brevalo-datei-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The file made by sox from the inputs, with the effects; "%" stands for
  // the folder. Empty when sox fails.
  std::string sox(const std::string& name, const std::string& inputs,
                  const std::string& effects = "") const {
    std::string command = "sox -R " + inputs + " " + path_ + "/" + name + " " + effects;
    for (size_t at; (at = command.find('%')) != std::string::npos;) command.replace(at, 1, path_);
    return std::system((command + " 2>/dev/null").c_str()) == 0 ? path_ + "/" + name : "";
  }

 private:
  std::string path_;
};

struct Recording {
  std::string name;
  std::string inputs;  // for sox, to make it from the test data
  std::string text;
  size_t sentences;  // spoken
};

// Short commands, and two of them in one file: every sentence said comes
// out once, and none that nobody said. That came after each of them, from
// the last moment of audio given again to the next request (at the end of a
// file it stays the same, so over and over). Word error rate over the set no
// worse than the engine's own tool on the 16 kHz files, with a word of slack
// for the resampled ones.
void everySentenceOnce(bool resampled) {
  const std::string raw = "-t raw -r 16000 -e signed -b 16 -c 1 " + kData;
  const std::string cards = kData + "cards/";
  const std::vector<Recording> recordings = {
      {"001", cards + "001.wav", "ten of clubs", 1},
      {"002", cards + "002.wav", "four queen of clubs", 1},
      {"003", cards + "003.wav", "seven of clubs", 1},
      {"004", cards + "004.wav", "five five", 1},
      {"005", cards + "005.wav", "eight of spades four of clubs seven of hearts", 1},
      {"goforward", raw + "goforward.raw", "go forward ten meters", 1},
      {"digits", raw + "tidigits/dhd.2934z.raw", "two nine three four zero", 1},
      {"001+003", cards + "001.wav %/pause.wav " + cards + "003.wav", "ten of clubs seven of clubs",
       2},
  };
  Scratch scratch;
  ASSERT_NE(scratch.sox("pause.wav", "-n -r 16000 -c 1 -b 16", "trim 0 2.5"), "");
  std::string ours, tool, reference;
  for (const auto& r : recordings) {
    SCOPED_TRACE(r.name);
    const std::string wav = scratch.sox(r.name + ".wav", r.inputs);
    ASSERT_NE(wav, "");
    std::string path = wav;
    if (resampled) path = scratch.sox(r.name + "-44k.wav", wav + " -r 44100 -c 2");
    ASSERT_NE(path, "");
    auto run = runToEnd({"--datei", path, "en-US"}, "", 60, noServer());
    ASSERT_EQ(run.status, 0);
    std::vector<std::string> saetze;
    for (const auto& e : run.events)
      if (e["t"] == "satz") saetze.push_back(e["text"]);
    std::string text;
    for (const auto& satz : saetze) text += satz + " | ";
    EXPECT_EQ(saetze.size(), r.sentences) << text;
    ours += text + " ";
    tool += transcribeEnglish(wav) + " ";
    reference += r.text + " ";
  }
  for (char& c : ours)
    if (c == '|') c = ' ';
  const double wer = wordErrorRate(reference, ours);
  const double toolWer = wordErrorRate(reference, tool);
  std::cout << "WER " << wer << ", tool " << toolWer << "\n";
  const double slack = resampled ? 1.0 / double(lowerWords(reference).size()) : 0.0;
  EXPECT_LE(wer, toolWer + slack + 1e-9) << "ours: " << ours << "\ntool: " << tool;
}

TEST(FileRecognition, EverySentenceOnceAndNoneNobodySaid) { everySentenceOnce(false); }

// The same made 44.1 kHz stereo with sox: resampled, and the last moment of
// audio is longer in frames of 4096.
TEST(FileRecognition, EverySentenceOnceAt44kStereo) { everySentenceOnce(true); }

TEST(FileRecognition, EmptyFileEndsAfterTheDrain) {
  char dir[] = "/tmp/brevalo-empty-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/leer.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + path + " trim 0 0").c_str()), 0);
  auto run = runToEnd({"--datei", path, "en-US"}, "", 30, noServer());
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0]["t"], "bereit");
  EXPECT_EQ(run.events[1]["t"], "ende");
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace brevalo::test
