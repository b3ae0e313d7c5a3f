#pragma once
// How often the microphone's audio is fetched. Each fetch wakes the audio
// thread and costs several system calls; while the room is quiet and nothing
// of our own plays, nothing needs the audio early, so it is fetched in
// larger fragments. Sound in the room (the user may be speaking, and the end
// of a sentence should be heard at once) or own audio about to play (the
// echo canceller keeps its path best in small steps) go back to small ones.
//
// Time is counted in captured samples: the stream is the clock.

#include <cstddef>
#include <cstdint>

namespace brevalo {

class CaptureCadence {
 public:
  static constexpr int kRate = 16000;
  static constexpr uint32_t kFineMs = 20;
  static constexpr uint32_t kCoarseMs = 64;
  // Quiet this long after the last sound, and this long after own audio,
  // before fragments grow.
  static constexpr int64_t kSoundHold = kRate * 3;
  static constexpr int64_t kFarHold = kRate * 10;
  // The level is taken over blocks of this many samples, however the
  // server splits the stream, and smoothed over about 100 ms.
  static constexpr int kBlock = kRate / 50;
  // A level this far above the room's noise floor is sound.
  static constexpr double kSoundOverFloorDb = 9.0;

  // Captured samples; null for a hole the server left.
  void captured(const float* samples, size_t frames);
  // Own audio is playing or about to.
  void farActive() { sinceFar_ = 0; }
  bool coarse() const { return sinceSound_ >= kSoundHold && sinceFar_ >= kFarHold; }
  uint32_t fragmentMs() const { return coarse() ? kCoarseMs : kFineMs; }
  // A new stream: small fragments until the room is known to be quiet.
  void reset();

 private:
  void block(double meanSquare);

  double blockSum_ = 0.0;
  int inBlock_ = 0;
  double level_ = -1.0;  // smoothed mean square; negative: no block yet
  double floor_ = 0.0;   // the room's noise floor, as a mean square
  int64_t sinceSound_ = 0;
  int64_t sinceFar_ = kFarHold;
};

}  // namespace brevalo
