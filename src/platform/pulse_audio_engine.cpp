// The audio engine over the PulseAudio client API (PipeWire desktops serve it
// too): one record stream on the default source, one playback stream on the
// default sink, both on one context run by a threaded main loop. Echo
// cancellation runs in this process, fed with what the playback stream
// played, aligned by the server's timing of both streams.

#include "platform/pulse_audio_engine.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capture_cadence.h"
#include "platform/echo_path.h"

namespace brevalo {

namespace {

constexpr uint32_t kCaptureRate = EchoCanceller::kRate;
constexpr uint32_t kDefaultTapFrames = 1024;
// A server that does not answer within this time counts as unreachable.
constexpr pa_usec_t kConnectTimeout = 4 * PA_USEC_PER_SEC;
// Capture fragments follow CaptureCadence: small while own audio plays (the
// canceller keeps the echo's path best so; with 40 ms ones it lost it far
// more often on the test rig) and while the room has sound (a sentence's end
// is heard at once), larger while all is quiet, to save wake-ups.
// The playback buffer may be longer (stopPlayer drops the stream at once, so
// it does not delay an interruption): an underrun on a busy machine shifts
// the far end against the echo.
constexpr pa_usec_t kPlaybackTarget = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackPrebuf = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlaybackMinRequest = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPlayedCheck = 20 * PA_USEC_PER_MSEC;
// An idle playback stream keeps the output device awake (battery on laptops,
// HDMI and Bluetooth sinks): it is closed once this long has passed after
// the last buffer played, beyond the echo of the own voice in the room. A
// new stream costs the next utterance one round trip to the server.
constexpr pa_usec_t kReleaseIdle = 2 * PA_USEC_PER_SEC;
constexpr pa_sample_spec kCaptureSpec{PA_SAMPLE_FLOAT32LE, kCaptureRate, 1};

AudioFormat captureFormat() { return AudioFormat{double(kCaptureRate), 1, SampleFormat::Float32}; }

bool playable(const PcmPtr& b) {
  return b && b->frameLength() > 0 && (b->hasFloatData() || b->hasInt16Data()) &&
         b->format().channelCount > 0 && b->format().channelCount <= PA_CHANNELS_MAX &&
         b->format().sampleRate >= 1.0 && b->format().sampleRate <= PA_RATE_MAX;
}

pa_sample_spec specOf(const AudioFormat& f) {
  pa_sample_spec spec;
  spec.format = f.sampleFormat == SampleFormat::Int16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<uint32_t>(std::lround(f.sampleRate));
  spec.channels = static_cast<uint8_t>(f.channelCount);
  return spec;
}

std::string errorText(int error) {
  if (error == PA_OK) error = PA_ERR_CONNECTIONREFUSED;
  const char* text = pa_strerror(error);
  return text && *text ? text : "PulseAudio error " + std::to_string(error);
}

// Runs handlers on a thread of its own so that no engine lock is held while
// they run; tasks queued when it ends are dropped.
class Dispatcher {
 public:
  Dispatcher() : thread_([this] { run(); }) {}
  ~Dispatcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
        if (quit_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::thread thread_;
};

class PulseAudioEngine final : public AudioEngine {
 public:
  explicit PulseAudioEngine(const EchoSettings& echo) : echoSettings_(echo) {}
  ~PulseAudioEngine() override;

  bool setVoiceProcessingEnabled(bool on) override;
  AudioFormat inputFormat() override { return captureFormat(); }
  void installTap(uint32_t bufferFrames, const AudioFormat& format, TapHandler handler) override;
  void removeTap() override;
  void prepare() override { ensureLoop(); }
  std::optional<std::string> start() override;
  void stop() override;
  bool isRunning() const override { return running_.load(); }
  bool inputHadSound() const override { return inputHadSound_.load(); }
  void connectPlayer(const std::optional<AudioFormat>& format) override;
  void disconnectPlayer() override;
  void scheduleBuffer(const PcmPtr& buffer, PlayedHandler onPlayed) override;
  void play() override;
  void stopPlayer() override;
  bool isPlaying() const override { return playing_.load(); }
  void setFailureHandler(FailureHandler handler) override;

 private:
  struct Queued {
    PcmPtr buffer;
    PlayedHandler onPlayed;
    uint32_t offset = 0;  // frames already written
  };
  struct InFlight {
    PcmPtr buffer;
    PlayedHandler onPlayed;
    uint64_t endByte = 0;  // write index just after the buffer's last frame
  };

  class Locked {
   public:
    explicit Locked(PulseAudioEngine& e) : loop_(e.ensureLoop()) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* ensureLoop();
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }
  bool waitFor(const std::function<bool()>& done);

  std::optional<std::string> connectContext();
  void dropContext();
  void failed(const std::string& text);

