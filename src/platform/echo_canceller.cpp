#include "platform/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "platform/envelope.h"

namespace brevalo {

namespace {

// The echo of one frame may come from any far frame within the tail.
constexpr int kFarFrames = 16;
// A room's reverberation outlasts the tail the filter models; what it
// leaves of the echo follows the far end's loudness over about 0.3 s and
// stands well below the echo itself. A frame that the filter left this far
// below the echo expected from the far end's loudest frame of that time is
// taken for such residue, however little the filter removed of it.
constexpr int kReverbFrames = 32;
constexpr double kResidueBelowEchoDb = 15.0;
constexpr double kFarActive = 1e-6;  // energy, about -60 dBFS
// While the filter learns: how much louder than the expected echo a frame
// must be to count as the user's, and the attenuation of the others. The
// echo's level against the far end is followed in steps (dB per frame) that
// settle on its lower fifth, so that the user talking over it does not
// raise it much.
constexpr double kLearnMarginDb = 6.0;
constexpr float kLearnMute = 0.05f;
// Lowered, the echo is still heard as words in a quiet room: away from the
// user's speech (kLearnHold frames after a frame of it) the frames are
// replaced by the room's noise instead.
constexpr int kLearnHold = 20;
// Loud frames in a row the guard needs before it takes them for the user.
constexpr int kGuardOnset = 3;
// The guard is over early once the filter cancels and the echo's level has
// had this many frames of the far end to settle: the guard has nothing
// like the gate's onset, so a filter that loses the path for a moment
// (a server cycle lost) would let its first frames through whole.
constexpr int kLearntEarly = 100;
// The noise floor follows the quietest frames down at once and rises by
// about 1 dB a second.
constexpr double kNoiseRise = 1.0023;
constexpr double kNoiseLeast = 1e-10;  // -100 dBFS
constexpr uint32_t kZeroRun = 16;
// Frames the residue gate needs in a row before it lets them through, and
// frames it must take in a row before it needs them again.
constexpr int kGateOnset = 6;
constexpr int kGateRelease = 10;
// A stretch the gate let out while the far end sounds is sure once it has
// lasted this many frames more; the frames just before it that sounded like
// the user too are then let out as the filter left them. Not so within the
// held frames after one the filter made louder than the microphone's: the
// filter then has lost the echo's path (the echo moved, or playback
// stalled), and what it leaves for a while is echo.
constexpr int kGateSure = 2;
constexpr double kLouderThanHeardDb = 3.0;
constexpr double kLossDownDb = 0.2;
constexpr double kLossUpDb = 0.05;
constexpr double kLossStartDb = 0.0;
// What the filter removes is followed over about 0.1 s of frames that are
// clearly above the room's noise while the far end sounds (energies, so that
// the loud frames rule); this much counts as cancelling.
constexpr double kRemovalStep = 0.1;
constexpr double kRemovalHeardDb = 10.0;
constexpr double kCancellingDb = 15.0;
// The microphone hears nothing but the echo while its loudness follows the
// far end's, at some lag within the tail, as closely as a copy's does (5 ms
// envelopes over 0.25 s, checked every other frame). That holds through a
// filter that has lost the echo's path, and breaks soon after a user starts
// talking. Once it holds, it lasts down to kEchoOnlyStays, over the dip
// while the path moves; for kEchoOnlyAfter frames after it, a frame must
// also be louder than the echo to open the residue gate.
constexpr int kEnvBlock = 80;
constexpr int kEnvWindow = 50;
constexpr int kEnvEvery = 2;
constexpr double kEchoOnlyCorrelation = 0.97;
constexpr double kEchoOnlyStays = 0.85;
constexpr int kEchoOnlyAfter = 50;
// A server that loses a cycle moves the echo by a block or so, and back a
// moment later: the window then holds the echo at two lags, and at either
// one it follows the far end less closely than a copy. It still counts as
// echo alone if both parts of the window, split anywhere (every
// kEchoStepEvery blocks, each part at least kEchoStepPart long), follow the
// far end as closely at lags 1 to kEchoStepMax blocks apart.
constexpr int kEchoStepPart = 10;
constexpr int kEchoStepEvery = 5;
constexpr int kEchoStepMax = 3;
// The envelopes follow each other too while someone starts talking as the
// echo grows louder, and the check then holds over their first syllables.
// The path read while the filter cancelled expects the echo frame by frame,
// as the echo's level cannot: a frame kOverPathEchoDb above what it expects
// is someone else's, whatever the envelopes say. Above the room's ringing
// too: the path is shorter than a loud room's reverberation, which stands
// about kRingBelowDb under the path's loudest echo of the last 0.3 s. And
// only once the path has been heard to fit (within kPathFitDb) for
// kPathOffHold frames: since the own voice last started, since a frame was
// heard kPathOffDb below what it expects, and since the envelopes last
// placed the echo more than kLagOff samples from the path's peak (a
// loopback that ran dry, capture that lost server cycles).
constexpr double kOverPathEchoDb = 4.5;
constexpr double kPathOffDb = 6.0;
constexpr int kLagOff = 120;
constexpr int kPathOffHold = 30;
constexpr double kPathFitDb = 3.0;
constexpr double kRingBelowDb = 20.0;
// Within an utterance the echo can come a few milliseconds earlier or later
// with no sign in the timing: PipeWire's capture loses whole server cycles
// (5.3 ms) now and then on a quiet machine, and a device's buffer can run
// dry. The filter's path then no longer fits, and while it learns the moved
// one it lets the echo through for a second or more. The path read from the
// filter while it cancelled (every kResponseEvery frames) still has the
// echo's shape: once kSlipFrames frames heard since the filter last
// cancelled (within kSlipLate) kept more than kSlipBadDb of the microphone,
// the microphone's kSlipWindow before the last kSlipMax samples is matched
// against that path's echo of the far end, shifted up to kSlipMax either
// way. A shift that leaves at most kSlipLeftDb of it, kSlipGainDb less than
// in place, is the echo's move: the far end follows it. The filter has
// learnt on the moved echo meanwhile, so what it leaves is taken for echo
// until it cancels again (kSlipRecovered frames in a row), for at most
// kSlipMute frames; kSlipHold frames pass before the next search.
constexpr int kResponseEvery = 25;
constexpr int kSlipFrames = 6;
constexpr int kSlipLate = 60;
constexpr double kSlipBadDb = -10.0;
constexpr int kSlipWindow = 640;
constexpr int kSlipMax = 192;
// Voiced speech matches itself one pitch period off; over 40 ms it does so
// less well than a true move does (live: 6-16 dB left, false: 4 dB).
constexpr double kSlipLeftDb = -5.0;
constexpr double kSlipGainDb = 5.0;
constexpr int kSlipMin = 3;
constexpr int kSlipRecovered = 10;
constexpr int kSlipMute = 150;
constexpr int kSlipHold = 30;
constexpr size_t kSlipSpan = size_t(kSlipWindow + 2 * kSlipMax);

double energyOf(const spx_int16_t* s) {
  double sum = 0;
  for (uint32_t i = 0; i < EchoCanceller::kFrame; ++i) sum += double(s[i]) * s[i];
  return sum / EchoCanceller::kFrame / (32768.0 * 32768.0);
}

double dB(double energy) { return 10.0 * std::log10(energy + 1e-12); }

int16_t toInt16(float v) {
  const float s = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::lrintf(s));
}

// Where a path's response is strongest: the echo's delay in samples.
template <typename T>
int peakOf(const std::vector<T>& response) {
  return int(
      std::max_element(response.begin(), response.end(),
                       [](T a, T b) { return std::fabs(double(a)) < std::fabs(double(b)); }) -
      response.begin());
}

// Cross and energy sums of a window against an estimate of it; their ratio
// is the gain that fits.
template <typename T>
std::pair<double, double> fitOf(const float* heard, const T* estimate, int n) {
  double cross = 0, energy = 0;
  for (int i = 0; i < n; ++i) {
    cross += double(heard[i]) * estimate[i];
    energy += double(estimate[i]) * estimate[i];
  }
  return {cross, energy};
}

}  // namespace

