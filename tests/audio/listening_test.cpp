// The real program on the private audio server: listening to recordings
// played into the microphone, and speaking onto the speaker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/audio_rig.h"
#include "support/child.h"
#include "support/stand_in_model.h"
#include "support/wav.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const std::string kLibrivox = std::string(BREVALO_TESTDATA_DIR) + "/librivox/";
const std::string kClipA = kLibrivox + "sense_and_sensibility_01_austen_64kb-0880.wav";
const std::string kTextA = "he was not an ill disposed young man";
const std::string kClipB = kLibrivox + "sense_and_sensibility_01_austen_64kb-0930.wav";
const std::string kTextB = "he might even have been made amiable himself";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the mic path may lose against the engine's own tool on the clean file:
// the room (resampling, echo canceller) costs something, but not the words.
double allowedErrorRate(const std::string& clip, const std::string& text) {
  return std::max(0.5, wordErrorRate(text, transcribeEnglish(clip)) + 0.25);
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

class OnTheRig : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return rig.childEnvMap(); }
  // The texts of every "satz" until none came for `quiet` seconds.
  static std::vector<std::string> sentencesUntilQuiet(Child& child, double quiet) {
    std::vector<std::string> texts;
    while (auto event = child.next(quiet)) {
      if ((*event)["t"] == "satz") texts.push_back((*event)["text"]);
    }
    return texts;
  }
  static std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
  }
  AudioRig rig;
};

TEST_F(OnTheRig, RecordingBecomesASentenceAfterTheSilence) {
  Child child({"en-US"}, env());
  auto bereit = child.waitFor("bereit", 30);
  ASSERT_TRUE(bereit) << child.errorOutput();
  EXPECT_EQ((*bereit)["echo"], true);
  EXPECT_EQ((*bereit)["offline"], true);
  EXPECT_TRUE((*bereit)["stimme"].is_string());
  EXPECT_TRUE((*bereit)["qualitaet"].is_number_integer());

  rig.playIntoMic(kClipA);
  const double spokenEnd = now();
  auto satz = child.waitFor("satz", 20);
  ASSERT_TRUE(satz);
  const double after = now() - spokenEnd;
  EXPECT_LE(wordErrorRate(kTextA, (*satz)["text"]), allowedErrorRate(kClipA, kTextA))
      << (*satz)["text"];
  EXPECT_TRUE((*satz)["pegel"].is_number());
  EXPECT_LT((*satz)["pegel"].get<double>(), 0.0);
  EXPECT_GT((*satz)["pegel"].get<double>(), -60.0);
  // About the silence time after the speech; generous for a loaded machine.
  EXPECT_LT(after, 1.3 + 4.0);
  bool sawTeil = false;
  for (const auto& e : child.seen()) sawTeil |= e["t"] == "teil";
  EXPECT_TRUE(sawTeil);

  child.send("mikstatus");
  EXPECT_TRUE(child.waitFor("mikmodus", 10));
  child.send("stopp");
  EXPECT_EQ(child.exitStatus(10), 0);
  EXPECT_TRUE(child.badLines().empty());
}

TEST_F(OnTheRig, PauseSilencesReportsWhileAudioFlows) {
  Child child({"en-US"}, env());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  child.send("pause");
  rig.playIntoMic(kClipA);
  while (auto event = child.next(4.0)) {
    EXPECT_NE((*event)["t"], "teil");
    EXPECT_NE((*event)["t"], "satz");
  }
  child.send("weiter");
  rig.playIntoMic(kClipB);
  auto sentences = sentencesUntilQuiet(child, 6.0);
  ASSERT_FALSE(sentences.empty());
  EXPECT_LE(wordErrorRate(kTextB, joined(sentences)), allowedErrorRate(kClipB, kTextB))
      << joined(sentences);
  child.closeInput();  // end of input ends listening mode
  EXPECT_EQ(child.exitStatus(10), 0);
}

TEST_F(OnTheRig, TwoUtterancesWithAGapGiveTwoSentences) {
  Child child({"en-US"}, env());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  rig.playIntoMic(kClipA);
  sleepFor(3.0);
  rig.playIntoMic(kClipB);
  auto sentences = sentencesUntilQuiet(child, 6.0);
  ASSERT_GE(sentences.size(), 2u) << joined(sentences);
  // Nothing lost at the seam: the words of both recordings are there.
  const double allowed =
      (allowedErrorRate(kClipA, kTextA) * 8 + allowedErrorRate(kClipB, kTextB) * 8) / 16;
  EXPECT_LE(wordErrorRate(kTextA + " " + kTextB, joined(sentences)), allowed) << joined(sentences);
}

// Short commands with pauses between them: one sentence each, and none of
// a word nobody said after them.
TEST_F(OnTheRig, ShortCommandsGiveOneSentenceEach) {
  const std::string cards = std::string(BREVALO_TESTDATA_DIR) + "/cards/";
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"001", "ten of clubs"},
      {"004", "five five"},
      {"003", "seven of clubs"},
      {"002", "four queen of clubs"}};
  Child child({"en-US"}, env());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  std::string reference, tool;
  std::vector<std::string> sentences;
  for (const auto& [id, text] : commands) {
    rig.playIntoMic(cards + id + ".wav");
    reference += text + " ";
    tool += transcribeEnglish(cards + id + ".wav") + " ";
    const auto heard = sentencesUntilQuiet(child, 4.0);
    sentences.insert(sentences.end(), heard.begin(), heard.end());
  }
  EXPECT_EQ(sentences.size(), commands.size()) << joined(sentences);
  EXPECT_LE(wordErrorRate(reference, joined(sentences)), wordErrorRate(reference, tool) + 0.25)
      << joined(sentences) << "\ntool: " << tool;
}

