// The PocketSphinx recogniser: model lookup, hint pronunciations, and
// recognition of the librivox recordings of pocketsphinx-testdata.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/espeak_access.h"
#include "platform/recognizer.h"
#include "platform/sphinx_recognizer_internal.h"
#include "support/recognition_probe.h"
#include "support/wav.h"
#include "support/wer.h"

namespace brevalo {
namespace {

namespace fs = std::filesystem;
using namespace test;

const fs::path kDebianModel = "/usr/share/pocketsphinx/model/en-us";

std::vector<std::string> words(const std::string& text) { return lowerWords(text); }

bool containsWord(const std::string& text, const std::string& word) {
  for (const auto& w : words(text))
    if (w == word) return true;
  return false;
}

bool startsWithWords(const std::string& text, const std::string& prefix) {
  const auto a = words(text), b = words(prefix);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Model lookup sees only fresh temporary folders while this lives:
// XDG_DATA_HOME = <base>/home, XDG_DATA_DIRS = <base>/dirs1:<base>/dirs2.
class ModelFolders {
 public:
  ModelFolders() {
    char pattern[] = "/tmp/brevalo-models-XXXXXX";
    base = mkdtemp(pattern);
    home = base / "home";
    dirs1 = base / "dirs1";
    dirs2 = base / "dirs2";
    for (const auto& d : {home, dirs1, dirs2}) fs::create_directories(d);
    save("XDG_DATA_HOME", savedHome_);
    save("XDG_DATA_DIRS", savedDirs_);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_DATA_DIRS", (dirs1.string() + ":" + dirs2.string()).c_str(), 1);
  }
  ~ModelFolders() {
    restore("XDG_DATA_HOME", savedHome_);
    restore("XDG_DATA_DIRS", savedDirs_);
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // The Debian English model linked in as the model of a locale below a data
  // folder; its dictionary replaced by the given text when there is one.
  fs::path install(const fs::path& dataDir, const std::string& locale,
                   const std::string& dictionary = "") const {
    const fs::path folder = dataDir / "brevalo-sprache" / "models" / locale;
    fs::create_directories(folder);
    fs::create_directory_symlink(kDebianModel / "en-us", folder / "acoustic");
    fs::create_symlink(kDebianModel / "en-us.lm.bin", folder / "en-us.lm.bin");
    if (dictionary.empty()) {
      fs::create_symlink(kDebianModel / "cmudict-en-us.dict", folder / "words.dict");
    } else {
      std::ofstream(folder / "words.dict") << dictionary;
    }
    return folder;
  }

  fs::path base, home, dirs1, dirs2;

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* value = getenv(name)) into = value;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> savedHome_, savedDirs_;
};

// ---------------------------------------------------------------------------
// Model lookup

TEST(SphinxModelLookup, FoldersFollowTheXdgDataDirectories) {
  ModelFolders folders;
  const std::string tail = "brevalo-sprache/models/de-DE";
  EXPECT_EQ(
      sphinx::modelFolders("de-DE"),
      (std::vector<fs::path>{folders.home / tail, folders.dirs1 / tail, folders.dirs2 / tail}));

  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  const char* userHome = getenv("HOME");
  ASSERT_NE(userHome, nullptr);
  EXPECT_EQ(
      sphinx::modelFolders("de-DE"),
      (std::vector<fs::path>{fs::path(userHome) / ".local/share" / tail,
                             fs::path("/usr/local/share") / tail, fs::path("/usr/share") / tail}));

  for (const char* code : {"", ".", "..", "../de-DE", "de/DE", "de DE"})
    EXPECT_TRUE(sphinx::modelFolders(code).empty()) << code;
}

TEST(SphinxModelLookup, NoModelNoRecogniser) {
  ModelFolders folders;
  for (const char* code : {"xx-XX", "de-DE", "", "../en-US", "en-us/.."})
    EXPECT_EQ(makeRecognizer(code), nullptr) << code;
}

// Parents take the code from $LANG or write it as they like: each form finds
// the model of its locale, and only that.
TEST(SphinxModelLookup, LocaleCodesAsParentsSendThem) {
  ModelFolders folders;
  folders.install(folders.home, "de-DE");
  for (const char* code : {"de-DE", "de_DE", "de-de", "DE-DE", "de_DE.UTF-8", "de_DE.utf8"})
    EXPECT_NE(makeRecognizer(code), nullptr) << code;
  for (const char* code : {"de", "de-AT", "de_AT.UTF-8", "en-DE", "C", "", "de_DE/..", "../de-DE"})
    EXPECT_EQ(makeRecognizer(code), nullptr) << code;
  for (const char* code : {"en_US", "en-us", "EN-US", "en_US.UTF-8"})
    EXPECT_NE(makeRecognizer(code), nullptr) << code;  // the packaged English model
}

TEST(SphinxModelLookup, StandInModelMakesARecogniserInEveryFolder) {
  for (int where = 0; where < 3; ++where) {
    SCOPED_TRACE(where);
    ModelFolders folders;
    const fs::path dataDir = where == 0 ? folders.home : where == 1 ? folders.dirs1 : folders.dirs2;
    const fs::path folder = folders.install(dataDir, "de-DE");

    auto recognizer = makeRecognizer("de-DE");
    ASSERT_NE(recognizer, nullptr);
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
    EXPECT_EQ(makeRecognizer("de-AT"), nullptr);

    fs::remove_all(folder);
    EXPECT_EQ(makeRecognizer("de-DE"), nullptr);
  }
}

// A folder lacking a part, or with a model definition the library could not
// read (it would end the process), holds no model.
TEST(SphinxModelLookup, IncompleteOrBrokenFolderIsNoModel) {
  struct Case {
    const char* part;
    bool emptyInstead;
  };
  for (const Case& c :
       {Case{"acoustic", false}, Case{"en-us.lm.bin", false}, Case{"words.dict", false},
        Case{"acoustic/means", false}, Case{"acoustic/mdef", true}}) {
    SCOPED_TRACE(c.part);
    ModelFolders folders;
    const fs::path folder = folders.install(folders.home, "de-DE");
    const fs::path part = folder / c.part;
    if (part.parent_path() == folder / "acoustic") {
      // A folder of links to the acoustic model's files but this one.
      fs::remove(folder / "acoustic");
      fs::create_directory(folder / "acoustic");
      for (const auto& entry : fs::directory_iterator(kDebianModel / "en-us"))
        if (entry.path().filename() != part.filename())
          fs::create_symlink(entry.path(), folder / "acoustic" / entry.path().filename());
    } else {
      fs::remove(part);
    }
    if (c.emptyInstead) std::ofstream{part};
    EXPECT_FALSE(sphinx::modelFilesIn(folder).has_value());
    EXPECT_EQ(makeRecognizer("de-DE"), nullptr);
  }
}

// A user's English model comes before the Debian one: here a dictionary of
// only the words of one recording, so every recognised word is one of them.
TEST(SphinxModelLookup, UserModelWinsOverDebianModel) {
  const Clip& clip = librivoxClip("0880");
  ASSERT_FALSE(clip.samples.empty());
  const auto vocabulary = words(clip.reference);
  std::ifstream cmudict(kDebianModel / "cmudict-en-us.dict");
  std::string dictionary;
  for (std::string line; std::getline(cmudict, line);) {
    const std::string word = line.substr(0, line.find(' '));
    if (std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end())
      dictionary += line + "\n";
  }

  ModelFolders folders;
  folders.install(folders.home, "en-US", dictionary);
  auto recognizer = makeRecognizer("en-US");
  ASSERT_NE(recognizer, nullptr);
  auto buffers = makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32);
  const auto run = recognise(*recognizer, buffers);
  const std::string text = run.answers->finalText();
  ASSERT_FALSE(words(text).empty());
  for (const auto& w : words(text))
    EXPECT_NE(std::find(vocabulary.begin(), vocabulary.end(), w), vocabulary.end()) << text;
}

// ---------------------------------------------------------------------------
// Pronunciations and transcripts

const std::set<std::string> kArpabet = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH",
                                        "EH", "ER", "EY", "F",  "G",  "HH", "IH", "IY", "JH", "K",
                                        "L",  "M",  "N",  "NG", "OW", "OY", "P",  "R",  "S",  "SH",
                                        "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};
const std::set<std::string> kGermanSampa = {
    "a",  "a:", "aI", "aU", "b", "C",  "d",  "e:", "E",  "f", "g",  "h", "i:", "I",
    "j",  "k",  "l",  "m",  "n", "N",  "o:", "O",  "OY", "p", "r",  "s", "S",  "t",
    "ts", "u:", "U",  "v",  "x", "y:", "Y",  "z",  "@",  "6", "2:", "9", "pf"};

TEST(SphinxPronunciation, EspeakPhonemesMapOntoTheModelPhones) {
  struct Case {
    const char* espeak;
    const char* language;
    const std::set<std::string>* phones;
    const char* expected;
  };
  // Phoneme strings as espeak-ng -q -x prints them.
  const Case cases[] = {
      {"d'aSwUd", "en-us", &kArpabet, "D AE SH W UH D"},
      {"br'Ev@l,oU", "en-us", &kArpabet, "B R EH V AH L OW"},
      {"pr'u:d@ntli", "en-us", &kArpabet, "P R UW D AH N T L IY"},
      {"'eImi;@b@L", "en-us", &kArpabet, "EY M IY AH B AH L"},
      {"dI2sp'oUzd", "en-us", &kArpabet, "D IH S P OW Z D"},
      {"T'INk", "en-us", &kArpabet, "TH IH NG K"},
      {"tS'3:tS", "en-us", &kArpabet, "CH ER CH"},
      {"bre:v'A:lo:", "de", &kGermanSampa, "b r e: v a: l o:"},
      {"tsv'Wlf", "de", &kGermanSampa, "ts v 9 l f"},
      {"S'Y:n", "de", &kGermanSampa, "S 2: n"},
      {"h'alo:", "de", &kGermanSampa, "h a l o:"},
      {"_!'A:lo:", "de", &kGermanSampa, "a: l o:"},
      // A model without a counterpart gets no pronunciation at all.
      {"bre:v'A:lo:", "de", &kArpabet, "B R EY V AA L OW"},
      {"d'aSwUd", "en-us", &kGermanSampa, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sphinx::modelPhonesFromEspeak(c.espeak, c.language, *c.phones), c.expected)
        << c.espeak;
}

TEST(SphinxPronunciation, DictionaryPhonesOfTheDebianModelAreArpabet) {
  EXPECT_EQ(sphinx::dictionaryPhones(kDebianModel / "cmudict-en-us.dict"), kArpabet);
}

TEST(SphinxPronunciation, EspeakLanguageOfALocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en-us"}, {"en_US", "en-us"}, {"en-GB", "en"}, {"de-DE", "de"},
      {"de-AT", "de"},    {"fr-FR", "fr"},    {"de", "de"}};
  for (const auto& [locale, language] : cases)
    EXPECT_EQ(sphinx::espeakLanguage(locale), language) << locale;
}

TEST(SphinxTranscript, WordsForPeopleOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"<s> hello <sil> world </s>", "hello world"},
      {"[NOISE] read(2) the   book(3) [BREATH]", "read the book"},
      {"+NSN+ john dashwood had", "john dashwood had"},
      {"<sil>", ""},
      {"", ""},
  };
  for (const auto& [hypothesis, expected] : cases)
    EXPECT_EQ(sphinx::cleanTranscript(hypothesis), expected) << hypothesis;
}

