// The file test of the real program on real recordings: the same events as
// live listening, at real-time pace, then "ende".

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const std::string kLibrivox = std::string(BREVALO_TESTDATA_DIR) + "/librivox/";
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
    // The sentence that carries the clip (after it, the replayed last moment
    // of audio may come back as a short sentence of its own).
    double best = 1e9;
    std::string bestText;
    for (const auto& text : saetze) {
      const double wer = wordErrorRate(clip.text, text);
      if (wer < best) best = wer, bestText = text;
    }
    const std::string anchor = transcribeEnglish(path);
    const double anchorWer = wordErrorRate(clip.text, anchor);
    RecordProperty(clip.file + "_wer", std::to_string(best));
    RecordProperty(clip.file + "_anchor_wer", std::to_string(anchorWer));
    EXPECT_LE(best, anchorWer + 1e-9) << "ours: " << bestText << "\nanchor: " << anchor;
  }
}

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
