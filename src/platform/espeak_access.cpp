#include "platform/espeak_access.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevalo {

namespace {

// Short buffers, so the first audio of an utterance comes after one buffer of
// rendering rather than after the whole text.
constexpr int kBufferMilliseconds = 100;

enum class InitState { Untried, Ready, Failed };

std::mutex& espeakMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<InitState> initState{InitState::Untried};
std::atomic<int> sampleRate{0};

// Runs under the lock. The espeak_ng_* calls report failures as status codes;
// espeak_Initialize would print them and, without DONT_EXIT, end the process.
void initialise() {
  EspeakSilence quiet;
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status == ENS_OK)
    status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, kBufferMilliseconds, nullptr);
  const int rate = status == ENS_OK ? espeak_ng_GetSampleRate() : 0;
  sampleRate = rate;
  initState = rate > 0 ? InitState::Ready : InitState::Failed;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of s and its code
// point; 0 when ill-formed.
size_t decodeOne(std::string_view s, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

bool isControl(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Under the lock. A voice name or file ("en-us", "gmw/de"), else a language
// tag ("de-DE"): espeak-ng's preferred voice that speaks the tag's language.
// espeak-ng would fall back to some voice for any tag; that is not wanted.
bool selectLanguage(const std::string& language) {
  if (language.empty()) return false;
  if (espeak_SetVoiceByName(language.c_str()) == EE_OK) return true;
  std::string tag = language;
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  const std::string primary = tag.substr(0, tag.find('-'));
  if (primary.empty()) return false;
  espeak_VOICE spec{};
  spec.languages = tag.c_str();
  std::string identifier;
  for (const espeak_VOICE** v = espeak_ListVoices(&spec);
       v != nullptr && *v != nullptr && identifier.empty(); ++v) {
    // (priority byte, name, NUL) pairs, ended by an empty name.
    for (const char* p = (*v)->languages; p != nullptr && p[0] != 0 && p[1] != 0;
         p += std::strlen(p + 1) + 2) {
      const std::string_view name(p + 1);
      if (name == tag || name == primary || name.substr(0, primary.size() + 1) == primary + "-") {
        // mbrola voices may lack their program or data and then complain.
        if ((*v)->identifier != nullptr && std::strncmp((*v)->identifier, "mb/", 3) != 0)
          identifier = (*v)->identifier;
        break;
      }
    }
  }
  return !identifier.empty() && espeak_SetVoiceByName(identifier.c_str()) == EE_OK;
}

}  // namespace

std::unique_lock<std::mutex> lockEspeak() {
  std::unique_lock lock(espeakMutex());
  if (initState == InitState::Untried) initialise();
  if (initState != InitState::Ready) lock.unlock();
  return lock;
}

bool espeakReady() {
  if (initState == InitState::Untried) lockEspeak();
  return initState == InitState::Ready;
}

int espeakSampleRate() { return espeakReady() ? sampleRate.load() : 0; }

std::string espeakPhonemes(const std::string& word, const std::string& language) {
  auto lock = lockEspeak();
  if (!lock.owns_lock()) return {};
  EspeakSilence quiet;

  // The synthesiser selects its voice for every utterance; restoring the
  // previous one keeps any other user of the lock undisturbed all the same.
  std::string previous;
  if (const espeak_VOICE* current = espeak_GetCurrentVoice();
      current != nullptr && current->identifier != nullptr)
    previous = current->identifier;

  std::string phonemes;
  if (selectLanguage(language)) {
    const std::string text = espeakPlainText(word);
    const void* position = text.c_str();
    // Each call translates one clause and advances position; the cap guards
    // against a library that stops advancing.
    for (size_t i = 0; position != nullptr && i <= text.size(); ++i) {
      const char* clause = espeak_TextToPhonemes(&position, espeakCHARS_UTF8, 0);
      if (clause == nullptr) continue;
      std::string_view part(clause);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.empty()) continue;
      if (!phonemes.empty()) phonemes += ' ';
      phonemes += part;
    }
  }
  if (!previous.empty()) espeak_SetVoiceByName(previous.c_str());
  return phonemes;
}

EspeakSilence::EspeakSilence() {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  std::fflush(stderr);
  savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (savedStderr_ >= 0 && dup2(devNull, STDERR_FILENO) < 0) {
    close(savedStderr_);
    savedStderr_ = -1;
  }
  close(devNull);
}

EspeakSilence::~EspeakSilence() {
  if (savedStderr_ < 0) return;
  std::fflush(stderr);
  dup2(savedStderr_, STDERR_FILENO);
  close(savedStderr_);
}

std::string espeakPlainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const size_t length = decodeOne(text, c);
    if (length == 0) {
      out += ' ';
      text.remove_prefix(1);
      continue;
    }
    if (isControl(c))
      out += ' ';
    else
      appendUtf8(out, c);
    text.remove_prefix(length);
  }
  return out;
}

int espeakWordsPerMinute(float rate) {
  constexpr double kSlowest = 80.0, kNormal = 175.0, kFastest = 450.0;
  double r = std::isfinite(rate) ? std::clamp(static_cast<double>(rate), 0.0, 1.0) : 0.5;
  const double wpm = r <= 0.5 ? kSlowest + (kNormal - kSlowest) * (r / 0.5)
                              : kNormal + (kFastest - kNormal) * ((r - 0.5) / 0.5);
  return static_cast<int>(std::lround(wpm));
}

}  // namespace brevalo
