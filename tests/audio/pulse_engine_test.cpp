// The PulseAudio engine against the private server: capture through the tap,
// playback with completion only after the audio has played, dropping queued
// audio, failures of the server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio_engine.h"
#include "support/audio_probe.h"
#include "support/audio_rig.h"
#include "support/wav.h"

namespace brevalo::test {
namespace {

using namespace std::chrono_literals;

const std::string kClip =
    BREVALO_TESTDATA_DIR "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

class PulseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<AudioRig>();
    rig_->useInThisProcess();
    engine_ = makeSystemAudioEngine();
  }
  void TearDown() override {
    engine_.reset();
    rig_.reset();
  }
  void startWithTap() {
    engine_->installTap(1024, engine_->inputFormat(), tap_.handler());
    engine_->prepare();
    const auto error = engine_->start();
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(engine_->isRunning());
  }
  // The clip through the microphone, as the tap heard it.
  Alignment playClipThroughTap() {
    tap_.clear();
    std::this_thread::sleep_for(300ms);
    rig_->playIntoMic(kClip);
    std::this_thread::sleep_for(500ms);
    const auto heard = tap_.samples();
    const auto clip = readWav(kClip);
    if (!clip) {
      ADD_FAILURE() << "clip unreadable";
      return {};
    }
    EXPECT_GE(heard.size(), clip->frames());
    return align(heard, clip->mono());
  }
  // Checks the tap heard the clip whole.
  void expectTapHearsClip() {
    const Alignment a = playClipThroughTap();
    EXPECT_GT(a.correlation, 0.9) << "lag " << a.lag;
  }

  std::unique_ptr<AudioRig> rig_;
  std::unique_ptr<AudioEngine> engine_;
  TapRecorder tap_;
};

TEST_F(PulseEngine, CreatingTheEngineConnectsNothing) {
  // Modes without audio create the engine too: no client may appear.
  const int before = std::system("pactl list short clients | grep -vq pactl");
  auto idle = makeSystemAudioEngine();
  EXPECT_FALSE(idle->isRunning());
  EXPECT_FALSE(idle->isPlaying());
  EXPECT_EQ(std::system("pactl list short clients | grep -vq pactl"), before);
}

TEST_F(PulseEngine, TapDeliversTheMicrophoneInOrderInBuffersOfTheAskedSize) {
  const AudioFormat format = engine_->inputFormat();
  EXPECT_EQ(format, (AudioFormat{16000.0, 1, SampleFormat::Float32}));
  startWithTap();
  expectTapHearsClip();
  for (uint32_t n : tap_.bufferLengths()) EXPECT_EQ(n, 1024u);
  engine_->removeTap();
  tap_.clear();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(tap_.samples().empty()) << "delivery goes on after removeTap";
}

TEST_F(PulseEngine, RestartsAfterStopWithoutVoiceProcessing) {
  ASSERT_TRUE(engine_->setVoiceProcessingEnabled(true));
  startWithTap();
  ASSERT_TRUE(tap_.waitForFrames(4096, 10));
  // The rebuild of the input side, as the listener does it.
  engine_->stop();
  EXPECT_FALSE(engine_->isRunning());
  engine_->removeTap();
  EXPECT_TRUE(engine_->setVoiceProcessingEnabled(false));
  startWithTap();
  expectTapHearsClip();
}

struct PlayCase {
  const char* name;
  SampleFormat format;
  bool throughSox;  // resampled to 48 kHz stereo first
};

class PulsePlayer : public PulseEngine, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PulsePlayer, PlaysInOrderAndReportsOnlyAfterPlaying) {
  std::string wavPath = rig_->dir() + "/speech.wav";
  ASSERT_TRUE(renderSpeech("Guten Tag. Das ist ein Satz, der etwa zwei Sekunden dauert.", wavPath));
  if (GetParam().throughSox) {
    const std::string converted = rig_->dir() + "/speech48.wav";
    ASSERT_EQ(std::system(("sox '" + wavPath + "' -r 48000 -c 2 '" + converted + "'").c_str()), 0);
    wavPath = converted;
  }
  const auto speech = readWav(wavPath);
  ASSERT_TRUE(speech);
  const double seconds = speech->seconds();
  ASSERT_GT(seconds, 1.5);

