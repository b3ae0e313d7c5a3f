#pragma once
// Words of transcripts: splitting, comparison form, and text trimming.

#include <string>
#include <string_view>
#include <vector>

namespace brevalo {

// Words of a text, split at spaces and line feeds (per user-perceived
// character, so CR LF does not split); no empty words.
std::vector<std::string> woerterVon(std::string_view text);

// Comparison form of a word: full lower case, punctuation trimmed at both
// ends, canonically composed so equal strings mean equivalent text.
std::string norm(std::string_view word);

// Equality under canonical equivalence.
bool gleich(std::string_view a, std::string_view b);
bool gleich(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Words joined by single spaces.
std::string verbinden(const std::vector<std::string>& words);

// Trims white space and line breaks (category Z, U+0009..U+000D, U+0085).
std::string ohneRand(std::string_view text);

// Trims blanks and tabs (category Zs and U+0009); line breaks stay.
std::string ohneLeerzeichen(std::string_view text);

// The first n user-perceived characters (all of a shorter text).
std::string ersteZeichen(std::string_view text, size_t n);

}  // namespace brevalo
