// The espeak-ng synthesiser and the shared espeak access, against the real
// library and its installed voices.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/espeak_access.h"
#include "platform/synthesizer.h"

namespace brevalo {
namespace {

using namespace std::chrono_literals;

// Upper limit for a wait, not a delay: the condition variable returns as soon as its predicate
// holds, so only a callback that fails to come costs the full minute.
constexpr auto kTimeout = 60s;

// Long enough to fill more than 20 buffers, which leaves plenty still to render when a test stops
// after the first one.
const std::string kLongText =
    "Der schnelle braune Fuchs springt über den faulen Hund. Die Straße ist nass, "
    "und die Bäume tragen schon Blätter. Heute ist Mittwoch, der 16. Dezember. "
    "Wir fahren morgen mit dem Zug nach München und bleiben drei Tage dort. "
    "Danach geht es weiter nach Köln, wo meine Großmutter wohnt.";

// Everything one utterance handed to its callback.
class Recording {
 public:
  // A slow receiver stretches rendering out, so that a stop surely comes
  // while it still runs.
  explicit Recording(std::chrono::milliseconds perBuffer = 0ms) : perBuffer_(perBuffer) {}

  // The returned function keeps a bare pointer to this recording and a reference to the
  // synthesiser, so both must outlive the last call made to it.
  Synthesizer::BufferCallback callback(Synthesizer& synthesizer) {
    return [this, &synthesizer](const PcmPtr& buffer) {
      {
        std::lock_guard lock(mutex_);
        // Sampled on the first buffer only. The question is asked from inside the callback with
        // mutex_ held, so isSpeaking() must answer without waiting for the callback to return.
        if (buffers_.empty()) speakingAtFirst_ = synthesizer.isSpeaking();
        buffers_.push_back(buffer);
        changed_.notify_all();
      }
      // The pause comes after the lock is released, so the test thread can read counts and wake up
      // while the receiver is being slow.
      std::this_thread::sleep_for(perBuffer_);
    };
  }

  // False means the time ran out. The predicate is tested before sleeping, so an end marker that
  // arrived before this call is still noticed.
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [this] { return endsLocked() > 0; });
  }
  // End markers are kept in buffers_ too, so they count towards the number waited for.
  bool waitForBuffers(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] { return buffers_.size() >= count; });
  }

  // Returns a snapshot copied under the lock, so callers can walk it without the lock while
  // callbacks keep appending.
  std::vector<PcmPtr> buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  size_t count() const { return buffers().size(); }
  size_t ends() const {
    std::lock_guard lock(mutex_);
    return endsLocked();
  }
  bool speakingAtFirst() const {
    std::lock_guard lock(mutex_);
    return speakingAtFirst_;
  }
  // Joins channel 0 of the buffers in order of arrival. An end marker adds nothing, and a buffer
  // without 16-bit data is passed over, so it shows up as missing frames rather than as a failure
  // here.
  std::vector<int16_t> samples() const {
    std::vector<int16_t> out;
    for (const auto& b : buffers()) {
      if (b->hasInt16Data())
        out.insert(out.end(), b->int16Channel(0), b->int16Channel(0) + b->frameLength());
    }
    return out;
  }
  size_t frames() const { return samples().size(); }
  int peak() const {
    int peak = 0;
    // The magnitude is taken as int because -32768 becomes 32768, which int16_t cannot hold. A
    // recording without samples gives 0.
    for (int16_t s : samples()) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
  }

 private:
  // The caller must hold mutex_. It is not recursive, so locking it again here would hang. A
  // buffer of zero frames is what marks the end of an utterance.
  size_t endsLocked() const {
    size_t n = 0;
    for (const auto& b : buffers_)
      if (b->frameLength() == 0) ++n;
    return n;
  }

  const std::chrono::milliseconds perBuffer_;
  // Guards buffers_ and speakingAtFirst_, which the callback writes while the test thread reads.
  // It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PcmPtr> buffers_;
  bool speakingAtFirst_ = false;
};

class EspeakSynthesizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the bodies may use
    // synthesizer_ without checking it.
    ASSERT_TRUE(espeakReady());
    synthesizer_ = makeSystemSynthesizer();
  }

  Utterance utterance(const std::string& text, float rate = 0.52f) {
    Utterance u;
    u.text = text;
    u.voice = synthesizer_->voiceWithLanguage("de-DE");
    u.rate = rate;
    return u;
  }

  // Renders to the end; the recording must outlive the synthesiser's calls.
  void render(const Utterance& u, Recording& into) {
    synthesizer_->writeUtterance(u, into.callback(*synthesizer_));
    // An assertion in a helper leaves only the helper: after a timeout the test is marked as
    // failed, but its body goes on with whatever was recorded.
    ASSERT_TRUE(into.waitForEnd()) << u.text;
  }

  // Recordings live in the fixture, declared before the synthesiser, so they
  // outlive every callback it makes.
  Recording& recording(std::chrono::milliseconds perBuffer = 0ms) {
    return recordings_.emplace_back(perBuffer);
  }

  // A deque leaves references to its elements valid when it grows at the end, so a test can hold
  // several recordings at once. It also never has to move them, which their mutex would not allow.
  std::deque<Recording> recordings_;
  std::unique_ptr<Synthesizer> synthesizer_;
};

TEST_F(EspeakSynthesizerTest, GermanSentenceStreamsAudibleBuffersThenOneEndMarker) {
  auto& r = recording();
  render(utterance("Guten Tag, wie geht es dir?"), r);

  const auto buffers = r.buffers();
  // Three means at least two buffers of audio plus the end marker.
  ASSERT_GE(buffers.size(), 3u) << "audio comes in several short buffers";
  EXPECT_TRUE(r.speakingAtFirst());
  EXPECT_EQ(buffers.back()->frameLength(), 0u);
  EXPECT_EQ(r.ends(), 1u);
  // Stops before the last buffer, which is the end marker. Writing i + 1 < size() avoids the
  // wrap-around that size() - 1 would have on an empty list.
  for (size_t i = 0; i + 1 < buffers.size(); ++i) {
    EXPECT_GT(buffers[i]->frameLength(), 0u) << i;
    EXPECT_EQ(buffers[i]->format(), (AudioFormat{22050.0, 1, SampleFormat::Int16})) << i;
  }
  // One channel at 22050 Hz, so the bounds below stand for 17640 and 132300 frames.
  const double seconds = r.frames() / 22050.0;
  EXPECT_GT(seconds, 0.8);
  EXPECT_LT(seconds, 6.0);
  EXPECT_GT(r.peak(), 3000);
  EXPECT_FALSE(synthesizer_->isSpeaking());
}

TEST_F(EspeakSynthesizerTest, LongTextArrivesWhileStillSpeakingAndStopEndsIt) {
  auto& whole = recording();
  render(utterance(kLongText), whole);
  ASSERT_GT(whole.count(), 20u);

  // At 20 ms a buffer, the more than 20 buffers of this text need over 400 ms to deliver, so a
  // stop after the first one falls well inside the rendering.
  auto& cut = recording(20ms);
  synthesizer_->writeUtterance(utterance(kLongText), cut.callback(*synthesizer_));
  ASSERT_TRUE(cut.waitForBuffers(1));
  EXPECT_TRUE(cut.speakingAtFirst());
  synthesizer_->stopSpeaking();
  // This count is final only if stopSpeaking() returns after any running callback has stored its
  // buffer; one arriving later would break the comparison below.
  const size_t atStop = cut.count();
  EXPECT_FALSE(synthesizer_->isSpeaking());

  // A later utterance runs to its end on the same worker, so anything the
  // stopped one still had queued would have come by then.
  auto& next = recording();
  render(utterance("Fertig."), next);
  EXPECT_EQ(cut.count(), atStop) << "buffers after stopSpeaking";
  // A stopped utterance gets no end marker, so waiting for its end would run into the timeout.
  EXPECT_EQ(cut.ends(), 0u);
  EXPECT_LT(atStop, whole.count());
  EXPECT_EQ(next.ends(), 1u);
  EXPECT_GT(next.peak(), 3000);
}

TEST_F(EspeakSynthesizerTest, NewUtteranceStopsThePreviousOne) {
  // Made beforehand: voice lookups wait for espeak-ng, which the slow
  // receiver keeps busy.
  const Utterance hallo = utterance("Hallo");
  auto& first = recording(20ms);
  auto& second = recording();
  synthesizer_->writeUtterance(utterance(kLongText), first.callback(*synthesizer_));
  ASSERT_TRUE(first.waitForBuffers(1));
  synthesizer_->writeUtterance(hallo, second.callback(*synthesizer_));
  // Starting an utterance carries the same promise as stopping: once writeUtterance() returns, the
  // earlier callback receives nothing more.
  const size_t firstAtSwitch = first.count();
  ASSERT_TRUE(second.waitForEnd());

  EXPECT_EQ(first.count(), firstAtSwitch);
  EXPECT_EQ(first.ends(), 0u);
  EXPECT_EQ(second.ends(), 1u);
  EXPECT_GT(second.peak(), 3000);
}