TEST(SphinxTranscript, DictionaryFormOfHintWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Brevalo", "brevalo"}, {"\"Alo,\"", "alo"}, {"ÄRGER!", "ärger"},
      {"don't", "don't"},     {"...", ""},         {"Dashwood.", "dashwood"}};
  for (const auto& [word, expected] : cases)
    EXPECT_EQ(sphinx::dictionaryForm(word), expected) << word;
}

// ---------------------------------------------------------------------------
// Recognition

// One English recogniser for these tests, made while model lookup sees only
// the Debian model.
class SphinxRecognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ModelFolders folders;
    recognizer_ = makeRecognizer("en-US").release();
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(recognizer_, nullptr);
    ASSERT_EQ(librivoxClips().size(), 5u);
  }
  Recognizer& recognizer() { return *recognizer_; }

  static Recognizer* recognizer_;
};
Recognizer* SphinxRecognition::recognizer_ = nullptr;

// Every clip is followed by a short pause, as between sentences: by then the
// partial results must already carry the transcript the final one has, because
// the listener takes its sentences from partial results.
TEST_F(SphinxRecognition, WordErrorRateNoWorseThanPocketsphinxContinuous) {
  // The tool's transcripts, made meanwhile.
  auto byTool = std::async(std::launch::async, [] {
    std::vector<std::string> texts;
    for (const Clip& clip : librivoxClips()) texts.push_back(transcribeEnglish(clip.path));
    return texts;
  });
  WerTotal ours, partials;
  std::vector<std::string> finals;
  for (const Clip& clip : librivoxClips()) {
    SCOPED_TRACE(clip.id);
    std::vector<float> audio = clip.samples;
    const auto pause = quietRoom(1.5);
    audio.insert(audio.end(), pause.begin(), pause.end());
    const auto run = recognise(recognizer(), makeBuffers(audio, 16000, 1, SampleFormat::Float32));

    for (const auto& a : run.answers->all())
      ASSERT_FALSE(a.error.has_value()) << a.error->description;
    const auto all = run.answers->all();
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(all.back().result && all.back().result->isFinal);
    for (const auto& answer : all) EXPECT_NE(answer.thread, std::this_thread::get_id());
    const auto texts = run.answers->partialTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), run.answers->finalText());

    ours.add(clip.reference, run.answers->finalText());
    partials.add(clip.reference, texts.back());
    finals.push_back(run.answers->finalText());
  }
  const auto toolTexts = byTool.get();
  WerTotal tool;
  for (size_t i = 0; i < toolTexts.size(); ++i) {
    const Clip& clip = librivoxClips()[i];
    tool.add(clip.reference, toolTexts[i]);
    std::cout << clip.id << " ours: " << finals[i] << "\n"
              << clip.id << " tool: " << toolTexts[i] << "\n";
  }
  std::cout << "WER ours " << ours.rate() << ", last partials " << partials.rate()
            << ", pocketsphinx_continuous " << tool.rate() << "\n";
  EXPECT_GT(tool.words, 0);
  EXPECT_LE(ours.rate(), tool.rate());
  EXPECT_LE(partials.rate(), tool.rate());
}