  std::optional<std::string> openRecord(bool wait);
  void dropRecord();
  void onRead(pa_stream* s);
  void noteSound(const void* data, size_t bytes);
  void captured(const float* samples, size_t frames);
  void followCadence(const float* samples, size_t frames);
  void applyCadence();
  pa_buffer_attr recordAttr(uint32_t fragmentMs) const;
  void align();
  void requestTiming();
  // plain: the same audio before the echo gate replaced any of it (null:
  // none replaced).
  void toTap(const float* samples, size_t frames, const float* plain = nullptr);
  void toEcho(std::function<void(EchoPath&)> call);

  void ensurePlayback();
  void dropPlayback(bool requeue);
  void fill();
  void feedFar(const std::vector<uint8_t>& bytes, size_t frames);
  void checkPlayed();
  void armPlayedCheck();
  void armRelease();
  bool playerIdle() const;
  void firePlayed(PlayedHandler handler);
  void completeWithoutStream();

  static void contextState(pa_context* c, void* self);
  static void recordState(pa_stream* s, void* self);
  static void playbackState(pa_stream* s, void* self);
  static void readable(pa_stream* s, size_t, void* self);
  static void writable(pa_stream* s, size_t, void* self);
  static void timingUpdated(pa_stream* s, void* self);
  static void underflow(pa_stream* s, void* self);
  static void playedTimer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self);
  static void releaseTimer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self);

  // Everything below is guarded by the main loop's lock; PulseAudio calls
  // the callbacks with it held.
  const EchoSettings echoSettings_;
  pa_threaded_mainloop* loop_ = nullptr;
  std::unique_ptr<Dispatcher> dispatcher_;
  pa_context* context_ = nullptr;
  pa_stream* record_ = nullptr;
  pa_stream* playback_ = nullptr;
  pa_time_event* playedTimer_ = nullptr;
  pa_time_event* releaseTimer_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> inputHadSound_{false};
  FailureHandler failureHandler_;

  std::shared_ptr<TapHandler> tap_;
  std::atomic<uint64_t> tapGeneration_{0};
  uint32_t tapFrames_ = kDefaultTapFrames;
  std::vector<float> tapPending_;
  // Empty until a capture brings audio from before the echo gate; then
  // beside tapPending_, sample for sample.
  std::vector<float> tapPendingPlain_;
  CaptureCadence cadence_;
  uint32_t fragmentMs_ = 0;  // asked of the server for record_

  bool echoOn_ = false;
  // The echo path runs on a thread of its own, fed in order with copies of
  // what this thread sees. Its work comes in bursts (a new start's held
  // audio is checked and processed at once, 0.1-0.2 s of work on a busy
  // machine): done here, it kept the playback stream from being written,
  // the player ran dry, and every new start brought the next burst.
  std::unique_ptr<EchoPath> echo_;  // used on echoThread_ only, once made
  std::unique_ptr<Dispatcher> echoThread_;
  std::vector<float> cleaned_;     // echoThread_'s
  std::vector<float> plain_;       // echoThread_'s
  uint64_t recordGeneration_ = 0;  // one more with every record stream dropped
  // Index of the next far sample on the playback stream's timeline (16 kHz).
  int64_t farNext_ = 0;
  // Playback started after a pause: until the server's timing shows it
  // playing, the far end's place is not known and is asked for.
  bool awaitingStart_ = false;
  pa_usec_t startWrittenAt_ = 0;  // wall clock
  pa_operation* timingRequest_ = nullptr;
  SpeexResamplerState* resampler_ = nullptr;

  std::optional<AudioFormat> connectedFormat_;
  AudioFormat playbackFormat_;
  pa_sample_spec playbackSpec_{};
  bool corked_ = false;
  bool ranDry_ = false;  // the server reported an underflow since the last write
  uint64_t written_ = 0;
  std::deque<Queued> queue_;
  std::deque<InFlight> inFlight_;
  std::atomic<bool> playing_{false};
  std::atomic<uint64_t> playerGeneration_{0};
  std::vector<uint8_t> scratch_;
};

PulseAudioEngine::~PulseAudioEngine() {
  // Ended before the lock is taken: its tasks take the lock themselves.
  echoThread_.reset();
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  running_ = false;
  dropRecord();
  dropPlayback(false);
  dropContext();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  dispatcher_.reset();
  if (resampler_) speex_resampler_destroy(resampler_);
}

pa_threaded_mainloop* PulseAudioEngine::ensureLoop() {
  // Made on first use, not at construction: modes without audio never start
  // the thread.
  if (!loop_) {
    dispatcher_ = std::make_unique<Dispatcher>();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) std::abort();
    pa_threaded_mainloop_set_name(loop_, "brevalo-audio");
    if (pa_threaded_mainloop_start(loop_) < 0) std::abort();
  }
  return loop_;
}

