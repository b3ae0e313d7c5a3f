#pragma once
// Finds how late the echo of the far end arrives in the microphone, from the
// signals themselves. The server's timing places the far end well when the
// devices report their latency truthfully; a device or a routing that does
// not (a wireless speaker, a loopback with its own buffer) can put the echo
// beyond the canceller's tail, and then the canceller removes nothing.
//
// Works on 5 ms energy envelopes: the lag at which the microphone's envelope
// follows the far end's best, searched over kMinLagBlocks..kMaxLagBlocks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brevalo {

class EchoDelayEstimator {
 public:
  static constexpr int kRate = 16000;
  static constexpr int kBlock = 80;  // 5 ms
  // Echo up to 300 ms before the reference (a far end placed too late:
  // after a player taken to run dry at every write for a second, PipeWire's
  // stream time lagged what played by 190 ms) and up to 2 s after it.
  static constexpr int kMinLagBlocks = -60;
  static constexpr int kMaxLagBlocks = 400;
  // Envelope history correlated for one estimate.
  static constexpr int kWindowBlocks = 400;  // 2 s
  static constexpr int kEveryBlocks = 50;    // an estimate every 0.25 s

  // Feeds samples in step: near[i] was captured while far[i] was the
  // reference handed to the canceller.
  void feed(const float* near, const float* far, int n);
  // The echo's lag behind the reference in samples, once a clear and
  // repeated estimate exists; taken (cleared) by the call.
  std::optional<int> takeLag();
  void reset();

 private:
  void estimate();

  std::vector<float> nearEnv_, farEnv_;  // ring of kWindowBlocks + lag span
  int64_t blocks_ = 0;
  double nearAcc_ = 0, farAcc_ = 0;
  int inBlock_ = 0;
  int sinceEstimate_ = 0;
  std::optional<int> candidate_;
  std::optional<int> lag_;
};

// The echo's lag to the sample, from the waveforms: near[i] is taken to hold
// far[i - lag] for one lag in [minLag, maxLag]. far holds n + maxLag - minLag
// samples, far[0] being the one maxLag before near[0]. None when the far end
// is silent or no lag matches clearly (someone talking over the echo).
// correlation, when given, receives how well the lag found matches (0-1).
std::optional<int> waveformLag(const float* near, size_t n, const float* far, int minLag,
                               int maxLag, double* correlation = nullptr);

}  // namespace brevalo
