// Speaking through the listener's player, with generations; and the voice
// catalogue.

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fakes.h"
#include "process/befehle.h"
#include "process/exit.h"
#include "process/settings.h"
#include "speech/stimmen.h"

namespace brevalo {
namespace {

using Words = std::vector<std::string>;

using test::kinds;

// Fixture for speech tests: the fake synthesiser supplies audio by hand, the fake engine records
// what the player is told, and nothing finishes until a test plays the queue and drains the loop.
class Speaking : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.voices = {{"v-de", "Anna", "de-DE", 2}, {"v-en", "Ben", "en-US", 3}};
    // The voices must be set before the listener is made. The engine is marked as running so that
    // ordinary tests record no start call.
    h = rig.make();
    rig.engine->running = true;
  }
  // Hands one buffer to the given utterance and drains the loop, because the listener handles it
  // there. Zero frames mean that rendering has finished, not that playback has.
  void deliver(size_t utterance, uint32_t frames) {
    rig.synth->deliver(utterance, frames);
    rig.loop.drain();
  }
  test::Rig rig;
  std::unique_ptr<Hoerer> h;
};

TEST_F(Speaking, UtteranceIsPlayedAndEndsAfterPlayback) {
  h->sag("Hallo Welt!", std::nullopt, std::nullopt);
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"spricht"});
  EXPECT_TRUE(h->spricht);
  // Each sag moves the generation on by two: 0 to 2 here, and 2 to 4 when a second utterance
  // replaces the first.
  EXPECT_EQ(h->sprechRunde, 2);
  // The spoken words are kept in lower case without punctuation, as a set, so order and repeats
  // are lost.
  EXPECT_EQ(h->gesprochen, (std::set<std::string>{"hallo", "welt"}));
  ASSERT_EQ(rig.synth->utterances.size(), 1u);
  EXPECT_FLOAT_EQ(rig.synth->utterances[0].rate, 0.52f);
  // The language decides before quality does: v-en has quality 3 but loses to the German voice
  // with 2.
  EXPECT_EQ(rig.synth->utterances[0].voice->identifier, "v-de");
  EXPECT_EQ(rig.synth->utterances[0].preUtteranceDelay, 0.0);

  deliver(0, 2205);  // speech starts with the first buffer
  EXPECT_EQ(rig.engine->calls, (Words{"stopPlayer", "disconnect", "connect"}));
  EXPECT_EQ(rig.engine->connectedFormat, (AudioFormat{22050, 1, SampleFormat::Int16}));
  EXPECT_TRUE(rig.engine->playing);
  deliver(0, 2205);
  EXPECT_EQ(rig.engine->calls.size(), 3u);  // same format: no new connection
  deliver(0, 0);                            // rendering done, playback not yet
  // Two audio buffers plus a closing one of 256 frames. The utterance counts as spoken until that
  // last buffer has been played, so the end follows the sound and not the rendering.
  ASSERT_EQ(rig.engine->scheduled.size(), 3u);
  EXPECT_EQ(rig.engine->scheduled.back().buffer->frameLength(), 256u);
  EXPECT_TRUE(h->spricht);
  EXPECT_TRUE(rig.events.empty());

  // One word was heard during the speech. At the end gesendet becomes 1, so that word is treated
  // as already used and cannot open a new sentence.
  h->alle = {"gehört"};
  rig.clock.t = 1002.0;
  rig.engine->playAll();
  rig.loop.drain();
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"gesagt"});
  EXPECT_FALSE(h->spricht);
  // A normal end keeps the window open for 0.9 seconds: 1002.0 becomes 1002.9.
  EXPECT_EQ(h->sprichtBis, 1002.9);
  EXPECT_EQ(h->gesendet, 1);
  EXPECT_EQ(h->gesprochen, (std::set<std::string>{"hallo", "welt"}));  // kept after the end
}

TEST_F(Speaking, NoAudioEndsAtOnce) {
  h->sag("", std::nullopt, 1.5f);
  EXPECT_FLOAT_EQ(rig.synth->utterances[0].rate, 1.5f);
  // The end of rendering arrives before any audio, so there is no playback to wait for and gesagt
  // follows without playAll.
  deliver(0, 0);
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"spricht", "gesagt"}));
}

