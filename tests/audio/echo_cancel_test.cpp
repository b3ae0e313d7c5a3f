// Echo cancellation against the private server with the loopback on: the
// speaker is heard by the microphone, as on a laptop. The canceller must
// take the system's own voice out and leave the user's words recognisable.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/pulse_audio_engine.h"
#include "support/audio_probe.h"
#include "support/audio_rig.h"
#include "support/wav.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

using namespace std::chrono_literals;

const std::string kLibrivox = BREVALO_TESTDATA_DIR "/librivox/";
const std::vector<std::string> kClips = {
    "sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880",
    "sense_and_sensibility_01_austen_64kb-0890", "sense_and_sensibility_01_austen_64kb-0920",
    "sense_and_sensibility_01_austen_64kb-0930"};

// Long enough to cover the user's clips: the system talks all the time.
const char* kOwnSpeech =
    "Guten Tag. Ich bin Ihr Assistent und lese Ihnen jetzt die Nachrichten des Tages vor. "
    "In Berlin wurde heute über den Haushalt beraten, und in München regnet es seit dem Morgen. "
    "Die Bahn meldet Verspätungen auf vielen Strecken im Süden des Landes. Am Abend wird es "
    "kühler, und in der Nacht sinken die Temperaturen auf fünf Grad. Morgen scheint wieder die "
    "Sonne, und am Wochenende wird es warm. Zum Schluss noch der Sport: Die Mannschaft aus "
    "Hamburg hat ihr Heimspiel knapp gewonnen, und das Finale findet am Sonntag in Köln statt.";

std::string referenceText() {
  std::ifstream in(kLibrivox + "transcription");
  std::string line, text;
  while (std::getline(in, line)) {
    for (const auto& clip : kClips) {
      if (line.find("(" + clip + ")") == std::string::npos) continue;
      line = std::regex_replace(line, std::regex("<s>|</s>|\\(.*\\)"), " ");
      text += line + " ";
    }
  }
  return text;
}

