#include "platform/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/envelope.h"

namespace brevalo {

namespace {

constexpr int kSpan = EchoDelayEstimator::kWindowBlocks + EchoDelayEstimator::kMaxLagBlocks -
                      EchoDelayEstimator::kMinLagBlocks;
// The far end must be sounding in this share of the window's blocks.
constexpr double kFarActiveShare = 0.3;
constexpr float kFarActiveLevel = 1e-3f;  // RMS, about -60 dBFS
// How well the envelopes must match at the best lag, and by how much better
// than anywhere more than kApart blocks away (speech has a rhythm, so lags a
// syllable apart match too, but less).
constexpr double kMinCorrelation = 0.6;
constexpr double kMinMargin = 0.2;
constexpr int kApart = 20;
// Two estimates in a row within this many blocks make a lag.
constexpr int kAgree = 2;
// Waveforms: the pre-emphasis that keeps voiced speech's low harmonics from
// making every pitch period match nearly as well as the true lag, how well
// the best lag must match, and by how much better than any lag more than
// kWaveApart samples away.
constexpr float kEmphasis = 0.95f;
constexpr double kWaveMinCorrelation = 0.3;
constexpr double kWaveMinMargin = 0.1;
constexpr int kWaveApart = 8;
constexpr double kWaveFarActive = 1e-6;  // mean energy, about -60 dBFS

}  // namespace

void EchoDelayEstimator::feed(const float* near, const float* far, int n) {
  if (nearEnv_.empty()) {
    nearEnv_.assign(kSpan, 0.0f);
    farEnv_.assign(kSpan, 0.0f);
  }
  for (int i = 0; i < n; ++i) {
    nearAcc_ += double(near[i]) * near[i];
    farAcc_ += double(far[i]) * far[i];
    if (++inBlock_ < kBlock) continue;
    const size_t slot = size_t(blocks_ % kSpan);
    nearEnv_[slot] = float(std::sqrt(nearAcc_ / kBlock));
    farEnv_[slot] = float(std::sqrt(farAcc_ / kBlock));
    ++blocks_;
    nearAcc_ = farAcc_ = 0;
    inBlock_ = 0;
    if (++sinceEstimate_ >= kEveryBlocks && blocks_ >= kSpan) {
      sinceEstimate_ = 0;
      estimate();
    }
  }
}

void EchoDelayEstimator::estimate() {
  const int64_t last = blocks_ - 1;
  // Near blocks [first, first + W); far block t - lag for each near block t.
  const int64_t first = last + kMinLagBlocks - kWindowBlocks + 1;
  auto farAt = [&](int64_t t) { return double(farEnv_[size_t(t % kSpan)]); };

  int active = 0;
  for (int64_t t = last - kWindowBlocks + 1; t <= last; ++t) active += farAt(t) > kFarActiveLevel;
  if (active < kFarActiveShare * kWindowBlocks) {
    candidate_.reset();
    return;
  }

  std::vector<double> r(kMaxLagBlocks - kMinLagBlocks + 1, 0.0);
  for (int lag = kMinLagBlocks; lag <= kMaxLagBlocks; ++lag)
    r[size_t(lag - kMinLagBlocks)] =
        envelopeCorrelation(nearEnv_, farEnv_, first, kWindowBlocks, lag);

  int best = 0;
  for (int i = 1; i < int(r.size()); ++i)
    if (r[size_t(i)] > r[size_t(best)]) best = i;
  double elsewhere = -1;
  for (int i = 0; i < int(r.size()); ++i)
    if (std::abs(i - best) > kApart && r[size_t(i)] > elsewhere) elsewhere = r[size_t(i)];
  if (r[size_t(best)] < kMinCorrelation || r[size_t(best)] - elsewhere < kMinMargin) {
    candidate_.reset();
    return;
  }
  const int lag = best + kMinLagBlocks;
  if (candidate_ && std::abs(*candidate_ - lag) <= kAgree) lag_ = lag * kBlock;
  candidate_ = lag;
}

std::optional<int> EchoDelayEstimator::takeLag() {
  auto lag = lag_;
  lag_.reset();
  return lag;
}

void EchoDelayEstimator::reset() {
  nearEnv_.clear();
  farEnv_.clear();
  blocks_ = 0;
  nearAcc_ = farAcc_ = 0;
  inBlock_ = 0;
  sinceEstimate_ = 0;
  candidate_.reset();
  lag_.reset();
}

std::optional<int> waveformLag(const float* near, size_t n, const float* far, int minLag,
                               int maxLag, double* correlation) {
  if (n < 2 || maxLag < minLag) return std::nullopt;
  const size_t farN = n + size_t(maxLag - minLag);
  auto emphasised = [](const float* x, size_t len) {
    std::vector<float> y(len);
    y[0] = x[0];
    for (size_t i = 1; i < len; ++i) y[i] = x[i] - kEmphasis * x[i - 1];
    return y;
  };
  const std::vector<float> a = emphasised(near, n);
  const std::vector<float> b = emphasised(far, farN);
  double farEnergy = 0;
  for (size_t i = 0; i < farN; ++i) farEnergy += double(far[i]) * far[i];
  if (farEnergy / double(farN) < kWaveFarActive) return std::nullopt;
  double nearEnergy = 0;
  for (float v : a) nearEnergy += double(v) * v;
  if (nearEnergy <= 0) return std::nullopt;

  // Correlation at each lag, normalised by the far samples it used (a sliding
  // sum) so that a louder stretch of the far end does not win by itself.
  const int lags = maxLag - minLag + 1;
  const size_t span = size_t(maxLag - minLag);
  std::vector<double> r(size_t(lags), 0.0);
  double energy = 0;
  for (size_t i = 0; i < n; ++i) energy += double(b[span + i]) * b[span + i];
  for (int k = 0; k < lags; ++k) {
    const float* f = b.data() + (span - size_t(k));  // far[i - (minLag + k)]
    if (k > 0) energy += double(f[0]) * f[0] - double(f[n]) * f[n];
    double cross = 0;
    for (size_t i = 0; i < n; ++i) cross += double(a[i]) * f[i];
    r[size_t(k)] = energy > 1e-12 ? cross / std::sqrt(nearEnergy * energy) : 0.0;
  }
  int best = 0;
  for (int k = 1; k < lags; ++k)
    if (r[size_t(k)] > r[size_t(best)]) best = k;
  double elsewhere = 0;
  for (int k = 0; k < lags; ++k)
    if (std::abs(k - best) > kWaveApart) elsewhere = std::max(elsewhere, r[size_t(k)]);
  if (r[size_t(best)] < kWaveMinCorrelation || r[size_t(best)] - elsewhere < kWaveMinMargin)
    return std::nullopt;
  if (correlation) *correlation = r[size_t(best)];
  return minLag + best;
}

}  // namespace brevalo
