// Turns an echo trace (BREVALO_ECHO_TRACE) into a timing fixture for the
// offline tests: the sound server's calls into the echo path in their order,
// with how many samples each carried but not the samples (only whether the
// far end sounded), and the echo's true place, found from the traced
// waveforms: from capture sample P on, the microphone heard far index P + K.
// The tests play their own voice on those calls; the room is theirs.
//
//   echo_fixture TRACE SECONDS [FROM] > FIXTURE
//
// SECONDS: the capture time kept, from the first new far timeline at or
// after FROM seconds (default: from the start).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/echo_delay.h"
#include "platform/echo_path.h"
#include "trace_in.h"

namespace {

using brevalo::EchoPath;

struct Call {
  EchoPath::Call kind;
  int64_t a = 0, b = 0;
  uint32_t n = 0;
  bool sounding = false;  // appendFar: any sample above -60 dBFS
  bool hasSamples = true;
  int64_t at = 0;  // capture samples before it
};

struct Timeline {
  int64_t base = 0;
  std::vector<float> samples;
  float at(int64_t index) const {
    const int64_t k = index - base;
    return k >= 0 && k < int64_t(samples.size()) ? samples[size_t(k)] : 0.0f;
  }
};

// Where the truth is looked for: windows this long, every kEvery, from
// 100 ms before to 300 ms after the server's estimate, kept if the match is
// clear.
constexpr size_t kWindow = EchoPath::kRate * 4 / 10;
constexpr int64_t kEvery = EchoPath::kRate / 2;
constexpr int kBefore = EchoPath::kRate / 10;
constexpr int kAfter = EchoPath::kRate * 3 / 10;
constexpr double kClear = 0.6;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: echo_fixture TRACE SECONDS [FROM] > FIXTURE\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const auto keep = int64_t(std::atof(argv[2]) * EchoPath::kRate);
  const auto from = int64_t(argc == 4 ? std::atof(argv[3]) * EchoPath::kRate : 0);
  int64_t origin = -1;  // capture samples before the first call kept
  std::vector<Call> calls;
  std::vector<float> near;
  std::vector<Timeline> timelines;
  // For each capture call: where it starts, the timeline then, and the
  // server's last estimate (far index, capture position it was given at).
  struct Estimate {
    int64_t farIndex, at;
    size_t timeline;
  };
  std::vector<std::pair<int64_t, Estimate>> estimates;
  for (bench::TraceRecord r; bench::readTraceRecord(in, r);) {
    const std::vector<float>& samples = r.samples;
    Call c;
    c.kind = r.kind;
    c.a = r.a;
    c.b = r.b;
    c.n = r.n;
    c.hasSamples = r.hasSamples;
    c.at = int64_t(near.size());
    if (origin < 0 && c.at >= from && (from == 0 || c.kind == EchoPath::Call::startFar))
      origin = c.at;
    if (c.kind == EchoPath::Call::capture && origin >= 0 && c.at >= origin + keep) break;
    switch (c.kind) {
      case EchoPath::Call::startFar:
        timelines.push_back({c.a, {}});
        break;
      case EchoPath::Call::appendFar:
        if (timelines.empty()) timelines.push_back({0, {}});
        timelines.back().samples.insert(timelines.back().samples.end(), samples.begin(),
                                        samples.end());
        c.sounding = std::any_of(samples.begin(), samples.end(),
                                 [](float v) { return std::fabs(v) > 1e-3f; });
        break;
      case EchoPath::Call::timing:
        if (!timelines.empty())
          estimates.push_back(
              {int64_t(near.size()), {c.a, int64_t(near.size()), timelines.size() - 1}});
        break;
      case EchoPath::Call::capture:
        near.insert(near.end(), samples.begin(), samples.end());
        break;
      default:
        break;
    }
    calls.push_back(c);
  }
  std::fclose(in);

  if (origin < 0) {
    std::fprintf(stderr, "nothing to keep\n");
    return 1;
  }
  std::printf("# echo timing fixture from %s, %s s from %.1f s\n", argv[1], argv[2],
              double(origin) / EchoPath::kRate);
  // The first call kept: the new timeline that starts the excerpt.
  size_t firstKept = 0;
  while (firstKept < calls.size() && calls[firstKept].at < origin) ++firstKept;
  if (from > 0)
    while (firstKept < calls.size() && calls[firstKept].kind != EchoPath::Call::startFar)
      ++firstKept;
  // The truth: near[p + i] holds far[estimate(p) + i - lag].
  size_t e = 0;
  for (int64_t p = 0; p + int64_t(kWindow) <= int64_t(near.size()); p += kEvery) {
    while (e + 1 < estimates.size() && estimates[e + 1].first <= p) ++e;
    if (estimates.empty() || estimates[e].first > p) continue;
    const Estimate& est = estimates[e].second;
    const Timeline& line = timelines[est.timeline];
    const int64_t guess = est.farIndex + (p - est.at);
    std::vector<float> far(kWindow + size_t(kBefore + kAfter));
    for (size_t j = 0; j < far.size(); ++j) far[j] = line.at(guess - kAfter + int64_t(j));
    double match = 0;
    const auto lag =
        brevalo::waveformLag(near.data() + p, kWindow, far.data(), -kBefore, kAfter, &match);
    if (lag && match >= kClear && p >= origin)
      std::printf("L %lld %lld\n", (long long)(p - origin),
                  (long long)(guess - *lag - (p - origin)));
  }
  for (size_t i = firstKept; i < calls.size(); ++i) {
    const Call& c = calls[i];
    switch (c.kind) {
      case EchoPath::Call::startFar:
        std::printf("s %lld\n", (long long)c.a);
        break;
      case EchoPath::Call::appendFar:
        std::printf("a %u %d\n", c.n, c.sounding ? 1 : 0);
        break;
      case EchoPath::Call::farStarting:
        std::printf("b %lld\n", (long long)c.a);
        break;
      case EchoPath::Call::farStopped:
        std::printf("e %lld %lld\n", (long long)c.a, (long long)c.b);
        break;
      case EchoPath::Call::timing:
        std::printf("t %lld %lld\n", (long long)c.a, (long long)c.b);
        break;
      case EchoPath::Call::capture:
        std::printf("c %u %d\n", c.n, c.hasSamples ? 1 : 0);
        break;
      case EchoPath::Call::reset:
        std::printf("r\n");
        break;
      case EchoPath::Call::dropNear:
        std::printf("d\n");
        break;
    }
  }
  return 0;
}
