#pragma once
// Unicode facilities over ICU. All text is UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace brevalo {

// Replaces every ill-formed sequence with U+FFFD (one per maximal subpart).
std::string decodeUtf8Lossy(std::string_view bytes);

// User-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> graphemeClusters(std::string_view text);

// Full lower-case mapping, independent of locale.
std::string lowercased(std::string_view text);

// Canonical composition (NFC): equal results mean canonically equivalent text.
std::string canonicalForm(std::string_view text);

// Code points of well-formed UTF-8 (ill-formed bytes become U+FFFD).
std::u32string codePoints(std::string_view text);
std::string toUtf8(std::u32string_view text);

// The BCP 47 form of a locale code as parents send it ("en_US.UTF-8",
// "EN-us", "de-DE"), as the platform's locale objects make it; empty when
// the code names no language.
std::string localeTag(std::string_view code);

bool isPunctuation(char32_t c);     // general category P
bool isSpaceSeparator(char32_t c);  // general category Zs
bool isSeparator(char32_t c);       // general category Z

}  // namespace brevalo
