#include "support/echo_sim.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "platform/echo_path.h"
#include "platform/synthesizer.h"
#include "support/wav.h"

namespace brevalo::test {

namespace {

constexpr size_t kStep = 160;      // 10 ms
constexpr size_t kFragment = 320;  // 20 ms of capture per read
// From a write to a stream that was dry until the server plays it, and until
// the engine holds timing that shows it playing.
constexpr size_t kStartLatency = kSimRate * 25 / 1000;
constexpr size_t kTimingFresh = kSimRate * 10 / 1000;
// The player's lead over the speaker.
constexpr size_t kBuffered = kSimRate * 200 / 1000;

// A diffuse tail after the direct sound: four combs and two all-passes
// (Schroeder), scaled so that the tail holds a quarter of the direct
// sound's energy.
class Reverb {
 public:
  explicit Reverb(double rt60Ms) {
    if (rt60Ms <= 0) return;
    for (double ms : {29.7, 37.1, 41.1, 43.7}) {
      const size_t d = size_t(ms * kSimRate / 1000);
      combs_.push_back(
          Line{std::vector<float>(d, 0.0f), 0, float(std::pow(10.0, -3.0 * ms / rt60Ms))});
    }
    for (double ms : {5.0, 1.7})
      passes_.push_back(Line{std::vector<float>(size_t(ms * kSimRate / 1000), 0.0f), 0, 0.7f});
    double e = 0;
    for (int i = 0; i < kSimRate; ++i) {
      const float y = step(i == 0 ? 1.0f : 0.0f);
      e += double(y) * y;
    }
    for (Line& l : combs_) std::fill(l.buf.begin(), l.buf.end(), 0.0f);
    for (Line& l : passes_) std::fill(l.buf.begin(), l.buf.end(), 0.0f);
    scale_ = float(std::sqrt(0.25 / e));
  }
  float operator()(float x) { return combs_.empty() ? 0.0f : scale_ * step(x); }

 private:
  struct Line {
    std::vector<float> buf;
    size_t at;
    float g;
  };
  float step(float x) {
    float sum = 0;
    for (Line& c : combs_) {
      const float y = c.buf[c.at];
      c.buf[c.at] = x + c.g * y;
      c.at = (c.at + 1) % c.buf.size();
      sum += y;
    }
    float y = sum / 4;
    for (Line& a : passes_) {
      const float d = a.buf[a.at];
      const float v = y + a.g * d;
      a.buf[a.at] = v;
      a.at = (a.at + 1) % a.buf.size();
      y = d - a.g * v;
    }
    return y;
  }
  std::vector<Line> combs_, passes_;
  float scale_ = 1;
};

// The playback clock runs at its own pace: the speaker's samples are read
// between the far end's with a windowed sinc (linear interpolation would
// itself change the sound as the phase moves).
class Interpolator {
 public:
  static constexpr int kTaps = 16, kPhases = 256;
  Interpolator() : weights_(size_t(kTaps * (kPhases + 1))) {
    for (int p = 0; p <= kPhases; ++p)
      for (int k = 0; k < kTaps; ++k) {
        const double x = double(k - kTaps / 2 + 1) - double(p) / kPhases;
        const double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double window = 0.5 + 0.5 * std::cos(M_PI * x / (kTaps / 2));
        weights_[size_t(p * kTaps + k)] = float(sinc * window);
      }
  }
  float at(const std::vector<float>& line, double index) const {
    const auto i = int64_t(index);
    const int p = int(std::lround((index - double(i)) * kPhases));
    float sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      const int64_t j = i + k - kTaps / 2 + 1;
      if (j >= 0 && j < int64_t(line.size()))
        sum += weights_[size_t(p * kTaps + k)] * line[size_t(j)];
    }
    return sum;
  }