namespace {
struct Timeout {
  pa_threaded_mainloop* loop;
  bool fired = false;
};
void timeoutFired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* t = static_cast<Timeout*>(data);
  t->fired = true;
  pa_threaded_mainloop_signal(t->loop, 0);
}
}  // namespace

bool PulseAudioEngine::waitFor(const std::function<bool()>& done) {
  Timeout timeout{loop_};
  pa_time_event* event =
      pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, timeoutFired, &timeout);
  while (!done() && !timeout.fired && event) pa_threaded_mainloop_wait(loop_);
  if (event) api()->time_free(event);
  return done();
}

std::optional<std::string> PulseAudioEngine::connectContext() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return std::nullopt;
  dropContext();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brevalo Sprache");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "de.brevalo.Sprache");
  context_ = pa_context_new_with_proplist(api(), "Brevalo Sprache", props);
  pa_proplist_free(props);
  if (!context_) return errorText(PA_ERR_INTERNAL);
  pa_context_set_state_callback(context_, &PulseAudioEngine::contextState, this);
  // No autospawn: a missing server is an error to report, not to create.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string text = errorText(pa_context_errno(context_));
    dropContext();
    return text;
  }
  const bool settled = waitFor([this] {
    const pa_context_state_t s = pa_context_get_state(context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) return std::nullopt;
  std::string text = errorText(settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT);
  dropContext();
  return text;
}

void PulseAudioEngine::dropContext() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseAudioEngine::failed(const std::string& text) {
  if (!running_) return;
  running_ = false;
  dropRecord();
  dropPlayback(true);
  if (failureHandler_) {
    auto handler = failureHandler_;
    dispatcher_->post([handler, text] { handler(text); });
  }
}

void PulseAudioEngine::contextState(pa_context* c, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  pa_threaded_mainloop_signal(e->loop_, 0);
  if (c == e->context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
    e->failed(errorText(pa_context_errno(c)));
}

bool PulseAudioEngine::setVoiceProcessingEnabled(bool on) {
  Locked lock(*this);
  if (on && !echo_) {
    auto echo = std::make_unique<EchoPath>(echoSettings_);
    if (!echo->ok()) return false;
    if (const char* path = std::getenv("BREVALO_ECHO_TRACE"))
      if (std::FILE* file = std::fopen(path, "wb")) {
        // Written as the path is called; the process flushes it on exit.
        std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
        echo->traceTo(file);
      }
    echo_ = std::move(echo);
    echoThread_ = std::make_unique<Dispatcher>();
    toEcho([start = farNext_](EchoPath& path) { path.startFarTimeline(start); });
  }
  if (echoOn_ != on) toEcho([](EchoPath& path) { path.reset(); });
  echoOn_ = on;
  return true;
}

void PulseAudioEngine::installTap(uint32_t bufferFrames, const AudioFormat&, TapHandler handler) {
  // The capture format is fixed (inputFormat()); the server converts to it.
  Locked lock(*this);
  tap_ = std::make_shared<TapHandler>(std::move(handler));
  ++tapGeneration_;
  tapFrames_ =
      std::clamp<uint32_t>(bufferFrames ? bufferFrames : kDefaultTapFrames, 16, kCaptureRate * 4);
  tapPending_.clear();
  tapPendingPlain_.clear();
  if (running_ && !record_) {
    if (auto error = openRecord(false)) failed(*error);
  }
}

void PulseAudioEngine::removeTap() {
  Locked lock(*this);
  tap_.reset();
  ++tapGeneration_;
  tapPending_.clear();
  tapPendingPlain_.clear();
  dropRecord();
}

std::optional<std::string> PulseAudioEngine::start() {
  Locked lock(*this);
  if (running_) return std::nullopt;
  if (auto error = connectContext()) return error;
  if (tap_) {
    if (auto error = openRecord(true)) return error;
  }
  running_ = true;
  if (playing_) {
    ensurePlayback();
    fill();
  }
  return std::nullopt;
}

void PulseAudioEngine::stop() {
  Locked lock(*this);
  running_ = false;
  dropRecord();
  // Audio not yet played stays queued and plays after the next start.
  dropPlayback(true);
}

void PulseAudioEngine::setFailureHandler(FailureHandler handler) {
  Locked lock(*this);
  failureHandler_ = std::move(handler);
}

// ---- capture ----

std::optional<std::string> PulseAudioEngine::openRecord(bool wait) {
  record_ = pa_stream_new(context_, "Mikrofon", &kCaptureSpec, nullptr);
  if (!record_) return errorText(pa_context_errno(context_));
  pa_stream_set_state_callback(record_, &PulseAudioEngine::recordState, this);
  pa_stream_set_read_callback(record_, &PulseAudioEngine::readable, this);
  cadence_.reset();
  fragmentMs_ = cadence_.fragmentMs();
  const pa_buffer_attr attr = recordAttr(fragmentMs_);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(record_, nullptr, &attr, flags) < 0) {
    std::string text = errorText(pa_context_errno(context_));
    dropRecord();
    return text;
  }
  toEcho([](EchoPath& path) { path.reset(); });
  if (!wait) return std::nullopt;
  const bool settled = waitFor([this] {
    const pa_stream_state_t s = pa_stream_get_state(record_);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (settled && pa_stream_get_state(record_) == PA_STREAM_READY) return std::nullopt;
  std::string text = errorText(settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT);
  dropRecord();
  return text;
}

pa_buffer_attr PulseAudioEngine::recordAttr(uint32_t fragmentMs) const {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(fragmentMs * PA_USEC_PER_MSEC, &kCaptureSpec));
  return attr;
}

void PulseAudioEngine::followCadence(const float* samples, size_t frames) {
  if (playing_ && (!queue_.empty() || !inFlight_.empty())) cadence_.farActive();
  cadence_.captured(samples, frames);
  applyCadence();
}

void PulseAudioEngine::applyCadence() {
  const uint32_t wanted = cadence_.fragmentMs();
  if (!record_ || wanted == fragmentMs_ || pa_stream_get_state(record_) != PA_STREAM_READY) return;
  const pa_buffer_attr attr = recordAttr(wanted);
  // A server that refuses keeps the old size: asking again with every
  // fragment would gain nothing.
  if (pa_operation* op = pa_stream_set_buffer_attr(record_, &attr, nullptr, nullptr))
    pa_operation_unref(op);
  fragmentMs_ = wanted;
}

void PulseAudioEngine::dropRecord() {
  if (!record_) return;
  pa_stream_set_state_callback(record_, nullptr, nullptr);
  pa_stream_set_read_callback(record_, nullptr, nullptr);
  pa_stream_disconnect(record_);
  pa_stream_unref(record_);
  record_ = nullptr;
  tapPending_.clear();
  tapPendingPlain_.clear();
  ++recordGeneration_;
  toEcho([](EchoPath& path) { path.dropNear(); });
}

void PulseAudioEngine::recordState(pa_stream* s, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  pa_threaded_mainloop_signal(e->loop_, 0);
  if (s == e->record_ && pa_stream_get_state(s) == PA_STREAM_FAILED)
    e->failed(errorText(pa_context_errno(e->context_)));
}

void PulseAudioEngine::readable(pa_stream* s, size_t, void* self) {
  static_cast<PulseAudioEngine*>(self)->onRead(s);
}

void PulseAudioEngine::onRead(pa_stream* s) {
  // Peek until empty: every call into the library costs a system call (its
  // fork check), and asking for the readable size before each peek costs
  // one more per fragment.
  while (s == record_) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) is audio the server lost: silence keeps the timing.
    if (data && !inputHadSound_.load(std::memory_order_relaxed)) noteSound(data, bytes);
    followCadence(static_cast<const float*>(data), bytes / sizeof(float));
    captured(static_cast<const float*>(data), bytes / sizeof(float));
    pa_stream_drop(s);
  }
}

