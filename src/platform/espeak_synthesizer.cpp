// Speech synthesis with espeak-ng, rendered in synchronous mode on one worker
// thread and handed out buffer by buffer as espeak-ng produces them.

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/espeak_access.h"
#include "platform/synthesizer.h"
#include "platform/unicode.h"

namespace brevalo {

// How well a voice serves a language ("en-us", "de"): first whether
// espeak-ng lists it for the language with its region or for the language
// alone, then mbrola's recorded voices before the formant ones, then
// espeak-ng's own priority of the voice for that language. 1 at least.
int espeakVoiceQuality(const std::vector<std::pair<int, std::string>>& languages, bool mbrola,
                       const std::string& wanted) {
  const std::string base = wanted.substr(0, wanted.find('-'));
  int match = 0;
  int priority = 10;
  for (const auto& [p, name] : languages) {
    const int m = !wanted.empty() && name == wanted ? 2 : !base.empty() && name == base ? 1 : 0;
    if (m > match || (m == match && m > 0 && p < priority)) {
      match = m;
      priority = p;
    }
  }
  const int closeness = match > 0 ? std::max(0, 10 - priority) : 0;
  return 1 + match * 20 + (mbrola ? 10 : 0) + closeness;
}

namespace {

constexpr std::string_view kIdentifierPrefix = "espeak-ng:";
// Used when the utterance names no voice: this is a German front end.
constexpr const char* kDefaultLanguage = "de";
constexpr double kMaxPreUtteranceDelay = 10.0;
constexpr double kFallbackRate = 22050.0;

struct InstalledVoice {
  Voice voice;
  std::string espeakId;  // voice file, e.g. "gmw/de"
  // espeak-ng's languages of the voice, lower case, with their priority
  // (lower is preferred).
  std::vector<std::pair<int, std::string>> languages;
};

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The list is a run of (priority byte, name, NUL), ended by an empty name.
std::vector<std::pair<int, std::string>> languagesOf(const char* list) {
  std::vector<std::pair<int, std::string>> out;
  if (list == nullptr) return out;
  while (list[0] != 0 && list[1] != 0) {
    const int priority = static_cast<unsigned char>(list[0]);
    const std::string name(list + 1);
    out.emplace_back(priority, lowered(name));
    list += name.size() + 2;
  }
  return out;
}

// "de_DE.UTF-8" -> "de-de", in espeak-ng's spelling of languages.
std::string normalTag(const std::string& code) { return lowered(localeTag(code)); }

bool allAlpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}

// espeak-ng's "en-gb-x-rp" as "en-GB-x-rp": language lower case, script title
// case, region upper case, the rest lower case.
std::string languageTag(std::string_view espeakLanguage) {
  std::string tag;
  bool privateUse = false;
  size_t index = 0;
  while (!espeakLanguage.empty()) {
    const size_t dash = espeakLanguage.find('-');
    std::string part = lowered(espeakLanguage.substr(0, dash));
    espeakLanguage.remove_prefix(dash == std::string_view::npos ? espeakLanguage.size() : dash + 1);
    if (index > 0 && !privateUse) {
      if (part == "x") {
        privateUse = true;
      } else if (part.size() == 2 && allAlpha(part)) {
        for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (part.size() == 4 && allAlpha(part)) {
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      }
    }
    if (index > 0) tag += '-';
    tag += part;
    ++index;
  }
  return tag;
}

bool nonEmptyFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// espeak-ng starts mbrola as a program found on PATH.
bool mbrolaProgramInstalled() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/mbrola";
    if (nonEmptyFile(candidate) && access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// An mbrola voice file names its diphone database and phoneme translation
// ("mbrola de1 de2_phtrans"); espeak-ng looks for the database in these places.
bool mbrolaDataInstalled(const std::string& dataPath, const std::string& espeakId) {
  std::ifstream file(dataPath + "/voices/" + espeakId);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, database, translation;
    if (!(words >> keyword >> database >> translation) || keyword != "mbrola") continue;
    if (database.find('/') != std::string::npos || translation.find('/') != std::string::npos)
      return false;
    if (!nonEmptyFile(dataPath + "/mbrola_ph/" + translation)) return false;
    for (const std::string& candidate :
         {dataPath + "/mbrola/" + database, "/usr/share/mbrola/" + database,
          "/usr/share/mbrola/" + database + "/" + database, "/usr/share/mbrola/voices/" + database})
      if (nonEmptyFile(candidate)) return true;
    return false;
  }
  return false;
}

InstalledVoice installedVoice(const espeak_VOICE& v, bool mbrola, const std::string& wanted) {
  InstalledVoice out;
  out.espeakId = v.identifier;
  out.languages = languagesOf(v.languages);
  out.voice.identifier = std::string(kIdentifierPrefix) + out.espeakId;
  out.voice.name = v.name != nullptr ? v.name : out.espeakId;
  out.voice.language = out.languages.empty() ? "" : languageTag(out.languages.front().second);
  out.voice.quality = espeakVoiceQuality(out.languages, mbrola, wanted);
  return out;
}

// Under the espeak lock. espeak-ng's own voices in its order, then the mbrola
// voices whose program and data are installed. Variants are not voices of
// their own and are left out.
std::vector<InstalledVoice> listInstalledVoices(const std::string& wanted) {
  EspeakSilence quiet;
  std::vector<InstalledVoice> out;
  // The list belongs to espeak-ng and is rebuilt by the next call: copy it.
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v != nullptr && *v != nullptr; ++v) {
    if ((*v)->identifier == nullptr || std::strncmp((*v)->identifier, "mb/", 3) == 0) continue;
    out.push_back(installedVoice(**v, false, wanted));
  }
  if (!mbrolaProgramInstalled()) return out;
  const char* dataPath = nullptr;
  espeak_Info(&dataPath);
  if (dataPath == nullptr) return out;
  espeak_VOICE spec{};
  spec.languages = "mb";
  std::vector<InstalledVoice> mbrola;
  for (const espeak_VOICE** v = espeak_ListVoices(&spec); v != nullptr && *v != nullptr; ++v) {
    if ((*v)->identifier == nullptr || std::strncmp((*v)->identifier, "mb/", 3) != 0) continue;
    mbrola.push_back(installedVoice(**v, true, wanted));
  }
  for (auto& voice : mbrola)
    if (mbrolaDataInstalled(dataPath, voice.espeakId)) out.push_back(std::move(voice));
  return out;
}

const InstalledVoice* findIdentifier(const std::vector<InstalledVoice>& voices,
                                     const std::string& identifier) {
  for (const auto& v : voices)
    if (v.voice.identifier == identifier) return &v;
  return nullptr;
}

// The voice espeak-ng prefers for exactly this language: lowest priority,
// then list order.
const InstalledVoice* findLanguageExactly(const std::vector<InstalledVoice>& voices,
                                          const std::string& language) {
  const InstalledVoice* best = nullptr;
  int bestPriority = 0;
  for (const auto& v : voices)
    for (const auto& [priority, name] : v.languages)
      if (name == language && (best == nullptr || priority < bestPriority)) {
        best = &v;
        bestPriority = priority;
      }
  return best;
}

// "de-DE" -> espeak-ng's "de-de" if a voice has it, else its "de".
const InstalledVoice* findLanguage(const std::vector<InstalledVoice>& voices,
                                   const std::string& tag) {
  std::string language = lowered(tag);
  std::replace(language.begin(), language.end(), '_', '-');
  if (language.empty()) return nullptr;
  if (const auto* v = findLanguageExactly(voices, language)) return v;
  const size_t dash = language.find('-');
  if (dash == std::string::npos || dash == 0) return nullptr;
  return findLanguageExactly(voices, language.substr(0, dash));
}

class EspeakSynthesizer final : public Synthesizer {
 public:
  explicit EspeakSynthesizer(const std::string& language)
      : rankFor_(normalTag(language)), worker_([this] { run(); }) {}