struct EchoCanceller::State {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  EchoSettings settings;
  // Samples left in which the far end's echo may still arrive.
  int farHold = 0;
  // Far frame energies of the tail, newest at farAt.
  std::array<double, kFarFrames> farEnergy{};
  int farAt = 0;
  std::array<double, kReverbFrames> reverbEnergy{};
  int reverbAt = 0;
  // Far-end frames heard since the start, while the filter learns.
  int learnt = 0;
  // Frames left in which the guard only lowers, after one taken for the user,
  // and loud frames in a row before that.
  int userHold = 0;
  int guardRun = 0;
  // Level of the echo against the far end, in dB. It starts as loud as the
  // far end (the first echo has not arrived yet when the far end starts, so
  // it cannot start from what is heard) and comes down to the room's.
  double lossDb = kLossStartDb;
  // The microphone's quietest recent frame energy; negative until heard.
  double noiseFloor = -1;
  std::array<spx_int16_t, kFrame> noiseFrame{};
  bool zerosBefore = false;  // the last frame was all zeros
  uint32_t seed = 1;
  // Frames in a row the residue gate let through or took, and whether what
  // it lets through is heard.
  int heard = 0;
  int missed = 0;
  bool open = false;
  // The open stretch was sure to be the user's (as for its lead-in): until
  // it ends, its soft frames are the user's too, not the echo's residue.
  bool userStretch = false;
  // Smoothed energies of what the microphone heard and what the filter left
  // of it (before the preprocessor and the gate).
  double heardEnergy = 0;
  double leftEnergy = 0;
  // Envelopes of the microphone and the far end (rings of kEnvWindow plus
  // the tail's lags), and whether the microphone now hears only the echo.
  std::vector<float> nearEnv, farEnv;
  int64_t envBlocks = 0;
  int envLags = 0;
  int sinceEnvCheck = 0;
  bool echoOnly = false;
  int envLag = 0;                          // blocks, where the envelopes fit best
  int sinceEchoOnly = kEchoOnlyAfter + 1;  // frames
  // Following the echo's moves: the latest microphone and far samples, the
  // path read while the filter cancelled, frames heard it left nearly whole
  // since then, and a move found.
  std::vector<float> nearRecent, farRecent, response;
  int sinceResponse = 0;
  int badFrames = 0;
  int sinceCancelling = 0;
  int slipHold = 0;
  int slipMute = 0;
  int slipRecovered = 0;
  // From the path read to the echo heard, as it was read and as it fits the
  // echo's move.
  double pathGain = 0;
  double slipGain = 0;
  int pathPeak = 0;  // samples
  // Frames the path read must still fit what is heard before it is trusted,
  // and far frames in a row that were silent.
  int pathOff = kPathOffHold;
  int farSilent = 0;
  // The path's echo of the latest frames, in dB.
  std::array<double, kReverbFrames> pathEchoes{};
  int pathAt = 0;
  std::optional<int> slip;
  // Frames not yet handed out, oldest first: what the gate made of each and
  // what the filter left of it (before the preprocessor, which presses the
  // start of a voice over the echo as hard as the echo).
  struct Held {
    std::array<spx_int16_t, kFrame> out;
    std::array<spx_int16_t, kFrame> filtered;
    std::array<spx_int16_t, kFrame> plain;  // the preprocessor's output
    bool quieted = false;
    bool likeUser = false;
  };
  std::deque<Held> held;
  // Set by the gate for the current frame.
  bool quieted = false;
  bool likeUser = false;
  bool sure = false;
  int sinceLouder = 0;  // frames since the filter made one louder than heard
  // The microphone's frame before, in energy: the preprocessor gives each
  // frame out one frame late.
  double nearBefore = 0;
  // Lets out the held frames that led up to a stretch now sure.
  void letOutLeadIn();

