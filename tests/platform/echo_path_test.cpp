// The echo path offline: the product's own voice played into a simulated
// room through a simulated sound server with the faults seen on busy
// desktops and on PipeWire, and what reaches the recogniser judged by the
// real recogniser.
//
// The judge is the recogniser itself, not an energy bound: what it made
// words of stood as little as 2.5 dB above the noise floor (a faint echo's
// residue decoded as "oh"), while the noise floor alone decodes as nothing,
// so a bound would have to sit within the noise's own spread. Decoding a
// scene's echo-only stretches takes a second or two.

#include "platform/echo_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/recognizer.h"
#include "support/echo_sim.h"
#include "support/recognition_probe.h"
#include "support/wav.h"
#include "support/wer.h"

namespace brevalo::test {
namespace {

const char* const kTexts[] = {
    "Guten Morgen. Heute ist Mittwoch, der siebzehnte Dezember, und draußen regnet es seit "
    "dem frühen Morgen. Der Zug nach München fährt um halb neun von Gleis drei.",
    "Ich habe die Datei gespeichert und den Bericht an alle Kollegen geschickt. Bitte sagen "
    "Sie mir, ob ich noch etwas ändern soll.",
    "Die Straße ist nass, die Bäume tragen schon Blätter, und meine Großmutter wohnt in Köln.",
};

// The own voice: utterances after the given pauses (seconds; the first after
// 1 s of quiet), each on the stream before unless newStream says otherwise.
struct Speech {
  std::vector<double> pauses = {2, 8};
  // The second utterance cuts the first this many seconds in, on a new
  // stream; 0: no cut.
  double cutAfter = 0;
  double firstAt = 1;
};

std::vector<SimUtterance> speaking(const Speech& s, double& end) {
  std::vector<SimUtterance> out;
  double at = s.firstAt;
  for (size_t i = 0; i <= s.pauses.size(); ++i) {
    const auto& audio = ownVoice(kTexts[i % 3]);
    SimUtterance u{&audio, at, false};
    if (i == 1 && s.cutAfter > 0) {
      u.startSeconds = out[0].startSeconds + s.cutAfter;
      u.newStream = true;
    }
    out.push_back(u);
    at = u.startSeconds + double(audio.size()) / kSimRate;
    if (i < s.pauses.size()) at += s.pauses[i];
  }
  end = at + 1;
  return out;
}

// One scene: the room, the server's faults, the own voice's plan.
struct EchoCase {
  const char* name;
  SimRoom room;
  double jitterMs, wanderMs, burstSeconds, driftPpm;
  std::vector<std::pair<double, double>> underruns;
  Speech speech;
  std::vector<std::pair<double, double>> echoGaps = {};
  std::vector<std::pair<double, int>> captureSlips = {};
  double mutedSeconds = 0;
};

SimScene sceneOf(const EchoCase& c) {
  SimScene scene;
  scene.room = c.room;
  scene.server.jitterMs = c.jitterMs;
  scene.server.wanderMs = c.wanderMs;
  scene.server.burstSeconds = c.burstSeconds;
  scene.server.driftPpm = c.driftPpm;
  scene.server.underruns = c.underruns;
  scene.server.echoGaps = c.echoGaps;
  scene.server.captureSlips = c.captureSlips;
  scene.mutedSeconds = c.mutedSeconds;
  scene.utterances = speaking(c.speech, scene.seconds);
  return scene;
}

std::string describe(const EchoFigures& f) {
  char text[200];
  std::snprintf(text, sizeof text,
                "echo %.1f dB, out %.1f dB, noise %.1f dB, reduction %.1f dB, loudest frames "
                "%.1f dB above the noise, over %.1f s",
                f.echoDb, f.outDb, f.noiseDb, f.reductionDb, f.loudOutDb - f.noiseDb, f.seconds);
  return text;
}

// A fresh recogniser for each decode, first given one reader's clip: its
// cepstral mean carries over from one request to the next (a fresh one's
// first request is decoded badly), and the verdict must not depend on
// which scene ran before.
std::string decode(const std::vector<float>& samples) {
  auto recognizer = makeRecognizer("en-US");
  if (!recognizer) return "(no recogniser)";
  recognise(*recognizer,
            makeBuffers(librivoxClip("0870").samples, kSimRate, 1, SampleFormat::Float32));
  return recognise(*recognizer, makeBuffers(samples, kSimRate, 1, SampleFormat::Float32))
      .answers->finalText();
}

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoOnly : public testing::TestWithParam<EchoCase> {};

TEST_P(EchoOnly, NothingOfTheOwnVoiceIsDecodedAsWords) {
  const EchoCase& c = GetParam();
  const SimRun run = simulate(sceneOf(c));
  const EchoFigures f = echoFigures(run);
  const std::string words = decode(echoOnlyOutput(run));
  std::printf("%-16s %s; moves %d/%d/%d/%d; decoded \"%s\"\n", c.name, describe(f).c_str(),
              run.moves.restart, run.moves.waveform, run.moves.envelope, run.moves.slip,
              words.c_str());
  EXPECT_EQ(words, "") << describe(f);
  // The goal is 35 dB; a faint echo can only sink into the noise.
  EXPECT_GE(f.reductionDb, std::min(35.0, f.echoDb - f.noiseDb + 5)) << describe(f);
}

// Rooms: delay, gain, reverberation, noise. A PipeWire desktop's echo came
// 7-45 ms after its timing placed it; a wireless speaker's far later.
constexpr SimRoom kRoom{10, -6, 200, -65};
constexpr SimRoom kLoud{10, -3, 300, -65};
constexpr SimRoom kFaint{10, -20, 200, -65};
constexpr SimRoom kPipeWire{45, -6, 200, -65};
constexpr SimRoom kBusyRoom{45, -3, 300, -60};
constexpr SimRoom kFarDevice{250, -6, 200, -65};
constexpr SimRoom kLoopback{45, -6, 0, -70};

const Speech kThree{{2, 8}, 0};

// name, room, jitter, wander, bursts, drift, underruns, speech
const EchoCase kQuietPulse{"quiet_pulse", kRoom, 2, 0, 0, 0, {}, kThree};
const EchoCase kLoudSpeaker{"loud_speaker", kLoud, 2, 0, 0, 0, {}, kThree};
const EchoCase kLongPauses{"long_pauses", kRoom, 5, 0, 0, 0, {}, {{15, 2, 12}, 0}};
// The capture loses one or two PipeWire server cycles (5.3 ms each) within
// utterances, with no sign in the timing.
const EchoCase kCycleSlips{"cycle_slips",
                           kPipeWire,
                           4,
                           0,
                           0,
                           0,
                           {},
                           kThree,
                           {},
                           {{5.0, 85}, {6.5, 170}, {14.0, 85}, {18.0, 85}}};
const EchoCase kBusyPipeWire{"busy_pipewire", kBusyRoom,     8, 12, 1.5, 100,
                             {{3.0, 60}},     {{2, 9, 0}, 0}};

const EchoCase kEchoCases[] = {
    kQuietPulse,
    {"faint_echo", kFaint, 2, 0, 0, 0, {}, kThree},
    {"pipewire_offset", kPipeWire, 4, 12, 0, 0, {}, kThree},
    {"jitter_20ms", kRoom, 20, 0, 0, 0, {}, kThree},
    {"bursts", kRoom, 5, 0, 1.5, 0, {}, kThree},
    kLongPauses,
    kLoudSpeaker,
    {"underruns", kRoom, 2, 0, 0, 0, {{1.5, 40}, {4.0, 150}}, kThree},
    // The capture held up for 1.5 s over a 60 ms underrun in a loud, busy
    // room: the first timing after it, for the audio captured a second
    // before the player ran dry, counts back over the stall. Placed by it,
    // that second's echo met the far end 60 ms off and the filter lost the
    // path (17 dB removed).
    {"burst_over_a_stall", kBusyRoom, 8, 12, 1.5, 0, {{3.0, 60}}, {{2, 9, 0}, 0}},
    {"stop_and_new", kRoom, 5, 0, 0, 0, {}, {{0, 3}, 2.5}},
    // The same with the capture held up for 1.5 s over the cut: the audio
    // captured before it comes after the new stream started, and must still
    // meet the stream it echoes (it went out at 18 dB when it met silence).
    {"burst_over_stop", kRoom, 5, 0, 1.5, 0, {}, {{0, 3}, 2.5}},
    // Six streams, each placed by timing that is off by up to 32 ms: the
    // echo moves by more than 20 ms from one stream to the next, as it did
    // on the PipeWire rig (up to 21 ms); searched only that far around the
    // learnt lag, voiced speech matched one pitch period off.
    {"pipewire_restarts", kPipeWire, 20, 12, 0, 0, {}, {{2, 3, 2, 4, 2}, 0}},
    kCycleSlips,
    // Started with the microphone muted: zeros for 8 s, and the own voice
    // as soon as it is back.
    {"muted_start", kLoud, 4, 12, 0, 0, {}, {{2, 8}, 0, 8.05}, {}, {}, 8.0},
    // In the rig's room (a loopback, no reverberation) the filter cancels
    // within a second; 2 s into the first utterance the capture garbles
    // 60 ms (two server cycles lost, three gained, two lost) and the echo
    // comes a cycle earlier from then on, as on the PipeWire rig.
    {"slip_while_learning",
     kLoopback,
     4,
     0,
     0,
     0,
     {},
     kThree,
     {},
     {{3.1, 170}, {3.13, -256}, {3.16, 172}}},
    // The PipeWire rig's capture over a noise floor on a quiet machine: one
    // or two server cycles lost every second or two, the echo 40 ms earlier
    // by the end. A filter that needs seconds to learn a path never holds
    // one that keeps moving: the far end must keep the echo where it was,
    // and what the filter leaves at each step is taken for echo.
    {"cycles_lost_often",
     kPipeWire,
     4,
     0,
     0,
     0,
     {},
     {{0, 0, 0, 0, 0, 0}, 0},
     {},
     {{2.0, 85}, {3.5, 85}, {5.0, 170}, {7.0, 85}, {9.0, 85}, {11.5, 85}, {14.0, 85}}},
    // The capture's clock 100 ppm off the player's: the echo comes 1.6 ms
    // later every 10 s, which the filter does not follow by itself (it loses
    // the path within 2-3 s).
    {"drift_100ppm", kRoom, 2, 0, 0, 100, {}, {{2, 2, 2, 2}, 0}},
    // A device that delays its sound by 250 ms without telling the server:
    // beyond the filter's tail, the first utterance's echo came through
    // until the envelopes found it, 4 s in.
    {"far_device", kFarDevice, 2, 0, 0, 0, {}, kThree},
};

INSTANTIATE_TEST_SUITE_P(Scenes, EchoOnly, testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The timing of live sound servers under two busy loops, recorded on the
// rig (bench/echo_fixture), with the own voice played on it in a room: the
// echo's true place comes from the recording too.
struct RecordedRun {
  EchoFigures figures;
  std::string words;
};

RecordedRun replayFixture(const char* name) {
  std::vector<float> voice;
  for (const char* text : kTexts)
    voice.insert(voice.end(), ownVoice(text).begin(), ownVoice(text).end());
  const std::string fixture =
      std::string(BREVALO_SOURCE_DIR) + "/tests/fixtures/echo_timing/" + name + ".txt";
  const SimRun run = replayTiming(fixture, kRoom, voice);
  EXPECT_FALSE(run.out.empty()) << fixture;
  RecordedRun r{echoFigures(run), decode(echoOnlyOutput(run))};
  std::printf("%-16s %s; moves %d/%d/%d/%d; decoded \"%s\"\n", name, describe(r.figures).c_str(),
              run.moves.restart, run.moves.waveform, run.moves.envelope, run.moves.slip,
              r.words.c_str());
  return r;
}

class RecordedTiming : public testing::TestWithParam<const char*> {};

TEST_P(RecordedTiming, NothingOfTheOwnVoiceIsDecodedAsWords) {
  const RecordedRun r = replayFixture(GetParam());
  EXPECT_EQ(r.words, "") << describe(r.figures);
  EXPECT_GE(r.figures.reductionDb, 35.0) << describe(r.figures);
}

// pipewire_cycles: 30 s of an own-voice test on the quiet PipeWire rig, in
// which the capture lost 22 server cycles within one utterance, so the echo
// came 85 ms earlier by its end. The fixture keeps the echo's place only
// every 0.5 s, so here it jumps by up to five cycles at once; a filter that
// makes the echo louder than the microphone heard it right after it
// cancelled has lost the path, and what it leaves meanwhile is taken for
// echo.
// pipewire_wander: 26 s of an echo bench run on the PipeWire rig over a
// noise floor (the test suite ran beside it), in which the echo came 80 ms
// earlier in steps of one or two server cycles. Live, the slips were
// followed for the first 8 s; then the filter lost the echo, the envelopes
// placed it again only about 3 s later, twice, and the canceller learnt it
// anew each time. Followed from the waveforms, it is removed by 46 dB.
// pulseaudio_drops: 30 s of a PulseAudio bench run with two busy loops and a
// build beside, in which the echo came 2 ms later within an utterance (the
// rig's loopback ran dry). pipewire_quiet: 30 s of a PipeWire bench run on a
// quiet machine, in which it came one and then two server cycles (5.3 ms
// each) earlier within an utterance: pipewire-pulse's capture loses whole
// cycles there. In both an utterance is stopped ("still") with 80-120 ms of
// it written ahead, which the server flushed: the replay plays none of it
// (played on, its echo met no far end, and the PulseAudio one was decoded).
INSTANTIATE_TEST_SUITE_P(Servers, RecordedTiming,
                         testing::Values("pulseaudio_busy", "pipewire_busy", "pipewire_cycles",
                                         "pipewire_wander", "pulseaudio_drops", "pipewire_quiet"));

// "still" and at once a new utterance on PulseAudio with two busy loops,
// during which the playback stream's time jumped about four years ahead and
// stayed there. Placed by it, the far end lay beyond everything written: the
// filter had nothing to cancel with (6 dB removed) and the own voice was
// taken for the user's. The same calls without those times remove 32 dB:
// most of this stretch is a new start the filter still learns.
TEST(RecordedTimingFault, AStreamTimeBeyondEverythingWrittenDoesNotPlaceTheFarEnd) {
  const RecordedRun r = replayFixture("pulseaudio_bogus_time");
  EXPECT_EQ(r.words, "") << describe(r.figures);
  EXPECT_GE(r.figures.reductionDb, 25.0) << describe(r.figures);
}

// Not mastered yet.
// pulseaudio_underruns: an utterance right after "still" on PulseAudio with
// two busy loops and other work on the machine, in which the player ran dry
// every few tens of milliseconds for a second: each dry spell delays the
// echo against the far end until the next start is shown and placed, the
// filter loses the path, and the own voice was taken for the user's ("i'm
// on a big"; 10 dB removed here). Those dry spells came from the echo work
// holding up the thread that writes the playback stream, which it no longer
// does; a player that runs dry for another reason still costs the path.
// pipewire_dry_writes: 26 s of an echo bench run on the PipeWire rig over a
// noise floor beside the test suite's build, in which the player was taken
// to have run dry at nearly every write for 1.4 s; its stream time then
// lagged what played by 190 ms, and the start's timing placed the far end
// so late that the echo came 171 ms before it, beyond the 100 ms the
// envelopes searched, for the rest of the utterance (the live trace
// replayed: 0.8 dB removed). They search 300 ms now and place it after 4-9 s
// (the live trace: 7.0 dB; here 10.6 dB, words decoded).
INSTANTIATE_TEST_SUITE_P(DISABLED_Open, RecordedTiming,
                         testing::Values("pulseaudio_underruns", "pipewire_dry_writes"));

// Scenes the path does not master yet, kept to measure the next steps by
// (--gtest_also_run_disabled_tests). An echo that comes a few milliseconds
// later within an utterance after a short gap (a device's buffer that ran
// dry; the PulseAudio rig's loopback did so under load) is followed by the
// far end only now and then: a slip of 1-4 ms matches the path that fitted
// too loosely to be told from voiced speech one pitch period off. An echo
// that drops out for 75 ms and comes back that much later, unseen by the
// timing, is let through for a second or two until the envelopes place it
// again. In the busy PipeWire scene, the clock's drift and an underrun
// together lose the filter for seconds after each start within an utterance
// (24-26 dB removed with a 5 or 60 ms underrun; 40 dB with either fault
// alone).
const EchoCase kOpenEchoCases[] = {
    kBusyPipeWire,
    {"echo_gap", kRoom, 2, 0, 0, 0, {}, kThree, {{6.0, 75}}},
    {"echo_slips", kRoom, 2, 0, 0, 0, {}, kThree, {{3.0, 2}, {5.5, 4}, {14.0, 3}, {17.0, 1}}},
};

INSTANTIATE_TEST_SUITE_P(DISABLED_Open, EchoOnly, testing::ValuesIn(kOpenEchoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The echo of a new start is found from the waveforms, however the server
// brought it:
// - a capture burst over the start: the audio held for the check reaches
//   back to before the far end started, further than the check would hold
//   by itself; given up, the far end stayed where the burst put it and the
//   echo came through until the filter had learnt it again;
// - a stall (playback ran dry) within an utterance: the audio before it ran
//   on the same timeline, and its echo, heard just before the new one,
//   matched where the timeline had no gap, undoing the stall's placement;
// - a stall just after a start, while the start's audio is still held for
//   its check: placed again by the stall's timing, counted back over the
//   stall, the held audio was off by the stall's length.
// Each case: the room, the timing's jitter and wander, the bursts' length
// and period, a stall (seconds into each utterance, milliseconds), the pause
// before the second utterance, whether it comes on a new stream, the seed.
struct StartCase {
  SimRoom room;
  double jitterMs, wanderMs, burstSeconds, burstEverySeconds;
  std::vector<std::pair<double, double>> underruns;
  double pause;
  bool newStream;
  unsigned seed;
};

// Energy of v from `from` to `to`, never zero.
double energyIn(const std::vector<float>& v, size_t from, size_t to) {
  double e = 1e-12;
  for (size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
  return e;
}

TEST(NewStart, TheNewEchoIsFoundAfterABurstOrAStall) {
  const auto& first = ownVoice("Einen Moment bitte, ich sehe gleich nach, was es Neues gibt.");
  const auto& second = ownVoice(
      "Guten Tag. Ich bin Ihr Assistent und lese Ihnen jetzt die Nachrichten des Tages vor. In "
      "Berlin wurde heute über den Haushalt beraten, und in München regnet es seit dem Morgen. "
      "Die Bahn meldet Verspätungen auf vielen Strecken im Süden des Landes.");
  const StartCase cases[] = {
      {{56, -3.3, 200, -65}, 19, 9, 1.4, 6.0, {}, 11.8, false, 20},
      {{28, -6.6, 200, -65}, 16, 12, 1.4, 2.3, {}, 9.3, false, 82},
      {{34, -5.3, 200, -65}, 6, 5, 1.1, 4.7, {}, 8.3, false, 95},
      {{31.8, -7.37, 200, -65}, 6.5, 4.9, 1.41, 7.7, {{4.397, 34.05}}, 8.69, true, 66},
      {{50, -6, 200, -65}, 4, 3, 0, 6, {{0.3, 60}}, 9, false, 1},
      {{50, -6, 200, -65}, 8, 5, 0, 6, {{0.3, 80}}, 8, false, 2},
      {{35, -6, 200, -65}, 4, 3, 0, 6, {{0.25, 60}}, 9, true, 3},
      {{30, -6, 200, -65}, 4, 3, 0, 6, {{0.2, 40}}, 9, false, 5},
  };
  for (const StartCase& c : cases) {
    SimScene scene;
    scene.room = c.room;
    scene.server.jitterMs = c.jitterMs;
    scene.server.wanderMs = c.wanderMs;
    scene.server.burstSeconds = c.burstSeconds;
    scene.server.burstEverySeconds = c.burstEverySeconds;
    scene.server.underruns = c.underruns;
    scene.server.seed = c.seed;
    const double at = 1 + double(first.size()) / kSimRate + c.pause;
    scene.utterances = {{&first, 1, false}, {&second, at, c.newStream}};
    scene.seconds = at + double(second.size()) / kSimRate + 1;
    const SimRun run = simulate(scene);
    // Each second of the second utterance's echo louder than -40 dBFS.
    double worst = 200;
    for (size_t from = size_t(at * kSimRate); from + kSimRate <= run.echo.size();
         from += kSimRate) {
      const double echo = energyIn(run.echo, from, from + kSimRate);
      if (echo < kSimRate * 1e-4) continue;
      worst = std::min(worst, 10 * std::log10(echo / energyIn(run.out, from, from + kSimRate)));
    }
    std::printf("seed %u: worst second %.1f dB; moves %d/%d/%d/%d\n", c.seed, worst,
                run.moves.restart, run.moves.waveform, run.moves.envelope, run.moves.slip);
    EXPECT_GE(worst, 20.0) << "seed " << c.seed;
  }
}

// Not mastered yet (--gtest_also_run_disabled_tests): 100 scenes drawn at
// random around the own-voice test's shape (a short utterance, a pause, a
// long one on the same stream or a new one), with the faults above mixed.
// Every 5 s window of the long utterance must keep its echo out by 20 dB.
// Two scenes still fail (seeds 41 and 80, one window each at 16 and 19
// dB); the cause seen was two lost cycles within two seconds of each other
// (the second is found late while the filter has not got its path back
// from the first). A stall within a capture burst (seed 46) no longer
// costs a window.
TEST(RandomFaults, DISABLED_EveryWindowOfTheOwnVoiceIsRemoved) {
  const auto& first = ownVoice("Einen Moment bitte, ich sehe gleich nach, was es Neues gibt.");
  const auto& second = ownVoice(
      "Guten Tag. Ich bin Ihr Assistent und lese Ihnen jetzt die Nachrichten des Tages vor. In "
      "Berlin wurde heute über den Haushalt beraten, und in München regnet es seit dem Morgen. "
      "Die Bahn meldet Verspätungen auf vielen Strecken im Süden des Landes. Am Abend wird es "
      "kühler, und in der Nacht sinken die Temperaturen auf fünf Grad.");
  std::vector<unsigned> failed;
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    SimScene scene;
    scene.room = SimRoom{25 + 35 * unit(random), -9 + 6 * unit(random), 200, -65};
    scene.server.jitterMs = 2 + 18 * unit(random);
    scene.server.wanderMs = 15 * unit(random);
    scene.server.burstSeconds = unit(random) < 0.5 ? 0 : 0.3 + 1.2 * unit(random);
    scene.server.burstEverySeconds = 2 + 6 * unit(random);
    for (int slips = int(unit(random) * 4); slips > 0; --slips)
      scene.server.captureSlips.push_back({1 + 30 * unit(random), unit(random) < 0.7 ? 85 : 170});
    std::sort(scene.server.captureSlips.begin(), scene.server.captureSlips.end());
    if (unit(random) < 0.3)
      scene.server.underruns.push_back({1 + 5 * unit(random), 20 + 100 * unit(random)});
    scene.server.seed = seed;
    const double at = 1 + double(first.size()) / kSimRate + 2 + 12 * unit(random);
    scene.utterances = {{&first, 1, false}, {&second, at, unit(random) < 0.6}};
    scene.seconds = at + double(second.size()) / kSimRate + 1;
    const SimRun run = simulate(scene);
    std::string windows;
    double worst = 200;
    for (size_t from = size_t(at * kSimRate); from + 5 * kSimRate <= run.echo.size();
         from += 5 * kSimRate) {
      const size_t to = from + 5 * kSimRate;
      const double removed =
          10 * std::log10(energyIn(run.echo, from, to) / energyIn(run.out, from, to));
      worst = std::min(worst, removed);
      windows += " " + std::to_string(int(std::lround(removed)));
    }
    if (worst < 20) {
      failed.push_back(seed);
      std::printf("seed %u: windows%s dB; moves %d/%d/%d/%d\n", seed, windows.c_str(),
                  run.moves.restart, run.moves.waveform, run.moves.envelope, run.moves.slip);
    }
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 100 scenes kept echo in a window";
}

// Another voice over the own one: a librivox reader, startSeconds after the
// start (or the end) of the own voice's utterance `during`.
struct VoiceCase {
  const char* name;
  EchoCase scene;
  size_t during;
  bool fromEnd;
  double startSeconds;
  double gainDb;
  // Frames of the voice's first 0.3 s it may lose: while the filter still
  // learns, its guard takes the voice's first syllables too.
  int onsetLost = 8;
  // Words the decode over the own voice may miss beyond the voice's alone,
  // as a share of the clip's.
  double werSlack = 0.35;
  const char* clip = "0920";
  // Share of the voice's later frames it may lose: once a stretch is the
  // user's, its soft frames under the echo are theirs too.
  double laterLost = 0.05;
};

void PrintTo(const VoiceCase& c, std::ostream* os) { *os << c.name; }

// Places the voice in the scene, startSeconds after the start of utterance
// `during`, and lengthens the scene to hear it out.
SimVoice placeVoice(SimScene& scene, const Clip& clip, size_t during, double startSeconds,
                    double gainDb = 0) {
  SimVoice voice;
  voice.audio = clip.samples;
  voice.startSeconds = scene.utterances[during].startSeconds + startSeconds;
  voice.gainDb = gainDb;
  scene.voice = voice;
  scene.seconds =
      std::max(scene.seconds, voice.startSeconds + double(clip.samples.size()) / kSimRate + 1);
  return voice;
}

class OverTheOwnVoice : public testing::TestWithParam<VoiceCase> {};

TEST_P(OverTheOwnVoice, TheOtherVoiceKeepsItsLevelAndWords) {
  const VoiceCase& c = GetParam();
  const Clip& clip = librivoxClip(c.clip);
  ASSERT_FALSE(clip.samples.empty());
  SimScene scene = sceneOf(c.scene);
  const SimUtterance& u = scene.utterances[c.during];
  const SimVoice voice =
      placeVoice(scene, clip, c.during,
                 c.startSeconds + (c.fromEnd ? double(u.audio->size()) / kSimRate : 0.0), c.gainDb);
  const SimRun run = simulate(scene);
  const VoiceFigures f = voiceFigures(run, voice);
  // The voice's stretch, decoded as the path let it out and as it sounds
  // alone in the same room's noise.
  const size_t from = size_t(voice.startSeconds * kSimRate);
  const size_t to = std::min(run.out.size(), from + clip.samples.size() + kSimRate / 2);
  std::vector<float> alone(to - from);
  for (size_t i = from; i < to; ++i) alone[i - from] = run.voice[i] + run.noise[i];
  const std::vector<float> out(run.out.begin() + ptrdiff_t(from), run.out.begin() + ptrdiff_t(to));
  const double werAlone = wordErrorRate(clip.reference, decode(alone));
  const double werOut = wordErrorRate(clip.reference, decode(out));
  std::printf(
      "%-16s voice alone %.1f dB, out %.1f dB, first 1.5 s %.1f dB, %d of the first 30 frames "
      "lost, %.1f%% of the later ones; WER alone %.2f, out %.2f\n",
      c.name, f.aloneDb, f.outDb, f.firstDb, f.onsetLost, 100 * f.laterLost, werAlone, werOut);
  EXPECT_NEAR(f.outDb, f.aloneDb, 6.0);
  EXPECT_GE(f.firstDb, -6.0);
  // The first syllables over the echo: the first words are what tells the
  // listener that the user talks over the own voice.
  EXPECT_LE(f.onsetLost, c.onsetLost);
  EXPECT_LE(f.laterLost, c.laterLost);
  // Heard over the own voice, not transcribed as well as alone: on a clip
  // of 19 words the recogniser moves by a word or two between runs of the
  // same audio with other noise.
  EXPECT_LE(werOut, werAlone + c.werSlack);
}

// Timing off by up to 32 ms at each new start, as on PipeWire.
const EchoCase kRestarts{"restarts", kPipeWire, 20, 12, 0, 0, {}, kThree};

const VoiceCase kVoiceCases[] = {
    // name, scene, utterance, from its end, seconds, gain[, frames lost at the onset, WER
    // slack, clip, later frames lost]
    {"over_learnt_echo", kQuietPulse, 1, false, 2.0, 0},
    {"over_learning", kQuietPulse, 0, false, 1.5, 0, 20, 0.35, "0920", 0.15},
    // As loud as the echo, the voice's decode swings by two or three words
    // with whether its first syllable comes through (0.63-0.74 seen).
    {"at_echo_level", kQuietPulse, 1, false, 2.0, -8, 8, 0.45},
    {"loud_speaker", kLoudSpeaker, 1, false, 2.0, 0},
    {"in_a_pause", kLongPauses, 0, true, 2.0, 0},
    // Talking when the own voice starts again: the new start's echo is
    // placed while the other voice is there too.
    {"over_a_new_start", kRestarts, 0, true, 1.5, 0},
};

INSTANTIATE_TEST_SUITE_P(Scenes, OverTheOwnVoice, testing::ValuesIn(kVoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The other voice starting at moments all through the own speech, over a
// learnt filter. The preprocessor gives its frames out one frame late;
// compared with the microphone's frame at hand, a voice's rising frames
// looked like residue, or like a filter that had lost the echo, and its
// first syllables went (12 of the first 30 frames lost at the median
// moment, up to 22).
TEST(OnsetOverTheOwnVoice, TheFirstSyllablesAreKeptWhereverTheVoiceStarts) {
  const Clip& clip = librivoxClip("0920");
  ASSERT_FALSE(clip.samples.empty());
  const std::pair<size_t, double> moments[] = {{1, 0.05}, {1, 0.3}, {1, 0.6}, {1, 1.0}, {1, 1.3},
                                               {1, 1.7},  {1, 2.6}, {1, 3.1}, {1, 3.6}, {1, 4.2},
                                               {2, 0.5},  {2, 1.1}, {2, 2.3}};
  std::vector<int> lost;
  std::string each, eachPlain;
  for (const auto& [during, seconds] : moments) {
    SimScene scene = sceneOf(kQuietPulse);
    const SimVoice voice = placeVoice(scene, clip, during, seconds);
    const SimRun run = simulate(scene);
    const VoiceFigures f = voiceFigures(run, voice);
    lost.push_back(f.onsetLost);
    each += " " + std::to_string(f.onsetLost);
    // What the recogniser decodes again once it is sure of the voice.
    const int plainLost = voiceFigures(run.plainRun(), voice).onsetLost;
    EXPECT_LE(plainLost, 2) << "before the gate, " << seconds << " s into utterance " << during;
    eachPlain += " " + std::to_string(plainLost);
  }
  std::printf("frames of the first 30 lost:%s; before any was taken for echo:%s\n", each.c_str(),
              eachPlain.c_str());
  std::sort(lost.begin(), lost.end());
  EXPECT_LE(lost[lost.size() / 2], 8) << "frames lost:" << each;
}

// A voice a little louder than the echo, starting just as the own voice
// grows louder: the two loudness curves rise together, so the microphone
// seems to hear only the echo over the voice's first 0.1-0.2 s, and without
// the path's own estimate of the echo the voice lost 15 of its first 30
// frames at these moments.
TEST(OnsetOverTheOwnVoice, AVoiceStartingAsTheOwnVoiceGrowsLouderKeepsItsFirstSyllables) {
  const Clip& clip = librivoxClip("0920");
  ASSERT_FALSE(clip.samples.empty());
  for (const double seconds : {0.6, 2.6}) {
    SimScene scene = sceneOf(kQuietPulse);
    const SimVoice voice = placeVoice(scene, clip, 1, seconds, 3.0);
    const VoiceFigures f = voiceFigures(simulate(scene), voice);
    EXPECT_LE(f.onsetLost, 8) << "starting " << seconds << " s into the utterance";
  }
}

const VoiceCase kOpenVoiceCases[] = {
    // The clock's drift loses the filter here (see above), and the echo it
    // lets through costs the other voice's words.
    {"busy_pipewire", kBusyPipeWire, 1, false, 2.0, 0},
    // Talking within a second after the echo moved: the far end follows the
    // move, but the filter learnt on the moved echo meanwhile and gets its
    // path back only slowly while the voice is there too, so the echo it
    // leaves costs the voice's words.
    {"after_a_slip", kCycleSlips, 1, false, 2.4, 0},
    // Other readers' first words over a loud echo: the lead-in that keeps
    // 0920's and 0890's first syllables gives back few of these (22-30 of
    // the first 30 frames lost), and 0930, short, is hardly decoded at all.
    {"loud_0870", kLoudSpeaker, 1, false, 2.0, 0, 8, 0.35, "0870"},
    {"loud_0930", kLoudSpeaker, 1, false, 2.0, 0, 8, 0.35, "0930"},
    {"learnt_0930", kQuietPulse, 1, false, 2.0, 0, 8, 0.35, "0930"},
};

INSTANTIATE_TEST_SUITE_P(DISABLED_Open, OverTheOwnVoice, testing::ValuesIn(kOpenVoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevalo::test