 private:
  std::vector<float> weights_;
};

double gainOf(double db) { return std::pow(10.0, db / 20.0); }
double dbOf(double energy) { return 10.0 * std::log10(energy + 1e-20); }

std::vector<float> render(const std::string& text) {
  auto synthesizer = makeSystemSynthesizer();
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  std::vector<float> audio;
  double rate = 0;
  Utterance u;
  u.text = text;
  synthesizer->writeUtterance(u, [&](const PcmPtr& b) {
    std::lock_guard lock(mutex);
    if (b->frameLength() == 0) {
      ended = true;
      done.notify_all();
      return;
    }
    rate = b->format().sampleRate;
    for (uint32_t i = 0; i < b->frameLength(); ++i)
      audio.push_back(b->hasInt16Data() ? b->int16Channel(0)[i] / 32768.0f : b->floatChannel(0)[i]);
  });
  std::unique_lock lock(mutex);
  done.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
  return rate > 0 ? resampleLinear(audio, rate, kSimRate) : audio;
}

struct Frames {
  std::vector<double> echo, voice, noise, out;
};

Frames framesOf(const SimRun& run) {
  Frames f;
  const size_t n = run.near.size() / kStep;
  auto energies = [&](const std::vector<float>& x) {
    std::vector<double> e(n, 0.0);
    for (size_t k = 0; k < n; ++k) e[k] = energy(x, k * kStep, (k + 1) * kStep);
    return e;
  };
  f.echo = energies(run.echo);
  f.voice = energies(run.voice);
  f.noise = energies(run.noise);
  f.out = energies(run.out);
  return f;
}

// Frames with no voice within 0.3 s.
std::vector<bool> voiceFree(const Frames& f) {
  const size_t n = f.voice.size();
  std::vector<bool> free(n, true);
  for (size_t k = 0; k < n; ++k)
    if (f.voice[k] > 0)
      for (size_t j = k >= 30 ? k - 30 : 0; j < std::min(n, k + 31); ++j) free[j] = false;
  return free;
}

}  // namespace

const std::vector<float>& ownVoice(const std::string& text) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<float>> rendered;
  std::lock_guard lock(mutex);
  auto it = rendered.find(text);
  if (it == rendered.end()) it = rendered.emplace(text, render(text)).first;
  return it->second;
}

