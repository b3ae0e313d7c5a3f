// The canceller alone, on real speech: the far end is one reader, the
// microphone hears it 50 ms later at half the amplitude (a loud laptop),
// sometimes with another reader talking over it.

#include "platform/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/audio_file.h"
#include "platform/echo_delay.h"
#include "support/wav.h"

namespace brevalo::test {
namespace {

const std::string kLibrivox = BREVALO_TESTDATA_DIR "/librivox/";
constexpr size_t kRate = EchoCanceller::kRate;
constexpr size_t kFrame = EchoCanceller::kFrame;

std::vector<float> clips(std::initializer_list<const char*> names) {
  std::vector<float> out;
  for (const char* name : names) {
    auto w = readWav(kLibrivox + name + ".wav");
    EXPECT_TRUE(w && w->sampleRate == kRate);
    if (!w) continue;
    const auto m = w->mono();
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// The microphone is open for a while before the system first speaks, and the
// user interrupts a little after it has begun.
constexpr size_t kQuiet = kRate * 2;
constexpr size_t kUserAfter = kRate * 3 / 2;

struct Room {
  std::vector<float> far, echo, user, near;
};

// A small speaker driven hard: its echo is not a linear copy, and the
// filter leaves some of it.
float loudspeaker(float x) { return std::tanh(6.0f * x) / 6.0f; }

Room room(bool userTalks, size_t userAfter = kUserAfter, float (*speaker)(float) = nullptr,
          float userGain = 1.0f) {
  Room r;
  r.far.assign(kQuiet, 0.0f);
  const auto speech = clips(
      {"sense_and_sensibility_01_austen_64kb-0870", "sense_and_sensibility_01_austen_64kb-0880"});
  r.far.insert(r.far.end(), speech.begin(), speech.end());
  r.echo.assign(r.far.size(), 0.0f);
  const size_t delay = kRate * 50 / 1000;
  for (size_t i = delay; i < r.far.size(); ++i)
    r.echo[i] = 0.5f * (speaker ? speaker(r.far[i - delay]) : r.far[i - delay]);
  r.user.assign(r.far.size(), 0.0f);
  if (userTalks) {
    const auto u = clips({"sense_and_sensibility_01_austen_64kb-0920"});
    for (size_t i = 0; kQuiet + userAfter + i < r.user.size() && i < u.size(); ++i)
      r.user[kQuiet + userAfter + i] = userGain * u[i];
  }
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  r.near.resize(r.far.size());
  for (size_t i = 0; i < r.near.size(); ++i) r.near[i] = r.echo[i] + r.user[i] + noise(random);
  return r;
}

std::vector<float> cancel(const Room& r, const EchoSettings& settings) {
  EchoCanceller canceller(settings);
  EXPECT_TRUE(canceller.ok());
  // Appended, the output stays sample for sample beside the microphone.
  std::vector<float> out;
  for (size_t i = 0; i + kFrame <= r.near.size(); i += kFrame)
    canceller.process(r.near.data() + i, r.far.data() + i, out);
  out.resize(r.near.size(), 0.0f);
  return out;
}

EchoSettings withoutGuard() {
  EchoSettings s;
  s.learnMs = 0;
  return s;
}

EchoSettings withoutGate() {
  EchoSettings s;
  s.residualGapDb = 0;
  return s;
}

// What of the output is the user's, from `from` to `to`: its correlation with
// the user's own signal, against how much of the user was there. The
// preprocessor delays by one frame.
double keptOf(const Room& r, const std::vector<float>& out, size_t from, size_t to) {
  double best = 0;
  for (size_t lag : {size_t(0), kFrame}) {
    double cross = 0, userEnergy = 0;
    for (size_t i = from; i < to; ++i) {
      cross += double(out[i + lag]) * r.user[i];
      userEnergy += double(r.user[i]) * r.user[i];
    }
    best = std::max(best, cross / userEnergy);
  }
  return best;
}

TEST(EchoCancellerLearning, TheFirstSecondsOfTheEchoAreMutedToo) {
  const Room r = room(false);
  const size_t learning = kQuiet + kRate * 3;
  const double echoDb = energyDb(r.near, kQuiet, learning);
  // The guard alone: in a room where the microphone never hears a plain copy
  // of the far end, nothing else mutes the echo while the filter learns.
  // Without the guard the residue gate would run from the start, and its
  // rule on the echo expected from the far end takes much of it too.
  EchoSettings guardOnly, neither = withoutGuard();
  guardOnly.muteEchoOnly = neither.muteEchoOnly = false;
  neither.residualGapDb = 0;
  const double guarded = echoDb - energyDb(cancel(r, guardOnly), kQuiet, learning);
  const double unguarded = echoDb - energyDb(cancel(r, neither), kQuiet, learning);
  const double all = echoDb - energyDb(cancel(r, EchoSettings{}), kQuiet, learning);
  std::printf("first 3 s: %.1f dB removed by the guard, %.1f dB without it, %.1f dB with all\n",
              guarded, unguarded, all);
  EXPECT_GE(guarded, 20.0);
  EXPECT_GE(guarded, unguarded + 8.0);
  EXPECT_GE(all, guarded);
  // Later the filter does the work, with or without the guard.
  const double laterDb = energyDb(r.near, learning);
  EXPECT_GE(laterDb - energyDb(cancel(r, EchoSettings{}), learning), 20.0);
}

TEST(EchoCancellerLearning, TheUserTalkingOverTheEchoIsKept) {
  const Room r = room(true);
  const size_t learning = kQuiet + kRate * 4;
  const double kept = keptOf(r, cancel(r, EchoSettings{}), kQuiet, learning);
  std::printf("user's speech kept while learning: %.2f, %.2f without the guard\n", kept,
              keptOf(r, cancel(r, withoutGuard()), kQuiet, learning));
  EXPECT_GE(kept, 0.6);
}

// How far the loud frames stand above the typical one (dB): the 95th
// percentile of the frame energies against their median.
double burstsDb(const std::vector<float>& signal, size_t from) {
  std::vector<double> frames;
  for (size_t i = from; i + kFrame <= signal.size(); i += kFrame) {
    const std::vector<float> frame(signal.begin() + long(i), signal.begin() + long(i + kFrame));
    frames.push_back(energyDb(frame, 0));
  }
  std::sort(frames.begin(), frames.end());
  return frames[frames.size() * 95 / 100] - frames[frames.size() / 2];
}

// Once learnt, what the filter leaves of the echo is quiet, but in a quiet
// room it still comes and goes with the speech, and a recogniser takes it
// for words: it is replaced by the room's noise.
TEST(EchoCancellerResidue, WhatTheFilterLeavesBecomesTheRoomsNoise) {
  const Room r = room(false, kUserAfter, loudspeaker);
  const size_t learnt = kQuiet + kRate * 5;
  const double noiseDb = energyDb(r.near, 0, kQuiet);
  const auto gated = cancel(r, EchoSettings{});
  const auto ungated = cancel(r, withoutGate());
  std::printf(
      "after learning: %.1f dB with bursts of %.1f dB, %.1f / %.1f dB without the gate; "
      "noise %.1f dB\n",
      energyDb(gated, learnt), burstsDb(gated, learnt), energyDb(ungated, learnt),
      burstsDb(ungated, learnt), noiseDb);
  EXPECT_LE(burstsDb(gated, learnt), 3.0);
  EXPECT_GE(burstsDb(ungated, learnt), burstsDb(gated, learnt) + 3.0);
  EXPECT_LE(energyDb(gated, learnt), noiseDb + 3.0);
  EXPECT_GE(energyDb(gated, learnt), noiseDb - 8.0);  // noise, not a hole
}

// When the own voice ends, the room's noise goes on as it was: a stretch
// pressed below it (the preprocessor's suppression fading out), and the noise
// coming back after it, is heard by the recogniser as the start of speech (a
// one-word sentence at the noise's level, after most own utterances on
// PipeWire).
TEST(EchoCancellerResidue, TheRoomsNoiseGoesOnWhenTheFarEndStops) {
  Room r = room(false, kUserAfter, loudspeaker);
  const size_t end = r.far.size();
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (size_t i = 0; i < kRate * 3; ++i) {
    r.far.push_back(0.0f);
    r.near.push_back(noise(random));
  }
  const auto out = cancel(r, EchoSettings{});
  const double noiseDb = energyDb(r.near, 0, kQuiet);
  // 50 ms steps, from the end of the echo to well after it.
  constexpr size_t kStep = kRate / 20;
  double lowest = 0;
  for (size_t i = end + kRate / 10; i + kStep <= end + kRate * 2; i += kStep)
    lowest = std::min(lowest, energyDb(out, i, i + kStep) - noiseDb);
  std::printf("after the echo: the quietest 50 ms %.1f dB from the noise\n", lowest);
  EXPECT_GE(lowest, -4.0);
}

// Lowered, the echo of the first seconds is still speech to a recogniser in
// a quiet room: away from the user's speech it becomes the room's noise.
TEST(EchoCancellerLearning, TheEchoWhileLearningBecomesTheRoomsNoise) {
  const Room r = room(false);
  const size_t from = kQuiet + kRate / 2, learning = kQuiet + kRate * 3;
  const std::vector<float> out = cancel(r, EchoSettings{});
  const std::vector<float> learnt(out.begin() + long(from), out.begin() + long(learning));
  const double noiseDb = energyDb(r.near, 0, kQuiet);
  std::printf("while learning: %.1f dB with bursts of %.1f dB; noise %.1f dB\n",
              energyDb(learnt, 0), burstsDb(learnt, 0), noiseDb);
  EXPECT_LE(burstsDb(learnt, 0), 3.0);
  EXPECT_LE(energyDb(learnt, 0), noiseDb + 3.0);
}

// A microphone muted at first gives exact zeros: that is not the room's noise.
// Once it is back, the echo is replaced by the room's noise as ever, not by
// holes of digital silence (the recogniser hears those as well as the echo,
// and a listener would take the output for a dead microphone), nor by the
// frame it came back in, mostly zeros (the recogniser decoded "yeah" in
// the clicks it made). Unmuted on a frame's edge and within a frame.
TEST(EchoCancellerLearning, AMutedStartIsNotTheRoomsNoise) {
  for (const size_t unmuted : {kQuiet / 2, kQuiet / 2 + 137}) {
    Room r = room(false);
    std::fill(r.near.begin(), r.near.begin() + long(unmuted), 0.0f);
    const std::vector<float> out = cancel(r, EchoSettings{});
    const size_t from = kQuiet + kRate / 2, learning = kQuiet + kRate * 3;
    const std::vector<float> learnt(out.begin() + long(from), out.begin() + long(learning));
    const double noiseDb = energyDb(r.near, kQuiet / 2 + kFrame, kQuiet);
    size_t silent = 0;
    for (size_t i = 0; i + kFrame <= learnt.size(); i += kFrame)
      silent += std::all_of(learnt.begin() + long(i), learnt.begin() + long(i + kFrame),
                            [](float x) { return std::fabs(x) < 1e-6f; })
                    ? 1
                    : 0;
    std::printf("unmuted at %zu: %.1f dB while learning, noise %.1f dB\n", unmuted,
                energyDb(learnt, 0), noiseDb);
    EXPECT_EQ(silent, 0u) << "frames of digital silence while the echo was being learnt";
    EXPECT_GE(energyDb(learnt, 0), noiseDb - 3.0) << unmuted;
    EXPECT_LE(energyDb(learnt, 0), noiseDb + 3.0) << unmuted;
  }
}

TEST(EchoCancellerResidue, TheUserTalkingOverTheLearntEchoIsKept) {
  const size_t userAfter = kRate * 6;
  // Louder than the echo, and about as loud as it.
  for (float gain : {1.0f, 0.35f}) {
    const Room r = room(true, userAfter, nullptr, gain);
    const size_t from = kQuiet + userAfter, to = r.near.size() - kFrame;
    const auto gated = cancel(r, EchoSettings{}), ungated = cancel(r, withoutGate());
    const double kept = keptOf(r, gated, from, to), all = keptOf(r, ungated, from, to);
    // The start is where the user's first words are, and where the echo
    // alone was heard just before.
    const double start = keptOf(r, gated, from, from + kRate);
    const double allStart = keptOf(r, ungated, from, from + kRate);
    std::printf(
        "user at %.2f: speech kept after learning: %.2f, %.2f without the gate; "
        "first second %.2f, %.2f without the gate\n",
        gain, kept, all, start, allStart);
    EXPECT_GE(kept, 0.9 * all) << gain;
    EXPECT_GE(start, 0.8 * allStart) << gain;
  }
}

// Beside what it lets out, the canceller gives the same frames as they were
// before the gate replaced any of them, for the recogniser to decode again
// once it is sure the user talked over the far end: the user's first second
// over the learnt echo, which the gate cuts into, is there as it is without
// the gate.
TEST(EchoCancellerPlain, KeepsWhatTheGateReplaced) {
  const size_t userAfter = kRate * 6;
  const Room r = room(true, userAfter, nullptr, 0.35f);
  EchoCanceller canceller;
  std::vector<float> out, plain;
  for (size_t i = 0; i + kFrame <= r.near.size(); i += kFrame)
    canceller.process(r.near.data() + i, r.far.data() + i, out, &plain);
  ASSERT_EQ(plain.size(), out.size());
  out.resize(r.near.size(), 0.0f);
  plain.resize(r.near.size(), 0.0f);
  const size_t from = kQuiet + userAfter;
  const double allStart = keptOf(r, cancel(r, withoutGate()), from, from + kRate);
  const double start = keptOf(r, out, from, from + kRate);
  const double plainStart = keptOf(r, plain, from, from + kRate);
  std::printf("user's first second kept: %.2f, before the gate %.2f, without the gate %.2f\n",
              start, plainStart, allStart);
  EXPECT_GE(plainStart, 0.95 * allStart);
  EXPECT_GT(plainStart, start);
}

// The engine trusts a filter that removes the echo over its own timing of
// the streams, so the filter must say soon when the far end it is given no
// longer matches the echo (here read 20 ms later from a point on).
TEST(EchoCancellerPath, SaysWhenTheFarEndNoLongerMatchesTheEcho) {
  const Room r = room(false);
  const size_t learnt = kQuiet + kRate * 5, jump = kQuiet + kRate * 8;
  const size_t shift = kRate * 20 / 1000;
  EchoCanceller canceller;
  std::vector<float> out;
  size_t frames = 0, cancelling = 0, lostAfter = 0;
  for (size_t i = 0; i + shift + kFrame <= r.near.size(); i += kFrame) {
    canceller.process(r.near.data() + i, r.far.data() + (i >= jump ? i + shift : i), out);
    if (i >= learnt && i < jump) {
      ++frames;
      cancelling += canceller.cancelling() ? 1 : 0;
    }
    if (i >= jump && lostAfter == 0 && !canceller.cancelling()) lostAfter = i - jump + kFrame;
  }
  std::printf("cancelling in %zu of %zu frames; lost %.2f s after the shift\n", cancelling, frames,
              double(lostAfter) / kRate);
  EXPECT_GE(cancelling, frames * 95 / 100);
  ASSERT_GT(lostAfter, 0u);
  EXPECT_LE(lostAfter, kRate * 3 / 10);
}

// When the echo's path moves by a few milliseconds (a device's buffer), the
// filter removes next to nothing for a second or more while it learns the
// path again, and what it leaves looks like the user talking over the echo.
// With nobody talking it must still not come through; with the user talking
// their words must.
std::vector<float> cancelAcrossAMove(const Room& r, size_t at, long shift,
                                     const EchoSettings& settings = {}) {
  EchoCanceller canceller(settings);
  std::vector<float> out;
  for (size_t i = 0; i + size_t(std::max(shift, 0L)) + kFrame <= r.near.size(); i += kFrame)
    canceller.process(r.near.data() + i, r.far.data() + (i >= at ? size_t(long(i) + shift) : i),
                      out);
  out.resize(r.near.size(), 0.0f);
  return out;
}

TEST(EchoCancellerPath, AnEchoTheFilterLostIsNotLetThrough) {
  const size_t move = kQuiet + kRate * 6, after = move + kRate * 2;
  const Room alone = room(false);
  const Room talking = room(true, move - kQuiet + kRate / 2);
  const size_t userFrom = move + kRate / 2, userTo = talking.near.size() - kFrame;
  for (int shiftMs : {20, 5, -10}) {
    const long shift = long(kRate) * shiftMs / 1000;
    const double removed = energyDb(alone.near, move, after) -
                           energyDb(cancelAcrossAMove(alone, move, shift), move, after);
    const double kept = keptOf(talking, cancelAcrossAMove(talking, move, shift), userFrom, userTo);
    const double ungated =
        keptOf(talking, cancelAcrossAMove(talking, move, shift, withoutGate()), userFrom, userTo);
    std::printf(
        "path moved by %d ms: %.1f dB removed in the 2 s after; user talking: %.2f kept, "
        "%.2f without the gate\n",
        shiftMs, removed, kept, ungated);
    EXPECT_GE(removed, 20.0) << shiftMs << " ms";
    EXPECT_GE(kept, 0.9 * ungated) << shiftMs << " ms";
  }
}

// Recorded on the PipeWire rig beside two busy loops: the microphone and the
// far end as the canceller got them (left and right), 5.9 s of the own
// voice, then the start of the next utterance, 0.48 s into which the echo
// came one server cycle earlier for 40 ms and went back. The filter had been
// cancelling it; it adapted on the jump, let the echo through for a quarter
// of a second, and the own voice was taken for the user's ("but but").
TEST(EchoCancellerPath, AnEchoThatJumpsForAMomentIsNotLetThrough) {
  auto file = openAudioFile(BREVALO_SOURCE_DIR "/tests/fixtures/echo_jump_and_back.flac");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->processingFormat().channelCount, 2u);
  auto buffer = PcmBuffer::make(file->processingFormat(), 16384);
  std::vector<float> near, far;
  while (file->read(*buffer) && buffer->frameLength() > 0) {
    near.insert(near.end(), buffer->floatChannel(0),
                buffer->floatChannel(0) + buffer->frameLength());
    far.insert(far.end(), buffer->floatChannel(1), buffer->floatChannel(1) + buffer->frameLength());
  }
  EchoCanceller canceller;
  std::vector<float> out;
  for (size_t i = 0; i + kFrame <= near.size(); i += kFrame)
    canceller.process(near.data() + i, far.data() + i, out);
  double noise = 0, loudest = -200;
  for (size_t i = 0; i + kFrame <= near.size(); i += kFrame)
    noise = std::min(noise, energyDb(near, i, i + kFrame));
  for (size_t i = kRate * 59 / 10; i + kFrame <= out.size(); i += kFrame)
    loudest = std::max(loudest, energyDb(out, i, i + kFrame));
  EXPECT_LE(loudest, noise + 6.0) << "noise floor " << noise << " dB";
}

// A PipeWire server under load loses a cycle now and then and gets it back
// a moment later: the echo comes a cycle (5.3 ms) earlier or later for a
// while, from the first utterance on, before the filter has ever learnt it.
// Stepping every 0.2-0.8 s, it is still taken for the echo alone.
TEST(EchoCancellerPath, AnEchoThatStepsByServerCyclesIsNotLetThrough) {
  struct Steps {
    int everyMs;
    long samples;
  };
  for (const Steps steps :
       {Steps{200, 85}, Steps{300, -85}, Steps{500, 85}, Steps{400, 171}, Steps{800, -85}}) {
    Room r = room(false);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    const size_t every = kRate * size_t(steps.everyMs) / 1000;
    long delay = long(kRate) * 50 / 1000, step = steps.samples;
    for (size_t i = 0; i < r.far.size(); ++i) {
      if (i > kQuiet && (i - kQuiet) % every == 0) {
        delay += step;
        step = -step;
      }
      const long from = long(i) - delay;
      r.echo[i] = from >= 0 ? 0.5f * r.far[size_t(from)] : 0.0f;
      r.near[i] = r.echo[i] + noise(random);
    }
    const auto out = cancel(r, EchoSettings{});
    int heard = 0;
    for (size_t i = kQuiet; i + kFrame <= out.size(); i += kFrame)
      if (energyDb(out, i, i + kFrame) > -50.0) ++heard;
    std::printf("a step of %ld samples every %d ms: %d frames of the echo heard\n", steps.samples,
                steps.everyMs, heard);
    EXPECT_LE(heard, 5) << "a step of " << steps.samples << " samples every " << steps.everyMs
                        << " ms";
  }
}

// Frames are held back only while an echo may arrive (so that a sentence's
// end is not heard later for it), and none is lost or repeated.
TEST(EchoCancellerPath, HoldsFramesBackOnlyWhileAnEchoMayArrive) {
  const Room r = room(false);
  EchoCanceller canceller;
  std::vector<float> out;
  std::vector<size_t> counts;
  const size_t farFrom = kQuiet, farTo = kQuiet + kRate * 2, end = farTo + kRate;
  std::vector<float> far(end, 0.0f);
  std::copy(r.far.begin() + ptrdiff_t(farFrom), r.far.begin() + ptrdiff_t(farTo),
            far.begin() + ptrdiff_t(farFrom));
  for (size_t i = 0; i + kFrame <= end; i += kFrame) {
    const size_t before = out.size();
    canceller.process(r.near.data() + i, far.data() + i, out);
    counts.push_back((out.size() - before) / kFrame);
  }
  const size_t start = farFrom / kFrame;
  // Before the far end: every frame at once.
  for (size_t k = 0; k < start; ++k) ASSERT_EQ(counts[k], 1u) << k;
  // Once it sounds, kHeldFrames go in before the first comes out again.
  for (size_t k = start; k < start + EchoCanceller::kHeldFrames; ++k) EXPECT_EQ(counts[k], 0u) << k;
  EXPECT_EQ(counts[start + EchoCanceller::kHeldFrames], 1u);
  // Some time after it fell silent, what was held goes at once.
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), EchoCanceller::kHeldFrames + 1);
  EXPECT_EQ(counts.back(), 1u);
  EXPECT_EQ(out.size(), counts.size() * kFrame);
}

// After a pause the engine finds where the echo now is from the waveforms and
// moves the far end so that it comes where the filter learnt it: the filter's
// lag must be the waveforms' to the sample.
TEST(EchoCancellerPath, KnowsTheLagOfTheEchoItLearnt) {
  const auto speech = clips({"sense_and_sensibility_01_austen_64kb-0870"});
  for (int delay : {0, 37, 800, 1203, 1900}) {
    std::vector<float> near(speech.size(), 0.0f);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (size_t i = 0; i < near.size(); ++i)
      near[i] = (i >= size_t(delay) ? 0.5f * speech[i - size_t(delay)] : 0.0f) + noise(random);
    EchoCanceller canceller;
    EXPECT_FALSE(canceller.pathLag()) << "before it heard anything";
    std::vector<float> out;
    const size_t learnt = kRate * 4;
    for (size_t i = 0; i + kFrame <= learnt; i += kFrame)
      canceller.process(near.data() + i, speech.data() + i, out);
    const auto filterLag = canceller.pathLag();
    ASSERT_TRUE(filterLag) << delay;
    EXPECT_EQ(*filterLag, delay);
    const size_t n = kRate * 4 / 10, maxLag = 2048;
    const auto waveLag =
        waveformLag(near.data() + learnt, n, speech.data() + learnt - maxLag, 0, int(maxLag));
    ASSERT_TRUE(waveLag) << delay;
    EXPECT_EQ(*waveLag, delay);
  }
}

}  // namespace
}  // namespace brevalo::test