  void followSlip(const spx_int16_t* near, const spx_int16_t* far, const spx_int16_t* left,
                  bool cancelling);
  // The far end follows an echo that moved (slipGain set): the next search
  // waits, and what the filter leaves until it cancels again is muted.
  void afterEchoMoved();
  // The same, judged by the path that last fitted.
  void afterEchoMovedFromPath() {
    slipGain = pathGain;
    afterEchoMoved();
  }
  // A filter that cancelled a moment ago now makes a frame louder than the
  // microphone heard it, where the echo was expected: the echo jumped away
  // from the path and back (the server lost a cycle for a moment), or moved
  // by more than a slip search finds. What it leaves for a while is echo, as
  // after a move. Someone starting to talk over a filter that fits makes no
  // frame louder than the microphone's.
  bool lostPath(double nearEnergy, const spx_int16_t* filtered) const;
  std::vector<spx_int32_t> impulseResponse() const;
  void readResponse();
  // The echo the path read last expects at the far sample far[0], from the
  // samples before it.
  double echoOf(const float* far) const;
  std::optional<int> findSlip();
  // Energy of the echo the path read last, at gain, expects in the latest
  // frame.
  double expectedEcho(double gain) const;

  // A filter that has lost the echo's path leaves it nearly whole, and then
  // only this tells it from the user's voice.
  void followEnvelopes(const spx_int16_t* near, const spx_int16_t* far);
  bool hearsOnlyEcho();

  // While the filter learns: frames no louder than the echo become the
  // room's noise, or are lowered close to the user's speech.
  void guard(const spx_int16_t* near, spx_int16_t* out);
  // Once learnt: replaces frames of which the filter removed nearly
  // everything, as what is left of them is echo.
  // filtered is what the filter left of the frame, before the preprocessor.
  void gate(const spx_int16_t* near, const spx_int16_t* filtered, spx_int16_t* out);
  // Replaces a frame by the room's noise.
  void quiet(spx_int16_t* out);
  // Tops a frame quieter than the room up to the room's noise.
  void fillToFloor(spx_int16_t* out);
  // Energy of the loudest far frame within the tail.
  double loudestFar() const { return *std::max_element(farEnergy.begin(), farEnergy.end()); }
  double loudestReverb() const {
    return *std::max_element(reverbEnergy.begin(), reverbEnergy.end());
  }
  void followNoise(const spx_int16_t* frame);
  // Energy of the microphone's frame that out was made of.
  double heardFor(const spx_int16_t* near) const { return pre ? nearBefore : energyOf(near); }
  void followLoss(double nearEnergy, double far) {
    lossDb += dB(nearEnergy) - dB(far) > lossDb ? kLossUpDb : -kLossDownDb;
  }
};

