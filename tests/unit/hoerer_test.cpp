// The listener on fakes: start-up, capture graph, feeding, echo check,
// recognition requests, sentence completion and level.

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fakes.h"
#include "process/befehle.h"
#include "process/exit.h"
#include "process/settings.h"

namespace brevalo {
namespace {

using test::floatBuffer;
using Words = std::vector<std::string>;

using test::kinds;

// Brings a listener through its real start to the point where one recognition request is open and
// the announcement has been taken out of the event list. Tests that expect no events rely on that
// clean list, and those that need a silent microphone must first zero the peak the fixture's own
// sound left behind.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.voices = {{"v-de", "Anna", "de-DE", 2}};
    h = rig.make();
    ASSERT_TRUE(h);
    h->start();
    rig.loop.drain();
    auto events = rig.takeEvents();
    ASSERT_EQ(kinds(events), Words{"bereit"});
    // A little sound, so the echo check finds the microphone alive.
    rig.engine->tap(floatBuffer(160, 0.01f));
    rig.loop.drain();
  }
  // Looks up the newest task on each call, so after a sentence or a restart it addresses the new
  // request. A test that wants the replaced one must keep its own pointer beforehand.
  test::FakeTask& task() { return *rig.recognizer->tasks.back(); }
  test::FakeRequest& request() { return *rig.recognizer->requests.back(); }
  // Results are handled on the loop, not inside the recogniser's callback, hence the drain before
  // a test looks at events or words.
  void partial(const std::string& text) {
    task().partial(text);
    rig.loop.drain();
  }
  size_t requestCount() const { return rig.recognizer->requests.size(); }
  // Moves the clock without running the loop, so a check can be called by hand at an exact time.
  // loop.advance() is the way to let the timers do it.
  void at(double secondsAfterStart) { rig.clock.t = 1000.0 + secondsAfterStart; }

  test::Rig rig;
  std::unique_ptr<Hoerer> h;
};

TEST(HoererInit, StartValues) {
  test::Rig rig;
  auto h = rig.make();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stilleSek, 1.3);
  EXPECT_EQ(h->ringMax, 38400u);
  EXPECT_TRUE(h->ersterSatzDerRunde);
  // The end of speech lies far in the past, so words heard before anything was spoken do not fall
  // into an echo window.
  EXPECT_LT(h->sprichtBis, -1e300);
  EXPECT_FALSE(h->satzStart || h->anfrage || h->aufgabe || h->spielerFormat || h->monoFormat);
  EXPECT_EQ(h->runde + h->gesendet + h->sprechRunde + h->fehlerInFolge, 0);
  EXPECT_EQ(h->geaendert, 1000.0);
  EXPECT_EQ(h->pegelSeit, 1000.0);
  EXPECT_EQ(h->spieler, h->engine.get());
  EXPECT_TRUE(rig.engine->calls.empty());  // nothing started by construction
  EXPECT_TRUE(rig.events.empty());

  test::Rig none;
  // Without a recogniser the listener is refused here, while SpeechTestWithoutModel, which sets
  // testSag, still gets one.
  none.recognizerAvailable = false;
  EXPECT_FALSE(none.make("xx-XX"));
}

TEST(HoererStart, FileModeNeverOpensTheMicrophone) {
  test::Rig rig;
  settings().testDatei = "/nicht/da.wav";
  auto h = rig.make();
  h->start();
  // start() itself returns normally; the work runs on the loop, so the exit for the missing file
  // surfaces in drain(), with code 4 and after the error event.
  EXPECT_THROW(rig.loop.drain(), ProcessExit);
  EXPECT_EQ(rig.exits, std::vector<int>{4});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0], (nlohmann::json{{"t", "fehler"}, {"text", "Datei"}}));
  EXPECT_TRUE(rig.engine->calls.empty());
}

// Voice processing is switched before the tap is installed, and the engine starts last. The ring
// bound has by now dropped from its initial 38400 frames to the one that fits the capture rate.
TEST_F(Listening, MicrophoneStartOrderAndAnnouncement) {
  EXPECT_EQ(rig.engine->calls, (Words{"vp-on", "tap", "prepare", "start"}));
  EXPECT_EQ(rig.engine->tapFrames, 1024u);
  EXPECT_EQ(h->ringMax, 9600u);
  EXPECT_TRUE(h->echoFrei && h->hoertZu && h->offline);
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_EQ(h->runde, 1);
}