// A fresh recogniser in a quiet room: its voice detector takes the first half
// second of the room's noise for speech. The sentence after it must come out
// as it does with no noise before it, on every recording.
TEST(SphinxFirstSentence, RoomNoiseBeforeItCostsNoWords) {
  WerTotal plain, afterNoise;
  for (const Clip& clip : librivoxClips()) {
    SCOPED_TRACE(clip.id);
    for (const bool noiseFirst : {false, true}) {
      std::unique_ptr<Recognizer> fresh;
      {
        ModelFolders folders;
        fresh = makeRecognizer("en-US");
      }
      ASSERT_NE(fresh, nullptr);
      std::vector<float> audio = noiseFirst ? quietRoom(3.0, 7) : std::vector<float>{};
      audio.insert(audio.end(), clip.samples.begin(), clip.samples.end());
      const auto pause = quietRoom(1.5);
      audio.insert(audio.end(), pause.begin(), pause.end());
      const auto run = recognise(*fresh, makeBuffers(audio, 16000, 1, SampleFormat::Float32));
      const std::string text = run.answers->finalText();
      std::cout << clip.id << (noiseFirst ? " after noise: " : " alone: ") << text << "\n";
      (noiseFirst ? afterNoise : plain).add(clip.reference, text);
    }
  }
  std::cout << "WER alone " << plain.rate() << ", after noise " << afterNoise.rate() << "\n";
  EXPECT_LE(afterNoise.rate(), plain.rate() + 0.03);
}