void EchoCanceller::State::guard(const spx_int16_t* near, spx_int16_t* out) {
  const double far = loudestFar();
  if (far < kFarActive) return;
  ++learnt;
  const double nearEnergy = energyOf(near);
  if (nearEnergy <= 0) return;
  followLoss(nearEnergy, far);
  if (echoOnly) {
    quiet(out);
    return;
  }
  if (dB(energyOf(out)) >= dB(far) + lossDb + kLearnMarginDb) {
    // A loud frame or two alone are as likely echo the filter has not
    // learnt (its path moved); someone talking keeps on. Until the run is
    // long enough its frames are held as noise, and let out once it is.
    if (userHold == 0 && ++guardRun < kGuardOnset) {
      quiet(out);
      quieted = likeUser = true;
      return;
    }
    sure = guardRun == kGuardOnset;
    guardRun = 0;
    userHold = kLearnHold;
    return;
  }
  guardRun = 0;
  if (userHold == 0) {
    quiet(out);
    return;
  }
  --userHold;
  // Only lowered near the user's loud frames: while the filter learns, these
  // frames hold much of the user's speech too, and what is left of it still
  // helps the recogniser.
  for (uint32_t i = 0; i < kFrame; ++i) out[i] = static_cast<spx_int16_t>(out[i] * kLearnMute);
}

void EchoCanceller::State::gate(const spx_int16_t* near, const spx_int16_t* filtered,
                                spx_int16_t* out) {
  const double far = loudestFar();
  // The room still rings for a while after the far end falls silent.
  if (loudestReverb() < kFarActive) {
    heard = 0;
    missed = kGateRelease;
    userStretch = false;
    return;
  }
  if (slipMute > 0) {
    // Until the filter has the path again, or for at most kSlipMute frames,
    // only a frame well above the echo the path that fitted expects is the
    // user's.
    --slipMute;
    const double keptNow = dB(energyOf(out)) - dB(heardFor(near));
    slipRecovered = keptNow < -settings.residualGapDb ? slipRecovered + 1 : 0;
    if (slipRecovered >= kSlipRecovered) slipMute = 0;
    if (dB(energyOf(near)) < dB(expectedEcho(slipGain)) + kLearnMarginDb) {
      heard = 0;
      open = userStretch = false;
      quiet(out);
      quieted = true;
      return;
    }
  }
  const double nearEnergy = energyOf(near);
  if (slipMute == 0 && lostPath(nearEnergy, filtered)) afterEchoMovedFromPath();
  // The echo's level may change with the speaker's volume: it is followed
  // on the frames that are surely echo.
  if (echoOnly && nearEnergy > 0) followLoss(nearEnergy, far);
  const double kept = dB(energyOf(out)) - dB(heardFor(near));
  // Just after the microphone heard only the echo, a frame the filter left
  // whole is taken for the user's only if it is louder than the echo: the
  // envelopes part for a moment when the echo's path moves, too.
  const bool louderThanEcho = dB(nearEnergy) >= dB(far) + lossDb + kLearnMarginDb;
  const bool aboveResidue = dB(energyOf(out)) >= dB(loudestReverb()) + lossDb - kResidueBelowEchoDb;
  const bool residue = kept < -settings.residualGapDb || !aboveResidue;
  const double filterKept = dB(energyOf(filtered)) - dB(nearEnergy);
  sinceLouder = kept > kLouderThanHeardDb ? 0 : sinceLouder + 1;
  likeUser = filterKept >= -settings.residualGapDb && louderThanEcho &&
             sinceLouder > int(kHeldFrames) && far >= kFarActive;
  const bool afterEchoOnly = echoOnly || sinceEchoOnly <= kEchoOnlyAfter;
  bool overPathEcho = false;
  if (pathGain > 0 && far >= kFarActive) {
    const double pathEcho = dB(expectedEcho(pathGain));
    const bool elsewhere = afterEchoOnly && std::abs(envLag * kEnvBlock - pathPeak) > kLagOff;
    const bool fits = std::abs(dB(nearEnergy) - pathEcho) <= kPathFitDb &&
                      pathEcho >= dB(noiseFloor) + kRemovalHeardDb;
    if (dB(nearEnergy) < pathEcho - kPathOffDb || elsewhere)
      pathOff = kPathOffHold;
    else if (fits && pathOff > 0)
      --pathOff;
    pathAt = (pathAt + 1) % kReverbFrames;
    pathEchoes[size_t(pathAt)] = pathEcho;
    const double ringing = *std::max_element(pathEchoes.begin(), pathEchoes.end()) - kRingBelowDb;
    overPathEcho = !residue && afterEchoOnly && pathOff == 0 &&
                   dB(nearEnergy) >= std::max(pathEcho, ringing) + kOverPathEchoDb;
  }
  if (!residue && ((!echoOnly && (!afterEchoOnly || louderThanEcho)) || overPathEcho)) {
    ++heard;
    missed = 0;
  } else {
    heard = 0;
    ++missed;
  }
  // The filter slips for a few frames now and then; someone talking keeps
  // on. A stretch counts once it has lasted, and lasts over short slips.
  if (heard >= kGateOnset) open = true;
  if (missed >= kGateRelease) open = false;
  sure = heard == kGateOnset + kGateSure && likeUser;
  userStretch = open && (userStretch || sure);
  // Within someone's speech, the frames where they are soft against the
  // echo fall below the residue test; replaced by noise, they cost the
  // words around them.
  if (open && (missed == 0 || userStretch)) return;
  quiet(out);
  quieted = true;
}

