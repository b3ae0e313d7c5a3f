// What a misbehaving or dying parent may do must never crash, stall or bloat
// the process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/child.h"

namespace brevalo::test {
namespace {

// A quiet minute to listen to, so the process keeps running during the test.
class QuietFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brevalo-quiet-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/quiet.wav";
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + path_ +
                           " synth 60 whitenoise vol 0.0005 2>/dev/null")
                              .c_str()),
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(QuietFile, BadInputLeavesTheProcessResponsive) {
  Child child({"--datei", path_, "en-US"}, noServer());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  const long startKiB = child.residentKiB();

  child.sendRaw("\xff\xfe\xc0\x80 pause\n\xed\xa0\x80\n");
  child.sendRaw(std::string("sti\0ll\n", 7));
  child.sendRaw(std::string(10 * 1024 * 1024, 'x') + "\n");
  child.send("sag " + std::string(200000, '[') + std::string(200000, ']'));
  child.send("sag {\"text\":\"\",\"x\":" + std::string(100000, '{') + "}");
  child.send("sag {\"text\":{\"a\":[1,2,{\"b\":null}]},\"tempo\":1e999}");
  child.send("sag {\"text\":\"\\u0001 0A Hallo <speak>x</speak>\",\"tempo\":-0}");
  for (const char* s :
       {"stille 1e999", "stille -0", "stille -1e999", "stille nan", "stille 1e-320"})
    child.send(s);
  std::string burst;
  for (int i = 0; i < 100000; ++i)
    burst += (i % 3 == 0 ? "pause\n" : i % 3 == 1 ? "weiter\n" : "?\n");
  child.sendRaw(burst);
  for (int i = 0; i < 200; ++i) child.send("woerter a|b|" + std::to_string(i));

  const auto asked = std::chrono::steady_clock::now();
  child.send("mikstatus");
  auto reply = child.waitFor("mikmodus", 30);
  ASSERT_TRUE(reply) << child.errorOutput();
  RecordProperty("mikstatus_seconds", std::to_string(seconds(asked)));
  // Memory stays bounded: the 10 MB line and the burst are not kept. (Under
  // AddressSanitizer freed memory is held back on purpose, so not there.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(child.residentKiB() - startKiB, 100 * 1024);
#else
  (void)startKiB;
#endif

  child.send("stopp");
  EXPECT_EQ(child.exitStatus(10), 0);
  EXPECT_EQ(child.errorOutput(), "");
  EXPECT_TRUE(child.badLines().empty());
}

TEST_F(QuietFile, DeadParentEndsTheProcess) {
  Child child({"--datei", path_, "en-US"}, noServer());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  child.closeOutput();
  child.send("mikstatus");  // the reply finds nobody to read it
  EXPECT_TRUE(child.exitStatus(10).has_value());
  EXPECT_EQ(child.errorOutput(), "");
}

}  // namespace
}  // namespace brevalo::test
