/*
 * Allocates zeroed sample storage, one vector per channel, in the one sample type the format
 * names. make() does the checking and returns null on refusal; the constructor checks nothing. A
 * new buffer has length 0 until setFrameLength() is called, even after samples are written.
 */
#include "platform/pcm.h"

#include <algorithm>
#include <cmath>

namespace brevalo {

std::optional<AudioFormat> monoFloatFormat(double sampleRate) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return std::nullopt;
  return AudioFormat{sampleRate, 1, SampleFormat::Float32};
}

PcmPtr PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (format.channelCount == 0 || format.channelCount > 64) return nullptr;
  if (!std::isfinite(format.sampleRate) || format.sampleRate <= 0.0) return nullptr;
  if (frameCapacity > kMaxFrames) return nullptr;
  return std::make_shared<PcmBuffer>(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
  // For SampleFormat::Other neither store is filled, so every channel accessor returns nullptr.
  if (format.sampleFormat == SampleFormat::Float32)
    float_.assign(format.channelCount, std::vector<float>(frameCapacity, 0.0f));
  else if (format.sampleFormat == SampleFormat::Int16)
    int16_.assign(format.channelCount, std::vector<int16_t>(frameCapacity, 0));
}

// With capacity 100, asking for 150 gives 100.
void PcmBuffer::setFrameLength(uint32_t frames) { length_ = std::min(frames, capacity_); }

float* PcmBuffer::floatChannel(uint32_t channel) {
  // The store of the other format is empty, so this one bound check covers both a wrong format and
  // a channel out of range.
  return channel < float_.size() ? float_[channel].data() : nullptr;
}
const float* PcmBuffer::floatChannel(uint32_t channel) const {
  return channel < float_.size() ? float_[channel].data() : nullptr;
}
int16_t* PcmBuffer::int16Channel(uint32_t channel) {
  return channel < int16_.size() ? int16_[channel].data() : nullptr;
}
const int16_t* PcmBuffer::int16Channel(uint32_t channel) const {
  return channel < int16_.size() ? int16_[channel].data() : nullptr;
}

}  // namespace brevalo