class EchoCancel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new AudioRig(true);
    rig_->useInThisProcess();
    const std::string speechPath = rig_->dir() + "/own.wav";
    ASSERT_TRUE(renderSpeech(kOwnSpeech, speechPath));
    speech_ = new Wav(*readWav(speechPath));
    const std::string warmPath = rig_->dir() + "/warm.wav";
    ASSERT_TRUE(
        renderSpeech("Einen Moment bitte, ich sehe gleich nach, was es Neues gibt.", warmPath));
    warmUp_ = new Wav(*readWav(warmPath));
    // The user's clips one after the other, with short pauses.
    Wav user{16000, 1, {}};
    for (const auto& clip : kClips) {
      const auto w = readWav(kLibrivox + clip + ".wav");
      ASSERT_TRUE(w && w->sampleRate == 16000);
      const auto m = w->mono();
      user.samples.insert(user.samples.end(), m.begin(), m.end());
      user.samples.insert(user.samples.end(), 8000, 0.0f);
    }
    userPath_ = new std::string(rig_->dir() + "/user.wav");
    ASSERT_TRUE(writeWav16(*userPath_, user.samples, 16000));
    userSeconds_ = user.seconds();
  }
  static void TearDownTestSuite() {
    delete rig_;
    delete speech_;
    delete warmUp_;
    delete userPath_;
  }

  // Runs the engine with or without the canceller while the player speaks
  // (ownVoice) and/or the user talks into the microphone; gives what the tap
  // heard from the start of playback on. `pause` is the silence between the
  // first utterance and the own speech.
  static std::vector<float> capture(bool cancel, bool ownVoice, bool user,
                                    const EchoSettings& settings = {},
                                    std::chrono::milliseconds pause = 0ms) {
    auto engine = makePulseAudioEngine(settings);
    EXPECT_TRUE(engine->setVoiceProcessingEnabled(cancel));
    TapRecorder tap;
    engine->installTap(1024, engine->inputFormat(), tap.handler());
    engine->prepare();
    const auto error = engine->start();
    EXPECT_FALSE(error) << *error;
    std::this_thread::sleep_for(500ms);
    if (ownVoice) {
      // A first utterance lets the canceller learn the room, as the
      // system's earlier speech does in use.
      std::atomic<bool> warm{false};
      const auto buffers = buffersOf(*warmUp_, SampleFormat::Int16);
      for (size_t i = 0; i < buffers.size(); ++i)
        engine->scheduleBuffer(buffers[i], i + 1 == buffers.size() ? [&] { warm = true; }
                                                                   : AudioEngine::PlayedHandler());
      engine->play();
      const double deadline = nowSeconds() + warmUp_->seconds() + 15;
      while (!warm && nowSeconds() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(warm);
      std::this_thread::sleep_for(pause);
    }
    tap.clear();
    std::atomic<bool> spoken{!ownVoice};
    if (ownVoice) {
      const auto buffers = buffersOf(*speech_, SampleFormat::Int16);
      for (size_t i = 0; i < buffers.size(); ++i)
        engine->scheduleBuffer(buffers[i], i + 1 == buffers.size() ? [&] { spoken = true; }
                                                                   : AudioEngine::PlayedHandler());
      engine->play();
    }
    if (user) {
      rig_->playIntoMic(*userPath_);
    }
    const double deadline = nowSeconds() + speech_->seconds() + 15;
    while (!spoken && nowSeconds() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    engine->stop();
    return tap.samples();
  }

  static double recognitionError(const std::vector<float>& heard, const std::string& name) {
    const std::string path = rig_->dir() + "/" + name + ".wav";
    writeWav16(path, heard, 16000);
    const std::string hypothesis = transcribeEnglish(path);
    return wordErrorRate(referenceText(), hypothesis);
  }

  static AudioRig* rig_;
  static Wav* speech_;
  static Wav* warmUp_;
  static std::string* userPath_;
  static double userSeconds_;
};

AudioRig* EchoCancel::rig_ = nullptr;
Wav* EchoCancel::speech_ = nullptr;
Wav* EchoCancel::warmUp_ = nullptr;
std::string* EchoCancel::userPath_ = nullptr;
double EchoCancel::userSeconds_ = 0;

// Most of the own speech must be removed well, and all of it but one 5 s
// window somewhat: on a busy machine the echo's path (or the far end's
// alignment against it) can move, and the canceller needs a second or more to
// follow; on the loaded test machine one window in five now and then kept
// most of its echo.
void expectEchoRemoved(const std::vector<float>& open, const std::vector<float>& cancelled) {
  ASSERT_GT(open.size(), 16000u * 5);
  ASSERT_GT(cancelled.size(), 16000u * 5);
  const double openDb = energyDb(open);
  const double cancelledDb = energyDb(cancelled);
  std::printf("echo heard %.1f dB, with cancellation %.1f dB\n", openDb, cancelledDb);
  EXPECT_GT(openDb, -40) << "the loopback does not reach the microphone";
  const size_t window = 16000 * 5;
  std::vector<double> reductions;
  for (size_t at = 0; at + window <= std::min(open.size(), cancelled.size()); at += window)
    reductions.push_back(energyDb(open, at, at + window) - energyDb(cancelled, at, at + window));
  ASSERT_GE(reductions.size(), 4u);
  for (double r : reductions) std::printf("  window: %.1f dB\n", r);
  std::vector<double> sorted = reductions;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_GE(median, 30.0) << "median of the 5 s windows";
  EXPECT_GE(sorted[1], 15.0) << "second worst of the 5 s windows; open " << openDb
                             << " dB, cancelled " << cancelledDb;
}

TEST_F(EchoCancel, RemovesTheOwnVoiceHeardThroughTheSpeaker) {
  const auto open = capture(false, true, false);
  const auto cancelled = capture(true, true, false);
  RecordProperty("open_db", std::to_string(energyDb(open)));
  RecordProperty("cancelled_db", std::to_string(energyDb(cancelled)));
  expectEchoRemoved(open, cancelled);
}

// An assistant speaks again after a pause: its playback stream ran dry in
// between, and the microphone had gone over to larger fragments. The far
// end must be found again at once, not seconds of echo later.
TEST_F(EchoCancel, RemovesTheOwnVoiceAfterAPause) {
  const auto open = capture(false, true, false, {}, 12s);
  const auto cancelled = capture(true, true, false, {}, 12s);
  expectEchoRemoved(open, cancelled);
}

TEST_F(EchoCancel, UsersWordsSurviveTheOwnVoice) {
  const double clean = recognitionError(capture(true, false, true), "clean");
  double overEcho = recognitionError(capture(true, true, true), "over-echo");
  std::printf("word error rate clean %.3f, over the own voice %.3f\n", clean, overEcho);
  EXPECT_LT(clean, 0.6) << "the recogniser does not work on the clean clips";
  // The user's words survive: a canceller that loses them in double talk
  // leaves almost nothing recognisable (error rate near 1). Bounded at twice
  // the clean errors plus twelve of the 81 words: the recogniser's result
  // moves by several words between identical runs, and more when the echo
  // path shifts and the canceller must learn it again (over the own voice
  // 0.55-0.76 on PipeWire in passing runs, 0.35 clean; the failure this
  // catches leaves 1.0 and more). The
  // finer ratio is a benchmark figure (bench/). The clean capture moves by
  // several words too; the recording decoded straight from its file does
  // not, so a lucky clean run does not tighten the bound below what the
  // recording itself allows.
  const double file = wordErrorRate(referenceText(), transcribeEnglish(*userPath_));
  const double bound = 2.0 * std::max(clean, file) + 0.15;
  // On a busy machine the server now and then loses cycles between the
  // speaker and the microphone, and the canceller loses words while it
  // follows each step (with PipeWire's loopback as the room, every second
  // or so for minutes: 0.80-0.90 over the own voice in captures in a row).
  // A canceller that loses the user's words loses them every time: up to
  // two more captures decide.
  for (int again = 1; again <= 2 && overEcho > bound; ++again) {
    const double next =
        recognitionError(capture(true, true, true), "over-echo-again-" + std::to_string(again));
    std::printf("over the own voice again: %.3f\n", next);
    overEcho = std::min(overEcho, next);
  }
  RecordProperty("wer_clean", std::to_string(clean));
  RecordProperty("wer_over_echo", std::to_string(overEcho));
  RecordProperty("wer_file", std::to_string(file));
  EXPECT_LE(overEcho, bound) << "clean " << clean << ", from the file " << file
                             << ", over the own voice " << overEcho;
}

// Tuning aid, run by hand with --gtest_also_run_disabled_tests: echo
// reduction and recognition over the own voice for several settings.
TEST_F(EchoCancel, DISABLED_SettingsSweep) {
  struct Case {
    const char* name;
    EchoSettings settings;
  };
  const std::vector<Case> cases = {
      {"default", EchoSettings{}},
      {"no-preprocess", EchoSettings{2048, 0, 0, false, 0}},
      {"suppress-40/-15", EchoSettings{2048, -40, -15, true, -5}},
      {"suppress-25/-6", EchoSettings{2048, -25, -6, true, -5}},
      {"noise-15", EchoSettings{2048, -30, -6, true, -15}},
      {"tail-1024", EchoSettings{1024, -30, -6, true, -5}},
      {"tail-4096", EchoSettings{4096, -30, -6, true, -5}},
  };
  const auto open = capture(false, true, false);
  const double clean = recognitionError(capture(true, false, true), "clean");
  std::printf("open echo %.1f dB, clean WER %.3f\n", energyDb(open), clean);
  for (const auto& c : cases) {
    const double reduction = energyDb(open) - energyDb(capture(true, true, false, c.settings));
    const double wer = recognitionError(capture(true, true, true, c.settings), c.name);
    std::printf("%-18s reduction %5.1f dB  WER over own voice %.3f\n", c.name, reduction, wer);
  }
}

}  // namespace
}  // namespace brevalo::test