SimRun simulate(const SimScene& scene, const EchoSettings& settings) {
  const size_t total = size_t(scene.seconds * kSimRate) / kFragment * kFragment;
  const SimServer& server = scene.server;
  std::mt19937 random(server.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const double pace = 1.0 + server.driftPpm * 1e-6;
  const double wanderPhase[2] = {unit(random) * M_PI, unit(random) * M_PI};

  SimRun run;
  run.echo.assign(total, 0.0f);
  run.voice.assign(total, 0.0f);
  run.noise.resize(total);
  const float sigma = float(gainOf(scene.room.noiseDb));
  for (float& v : run.noise) v = sigma * gauss(random);
  // A muted microphone gives exact zeros, not the room's noise.
  const size_t muted = std::min(total, size_t(scene.mutedSeconds * kSimRate));
  std::fill_n(run.noise.begin(), muted, 0.0f);
  if (scene.voice) {
    const size_t at = size_t(scene.voice->startSeconds * kSimRate);
    const float g = float(gainOf(scene.voice->gainDb));
    for (size_t i = 0; i < scene.voice->audio.size() && at + i < total; ++i)
      run.voice[at + i] = g * scene.voice->audio[i];
  }
  std::vector<float> speaker(total, 0.0f), tail(total, 0.0f);
  run.near.assign(total, 0.0f);
  Reverb reverb(scene.room.reverbMs);
  const Interpolator interpolator;
  const size_t delay = size_t(scene.room.delayMs * kSimRate / 1000);
  const float echoGain = float(gainOf(scene.room.gainDb));

  EchoPath path(settings);
  // The playback stream: its timeline, where it plays, and its stalls (far
  // index, samples).
  std::vector<float> line;
  bool stream = false;
  double index = 0;
  bool playing = false;
  size_t playFrom = 0;
  size_t stalledUntil = 0;
  std::vector<std::pair<double, size_t>> stalls;
  size_t written = 0;  // of the line, handed to the path
  bool startPending = false;
  size_t nextUtterance = 0;

  size_t captured = 0;  // near samples handed to the path
  auto inBurst = [&](size_t t) {
    if (server.burstSeconds <= 0) return false;
    const double s = double(t) / kSimRate;
    const double phase = std::fmod(s, server.burstEverySeconds);
    return s >= server.burstEverySeconds / 2 && phase >= server.burstEverySeconds / 2 &&
           phase < server.burstEverySeconds / 2 + server.burstSeconds;
  };

  for (size_t t0 = 0; t0 < total; t0 += kStep) {
    // The player writes.
    while (nextUtterance < scene.utterances.size() &&
           size_t(scene.utterances[nextUtterance].startSeconds * kSimRate) <= t0) {
      const SimUtterance& u = scene.utterances[nextUtterance++];
      if (u.newStream || !stream) {
        if (stream) path.farStopped(int64_t(index));
        line.clear();
        written = 0;
        index = 0;
        stalls.clear();
        stream = true;
        path.startFarTimeline(0);
      } else {
        index = double(line.size());
      }
      const int64_t first = int64_t(line.size());
      line.insert(line.end(), u.audio->begin(), u.audio->end());
      for (const auto& [s, ms] : server.underruns)
        stalls.emplace_back(double(first) + s * kSimRate, size_t(ms * kSimRate / 1000));
      path.farStarting(first);
      written = size_t(first);
      startPending = true;
      playing = true;
      playFrom = t0 + kStartLatency;
      stalledUntil = 0;
    }
    // The player keeps its buffer filled, except where it falls behind and
    // the stream runs dry; it writes again a little before the stall ends.
    if (stream && (stalledUntil <= t0 + kStartLatency)) {
      size_t upTo = std::min(line.size(), size_t(index) + kBuffered);
      if (!stalls.empty()) upTo = std::min(upTo, size_t(stalls.front().first));
      if (upTo > written) {
        path.appendFar(line.data() + written, upTo - written);
        written = upTo;
      }
    }
    // The speaker plays and the room answers.
    for (size_t t = t0; t < t0 + kStep; ++t) {
      if (playing && t >= playFrom && t >= stalledUntil) {
        if (!stalls.empty() && index >= stalls.front().first) {
          // Ran dry: the player writes again a little before it plays.
          stalledUntil = t + stalls.front().second;
          playFrom = stalledUntil;
          stalls.erase(stalls.begin());
        } else {
          speaker[t] = server.driftPpm != 0
                           ? interpolator.at(line, index)
                           : (size_t(index) < line.size() ? line[size_t(index)] : 0.0f);
          index += pace;
          if (index >= double(line.size())) playing = false;
        }
      }
      tail[t] = reverb(speaker[t]);
      size_t late = delay;
      bool gap = false;
      for (const auto& [s, ms] : server.echoGaps) {
        const auto at = size_t(s * kSimRate), length = size_t(ms * kSimRate / 1000);
        if (t >= at) late += length;
        if (t >= at && t < at + length) gap = true;
      }
      for (const auto& [s, samples] : server.captureSlips)
        if (t >= size_t(s * kSimRate)) late -= size_t(samples);
      if (t >= late && !gap && t >= muted)
        run.echo[t] = echoGain * (speaker[t - late] + tail[t - late]);
      run.near[t] = run.echo[t] + run.voice[t] + run.noise[t];
    }
    if (stalledUntil > t0 && stalledUntil <= t0 + kStep + kStartLatency && !startPending) {
      path.farStarting(int64_t(index));
      startPending = true;
    }
    // The engine reads what was captured, unless the process is held up.
    const size_t now = t0 + kStep;
    if (now % kFragment != 0 || inBurst(now)) continue;
    const bool shows = playing && now >= playFrom + kTimingFresh;
    for (; captured + kFragment <= now; captured += kFragment) {
      if (shows) {
        const double nowS = double(now) / kSimRate;
        const double wander = server.wanderMs * 0.5 *
                              (std::sin(2 * M_PI * nowS / 7.3 + wanderPhase[0]) +
                               std::sin(2 * M_PI * nowS / 2.9 + wanderPhase[1]));
        const double error = (server.jitterMs * unit(random) + wander) * kSimRate / 1000;
        const double estimate = index - double(now - captured) * pace + error;
        path.timing(std::llround(estimate), startPending);
        startPending = false;
      }
      path.capture(run.near.data() + captured, kFragment, run.out, &run.plain);
    }
  }
  run.out.resize(total, 0.0f);
  run.moves = path.moves();
  return run;
}

SimRun replayTiming(const std::string& fixture, const SimRoom& room,
                    const std::vector<float>& ownVoice, const EchoSettings& settings) {
  SimRun run;
  std::ifstream in(fixture);
  if (!in || ownVoice.empty()) return run;
  struct Call {
    char kind;
    int64_t a = 0, b = 0;
  };
  std::vector<Call> calls;
  std::vector<std::pair<int64_t, int64_t>> truth;  // from capture sample P on, far P + K
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Call c{};
    if (!(fields >> c.kind) || c.kind == '#') continue;
    fields >> c.a >> c.b;
    if (c.kind == 'L')
      truth.emplace_back(c.a, c.b);
    else
      calls.push_back(c);
  }
  if (truth.empty()) return run;

  // The far end: the own voice where the recorded one sounded, on the
  // recorded timelines.
  struct Line {
    int64_t base;
    std::vector<float> samples;
    // A stopped stream ("still") plays nothing from here on: on the rig
    // PulseAudio stopped at the stream time it reported, PipeWire played up
    // to 50 ms beyond it. The rest written was flushed, not heard.
    int64_t stoppedAt = INT64_MAX;
    float at(int64_t index) const {
      const int64_t k = index - base;
      return k >= 0 && k < int64_t(samples.size()) ? samples[size_t(k)] : 0.0f;
    }
  };
  std::vector<Line> lines;
  std::vector<size_t> lineAt;      // per capture sample, the timeline then
  std::vector<int64_t> writtenAt;  // and the far index written up to
  size_t voiceAt = 0;
  for (const Call& c : calls) {
    if (c.kind == 's' || (c.kind == 'a' && lines.empty()))
      lines.push_back({c.kind == 's' ? c.a : 0, {}});
    if (c.kind == 'e' && c.a && !lines.empty())
      lines.back().stoppedAt = std::min(lines.back().stoppedAt, c.b + kSimRate / 20);
    if (c.kind == 'a')
      for (int64_t i = 0; i < c.a; ++i) {
        lines.back().samples.push_back(c.b ? ownVoice[voiceAt] : 0.0f);
        if (c.b) voiceAt = (voiceAt + 1) % ownVoice.size();
      }
    if (c.kind == 'c') {
      lineAt.insert(lineAt.end(), size_t(c.a), lines.empty() ? 0 : lines.size() - 1);
      writtenAt.insert(
          writtenAt.end(), size_t(c.a),
          lines.empty() ? 0 : lines.back().base + int64_t(lines.back().samples.size()));
    }
  }
  const size_t total = lineAt.size();
  if (lines.empty() || total == 0) return run;

  std::mt19937 random(1);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  run.echo.assign(total, 0.0f);
  run.voice.assign(total, 0.0f);
  run.noise.resize(total);
  run.near.resize(total);
  const float sigma = float(gainOf(room.noiseDb));
  const float echoGain = float(gainOf(room.gainDb));
  Reverb reverb(room.reverbMs);
  // Between two places found, the speaker plays on from the last one, or
  // from the next where the stream ran dry and started again; never a
  // sample it played already, one not yet written or one a stop flushed.
  size_t t = 0;
  std::vector<int64_t> played(lines.size(), INT64_MIN);
  for (size_t p = 0; p < total; ++p) {
    while (t + 1 < truth.size() && truth[t + 1].first <= int64_t(p)) ++t;
    const size_t l = lineAt[p];
    auto playable = [&](int64_t index) {
      return index > played[l] && index < writtenAt[p] && index >= lines[l].base &&
             index < lines[l].stoppedAt;
    };
    float speaker = 0.0f;
    const int64_t now = int64_t(p) + truth[t].second;
    const int64_t next = t + 1 < truth.size() ? int64_t(p) + truth[t + 1].second : now;
    if (playable(next) || playable(now)) {
      const int64_t index = playable(next) ? next : now;
      speaker = lines[l].at(index);
      played[l] = index;
    }
    run.echo[p] = echoGain * (speaker + reverb(speaker));
    run.noise[p] = sigma * gauss(random);
    run.near[p] = run.echo[p] + run.noise[p];
  }

  EchoPath path(settings);
  size_t line = 0, written = 0, captured = 0;
  bool started = false;
  for (const Call& c : calls) {
    switch (c.kind) {
      case 's':
        if (started) ++line;
        started = true;
        written = 0;
        path.startFarTimeline(c.a);
        break;
      case 'a':
        started = true;
        path.appendFar(lines[line].samples.data() + written, size_t(c.a));
        written += size_t(c.a);
        break;
      case 'b':
        path.farStarting(c.a);
        break;
      case 'e':
        path.farStopped(c.a ? std::optional<int64_t>(c.b) : std::nullopt);
        break;
      case 't':
        path.timing(c.a, c.b != 0);
        break;
      case 'c':
        if (c.b == 0) std::fill_n(run.near.begin() + ptrdiff_t(captured), c.a, 0.0f);
        path.capture(c.b ? run.near.data() + captured : nullptr, size_t(c.a), run.out, &run.plain);
        captured += size_t(c.a);
        break;
      case 'r':
        path.reset();
        break;
      case 'd':
        path.dropNear();
        break;
      default:
        break;
    }
  }
  run.out.resize(total, 0.0f);
  run.moves = path.moves();
  return run;
}

