/*
 * Runs queued work and timers by hand, plays back audio and speech callbacks, and wires the fakes
 * into a listener. Callbacks run on the calling thread and may add work while a list is being
 * processed. Rig resets the shared settings and takes over the event sink and exit handler until
 * it is destroyed, so two rigs must not overlap.
 */
#include "fakes/fakes.h"

#include <algorithm>

#include "process/aus.h"
#include "process/exit.h"
#include "process/settings.h"

namespace brevalo::test {

void ManualLoop::drain() {
  while (!tasks_.empty()) {
    // Taken off the queue before it runs, since the task may post more and reallocate the vector.
    auto task = std::move(tasks_.front());
    tasks_.erase(tasks_.begin());
    task();
  }
}

void ManualLoop::advance(double seconds) {
  const TimePoint end = clock_.t + seconds;
  drain();
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    // The tolerance lets a timer due at the very end fire despite rounding.
    if (next == timers_.end() || next->due > end + 1e-9) break;
    clock_.t = std::max(clock_.t, next->due);
    // Copied, and its timer moved on or erased first, because the task may add timers and
    // invalidate the iterator.
    Task task = next->task;
    if (next->interval > 0.0) {
      // From 1000, a 0.4 s repeat under advance(1.0) fires at 1000.4 and 1000.8, then waits for
      // 1001.2.
      next->due += next->interval;
    } else {
      timers_.erase(next);
    }
    task();
    drain();
  }
  clock_.t = end;
  drain();
}

std::vector<double> ManualLoop::pendingDelays() const {
  std::vector<double> delays;
  for (const auto& t : timers_)
    if (t.interval == 0.0) delays.push_back(t.due - clock_.t);
  return delays;
}

void FakeEngine::playAll() {
  // Buffers that handlers schedule now wait for the next call.
  auto list = std::move(scheduled);
  scheduled.clear();
  for (auto& s : list)
    if (s.handler) s.handler();
}

void FakeSynth::deliver(size_t utterance, uint32_t frames, double rate) {
  auto buffer = PcmBuffer::make(AudioFormat{rate, 1, SampleFormat::Int16}, frames);
  buffer->setFrameLength(frames);
  // Cleared first, so the callback already sees the synthesiser silent.
  if (frames == 0) speaking = false;
  callbacks.at(utterance)(buffer);
}

Rig::Rig() {
  settings() = Settings{};
  setEventSink([this](const std::string& line) { events.push_back(nlohmann::json::parse(line)); });
  setExitHandler([this](int status) { exits.push_back(status); });
}

Rig::~Rig() {
  // The handlers capture this rig and must not outlive it.
  setEventSink(nullptr);
  setExitHandler(nullptr);
  settings() = Settings{};
}

std::unique_ptr<Hoerer> Rig::make(const std::string& code) {
  Platform platform;
  platform.makeEngine = [this] {
    auto e = std::make_unique<FakeEngine>();
    // Borrowed: the returned pointer owns the engine.
    engine = e.get();
    return e;
  };
  platform.makeSynthesizer = [this] {
    auto s = std::make_unique<FakeSynth>();
    s->voices = voices;
    synth = s.get();
    return s;
  };
  platform.makeRecognizer = [this](const std::string&) -> std::unique_ptr<Recognizer> {
    if (!recognizerAvailable) return nullptr;
    auto r = std::make_unique<FakeRecognizer>();
    recognizer = r.get();
    return r;
  };
  platform.clock = &clock;
  platform.loop = &loop;
  return Hoerer::init(code, platform);
}

std::vector<nlohmann::json> Rig::takeEvents() {
  auto out = std::move(events);
  events.clear();
  return out;
}

std::vector<std::string> kinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["t"]);
  return out;
}

PcmPtr floatBuffer(uint32_t frames, float value, double rate, uint32_t channels) {
  auto b = PcmBuffer::make(AudioFormat{rate, channels, SampleFormat::Float32}, frames);
  b->setFrameLength(frames);
  for (uint32_t c = 0; c < channels; ++c)
    std::fill(b->floatChannel(c), b->floatChannel(c) + frames, value);
  return b;
}

}  // namespace brevalo::test