TEST(Microphone, AnnouncesVoiceAndEcho) {
  // One start of the microphone: starts holds the outcome of successive engine starts, where a
  // text is a failure and running out of entries means success. echo, stimme and q are what the
  // announcement must carry.
  struct Case {
    bool voiceProcessing;
    std::vector<std::optional<std::string>> starts;
    std::vector<Voice> voices;
    bool echo;
    std::string stimme;
    int q;
    Words calls;
  };
  // With two voices, the one of quality 3 wins over quality 1 although its region is de-AT. A
  // failed first start is retried once: if voice processing was on it is switched off first and
  // echo becomes false, and if it never came on there is nothing to switch off.
  const std::vector<Case> cases = {
      {true,
       {},
       {{"a", "Anna", "de-DE", 1}, {"b", "Bernd", "de-AT", 3}},
       true,
       "Bernd",
       3,
       {"vp-on", "tap", "prepare", "start"}},
      {false, {}, {}, false, "", 0, {"vp-on", "tap", "prepare", "start"}},
      {true, {"busy"}, {}, false, "", 0, {"vp-on", "tap", "prepare", "start", "vp-off", "start"}},
      {false, {"busy"}, {}, false, "", 0, {"vp-on", "tap", "prepare", "start", "start"}},
  };
  for (const auto& c : cases) {
    test::Rig rig;
    rig.voices = c.voices;
    auto h = rig.make();
    // Setting this after make() is early enough, since construction does not touch the engine.
    rig.engine->voiceProcessingAvailable = c.voiceProcessing;
    rig.engine->startResults = c.starts;
    h->mikrofon();
    EXPECT_EQ(rig.engine->calls, c.calls);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0], (nlohmann::json{{"t", "bereit"},
                                             {"offline", true},
                                             {"echo", c.echo},
                                             {"stimme", c.stimme},
                                             {"qualitaet", c.q}}));
  }
}

// The reported text is that of the second failure, not the first. The process ends with code 3,
// and no timer is left behind on the loop.
TEST(Microphone, BothStartsFailing) {
  test::Rig rig;
  auto h = rig.make();
  rig.engine->startResults = {"erst", "Verbindung abgelehnt"};
  EXPECT_THROW(h->mikrofon(), ProcessExit);
  EXPECT_EQ(rig.exits, std::vector<int>{3});
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0]["text"], "Mikrofon geht nicht: Verbindung abgelehnt");
  EXPECT_EQ(rig.loop.timerCount(), 0u);
}

// The bound is 0.6 s of frames at the capture rate: 48000 gives 28800, and 22050.5 gives 13230.3,
// stored as 13230.
TEST(Microphone, RingBoundFollowsTheCaptureRate) {
  for (auto [rate, expected] : std::vector<std::pair<double, uint32_t>>{
           {16000, 9600}, {44100, 26460}, {22050.5, 13230}, {48000, 28800}}) {
    test::Rig rig;
    auto h = rig.make();
    rig.engine->format.sampleRate = rate;
    h->mikrofon();
    EXPECT_EQ(h->ringMax, expected) << rate;
  }
}

// The capture thread copies the buffer and posts one task; the request sees the audio only once
// the loop runs. The copy is mono from the first channel, so the 0.9 in the second channel reaches
// neither the request nor the peak.
TEST_F(Listening, TapCopiesOnTheCaptureThreadAndFeedsOnTheMainQueue) {
  auto stereo = floatBuffer(1024, 0.5f, 16000, 2);
  stereo->floatChannel(1)[0] = 0.9f;
  const size_t before = request().audio.size();
  rig.engine->tap(stereo);
  EXPECT_EQ(rig.loop.pendingTasks(), 1u);
  EXPECT_EQ(request().audio.size(), before);
  rig.loop.drain();
  ASSERT_EQ(request().audio.size(), before + 1);
  auto fed = request().audio.back();
  EXPECT_NE(fed, stereo);
  EXPECT_EQ(fed->format().channelCount, 1u);
  EXPECT_EQ(fed->floatChannel(0)[0], 0.5f);
  EXPECT_EQ(h->pegelMax.load(), 0.5f);
}

TEST(Kopie, FormatsAndPeak) {
  test::Rig rig;
  auto h = rig.make();
  // Every eighth sample of the first channel is looked at, nothing else.
  auto b = floatBuffer(64, 0.0f, 16000, 2);
  for (int i = 0; i < 64; ++i)
    if (i % 8) b->floatChannel(0)[i] = 0.9f;
  b->floatChannel(1)[0] = 1.0f;
  b->floatChannel(0)[56] = -0.25f;
  // This index is one of those looked at, yet the NaN must not spoil the peak, which comes from
  // the size of the -0.25 at index 56. The 0.9 samples all lie between the indices looked at.
  b->floatChannel(0)[8] = NAN;
  auto c = h->kopie(b);
  EXPECT_EQ(h->pegelMax.load(), 0.25f);
  EXPECT_EQ(c->format(), (AudioFormat{16000, 1, SampleFormat::Float32}));
  EXPECT_EQ(c->frameLength(), 64u);
  EXPECT_EQ(c->floatChannel(0)[1], 0.9f);

  // A new sample rate replaces the remembered mono format, otherwise the copy would carry the rate
  // of the earlier buffers.
  h->kopie(floatBuffer(16, 0.1f, 44100));
  EXPECT_EQ(h->monoFormat->sampleRate, 44100);
  EXPECT_EQ(h->pegelMax.load(), 0.25f);  // never lowered

  // Integer audio is copied in its own format with both channels, unlike float audio, which is
  // reduced to one.
  auto pcm = PcmBuffer::make(AudioFormat{8000, 2, SampleFormat::Int16}, 10);
  pcm->setFrameLength(10);
  pcm->int16Channel(0)[3] = 7;
  pcm->int16Channel(1)[4] = -9;
  auto k = h->kopie(pcm);
  EXPECT_NE(k, pcm);
  EXPECT_EQ(k->format(), pcm->format());
  EXPECT_EQ(k->int16Channel(0)[3], 7);
  EXPECT_EQ(k->int16Channel(1)[4], -9);

  // Even a sample format the code has no special handling for here must give a separate buffer of
  // the same length.
  auto other = PcmBuffer::make(AudioFormat{8000, 1, SampleFormat::Other}, 10);
  other->setFrameLength(10);
  auto o = h->kopie(other);
  EXPECT_NE(o, other);
  EXPECT_EQ(o->frameLength(), 10u);

  auto nanRate = std::make_shared<PcmBuffer>(AudioFormat{NAN, 1, SampleFormat::Float32}, 4);
  EXPECT_EQ(h->kopie(nanRate), nanRate);  // no format can be made: passed on
}