EchoFigures echoFigures(const SimRun& run) {
  const Frames f = framesOf(run);
  const auto free = voiceFree(f);
  EchoFigures r;
  double echo = 0, out = 0, noise = 0;
  std::vector<double> outs;
  for (size_t k = 0; k < f.echo.size(); ++k) {
    // (Frames of a muted microphone hold neither.)
    if (!free[k] || f.echo[k] <= f.noise[k]) continue;
    echo += f.echo[k];
    out += f.out[k];
    noise += f.noise[k];
    outs.push_back(f.out[k]);
  }
  if (outs.empty()) return r;
  const double n = double(outs.size());
  r.seconds = n * kStep / kSimRate;
  r.echoDb = dbOf(echo / n);
  r.outDb = dbOf(out / n);
  r.noiseDb = dbOf(noise / n);
  r.reductionDb = dbOf(echo) - dbOf(std::max(out - noise, 0.1 * noise));
  std::sort(outs.begin(), outs.end());
  r.loudOutDb = dbOf(outs[size_t(0.99 * (n - 1))]);
  return r;
}

std::vector<float> echoOnlyOutput(const SimRun& run) {
  const Frames f = framesOf(run);
  const auto free = voiceFree(f);
  std::vector<float> joined;
  size_t first = f.echo.size(), last = 0;
  for (size_t k = 0; k < f.echo.size(); ++k)
    if (f.echo[k] >= f.noise[k]) {
      first = std::min(first, k);
      last = k;
    }
  for (size_t k = first; k < std::min(f.echo.size(), last + 100); ++k)
    if (free[k])
      joined.insert(joined.end(), run.out.begin() + ptrdiff_t(k * kStep),
                    run.out.begin() + ptrdiff_t((k + 1) * kStep));
  return joined;
}

