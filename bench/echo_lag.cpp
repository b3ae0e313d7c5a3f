// Tracks how far one recording lags another over time: for each window of A,
// the offset D (in samples) at which B's audio best matches it, A[i] ~ B[i - D].
// With a replay's near.wav and far.wav it gives the echo's true lag; with
// recordings of the speaker's monitor and the microphone beside the program,
// it tells in which stream a step happened. Both files at the same rate,
// first channel only.
//
//   echo_lag A B [WINDOW_SECONDS]
//
// Prints one line per window: its start, D, and how much of the window's
// energy B explains at D (0-1). A step is marked with '*'.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_file.h"

namespace {

struct Recording {
  double rate = 0;
  std::vector<float> samples;
};

std::optional<Recording> readRecording(const std::string& path) {
  auto file = brevalo::openAudioFile(path);
  if (!file) return std::nullopt;
  const auto format = file->processingFormat();
  auto buffer = brevalo::PcmBuffer::make(format, 16384);
  if (!buffer) return std::nullopt;
  Recording r{format.sampleRate, {}};
  while (file->read(*buffer) && buffer->frameLength() > 0) {
    const float* in = buffer->floatChannel(0);
    r.samples.insert(r.samples.end(), in, in + buffer->frameLength());
  }
  return r;
}

// Sums of `factor` samples: a coarse search over the whole range is then
// cheap, and the fine one runs on the samples themselves.
std::vector<float> decimated(const std::vector<float>& x, size_t factor) {
  std::vector<float> y(x.size() / factor, 0.0f);
  for (size_t i = 0; i < y.size(); ++i)
    for (size_t k = 0; k < factor; ++k) y[i] += x[i * factor + k];
  return y;
}

// Normalised match of a[from, from + n) against b shifted by d (b's energy
// only: a loud stretch of B does not win by itself).
double match(const std::vector<float>& a, const std::vector<float>& b, long from, long n, long d,
             double* explained = nullptr) {
  const long j = from - d;
  if (j < 0 || j + n > long(b.size())) return -1;
  double cross = 0, energy = 0, own = 0;
  for (long k = 0; k < n; ++k) {
    cross += double(a[size_t(from + k)]) * b[size_t(j + k)];
    energy += double(b[size_t(j + k)]) * b[size_t(j + k)];
    own += double(a[size_t(from + k)]) * a[size_t(from + k)];
  }
  if (energy <= 0) return -1;
  if (explained) *explained = own > 0 ? cross * cross / (energy * own) : 0;
  return cross / std::sqrt(energy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: echo_lag A B [WINDOW_SECONDS]\n");
    return 2;
  }
  const auto a = readRecording(argv[1]);
  const auto b = readRecording(argv[2]);
  if (!a || !b || a->rate != b->rate) {
    std::fprintf(stderr, "cannot read both files at one rate\n");
    return 1;
  }
  const double windowSeconds = argc == 4 ? std::atof(argv[3]) : 0.5;
  const long window = long(a->rate * windowSeconds);
  if (window < 64) {
    std::fprintf(stderr, "window too short\n");
    return 2;
  }
  constexpr long kFactor = 4;
  // Once a lag is found, the next window is searched this far around it;
  // until then, over everything.
  const long nearRange = long(a->rate / 40);
  const auto aCoarse = decimated(a->samples, kFactor);
  const auto bCoarse = decimated(b->samples, kFactor);
  long held = 0;
  bool holding = false;
  for (long i = 0; i + window <= long(a->samples.size()); i += window) {
    double ownEnergy = 0;
    for (long k = 0; k < window; ++k)
      ownEnergy += double(a->samples[size_t(i + k)]) * a->samples[size_t(i + k)];
    const double at = double(i) / a->rate;
    if (ownEnergy / double(window) < 1e-6) {
      std::printf("%7.2f  quiet\n", at);
      continue;
    }
    const long lo = holding ? held - nearRange : i - long(b->samples.size());
    const long hi = holding ? held + nearRange : i;
    long coarse = 0;
    double best = -1;
    for (long d = lo - lo % kFactor; d <= hi; d += kFactor)
      if (const double m = match(aCoarse, bCoarse, i / kFactor, window / kFactor, d / kFactor);
          m > best) {
        best = m;
        coarse = d;
      }
    long lag = coarse;
    double explained = 0;
    best = -1;
    for (long d = coarse - 2 * kFactor; d <= coarse + 2 * kFactor; ++d) {
      double e = 0;
      if (const double m = match(a->samples, b->samples, i, window, d, &e); m > best) {
        best = m;
        lag = d;
        explained = e;
      }
    }
    std::printf("%7.2f  %8ld  %.3f%s\n", at, lag, explained,
                holding && lag != held && explained > 0.5 ? "  *" : "");
    // A lag B explains well narrows the next search around it; a window it
    // hardly explains (someone else talking) opens the search again.
    if (explained > 0.5) {
      held = lag;
      holding = true;
    } else if (explained < 0.3) {
      holding = false;
    }
  }
  return 0;
}
