#include "platform/echo_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brevalo {

namespace {

constexpr uint32_t kFrame = EchoCanceller::kFrame;
constexpr int64_t kRate = EchoPath::kRate;
// The reference handed to the canceller leads the estimated playback time a
// little, so that errors of the estimate keep the echo path causal.
constexpr int64_t kFarLead = kRate * 20 / 1000;
// Where a found echo delay places the echo in the canceller's tail, and the
// largest delay beyond the server's timing that is followed.
constexpr int64_t kEchoPlace = kRate * 20 / 1000;
constexpr int64_t kMaxFarOffset = kRate * 2;
// The alignment is kept steady (the canceller hates jumps): the server's
// timing jitters by several milliseconds, so the alignment moves only when
// kSteadyDeviations estimates in a row over at least kSteadySpan are off by
// more than kRealign to the same side (playback stalled and resumed). On a
// busy machine the estimates can also be off by 16 ms or more to one side,
// several at one instant or for a while, with the echo's path unmoved: only
// time, and a filter that stops removing the echo, tell them from a real
// shift.
constexpr int64_t kRealign = kRate * 16 / 1000;
constexpr int64_t kRealignAtRestart = kRate * 100 / 1000;
constexpr size_t kSteadyDeviations = 5;
constexpr int64_t kSteadySpanUs = 300 * 1000;
// When the far end's timeline starts anew, the server's timing places the
// new echo a few milliseconds off where the filter learnt it (on the test
// rig 0-6 ms either way), and the filter then lets the echo through for up
// to a second while it learns the path again. The new near audio is held
// until kPathWindow of it holds the echo's start, the echo's lag is found
// from the waveforms within kPathSearch of the learnt one, and the far end
// moves by the difference. A check that cannot finish within kPathHoldMax
// of held audio is given up.
constexpr int kPathSearch = kRate * 20 / 1000;
constexpr size_t kPathWindow = kRate * 4 / 10;
constexpr size_t kPathHoldMax = kRate;
// Far samples quieter than this do not start the echo (about -60 dBFS).
constexpr float kPathSounding = 1e-3f;
// Far-end audio kept behind the cursor, and at most in all.
constexpr int64_t kFarKeep = kRate;
constexpr size_t kFarMax = kRate * 30;

}  // namespace

EchoPath::EchoPath(const EchoSettings& settings) : settings_(settings), canceller_(settings) {}

void EchoPath::startFarTimeline(int64_t firstIndex) {
  far_.clear();
  farBase_ = firstIndex;
  farAligned_ = false;
}

void EchoPath::appendFar(const float* samples, size_t n) {
  far_.insert(far_.end(), samples, samples + n);
  while (far_.size() > kFarMax) {
    far_.pop_front();
    ++farBase_;
  }
}

void EchoPath::farStarting(int64_t firstIndex) {
  if (!pathBefore_) pathBefore_ = canceller_.pathLag();
  pathFarStart_ = firstIndex;
  awaitingStart_ = true;
}

void EchoPath::farStopped(std::optional<int64_t> end) {
  awaitingStart_ = false;
  if (!end) return;
  while (!far_.empty() && farEnd() > *end) far_.pop_back();
}

void EchoPath::reset() {
  canceller_.reset();
  delay_.reset();
  nearPending_.clear();
  pathBefore_.reset();
  farAligned_ = false;
}

void EchoPath::dropNear() {
  nearPending_.clear();
  pathBefore_.reset();
}

void EchoPath::readFar(int64_t index, float* out, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const int64_t k = index + int64_t(i) - farBase_;
    out[i] = k >= 0 && k < int64_t(far_.size()) ? far_[size_t(k)] : 0.0f;
  }
}