  ~EspeakSynthesizer() override {
    {
      std::unique_lock lock(stateMutex_);
      stopLocked(lock);
    }
    {
      std::lock_guard lock(queueMutex_);
      exit_ = true;
      pending_.reset();
    }
    queueChanged_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
      worker_.detach();
    else
      worker_.join();
  }

  std::vector<Voice> speechVoices() override {
    auto lock = lockEspeak();
    if (!lock.owns_lock()) return {};
    known_ = listInstalledVoices(rankFor_);
    std::vector<Voice> out;
    for (const auto& v : known_) out.push_back(v.voice);
    return out;
  }

  std::optional<Voice> voiceWithIdentifier(const std::string& identifier) override {
    auto lock = lockEspeak();
    if (!lock.owns_lock()) return std::nullopt;
    known_ = listInstalledVoices(rankFor_);
    if (const auto* v = findIdentifier(known_, identifier)) return v->voice;
    return std::nullopt;
  }

  std::optional<Voice> voiceWithLanguage(const std::string& language) override {
    auto lock = lockEspeak();
    if (!lock.owns_lock()) return std::nullopt;
    known_ = listInstalledVoices(rankFor_);
    if (const auto* v = findLanguage(known_, language)) return v->voice;
    return std::nullopt;
  }

  void writeUtterance(const Utterance& utterance, BufferCallback callback) override {
    uint64_t id = 0;
    {
      std::unique_lock lock(stateMutex_);
      stopLocked(lock);
      if (!callback) return;
      id = ++lastId_;
      current_ = id;
      speaking_ = true;
    }
    {
      std::lock_guard lock(queueMutex_);
      pending_ = Job{id, utterance, std::move(callback)};
    }
    queueChanged_.notify_all();
  }