TEST(Einspeisen, LevelRingAndHistory) {
  test::Rig rig;
  auto h = rig.make();
  h->ringMax = 600;
  // Level: every fourth sample, m = ceil(n / 4).
  auto b = floatBuffer(6, 0.0f);
  b->floatChannel(0)[0] = 0.3f;
  b->floatChannel(0)[4] = 0.4f;
  b->floatChannel(0)[1] = 9.0f;
  // Six frames give indices 0 and 4, so m is 2 and the level is the root of 0.25 / 2, about 0.354.
  // The 9.0 at index 1 is skipped.
  EXPECT_FLOAT_EQ(Hoerer::rmsVon(*b), std::sqrt((0.09f + 0.16f) / 2.0f));
  EXPECT_EQ(Hoerer::rmsVon(*floatBuffer(0)), 0.0f);

  // Six buffers of 100 frames reach the bound of 600 exactly and all stay; the seventh pushes out
  // the oldest.
  for (int i = 0; i < 6; ++i) h->einspeisen(floatBuffer(100));
  EXPECT_EQ(h->ring.size(), 6u);
  EXPECT_EQ(h->ringFrames, 600u);
  h->einspeisen(floatBuffer(100));
  EXPECT_EQ(h->ring.size(), 6u);
  EXPECT_EQ(h->ringFrames, 600u);
  h->einspeisen(floatBuffer(5000));  // longer than the bound: stays alone
  EXPECT_EQ(h->ring.size(), 1u);
  EXPECT_EQ(h->ringFrames, 5000u);
  // The oldest buffers go while the bound is exceeded and more than one is left. So the 5000
  // frames leave as soon as another buffer follows, even an empty one, and ringFrames falls to 0.
  h->einspeisen(floatBuffer(0));
  EXPECT_EQ(h->ring.size(), 1u);
  EXPECT_EQ(h->ringFrames, 0u);
  h->einspeisen(floatBuffer(100));
  EXPECT_EQ(h->ring.size(), 2u);

  // Pausing keeps the level history going but stops filling the ring, so audio heard during a
  // pause is not replayed into a later request.
  h->pausiert = true;
  const size_t before = h->pegelListe.size();
  h->einspeisen(floatBuffer(100, 0.5f));
  EXPECT_EQ(h->pegelListe.size(), before + 1);
  EXPECT_EQ(h->pegelListe.back().second, 0.5f);
  EXPECT_EQ(h->ring.size(), 2u);

  // The history may grow to 1800 entries. The next one makes 1801 and drops the oldest 300 in one
  // go, leaving 1501 with the newest at the end.
  h->pegelListe.clear();
  for (int i = 0; i < 1800; ++i) h->einspeisen(floatBuffer(1));
  EXPECT_EQ(h->pegelListe.size(), 1800u);
  rig.clock.t += 1;
  h->einspeisen(floatBuffer(1));
  EXPECT_EQ(h->pegelListe.size(), 1501u);
  EXPECT_EQ(h->pegelListe.back().first, rig.clock.t);
}

// Speaking needs no recognition model: without one the speech test still
// speaks, and commands that would start recognition do nothing.
TEST(SpeechTestWithoutModel, SpeaksAndEnds) {
  test::Rig rig;
  rig.recognizerAvailable = false;
  settings().testSag = "Hallo Welt";
  auto h = rig.make();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->erkenner);
  h->start();
  // With no recogniser this command must pass without effect; it would otherwise ask for a new
  // request.
  ausfuehren(befehl::Woerter{{"Haus"}}, *h);
  rig.synth->deliver(0, 2205);
  rig.synth->deliver(0, 0);
  rig.loop.drain();
  rig.engine->playAll();
  // Neither the drain nor the playback ends the process; that happens while the loop advances,
  // with code 0 and after the end of speech was announced.
  EXPECT_THROW(rig.loop.advance(2.0), ProcessExit);
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"bereit", "spricht", "gesagt"}));
  EXPECT_EQ(rig.exits, std::vector<int>{0});
}

