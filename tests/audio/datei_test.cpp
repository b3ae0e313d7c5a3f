// The file test of the real program on real recordings: the same events as
// live listening, at real-time pace, then "ende".

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const std::string kLibrivox = std::string(BREVALO_TESTDATA_DIR) + "/librivox/";
const std::map<std::string, std::string> kNoServer = {{"PULSE_SERVER", "unix:/nonexistent/x"}};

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
  std::string reference, ours, anchor;
  for (const auto& clip : clips) {
    const std::string path = kLibrivox + clip.file;
    auto run = runToEnd({"--datei", path, "en-US"}, "", 60, kNoServer);
    ASSERT_EQ(run.status, 0) << clip.file;
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front(), (nlohmann::json{{"t", "bereit"}, {"offline", true}}));
    EXPECT_EQ(run.events.back(), (nlohmann::json{{"t", "ende"}}));
    size_t teile = 0, saetze = 0;
    for (const auto& e : run.events) {
      if (e["t"] == "teil") ++teile;
      if (e["t"] == "satz") {
        ++saetze;
        ours += " " + e["text"].get<std::string>();
        EXPECT_FALSE(e["text"].get<std::string>().empty());
        EXPECT_TRUE(e["pegel"].is_number());
      }
    }
    EXPECT_GT(teile, 0u) << clip.file;
    EXPECT_GT(saetze, 0u) << clip.file;
    EXPECT_EQ(run.stderrText, "");
    reference += " " + clip.text;
    anchor += " " + transcribeEnglish(path);
  }
  const double oursWer = wordErrorRate(reference, ours);
  const double anchorWer = wordErrorRate(reference, anchor);
  RecordProperty("wer", std::to_string(oursWer));
  RecordProperty("anchor_wer", std::to_string(anchorWer));
  EXPECT_LE(oursWer, anchorWer + 1e-9) << "ours:" << ours << "\nanchor:" << anchor;
}

TEST(FileRecognition, EmptyFileEndsAfterTheDrain) {
  char dir[] = "/tmp/brevalo-empty-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/leer.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + path + " trim 0 0").c_str()), 0);
  auto run = runToEnd({"--datei", path, "en-US"}, "", 30, kNoServer);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0]["t"], "bereit");
  EXPECT_EQ(run.events[1]["t"], "ende");
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace brevalo::test