TEST_F(EspeakSynthesizerTest, TextWithoutSoundGivesOnlyTheEndMarker) {
  for (const std::string& text :
       std::vector<std::string>{"", " ", "...", "\n\t", std::string("\x01\x02", 2)}) {
    auto& r = recording();
    render(utterance(text), r);
    // Exactly one buffer: silence must not be delivered as audio, yet the end must still be
    // reported or a waiting caller would hang.
    ASSERT_EQ(r.count(), 1u) << "text: \"" << text << "\"";
    EXPECT_EQ(r.buffers()[0]->frameLength(), 0u);
  }
}

TEST_F(EspeakSynthesizerTest, GermanNumbersAreSpokenAsWords) {
  auto& digits = recording();
  auto& words = recording();
  auto& nothing = recording();
  render(utterance("123"), digits);
  render(utterance("einhundertdreiundzwanzig"), words);
  render(utterance(""), nothing);
  // The empty text contributes zero frames, so this asks for more than one second of audio.
  EXPECT_GT(digits.frames(), nothing.frames() + 22050u);
  // Dividing as double means a silent second rendering gives infinity or NaN, which fails the
  // check below instead of trapping.
  const double ratio = static_cast<double>(digits.frames()) / words.frames();
  EXPECT_NEAR(ratio, 1.0, 0.25) << "\"123\" should sound like einhundertdreiundzwanzig";
}

TEST_F(EspeakSynthesizerTest, TextIsOnlySpokenNeverObeyed) {
  // As markup this would be 20 s of silence; as text it is a few words.
  auto& markup = recording();
  render(utterance("<break time=\"20s\"/>"), markup);
  // Ten seconds is 220500 frames; an obeyed break would give about 441000.
  EXPECT_LT(markup.frames(), 10u * 22050u);

  // CTRL-A starts an espeak-ng embedded command: "0A" would set the volume to
  // zero, here and for every later utterance.
  auto& embedded = recording();
  auto& after = recording();
  // The control character is a separate literal because a hex escape takes in every hex digit that
  // follows, and both 0 and A are hex digits.
  render(utterance(std::string("\x01") + "0A Guten Tag"), embedded);
  render(utterance("Guten Tag"), after);
  EXPECT_GT(embedded.peak(), 3000);
  EXPECT_GT(after.peak(), 3000);

  auto& broken = recording();
  // After a valid "ü" come a lead byte without its continuation, two bytes that never occur in
  // UTF-8 and a stray continuation byte. Only reaching the end is required, not any particular
  // sound.
  render(utterance("Gr\xC3\xBC\xC3 \xFF\xFE\x80"), broken);
  EXPECT_EQ(broken.ends(), 1u);
}

// espeak-ng's output varies a little from run to run, so renderings are
// compared by length.
void expectSimilarLength(const Recording& a, const Recording& b) {
  // The tolerance is a tenth of the second argument, so that one is the reference: against 50000
  // frames, 45000 to 55000 pass. Two empty recordings pass as well.
  EXPECT_NEAR(static_cast<double>(a.frames()), static_cast<double>(b.frames()),
              0.1 * static_cast<double>(b.frames()));
}

TEST_F(EspeakSynthesizerTest, PhonemeLookupsLeaveTheVoiceAlone) {
  auto& before = recording();
  auto& after = recording();
  render(utterance("Grüße aus Köln"), before);
  // The lookup uses English between two German renderings, so a voice left switched would show in
  // the second one.
  ASSERT_EQ(espeakPhonemes("hello", "en-us"), "h@l'oU");
  render(utterance("Grüße aus Köln"), after);
  expectSimilarLength(after, before);
  EXPECT_GT(after.peak(), 3000);
}

TEST_F(EspeakSynthesizerTest, PhonemeLookupsAfterAStopAreNotDisturbed) {
  // A stopped rendering leaves the rest of its text inside espeak-ng.
  for (int i = 0; i < 3; ++i) {
    auto& cut = recording(20ms);
    synthesizer_->writeUtterance(utterance(kLongText), cut.callback(*synthesizer_));
    ASSERT_TRUE(cut.waitForBuffers(1));
    synthesizer_->stopSpeaking();
    // Several lookups per round, since leftover text could surface in a later one and not just the
    // first.
    for (int j = 0; j < 5; ++j) ASSERT_EQ(espeakPhonemes("hello", "en-us"), "h@l'oU") << i << j;
  }
}