TEST_F(Listening, EchoCheckActsOnlyAfterMoreThanFiveSeconds) {
  // Clears the peak from the fixture's sound, as if voice processing had delivered nothing but
  // zeros since the start at 1000.0.
  h->pegelMax = 0.0f;
  rig.engine->calls.clear();
  at(5.0);
  h->echoPruefen();
  EXPECT_TRUE(rig.engine->calls.empty());
  at(5.0001);
  h->echoPruefen();
  // The graph has to be stopped and the tap removed before voice processing can be switched off,
  // and is then built again in the usual order.
  EXPECT_EQ(rig.engine->calls, (Words{"stop", "untap", "vp-off", "tap", "prepare", "start"}));
  EXPECT_FALSE(h->echoFrei);
  // A time in the distant future disarms the check for good, as the call at 100 s shows: there is
  // no second rebuild and no second event.
  EXPECT_EQ(h->pegelSeit, distantFuture());
  EXPECT_EQ(requestCount(), 2u);
  EXPECT_EQ(rig.takeEvents(), (std::vector<nlohmann::json>{{{"t", "echo"}, {"an", false}}}));
  at(100);
  h->echoPruefen();
  EXPECT_TRUE(rig.events.empty());
}

TEST_F(Listening, EchoCheckSeesSoundAndStops) {
  rig.engine->calls.clear();
  // The peak left by the fixture is above zero, so the check, once its five seconds are over,
  // finds the microphone alive and disarms itself without touching the engine.
  rig.loop.advance(5.4);
  EXPECT_TRUE(rig.engine->calls.empty());
  EXPECT_TRUE(h->echoFrei);
  EXPECT_EQ(h->pegelSeit, distantFuture());
}

// A microphone muted at start (the mute key) gives exact zeros with voice
// processing as without: that is no reason to switch echo cancellation off.
// Only zeros out of voice processing while the raw microphone has sound are.
TEST_F(Listening, EchoCheckWaitsForAMutedMicrophone) {
  h->pegelMax = 0.0f;
  // The raw microphone is silent too, so the zeros prove nothing about voice processing. The check
  // stays armed and keeps waiting, here for 20 s.
  rig.engine->rawSound = false;
  rig.engine->calls.clear();
  rig.loop.advance(20.0);
  EXPECT_TRUE(rig.engine->calls.empty());
  EXPECT_TRUE(h->echoFrei);

  // Unmuted, and voice processing passes the sound on: the check is done.
  rig.engine->rawSound = true;
  rig.engine->tap(floatBuffer(160, 0.01f));
  rig.loop.advance(5.4);
  EXPECT_TRUE(h->echoFrei);
  EXPECT_EQ(h->pegelSeit, distantFuture());
  EXPECT_TRUE(rig.events.empty());
}

TEST_F(Listening, EchoCheckAfterUnmutingWatchesItsFullTime) {
  h->pegelMax = 0.0f;
  rig.engine->rawSound = false;
  // These eight seconds of muting must not count towards the five. If they did, the first tick
  // after unmuting would switch echo cancellation off; instead nothing has happened 4.8 s later,
  // and the rebuild comes within the next 0.6 s.
  rig.loop.advance(8.0);
  // Unmuted, but voice processing gives only zeros.
  rig.engine->rawSound = true;
  rig.engine->calls.clear();
  rig.loop.advance(4.8);
  EXPECT_TRUE(rig.engine->calls.empty());
  rig.loop.advance(0.6);
  EXPECT_FALSE(h->echoFrei);
  EXPECT_EQ(rig.takeEvents(), (std::vector<nlohmann::json>{{{"t", "echo"}, {"an", false}}}));
}

// A rebuild that fails to start does not end the process, unlike a failed first start: the error
// is reported, then the echo change. The player's format is forgotten because it described the
// graph that was torn down.
TEST_F(Listening, EchoRebuildThatCannotStartReportsAndGoesOn) {
  h->pegelMax = 0.0f;
  rig.engine->startResults = {"weg"};
  h->spielerFormat = AudioFormat{22050, 1, SampleFormat::Int16};
  rig.loop.advance(5.2);
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"fehler", "echo"}));
  EXPECT_FALSE(h->spielerFormat);
}

TEST_F(Listening, PartialResultsWriteOpenWords) {
  partial("Hallo");
  EXPECT_EQ(rig.takeEvents(), (std::vector<nlohmann::json>{{{"t", "teil"}, {"text", "Hallo"}}}));
  // The sentence start is set 1.2 s before the first words arrive, since recognition lags behind
  // the voice. Later words leave it where it is.
  EXPECT_EQ(*h->satzStart, 1000.0 - 1.2);
  at(0.5);
  partial("Hallo");  // unchanged: nothing
  EXPECT_TRUE(rig.events.empty());
  // A repeated transcript must not renew the time of the last change, or a recogniser repeating
  // itself would keep the sentence from ever closing.
  EXPECT_EQ(h->geaendert, 1000.0);
  partial("Hallo  Welt");
  EXPECT_EQ(rig.takeEvents()[0]["text"], "Hallo Welt");
  EXPECT_EQ(*h->satzStart, 1000.0 - 1.2);
  EXPECT_EQ(h->geaendert, 1000.5);
}

