/*
 * Splits, compares, joins and trims text by Unicode units instead of bytes. Splitting and
 * shortening work on grapheme clusters, so a user-perceived character is never cut; the trimming
 * functions share one code point helper and differ only in what they drop.
 */
#include "recognition/woerter.h"

#include "platform/unicode.h"

namespace brevalo {

namespace {

// Only the two ends are trimmed; dropped characters between kept ones stay. A text made up
// entirely of them becomes empty.
template <typename Predicate>
std::string trimmed(std::string_view text, Predicate drop) {
  std::u32string cps = codePoints(text);
  size_t begin = 0, end = cps.size();
  while (begin < end && drop(cps[begin])) ++begin;
  while (end > begin && drop(cps[end - 1])) --end;
  return toUtf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> woerterVon(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (auto& cluster : graphemeClusters(text)) {
    if (cluster == " " || cluster == "\n") {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next word grows
      // in it.
      current.clear();
    } else {
      current += cluster;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string norm(std::string_view word) {
  // "Don't," becomes "don't": the comma is at the end, the apostrophe inside. A word of
  // punctuation alone becomes empty, so two such words compare equal.
  return canonicalForm(trimmed(lowercased(word), [](char32_t c) { return isPunctuation(c); }));
}

// Unlike norm, this keeps case and punctuation significant; the byte comparison spares equal
// strings the conversion.
bool gleich(std::string_view a, std::string_view b) {
  return a == b || canonicalForm(a) == canonicalForm(b);
}

bool gleich(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!gleich(a[i], b[i])) return false;
  return true;
}

std::string verbinden(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

std::string ohneRand(std::string_view text) {
  return trimmed(
      text, [](char32_t c) { return isSeparator(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85; });
}

std::string ohneLeerzeichen(std::string_view text) {
  return trimmed(text, [](char32_t c) { return c == U'\t' || isSpaceSeparator(c); });
}

std::string ersteZeichen(std::string_view text, size_t n) {
  std::string out;
  auto clusters = graphemeClusters(text);
  for (size_t i = 0; i < clusters.size() && i < n; ++i) out += clusters[i];
  return out;
}

}  // namespace brevalo
