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
// largest delay beyond the server's timing that is followed, either way: a
// capture that loses samples brings the echo ever earlier than the timing
// has it, until the next new start is placed again.
constexpr int64_t kEchoPlace = kRate * 20 / 1000;
constexpr int64_t kMaxFarOffset = kRate * 2;
// The server's timing places the far end when its timeline starts (a new
// stream, or playback again after a pause or an underrun, when the timeline
// moves by the time it stood still). In between its estimates are not
// followed: they jitter by several milliseconds on PulseAudio and wander by
// 11-15 ms within an utterance on PipeWire, and every move of the far end
// costs the filter its path for a second, while the filter follows a path
// that really moves within its tail by itself (and the envelopes one that
// leaves it).
//
// When the far end's timeline starts anew, the server's timing places the
// new echo a few milliseconds off where the filter learnt it (on the test
// rig 0-6 ms either way on PulseAudio, up to 21 ms on PipeWire; with two
// busy loops on its two cores, PipeWire's was 90-150 ms off the stream's
// before), and the filter then lets the echo through for up to a second
// while it learns the path again. The new near audio is held until
// kPathWindow of it holds the echo's start, the echo's lag is found from
// the waveforms within kPathSearch of the learnt one (or of where it is
// wanted, with none learnt), and the far end moves by the difference. A
// check that cannot finish within kPathHoldMax of held audio is given up.
constexpr int kPathSearch = kRate * 200 / 1000;
// With no path learnt yet (the first start, or one after the echo was
// placed anew) the echo may be later still: a device that delays its sound
// without telling the server (a television, a wireless speaker) put it
// 250 ms after the timing's place, beyond the filter's tail, and the
// envelopes found it only after 4 s of own voice let through. That check
// searches up to kPathReachFirst after where the echo is wanted, over a
// window as much longer; a lag beyond kPathSearch needs the closer match.
constexpr int kPathReachFirst = kRate / 2;
// A move further than kPathNear from the learnt lag needs a closer match:
// within a narrow search voiced speech matched one pitch period off where
// the true lag lay outside it, and someone talking at the new start may
// match anywhere.
constexpr int kPathNear = kRate * 20 / 1000;
constexpr double kPathFarMatch = 0.5;
constexpr size_t kPathWindow = kRate * 4 / 10;
constexpr size_t kPathHoldMax = kRate;
// A check that must be made at once (the far end stalled meanwhile) makes do
// with a window this short.
constexpr size_t kPathWindowMin = kRate * 2 / 10;
// How often the filter's learnt lag is read (it costs an inverse FFT).
constexpr size_t kLagEvery = kRate / 2;
// Far samples quieter than this do not start the echo (about -60 dBFS).
constexpr float kPathSounding = 1e-3f;
// The echo's lag within an utterance, from the waveforms: every kFollowEvery
// the latest kFollowWindow is matched within kFollowSearch of where the echo
// was first found. PipeWire's capture loses whole server cycles now and then
// (the echo comes 5.3 ms earlier each time, up to 110 ms within 20 s on the
// test rig); the filter, which needs seconds to learn a path, never learns
// one that keeps moving. A new lag moves the far end back.
constexpr size_t kFollowWindow = kRate * 15 / 100;
constexpr size_t kFollowEvery = kRate / 20;
constexpr int kFollowSearch = kRate * 24 / 1000;
constexpr int kFollowMin = 3;
// Far-end audio kept behind the cursor, and at most in all.
constexpr int64_t kFarKeep = kRate;
constexpr size_t kFarMax = kRate * 30;

}  // namespace

EchoPath::EchoPath(const EchoSettings& settings) : settings_(settings), canceller_(settings) {}

void EchoPath::trace(Call call, int64_t a, int64_t b, const float* samples, size_t n) {
  if (!trace_) return;
  const auto kind = static_cast<uint8_t>(call);
  const auto count = static_cast<uint32_t>(n);
  const uint8_t hasSamples = samples ? 1 : 0;
  std::fwrite(&kind, 1, 1, trace_);
  std::fwrite(&a, sizeof a, 1, trace_);
  std::fwrite(&b, sizeof b, 1, trace_);
  std::fwrite(&count, sizeof count, 1, trace_);
  std::fwrite(&hasSamples, 1, 1, trace_);
  if (samples) std::fwrite(samples, sizeof(float), n, trace_);
}