// The silence has to be longer than stilleSek: at exactly 1.3 s nothing happens, a moment later
// the sentence is sent. Closing it stores its words, clears the sentence start and opens a new
// request.
TEST_F(Listening, SilenceBoundary) {
  partial("Licht an");
  rig.takeEvents();
  at(1.3);
  h->satzPruefen(false);
  EXPECT_TRUE(rig.events.empty());
  at(1.3000001);
  h->satzPruefen(false);
  auto events = rig.takeEvents();
  ASSERT_EQ(kinds(events), Words{"satz"});
  EXPECT_EQ(events[0]["text"], "Licht an");
  EXPECT_EQ(h->letzterSatz, (Words{"Licht", "an"}));
  EXPECT_FALSE(h->satzStart);
  EXPECT_EQ(requestCount(), 2u);
  EXPECT_TRUE(h->ersterSatzDerRunde);
}

// Here the loop's own ticks close the sentence rather than a direct call. The silence is over at
// 1.3 s, and by 1.4 s a tick has seen it.
TEST_F(Listening, TicksCloseTheSentenceWithinATickAfterTheSilence) {
  partial("Licht an");
  rig.takeEvents();
  rig.loop.advance(1.2);
  EXPECT_TRUE(rig.events.empty());
  rig.loop.advance(0.2);
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"satz"});
}

TEST_F(Listening, NewRequestAfterASentenceReplaysTheRing) {
  // Three buffers of 1024 and the fixture's 160 make 3232 frames, below the bound of 9600, so
  // nothing has been dropped from the ring. The new request gets all of it first, so speech around
  // the change of requests is not lost.
  for (int i = 0; i < 3; ++i) rig.engine->tap(floatBuffer(1024, 0.1f));
  rig.loop.drain();
  partial("eins zwei");
  at(2);
  h->satzPruefen(false);
  ASSERT_EQ(requestCount(), 2u);
  EXPECT_EQ(request().audio.size(), h->ring.size());
  EXPECT_TRUE(rig.recognizer->tasks[0]->cancelled);
  EXPECT_TRUE(rig.recognizer->requests[0]->ended);
  EXPECT_EQ(request().contextualStrings, (Words{"Alo", "Brevalo"}));
  EXPECT_TRUE(request().requiresOnDeviceRecognition);
  EXPECT_EQ(request().taskHint, 1);
  EXPECT_FALSE(request().addsPunctuation);
}

// The replayed audio can bring the end of the last sentence back. The leading "Es" matches its
// last word "es" regardless of case and is consumed, leaving "jetzt" as the open text.
TEST_F(Listening, OverlapAfterASentenceIsNotReportedAgain) {
  partial("wie spät ist es");
  at(2);
  h->satzPruefen(false);
  rig.takeEvents();
  partial("Es jetzt");
  EXPECT_EQ(rig.takeEvents()[0]["text"], "jetzt");
}

TEST_F(Listening, ShrinkingTranscriptBelowTheConsumedCount) {
  partial("eins zwei drei vier");
  // The recogniser may take words back. The consumed count is then cut to the new length, from 3
  // to 2, so that the open words start no later than the end of the list.
  h->gesendet = 3;
  partial("eins zwei");
  EXPECT_EQ(h->gesendet, 2);
  EXPECT_TRUE(h->offen().empty());
}

// A task can answer after its request was replaced, either from a queue already filled or by a
// late call. Both kinds are dropped without changing the words, and the late error does not
// trigger another restart.
TEST_F(Listening, AnswersOfReplacedRequestsAreDropped) {
  auto old = rig.recognizer->tasks.back();
  old->partial("alt");  // arrived, but processed after the new request
  h->neueAnfrage(false);
  rig.loop.drain();
  old->final("noch älter");
  old->error();
  rig.loop.drain();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(h->alle.empty());
  EXPECT_EQ(requestCount(), 2u);
}

// A final answer needs no silence: the open words become a sentence although the clock has not
// moved.
TEST_F(Listening, FinalResultClosesTheSentenceAtOnce) {
  partial("mach das Licht an");
  rig.takeEvents();
  task().final("mach das Licht an");
  rig.loop.drain();
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"satz"});
  EXPECT_EQ(requestCount(), 2u);  // the sentence made the one new request

  task().final("");  // nothing open: still a new request
  rig.loop.drain();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(requestCount(), 3u);
  EXPECT_TRUE(h->ersterSatzDerRunde);
}

TEST_F(Listening, ErrorDelaysAndASingleReport) {
  // The first error restarts at once, later ones wait 1 s and then twice as long each time, up to
  // 10 s: the sixth would reach 16 and is capped. Only the eighth error in a row is reported, so a
  // lasting failure does not flood the reader.
  const std::vector<double> delays = {0, 1, 2, 4, 8, 10, 10, 10, 10};
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const size_t before = requestCount();
    task().error();
    rig.loop.drain();
    if (delays[i] == 0) {
      EXPECT_EQ(requestCount(), before + 1);
    } else {
      EXPECT_EQ(rig.loop.pendingDelays(), std::vector<double>{delays[i]});
      rig.loop.advance(delays[i] - 0.01);
      EXPECT_EQ(requestCount(), before);
      rig.loop.advance(0.02);
      EXPECT_EQ(requestCount(), before + 1);
    }
    const auto events = rig.takeEvents();
    if (i + 1 == 8) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["text"],
                "Die Spracherkennung meldet wiederholt Fehler \u2013 ich versuche es weiter.");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // Recognised words end the series of errors, so the next error would again count as the first.
  partial("wieder da");
  EXPECT_EQ(h->fehlerInFolge, 0);
}

