#pragma once
// The audio graph: one microphone input (with optional echo cancellation)
// and one player whose output goes to the speaker. The player's output is the
// far-end signal of the echo canceller, so the system's own speech can be
// removed from the microphone signal.
//
// Threads: every method is called from the main thread. Tap handlers run on
// the capture thread, completion handlers on a playback thread; both must only
// copy what they need and post to the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pcm.h"

namespace brevalo {

class AudioEngine {
 public:
  using TapHandler = std::function<void(const PcmPtr&)>;
  using PlayedHandler = std::function<void()>;

  virtual ~AudioEngine() = default;

  // Input node. Echo cancellation on or off; false when refused (then the
  // previous state stays in force).
  virtual bool setVoiceProcessingEnabled(bool on) = 0;
  // Format of the buffers the tap delivers (bus 0).
  virtual AudioFormat inputFormat() = 0;
  // The handler gets buffers of about bufferFrames frames, in capture order.
  virtual void installTap(uint32_t bufferFrames, const AudioFormat& format, TapHandler handler) = 0;
  virtual void removeTap() = 0;
  // Whether the microphone has ever delivered a non-zero sample, before any
  // voice processing: a muted or silent source gives exact zeros either way.
  // Safe to call from any thread.
  virtual bool inputHadSound() const { return true; }

  // Engine. start() gives nothing on success, else the server's description
  // of the failure.
  virtual void prepare() = 0;
  virtual std::optional<std::string> start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // Player node. connectPlayer without a format leaves the format to the
  // engine; buffers of other formats are not converted.
  virtual void connectPlayer(const std::optional<AudioFormat>& format) = 0;
  virtual void disconnectPlayer() = 0;
  // Buffers play in the order scheduled; the handler (optional) runs once
  // the buffer has really been played.
  virtual void scheduleBuffer(const PcmPtr& buffer, PlayedHandler onPlayed) = 0;
  virtual void play() = 0;
  // Drops every queued buffer; their handlers never run.
  virtual void stopPlayer() = 0;
  virtual bool isPlaying() const = 0;

  // The sound server went away or dropped a stream while running: the
  // handler gets the server's description, on an engine thread, and the
  // engine counts as stopped; a later start() connects anew.
  using FailureHandler = std::function<void(const std::string&)>;
  virtual void setFailureHandler(FailureHandler handler) { (void)handler; }
};

// The engine over the desktop's sound server (PulseAudio or PipeWire).
std::unique_ptr<AudioEngine> makeSystemAudioEngine();

}  // namespace brevalo