void EchoPath::startFarTimeline(int64_t firstIndex) {
  trace(Call::startFar, firstIndex);
  prevFar_.clear();
  if (farAligned_) {
    // What is kept of it: from where the canceller's tail reaches back.
    prevFar_ = std::move(far_);
    prevBase_ = farBase_;
    prevCursor_ = farCursor_;
    const int64_t keepFrom = farCursor_ + kFarLead - farOffset_ - settings_.tailSamples;
    while (!prevFar_.empty() && prevBase_ < keepFrom) {
      prevFar_.pop_front();
      ++prevBase_;
    }
  }
  far_.clear();
  farBase_ = farFirst_ = firstIndex;
  farAligned_ = false;
  restartIn_.reset();
  forgetFollowed();
}

void EchoPath::appendFar(const float* samples, size_t n) {
  trace(Call::appendFar, 0, 0, samples, n);
  far_.insert(far_.end(), samples, samples + n);
  while (far_.size() > kFarMax) {
    far_.pop_front();
    ++farBase_;
  }
}

void EchoPath::farStarting(int64_t firstIndex) {
  trace(Call::farStarting, firstIndex);
  // The far end ran dry while audio was held for the check of a start
  // already placed: that audio goes on as it was placed. Placed again by the
  // new start's timing, counted back over the stall, it would be off by the
  // stall's length.
  if (pathBefore_ && farAligned_ && !awaitingStart_) {
    checkPath(true);
    flushHeld_ = nearPending_.size();
  }
  if (!pathBefore_) {
    pathBefore_ = learntLag_ ? *learntLag_ : int(kEchoPlace);
    pathLearnt_ = learntLag_.has_value();
  }
  pathFarStart_ = firstIndex;
  awaitingStart_ = true;
}

void EchoPath::farStopped(std::optional<int64_t> end) {
  trace(Call::farStopped, end ? 1 : 0, end.value_or(0));
  awaitingStart_ = false;
  if (!end) return;
  while (!far_.empty() && farEnd() > *end) far_.pop_back();
}

void EchoPath::reset() {
  trace(Call::reset);
  prevFar_.clear();
  canceller_.reset();
  learntLag_.reset();
  delay_.reset();
  nearPending_.clear();
  flushHeld_ = 0;
  pathBefore_.reset();
  farAligned_ = false;
  restartIn_.reset();
  forgetFollowed();
}

void EchoPath::dropNear() {
  trace(Call::dropNear);
  nearPending_.clear();
  prevFar_.clear();
  canceller_.dropHeld();
  flushHeld_ = 0;
  pathBefore_.reset();
  restartIn_.reset();
  forgetFollowed(true);
}

void EchoPath::readPrevFar(int64_t fed, float* out, size_t n) {
  if (prevFar_.empty()) return;
  const int64_t prevFed = prevCursor_ + kFarLead - farOffset_;
  prevCursor_ += int64_t(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    // Unplaced, the new timeline's cursor says nothing yet.
    if (farAligned_ && fed + int64_t(i) >= farFirst_) continue;
    const int64_t k = prevFed + int64_t(i) - prevBase_;
    out[i] = k >= 0 && k < int64_t(prevFar_.size()) ? prevFar_[size_t(k)] : 0.0f;
    any = true;
  }
  if (!any || prevFed + int64_t(n) > prevBase_ + int64_t(prevFar_.size()) + settings_.tailSamples)
    prevFar_.clear();
}

void EchoPath::readFar(int64_t index, float* out, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const int64_t k = index + int64_t(i) - farBase_;
    out[i] = k >= 0 && k < int64_t(far_.size()) ? far_[size_t(k)] : 0.0f;
  }
}

void EchoPath::timing(int64_t farIndex, bool startShown) {
  trace(Call::timing, farIndex, startShown ? 1 : 0);
  // No far sample beyond the last one written can be playing. PulseAudio's
  // stream time has been seen to jump hours ahead just after "still" and a
  // new utterance, and to stay there (it is kept from running backwards):
  // placed by it, the far end would be silence while its echo is heard.
  if (farIndex > farEnd() + int64_t(kRate)) return;
  if (startShown && awaitingStart_) {
    awaitingStart_ = false;
    farRestarted_ = true;
  }
  if (farAligned_ && !std::exchange(farRestarted_, false)) return;
  const int64_t at = farIndex - int64_t(nearPending_.size());
  if (farAligned_ && at != farCursor_) ++moves_.restart;
  // The far end ran dry within a timeline already placed, and the audio to
  // come was captured before it did, by the placement before (a capture
  // burst over the stall): this estimate, counted back over the stall, is
  // off by its length for that audio, which the placement before still fits.
  // The new one holds from the start on.
  if (farAligned_ && pathFarStart_ > farFirst_ && farCursor_ < pathFarStart_ &&
      at < pathFarStart_) {
    restartFar_ = pathFarStart_;
    restartIn_ = restartFar_ - at;
    restartMove_ = 0;
    return;
  }
  if (at != farCursor_) forgetFollowed();
  farCursor_ = at;
  farAligned_ = true;
  restartIn_.reset();
}