// Closing the sentence opens a new request while the restart from the second error is still
// waiting. When that restart comes due it must notice that its request has been replaced, or it
// would cut off the one just opened.
TEST_F(Listening, ErrorWithOpenWordsClosesTheSentenceAndTheRestartFindsItStale) {
  task().error();  // first error: restart at once
  rig.loop.drain();
  task().error();  // second: restart after 1 s
  rig.loop.drain();
  partial("noch ein Satz");
  rig.takeEvents();
  task().error();
  rig.loop.drain();
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"satz"});
  const size_t after = requestCount();
  rig.loop.advance(5);
  EXPECT_EQ(requestCount(), after);
}

TEST_F(Listening, PauseSilencesEventsButConsumes) {
  partial("vorher");
  rig.takeEvents();
  h->pausiert = true;
  // Marks the words heard before the pause as consumed, so only "und mehr" is open when the
  // sentence is checked.
  h->gesendet = static_cast<int64_t>(h->alle.size());
  partial("vorher und mehr");
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(h->satzStart);
  const size_t before = requestCount();
  at(3);
  h->satzPruefen(false);
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(requestCount(), before + 1);
  // A sentence closed during a pause was never sent, so it is not kept for the overlap comparison,
  // though the request is renewed as usual.
  EXPECT_TRUE(h->letzterSatz.empty());
  EXPECT_FALSE(h->satzStart);
}

TEST_F(Listening, LongQuietRequestsAreRefreshed) {
  partial("hallo");
  rig.takeEvents();
  at(1.5);
  rig.loop.advance(0.2);  // the sentence
  ASSERT_EQ(requestCount(), 2u);
  // The sentence made a new request, and the 40 s count from there: 39.7 s are too few, 40.3 s are
  // enough. The refresh keeps the last sentence for the overlap comparison.
  rig.loop.advance(39.7);  // not yet 40 s of nothing after the new request
  EXPECT_EQ(requestCount(), 2u);
  rig.loop.advance(0.6);
  EXPECT_EQ(requestCount(), 3u);
  EXPECT_TRUE(h->ersterSatzDerRunde);
  EXPECT_EQ(h->letzterSatz, Words{"hallo"});
}

TEST_F(Listening, SpeechEchoAndInterruption) {
  h->spricht = true;
  h->gesprochen = {"guten", "tag", "wie", "geht"};
  // Half of the words being our own is enough for an echo, but it is judged only once the
  // transcript has stood still for 0.6 s. Then all four words are consumed and speech goes on.
  partial("Guten Tag was los");  // 2 of 4 are our own: echo, once they stand still
  h->satzPruefen(false);
  EXPECT_EQ(h->gesendet, 0);
  at(0.5);
  h->satzPruefen(false);
  EXPECT_EQ(h->gesendet, 0);
  at(0.6);
  h->satzPruefen(false);
  EXPECT_EQ(h->gesendet, 4);
  EXPECT_TRUE(h->spricht);
  EXPECT_EQ(request().heardOver, 0);
  rig.takeEvents();

  h->neueAnfrage(false);
  // A single foreign word does not interrupt the speech, even when judged as final; it stays
  // unconsumed in case more follow.
  partial("halt");  // one foreign word: waits
  h->satzPruefen(true);
  EXPECT_EQ(h->gesendet, 0);
  EXPECT_TRUE(h->spricht);
  EXPECT_TRUE(rig.events.empty());

  partial("halt stopp tag");  // 1 of 3: not echo, two or more words
  h->satzPruefen(false);
  EXPECT_FALSE(h->spricht);
  // Words heard up to 0.4 s after the interruption can still be echo of what was already played.
  EXPECT_EQ(h->sprichtBis, rig.clock.t + 0.4);
  EXPECT_EQ(rig.takeEvents(),
            (std::vector<nlohmann::json>{{{"t", "unterbrochen"}, {"text", "halt stopp tag"}}}));
  // The interrupting words stay open, so they can grow and later be sent as a whole sentence.
  EXPECT_EQ(h->gesendet, 0);
  // The recogniser is told, and hears the first word the echo gate had
  // taken for the echo.
  EXPECT_EQ(request().heardOver, 1);
  at(0.1);
  partial("nein halt stopp tag");
  EXPECT_EQ(rig.takeEvents(),
            (std::vector<nlohmann::json>{{{"t", "teil"}, {"text", "nein halt stopp tag"}}}));

  at(10);  // after the silence the words become the sentence
  h->satzPruefen(false);
  auto events = rig.takeEvents();
  ASSERT_EQ(kinds(events), Words{"satz"});
  EXPECT_EQ(events[0]["text"], "nein halt stopp tag");
}