// Two sentences in one request: once the first is finished, every later
// answer starts with its text and the final one holds both.
TEST_F(SphinxRecognition, EveryAnswerCoversTheWholeRequest) {
  const Clip& first = librivoxClip("0920");
  const Clip& second = librivoxClip("0930");
  std::vector<float> audio = first.samples;
  for (const auto& part : {quietRoom(1.5, 2), second.samples, quietRoom(1.0, 3)})
    audio.insert(audio.end(), part.begin(), part.end());
  const auto run = recognise(recognizer(), makeBuffers(audio, 16000, 1, SampleFormat::Int16));

  const std::string final = run.answers->finalText();
  EXPECT_LE(wordErrorRate(first.reference + " " + second.reference, final), 0.4) << final;
  const auto texts = run.answers->partialTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), final);

  // The first sentence's finished text: a partial that is a prefix of the
  // final text with the second sentence's words still to come, and that
  // every later partial starts with.
  bool found = false;
  for (size_t i = 0; i < texts.size() && !found; ++i) {
    if (words(texts[i]).size() < 10 || !startsWithWords(final, texts[i])) continue;
    if (words(final).size() < words(texts[i]).size() + 4) continue;
    found = std::all_of(texts.begin() + long(i), texts.end(),
                        [&](const std::string& later) { return startsWithWords(later, texts[i]); });
  }
  EXPECT_TRUE(found) << "final: " << final;
}