TEST_F(EspeakSynthesizerTest, FasterRateGivesShorterAudio) {
  // Starts at the largest value so the first rate has nothing to beat; after that each rendering
  // must be strictly shorter than the one before.
  size_t previous = std::numeric_limits<size_t>::max();
  for (float rate : {0.0f, 0.3f, 0.52f, 0.8f, 1.0f}) {
    auto& r = recording();
    render(utterance("Guten Tag, wie geht es dir?", rate), r);
    EXPECT_LT(r.frames(), previous) << "rate " << rate;
    previous = r.frames();
  }
}

TEST(EspeakWordsPerMinuteTest, MapsTheRateScaleMonotonically) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The values fit two straight lines that meet at 175 for rate 0.5. For 0.52 that is 175 + 0.04 *
  // 275 = 186, and 0.25 gives 127.5, rounded to 128. Finite rates outside 0 to 1 are clamped, but
  // infinities and NaN take the middle value.
  const struct {
    float rate;
    int wpm;
  } cases[] = {{-1.0f, 80}, {0.0f, 80},  {0.25f, 128}, {0.5f, 175}, {0.52f, 186}, {0.75f, 313},
               {1.0f, 450}, {1.5f, 450}, {nan, 175},   {inf, 175},  {-inf, 175}};
  for (const auto& c : cases) EXPECT_EQ(espeakWordsPerMinute(c.rate), c.wpm) << c.rate;

  int previous = espeakWordsPerMinute(0.0f);
  for (int i = 1; i <= 100; ++i) {
    const int wpm = espeakWordsPerMinute(i / 100.0f);
    EXPECT_GE(wpm, previous) << i;
    previous = wpm;
  }
}

TEST(EspeakPlainTextTest, KeepsTextAndBlanksWhatIsNot) {
  // Each rejected character becomes one space rather than vanishing, so neighbours do not run
  // together: the two-byte control between x and y leaves a single space, and a broken lead byte
  // does not swallow the bracket after it. Tab, newline and carriage return stay, as do markup and
  // phoneme brackets.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Grüße, Straße! 123 <b> [[a]]", "Grüße, Straße! 123 <b> [[a]]"},
      {"a\tb\nc\r", "a\tb\nc\r"},
      {std::string("a\x01"
                   "0Ab\x1b\x7f",
                   7),
       "a 0Ab  "},
      {"x\xC2\x85y", "x y"},  // C1 control
      {"\xC3(\xFF", " ( "},   // ill-formed
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(espeakPlainText(c.in), c.out) << c.in;
}

bool mbrolaOnPath() {
  // getenv returns null when the variable is unset, and a string must not be built from null.
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (access((dir + "/mbrola").c_str(), X_OK) == 0) return true;
  return false;
}

TEST_F(EspeakSynthesizerTest, VoiceCatalogueListsUsableVoicesOnce) {
  const auto voices = synthesizer_->speechVoices();
  ASSERT_GT(voices.size(), 10u);
  EXPECT_EQ(synthesizer_->speechVoices().size(), voices.size());

  std::set<std::string> identifiers;
  bool german = false, englishUs = false, englishGb = false;
  for (const auto& v : voices) {
    EXPECT_TRUE(identifiers.insert(v.identifier).second) << "duplicate " << v.identifier;
    EXPECT_FALSE(v.name.empty()) << v.identifier;
    EXPECT_GE(v.quality, 1) << v.identifier;
    ASSERT_FALSE(v.language.empty()) << v.identifier;
    // The cast matters because islower is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(v.language[0]))) << v.language;
    if (!mbrolaOnPath()) {
      EXPECT_EQ(v.identifier.find("mb/"), std::string::npos) << "mbrola is not installed";
      EXPECT_EQ(v.identifier.find("mb-"), std::string::npos) << "mbrola is not installed";
    }
    // rfind with position 0 can match only at the start, so this is a prefix test that accepts
    // "de" as well as regional forms.
    german = german || v.language.rfind("de", 0) == 0;
    englishUs = englishUs || v.language == "en-US";
    englishGb = englishGb || v.language == "en-GB";

    // Each identifier must lead back to the same voice, since it is the key by which a voice is
    // found again.
    const auto found = synthesizer_->voiceWithIdentifier(v.identifier);
    ASSERT_TRUE(found.has_value()) << v.identifier;
    EXPECT_EQ(found->name, v.name);
    EXPECT_EQ(found->language, v.language);
    EXPECT_EQ(found->quality, v.quality);
  }
  EXPECT_TRUE(german);
  EXPECT_TRUE(englishUs);
  EXPECT_TRUE(englishGb);

  // The same list in the same order every time.
  const auto again = synthesizer_->speechVoices();
  ASSERT_EQ(again.size(), voices.size());
  for (size_t i = 0; i < voices.size(); ++i) EXPECT_EQ(again[i].identifier, voices[i].identifier);

  EXPECT_FALSE(synthesizer_->voiceWithIdentifier("").has_value());
  EXPECT_FALSE(synthesizer_->voiceWithIdentifier("German").has_value()) << "names are no key";
  if (!mbrolaOnPath()) {
    EXPECT_FALSE(synthesizer_->voiceWithIdentifier("espeak-ng:mb/mb-de1").has_value());
  }
}