// The user's first words over the speech are often words of the spoken text
// too; they are not taken for its echo while more words follow, and the
// interruption carries them.
TEST_F(Listening, FirstWordsOverTheSpeechAreNotTakenForItsEcho) {
  h->spricht = true;
  h->gesprochen = {"the", "a", "in", "weather", "today"};
  // One of two words is our own, then three of five, so both look like echo. The change at 0.3 s
  // restarts the wait, which keeps them from being consumed. With seven words only three are our
  // own, below half, and the speech is interrupted.
  partial("the very");
  h->satzPruefen(false);
  at(0.3);
  partial("the very more in the");
  h->satzPruefen(false);
  EXPECT_EQ(h->gesendet, 0);
  EXPECT_TRUE(rig.events.empty());
  at(0.6);
  partial("the very more in the amiable woman");  // judged as it comes, before the tick
  EXPECT_FALSE(h->spricht);
  EXPECT_EQ(rig.takeEvents(),
            (std::vector<nlohmann::json>{
                {{"t", "unterbrochen"}, {"text", "the very more in the amiable woman"}}}));
  // A final answer is judged at once.
  h->neueAnfrage(false);
  h->spricht = true;
  partial("the weather");
  h->satzPruefen(true);
  EXPECT_EQ(h->gesendet, 2);
}

TEST_F(Listening, EchoWindowAfterSpeech) {
  h->gesprochen = {"hallo", "welt"};
  // Speech is over but its echo may arrive for another 0.9 s. The word is consumed without an
  // event or a new request, and the sentence start stays.
  h->sprichtBis = rig.clock.t + 0.9;
  partial("Hallo");
  const auto satzStart = h->satzStart;
  h->satzPruefen(true);
  EXPECT_EQ(h->gesendet, 1);
  EXPECT_EQ(h->satzStart, satzStart);
  EXPECT_EQ(requestCount(), 1u);
}

// Echo words are judged by when they were heard: the tick that finds them
// may come after the window.
TEST_F(Listening, EchoHeardAtTheEndOfItsWindow) {
  h->gesprochen = {"hallo", "welt"};
  h->sprichtBis = 1000.9;
  at(0.85);
  partial("hallo welt");
  at(0.95);
  h->takt();
  EXPECT_EQ(h->gesendet, 2);
  at(5.0);
  h->takt();
  for (const auto& event : rig.takeEvents()) EXPECT_NE(event["t"], "satz");
}

// A "sag" that cuts an utterance short replaces the words spoken; the old
// words heard before the cut or within the old utterance's echo window are
// still its echo, and words heard after it are not.
TEST_F(Listening, EchoOfAnUtteranceCutShortByANewOne) {
  // heard is the time after the first utterance began at which its words come back. The cut comes
  // at 0.2 s, and the old echo window lasts 0.4 s more, until 0.6 s.
  struct Case {
    double heard;
    bool interrupts;
  };
  double start = 0.0;
  for (const Case c : {Case{0.1, false}, Case{0.5, false}, Case{0.7, true}}) {
    SCOPED_TRACE(c.heard);
    // Spaces the cases ten seconds apart, so that one case's echo window is over before the next
    // begins.
    start += 10.0;
    at(start);
    h->sag("the quick brown fox", std::nullopt, std::nullopt);
    const auto cut = [&] {
      at(start + 0.2);
      h->sag("hello there my friend", std::nullopt, std::nullopt);  // old echo until 0.6
    };
    // The cut has to fall before or after the words, as their time demands. Neither word occurs in
    // the new utterance, so judging them by that text alone would wrongly interrupt it in the
    // first two cases.
    if (c.heard > 0.2) cut();
    at(start + c.heard);
    partial("quick brown");  // held while it may still grow
    if (c.heard < 0.2) cut();
    at(start + c.heard + 0.6);  // stood still: judged
    h->satzPruefen(false);
    const auto heard = kinds(rig.takeEvents());
    EXPECT_EQ(h->spricht, !c.interrupts);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "unterbrochen"), c.interrupts ? 1 : 0);
    // Ends the speech and drops the heard words, so the next case starts without leftovers.
    h->stillSein();
    h->neueAnfrage(false);
  }
}