void PulseAudioEngine::noteSound(const void* data, size_t bytes) {
  const auto* samples = static_cast<const float*>(data);
  for (size_t i = 0; i < bytes / sizeof(float); ++i) {
    if (samples[i] != 0.0f) {
      inputHadSound_ = true;
      return;
    }
  }
}

void PulseAudioEngine::captured(const float* samples, size_t frames) {
  if (!echoThread_) {
    toTap(samples, frames);
    return;
  }
  // Raw capture too goes the echo thread's way once it runs, so that audio
  // reaches the tap in the order it was captured when the path is switched.
  if (echoOn_) align();
  std::optional<std::vector<float>> copy;
  if (samples) copy.emplace(samples, samples + frames);
  toEcho([this, copy = std::move(copy), frames, on = echoOn_, tap = tapGeneration_.load(),
          record = recordGeneration_](EchoPath& path) {
    const float* near = copy ? copy->data() : nullptr;
    if (on) {
      cleaned_.clear();
      plain_.clear();
      path.capture(near, frames, cleaned_, &plain_);
      if (cleaned_.empty()) return;
    }
    Locked lock(*this);
    // Audio of a stream or for a tap since dropped goes nowhere, as it would
    // have without the thread.
    if (tapGeneration_ != tap || recordGeneration_ != record) return;
    if (on)
      toTap(cleaned_.data(), cleaned_.size(), plain_.data());
    else
      toTap(near, frames);
  });
}