TEST_F(OnTheRig, SpeaksOntoTheSpeakerAndReportsTheEndAfterPlayback) {
  const std::string text = "Guten Tag, wie geht es dir?";
  const std::string dir = rig.dir();
  ASSERT_EQ(std::system(("espeak-ng -v de --stdout '" + text + "' > " + dir + "/ref.wav").c_str()),
            0);
  const auto reference = readWav(dir + "/ref.wav");
  ASSERT_TRUE(reference);

  Child child({"en-US"}, env());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  rig.startRecordingSpeaker(dir + "/speaker.wav");
  sleepFor(0.5);
  const double sent = now();
  child.send("sag {\"text\":\"" + text + "\",\"stimme\":\"espeak-ng:gmw/de\"}");
  auto spricht = child.waitFor("spricht", 10);
  ASSERT_TRUE(spricht);
  auto gesagt = child.waitFor("gesagt", 30);
  ASSERT_TRUE(gesagt);
  const double took = now() - sent;
  sleepFor(0.5);
  rig.stopRecordingSpeaker();

  const auto recording = readWav(dir + "/speaker.wav");
  ASSERT_TRUE(recording);
  const auto mono = recording->mono();
  EXPECT_GT(energyDb(mono), -50.0);  // audible
  // The speech on the speaker lasts about as long as espeak-ng's own.
  size_t first = 0, last = 0;
  for (size_t i = 0; i < mono.size(); ++i)
    if (std::fabs(mono[i]) > 0.01f) {
      if (!first) first = i;
      last = i;
    }
  const double heard = double(last - first) / recording->sampleRate;
  EXPECT_NEAR(heard, reference->seconds(), reference->seconds() * 0.35 + 0.3);
  // "gesagt" comes after the audio has played, not after rendering: not
  // before as long as the speaker sounded (espeak-ng's own rendering, at
  // another rate and with its pauses, is no measure of that).
  std::printf("gesagt %.2f s after sag; the speaker sounded for %.2f s\n", took, heard);
  EXPECT_GT(took, heard - 0.25);
}

TEST_F(OnTheRig, StillStopsSpeechAtOnce) {
  Child child({"en-US"}, env());
  ASSERT_TRUE(child.waitFor("bereit", 30));
  const std::string dir = rig.dir();
  rig.startRecordingSpeaker(dir + "/speaker.wav");
  child.send(
      R"(sag {"text":"Dies ist ein sehr langer Satz, der viele Sekunden dauert, denn er zählt eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf dreizehn vierzehn fünfzehn."})");
  ASSERT_TRUE(child.waitFor("spricht", 10));
  // "spricht" comes before the rendering; on a loaded machine the speaker
  // may take more than a second to sound (a clean-clone run beside two
  // benches recorded nothing before a "still" 1.5 s in).
  sleepFor(3.0);
  child.send("still");
  const double stopped = now();
  ASSERT_TRUE(child.waitFor("gesagt", 5));
  EXPECT_LT(now() - stopped, 2.0);
  sleepFor(2.0);
  rig.stopRecordingSpeaker();
  const auto recording = readWav(dir + "/speaker.wav");
  ASSERT_TRUE(recording);
  const auto mono = recording->mono();
  // Sound before the stop, silence in the last second of the recording.
  EXPECT_GT(energyDb(mono), -50.0);
  const size_t lastSecond = mono.size() - std::min<size_t>(mono.size(), recording->sampleRate);
  EXPECT_LT(energyDb(mono, lastSecond), -60.0);
  // No second "gesagt" for the stopped speech.
  while (auto e = child.next(1.5)) EXPECT_NE((*e)["t"], "gesagt");
}

TEST_F(OnTheRig, SpeechTestSpeaksAndEnds) {
  StandInModel german;
  auto withModel = env();
  withModel["XDG_DATA_HOME"] = german.dataHome();
  Child child({"--sag", "Hallo Welt"}, withModel);
  auto bereit = child.next(20);
  ASSERT_TRUE(bereit) << child.errorOutput();
  EXPECT_EQ((*bereit)["t"], "bereit");
  EXPECT_FALSE((*bereit)["stimme"].get<std::string>().empty());
  EXPECT_GE((*bereit)["qualitaet"].get<int>(), 1);
  EXPECT_EQ((*child.next(10))["t"], "spricht");
  auto gesagt = child.next(20);
  ASSERT_TRUE(gesagt);
  EXPECT_EQ((*gesagt)["t"], "gesagt");
  const double at = now();
  EXPECT_EQ(child.exitStatus(10), 0);
  EXPECT_GT(now() - at, 0.7);  // the echo window passes first
}

}  // namespace
}  // namespace brevalo::test
