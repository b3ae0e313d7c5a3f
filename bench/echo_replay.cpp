// Replays an echo trace (written by the program when BREVALO_ECHO_TRACE names
// a file) through a fresh echo path, so that a session seen on a live sound
// server can be studied and mended offline. Writes near.wav (the microphone),
// far.wav (what was played) and out.wav (what the recogniser got) into DIR,
// and prints the path's events and levels every 0.5 s.
//
//   echo_replay TRACE DIR

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/echo_path.h"
#include "trace_in.h"
#include "wav_out.h"

namespace {

using brevalo::EchoPath;

// Mean power of s[from, from + n) in decibels, where a constant 1.0 gives 0 dB. The added 1e-12
// keeps log10 away from zero, so digital silence prints as -120 dB. The caller must keep from + n
// within s and n above zero.
double dB(const std::vector<float>& s, size_t from, size_t n) {
  double e = 0;
  for (size_t i = from; i < from + n; ++i) e += double(s[i]) * s[i];
  return 10.0 * std::log10(e / double(n) + 1e-12);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: echo_replay TRACE DIR\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  EchoPath path;
  std::vector<float> near, far, out, plain;
  // Time is counted in microphone samples replayed so far, so it advances only with capture
  // records; events between two captures print the same time.
  auto at = [&] { return double(near.size()) / EchoPath::kRate; };
  // Records go to the one path strictly in file order, since its state carries over from call to
  // call. A cut-off last record ends the loop just as the end of the file does, and what was
  // replayed before it is still written.
  for (bench::TraceRecord r; bench::readTraceRecord(in, r);) {
    const int64_t a = r.a, b = r.b;
    const uint32_t n = r.n;
    const bool hasSamples = r.hasSamples;
    const std::vector<float>& samples = r.samples;
    switch (r.kind) {
      case EchoPath::Call::startFar:
        std::printf("%7.2f s  new far timeline from %lld\n", at(), (long long)a);
        path.startFarTimeline(a);
        break;
      case EchoPath::Call::appendFar:
        // readTraceRecord sizes samples to n even when the record carried none, so n floats can be
        // read here.
        path.appendFar(samples.data(), n);
        far.insert(far.end(), samples.begin(), samples.end());
        break;
      case EchoPath::Call::farStarting:
        std::printf("%7.2f s  far starting at %lld\n", at(), (long long)a);
        path.farStarting(a);
        break;
      case EchoPath::Call::farStopped:
        std::printf("%7.2f s  far stopped\n", at());
        // For this call a is only a flag: non-zero means b holds a value to pass on, zero means
        // there was none.
        path.farStopped(a ? std::optional<int64_t>(b) : std::nullopt);
        break;
      case EchoPath::Call::timing:
        path.timing(a, b != 0);
        break;
      case EchoPath::Call::capture: {
        // Taken before capture() so that the counters can be compared afterwards; a line is
        // printed only if one of them moved.
        const EchoPath::Moves before = path.moves();
        // A capture without samples is replayed as a null pointer, while near still grows by n
        // zeros and the clock stays in step.
        path.capture(hasSamples ? samples.data() : nullptr, n, out, &plain);
        near.insert(near.end(), samples.begin(), samples.end());
        const EchoPath::Moves& m = path.moves();
        if (m.restart != before.restart || m.waveform != before.waveform ||
            m.envelope != before.envelope || m.slip != before.slip || m.follow != before.follow)
          std::printf(
              "%7.2f s  moves %d/%d/%d/%d/%d (restart/waveform/envelope/slip/follow), offset "
              "%lld\n",
              at(), m.restart, m.waveform, m.envelope, m.slip, m.follow,
              (long long)path.farOffset());
        break;
      }
      case EchoPath::Call::reset:
        std::printf("%7.2f s  reset\n", at());
        path.reset();
        break;
      case EchoPath::Call::dropNear:
        path.dropNear();
        break;
    }
  }
  std::fclose(in);
  const size_t half = EchoPath::kRate / 2;
  // The shorter signal sets the end, so dB() stays inside both; a remainder under half a second is
  // not printed.
  for (size_t i = 0; i + half <= std::min(near.size(), out.size()); i += half)
    std::printf("%7.2f s  near %6.1f dB, out %6.1f dB\n", double(i) / EchoPath::kRate,
                dB(near, i, half), dB(out, i, half));
  const bool written = bench::writeWav16(dir + "/near.wav", near, EchoPath::kRate) &&
                       bench::writeWav16(dir + "/far.wav", far, EchoPath::kRate) &&
                       bench::writeWav16(dir + "/out.wav", out, EchoPath::kRate) &&
                       bench::writeWav16(dir + "/plain.wav", plain, EchoPath::kRate);
  return written ? 0 : 1;
}