void PulseAudioEngine::toEcho(std::function<void(EchoPath&)> call) {
  if (!echoThread_) return;
  echoThread_->post([path = echo_.get(), call = std::move(call)] { call(*path); });
}

void PulseAudioEngine::align() {
  // Which far sample was playing when the first new near sample was
  // captured: the playback stream's time now, less the capture latency.
  if (!playback_ || !record_) return;
  const pa_timing_info* timing = pa_stream_get_timing_info(playback_);
  bool startShown = false;
  if (awaitingStart_) {
    // The automatic updates come seldom after a pause, and an older one says
    // nothing about the new start: without a fresh one the first echo of
    // each utterance meets an empty reference.
    const bool fresh =
        timing && timing->playing && pa_timeval_load(&timing->timestamp) > startWrittenAt_;
    if (fresh) {
      awaitingStart_ = false;
      startShown = true;
    } else {
      requestTiming();
      if (!timing || !timing->playing) return;
    }
  }
  if (!timing || !timing->playing || corked_) return;
  pa_usec_t played = 0;
  pa_usec_t captureLatency = 0;
  int negative = 0;
  if (pa_stream_get_time(playback_, &played) < 0) return;
  if (pa_stream_get_latency(record_, &captureLatency, &negative) < 0) return;
  const int64_t latency = negative ? -int64_t(captureLatency) : int64_t(captureLatency);
  const int64_t at = (int64_t(played) - latency) * kCaptureRate / int64_t(PA_USEC_PER_SEC);
  toEcho([at, startShown](EchoPath& path) { path.timing(at, startShown); });
}

void PulseAudioEngine::requestTiming() {
  if (timingRequest_) {
    if (pa_operation_get_state(timingRequest_) == PA_OPERATION_RUNNING) return;
    pa_operation_unref(timingRequest_);
    timingRequest_ = nullptr;
  }
  timingRequest_ = pa_stream_update_timing_info(playback_, nullptr, nullptr);
}

void PulseAudioEngine::toTap(const float* samples, size_t frames, const float* plain) {
  if (!tap_) return;
  const size_t from = tapPending_.size();
  if (samples)
    tapPending_.insert(tapPending_.end(), samples, samples + frames);
  else
    tapPending_.insert(tapPending_.end(), frames, 0.0f);
  if (plain) {
    if (tapPendingPlain_.empty())
      tapPendingPlain_.assign(tapPending_.begin(), tapPending_.begin() + ptrdiff_t(from));
    tapPendingPlain_.insert(tapPendingPlain_.end(), plain, plain + frames);
  } else if (!tapPendingPlain_.empty()) {
    tapPendingPlain_.insert(tapPendingPlain_.end(), tapPending_.begin() + ptrdiff_t(from),
                            tapPending_.end());
  }
  size_t used = 0;
  while (tapPending_.size() - used >= tapFrames_) {
    PcmPtr buffer = PcmBuffer::make(captureFormat(), tapFrames_);
    const float* cleaned = tapPending_.data() + used;
    std::copy_n(cleaned, tapFrames_, buffer->floatChannel(0));
    buffer->setFrameLength(tapFrames_);
    if (!tapPendingPlain_.empty()) {
      const float* before = tapPendingPlain_.data() + used;
      if (!std::equal(cleaned, cleaned + tapFrames_, before))
        buffer->setPlain(std::make_shared<const std::vector<float>>(before, before + tapFrames_));
    }
    used += tapFrames_;
    const uint64_t generation = tapGeneration_;
    dispatcher_->post([this, handler = tap_, generation, buffer] {
      if (tapGeneration_ == generation) (*handler)(buffer);
    });
  }
  tapPending_.erase(tapPending_.begin(), tapPending_.begin() + ptrdiff_t(used));
  if (!tapPendingPlain_.empty())
    tapPendingPlain_.erase(tapPendingPlain_.begin(), tapPendingPlain_.begin() + ptrdiff_t(used));
}

// ---- playback ----

void PulseAudioEngine::connectPlayer(const std::optional<AudioFormat>& format) {
  Locked lock(*this);
  connectedFormat_ = format;
  if (playback_ && format && !(*format == playbackFormat_)) dropPlayback(true);
}

void PulseAudioEngine::disconnectPlayer() {
  Locked lock(*this);
  connectedFormat_.reset();
  dropPlayback(true);
}

void PulseAudioEngine::scheduleBuffer(const PcmPtr& buffer, PlayedHandler onPlayed) {
  Locked lock(*this);
  queue_.push_back(Queued{buffer, std::move(onPlayed), 0});
  if (running_ && playing_) {
    ensurePlayback();
    fill();
  }
}