bool EchoCanceller::State::lostPath(double nearEnergy, const spx_int16_t* filtered) const {
  if (pathGain <= 0 || loudestFar() < kFarActive || sinceCancelling > kSlipLate ||
      dB(nearEnergy) < dB(noiseFloor) + kRemovalHeardDb)
    return false;
  return dB(energyOf(filtered)) - dB(nearEnergy) >= kLouderThanHeardDb &&
         dB(expectedEcho(pathGain)) >= dB(nearEnergy) - kLearnMarginDb;
}

void EchoCanceller::State::letOutLeadIn() {
  for (auto it = held.rbegin(); it != held.rend() && it->likeUser; ++it)
    if (std::exchange(it->quieted, false)) it->out = it->filtered;
}

void EchoCanceller::State::followEnvelopes(const spx_int16_t* near, const spx_int16_t* far) {
  const size_t span = nearEnv.size();
  for (uint32_t b = 0; b < kFrame; b += kEnvBlock) {
    double n = 0, f = 0;
    for (uint32_t i = b; i < b + kEnvBlock; ++i) {
      n += double(near[i]) * near[i];
      f += double(far[i]) * far[i];
    }
    const size_t slot = size_t(envBlocks % int64_t(span));
    nearEnv[slot] = float(std::sqrt(n / kEnvBlock));
    farEnv[slot] = float(std::sqrt(f / kEnvBlock));
    ++envBlocks;
  }
  sinceEchoOnly = echoOnly ? 0 : sinceEchoOnly + 1;
  if (++sinceEnvCheck < kEnvEvery) return;
  sinceEnvCheck = 0;
  echoOnly = settings.muteEchoOnly && loudestFar() >= kFarActive && envBlocks >= int64_t(span) &&
             hearsOnlyEcho();
}

bool EchoCanceller::State::hearsOnlyEcho() {
  // How closely blocks [first, first + n) follow the far end at their best
  // lag, and that lag.
  auto closest = [&](int64_t first, int n, int& at) {
    double best = -1;
    for (int lag = 0; lag < envLags; ++lag)
      if (const double c = envelopeCorrelation(nearEnv, farEnv, first, n, lag); c > best) {
        best = c;
        at = lag;
      }
    return best;
  };
  const int64_t first = envBlocks - kEnvWindow;
  // Once it holds, it lasts over the dip while the path moves.
  const double wanted = echoOnly ? kEchoOnlyStays : kEchoOnlyCorrelation;
  if (closest(first, kEnvWindow, envLag) >= wanted) return true;
  for (int split = kEchoStepPart; split <= kEnvWindow - kEchoStepPart; split += kEchoStepEvery) {
    int before = 0, after = 0;
    if (closest(first, split, before) < wanted ||
        closest(first + split, kEnvWindow - split, after) < wanted)
      continue;
    if (const int step = std::abs(after - before); step >= 1 && step <= kEchoStepMax) {
      envLag = after;
      return true;
    }
  }
  return false;
}

void EchoCanceller::State::followSlip(const spx_int16_t* near, const spx_int16_t* far,
                                      const spx_int16_t* left, bool cancellingNow) {
  auto keep = [](std::vector<float>& ring, const spx_int16_t* frame, size_t size) {
    for (uint32_t i = 0; i < kFrame; ++i) ring.push_back(float(frame[i]));
    if (ring.size() > size) ring.erase(ring.begin(), ring.begin() + ptrdiff_t(ring.size() - size));
  };
  keep(nearRecent, near, kSlipSpan);
  keep(farRecent, far, kSlipSpan + size_t(settings.tailSamples) + 2 * kFrame);
  if (slipHold > 0) {
    --slipHold;
    badFrames = 0;
    return;
  }
  const double nearEnergy = energyOf(near);
  const bool heard =
      loudestFar() >= kFarActive && dB(nearEnergy) >= dB(noiseFloor) + kRemovalHeardDb;
  sinceCancelling = cancellingNow ? 0 : sinceCancelling + 1;
  if (!heard) return;
  if (dB(energyOf(left)) - dB(nearEnergy) < kSlipBadDb) {
    if (cancellingNow) {
      badFrames = 0;
      // The path as it fits now, for when it no longer does.
      if (++sinceResponse >= kResponseEvery) {
        sinceResponse = 0;
        readResponse();
      }
    }
    return;
  }
  ++badFrames;
  if (sinceCancelling > kSlipLate || response.empty() || badFrames < kSlipFrames ||
      nearRecent.size() < kSlipSpan || farRecent.size() < kSlipSpan + response.size())
    return;
  slip = findSlip();
  if (slip) afterEchoMoved();
}

void EchoCanceller::State::afterEchoMoved() {
  slipHold = kSlipHold;
  badFrames = 0;
  // The filter learnt on the moved echo meanwhile, and the envelopes part
  // over the move: what it leaves for a while is echo.
  slipMute = kSlipMute;
  slipRecovered = 0;
}