// Buffers at other rates, in either sample format and with more channels
// (the first one carries the speech) are recognised as well as the original.
TEST_F(SphinxRecognition, AnyRateFormatAndChannelCount) {
  const Clip& clip = librivoxClip("0920");
  struct Case {
    double rate;
    uint32_t channels;
    SampleFormat format;
  };
  const Case cases[] = {{16000, 1, SampleFormat::Float32}, {16000, 2, SampleFormat::Int16},
                        {44100, 2, SampleFormat::Int16},   {48000, 1, SampleFormat::Float32},
                        {22050, 3, SampleFormat::Float32}, {32000, 1, SampleFormat::Int16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    const auto run =
        recognise(recognizer(), makeBuffers(clip.samples, c.rate, c.channels, c.format));
    const std::string text = run.answers->finalText();
    EXPECT_LE(wordErrorRate(clip.reference, text), 0.35) << text;
  }
}

// The listener's way: the old task is cancelled and its request ended, and
// the new request starts with the last 0.6 s of audio again.
TEST_F(SphinxRecognition, CancelledTaskFallsSilentAndTheDecoderServesNewRequests) {
  const Clip& long_ = librivoxClip("0870");
  const Clip& clip = librivoxClip("0920");
  auto answers = std::make_shared<Answers>();
  auto request = recognizer().makeRequest();
  auto task = recognizer().recognitionTask(request, answers->handler());
  const auto buffers = makeBuffers(long_.samples, 16000, 1, SampleFormat::Float32);
  const size_t half = buffers.size() / 2;
  appendAll(*request, {buffers.begin(), buffers.begin() + long(half)});
  ASSERT_TRUE(answers->waitForCount(1));
  task->cancel();
  const size_t atCancel = answers->count();
  appendAll(*request, {buffers.begin() + long(half), buffers.end()});
  request->endAudio();

  std::vector<PcmPtr> ring(buffers.end() - 3, buffers.end());
  std::shared_ptr<RecognitionRequest> previous = request;
  std::shared_ptr<RecognitionTask> previousTask = task;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    previousTask->cancel();
    previous->endAudio();
    auto next = std::make_shared<Answers>();
    auto nextRequest = recognizer().makeRequest();
    appendAll(*nextRequest, ring);
    auto nextTask = recognizer().recognitionTask(nextRequest, next->handler());
    auto audio = clip.samples;
    const auto pause = quietRoom(1.0, unsigned(round));
    audio.insert(audio.end(), pause.begin(), pause.end());
    const auto clipBuffers = makeBuffers(audio, 16000, 1, SampleFormat::Float32);
    appendAll(*nextRequest, clipBuffers);
    nextRequest->endAudio();
    ASSERT_TRUE(next->waitForEnd());
    EXPECT_FALSE(next->hasError());
    EXPECT_LE(wordErrorRate(clip.reference, next->finalText()), 0.4) << next->finalText();
    ring.assign(clipBuffers.end() - 3, clipBuffers.end());
    previous = nextRequest;
    previousTask = nextTask;
  }

  // At most an answer that was under way when cancel() was called.
  EXPECT_LE(answers->count(), atCancel + 1);
  EXPECT_TRUE(answers->finalText().empty());
}

std::vector<float> cardsRecording(const std::string& id) {
  const auto wav = readWav(std::string(BREVALO_TESTDATA_DIR) + "/cards/" + id + ".wav");
  return wav ? wav->mono() : std::vector<float>{};
}

// The listener's ring: the last whole buffers that hold at most 0.6 s.
std::vector<PcmPtr> lastMoment(const std::vector<PcmPtr>& buffers) {
  std::vector<PcmPtr> ring;
  uint64_t frames = 0;
  for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) {
    frames += (*it)->frameLength();
    if (!ring.empty() && double(frames) > 0.6 * (*it)->format().sampleRate) break;
    ring.insert(ring.begin(), *it);
  }
  return ring;
}

// Answers settle: none for the time given, after one with words, and all
// the audio decoded (on a loaded machine the decoder falls behind and then
// answers only when the words change). A second is enough for the
// recogniser to finish the utterance on its own once the audio stops; a
// fifth of one is not.
void settle(Answers& answers, Recognizer& recognizer, std::chrono::milliseconds quiet) {
  for (int wait = 0; wait < 300; ++wait) {
    const size_t before = answers.count();
    std::this_thread::sleep_for(quiet);
    const auto texts = answers.partialTexts();
    if (answers.count() == before && !texts.empty() && !texts.back().empty() &&
        sphinx::decodedAll(recognizer))
      return;
  }
}

// A short command that ends with its recording, as at the end of the file
// test: the sentence is out, the next request gets the last moment again,
// and no more audio comes. The words of that moment are already in the
// sentence; decoded once more they came back as one made-up word ("loves",
// "this", "i've"). So too when the request is replaced before the
// recogniser has finished the utterance (a loaded machine).
TEST_F(SphinxRecognition, ReplayOfAFinishedUtteranceMakesNoWords) {
  struct Case {
    std::string id;
    double rate;
    uint32_t channels;
  };
  const Case cases[] = {{"001", 16000, 1}, {"003", 16000, 1}, {"004", 16000, 1},
                        {"005", 16000, 1}, {"002", 44100, 2}, {"003", 44100, 2}};
  using std::chrono::milliseconds;
  for (const auto& c : cases)
    for (const milliseconds quiet : {milliseconds(1000), milliseconds(200)}) {
      SCOPED_TRACE(testing::Message() << c.id << " at " << c.rate << " Hz, replaced after "
                                      << quiet.count() << " ms without answers");
      const auto samples = cardsRecording(c.id);
      ASSERT_FALSE(samples.empty());
      const auto buffers = makeBuffers(samples, c.rate, c.channels, SampleFormat::Float32);
      auto answers = std::make_shared<Answers>();
      auto request = recognizer().makeRequest();
      auto task = recognizer().recognitionTask(request, answers->handler());
      appendAll(*request, buffers);
      settle(*answers, recognizer(), quiet);
      ASSERT_FALSE(answers->partialTexts().empty());
      ASSERT_FALSE(answers->partialTexts().back().empty());
      task->cancel();
      request->endAudio();

      auto next = std::make_shared<Answers>();
      auto nextRequest = recognizer().makeRequest();
      appendAll(*nextRequest, lastMoment(buffers));
      auto nextTask = recognizer().recognitionTask(nextRequest, next->handler());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      nextRequest->endAudio();
      ASSERT_TRUE(next->waitForEnd());
      EXPECT_FALSE(next->hasError());
      EXPECT_EQ(next->finalText(), "");
      for (const auto& text : next->partialTexts()) EXPECT_EQ(text, "");
    }
}

