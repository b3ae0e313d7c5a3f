#pragma once
// The echo of the own voice from the far end to the microphone, without the
// sound server: what was played (16 kHz mono, on the far end's timeline),
// what was captured, and the server's estimates of where the two meet go in;
// the microphone's audio with the echo removed comes out. Deterministic, so
// it runs offline on recorded or simulated audio as it runs in the engine.
//
// The far timeline counts samples as the playback stream counts them; a new
// stream starts a new timeline. The server's estimate of which far sample
// was playing when a near sample was captured jitters and lags on a busy
// machine; the path keeps its alignment steady and follows the echo found in
// the signals instead.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/echo_canceller.h"
#include "platform/echo_delay.h"

namespace brevalo {

class EchoPath {
 public:
  static constexpr uint32_t kRate = EchoCanceller::kRate;

  explicit EchoPath(const EchoSettings& settings = {});
  // False when the canceller would not set up.
  bool ok() const { return canceller_.ok(); }

  // Far end. A new timeline (a new playback stream) whose first sample to
  // come has the index firstIndex (negative: a resampler's delay). Near
  // audio captured before it began, which a capture burst brings later,
  // still meets the timeline before.
  void startFarTimeline(int64_t firstIndex);
  // Played audio, in order, following what came before.
  void appendFar(const float* samples, size_t n);
  // The far end sounds again from firstIndex on, after it ran dry or was
  // new: where that plays is unknown until a timing estimate shows it
  // playing.
  void farStarting(int64_t firstIndex);
  // The far end stopped: audio from index end on never played.
  void farStopped(std::optional<int64_t> end);

  // The server's estimate: the far sample playing when the first sample of
  // the next capture() was captured. startShown: the first estimate that
  // shows a start announced by farStarting() playing; the far end is placed
  // by that one (and by the first after a reset), the others are not
  // followed.
  void timing(int64_t farIndex, bool startShown);

  // Near end: captured audio in order (null: a hole of n samples of
  // silence). The cleaned audio is appended to out; audio may be held back
  // for a while and comes out later, never reordered. plain, when given,
  // gets the same audio with nothing taken for echo replaced (see
  // EchoCanceller::process), sample for sample beside out.
  void capture(const float* samples, size_t n, std::vector<float>& out,
               std::vector<float>* plain = nullptr);

  // Starts over: the canceller forgets the path, the alignment is lost.
  void reset();
  // Capture stopped: held near audio is dropped.
  void dropNear();

  // For tests and measurements: how often the far end was moved, and why.
  struct Moves {
    int restart = 0;   // a new start's estimate
    int waveform = 0;  // a new start's echo, found from the waveforms
    int envelope = 0;  // an echo outside the tail, found from the envelopes
    int slip = 0;      // an echo that moved within an utterance
    int follow = 0;    // the same, found from the waveforms
  };
  const Moves& moves() const { return moves_; }
  int64_t farOffset() const { return farOffset_; }

  // Every call from now on is written to file, so that a session can be
  // replayed offline (see replayEchoTrace). The path does not own file.
  void traceTo(std::FILE* file) { trace_ = file; }
  enum class Call : uint8_t {
    startFar = 1,
    appendFar,
    farStarting,
    farStopped,
    timing,
    capture,
    reset,
    dropNear
  };

 private:
  size_t checkPath(bool now = false);
  void placeEcho(int lag);
  // The far end is read `by` samples earlier from now on; the echo's lag
  // followed from the waveforms is known again only if kept.
  void moveFar(int64_t by, bool keepFollowed = false);
  // Keeps the echo at the lag it was first found at within an utterance.
  void followEcho(const float* near, const float* far);
  void forgetFollowed(bool keepLag = false);
  void readFar(int64_t index, float* out, size_t n) const;
  // The timeline before, for the near samples of a frame captured before
  // the current one began (fed: the frame's index on the current one).
  void readPrevFar(int64_t fed, float* out, size_t n);
  int64_t farEnd() const { return farBase_ + int64_t(far_.size()); }
  // The cursor for nearPending_[0] as the new start's placement has it.
  int64_t startCursor() const { return restartIn_ ? restartFar_ - *restartIn_ : farCursor_; }

  const EchoSettings settings_;
  EchoCanceller canceller_;
  EchoDelayEstimator delay_;
  std::vector<float> nearPending_;
  size_t flushHeld_ = 0;  // held near audio to go on as it was placed
  // Far end at 16 kHz, indexed by the playback stream's own time.
  std::deque<float> far_;
  int64_t farBase_ = 0;
  int64_t farCursor_ = 0;  // far index matching the next near sample
  bool farAligned_ = false;
  int64_t farFirst_ = 0;  // the timeline's first index
  // The timeline before, while near audio captured before this one began
  // may still come (a capture burst over a stop and a new start): its far
  // end, and its index matching the next near sample.
  std::deque<float> prevFar_;
  int64_t prevBase_ = 0;
  int64_t prevCursor_ = 0;
  // The far end started after a pause: until timing shows it playing, its
  // place is not known.
  bool awaitingStart_ = false;
  bool farRestarted_ = false;  // the first timing after such a start is due
  // Near samples, counted from the first held one, until a new start's
  // placement takes over from the one before; the far index it starts at;
  // and a move found meanwhile for the audio from the start on.
  std::optional<int64_t> restartIn_;
  int64_t restartFar_ = 0;
  int64_t restartMove_ = 0;
  // Echo delay the server's timing does not account for, found from the
  // signals: the reference is read this much earlier.
  int64_t farOffset_ = 0;
  // A new start's echo to be checked against the path the filter learnt
  // (its lag), and the far index the new audio starts at.
  std::optional<int> pathBefore_;
  bool pathLearnt_ = false;       // whether it is the filter's
  std::optional<int> learntLag_;  // the filter's, when last it cancelled
  size_t sinceLagRead_ = 0;
  int64_t pathFarStart_ = 0;
  // The latest near audio and the far end handed over with it, and the
  // echo's lag between them: where it was first found, and a new one seen.
  std::vector<float> nearRecent_, farRecent_;
  size_t sinceFollow_ = 0;
  std::optional<int> followedLag_, newLag_;
  Moves moves_;
  std::FILE* trace_ = nullptr;
  void trace(Call call, int64_t a = 0, int64_t b = 0, const float* samples = nullptr, size_t n = 0);
};

}  // namespace brevalo
