/*
 * Wraps ICU for callers that pass and receive UTF-8. Segmentation, lower-casing and normalisation
 * convert the text to ICU's UTF-16 string and back through fromUtf8 and toStd, while the code
 * point functions walk the bytes directly with ICU's macros. No state is kept between calls. An
 * ICU error does not reach the caller: it gets a simpler result instead, such as code points for
 * clusters, the unchanged text or an empty tag.
 */
#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace brevalo {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toStd(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one sequence and makes c negative when it is ill-formed, so start to i spans
    // exactly the bytes to copy. The bytes 41 FF 42 give "A", U+FFFD, "B".
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> clusters;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString u = fromUtf8(text);
  if (U_FAILURE(status) || !it) {
    // Without break rules, fall back to code points.
    for (int32_t i = 0; i < u.length();) {
      // Steps by code point, not by UTF-16 unit, so a surrogate pair stays in one piece.
      int32_t next = u.moveIndex32(i, 1);
      clusters.push_back(toStd(u.tempSubStringBetween(i, next)));
      i = next;
    }
    return clusters;
  }
  it->setText(u);
  int32_t start = it->first();
  // Each boundary ends one cluster and starts the next. Empty text has no second boundary, so the
  // result is empty.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    clusters.push_back(toStd(u.tempSubStringBetween(start, end)));
  return clusters;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  return toStd(u);
}

std::string canonicalForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Both fallbacks return the input bytes as they came, without the U+FFFD replacement that the
  // conversion makes on the normal path.
  if (U_FAILURE(status) || !nfc) return std::string(text);
  icu::UnicodeString out = nfc->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return toStd(out);
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string toUtf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    char buffer[4];
    int32_t n = 0;
    UBool error = false;
    // Four bytes hold the longest UTF-8 sequence. Surrogates and values above U+10FFFF set error
    // and are left out of the result rather than replaced.
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool isPunctuation(char32_t c) {
  // The mask turns the category into a single bit, so one test covers every punctuation
  // subcategory.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}
bool isSpaceSeparator(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}
bool isSeparator(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0; }

std::string localeTag(std::string_view code) {
  // The copy supplies the terminating NUL that ICU needs and a string_view does not promise.
  const icu::Locale locale = icu::Locale::createCanonical(std::string(code).c_str());
  if (locale.isBogus()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || tag == "und") return {};
  return tag;
}

}  // namespace brevalo