TEST_F(Speaking, NewUtteranceMakesTheOldOneStale) {
  h->sag("eins", std::nullopt, 0.3f);
  deliver(0, 100);
  auto oldEnd = rig.synth->callbacks[0];
  h->sag("zwei", std::nullopt, std::nullopt);
  EXPECT_EQ(h->sprechRunde, 4);
  EXPECT_EQ(rig.synth->stops, 1);
  // The replaced utterance reports no gesagt of its own; a second spricht takes over.
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"spricht", "spricht"}));
  EXPECT_TRUE(rig.engine->scheduled.empty());  // the player dropped the old audio

  deliver(0, 100);  // late buffers of the first utterance change nothing
  deliver(0, 0);
  EXPECT_TRUE(rig.engine->scheduled.empty());
  // Generation 2 belongs to the first utterance while 4 is current, so its end must neither clear
  // spricht nor send an event.
  h->fertig(2);
  EXPECT_TRUE(h->spricht);
  EXPECT_TRUE(rig.events.empty());

  deliver(1, 100);
  deliver(1, 0);
  rig.engine->playAll();
  rig.loop.drain();
  EXPECT_EQ(kinds(rig.takeEvents()), Words{"gesagt"});
}

TEST_F(Speaking, StillStopsAndOpensTheShortWindow) {
  h->stillSein();  // idle: only the generation moves
  EXPECT_EQ(h->sprechRunde, 1);
  EXPECT_FALSE(h->spricht);
  // Stopping while idle opens no window; sprichtBis keeps its negative value.
  EXPECT_LT(h->sprichtBis, 0);

  h->sag("lang", std::nullopt, std::nullopt);
  deliver(0, 100);
  rig.clock.t = 1005;
  ausfuehren(befehl::Still{}, *h);
  EXPECT_FALSE(h->spricht);
  // An explicit stop opens a window of 0.4 seconds, from 1005 to 1005.4, shorter than the 0.9
  // after a normal end.
  EXPECT_EQ(h->sprichtBis, 1005.4);
  EXPECT_FALSE(rig.engine->playing);
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"spricht", "gesagt"}));
  deliver(0, 0);  // the end marker of the stopped utterance
  // The stop has already sent gesagt, so whatever still completes afterwards must not send
  // another.
  rig.engine->playAll();
  rig.loop.drain();
  EXPECT_TRUE(rig.events.empty());
}

// The end of an utterance that could not be played is reported at once; none
// of its audio may stay queued to play when the server is back, even when
// it comes back in the middle of the utterance.
TEST_F(Speaking, StoppedEngineIsStartedAndAFailedStartStillEnds) {
  rig.engine->running = false;
  rig.engine->startResults = {"kein Server"};
  h->sag("x", std::nullopt, std::nullopt);
  deliver(0, 100);
  EXPECT_EQ(std::count(rig.engine->calls.begin(), rig.engine->calls.end(), "start"), 1);
  // These arrive after the failure has been reported. They must not be queued, and the closing
  // marker must not produce a second gesagt.
  deliver(0, 100);
  deliver(0, 0);
  EXPECT_EQ(kinds(rig.takeEvents()), (Words{"spricht", "gesagt"}));
  EXPECT_TRUE(rig.engine->scheduled.empty());
}

TEST_F(Speaking, NewFormatReconnectsThePlayer) {
  // Pretends that the player is already connected at 22050 Hz, so the 16000 Hz buffer forces a
  // reconnection. The player is stopped and disconnected before it is connected again.
  h->spielerFormat = AudioFormat{22050, 1, SampleFormat::Int16};
  h->sag("x", std::nullopt, std::nullopt);
  rig.synth->deliver(0, 100, 16000);
  rig.loop.drain();
  EXPECT_EQ(h->spielerFormat, (AudioFormat{16000, 1, SampleFormat::Int16}));
  EXPECT_EQ(rig.engine->calls, (Words{"stopPlayer", "disconnect", "connect"}));
}

