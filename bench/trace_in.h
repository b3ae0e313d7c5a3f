#pragma once
// Reads the records of an echo trace (EchoPath::traceTo), shared by the
// bench tools that replay or condense one.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/echo_path.h"

namespace bench {

struct TraceRecord {
  brevalo::EchoPath::Call kind{};
  int64_t a = 0, b = 0;
  uint32_t n = 0;
  bool hasSamples = false;
  std::vector<float> samples;  // n of them; zeros when the call carried none
};

// False at the end of the file or on a cut-off record.
inline bool readTraceRecord(std::FILE* in, TraceRecord& r) {
  uint8_t kind = 0, hasSamples = 0;
  if (std::fread(&kind, 1, 1, in) != 1 || std::fread(&r.a, sizeof r.a, 1, in) != 1 ||
      std::fread(&r.b, sizeof r.b, 1, in) != 1 || std::fread(&r.n, sizeof r.n, 1, in) != 1 ||
      std::fread(&hasSamples, 1, 1, in) != 1)
    return false;
  r.kind = brevalo::EchoPath::Call(kind);
  r.hasSamples = hasSamples != 0;
  r.samples.assign(r.n, 0.0f);
  return !r.hasSamples || std::fread(r.samples.data(), sizeof(float), r.n, in) == r.n;
}

}  // namespace bench