void EchoPath::capture(const float* samples, size_t n, std::vector<float>& out,
                       std::vector<float>* plain) {
  trace(Call::capture, 0, 0, samples, n);
  if (samples)
    nearPending_.insert(nearPending_.end(), samples, samples + n);
  else
    nearPending_.insert(nearPending_.end(), n, 0.0f);
  const size_t ready = std::max(pathBefore_ ? checkPath() : nearPending_.size(),
                                std::exchange(flushHeld_, 0) / kFrame * kFrame);
  float far[kFrame];
  size_t used = 0;
  while (ready - used >= kFrame) {
    if (restartIn_ && int64_t(used) >= *restartIn_) {
      farCursor_ = restartFar_ + (int64_t(used) - *restartIn_);
      restartIn_.reset();
      moveFar(std::exchange(restartMove_, 0));
    }
    const int64_t fed = farCursor_ + kFarLead - farOffset_;
    readFar(fed, far, kFrame);
    // Until the server shows a new start playing, the cursor runs on through
    // audio that has not played yet: the filter would learn an echo that is
    // not there.
    if (awaitingStart_ || restartIn_) {
      const int64_t start = restartIn_ ? restartFar_ : pathFarStart_;
      for (size_t i = 0; i < kFrame; ++i)
        if (fed + int64_t(i) >= start) far[i] = 0.0f;
    }
    readPrevFar(fed, far, kFrame);
    delay_.feed(nearPending_.data() + used, far, kFrame);
    canceller_.process(nearPending_.data() + used, far, out, plain);
    // A slip the filter found moves the far end, and the follower starts
    // anew after it, so that the same move is not made twice.
    if (const auto slip = canceller_.takeSlip()) {
      moveFar(*slip);
      ++moves_.slip;
    } else {
      followEcho(nearPending_.data() + used, far);
    }
    farCursor_ += kFrame;
    used += kFrame;
  }
  nearPending_.erase(nearPending_.begin(), nearPending_.begin() + ptrdiff_t(used));
  if (restartIn_) *restartIn_ -= int64_t(used);
  if (const auto lag = delay_.takeLag()) placeEcho(*lag);
  // The lag the filter learnt, while it knows one: a start after a stall
  // may come while it has not got it back.
  sinceLagRead_ += used;
  if (sinceLagRead_ >= kLagEvery) {
    sinceLagRead_ = 0;
    if (const auto lag = canceller_.pathLag()) learntLag_ = lag;
  }
  // Far audio well behind the cursor is no longer needed. While a new start
  // awaits its timing the cursor has run on through the pause, ahead of the
  // audio just written: nothing is dropped until it is placed again.
  if (awaitingStart_) return;
  const int64_t keepFrom =
      std::min(farCursor_, startCursor()) - farOffset_ - settings_.tailSamples - kFarKeep;
  while (!far_.empty() && farBase_ < keepFrom) {
    far_.pop_front();
    ++farBase_;
  }
}