// What the replay is for: the next sentence began just before the request
// was replaced, and its start is heard in the new request, while the
// finished sentence before it is not heard again.
TEST_F(SphinxRecognition, ReplayKeepsSpeechBegunAtTheSeam) {
  const auto first = cardsRecording("004");   // five five
  const auto second = cardsRecording("002");  // four queen of clubs
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<float> before = first;
  const auto pause = quietRoom(1.5, 4);
  before.insert(before.end(), pause.begin(), pause.end());
  // The seam: 0.3 s into the second sentence.
  const size_t seam = 4800;
  before.insert(before.end(), second.begin(), second.begin() + long(seam));
  std::vector<float> after(second.begin() + long(seam), second.end());
  const auto tail = quietRoom(1.0, 5);
  after.insert(after.end(), tail.begin(), tail.end());

  const auto oldBuffers = makeBuffers(before, 16000, 1, SampleFormat::Float32, 1600);
  auto answers = std::make_shared<Answers>();
  auto request = recognizer().makeRequest();
  auto task = recognizer().recognitionTask(request, answers->handler());
  // The first sentence is decoded and finished before the second begins.
  const size_t firstBuffers = (first.size() + pause.size()) / 1600;
  appendAll(*request, {oldBuffers.begin(), oldBuffers.begin() + long(firstBuffers)});
  ASSERT_TRUE(answers->waitForCount(1));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(words(answers->partialTexts().back()), words("five five"));
  appendAll(*request, {oldBuffers.begin() + long(firstBuffers), oldBuffers.end()});
  task->cancel();
  request->endAudio();

  auto next = std::make_shared<Answers>();
  auto nextRequest = recognizer().makeRequest();
  appendAll(*nextRequest, lastMoment(oldBuffers));
  auto nextTask = recognizer().recognitionTask(nextRequest, next->handler());
  appendAll(*nextRequest, makeBuffers(after, 16000, 1, SampleFormat::Float32, 1600));
  nextRequest->endAudio();
  ASSERT_TRUE(next->waitForEnd());
  EXPECT_LE(wordErrorRate("four queen of clubs", next->finalText()), 0.25) << next->finalText();
}

// The user talking over the own voice: the echo gate took their first words
// for its echo and gave the recogniser the room's noise instead, as it does
// at a voice's onset. Once the listener is sure of them (it stops the own
// voice), the utterance is decoded again with the audio as captured for the
// last moments: the first words come back. Audio the gate replaced before
// those moments (here another recording, standing in for the own voice's
// echo) is not heard.
TEST_F(SphinxRecognition, FirstWordsOverTheOwnVoiceAreDecodedAgain) {
  const Clip& clip = librivoxClip("0920");  // had he married a more amiable woman ...
  const auto echo = cardsRecording("004");  // five five
  ASSERT_FALSE(echo.empty());
  const size_t second = 16000;
  std::vector<float> plain = echo;
  const auto pause = quietRoom(3.2 - double(echo.size()) / second, 2);
  plain.insert(plain.end(), pause.begin(), pause.end());
  const size_t voice = plain.size();
  plain.insert(plain.end(), clip.samples.begin(), clip.samples.end());
  const auto tail = quietRoom(1.5, 3);
  plain.insert(plain.end(), tail.begin(), tail.end());
  // What the gate let through: the echo and the voice's first 0.6 s replaced.
  std::vector<float> gated = plain;
  const auto noise = quietRoom(double(voice + second) / second, 4);
  std::copy(noise.begin(), noise.begin() + long(echo.size()), gated.begin());
  std::copy(noise.begin() + long(voice), noise.begin() + long(voice + second * 6 / 10),
            gated.begin() + long(voice));

  const uint32_t chunk = 1600;
  auto buffers = makeBuffers(gated, 16000, 1, SampleFormat::Float32, chunk);
  for (size_t b = 0; b < buffers.size(); ++b) {
    const auto first = plain.begin() + long(b * chunk);
    const auto last = plain.begin() + long(std::min(plain.size(), (b + 1) * chunk));
    if (!std::equal(first, last, gated.begin() + long(b * chunk)))
      buffers[b]->setPlain(std::make_shared<const std::vector<float>>(first, last));
  }
  // The listener is sure of the voice, with its audio 0.9 s into it.
  const size_t sure = (voice + second * 9 / 10) / chunk;
  for (const bool heardOver : {false, true}) {
    SCOPED_TRACE(heardOver ? "heard over the own voice" : "not told");
    auto answers = std::make_shared<Answers>();
    auto request = recognizer().makeRequest();
    auto task = recognizer().recognitionTask(request, answers->handler());
    appendAll(*request, {buffers.begin(), buffers.begin() + long(sure)});
    if (heardOver) request->heardOverOwnVoice();
    appendAll(*request, {buffers.begin() + long(sure), buffers.end()});
    request->endAudio();
    ASSERT_TRUE(answers->waitForEnd());
    ASSERT_FALSE(answers->hasError());
    const std::string text = answers->finalText();
    EXPECT_EQ(startsWithWords(text, "had he married"), heardOver) << text;
    EXPECT_FALSE(containsWord(text, "five")) << text;
  }
}