void EchoPath::timing(int64_t farIndex, int64_t nowUs, bool startShown) {
  if (startShown && awaitingStart_) {
    awaitingStart_ = false;
    farRestarted_ = true;
  }
  const int64_t at = farIndex - int64_t(nearPending_.size());
  const int64_t deviation = at - farCursor_;
  // Nothing plays while idle, so a new start may move the far end's timeline
  // by the pause: far beyond the timing's jitter, that is followed at once.
  const bool restart = std::exchange(farRestarted_, false);
  if (!farAligned_ || (restart && std::llabs(deviation) > kRealignAtRestart)) {
    if (farAligned_) ++moves_.restart;
    farCursor_ = at;
    farAligned_ = true;
    deviations_.clear();
    return;
  }
  if (std::llabs(deviation) <= kRealign ||
      (!deviations_.empty() && (deviations_.back() > 0) != (deviation > 0)))
    deviations_.clear();
  if (std::llabs(deviation) <= kRealign) return;
  // A filter that removes the echo has its path: the timing is what is off.
  if (canceller_.cancelling()) {
    deviations_.clear();
    return;
  }
  if (deviations_.empty()) deviatingSince_ = nowUs;
  deviations_.push_back(deviation);
  if (deviations_.size() < kSteadyDeviations || nowUs - deviatingSince_ < kSteadySpanUs) return;
  std::nth_element(deviations_.begin(), deviations_.begin() + deviations_.size() / 2,
                   deviations_.end());
  farCursor_ += deviations_[deviations_.size() / 2];
  deviations_.clear();
  ++moves_.timing;
}

void EchoPath::capture(const float* samples, size_t n, std::vector<float>& out) {
  if (samples)
    nearPending_.insert(nearPending_.end(), samples, samples + n);
  else
    nearPending_.insert(nearPending_.end(), n, 0.0f);
  if (pathBefore_ && !checkPath()) return;
  float far[kFrame];
  size_t used = 0;
  while (nearPending_.size() - used >= kFrame) {
    readFar(farCursor_ + kFarLead - farOffset_, far, kFrame);
    delay_.feed(nearPending_.data() + used, far, kFrame);
    const size_t at = out.size();
    out.resize(at + kFrame);
    canceller_.process(nearPending_.data() + used, far, out.data() + at);
    farCursor_ += kFrame;
    used += kFrame;
  }
  nearPending_.erase(nearPending_.begin(), nearPending_.begin() + ptrdiff_t(used));
  if (const auto lag = delay_.takeLag()) placeEcho(*lag);
  // Far audio well behind the cursor is no longer needed. While a new start
  // awaits its timing the cursor has run on through the pause, ahead of the
  // audio just written: nothing is dropped until it is placed again.
  if (awaitingStart_) return;
  const int64_t keepFrom = farCursor_ - farOffset_ - settings_.tailSamples - kFarKeep;
  while (!far_.empty() && farBase_ < keepFrom) {
    far_.pop_front();
    ++farBase_;
  }
}

bool EchoPath::checkPath() {
  // Returns whether the held near audio may be processed.
  if (nearPending_.size() > kPathHoldMax) {
    pathBefore_.reset();
    return true;
  }
  if (awaitingStart_ || !farAligned_) return false;
  int64_t sounding = std::max(pathFarStart_, farBase_);
  while (sounding < farEnd() && std::fabs(far_[size_t(sounding - farBase_)]) < kPathSounding)
    ++sounding;
  if (sounding == farEnd()) return false;
  // The far sample handed over with nearPending_[0], and the near sample the
  // first sounding one echoes in at the learnt lag.
  const int learnt = *pathBefore_;
  const int64_t fedAt = farCursor_ + kFarLead - farOffset_;
  const auto from = size_t(std::max<int64_t>(0, sounding - fedAt + learnt - kPathSearch));
  if (nearPending_.size() < from + kPathWindow) return false;
  const int minLag = learnt - kPathSearch, maxLag = learnt + kPathSearch;
  std::vector<float> far(kPathWindow + size_t(maxLag - minLag));
  readFar(fedAt + int64_t(from) - maxLag, far.data(), far.size());
  if (const auto lag =
          waveformLag(nearPending_.data() + from, kPathWindow, far.data(), minLag, maxLag)) {
    farOffset_ = std::clamp<int64_t>(farOffset_ + *lag - learnt, -kFarLead, kMaxFarOffset);
    if (*lag != learnt) ++moves_.waveform;
  }
  pathBefore_.reset();
  return true;
}

void EchoPath::placeEcho(int lag) {
  // An echo outside the canceller's tail is not cancelled at all, and one
  // late in it leaves no room for the room's reverberation: the reference
  // moves so that the echo comes early in the tail, and the canceller learns
  // the path again. One early enough is left alone: moving costs the learning.
  if (lag >= 0 && lag <= settings_.tailSamples / 2) return;
  farOffset_ = std::clamp<int64_t>(farOffset_ + lag - kEchoPlace, -kFarLead, kMaxFarOffset);
  ++moves_.envelope;
  canceller_.reset();
  delay_.reset();
}

}  // namespace brevalo
