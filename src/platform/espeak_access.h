#pragma once
// espeak-ng keeps one global state per process, so every use of it (speech
// rendering and the phonemes for recognition hints) goes through this lock.

#include <mutex>
#include <string>

namespace brevalo {

// Locks espeak-ng, initialising it on first use (synchronous rendering, no
// audio device, library messages silenced). Holds no lock when
// initialisation failed; check espeakReady().
std::unique_lock<std::mutex> lockEspeak();
bool espeakReady();
// Sample rate of the rendered audio, valid once espeakReady().
int espeakSampleRate();

// Phonemes of a word in espeak-ng's ASCII notation for the given espeak voice
// or language (for example "en-us", "de"); empty when none. Takes the lock.
std::string espeakPhonemes(const std::string& word, const std::string& language);

}  // namespace brevalo
