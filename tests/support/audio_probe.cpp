/*
 * Collects audio in memory for tests to inspect and prepares audio to feed in. The tap handler
 * appends samples and buffer lengths under one mutex and then signals; waiting and reading take
 * the same mutex, and readers get copies. The other functions cut a WAV into buffers, let
 * espeak-ng speak a text into a file and give a monotonic time.
 */
#include "support/audio_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace brevalo::test {

// The handler captures this, so the recorder must outlive it. Only channel 0 is kept; a buffer
// without float data counts as silence, so the total still matches the delivered frames.
AudioEngine::TapHandler TapRecorder::handler() {
  return [this](const PcmPtr& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    lengths_.push_back(buffer->frameLength());
    if (const float* s = buffer->floatChannel(0))
      samples_.insert(samples_.end(), s, s + buffer->frameLength());
    else
      samples_.insert(samples_.end(), buffer->frameLength(), 0.0f);
    arrived_.notify_all();
  };
}

std::vector<float> TapRecorder::samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_;
}

std::vector<uint32_t> TapRecorder::bufferLengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lengths_;
}

void TapRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.clear();
  lengths_.clear();
}

bool TapRecorder::waitForFrames(size_t frames, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                           [&] { return samples_.size() >= frames; });
}

// With chunkFrames 100, a file of 250 frames gives buffers of 100, 100 and 50. The value is the
// loop step and must be above zero.
std::vector<PcmPtr> buffersOf(const Wav& wav, SampleFormat format, uint32_t chunkFrames) {
  std::vector<PcmPtr> out;
  const AudioFormat f{double(wav.sampleRate), wav.channels, format};
  for (size_t start = 0; start < wav.frames(); start += chunkFrames) {
    const uint32_t n = uint32_t(std::min<size_t>(chunkFrames, wav.frames() - start));
    PcmPtr b = PcmBuffer::make(f, n);
    for (uint32_t c = 0; c < wav.channels; ++c) {
      for (uint32_t i = 0; i < n; ++i) {
        const float v = wav.samples[(start + i) * wav.channels + c];
        // Full scale 1.0 would become 32768, one more than int16_t holds, and is clamped to 32767;
        // 0.5 becomes 16384.
        if (format == SampleFormat::Int16)
          b->int16Channel(c)[i] = int16_t(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
        else
          b->floatChannel(c)[i] = v;
      }
    }
    b->setFrameLength(n);
    out.push_back(b);
  }
  return out;
}

bool renderSpeech(const std::string& text, const std::string& path) {
  const std::string command =
      "espeak-ng -v de --stdout \"" + text + "\" > '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace brevalo::test