void PulseAudioEngine::play() {
  Locked lock(*this);
  playing_ = true;
  if (!running_) return;
  ensurePlayback();
  if (playback_ && corked_) {
    corked_ = false;
    if (pa_operation* op = pa_stream_cork(playback_, 0, nullptr, nullptr)) pa_operation_unref(op);
  }
  fill();
}

void PulseAudioEngine::stopPlayer() {
  Locked lock(*this);
  playing_ = false;
  ++playerGeneration_;
  queue_.clear();
  inFlight_.clear();
  dropPlayback(false);
}

void PulseAudioEngine::ensurePlayback() {
  if (playback_ || !context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    if (!playback_) completeWithoutStream();
    return;
  }
  // The stream takes the format of the audio it is to play first.
  std::optional<AudioFormat> format = connectedFormat_;
  for (const Queued& q : queue_) {
    if (playable(q.buffer)) {
      format = q.buffer->format();
      break;
    }
  }
  if (!format || format->channelCount == 0 || format->channelCount > PA_CHANNELS_MAX ||
      !(format->sampleFormat == SampleFormat::Int16 ||
        format->sampleFormat == SampleFormat::Float32) ||
      !(format->sampleRate >= 1.0 && format->sampleRate <= PA_RATE_MAX)) {
    completeWithoutStream();
    return;
  }
  playbackFormat_ = *format;
  playbackSpec_ = specOf(*format);
  playback_ = pa_stream_new(context_, "Sprache", &playbackSpec_, nullptr);
  if (!playback_) return;
  pa_stream_set_state_callback(playback_, &PulseAudioEngine::playbackState, this);
  pa_stream_set_write_callback(playback_, &PulseAudioEngine::writable, this);
  pa_stream_set_latency_update_callback(playback_, &PulseAudioEngine::timingUpdated, this);
  pa_stream_set_underflow_callback(playback_, &PulseAudioEngine::underflow, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &playbackSpec_));
  attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackPrebuf, &playbackSpec_));
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackMinRequest, &playbackSpec_));
  attr.fragsize = static_cast<uint32_t>(-1);
  corked_ = !playing_;
  auto flags =
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
  if (corked_) flags |= PA_STREAM_START_CORKED;
  if (pa_stream_connect_playback(playback_, nullptr, &attr, static_cast<pa_stream_flags_t>(flags),
                                 nullptr, nullptr) < 0) {
    pa_stream_unref(playback_);
    playback_ = nullptr;
    return;
  }
  written_ = 0;
  ranDry_ = false;
  // A new stream starts a new far-end timeline.
  if (resampler_) speex_resampler_destroy(resampler_);
  resampler_ = nullptr;
  int error = 0;
  if (playbackSpec_.rate != kCaptureRate)
    resampler_ = speex_resampler_init(1, playbackSpec_.rate, kCaptureRate, 4, &error);
  farNext_ = resampler_ ? -int64_t(speex_resampler_get_output_latency(resampler_)) : 0;
  toEcho([start = farNext_](EchoPath& path) { path.startFarTimeline(start); });
}

void PulseAudioEngine::dropPlayback(bool requeue) {
  if (playedTimer_) {
    api()->time_free(playedTimer_);
    playedTimer_ = nullptr;
  }
  if (releaseTimer_) {
    api()->time_free(releaseTimer_);
    releaseTimer_ = nullptr;
  }
  if (timingRequest_) {
    pa_operation_cancel(timingRequest_);
    pa_operation_unref(timingRequest_);
    timingRequest_ = nullptr;
  }
  awaitingStart_ = false;
  if (playback_) {
    // What has not played yet must not serve as far end.
    pa_usec_t played = 0;
    std::optional<int64_t> end;
    if (pa_stream_get_time(playback_, &played) >= 0)
      end = int64_t(played) * kCaptureRate / int64_t(PA_USEC_PER_SEC);
    toEcho([end](EchoPath& path) { path.farStopped(end); });
    pa_stream_set_state_callback(playback_, nullptr, nullptr);
    pa_stream_set_write_callback(playback_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(playback_, nullptr, nullptr);
    pa_stream_set_underflow_callback(playback_, nullptr, nullptr);
    pa_stream_disconnect(playback_);
    pa_stream_unref(playback_);
    playback_ = nullptr;
  }
  if (requeue) {
    // Buffers cut off in the server play again from their start.
    for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it)
      queue_.push_front(Queued{it->buffer, std::move(it->onPlayed), 0});
    if (!queue_.empty()) queue_.front().offset = 0;
  }
  inFlight_.clear();
}