  bool isSpeaking() const override { return speaking_; }

  void stopSpeaking() override {
    {
      std::unique_lock lock(stateMutex_);
      stopLocked(lock);
    }
    std::lock_guard lock(queueMutex_);
    pending_.reset();
  }

 private:
  struct Job {
    uint64_t id = 0;
    Utterance utterance;
    BufferCallback callback;
  };

  // What espeak-ng's callback needs while one utterance renders. Set and read
  // only under the espeak lock.
  struct RenderContext {
    EspeakSynthesizer* synthesizer = nullptr;
    const Job* job = nullptr;
    double sampleRate = kFallbackRate;
    bool heard = false;
    bool abandoned = false;
  };
  static inline RenderContext* activeRender = nullptr;

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(queueMutex_);
        queueChanged_.wait(lock, [this] { return exit_ || pending_.has_value(); });
        if (exit_) return;
        job = std::move(*pending_);
        pending_.reset();
      }
      render(job);
    }
  }

  void render(const Job& job) {
    RenderContext context;
    context.synthesizer = this;
    context.job = &job;
    {
      auto lock = lockEspeak();
      if (lock.owns_lock() && isCurrent(job.id)) {
        EspeakSilence quiet;
        selectVoice(job.utterance.voice);
        espeak_SetParameter(espeakRATE, espeakWordsPerMinute(job.utterance.rate), 0);
        if (const int rate = espeak_ng_GetSampleRate(); rate > 0) context.sampleRate = rate;

        const double delay = job.utterance.preUtteranceDelay;
        bool current = true;
        if (std::isfinite(delay) && delay > 0.0) {
          const auto frames = static_cast<uint32_t>(
              std::lround(std::min(delay, kMaxPreUtteranceDelay) * context.sampleRate));
          auto silence = PcmBuffer::make(int16Format(context.sampleRate), frames);
          if (silence) {
            silence->setFrameLength(frames);
            current = deliver(job, silence, false);
          }
        }
        if (current) {
          const std::string text = espeakPlainText(job.utterance.text);
          activeRender = &context;
          espeak_SetSynthCallback(synthCallback);
          // No espeakSSML and no espeakPHONEMES: the text is only spoken.
          espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                       nullptr, nullptr);
          activeRender = nullptr;
          // An abandoned text leaves clauses behind in espeak-ng that later
          // phoneme lookups would read; an empty text clears them.
          if (context.abandoned)
            espeak_Synth("", 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        }
      }
    }
    auto end = PcmBuffer::make(int16Format(context.sampleRate), 0);
    if (end) deliver(job, end, true);
  }

  // Under the espeak lock. The utterance's voice when it is installed, else
  // the default language's.
  void selectVoice(const std::optional<Voice>& wanted) {
    const InstalledVoice* voice = nullptr;
    if (wanted) {
      voice = findIdentifier(known_, wanted->identifier);
      if (voice == nullptr) {
        known_ = listInstalledVoices(rankFor_);
        voice = findIdentifier(known_, wanted->identifier);
      }
    }
    if (voice != nullptr && espeak_SetVoiceByName(voice->espeakId.c_str()) == EE_OK) return;
    espeak_SetVoiceByName(kDefaultLanguage);
  }

  static AudioFormat int16Format(double rate) { return AudioFormat{rate, 1, SampleFormat::Int16}; }

  // espeak-ng calls this for every stretch of rendered audio; returning 1
  // makes it abandon the text.
  static int synthCallback(short* samples, int count, espeak_EVENT* events) {
    RenderContext* context = activeRender;
    if (context == nullptr) return 0;  // clearing up: nothing to hand on
    for (espeak_EVENT* e = events; e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e)
      if (e->type == espeakEVENT_SAMPLERATE && e->id.number > 0) context->sampleRate = e->id.number;
    // espeak-ng also calls with events only; a buffer of zero frames would
    // read as the end of the utterance.
    if (samples == nullptr || count <= 0) return 0;
    bool goOn = true;
    if (!context->heard && std::all_of(samples, samples + count, [](short s) { return s == 0; })) {
      goOn = context->synthesizer->isCurrent(context->job->id);
    } else {
      context->heard = true;
      auto buffer = PcmBuffer::make(int16Format(context->sampleRate), static_cast<uint32_t>(count));
      if (buffer) {
        std::copy(samples, samples + count, buffer->int16Channel(0));
        buffer->setFrameLength(static_cast<uint32_t>(count));
      }
      goOn = buffer && context->synthesizer->deliver(*context->job, buffer, false);
    }
    if (!goOn) context->abandoned = true;
    return goOn ? 0 : 1;
  }

  bool isCurrent(uint64_t id) {
    std::lock_guard lock(stateMutex_);
    return current_ == id;
  }

  // Hands one buffer to the utterance's callback unless the utterance has
  // been stopped; false when it is (or now becomes) stale. The callback runs
  // without stateMutex_, so it may start or stop speech itself.
  bool deliver(const Job& job, const PcmPtr& buffer, bool last) {
    {
      std::lock_guard lock(stateMutex_);
      if (current_ != job.id) return false;
      if (last) {
        current_ = 0;
        speaking_ = false;
      }
      inCallback_ = true;
    }
    bool received = true;
    try {
      job.callback(buffer);
    } catch (...) {
      // Nothing may unwind through espeak-ng; a failing receiver ends the
      // utterance.
      received = false;
    }
    std::lock_guard lock(stateMutex_);
    inCallback_ = false;
    callbackDone_.notify_all();
    if (!received && current_ == job.id) {
      current_ = 0;
      speaking_ = false;
    }
    return current_ == job.id;
  }

  // Nothing is current afterwards, and no callback is running unless this is
  // called from one: once stopSpeaking() returns, no buffer follows.
  void stopLocked(std::unique_lock<std::mutex>& lock) {
    current_ = 0;
    speaking_ = false;
    if (std::this_thread::get_id() != worker_.get_id())
      callbackDone_.wait(lock, [this] { return !inCallback_; });
  }

  std::mutex stateMutex_;
  std::condition_variable callbackDone_;
  uint64_t current_ = 0;  // the utterance that may still deliver; 0 for none
  uint64_t lastId_ = 0;
  bool inCallback_ = false;
  std::atomic<bool> speaking_{false};

  const std::string rankFor_;          // the language whose voices rank first
  std::vector<InstalledVoice> known_;  // under the espeak lock

  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::optional<Job> pending_;
  bool exit_ = false;

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<Synthesizer> makeSystemSynthesizer(const std::string& language) {
  return std::make_unique<EspeakSynthesizer>(language);
}

}  // namespace brevalo
