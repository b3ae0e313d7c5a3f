#pragma once
// Stand-ins for the platform services, driven by hand from unit tests:
// a clock that moves only when told, a main queue that runs only when told,
// and engine, recogniser and synthesiser that record what they are asked.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "listener/hoerer.h"
#include "platform/audio_engine.h"
#include "platform/main_loop.h"
#include "platform/recognizer.h"
#include "platform/synthesizer.h"

namespace brevalo::test {

class ManualClock : public Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = 1000.0;
};

// Tasks and timers wait until the test runs them; time is the manual clock's.
class ManualLoop : public MainLoop {
 public:
  explicit ManualLoop(ManualClock& clock) : clock_(clock) {}
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  void runAndWait(Task task) override { task(); }
  void postAfter(double seconds, Task task) override {
    timers_.push_back({clock_.t + seconds, 0.0, std::move(task)});
  }
  void repeatEvery(double seconds, Task task) override {
    timers_.push_back({clock_.t + seconds, seconds, std::move(task)});
  }
  [[noreturn]] void run() override { throw std::logic_error("ManualLoop::run"); }

  // Runs posted tasks (and tasks they post) until none is left.
  void drain();
  // Moves the clock forward in small steps, firing due timers and draining.
  void advance(double seconds);
  size_t pendingTasks() const { return tasks_.size(); }
  size_t timerCount() const { return timers_.size(); }
  // Delays of the one-shot timers still waiting, in seconds from now.
  std::vector<double> pendingDelays() const;

 private:
  struct Timer {
    TimePoint due;
    double interval;  // 0 for one-shot
    Task task;
  };
  ManualClock& clock_;
  std::vector<Task> tasks_;
  std::vector<Timer> timers_;
};

class FakeEngine : public AudioEngine {
 public:
  bool setVoiceProcessingEnabled(bool on) override {
    calls.push_back(on ? "vp-on" : "vp-off");
    if (on && !voiceProcessingAvailable) return false;
    voiceProcessing = on;
    return true;
  }
  AudioFormat inputFormat() override { return format; }
  void installTap(uint32_t frames, const AudioFormat& f, TapHandler h) override {
    calls.push_back("tap");
    tapFrames = frames;
    tapFormat = f;
    tap = std::move(h);
  }
  void removeTap() override {
    calls.push_back("untap");
    tap = nullptr;
  }
  void prepare() override { calls.push_back("prepare"); }
  std::optional<std::string> start() override {
    calls.push_back("start");
    if (!startResults.empty()) {
      auto r = startResults.front();
      startResults.erase(startResults.begin());
      if (r) return r;
    }
    running = true;
    return std::nullopt;
  }
  void stop() override {
    calls.push_back("stop");
    running = false;
  }
  bool isRunning() const override { return running; }
  bool inputHadSound() const override { return rawSound; }
  void connectPlayer(const std::optional<AudioFormat>& f) override {
    calls.push_back("connect");
    connectedFormat = f;
  }
  void disconnectPlayer() override { calls.push_back("disconnect"); }
  void scheduleBuffer(const PcmPtr& b, PlayedHandler h) override {
    scheduled.push_back({b, std::move(h)});
  }
  void play() override { playing = true; }
  void stopPlayer() override {
    calls.push_back("stopPlayer");
    playing = false;
    scheduled.clear();
  }
  bool isPlaying() const override { return playing; }
  void setFailureHandler(FailureHandler h) override { failure = std::move(h); }

  // Plays every scheduled buffer: handlers run (on "a player thread").
  void playAll();

  AudioFormat format{16000.0, 1, SampleFormat::Float32};
  bool voiceProcessingAvailable = true;
  bool voiceProcessing = false;
  std::vector<std::optional<std::string>> startResults;  // errors of coming starts
  bool running = false;
  bool playing = false;
  bool rawSound = true;  // the microphone before voice processing
  std::vector<std::string> calls;
  uint32_t tapFrames = 0;
  std::optional<AudioFormat> tapFormat;
  TapHandler tap;
  FailureHandler failure;
  std::optional<AudioFormat> connectedFormat;
  struct Scheduled {
    PcmPtr buffer;
    PlayedHandler handler;
  };
  std::vector<Scheduled> scheduled;
};

