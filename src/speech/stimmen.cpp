/*
 * Selects the voices on offer and the one that speaks. The catalogue is filtered by language and
 * identifier, then sorted by quality; besteStimme falls back on its head when a wish is missing or
 * unknown.
 */
#include "speech/stimmen.h"

#include <algorithm>

#include "process/settings.h"
#include "recognition/woerter.h"

namespace brevalo {

std::vector<Voice> stimmenListeFuer(Synthesizer& voices, const std::string& prefix) {
  std::vector<Voice> kept;
  for (auto& voice : voices.speechVoices()) {
    // The prefix "en" accepts both "en-US" and "en-GB"; an empty prefix accepts every language.
    if (voice.language.compare(0, prefix.size(), prefix) != 0) continue;
    if (voice.identifier.find("eloquence") != std::string::npos) continue;
    if (voice.identifier.find("speech.synthesis") != std::string::npos) continue;
    kept.push_back(std::move(voice));
  }
  // Stable, so voices of equal quality keep the synthesiser's order and the default choice does
  // not depend on the sort.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Voice& a, const Voice& b) { return a.quality > b.quality; });
  return kept;
}

std::vector<Voice> stimmenListe(Synthesizer& voices) {
  return stimmenListeFuer(voices, ersteZeichen(settings().spracheCode, 2));
}

std::optional<Voice> besteStimme(Synthesizer& voices, const std::optional<std::string>& wunsch) {
  if (wunsch && !wunsch->empty()) {
    // The lookup bypasses the list, so a wish can also name a voice the filters leave out.
    if (auto voice = voices.voiceWithIdentifier(*wunsch)) return voice;
  }
  auto list = stimmenListe(voices);
  if (!list.empty()) return list.front();
  return voices.voiceWithLanguage(settings().spracheCode);
}

Ereignis stimmenEreignis(const std::vector<Voice>& voices) {
  auto liste = nlohmann::json::array();
  for (const auto& v : voices)
    liste.push_back({{"id", v.identifier}, {"name", v.name}, {"q", v.quality}});
  return {{"t", "stimmen"}, {"liste", liste}};
}

}  // namespace brevalo