// The voice ranked first for the listening language is the one that speaks
// it: American English for en-US, not the first English voice in the list.
TEST(EspeakVoiceRanking, TheVoiceOfTheLanguageComesFirst) {
  struct Case {
    const char* language;
    const char* prefix;
    const char* best;
  };
  for (const Case& c :
       {Case{"en-US", "en", "espeak-ng:gmw/en-US"},
        Case{"en_US.UTF-8", "en", "espeak-ng:gmw/en-US"}, Case{"en-GB", "en", "espeak-ng:gmw/en"},
        Case{"de-DE", "de", "espeak-ng:gmw/de"}, Case{"de_AT", "de", "espeak-ng:gmw/de"}}) {
    auto synthesizer = makeSystemSynthesizer(c.language);
    std::optional<Voice> best;
    // The strict comparison keeps the earlier voice on a tie, so list order decides between equal
    // qualities.
    for (const auto& v : synthesizer->speechVoices())
      if (v.language.rfind(c.prefix, 0) == 0 && (!best || v.quality > best->quality)) best = v;
    ASSERT_TRUE(best) << c.language;
    EXPECT_EQ(best->identifier, c.best) << c.language;
  }
}

// espeak-ng's own listing: gmw/en-US is (en-us 2)(en 3), the Caribbean voice
// (en-029 5)(en 10), British (en-gb 2)(en 2); mbrola's American voices
// (en-us 5)(en 7).
TEST(EspeakVoiceRanking, RegionThenMbrolaThenPriority) {
  using Languages = std::vector<std::pair<int, std::string>>;
  const Languages american{{2, "en-us"}, {3, "en"}};
  const Languages caribbean{{5, "en-029"}, {10, "en"}};
  const Languages british{{2, "en-gb"}, {2, "en"}};
  const Languages mbrolaUs{{5, "en-us"}, {7, "en"}};
  const Languages german{{5, "de"}};
  auto q = [](const Languages& l, bool mbrola, const char* wanted) {
    return espeakVoiceQuality(l, mbrola, wanted);
  };
  EXPECT_GT(q(american, false, "en-us"), q(british, false, "en-us"));
  // Neither voice has the wanted region, so both compete through plain "en", where 2 beats 10.
  EXPECT_GT(q(british, false, "en-us"), q(caribbean, false, "en-us"));
  // Within the same region mbrola wins even though its priority of 5 is weaker than 2.
  EXPECT_GT(q(mbrolaUs, true, "en-us"), q(american, false, "en-us"));
  EXPECT_GT(q(british, false, "en"), q(american, false, "en"));
  EXPECT_GT(q(german, true, "de-de"), q(german, false, "de-de"));
  // The mbrola advantage must not outweigh the language itself.
  EXPECT_GT(q(german, false, "de-de"), q(american, true, "de-de"));
  EXPECT_GE(q(american, false, ""), 1);
}

