#include "platform/capture_cadence.h"

#include <algorithm>
#include <cmath>

namespace brevalo {

namespace {
// Smoothing of the block level: room noise (pink more than white) swings by
// several dB from one 20 ms block to the next.
constexpr double kSmoothing = 0.2;
// The floor falls to any quieter level at once and rises slowly, so a
// sentence does not raise it but a fan that starts up does.
constexpr double kFloorRisePerBlock = 1.00925;  // 2 dB a second
// Below this a level counts as silent whatever the floor (-80 dBFS).
constexpr double kAudible = 1e-8;
const double kSoundRatio = std::pow(10.0, CaptureCadence::kSoundOverFloorDb / 10.0);
}  // namespace

void CaptureCadence::captured(const float* samples, size_t frames) {
  sinceFar_ = std::min(sinceFar_ + static_cast<int64_t>(frames), kFarHold);
  for (size_t i = 0; i < frames; ++i) {
    if (samples) blockSum_ += double(samples[i]) * samples[i];
    if (++inBlock_ < kBlock) continue;
    block(blockSum_ / kBlock);
    blockSum_ = 0.0;
    inBlock_ = 0;
  }
}

void CaptureCadence::block(double meanSquare) {
  if (level_ < 0.0) {
    level_ = floor_ = meanSquare;
  } else {
    level_ += kSmoothing * (meanSquare - level_);
    floor_ = std::min(level_, std::max(floor_, kAudible) * kFloorRisePerBlock);
  }
  const bool sound = level_ > kAudible && level_ > std::max(floor_, kAudible) * kSoundRatio;
  sinceSound_ = sound ? 0 : std::min<int64_t>(sinceSound_ + kBlock, kSoundHold);
}

void CaptureCadence::reset() {
  blockSum_ = 0.0;
  inBlock_ = 0;
  level_ = -1.0;
  floor_ = 0.0;
  sinceSound_ = 0;
  sinceFar_ = kFarHold;
}

}  // namespace brevalo
