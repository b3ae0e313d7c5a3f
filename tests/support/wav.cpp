/*
 * Reads and writes WAV files and measures, resamples and aligns the float samples they hold.
 * Reading walks the chunks in file order and needs the format before the data, which it turns into
 * interleaved floats. Alignment runs one correlation twice, first over coarse loudness envelopes
 * to find the neighbourhood, then over the samples themselves to find the exact lag.
 */
#include "support/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brevalo::test {

namespace {

// Built byte by byte, so the host's byte order does not matter. The top byte is widened first, as
// shifting it as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}

}  // namespace

std::vector<float> Wav::mono() const {
  std::vector<float> out(frames());
  for (size_t i = 0; i < out.size(); ++i) out[i] = samples[i * channels];
  return out;
}

std::optional<Wav> readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  Wav wav;
  uint16_t format = 0;
  uint16_t bits = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      format = le16(bytes.data() + body);
      wav.channels = le16(bytes.data() + body + 2);
      wav.sampleRate = le32(bytes.data() + body + 4);
      bits = le16(bytes.data() + body + 14);
      // The extensible format keeps the real code, such as 1 for integer or 3 for float, in the
      // first two bytes of its sub-format field, 24 bytes into the chunk.
      if (format == 0xfffe && size >= 26) format = le16(bytes.data() + body + 24);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A size that overshoots the file is cut as well: 1000 bytes announced with 600 left reads
      // 600.
      if (size == 0 || size == 0xffffffffu || body + size > bytes.size())
        size = bytes.size() - body;
      // No usable format chunk came before the data; going on would divide by zero below.
      if (wav.channels == 0) return std::nullopt;
      if (format == 1 && bits == 16) {
        const size_t n = size / 2;
        wav.samples.resize(n);
        for (size_t i = 0; i < n; ++i)
          wav.samples[i] = float(int16_t(le16(bytes.data() + body + 2 * i))) / 32768.0f;
      } else if (format == 3 && bits == 32) {
        const size_t n = size / 4;
        wav.samples.resize(n);
        std::memcpy(wav.samples.data(), bytes.data() + body, n * 4);
      } else {
        return std::nullopt;
      }
      // Drops an incomplete last frame: 7 stereo samples become 6.
      wav.samples.resize(wav.samples.size() / wav.channels * wav.channels);
      return wav;
    }
    // Chunks start on even offsets, so an odd size is followed by one padding byte: a body of 5
    // bytes takes 6.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

bool writeWav16(const std::string& path, const std::vector<float>& samples, uint32_t sampleRate,
                uint32_t channels) {
  std::string out;
  const uint32_t dataBytes = uint32_t(samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36.
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, uint16_t(channels));
  put32(out, sampleRate);
  put32(out, sampleRate * channels * 2);
  put16(out, uint16_t(channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  for (float v : samples) {
    // Clamped before the conversion, since 1.0 scales to 32768 and would wrap round to the lowest
    // value.
    const float s = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
    put16(out, uint16_t(int16_t(std::lrint(s))));
  }
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), std::streamsize(out.size()));
  return bool(file);
}

double energy(const std::vector<float>& samples, size_t from, size_t to) {
  to = std::min(to, samples.size());
  if (from >= to) return 0.0;
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return sum / double(to - from);
}

double energyDb(const std::vector<float>& samples, size_t from, size_t to) {
  // The small addend keeps the logarithm finite: silence or an empty range gives -200 dB.
  return 10.0 * std::log10(energy(samples, from, to) + 1e-20);
}

std::vector<float> resampleLinear(const std::vector<float>& in, double fromRate, double toRate) {
  if (in.empty() || fromRate <= 0 || toRate <= 0) return {};
  const size_t n = size_t(double(in.size()) * toRate / fromRate);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Computed from i each time, so rounding does not add up. From 16 to 48 kHz, output 4 falls at
    // 1.33, a third of the way from input 1 to input 2.
    const double x = double(i) * fromRate / toRate;
    const size_t k = size_t(x);
    const double f = x - double(k);
    const float a = in[std::min(k, in.size() - 1)];
    // Past the last input sample there is no neighbour, so that sample is held.
    const float b = in[std::min(k + 1, in.size() - 1)];
    out[i] = float(a + (b - a) * f);
  }
  return out;
}

}  // namespace brevalo::test

namespace brevalo::test {

namespace {

// Sample i of the reference is set against rec[lag + i]; a negative lag means the reference begins
// before the recording. If only half the reference's energy overlaps, even a perfect match there
// scores about 0.71. Silence on either side gives 0.
double correlationAt(const std::vector<float>& rec, const std::vector<float>& ref, long lag) {
  double xy = 0, xx = 0, yy = 0;
  // The whole reference counts, so a short overlap cannot look perfect.
  for (size_t i = 0; i < ref.size(); ++i) {
    yy += double(ref[i]) * ref[i];
    const long k = lag + long(i);
    if (k < 0 || k >= long(rec.size())) continue;
    xy += double(rec[size_t(k)]) * ref[i];
    xx += double(rec[size_t(k)]) * rec[size_t(k)];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

std::vector<float> envelope(const std::vector<float>& s, size_t hop) {
  std::vector<float> e(s.size() / hop);
  for (size_t i = 0; i < e.size(); ++i) {
    double sum = 0;
    for (size_t j = 0; j < hop; ++j) sum += std::fabs(s[i * hop + j]);
    e[i] = float(sum / double(hop));
  }
  return e;
}

}  // namespace

Alignment align(const std::vector<float>& recording, const std::vector<float>& reference) {
  // Coarse search on 10 ms envelopes, then sample-exact around the best.
  constexpr size_t hop = 160;
  const auto recEnv = envelope(recording, hop);
  const auto refEnv = envelope(reference, hop);
  // Envelopes are never negative, so without removing the mean they would correlate well at nearly
  // any lag.
  auto mean = [](std::vector<float> v) {
    double m = 0;
    for (float x : v) m += x;
    m /= double(std::max<size_t>(v.size(), 1));
    for (float& x : v) x -= float(m);
    return v;
  };
  const auto recC = mean(recEnv);
  const auto refC = mean(refEnv);
  long bestCoarse = 0;
  double best = -2;
  // Lags count envelope steps here. Starting at minus half the reference allows for a recording
  // that misses up to its first half.
  for (long lag = -long(refC.size()) / 2; lag < long(recC.size()); ++lag) {
    const double c = correlationAt(recC, refC, lag);
    if (c > best) {
      best = c;
      bestCoarse = lag;
    }
  }
  Alignment result{bestCoarse * long(hop), -2};
  // Two steps either way make up for the coarse grid: a best step of 37 is sample 5920, searched
  // from 5600 to 6240. The correlation returned comes from this pass, not from the envelopes.
  for (long lag = bestCoarse * long(hop) - 2 * long(hop);
       lag <= bestCoarse * long(hop) + 2 * long(hop); ++lag) {
    const double c = correlationAt(recording, reference, lag);
    if (c > result.correlation) result = {lag, c};
  }
  return result;
}

}  // namespace brevalo::test
