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
  virtual void writeUtterance(const Utterance& utterance, BufferCallback callback) = 0;
  virtual bool isSpeaking() const = 0;
  // Stops rendering at once; no further buffers of that utterance arrive.
  virtual void stopSpeaking() = 0;
};

std::unique_ptr<Synthesizer> makeSystemSynthesizer();

}  // namespace brevalo