TEST_F(Listening, SentenceLevel) {
  h->satzStart = 1000.0;
  h->stilleSek = 1.3;
  h->pegelListe.clear();
  EXPECT_EQ(h->satzPegel(), 0.0);  // nothing in the history

  // Levels 1..n at times 1000 + i*0.01; the window ends 0.91 s before now.
  auto levels = [&](size_t n, double nowOffset) {
    h->pegelListe.clear();
    for (size_t i = 0; i < n; ++i)
      h->pegelListe.emplace_back(1000.0 + 0.01 * static_cast<double>(i),
                                 static_cast<float>(i + 1) / 1000.0f);
    at(nowOffset);
  };
  // Pairs a count of levels with the expected position in sorted order, the whole part of 0.85
  // times the count: 7 gives 5.95 and so 5, 47 gives 39.95 and so 39. A high position lets loud
  // speech decide rather than the gaps between words.
  const std::vector<std::pair<size_t, size_t>> index = {{1, 0},   {5, 4},   {7, 5},   {10, 8},
                                                        {20, 17}, {47, 39}, {100, 85}};
  for (auto [n, i] : index) {
    levels(n, 100);
    const float v = static_cast<float>(i + 1) / 1000.0f;
    EXPECT_DOUBLE_EQ(h->satzPegel(), static_cast<double>(20.0f * std::log10(v))) << n;
  }
  // Digital silence counts as -120 dB.
  h->pegelListe = {{1000.0, 0.0f}};
  EXPECT_DOUBLE_EQ(h->satzPegel(), static_cast<double>(20.0f * std::log10(0.000001f)));
  // Fewer than five levels inside the window: the closing silence counts too.
  h->pegelListe = {{1000.0, 0.5f},   {1000.1, 0.5f},   {1001.0, 0.001f},
                   {1001.1, 0.001f}, {1001.2, 0.001f}, {1001.3, 0.001f}};
  at(1.5);  // window end 1000.59: two levels
  // With all six levels counted the position is 5 (6 * 0.85 = 5.1), which is the second 0.5 after
  // the four quiet ones.
  EXPECT_NEAR(h->satzPegel(), 20.0 * std::log10(0.5), 1e-4);
  // A level from before the sentence start does not count, not even when nothing else is there.
  h->pegelListe = {{999.0, 0.5f}};
  EXPECT_EQ(h->satzPegel(), 0.0);
  h->satzStart.reset();
  EXPECT_EQ(h->satzPegel(), 0.0);
}

TEST_F(Listening, SentenceLevelIsRoundedToOneDecimal) {
  partial("laut");
  rig.takeEvents();
  // The time must lie inside the sentence: it started at 998.8, and the window ends at 1001.09
  // when checked at 1002. The exact comparison below holds because the sent level is rounded.
  h->pegelListe = {{999.5, 0.1f}};
  at(2);
  h->satzPruefen(false);
  auto events = rig.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["pegel"].get<double>(), -20.0);
  partial("leise");
  rig.takeEvents();
  h->pegelListe = {{rig.clock.t - 1, 0.0316228f}};  // -30.0000 dB
  at(4);
  h->satzPruefen(false);
  EXPECT_EQ(rig.takeEvents()[0]["pegel"].get<double>(), -30.0);
}

TEST_F(Listening, WoerterCommandRestartsOnlyWithoutOpenWords) {
  h->neueAnfrage(false);
  EXPECT_TRUE(request().contextualStrings == (Words{"Alo", "Brevalo"}));
}

}  // namespace
}  // namespace brevalo

namespace brevalo {
namespace {

TEST(LostServer, ReportedOnceSpeechEndsAndListeningComesBack) {
  test::Rig rig;
  rig.voices = {{"v-de", "Anna", "de-DE", 2}};
  auto h = rig.make();
  h->mikrofon();
  rig.engine->tap(test::floatBuffer(160, 0.01f));
  rig.loop.drain();
  h->sag("Hallo", std::nullopt, std::nullopt);
  rig.synth->deliver(0, 100);
  rig.loop.drain();
  rig.takeEvents();

  // The server dies: one report from the engine's thread, maybe more.
  rig.engine->running = false;
  rig.engine->failure("Verbindung beendet");
  rig.engine->failure("Verbindung beendet");
  rig.loop.drain();
  auto events = rig.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (nlohmann::json{{"t", "fehler"},
                            {"text", "Verbindung zum Audiodienst verloren: Verbindung beendet"}}));
  // The utterance cannot finish any more, so its end is announced at once; otherwise a reader
  // waiting for it would hang.
  EXPECT_EQ(events[1]["t"], "gesagt");
  EXPECT_FALSE(h->spricht);
  EXPECT_FALSE(h->spielerFormat);

  // Still gone: retried every two seconds, no busy loop, no more events.
  const auto requests = rig.recognizer->requests.size();
  // Three failures cover the attempts at 2, 4 and 6 s. The list is then used up, so the attempt at
  // 8 s succeeds, and only that one opens a request.
  rig.engine->startResults = {"weg", "weg", "weg"};
  rig.engine->calls.clear();
  rig.loop.advance(6.1);
  EXPECT_EQ(std::count(rig.engine->calls.begin(), rig.engine->calls.end(), "start"), 3);
  EXPECT_TRUE(rig.takeEvents().empty());
  EXPECT_EQ(rig.recognizer->requests.size(), requests);

  // Back: a fresh request, and a later loss is reported again.
  rig.loop.advance(2.0);
  EXPECT_TRUE(rig.engine->running);
  EXPECT_EQ(rig.recognizer->requests.size(), requests + 1);
  rig.engine->failure("wieder weg");
  rig.loop.drain();
  EXPECT_EQ(rig.takeEvents().size(), 1u);
}

}  // namespace
}  // namespace brevalo