// A request whose audio has not ended gives no final answer, however long it
// waits; but once the audio stops coming, after a pause or even in the middle
// of speech (a recording that ends abruptly, listening paused), the partial
// results already hold what the final one will.
TEST_F(SphinxRecognition, PartialsSettleOnTheFinalTextWhenTheAudioStops) {
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause after the speech" : "audio stops in the speech");
    const Clip& clip = librivoxClip("0870");
    auto answers = std::make_shared<Answers>();
    auto request = recognizer().makeRequest();
    auto task = recognizer().recognitionTask(request, answers->handler());
    auto audio = clip.samples;
    if (pause) {
      const auto quiet = quietRoom(1.5);
      audio.insert(audio.end(), quiet.begin(), quiet.end());
    }
    appendAll(*request, makeBuffers(audio, 16000, 1, SampleFormat::Float32));
    // Until the answers have stopped coming for a while.
    for (int wait = 0; wait < 20; ++wait) {
      const size_t before = answers->count();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (answers->count() == before) break;
    }
    EXPECT_TRUE(answers->finalText().empty());
    EXPECT_FALSE(answers->hasError());
    ASSERT_FALSE(answers->partialTexts().empty());
    const std::string last = answers->partialTexts().back();
    request->endAudio();
    ASSERT_TRUE(answers->waitForEnd());
    EXPECT_EQ(answers->finalText(), last);
    EXPECT_LE(wordErrorRate(clip.reference, last), 0.45) << last;
    task->cancel();
  }
}

class ForeignRequest : public RecognitionRequest {
 public:
  void appendAudioPCMBuffer(const PcmPtr&) override {}
  void endAudio() override {}
};

TEST_F(SphinxRecognition, RequestsItCannotServeGetAnError) {
  auto used = recognizer().makeRequest();
  auto usedAnswers = std::make_shared<Answers>();
  auto usedTask = recognizer().recognitionTask(used, usedAnswers->handler());
  used->endAudio();
  ASSERT_TRUE(usedAnswers->waitForEnd());

  const std::shared_ptr<RecognitionRequest> cases[] = {std::make_shared<ForeignRequest>(), used,
                                                       nullptr};
  for (const auto& request : cases) {
    auto answers = std::make_shared<Answers>();
    auto task = recognizer().recognitionTask(request, answers->handler());
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(answers->waitForEnd());
    EXPECT_TRUE(answers->hasError());
    EXPECT_NE(answers->all().front().thread, std::this_thread::get_id());
  }
}

// ---------------------------------------------------------------------------
// Hint words. Transcripts compared come from recognisers that heard the same
// audio before: the decoder's cepstral mean follows all it has heard.

std::unique_ptr<Recognizer> englishRecognizer() {
  ModelFolders folders;
  return makeRecognizer("en-US");
}

// "dashwood" is in the dictionary, but the plain model hears "guess what" in
// this recording; as a hint it is recognised.
TEST(SphinxHints, HintWordIsRecognisedWhereItWasNot) {
  auto recognizer = englishRecognizer();
  ASSERT_NE(recognizer, nullptr);
  const Clip& clip = librivoxClip("0870");
  ASSERT_TRUE(containsWord(clip.reference, "dashwood"));
  const auto buffers = makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32);

  const std::string without = recognise(*recognizer, buffers).answers->finalText();
  EXPECT_FALSE(containsWord(without, "dashwood")) << without;
  const std::string with = recognise(*recognizer, buffers, {"Dashwood"}).answers->finalText();
  EXPECT_TRUE(containsWord(with, "dashwood")) << with;
  EXPECT_EQ(with.find('~'), std::string::npos) << with;
  EXPECT_LE(wordErrorRate(clip.reference, with), wordErrorRate(clip.reference, without));
}