VoiceFigures voiceFigures(const SimRun& run, const SimVoice& voice) {
  const Frames f = framesOf(run);
  VoiceFigures r;
  const size_t start = size_t(voice.startSeconds * kSimRate) / kStep;
  const size_t firstEnd = start + size_t(1.5 * kSimRate) / kStep;
  double alone = 0, out = 0, firstAlone = 0, firstOut = 0;
  size_t n = 0;
  for (size_t k = 0; k < f.voice.size(); ++k) {
    if (f.voice[k] < 3 * f.noise[k]) continue;
    alone += f.voice[k] + f.noise[k];
    // The preprocessor hands a frame on one frame late.
    out += k + 1 < f.out.size() ? f.out[k + 1] : 0.0;
    ++n;
    if (k < firstEnd) {
      firstAlone += f.voice[k] + f.noise[k];
      firstOut += k + 1 < f.out.size() ? f.out[k + 1] : 0.0;
    }
  }
  if (n == 0) return r;
  r.aloneDb = dbOf(alone / double(n));
  r.outDb = dbOf(out / double(n));
  r.firstDb = dbOf(firstOut) - dbOf(firstAlone);
  // The first words: from the first frame within 30 dB of the voice's
  // loudest (a recording's own hiss comes before it), the frames the path
  // let out 10 dB or more below the voice.
  const double loudest = *std::max_element(f.voice.begin() + ptrdiff_t(start), f.voice.end());
  size_t onset = start;
  while (onset < f.voice.size() && f.voice[onset] < loudest / 1000) ++onset;
  const size_t onsetEnd = std::min(f.voice.size(), onset + size_t(0.3 * kSimRate) / kStep);
  // A frame where the voice stands 10 dB above the noise, let out 10 dB or
  // more below it (the preprocessor hands a frame on one frame late).
  auto clear = [&](size_t k) { return f.voice[k] >= 10 * f.noise[k]; };
  auto lost = [&](size_t k) {
    return (k + 1 < f.out.size() ? f.out[k + 1] : 0.0) < f.voice[k] / 10;
  };
  r.onsetLost = 0;
  for (size_t k = onset; k < onsetEnd; ++k)
    if (clear(k) && lost(k)) ++r.onsetLost;
  size_t heard = 0, later = 0;
  for (size_t k = onsetEnd; k < f.voice.size(); ++k)
    if (clear(k)) {
      ++heard;
      if (lost(k)) ++later;
    }
  if (heard > 0) r.laterLost = double(later) / double(heard);
  return r;
}

}  // namespace brevalo::test