TEST(Stimmen, CatalogueOrderAndFilters) {
  test::FakeSynth synth;
  synth.voices = {{"A", "A", "de-DE", 1},
                  {"B", "B", "de-DE", 2},
                  {"C", "C", "de-AT", 2},
                  {"D", "D", "en-US", 3},
                  {"x.eloquence.y", "E", "de-DE", 9},
                  {"x.speech.synthesis.y", "S", "de-DE", 9},
                  {"x.Eloquence.y", "F", "de-CH", 0},
                  {"G", "G", "DE-de", 5}};
  // The settings are global, so the test starts from defaults and restores them at the end;
  // otherwise fr-FR would leak into later tests.
  settings() = Settings{};
  auto ids = [](const std::vector<Voice>& voices) {
    Words out;
    for (const auto& v : voices) out.push_back(v.identifier);
    return out;
  };
  // Higher quality comes first: B and C with 2, A with 1, then 0. The two lower-case x.
  // identifiers are dropped despite quality 9, while x.Eloquence.y stays because the filter
  // respects case. So does the language match, which leaves out DE-de.
  EXPECT_EQ(ids(stimmenListe(synth)), (Words{"B", "C", "A", "x.Eloquence.y"}));
  EXPECT_EQ(ids(stimmenListeFuer(synth, "en")), Words{"D"});
  EXPECT_EQ(ids(stimmenListeFuer(synth, "")).size(), 6u);

  // Wishes: identifiers of any installed voice, never names.
  EXPECT_EQ(besteStimme(synth, std::string("x.eloquence.y"))->name, "E");
  EXPECT_EQ(besteStimme(synth, std::string("D"))->identifier, "D");
  EXPECT_EQ(besteStimme(synth, std::string("A"))->identifier, "A");
  // No identifier matches, so the choice falls back to the head of the catalogue, B.
  EXPECT_EQ(besteStimme(synth, std::string("Anna"))->identifier, "B");
  EXPECT_EQ(besteStimme(synth, std::string(""))->identifier, "B");
  EXPECT_EQ(besteStimme(synth, std::nullopt)->identifier, "B");

  // No voice for the language: the default for the full code, or none.
  settings().spracheCode = "fr-FR";
  EXPECT_FALSE(besteStimme(synth, std::nullopt));
  synth.defaults["fr-FR"] = {"fr", "Zoe", "fr-FR", 1};
  EXPECT_EQ(besteStimme(synth, std::nullopt)->name, "Zoe");
  settings() = Settings{};
}

TEST_F(Speaking, CommandsOnTheListener) {
  // The listener was made in SetUp, so emptying the rig's list now does not change its answer:
  // v-de is still reported, and v-en is left out by language.
  rig.voices.clear();
  ausfuehren(befehl::Stimmen{}, *h);
  ausfuehren(befehl::Mikmodus{}, *h);
  ausfuehren(befehl::Mikstatus{}, *h);
  auto events = rig.takeEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (nlohmann::json{{"t", "stimmen"},
                                       {"liste", {{{"id", "v-de"}, {"name", "Anna"}, {"q", 2}}}}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"t", "mikmodus"}, {"text", "standard"}}));
  // Mikstatus answers with the same event as Mikmodus, type included.
  EXPECT_EQ(events[2], events[1]);

  h->neueAnfrage(false);
  // Counted after the first request is open, so the checks below see only requests caused by the
  // word lists.
  const size_t requests = rig.recognizer->requests.size();
  ausfuehren(befehl::Woerter{{"Haus", " Boot"}}, *h);
  // Alo stays in front of whatever list is given, and the words are stored unchanged, leading
  // space included. With no open words, a new request takes up the list at once.
  EXPECT_EQ(settings().woerter, (Words{"Alo", "Haus", " Boot"}));
  ASSERT_EQ(rig.recognizer->requests.size(), requests + 1);
  EXPECT_EQ(rig.recognizer->requests.back()->contextualStrings, (Words{"Alo", "Haus", " Boot"}));

  rig.recognizer->tasks.back()->partial("offen");
  rig.loop.drain();
  ausfuehren(befehl::Woerter{{}}, *h);  // open words: the list waits for the next request
  EXPECT_EQ(settings().woerter, Words{"Alo"});
  EXPECT_EQ(rig.recognizer->requests.size(), requests + 1);

  ausfuehren(befehl::Pause{}, *h);
  EXPECT_TRUE(h->pausiert);
  // Pausing uses up the open word "offen", so gesendet rises to 1.
  EXPECT_EQ(h->gesendet, 1);
  ausfuehren(befehl::Weiter{}, *h);
  EXPECT_FALSE(h->pausiert);
  ausfuehren(befehl::Stille{2.5}, *h);
  EXPECT_EQ(h->stilleSek, 2.5);
  // Stopp does not return: ending the process appears here as an exception, with exit code 0
  // recorded by the rig.
  EXPECT_THROW(ausfuehren(befehl::Stopp{}, *h), ProcessExit);
  EXPECT_EQ(rig.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace brevalo