void PulseAudioEngine::playbackState(pa_stream* s, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  pa_threaded_mainloop_signal(e->loop_, 0);
  if (s != e->playback_) return;
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY)
    e->fill();
  else if (state == PA_STREAM_FAILED)
    e->failed(errorText(pa_context_errno(e->context_)));
}

void PulseAudioEngine::writable(pa_stream* s, size_t, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  if (s == e->playback_) e->fill();
}

void PulseAudioEngine::fill() {
  if (!playback_ || pa_stream_get_state(playback_) != PA_STREAM_READY || !playing_) return;
  size_t room = pa_stream_writable_size(playback_);
  if (room == static_cast<size_t>(-1)) return;
  const size_t frameBytes = pa_frame_size(&playbackSpec_);
  const uint32_t channels = playbackSpec_.channels;
  bool wrote = false;
  bool formatChange = false;
  // Nothing left to play: the stream has run dry and starts anew. A dry
  // stream's time stops short of the end written (by the sink's latency), so
  // that alone does not tell: the server's underflow notice does.
  pa_usec_t playedNow = 0;
  const int64_t farStart = farNext_;
  const bool wasIdle = written_ == 0 || ranDry_ ||
                       (pa_stream_get_time(playback_, &playedNow) >= 0 &&
                        playedNow >= pa_bytes_to_usec(written_, &playbackSpec_));
  while (!queue_.empty()) {
    Queued& q = queue_.front();
    if (playable(q.buffer)) {
      if (!(q.buffer->format() == playbackFormat_)) {
        formatChange = true;
        break;
      }
      const uint32_t left = q.buffer->frameLength() - q.offset;
      const size_t frames = std::min<size_t>(left, room / frameBytes);
      if (frames == 0) break;
      scratch_.resize(frames * frameBytes);
      if (q.buffer->hasFloatData()) {
        auto* out = reinterpret_cast<float*>(scratch_.data());
        for (uint32_t c = 0; c < channels; ++c) {
          const float* in = q.buffer->floatChannel(c) + q.offset;
          for (size_t i = 0; i < frames; ++i) out[i * channels + c] = in[i];
        }
      } else {
        auto* out = reinterpret_cast<int16_t*>(scratch_.data());
        for (uint32_t c = 0; c < channels; ++c) {
          const int16_t* in = q.buffer->int16Channel(c) + q.offset;
          for (size_t i = 0; i < frames; ++i) out[i * channels + c] = in[i];
        }
      }
      if (pa_stream_write(playback_, scratch_.data(), scratch_.size(), nullptr, 0,
                          PA_SEEK_RELATIVE) < 0)
        return;
      feedFar(scratch_, frames);
      written_ += scratch_.size();
      room -= scratch_.size();
      wrote = true;
      q.offset += static_cast<uint32_t>(frames);
      if (q.offset < q.buffer->frameLength()) break;
    }
    inFlight_.push_back(InFlight{q.buffer, std::move(q.onPlayed), written_});
    queue_.pop_front();
  }
  const bool awaited = std::any_of(inFlight_.begin(), inFlight_.end(),
                                   [](const InFlight& f) { return bool(f.onPlayed); });
  if (queue_.empty() && awaited && room >= frameBytes) {
    // Silence after the last buffer keeps the stream running until that
    // buffer has left the speaker; a stalled stream would never get there.
    const size_t frames = std::min<size_t>(
        room / frameBytes, pa_usec_to_bytes(kPlaybackTarget, &playbackSpec_) / frameBytes);
    scratch_.assign(frames * frameBytes, 0);
    if (pa_stream_write(playback_, scratch_.data(), scratch_.size(), nullptr, 0,
                        PA_SEEK_RELATIVE) >= 0) {
      feedFar(scratch_, frames);
      written_ += scratch_.size();
      wrote = true;
    }
  }
  if (wrote) {
    ranDry_ = false;
    // Own audio is on its way to the microphone: small fragments before it
    // gets there.
    cadence_.farActive();
    applyCadence();
  }
  if (wrote && wasIdle) {
    toEcho([farStart](EchoPath& path) { path.farStarting(farStart); });
    timeval now{};
    startWrittenAt_ = pa_timeval_load(pa_gettimeofday(&now));
    awaitingStart_ = true;
  }
  if (wrote && queue_.empty()) {
    // Less than the prebuffer left: play it anyway.
    if (pa_operation* op = pa_stream_trigger(playback_, nullptr, nullptr)) pa_operation_unref(op);
  }
  if (formatChange && inFlight_.empty()) {
    // Everything of the old format has played: go on in the new one.
    dropPlayback(false);
    ensurePlayback();
    return;
  }
  armPlayedCheck();
}

