/*
 * Rates the current sentence's loudness in decibels, from a high percentile of the level samples
 * since its start; with no start or no samples the result is 0.
 */
#include <algorithm>
#include <cmath>

#include "listener/hoerer.h"

namespace brevalo {

double Hoerer::satzPegel() const {
  if (!satzStart) return 0.0;
  const TimePoint anfang = *satzStart;
  // Leaves out most of the closing silence, which would pull the percentile down.
  const TimePoint ende = now() + stilleSek * -0.7;
  std::vector<float> pegel;
  for (const auto& [t, wert] : pegelListe)
    if (t >= anfang && t <= ende) pegel.push_back(wert);
  if (pegel.size() < 5) {
    pegel.clear();
    for (const auto& [t, wert] : pegelListe)
      if (t >= anfang) pegel.push_back(wert);
  }
  if (pegel.empty()) return 0.0;
  std::sort(pegel.begin(), pegel.end());
  const size_t n = pegel.size();
  // Ten samples give 8.5, so index 8, the second loudest.
  const size_t i = std::min(n - 1, static_cast<size_t>(0.85 * static_cast<double>(n)));
  const float v = pegel[i];
  // The floor keeps log10 away from zero and limits the result to about -120 dB.
  return static_cast<double>(20.0f * std::log10(std::max(v, 0.000001f)));
}

}  // namespace brevalo