std::vector<spx_int32_t> EchoCanceller::State::impulseResponse() const {
  int size = 0;
  speex_echo_ctl(echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &size);
  if (size <= 0) return {};
  std::vector<spx_int32_t> response(size_t(size), 0);
  speex_echo_ctl(echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE, response.data());
  return response;
}

void EchoCanceller::State::readResponse() {
  const auto raw = impulseResponse();
  if (raw.empty()) return;
  response.assign(raw.begin(), raw.end());
  // The path's scale, from its echo of the latest far end against what the
  // microphone heard of it.
  pathGain = 0;
  if (nearRecent.size() < size_t(kSlipWindow) ||
      farRecent.size() < size_t(kSlipWindow) + response.size())
    return;
  const float* farEnd = farRecent.data() + farRecent.size();
  std::vector<double> estimate(kSlipWindow);
  for (int i = 0; i < kSlipWindow; ++i) estimate[size_t(i)] = echoOf(farEnd - kSlipWindow + i);
  const auto [cross, energy] =
      fitOf(nearRecent.data() + nearRecent.size() - kSlipWindow, estimate.data(), kSlipWindow);
  if (energy > 0) pathGain = cross / energy;
  pathPeak = peakOf(response);
}

double EchoCanceller::State::echoOf(const float* far) const {
  double sum = 0;
  for (size_t k = 0; k < response.size(); ++k) sum += double(response[k]) * far[-ptrdiff_t(k)];
  return sum;
}

std::optional<int> EchoCanceller::State::findSlip() {
  // The echo the path that fitted expects of the latest far end; only its
  // shape counts (the match is normalised).
  const float* farEnd = farRecent.data() + farRecent.size();
  std::vector<float> estimate(kSlipSpan);
  for (size_t i = 0; i < kSlipSpan; ++i) estimate[i] = float(echoOf(farEnd - kSlipSpan + i));
  // The near window ends kSlipMax before the newest sample, so that the
  // estimate is there for either way.
  const float* nearW = nearRecent.data() + kSlipMax;
  const float* est = estimate.data() + kSlipMax;
  double nearEnergy = 0;
  for (int i = 0; i < kSlipWindow; ++i) nearEnergy += double(nearW[i]) * nearW[i];
  if (nearEnergy <= 0) return std::nullopt;
  // What is left of the window with the estimate shifted by d (the echo
  // came d later) and scaled to fit, relative to the window.
  auto fit = [&](int d) { return fitOf(nearW, est - d, kSlipWindow); };
  auto left = [&](int d) {
    const auto [cross, energy] = fit(d);
    if (energy <= 0) return 0.0;
    return dB(std::max(0.0, 1.0 - cross * cross / (energy * nearEnergy)));
  };
  // Where the path that fitted places the echo: within two samples of none.
  int inPlaceAt = 0;
  double inPlace = left(0);
  for (int d = -2; d <= 2; ++d)
    if (const double l = left(d); l < inPlace) {
      inPlace = l;
      inPlaceAt = d;
    }
  int best = inPlaceAt;
  double bestLeft = inPlace;
  for (int d = -kSlipMax; d <= kSlipMax; ++d)
    if (const double l = left(d); l < bestLeft) {
      bestLeft = l;
      best = d;
    }
  if (std::abs(best - inPlaceAt) < kSlipMin || bestLeft > kSlipLeftDb ||
      inPlace - bestLeft < kSlipGainDb)
    return std::nullopt;
  const auto [cross, energy] = fit(best);
  slipGain = cross / energy;
  return best - inPlaceAt;
}

double EchoCanceller::State::expectedEcho(double gain) const {
  if (response.empty() || farRecent.size() < response.size() + kFrame) return 0;
  const float* farEnd = farRecent.data() + farRecent.size();
  double sum = 0;
  for (size_t i = 0; i < kFrame; ++i) {
    const double y = gain * echoOf(farEnd - kFrame + i);
    sum += y * y;
  }
  return sum / kFrame / (32768.0 * 32768.0);
}

void EchoCanceller::State::quiet(spx_int16_t* out) {
  // Replaced by the room's own noise, not by less: a hole of silence in it,
  // or the echo's shape at the noise's level, would stand out to the
  // recogniser as much as the echo. The noise frame is shifted and its sign
  // flipped at random so that it does not repeat as a tone.
  const double energy = energyOf(noiseFrame.data());
  if (energy <= 0) {
    std::fill(out, out + kFrame, spx_int16_t{0});
    return;
  }
  const float scale = static_cast<float>(std::sqrt(noiseFloor / energy));
  seed = seed * 1664525u + 1013904223u;
  const uint32_t shift = (seed >> 8) % kFrame;
  const float sign = (seed >> 31) ? -scale : scale;
  for (uint32_t i = 0; i < kFrame; ++i)
    out[i] = static_cast<spx_int16_t>(std::lrintf(noiseFrame[(i + shift) % kFrame] * sign));
}