class FakeRequest : public RecognitionRequest {
 public:
  void appendAudioPCMBuffer(const PcmPtr& b) override { audio.push_back(b); }
  void endAudio() override { ended = true; }
  void heardOverOwnVoice() override { ++heardOver; }
  std::vector<PcmPtr> audio;
  bool ended = false;
  int heardOver = 0;
};

class FakeTask : public RecognitionTask {
 public:
  void cancel() override { cancelled = true; }
  bool cancelled = false;
  RecognitionHandler handler;
  std::shared_ptr<FakeRequest> request;
  // Answers as the service would, from "its own thread".
  void partial(const std::string& text) { handler(RecognitionResult{text, false}, std::nullopt); }
  void final(const std::string& text) { handler(RecognitionResult{text, true}, std::nullopt); }
  void error() { handler(std::nullopt, RecognitionError{"kaputt"}); }
};

class FakeRecognizer : public Recognizer {
 public:
  bool supportsOnDeviceRecognition() const override { return onDevice; }
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    auto r = std::make_shared<FakeRequest>();
    requests.push_back(r);
    return r;
  }
  std::shared_ptr<RecognitionTask> recognitionTask(const std::shared_ptr<RecognitionRequest>& r,
                                                   RecognitionHandler h) override {
    auto t = std::make_shared<FakeTask>();
    t->handler = std::move(h);
    t->request = std::static_pointer_cast<FakeRequest>(r);
    tasks.push_back(t);
    return t;
  }
  bool onDevice = true;
  std::vector<std::shared_ptr<FakeRequest>> requests;
  std::vector<std::shared_ptr<FakeTask>> tasks;
};

class FakeSynth : public Synthesizer {
 public:
  std::vector<Voice> speechVoices() override { return voices; }
  std::optional<Voice> voiceWithIdentifier(const std::string& id) override {
    for (auto& v : voices)
      if (v.identifier == id) return v;
    return std::nullopt;
  }
  std::optional<Voice> voiceWithLanguage(const std::string& lang) override {
    if (auto it = defaults.find(lang); it != defaults.end()) return it->second;
    return std::nullopt;
  }
  void writeUtterance(const Utterance& u, BufferCallback cb) override {
    utterances.push_back(u);
    callbacks.push_back(std::move(cb));
    speaking = true;
  }
  bool isSpeaking() const override { return speaking; }
  void stopSpeaking() override {
    stops++;
    speaking = false;
  }
  // Delivers a rendered buffer (frames > 0) or the end marker (0) of the
  // utterance with the given index.
  void deliver(size_t utterance, uint32_t frames, double rate = 22050.0);

  std::vector<Voice> voices;
  std::map<std::string, Voice> defaults;
  std::vector<Utterance> utterances;
  std::vector<BufferCallback> callbacks;
  bool speaking = false;
  int stops = 0;
};

// A listener on fakes, with its events collected.
struct Rig {
  Rig();
  ~Rig();
  std::unique_ptr<Hoerer> make(const std::string& code = "de-DE");
  // Events written so far, and clears them.
  std::vector<nlohmann::json> takeEvents();
  std::vector<nlohmann::json> events;
  std::vector<int> exits;

  ManualClock clock;
  ManualLoop loop{clock};
  FakeEngine* engine = nullptr;
  FakeSynth* synth = nullptr;
  FakeRecognizer* recognizer = nullptr;
  std::unique_ptr<Hoerer> hoerer;
  bool recognizerAvailable = true;
  std::vector<Voice> voices;
};

// The "t" of each event, in order.
std::vector<std::string> kinds(const std::vector<nlohmann::json>& events);

PcmPtr floatBuffer(uint32_t frames, float value = 0.0f, double rate = 16000.0,
                   uint32_t channels = 1);

}  // namespace brevalo::test