size_t EchoPath::checkPath(bool now) {
  // Returns how much of the held near audio may be processed: all of it once
  // the check is made or given up, else what was captured before the new
  // echo can arrive. A check that cannot be made yet waits for more audio,
  // unless too much is held (a capture burst can bring more than that at
  // once; the check is then made on it all the same) or it is asked for now.
  const auto wait = [&](size_t before) {
    before = std::min(before, nearPending_.size() / kFrame * kFrame);
    const bool overdue = now || nearPending_.size() - before > kPathHoldMax;
    if (!overdue) return before;
    pathBefore_.reset();
    return nearPending_.size();
  };
  if (awaitingStart_ || !farAligned_) return wait(0);
  int64_t sounding = std::max(pathFarStart_, farBase_);
  while (sounding < farEnd() && std::fabs(far_[size_t(sounding - farBase_)]) < kPathSounding)
    ++sounding;
  if (sounding == farEnd()) return wait(0);
  // The far sample handed over with nearPending_[0], and the near sample the
  // first sounding one echoes in at the learnt lag.
  const int learnt = *pathBefore_;
  const int64_t fedAt = startCursor() + kFarLead - farOffset_;
  const auto from = size_t(std::max<int64_t>(0, sounding - fedAt + learnt - kPathSearch));
  const int reach = pathLearnt_ ? kPathSearch : kPathReachFirst;
  size_t window = kPathWindow + size_t(reach - kPathSearch);
  if (nearPending_.size() < from + window) {
    // After a capture burst the held audio may reach back to before the
    // far end started: what was captured before the new echo can arrive
    // goes on now. Asked for now, the check makes do with a shorter window.
    if (!now || nearPending_.size() < from + kPathWindowMin) return wait(from);
    window = nearPending_.size() - from;
  }
  const int minLag = learnt - kPathSearch, maxLag = learnt + reach;
  std::vector<float> far(window + size_t(maxLag - minLag));
  const int64_t farFrom = fedAt + int64_t(from) - maxLag;
  readFar(farFrom, far.data(), far.size());
  // Only the new audio's echo is searched: after a stall the audio before
  // it ran on the same timeline, and its echo, heard just before, would
  // match where the timeline had no gap.
  for (size_t i = 0; i < far.size() && farFrom + int64_t(i) < pathFarStart_; ++i) far[i] = 0.0f;
  double match = 0;
  auto lag = waveformLag(nearPending_.data() + from, window, far.data(), minLag, maxLag, &match);
  if (lag && (pathLearnt_ || *lag > learnt + kPathSearch) && std::abs(*lag - learnt) > kPathNear &&
      match < kPathFarMatch)
    lag.reset();
  if (lag) {
    // The audio before the new start keeps the placement it had.
    if (restartIn_)
      restartMove_ += *lag - learnt;
    else
      moveFar(*lag - learnt);
    learntLag_ = learnt;
    if (*lag != learnt) ++moves_.waveform;
  }
  pathBefore_.reset();
  return nearPending_.size();
}

void EchoPath::moveFar(int64_t by, bool keepFollowed) {
  farOffset_ = std::clamp<int64_t>(farOffset_ + by, -kMaxFarOffset, kMaxFarOffset);
  forgetFollowed(keepFollowed);
}

void EchoPath::forgetFollowed(bool keepLag) {
  // The far end kept no longer matches what is handed over from now on.
  nearRecent_.clear();
  farRecent_.clear();
  newLag_.reset();
  if (!keepLag) followedLag_.reset();
}

void EchoPath::followEcho(const float* near, const float* far) {
  const size_t keep = kFollowWindow + kFollowSearch + settings_.tailSamples / 4;
  nearRecent_.insert(nearRecent_.end(), near, near + kFrame);
  farRecent_.insert(farRecent_.end(), far, far + kFrame);
  if (nearRecent_.size() > keep) {
    const auto drop = ptrdiff_t(nearRecent_.size() - keep);
    nearRecent_.erase(nearRecent_.begin(), nearRecent_.begin() + drop);
    farRecent_.erase(farRecent_.begin(), farRecent_.begin() + drop);
  }
  if ((sinceFollow_ += kFrame) < kFollowEvery || nearRecent_.size() < keep) return;
  sinceFollow_ = 0;
  // Searched within the canceller's tail, where the echo is placed: the far
  // end handed over leads it.
  const int span = int(keep - kFollowWindow);
  int minLag = 0, maxLag = span;
  if (followedLag_) {
    minLag = std::max(0, *followedLag_ - kFollowSearch);
    maxLag = std::min(span, *followedLag_ + kFollowSearch);
  }
  const float* nearW = nearRecent_.data() + (keep - kFollowWindow);
  const float* farW = farRecent_.data() + (keep - kFollowWindow - size_t(maxLag));
  const auto lag = waveformLag(nearW, kFollowWindow, farW, minLag, maxLag);
  if (!lag) {
    newLag_.reset();
    return;
  }
  // Where the echo is, and where it moved to, count once seen twice in a
  // row: a single match may be someone talking.
  const bool again = newLag_ && std::abs(*newLag_ - *lag) <= 1;
  if (!followedLag_) {
    if (again) followedLag_ = lag;
    newLag_ = again ? std::nullopt : lag;
    return;
  }
  if (std::abs(*lag - *followedLag_) < kFollowMin) {
    newLag_.reset();
    return;
  }
  if (!again) {
    newLag_ = lag;
    return;
  }
  moveFar(*lag - *followedLag_, true);
  canceller_.echoMoved();
  ++moves_.follow;
}

void EchoPath::placeEcho(int lag) {
  // An echo outside the canceller's tail is not cancelled at all, and one
  // late in it leaves no room for the room's reverberation: the reference
  // moves so that the echo comes early in the tail, and the canceller learns
  // the path again. One early enough is left alone: moving costs the learning.
  if (lag >= 0 && lag <= settings_.tailSamples / 4) return;
  moveFar(lag - kEchoPlace);
  ++moves_.envelope;
  learntLag_.reset();
  canceller_.reset();
  delay_.reset();
}

}  // namespace brevalo
