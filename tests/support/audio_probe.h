#pragma once
// Helpers for tests of the audio engine: a tap that keeps what it hears,
// buffers cut from a WAV, speech rendered by the espeak-ng tool.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_engine.h"
#include "support/wav.h"

namespace brevalo::test {

class TapRecorder {
 public:
  AudioEngine::TapHandler handler();
  std::vector<float> samples() const;
  std::vector<uint32_t> bufferLengths() const;
  void clear();
  // True once at least this many frames arrived.
  bool waitForFrames(size_t frames, double timeoutSeconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<float> samples_;
  std::vector<uint32_t> lengths_;
  double rate_ = 0;
};

// The WAV's channels cut into buffers of at most chunkFrames, in the given
// sample format, as a synthesizer would hand them over.
std::vector<PcmPtr> buffersOf(const Wav& wav, SampleFormat format, uint32_t chunkFrames = 4096);

// German speech rendered by `espeak-ng -v de --stdout` into path; false when
// the tool failed.
bool renderSpeech(const std::string& text, const std::string& path);

// Seconds since an arbitrary start, for ordering checks.
double nowSeconds();

}  // namespace brevalo::test
