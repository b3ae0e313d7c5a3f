#pragma once
// A room and a sound server, simulated, around the echo path: the own voice
// plays on a far timeline with the faults real servers show (timing
// estimates that jitter and wander, capture in bursts, underruns, a clock
// that drifts, pauses, a stream stopped and started anew), is heard back
// through a room (delay, reverberation, gain, a noise floor), maybe with
// another voice, and the path's output is kept beside what went into the
// microphone. Deterministic for a given seed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/echo_canceller.h"
#include "platform/echo_path.h"

namespace brevalo::test {

constexpr int kSimRate = 16000;

// German espeak-ng speech of the text from the product's synthesiser, at
// 16 kHz; rendered once per text.
const std::vector<float>& ownVoice(const std::string& text);

struct SimRoom {
  double delayMs = 10;    // speaker (as the server's timing has it) to microphone
  double gainDb = -6;     // the direct echo against the far end
  double reverbMs = 200;  // the diffuse tail's decay by 60 dB; 0: none
  double noiseDb = -65;   // the microphone's noise floor, dBFS (white)
};

struct SimServer {
  // Each timing estimate is off by up to jitterMs either way at random, plus
  // a slow wander of up to wanderMs (PipeWire's reports drift so within an
  // utterance).
  double jitterMs = 2;
  double wanderMs = 0;
  // Capture stalls for burstSeconds every burstEverySeconds and then comes
  // all at once; 0: a 20 ms fragment every 20 ms.
  double burstSeconds = 0;
  double burstEverySeconds = 6;
  double driftPpm = 0;  // the playback clock against the capture clock
  // Playback stalls (seconds into each utterance's audio, milliseconds).
  std::vector<std::pair<double, double>> underruns;
  // The echo falls silent and comes back that much later, unseen by the
  // timing (seconds into the scene, milliseconds): a loopback or a device
  // that drops out under load.
  std::vector<std::pair<double, double>> echoGaps;
  // The capture loses whole server cycles (seconds into the scene, samples),
  // unseen by the timing: the echo comes that much earlier from then on, as
  // on PipeWire on a quiet machine. Negative: cycles gained, the echo
  // comes later.
  std::vector<std::pair<double, int>> captureSlips;
  unsigned seed = 1;
};

struct SimUtterance {
  const std::vector<float>* audio = nullptr;
  double startSeconds = 0;
  // Plays on a new stream (the one before is stopped here, if still
  // playing); else on the stream before, which has run dry.
  bool newStream = false;
};

struct SimVoice {
  std::vector<float> audio;
  double startSeconds = 0;
  double gainDb = 0;
};

struct SimScene {
  SimRoom room;
  SimServer server;
  std::vector<SimUtterance> utterances;
  std::optional<SimVoice> voice;
  double seconds = 30;
  // The microphone is muted (exact zeros) for this long from the start.
  double mutedSeconds = 0;
};

struct SimRun {
  // On the capture timeline, sample for sample.
  std::vector<float> echo, voice, noise, near, out;
  // What the path let out before any of it was taken for echo and replaced.
  std::vector<float> plain;
  EchoPath::Moves moves;
  // The same run, with that in place of what was let out.
  SimRun plainRun() const {
    SimRun run = *this;
    run.out = plain;
    return run;
  }
};

SimRun simulate(const SimScene& scene, const EchoSettings& settings = {});

// A sound server's calls recorded on a live server (bench/echo_fixture),
// played again with the own voice given on the far end and the room given
// around the echo's true place that the fixture holds (the room's delay is
// in that place already). Empty when the fixture cannot be read.
SimRun replayTiming(const std::string& fixture, const SimRoom& room,
                    const std::vector<float>& ownVoice, const EchoSettings& settings = {});

// Measures on 10 ms frames.
struct EchoFigures {
  double echoDb = -200;     // the echo alone where it sounds and nobody talks
  double outDb = -200;      // what the path let out there
  double noiseDb = -200;    // the noise floor alone there
  double reductionDb = 0;   // echo against what was let out above the noise
  double loudOutDb = -200;  // the 99th percentile frame let out there
  double seconds = 0;       // length of those stretches
};
EchoFigures echoFigures(const SimRun& run);
// The frames of the output where only the echo (and noise) sounds, joined.
std::vector<float> echoOnlyOutput(const SimRun& run);

struct VoiceFigures {
  double aloneDb = -200;  // the voice alone over the frames where it sounds
  double outDb = -200;    // the output over those frames
  double firstDb = -200;  // the output over the voice's first 1.5 s, against the voice
  // Of the 30 frames (10 ms) from the voice's first sound, those let out
  // 10 dB or more below it.
  int onsetLost = 30;
  // Of the voice's later frames that stand 10 dB above the noise, the share
  // let out 10 dB or more below it.
  double laterLost = 1;
};
VoiceFigures voiceFigures(const SimRun& run, const SimVoice& voice);

}  // namespace brevalo::test
