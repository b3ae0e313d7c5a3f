#pragma once
// espeak-ng keeps one global state per process, so every use of it (speech
// rendering and the phonemes for recognition hints) goes through this lock.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevalo {

// Locks espeak-ng, initialising it on first use (synchronous rendering, no
// audio device, library messages silenced). Holds no lock when
// initialisation failed; check espeakReady().
std::unique_lock<std::mutex> lockEspeak();
bool espeakReady();
// Sample rate of the rendered audio, valid once espeakReady().
int espeakSampleRate();

// Phonemes of a word in espeak-ng's ASCII notation for the given espeak voice
// or language (for example "en-us", "de"); empty when none. Clauses are joined
// by one space. Takes the lock.
std::string espeakPhonemes(const std::string& word, const std::string& language);

// espeak-ng writes some messages (a partial dictionary, a missing mbrola
// voice) straight to standard error. While one of these lives, standard error
// goes to /dev/null. Create it only under lockEspeak(), around espeak calls.
class EspeakSilence {
 public:
  EspeakSilence();
  ~EspeakSilence();
  EspeakSilence(const EspeakSilence&) = delete;
  EspeakSilence& operator=(const EspeakSilence&) = delete;

 private:
  int savedStderr_ = -1;
};

// The text with control characters and ill-formed UTF-8 replaced by spaces:
// espeak-ng reads a control character (CTRL-A) as the start of an embedded
// command, and text from outside must only ever be spoken.
std::string espeakPlainText(std::string_view text);

// Speech rate on the scale 0 (slowest), 0.5 (normal), 1 (fastest) in espeak-ng
// words per minute: piecewise linear through 0 -> 80, 0.5 -> 175, 1 -> 450,
// rounded; clamped outside [0, 1]; a rate that is not finite counts as 0.5.
int espeakWordsPerMinute(float rate);

// The quality of a voice for a wanted language in espeak-ng's spelling
// ("en-us", "de"), from the voice's languages with their priorities (lower is
// preferred): region match before language match before none, mbrola before
// formant, then priority.
int espeakVoiceQuality(const std::vector<std::pair<int, std::string>>& languages, bool mbrola,
                       const std::string& wanted);

}  // namespace brevalo