// Made-up words get a pronunciation from espeak-ng and join the dictionary;
// they do not turn up in recordings where nobody says them.
TEST(SphinxHints, MadeUpWordsJoinTheDictionary) {
  ASSERT_TRUE(espeakReady());
  auto recognizer = englishRecognizer();
  ASSERT_NE(recognizer, nullptr);
  EXPECT_FALSE(sphinx::pronunciation(*recognizer, "brevalo").has_value());
  EXPECT_FALSE(sphinx::pronunciation(*recognizer, "alo").has_value());

  for (const Clip& clip : librivoxClips()) {
    const auto buffers = makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32);
    const std::string text =
        recognise(*recognizer, buffers, {"Alo", "Brevalo"}).answers->finalText();
    EXPECT_FALSE(containsWord(text, "alo") || containsWord(text, "brevalo")) << text;
  }

  for (const char* word : {"brevalo", "alo"}) {
    const auto phones = sphinx::pronunciation(*recognizer, word);
    ASSERT_TRUE(phones.has_value()) << word;
    std::istringstream in(*phones);
    size_t count = 0;
    for (std::string phone; in >> phone; ++count) EXPECT_TRUE(kArpabet.count(phone)) << phone;
    EXPECT_GE(count, 3u) << *phones;
  }
}

// Hints given before and then changed or withdrawn leave no trace: the
// transcript is the one of a recogniser that only ever had the present hints
// (the same recording heard as often). Given once more, they count again.
// "Dashwud" is made up and pronounced like "Dashwood". One test per case:
// each hears the recording five times, which on a loaded machine is slow.
struct WithdrawnHints {
  const char* name;
  std::vector<std::string> before;
  std::string favoured;  // heard with the hints before
  std::vector<std::string> now;
};

void PrintTo(const WithdrawnHints& c, std::ostream* os) { *os << c.name; }

class SphinxHintsWithdrawn : public testing::TestWithParam<WithdrawnHints> {};

TEST_P(SphinxHintsWithdrawn, AreNoLongerFavoured) {
  ASSERT_TRUE(espeakReady());
  const WithdrawnHints& c = GetParam();
  const Clip& clip = librivoxClip("0870");
  const auto buffers = makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32);
  auto changed = englishRecognizer();
  auto alone = englishRecognizer();
  ASSERT_NE(changed, nullptr);
  ASSERT_NE(alone, nullptr);
  const std::string before = recognise(*changed, buffers, c.before).answers->finalText();
  EXPECT_TRUE(containsWord(before, c.favoured)) << before;
  const std::string after = recognise(*changed, buffers, c.now).answers->finalText();
  recognise(*alone, buffers, c.now);
  EXPECT_EQ(after, recognise(*alone, buffers, c.now).answers->finalText());
  // Given again, they are favoured again.
  const std::string again = recognise(*changed, buffers, c.before).answers->finalText();
  EXPECT_TRUE(containsWord(again, c.favoured)) << again;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SphinxHintsWithdrawn,
    testing::Values(WithdrawnHints{"all", {"Dashwood"}, "dashwood", {}},
                    WithdrawnHints{"one_of_two", {"Alo", "Dashwood"}, "dashwood", {"Alo"}},
                    WithdrawnHints{"replaced", {"Alo", "Dashwud"}, "dashwud", {"Brevalo"}},
                    WithdrawnHints{
                        "made_up_then_real", {"Dashwud"}, "dashwud", {"Dashwood", "Alo"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hint of several words is favoured as that phrase, not word by word. The
// plain model hears "john s. wouldn't" for "john dashwood"; "John Dashwood"
// as a hint is recognised, while "Henry Dashwood" (another name before the
// same word) changes nothing.
TEST(SphinxHints, PhraseIsFavouredAsAWhole) {
  const Clip& clip = librivoxClip("0870");
  const auto buffers = makeBuffers(clip.samples, 16000, 1, SampleFormat::Float32);
  auto plain = englishRecognizer();
  auto phrase = englishRecognizer();
  auto other = englishRecognizer();
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(phrase, nullptr);
  ASSERT_NE(other, nullptr);

  const std::string without = recognise(*plain, buffers).answers->finalText();
  EXPECT_FALSE(containsWord(without, "dashwood")) << without;
  const std::string with = recognise(*phrase, buffers, {"John Dashwood"}).answers->finalText();
  EXPECT_NE((" " + with + " ").find(" john dashwood "), std::string::npos) << with;
  EXPECT_EQ(recognise(*other, buffers, {"Henry Dashwood"}).answers->finalText(), without);
}

}  // namespace
}  // namespace brevalo