void EchoCanceller::State::fillToFloor(spx_int16_t* out) {
  const double energy = energyOf(out);
  const double noise = energyOf(noiseFrame.data());
  if (noiseFloor <= 0 || noise <= 0 || energy >= noiseFloor) return;
  // What is left and the added noise are unrelated: their energies add.
  const float scale = static_cast<float>(std::sqrt((noiseFloor - energy) / noise));
  seed = seed * 1664525u + 1013904223u;
  const uint32_t shift = (seed >> 8) % kFrame;
  const float sign = (seed >> 31) ? -scale : scale;
  for (uint32_t i = 0; i < kFrame; ++i) {
    const float v = float(out[i]) + float(noiseFrame[(i + shift) % kFrame]) * sign;
    out[i] = static_cast<spx_int16_t>(std::lrintf(std::clamp(v, -32768.0f, 32767.0f)));
  }
}

void EchoCanceller::State::followNoise(const spx_int16_t* frame) {
  const double energy = energyOf(frame);
  // Exact zeros come from a muted or stopped microphone, never from a room:
  // taken for its noise, they would turn every replaced frame into a hole.
  // The frame it came back within is mostly zeros too: taken for the noise,
  // it would turn them into clicks under the noise.
  if (energy <= 0) {
    zerosBefore = true;
    return;
  }
  if (std::exchange(zerosBefore, false)) {
    uint32_t run = 0;
    for (uint32_t i = 0; i < kFrame; ++i) {
      run = frame[i] == 0 ? run + 1 : 0;
      if (run >= kZeroRun) return;
    }
  }
  if (noiseFloor < 0 || energy < noiseFloor) {
    noiseFloor = energy;
    std::copy(frame, frame + kFrame, noiseFrame.begin());
  } else {
    // From above a digital silence too, should noise come later.
    noiseFloor = std::max(noiseFloor, kNoiseLeast) * kNoiseRise;
  }
}

