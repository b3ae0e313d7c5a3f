/*
 * Returns the recognised words that have not been sent yet. While the first sentence of a round is
 * open and nothing is sent, up to three leading words that repeat the end of the last sentence are
 * dropped.
 */
#include <algorithm>

#include "listener/hoerer.h"
#include "recognition/woerter.h"

namespace brevalo {

std::vector<std::string> Hoerer::offen() const {
  const size_t start = std::min(static_cast<size_t>(std::max<int64_t>(gesendet, 0)), alle.size());
  std::vector<std::string> rest(alle.begin() + static_cast<std::ptrdiff_t>(start), alle.end());
  if (!ersterSatzDerRunde || gesendet != 0) return rest;
  if (letzterSatz.empty()) return rest;
  size_t k = std::min({letzterSatz.size(), rest.size(), size_t{3}});
  if (k == 0) return rest;
  // The longest overlap is tried first: after "ten of clubs", the words "of clubs seven" fail at
  // three, match at two and leave "seven".
  for (;; --k) {
    bool alleGleich = true;
    for (size_t i = 0; i < k && alleGleich; ++i)
      alleGleich = norm(rest[i]) == norm(letzterSatz[letzterSatz.size() - k + i]);
    if (alleGleich) {
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
      return rest;
    }
    if (k == 1) return rest;
  }
}

}  // namespace brevalo