void PulseAudioEngine::feedFar(const std::vector<uint8_t>& bytes, size_t frames) {
  const uint32_t channels = playbackSpec_.channels;
  std::vector<float> mono(frames, 0.0f);
  const float scale = 1.0f / float(channels);
  if (playbackSpec_.format == PA_SAMPLE_FLOAT32LE) {
    const auto* in = reinterpret_cast<const float*>(bytes.data());
    for (size_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < channels; ++c) mono[i] += in[i * channels + c] * scale;
  } else {
    const auto* in = reinterpret_cast<const int16_t*>(bytes.data());
    for (size_t i = 0; i < frames; ++i)
      for (uint32_t c = 0; c < channels; ++c)
        mono[i] += float(in[i * channels + c]) * (scale / 32768.0f);
  }
  if (!resampler_) {
    farNext_ += int64_t(frames);
    toEcho([mono = std::move(mono)](EchoPath& path) { path.appendFar(mono.data(), mono.size()); });
  } else {
    std::vector<float> out(frames * kCaptureRate / playbackSpec_.rate + 64);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(frames);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(resampler_, 0, mono.data(), &inLen, out.data(), &outLen);
    farNext_ += int64_t(outLen);
    out.resize(outLen);
    toEcho([out = std::move(out)](EchoPath& path) { path.appendFar(out.data(), out.size()); });
  }
}

void PulseAudioEngine::timingUpdated(pa_stream* s, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  if (s == e->playback_) e->checkPlayed();
}

void PulseAudioEngine::underflow(pa_stream* s, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  if (s == e->playback_) e->ranDry_ = true;
}

void PulseAudioEngine::playedTimer(pa_mainloop_api* api, pa_time_event* event,
                                   const struct timeval*, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  api->time_free(event);
  if (event == e->playedTimer_) e->playedTimer_ = nullptr;
  e->checkPlayed();
  e->fill();
}

void PulseAudioEngine::armPlayedCheck() {
  if (playedTimer_ || inFlight_.empty()) return;
  if (!context_) return;
  playedTimer_ = pa_context_rttime_new(context_, pa_rtclock_now() + kPlayedCheck,
                                       &PulseAudioEngine::playedTimer, this);
}

void PulseAudioEngine::checkPlayed() {
  // A buffer has played when the stream's time at the speaker (the server's
  // read index less the sink's latency) has passed its last byte.
  if (!playback_ || inFlight_.empty()) return;
  pa_usec_t played = 0;
  if (pa_stream_get_time(playback_, &played) < 0) {
    armPlayedCheck();
    return;
  }
  const uint64_t playedBytes = pa_usec_to_bytes(played, &playbackSpec_);
  const bool hadInFlight = !inFlight_.empty();
  while (!inFlight_.empty() && inFlight_.front().endByte <= playedBytes) {
    firePlayed(std::move(inFlight_.front().onPlayed));
    inFlight_.pop_front();
  }
  if (hadInFlight && playerIdle()) armRelease();
  armPlayedCheck();
}

bool PulseAudioEngine::playerIdle() const { return queue_.empty() && inFlight_.empty(); }

void PulseAudioEngine::armRelease() {
  if (!context_ || !playback_) return;
  if (releaseTimer_) api()->time_free(releaseTimer_);
  releaseTimer_ = pa_context_rttime_new(context_, pa_rtclock_now() + kReleaseIdle,
                                        &PulseAudioEngine::releaseTimer, this);
}

void PulseAudioEngine::releaseTimer(pa_mainloop_api* api, pa_time_event* event,
                                    const struct timeval*, void* self) {
  auto* e = static_cast<PulseAudioEngine*>(self);
  api->time_free(event);
  if (event != e->releaseTimer_) return;
  e->releaseTimer_ = nullptr;
  // Audio queued since the timer was armed keeps the stream; its end arms
  // the timer anew.
  if (e->playerIdle()) e->dropPlayback(false);
}

void PulseAudioEngine::firePlayed(PlayedHandler handler) {
  if (!handler) return;
  const uint64_t generation = playerGeneration_;
  dispatcher_->post([this, handler = std::move(handler), generation] {
    if (playerGeneration_ == generation) handler();
  });
}

void PulseAudioEngine::completeWithoutStream() {
  // Buffers without audio ahead of any audio have nothing to wait for.
  if (!running_ || !playing_ || !inFlight_.empty()) return;
  while (!queue_.empty() && !playable(queue_.front().buffer)) {
    firePlayed(std::move(queue_.front().onPlayed));
    queue_.pop_front();
  }
}

}  // namespace

std::unique_ptr<AudioEngine> makePulseAudioEngine(const EchoSettings& echo) {
  return std::make_unique<PulseAudioEngine>(echo);
}

std::unique_ptr<AudioEngine> makeSystemAudioEngine() { return makePulseAudioEngine({}); }

}  // namespace brevalo
