#pragma once
// The voice catalogue: which installed voices are offered, and which one
// speaks. Asks the synthesiser afresh on every call.

#include <optional>
#include <string>
#include <vector>

#include "platform/synthesizer.h"
#include "process/aus.h"

namespace brevalo {

// Voices whose language begins with the prefix (case-sensitive), without the
// excluded identifier fragments, stably sorted by quality, best first.
std::vector<Voice> stimmenListeFuer(Synthesizer& voices, const std::string& prefix);

// The list for the recognition language (first two characters of the locale).
std::vector<Voice> stimmenListe(Synthesizer& voices);

// The voice for a wish: the voice with that identifier, else the head of the
// list, else the default voice for the full locale; may be absent.
std::optional<Voice> besteStimme(Synthesizer& voices, const std::optional<std::string>& wunsch);

// The "stimmen" event for a list.
// The "stimmen" event for a list: "id", "name" and "q" per voice, in order.
Ereignis stimmenEreignis(const std::vector<Voice>& voices);

}  // namespace brevalo
