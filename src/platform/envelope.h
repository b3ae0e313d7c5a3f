#pragma once
// Loudness envelopes (the RMS of short blocks) kept in rings: how well the
// microphone's follows the far end's at a lag tells both how late the echo
// comes and whether the microphone hears anything but the echo.

#include <cmath>
#include <cstdint>
#include <vector>

namespace brevalo {

// Correlation of the near blocks [first, first + window) with the far blocks
// lag earlier; both rings hold block t at t % size. 0 when either is flat.
inline double envelopeCorrelation(const std::vector<float>& near, const std::vector<float>& far,
                                  int64_t first, int window, int lag) {
  const int64_t span = int64_t(near.size());
  auto nearAt = [&](int64_t t) { return double(near[size_t(t % span)]); };
  auto farAt = [&](int64_t t) { return double(far[size_t(t % span)]); };
  double nearMean = 0, farMean = 0;
  for (int64_t t = first; t < first + window; ++t) {
    nearMean += nearAt(t);
    farMean += farAt(t - lag);
  }
  nearMean /= window;
  farMean /= window;
  double cov = 0, nearVar = 0, farVar = 0;
  for (int64_t t = first; t < first + window; ++t) {
    const double n = nearAt(t) - nearMean, f = farAt(t - lag) - farMean;
    cov += n * f;
    nearVar += n * n;
    farVar += f * f;
  }
  return nearVar > 0 && farVar > 0 ? cov / std::sqrt(nearVar * farVar) : 0.0;
}

}  // namespace brevalo
