#pragma once
// Speech synthesis into PCM buffers, and the installed voices.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pcm.h"

namespace brevalo {

struct Voice {
  std::string identifier;
  std::string name;
  std::string language;  // a language tag such as "de-DE"
  int quality = 0;       // larger is better
};

struct Utterance {
  std::string text;
  std::optional<Voice> voice;  // the synthesiser's default when absent
  float rate = 0.5f;           // 0 slowest, 0.5 normal, 1 fastest
  double preUtteranceDelay = 0.0;
};

class Synthesizer {
 public:
  using BufferCallback = std::function<void(const PcmPtr&)>;

  virtual ~Synthesizer() = default;
  // Every installed voice whose data is present, in a fixed order.
  virtual std::vector<Voice> speechVoices() = 0;
  virtual std::optional<Voice> voiceWithIdentifier(const std::string& identifier) = 0;
  // The default voice for a language tag, if any.
  virtual std::optional<Voice> voiceWithLanguage(const std::string& language) = 0;
  // Renders on a synthesis thread: the callback gets each buffer in order and
  // last a buffer of zero frames. A new utterance stops the one before.
  // The callback should only hand the buffer on: it runs while the synthesis
  // engine is locked (so it must not ask for voices), and stopSpeaking() waits
  // for a callback in progress.
  virtual void writeUtterance(const Utterance& utterance, BufferCallback callback) = 0;
  virtual bool isSpeaking() const = 0;
  // Stops rendering at once; no further buffers of that utterance arrive.
  virtual void stopSpeaking() = 0;
};

// Speaks with espeak-ng. Buffers are mono 16-bit integer at the voice's rate
// (22050 Hz for espeak-ng's own voices), about 0.1 s each; leading silence is
// left out, so a text without sound gives only the end marker. Text is spoken
// as plain text: no markup, control characters count as spaces. Rendering runs
// far faster than real time; voice lookups wait while it runs.
// Voices: identifier "espeak-ng:" + espeak-ng's voice file (e.g.
// "espeak-ng:gmw/de"), espeak-ng's name, a language tag such as "de", "en-US",
// "en-GB-x-rp". Quality ranks the voices for `language` (a locale code):
// those espeak-ng lists for it with its region, then for the language alone,
// then the rest; within each, mbrola voices (listed only when mbrola and the
// voice's database are installed) before espeak-ng's formant voices, then
// espeak-ng's own priority. So "en-US" ranks American English first.
// Without a voice the German one speaks. Rate as espeakWordsPerMinute()
// (espeak_access.h): 0 -> 80, 0.5 -> 175, 1 -> 450 words per minute.
std::unique_ptr<Synthesizer> makeSystemSynthesizer(const std::string& language = "de-DE");

}  // namespace brevalo
