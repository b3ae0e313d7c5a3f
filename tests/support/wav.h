#pragma once
// Minimal RIFF/WAVE reading and writing for tests: 16-bit integer and 32-bit
// float PCM only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevalo::test {

struct Wav {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // interleaved, full scale 1.0

  size_t frames() const { return channels ? samples.size() / channels : 0; }
  double seconds() const { return sampleRate ? double(frames()) / sampleRate : 0.0; }
  // The first channel alone.
  std::vector<float> mono() const;
};

// Nothing when the file is missing or not 16-bit / float PCM. A data chunk
// whose size was never filled in (a recorder killed early) runs to the end
// of the file.
std::optional<Wav> readWav(const std::string& path);
// 16-bit PCM, clipped.
bool writeWav16(const std::string& path, const std::vector<float>& samples, uint32_t sampleRate,
                uint32_t channels = 1);

// Mean square of the samples (0 for none), and as dB full scale.
double energy(const std::vector<float>& samples, size_t from = 0, size_t to = SIZE_MAX);
double energyDb(const std::vector<float>& samples, size_t from = 0, size_t to = SIZE_MAX);
// Linear resampling; good enough for level and length checks.
std::vector<float> resampleLinear(const std::vector<float>& in, double fromRate, double toRate);

}  // namespace brevalo::test

namespace brevalo::test {

// Where the reference occurs in the recording (in samples of the common
// rate) and the normalised correlation there (1.0 = same waveform).
struct Alignment {
  long lag = 0;
  double correlation = 0.0;
};
Alignment align(const std::vector<float>& recording, const std::vector<float>& reference);

}  // namespace brevalo::test