  const auto error = engine_->start();
  ASSERT_FALSE(error) << *error;
  rig_->startRecordingSpeaker(rig_->dir() + "/speaker.wav");
  std::this_thread::sleep_for(1s);

  auto buffers = buffersOf(*speech, GetParam().format);
  engine_->connectPlayer(buffers.front()->format());
  std::atomic<int> order{0};
  std::atomic<int> firstDone{-1};
  std::atomic<double> lastDoneAt{0};
  const double started = nowSeconds();
  engine_->scheduleBuffer(buffers.front(), [&] { firstDone = order++; });
  for (size_t i = 1; i < buffers.size(); ++i) engine_->scheduleBuffer(buffers[i], nullptr);
  EXPECT_FALSE(engine_->isPlaying());
  engine_->play();
  EXPECT_TRUE(engine_->isPlaying());
  // The trailing silent buffer a speaker uses to learn the end.
  PcmPtr tail = PcmBuffer::make(buffers.front()->format(), 256);
  tail->setFrameLength(256);
  engine_->scheduleBuffer(tail, [&] {
    lastDoneAt = nowSeconds();
    order++;
  });

  const double deadline = started + seconds + 10;
  while (lastDoneAt == 0 && nowSeconds() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_NE(lastDoneAt, 0) << "completion never reported";
  EXPECT_EQ(firstDone, 0);
  EXPECT_EQ(order, 2);
  // Not before the audio can have left the speaker (generous for a loaded
  // machine: only an early report is wrong).
  EXPECT_GE(lastDoneAt - started, seconds - 0.5);

  std::this_thread::sleep_for(500ms);
  rig_->stopRecordingSpeaker();
  const auto heard = readWav(rig_->dir() + "/speaker.wav");
  ASSERT_TRUE(heard);
  const auto reference = resampleLinear(speech->mono(), speech->sampleRate, 16000);
  const Alignment a = align(heard->mono(), reference);
  EXPECT_GT(a.correlation, 0.8) << "lag " << a.lag;
}

INSTANTIATE_TEST_SUITE_P(Formats, PulsePlayer,
                         ::testing::Values(PlayCase{"Int16At22050", SampleFormat::Int16, false},
                                           PlayCase{"FloatAt22050", SampleFormat::Float32, false},
                                           PlayCase{"FloatStereo48k", SampleFormat::Float32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseEngine, StopPlayerDropsQueuedAudioAndItsHandlers) {
  const std::string wavPath = rig_->dir() + "/long.wav";
  ASSERT_TRUE(
      renderSpeech("Dieser Satz ist lang genug, um ihn mitten im Sprechen abzubrechen, "
                   "bevor er zu Ende gesprochen ist.",
                   wavPath));
  const auto speech = readWav(wavPath);
  ASSERT_TRUE(speech);
  ASSERT_GT(speech->seconds(), 3.0);
  ASSERT_FALSE(engine_->start());
  rig_->startRecordingSpeaker(rig_->dir() + "/speaker.wav");
  std::this_thread::sleep_for(1s);

  std::atomic<int> dropped{0};
  for (const auto& b : buffersOf(*speech, SampleFormat::Int16))
    engine_->scheduleBuffer(b, [&] { dropped++; });
  const double playStart = nowSeconds();
  engine_->play();
  // Stop once the speaker has sounded for a while. On classic PulseAudio the
  // rig's null sink, idle at a 2 s latency, started the first stream up to
  // 1.6 s late, so a fixed wait could stop the player before anything sounded.
  const double soundDeadline = playStart + 10;
  while (dropped == 0 && nowSeconds() < soundDeadline) std::this_thread::sleep_for(10ms);
  ASSERT_GT(dropped.load(), 0) << "nothing played";
  std::this_thread::sleep_for(500ms);
  engine_->stopPlayer();
  const double playedFor = nowSeconds() - playStart;
  EXPECT_FALSE(engine_->isPlaying());
  const int playedBeforeStop = dropped.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(speech->seconds()));
  EXPECT_EQ(dropped.load(), playedBeforeStop) << "handlers of dropped buffers ran";

  // The player goes on with new audio afterwards.
  std::atomic<bool> again{false};
  const auto buffers = buffersOf(*speech, SampleFormat::Int16);
  engine_->scheduleBuffer(buffers.front(), [&] { again = true; });
  engine_->play();
  const double deadline = nowSeconds() + 10;
  while (!again && nowSeconds() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(again);
  // The monitor hands on what played a moment later.
  std::this_thread::sleep_for(500ms);
  engine_->stopPlayer();
  rig_->stopRecordingSpeaker();

  const auto heard = readWav(rig_->dir() + "/speaker.wav");
  ASSERT_TRUE(heard);
  const auto mono = heard->mono();
  // The first playback is cut short and followed by silence until the
  // second: the dropped audio would have filled that gap.
  constexpr size_t window = 800;  // 50 ms
  auto silent = [&](size_t w) { return energyDb(mono, w * window, (w + 1) * window) < -70; };
  const size_t windows = mono.size() / window;
  size_t first = 0;
  while (first < windows && silent(first)) ++first;
  size_t gap = first;
  while (gap < windows && !silent(gap)) ++gap;
  size_t after = gap;
  while (after < windows && silent(after)) ++after;
  ASSERT_LT(after, windows) << "second playback not heard";
  EXPECT_LT(double(gap - first) * 0.05, playedFor + 0.5) << "audio went on after stopPlayer";
  EXPECT_GT(double(after - gap) * 0.05, speech->seconds() - playedFor - 0.5);
}

// An open playback stream keeps the output device from suspending: once the
// own speech and its echo are over, the engine holds none, and plays again
// when asked.
TEST_F(PulseEngine, ReleasesThePlaybackStreamWhenIdleAndPlaysAgain) {
  const std::string wavPath = rig_->dir() + "/short.wav";
  ASSERT_TRUE(renderSpeech("Guten Tag.", wavPath));
  const auto speech = readWav(wavPath);
  ASSERT_TRUE(speech);
  ASSERT_FALSE(engine_->start());
  auto streams = [] { return std::system("test -n \"$(pactl list short sink-inputs)\"") == 0; };
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> done{false};
    for (const auto& b : buffersOf(*speech, SampleFormat::Int16))
      engine_->scheduleBuffer(b, nullptr);
    PcmPtr tail =
        PcmBuffer::make(AudioFormat{double(speech->sampleRate), 1, SampleFormat::Int16}, 256);
    tail->setFrameLength(256);
    engine_->scheduleBuffer(tail, [&] { done = true; });
    engine_->play();
    double deadline = nowSeconds() + 10;
    while (!done && nowSeconds() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done) << "round " << round;
    EXPECT_TRUE(streams()) << "closed before the echo of the speech is over";
    deadline = nowSeconds() + 10;
    while (streams() && nowSeconds() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(streams()) << "round " << round << ": a playback stream is still open";
  }
}

TEST(PulseEngineWithoutServer, StartFailsPromptlyWithTheServersReason) {
  setenv("PULSE_SERVER", "unix:/nonexistent/brevalo/native", 1);
  auto engine = makeSystemAudioEngine();
  TapRecorder tap;
  engine->installTap(1024, engine->inputFormat(), tap.handler());
  engine->prepare();
  const double before = nowSeconds();
  const auto error = engine->start();
  const double took = nowSeconds() - before;
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  RecordProperty("error", *error);
  EXPECT_FALSE(engine->isRunning());
  EXPECT_LT(took, 15.0) << "start hangs";
  // A second attempt fails the same way.
  EXPECT_TRUE(engine->start());
}

TEST_F(PulseEngine, ReportsALostServerAndStartsAgainOnceItIsBack) {
  std::mutex m;
  std::condition_variable cv;
  std::string failure;
  engine_->setFailureHandler([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    failure = text.empty() ? "?" : text;
    cv.notify_all();
  });
  startWithTap();
  rig_->stopServer();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return !failure.empty(); }));
  }
  EXPECT_FALSE(engine_->isRunning());
  EXPECT_TRUE(engine_->start()) << "started without a server";
  rig_->startServer();
  const auto error = engine_->start();
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(tap_.waitForFrames(4096, 10));
  // Just after a restart, PipeWire garbled part of one play (once in about
  // fifty restarts, cause not found): the engine has to be back for good,
  // so one of two plays must come through whole.
  Alignment a = playClipThroughTap();
  if (a.correlation <= 0.9) a = playClipThroughTap();
  EXPECT_GT(a.correlation, 0.9) << "lag " << a.lag;
}

}  // namespace
}  // namespace brevalo::test
