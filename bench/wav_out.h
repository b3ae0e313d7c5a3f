/*
 * Writes a whole vector of float samples in one call, as a 44-byte WAV header followed by the
 * samples as 16-bit integers.
 */
#pragma once
// Mono 16-bit WAV output for the bench tools.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline bool writeWav16(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Two bytes a sample; the size is needed up front because the header precedes the data.
  const uint32_t dataBytes = uint32_t(samples.size() * 2);
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(dataBytes);
  for (float s : samples) {
    // Clamping before scaling keeps the value inside int16_t: 1.5 becomes 32767 and -1.0 becomes
    // -32767.
    const int16_t v = int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    std::fwrite(&v, 2, 1, f);
  }
  return std::fclose(f) == 0;
}

}  // namespace bench