TEST_F(EspeakSynthesizerTest, DefaultVoiceForALanguage) {
  const auto german = synthesizer_->voiceWithLanguage("de-DE");
  ASSERT_TRUE(german.has_value());
  EXPECT_EQ(german->language, "de");
  // Case, separator and an unmatched region make no difference: all of these tags lead to the same
  // voice.
  for (const std::string tag : {"de", "de-AT", "de_DE", "DE-de"}) {
    const auto v = synthesizer_->voiceWithLanguage(tag);
    ASSERT_TRUE(v.has_value()) << tag;
    EXPECT_EQ(v->identifier, german->identifier) << tag;
  }
  const auto american = synthesizer_->voiceWithLanguage("en-US");
  ASSERT_TRUE(american.has_value());
  EXPECT_EQ(american->language, "en-US");
  // An unknown or malformed tag gives no voice instead of a fallback, and "d" shows that part of a
  // language code is not enough.
  for (const std::string tag : {"xx-XX", "", "-", "d"})
    EXPECT_FALSE(synthesizer_->voiceWithLanguage(tag).has_value()) << tag;
}

TEST_F(EspeakSynthesizerTest, EveryListedVoiceSpeaksWithoutWritingToStandardError) {
  const auto voices = synthesizer_->speechVoices();
  ::testing::internal::CaptureStderr();
  std::string silent;
  for (const auto& v : voices) {
    Utterance u;
    u.text = "ma 12";
    u.voice = v;
    auto& r = recording();
    synthesizer_->writeUtterance(u, r.callback(*synthesizer_));
    // Leaving the loop rather than the test lets control reach GetCapturedStderr(), which ends the
    // capture.
    if (!r.waitForEnd()) break;
    // Silent voices are collected by name, so one run reports them together instead of stopping at
    // the first.
    if (r.peak() < 1000) silent += v.identifier + " ";
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "");
  EXPECT_EQ(silent, "");
}

TEST_F(EspeakSynthesizerTest, DestroyingWhileSpeakingStopsTheCallbacks) {
  auto& r = recording(20ms);
  synthesizer_->writeUtterance(utterance(kLongText), r.callback(*synthesizer_));
  ASSERT_TRUE(r.waitForBuffers(1));
  synthesizer_.reset();
  const size_t atDestruction = r.count();
  // Ten times the receiver's pause, enough for a straggling callback to show itself. The recording
  // is still alive here because the fixture owns it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.count(), atDestruction);
  EXPECT_EQ(r.ends(), 0u);
}

TEST(EspeakPhonemesTest, WordsInEspeakNotation) {
  EXPECT_EQ(espeakPhonemes("hello", "en-us"), "h@l'oU");
  EXPECT_NE(espeakPhonemes("Grüße", "de").find("y:"), std::string::npos);
  // A tag finds its language.
  EXPECT_EQ(espeakPhonemes("Brevalo", "de-DE"), espeakPhonemes("Brevalo", "de"));
  EXPECT_EQ(espeakPhonemes("hello", "en-US"), "h@l'oU");
  // An unknown language, an empty language and an empty word all give an empty string.
  EXPECT_EQ(espeakPhonemes("hello", "xx-yy"), "");
  EXPECT_EQ(espeakPhonemes("hello", ""), "");
  EXPECT_EQ(espeakPhonemes("", "en-us"), "");
}

TEST(EspeakPhonemesTest, LookupsWhileAnotherThreadRenders) {
  // Looked up before any rendering starts, so it serves as the undisturbed answer for the lookups
  // made under load.
  const std::string expected = espeakPhonemes("Brevalo", "de");
  ASSERT_FALSE(expected.empty());

  Recording reference;
  // Held by pointer because a growing vector would have to move its elements, and a Recording
  // cannot be moved.
  std::vector<std::unique_ptr<Recording>> renders;
  for (int i = 0; i < 3; ++i) renders.push_back(std::make_unique<Recording>());
  auto synthesizer = makeSystemSynthesizer();  // after the recordings: goes first
  Utterance u;
  u.text = kLongText;
  synthesizer->writeUtterance(u, reference.callback(*synthesizer));
  ASSERT_TRUE(reference.waitForEnd());

  std::thread speaker([&] {
    for (auto& r : renders) {
      synthesizer->writeUtterance(u, r->callback(*synthesizer));
      // Waiting here is essential: the next writeUtterance() would stop a rendering still under
      // way, which would then never get its end marker.
      r->waitForEnd();
    }
  });
  std::vector<std::string> looked;
  for (int i = 0; i < 40; ++i) looked.push_back(espeakPhonemes("Brevalo", "de"));
  // Joined before the results are read, and before the objects the thread uses by reference go out
  // of scope.
  speaker.join();

  for (const auto& p : looked) EXPECT_EQ(p, expected);
  for (const auto& r : renders) {
    EXPECT_EQ(r->ends(), 1u);
    expectSimilarLength(*r, reference);
  }
}

}  // namespace
}  // namespace brevalo
