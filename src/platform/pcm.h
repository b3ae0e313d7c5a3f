#pragma once
// PCM buffers and audio formats shared by capture, playback, synthesis and
// recognition. Samples are stored non-interleaved, one array per channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brevalo {

enum class SampleFormat { Float32, Int16, Other };

struct AudioFormat {
  double sampleRate = 0.0;
  uint32_t channelCount = 0;
  SampleFormat sampleFormat = SampleFormat::Float32;

  bool operator==(const AudioFormat&) const = default;
};

// One-channel 32-bit float format at the given rate; nothing for a rate that
// is not finite or not positive.
std::optional<AudioFormat> monoFloatFormat(double sampleRate);

class PcmBuffer;
using PcmPtr = std::shared_ptr<PcmBuffer>;

class PcmBuffer {
 public:
  // Nothing for a format without channels, a rate that is not finite and
  // positive, or a capacity above kMaxFrames.
  static PcmPtr make(const AudioFormat& format, uint32_t frameCapacity);

  static constexpr uint32_t kMaxFrames = 1u << 26;

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames);

  // Per-channel sample arrays of frameCapacity() samples; nullptr for the
  // other sample format or a channel out of range.
  float* floatChannel(uint32_t channel);
  const float* floatChannel(uint32_t channel) const;
  int16_t* int16Channel(uint32_t channel);
  const int16_t* int16Channel(uint32_t channel) const;
  bool hasFloatData() const { return format_.sampleFormat == SampleFormat::Float32; }
  bool hasInt16Data() const { return format_.sampleFormat == SampleFormat::Int16; }

  // Captured audio only: the same samples (one channel, at the buffer's
  // rate) before the echo processing took any of them for the own voice's
  // echo and replaced them, when it did; null otherwise. Recognition decodes
  // them instead once the user is known to have talked over the own voice.
  using PlainSamples = std::shared_ptr<const std::vector<float>>;
  const PlainSamples& plain() const { return plain_; }
  void setPlain(PlainSamples samples) { plain_ = std::move(samples); }

  PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

 private:
  AudioFormat format_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  std::vector<std::vector<float>> float_;
  std::vector<std::vector<int16_t>> int16_;
  PlainSamples plain_;
};

}  // namespace brevalo
