// Desktops restart their sound server. The listener reports the loss once,
// waits without spinning, and listens and speaks again once it is back.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/audio_rig.h"
#include "support/child.h"
#include "support/stand_in_model.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const std::string kClip =
    std::string(BREVALO_TESTDATA_DIR) + "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

TEST(LostServer, ReportsOnceAndComesBackByItself) {
  AudioRig rig;
  NoiseFloor noise(rig);
  Child child({"en-US"}, rig.childEnvMap());
  ASSERT_TRUE(child.waitFor("bereit", 30)) << child.errorOutput();

  std::this_thread::sleep_for(std::chrono::seconds(6));  // the echo check is done
  rig.stopServer();
  noise.stop();
  auto fehler = child.waitFor("fehler", 15);
  ASSERT_TRUE(fehler);
  const std::string text = (*fehler)["text"];
  // Not the text of the fatal microphone failure: the parent can tell them apart.
  EXPECT_EQ(text.rfind("Verbindung zum Audiodienst verloren: ", 0), 0u) << text;

  // Gone for a while: no busy loop, no further reports.
  const double before = cpuSeconds(child.pid());
  while (auto e = child.next(6.0)) ADD_FAILURE() << *e;
  EXPECT_LT(cpuSeconds(child.pid()) - before, 1.0);

  rig.startServer();
  noise.start();
  std::this_thread::sleep_for(std::chrono::seconds(4));  // reconnects every two seconds
  rig.playIntoMic(kClip);
  auto satz = child.waitFor("satz", 20);
  ASSERT_TRUE(satz) << "no sentence after the server came back";
  EXPECT_LE(wordErrorRate("he was not an ill disposed young man", (*satz)["text"]), 0.75) << *satz;

  child.send(R"(sag {"text":"Wieder da."})");
  EXPECT_TRUE(child.waitFor("spricht", 10));
  EXPECT_TRUE(child.waitFor("gesagt", 20));
  child.send("stopp");
  EXPECT_EQ(child.exitStatus(10), 0);
}

// The speech test's sentence cannot be heard once the server is gone: that is
// its failure, not its end.
TEST(LostServer, SpeechTestFailsWithStatusFive) {
  AudioRig rig;
  StandInModel german;
  auto env = rig.childEnvMap();
  env["XDG_DATA_HOME"] = german.dataHome();
  Child child({"--sag",
               "Dieser Satz ist so lang, dass der Audiodienst verschwindet, bevor er zu Ende "
               "gesprochen ist, und das muss der Aufrufer erfahren."},
              env);
  ASSERT_TRUE(child.waitFor("spricht", 20)) << child.errorOutput();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rig.stopServer();
  auto fehler = child.waitFor("fehler", 15);
  ASSERT_TRUE(fehler);
  EXPECT_EQ((*fehler)["text"], "Ausgabe geht nicht");
  EXPECT_EQ(child.exitStatus(15), 5);
}

}  // namespace
}  // namespace brevalo::test