EchoCanceller::EchoCanceller(const EchoSettings& settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
  state_->envLags = settings.tailSamples / kEnvBlock + 1;
  state_->pathEchoes.fill(dB(0));
  state_->nearEnv.assign(size_t(kEnvWindow + state_->envLags), 0.0f);
  state_->farEnv.assign(state_->nearEnv.size(), 0.0f);
  state_->echo = speex_echo_state_init(kFrame, settings.tailSamples);
  if (!state_->echo) return;
  int rate = kRate;
  speex_echo_ctl(state_->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (settings.suppressDb == 0 && !settings.denoise) return;
  state_->pre = speex_preprocess_state_init(kFrame, kRate);
  if (!state_->pre) return;
  int off = 0;
  int denoise = settings.denoise ? 1 : 0;
  int noise = settings.noiseSuppressDb;
  speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
  speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
  speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  if (settings.suppressDb != 0) {
    int suppress = settings.suppressDb;
    int active = settings.suppressActiveDb;
    speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
    speex_preprocess_ctl(state_->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, state_->echo);
  }
}

EchoCanceller::~EchoCanceller() {
  if (state_->pre) speex_preprocess_state_destroy(state_->pre);
  if (state_->echo) speex_echo_state_destroy(state_->echo);
}

bool EchoCanceller::ok() const {
  const bool wantsPre = state_->settings.suppressDb != 0 || state_->settings.denoise;
  return state_->echo && (state_->pre || !wantsPre);
}

void EchoCanceller::process(const float* near, const float* far, std::vector<float>& out,
                            std::vector<float>* plain) {
  spx_int16_t in[kFrame];
  spx_int16_t ref[kFrame];
  spx_int16_t res[kFrame];
  for (uint32_t i = 0; i < kFrame; ++i) {
    in[i] = toInt16(near[i]);
    ref[i] = toInt16(far[i]);
  }
  speex_echo_cancellation(state_->echo, in, ref, res);
  State::Held frame;
  std::copy(res, res + kFrame, frame.filtered.begin());
  state_->followSlip(in, ref, res, cancelling());
  state_->followNoise(in);
  state_->farAt = (state_->farAt + 1) % kFarFrames;
  state_->farEnergy[size_t(state_->farAt)] = energyOf(ref);
  state_->reverbAt = (state_->reverbAt + 1) % kReverbFrames;
  state_->reverbEnergy[size_t(state_->reverbAt)] = energyOf(ref);
  state_->followEnvelopes(in, ref);
  const double nearEnergy = energyOf(in);
  if (state_->loudestFar() >= kFarActive &&
      dB(nearEnergy) >= dB(state_->noiseFloor) + kRemovalHeardDb) {
    state_->heardEnergy += kRemovalStep * (nearEnergy - state_->heardEnergy);
    state_->leftEnergy += kRemovalStep * (energyOf(res) - state_->leftEnergy);
  }
  bool farSounds = false;
  for (uint32_t i = 0; i < kFrame && !farSounds; ++i) farSounds = ref[i] != 0;
  if (farSounds) {
    // The own voice starts again after a pause: the path must fit anew.
    if (state_->farSilent >= kFarFrames) state_->pathOff = kPathOffHold;
    state_->farSilent = 0;
    state_->farHold = state_->settings.tailSamples + static_cast<int>(kRate) / 2;
  } else {
    ++state_->farSilent;
    state_->farHold = std::max(0, state_->farHold - static_cast<int>(kFrame));
  }
  if (state_->pre) {
    // The preprocessor is only there for the echo the filter left over. With
    // no echo to expect its noise suppression would only cost the user's
    // words (badly so when the room is noisy from the start), so it then
    // just keeps learning the noise.
    if (state_->farHold > 0)
      speex_preprocess_run(state_->pre, res);
    else
      speex_preprocess_estimate_update(state_->pre, res);
  }
  std::copy(res, res + kFrame, frame.plain.begin());
  state_->quieted = state_->likeUser = state_->sure = false;
  const int learnFrames = state_->settings.learnMs * int(kRate / 1000) / int(kFrame);
  if (state_->learnt >= kLearntEarly && cancelling())
    state_->learnt = std::max(state_->learnt, learnFrames);
  if (state_->learnt < learnFrames)
    state_->guard(in, res);
  else if (state_->settings.residualGapDb > 0)
    state_->gate(in, frame.filtered.data(), res);
  if (state_->sure) state_->letOutLeadIn();
  state_->nearBefore = nearEnergy;
  // Once the far end has fallen silent, the preprocessor still presses what
  // it takes for residual echo below the room's noise until the echo window
  // closes: the noise coming back after such a hole sounds to the recogniser
  // like speech starting. (While the far end sounds, frames below the noise
  // are the user's speech pressed in double talk, and left so.)
  if (state_->pre && state_->farHold > 0 && state_->loudestFar() < kFarActive)
    state_->fillToFloor(res);
  std::copy(res, res + kFrame, frame.out.begin());
  frame.quieted = state_->quieted;
  frame.likeUser = state_->likeUser;
  state_->held.push_back(frame);
  // With no echo to expect there is no lead-in to wait for: what is held
  // goes at once, and a sentence's end is not heard later for it.
  const size_t keep = state_->farHold > 0 ? kHeldFrames : 0;
  for (; state_->held.size() > keep; state_->held.pop_front()) {
    const State::Held& h = state_->held.front();
    for (const spx_int16_t v : h.out) out.push_back(float(v) / 32768.0f);
    // Only the frames replaced for sounding like echo differ: the others,
    // lowered or filled, are as the recogniser heard them.
    if (plain)
      for (const spx_int16_t v : h.quieted ? h.plain : h.out) plain->push_back(float(v) / 32768.0f);
  }
}

void EchoCanceller::dropHeld() { state_->held.clear(); }

bool EchoCanceller::cancelling() const {
  return state_->heardEnergy > 0 &&
         dB(state_->heardEnergy) - dB(state_->leftEnergy) >= kCancellingDb;
}

std::optional<int> EchoCanceller::pathLag() const {
  if (!state_->echo || !cancelling()) return std::nullopt;
  const auto response = state_->impulseResponse();
  if (response.empty()) return std::nullopt;
  const int peak = peakOf(response);
  if (response[size_t(peak)] == 0) return std::nullopt;
  return peak;
}

std::optional<int> EchoCanceller::takeSlip() { return std::exchange(state_->slip, std::nullopt); }

void EchoCanceller::echoMoved() {
  State& s = *state_;
  if (s.response.empty() || s.pathGain <= 0) return;
  s.afterEchoMovedFromPath();
}

void EchoCanceller::reset() {
  if (state_->echo) speex_echo_state_reset(state_->echo);
  state_->farHold = 0;
  state_->farEnergy.fill(0);
  state_->reverbEnergy.fill(0);
  state_->learnt = 0;
  state_->lossDb = kLossStartDb;
  state_->userHold = 0;
  state_->guardRun = 0;
  state_->open = state_->userStretch = false;
  state_->heardEnergy = 0;
  state_->leftEnergy = 0;
  std::fill(state_->nearEnv.begin(), state_->nearEnv.end(), 0.0f);
  std::fill(state_->farEnv.begin(), state_->farEnv.end(), 0.0f);
  state_->envBlocks = 0;
  state_->sinceEnvCheck = 0;
  state_->echoOnly = false;
  state_->sinceEchoOnly = kEchoOnlyAfter + 1;
  state_->nearRecent.clear();
  state_->farRecent.clear();
  state_->response.clear();
  state_->sinceResponse = 0;
  state_->badFrames = 0;
  state_->sinceCancelling = 0;
  state_->slipHold = 0;
  state_->slipMute = 0;
  state_->pathGain = 0;
  state_->pathOff = kPathOffHold;
  state_->farSilent = 0;
  state_->pathEchoes.fill(dB(0));
  state_->pathPeak = 0;
  state_->envLag = 0;
  state_->slipGain = 0;
  state_->slip.reset();
  state_->sinceLouder = 0;
  state_->nearBefore = 0;
}

}  // namespace brevalo
