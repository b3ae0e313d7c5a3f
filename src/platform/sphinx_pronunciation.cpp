// Pronunciations of hint words from espeak-ng in the model's phones, and the
// decoder's hypotheses as transcripts.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/sphinx_recognizer_internal.h"

namespace fs = std::filesystem;

namespace brevalo::sphinx {

namespace {

// Each espeak-ng phoneme maps to alternatives in the notations models use,
// most likely first; the first whose phones the model has is taken. An empty
// alternative drops the sound.
using PhoneTable = std::map<std::string, std::vector<std::string>>;

// American English models use CMU ARPAbet.
const PhoneTable& englishTable() {
  // Built on the first call and then shared by reference. Case tells sounds apart: "a" gives AE,
  // "A" gives AA. Each sound here has a single alternative, so if the model lacks one of its
  // phones, a word with that sound gets no pronunciation at all.
  static const PhoneTable table = {
      {"a", {"AE"}},      {"a#", {"AH"}},     {"aa", {"AE"}},     {"A", {"AA"}},
      {"A:", {"AA"}},     {"A@", {"AA R"}},   {"0", {"AA"}},      {"0#", {"AA"}},
      {"O", {"AO"}},      {"O:", {"AO"}},     {"O@", {"AO R"}},   {"o@", {"AO R"}},
      {"OI", {"OY"}},     {"o", {"OW"}},      {"oU", {"OW"}},     {"oU#", {"OW"}},
      {"e", {"EH"}},      {"E", {"EH"}},      {"e@", {"EH R"}},   {"eI", {"EY"}},
      {"@", {"AH"}},      {"@L", {"AH L"}},   {"@r", {"ER"}},     {"3", {"ER"}},
      {"3:", {"ER"}},     {"I", {"IH"}},      {"I#", {"IH"}},     {"i", {"IY"}},
      {"i:", {"IY"}},     {"i@", {"IH R"}},   {"i@3", {"IH R"}},  {"U", {"UH"}},
      {"U@", {"UH R"}},   {"u", {"UW"}},      {"u:", {"UW"}},     {"V", {"AH"}},
      {"aI", {"AY"}},     {"aI@", {"AY ER"}}, {"aI3", {"AY ER"}}, {"aU", {"AW"}},
      {"aU@", {"AW ER"}}, {"p", {"P"}},       {"b", {"B"}},       {"t", {"T"}},
      {"t#", {"T"}},      {"*", {"T"}},       {"d", {"D"}},       {"k", {"K"}},
      {"g", {"G"}},       {"f", {"F"}},       {"v", {"V"}},       {"T", {"TH"}},
      {"D", {"DH"}},      {"s", {"S"}},       {"z", {"Z"}},       {"S", {"SH"}},
      {"Z", {"ZH"}},      {"h", {"HH"}},      {"m", {"M"}},       {"n", {"N"}},
      {"N", {"NG"}},      {"l", {"L"}},       {"r", {"R"}},       {"r-", {"R"}},
      {"j", {"Y"}},       {"w", {"W"}},       {"hw", {"W"}},      {"tS", {"CH"}},
      {"dZ", {"JH"}},     {"x", {"K"}},       {"C", {"HH"}},      {"?", {""}},
      {"n-", {"AH N"}},   {"l-", {"AH L"}},   {"m-", {"AH M"}},
  };
  return table;
}

// Other languages (German first of all): SAMPA-like phone names as the CMU
// Sphinx models of those languages use them, then lower-case and ARPAbet
// spellings.
const PhoneTable& generalTable() {
  // The order within an entry decides: for "ts" a model with a phone "ts" gets that one, and a
  // model with only "t" and "s" gets the two in sequence. Phones are compared exactly, including
  // case, so each spelling has to be listed by itself.
  static const PhoneTable table = {
      {"a", {"a", "A", "AA"}},
      {"a:", {"a:", "aa", "a", "AA"}},
      {"A:", {"a:", "aa", "a", "AA"}},
      {"A", {"a", "A", "AA"}},
      {"a#", {"@", "a", "AH"}},
      {"e", {"e", "e:", "EY"}},
      {"e:", {"e:", "ee", "e", "EY"}},
      {"E", {"E", "eh", "e", "EH"}},
      {"E:", {"E:", "E", "ae", "EH"}},
      {"i", {"i", "i:", "IY"}},
      {"i:", {"i:", "ii", "i", "IY"}},
      {"I", {"I", "ih", "i", "IH"}},
      {"o", {"o", "o:", "OW"}},
      {"o:", {"o:", "oo", "o", "OW"}},
      {"O", {"O", "oh", "o", "AO"}},
      {"u", {"u", "u:", "UW"}},
      {"u:", {"u:", "uu", "u", "UW"}},
      {"U", {"U", "uh", "u", "UH"}},
      {"y", {"y", "y:", "UW"}},
      {"y:", {"y:", "yy", "y", "UW"}},
      {"Y", {"Y", "yy", "y", "UH"}},
      {"Y:", {"2:", "oe:", "2", "9", "ER"}},
      {"W", {"9", "oe", "2:", "Y", "ER"}},
      {"@", {"@", "ax", "e", "AH"}},
      {"6", {"6", "@ r", "ax r", "ER"}},
      {"aI", {"aI", "ai", "a I", "AY"}},
      {"aU", {"aU", "au", "a U", "AW"}},
      {"OY", {"OY", "oy", "O Y", "oi", "OY"}},
      {"p", {"p", "P"}},
      {"b", {"b", "B"}},
      {"t", {"t", "T"}},
      {"d", {"d", "D"}},
      {"k", {"k", "K"}},
      {"g", {"g", "G"}},
      {"f", {"f", "F"}},
      {"v", {"v", "V"}},
      {"w", {"v", "w", "W"}},
      {"s", {"s", "S"}},
      {"z", {"z", "Z"}},
      {"S", {"S", "sh", "SH"}},
      {"Z", {"Z", "zh", "S", "ZH"}},
      {"C", {"C", "ch", "x", "HH"}},
      {"x", {"x", "ch", "X", "HH"}},
      {"h", {"h", "hh", "HH"}},
      {"m", {"m", "M"}},
      {"n", {"n", "N"}},
      {"N", {"N", "ng", "NG"}},
      {"l", {"l", "L"}},
      {"r", {"r", "R"}},
      {"R", {"r", "R"}},
      {"j", {"j", "y", "Y"}},
      {"ts", {"ts", "t s", "T S"}},
      {"pf", {"pf", "p f", "P F"}},
      {"tS", {"tS", "t S", "ch", "CH"}},
      {"dZ", {"dZ", "d Z", "jh", "JH"}},
      {"?", {""}},
  };
  return table;
}

// Splits the alternative at blanks and wants every phone present. An empty alternative has none to
// check and passes, which is how "?" is dropped for any model.
bool allKnown(const std::string& phones, const std::set<std::string>& known) {
  std::stringstream in(phones);
  for (std::string phone; in >> phone;)
    if (!known.count(phone)) return false;
  return true;
}

}  // namespace

// Walks the phonemes from left to right, taking the longest table key at each position. An empty
// result means no usable pronunciation; addToDictionary then leaves the word out and splits its
// phrase there.
std::string modelPhonesFromEspeak(const std::string& espeakPhonemes,
                                  const std::string& espeakLanguage,
                                  const std::set<std::string>& modelPhones) {
  const PhoneTable& table = espeakLanguage.rfind("en", 0) == 0 ? englishTable() : generalTable();
  std::string out;
  size_t i = 0;
  while (i < espeakPhonemes.size()) {
    const std::vector<std::string>* alternatives = nullptr;
    size_t length = 0;
    // Keys have at most three characters, and the longest must win: "aI@" is one English entry
    // giving "AY ER", while trying "a" first would give AE and then misread the rest. The minimum
    // keeps n within what is left of the string.
    for (size_t n = std::min<size_t>(3, espeakPhonemes.size() - i); n > 0 && !alternatives; --n) {
      auto it = table.find(espeakPhonemes.substr(i, n));
      // The length is stored separately because n is decremented once more before the loop ends.
      if (it != table.end()) alternatives = &it->second, length = n;
    }
    if (!alternatives) {
      // Stress, length, syllable and pause marks, and sounds without a
      // counterpart anywhere, leave no trace.
      ++i;
      continue;
    }
    i += length;
    const std::string* chosen = nullptr;
    for (const auto& alternative : *alternatives)
      if (allKnown(alternative, modelPhones)) {
        chosen = &alternative;
        break;
      }
    // A known sound the model cannot express rejects the whole word, rather than adding it to the
    // dictionary with a gap in its pronunciation.
    if (!chosen) return {};
    // Skipped before the separator is written, so a dropped sound leaves no double blank.
    if (chosen->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *chosen;
  }
  return out;
}

// Collects the distinct phones from everything after the first field of each line. A dictionary
// that cannot be opened gives an empty set.
std::set<std::string> dictionaryPhones(const fs::path& dictionary) {
  // The whole dictionary in one read and a plain scan: it has over a
  // hundred thousand lines, and both stream parsing and a string for every
  // phone read cost a noticeable part of the start-up. A few dozen phones
  // recur, so each is looked up as a view first.
  std::string text;
  // Opened at the end, so that tellg() gives the size; its -1 on failure becomes 0.
  if (std::ifstream in{dictionary, std::ios::binary | std::ios::ate}) {
    text.resize(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts off the zero bytes left over when fewer bytes were read than the size promised.
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  // The transparent comparison lets find() take a view without building a string.
  std::set<std::string, std::less<>> phones;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack a newline.
    if (end == std::string::npos) end = text.size();
    size_t i = at;
    while (i < end && blank(text[i])) ++i;
    while (i < end && !blank(text[i])) ++i;  // the word itself
    while (i < end) {
      while (i < end && blank(text[i])) ++i;
      const size_t start = i;
      while (i < end && !blank(text[i])) ++i;
      // Blanks at the end of a line, such as the '\r' of a CRLF file, yield an empty view here.
      // The view points into text; emplace makes the set's own copy.
      const std::string_view phone(text.data() + start, i - start);
      if (!phone.empty() && phones.find(phone) == phones.end()) phones.emplace(phone);
    }
    at = end + 1;
  }
  return {phones.begin(), phones.end()};
}

// Lower-cases the word and trims punctuation and white space at both ends only: "Don't!" becomes
// "don't". A word of nothing but punctuation comes back empty, and hintPhrases skips it.
std::string dictionaryForm(const std::string& word) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(word);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  text.toLower(icu::Locale::getRoot());
  int32_t start = 0, end = text.length();
  while (start < end && (u_ispunct(text.char32At(start)) || u_isUWhiteSpace(text.char32At(start))))
    start = text.moveIndex32(start, 1);
  // end is exclusive, so the character before it is examined. Both loops step by whole code points
  // and never split a surrogate pair.
  while (end > start) {
    const int32_t last = text.moveIndex32(end, -1);
    if (!u_ispunct(text.char32At(last)) && !u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// Turns "<s> hallo(2) [NOISE] welt </s>" into "hallo welt". The engine takes an empty result as an
// utterance without words and then restores the cepstral mean.
std::string cleanTranscript(const std::string& hypothesis) {
  std::istringstream in(hypothesis);
  std::string out;
  for (std::string word; in >> word;) {
    if (word[0] == '<' || word[0] == '[' || word[0] == '+') continue;
    if (word.back() == ')') {
      // Removes the number of a pronunciation variant, "read(2)" becoming "read". A word that
      // starts with its only parenthesis is kept whole, since cutting there would leave nothing.
      const auto open = word.rfind('(');
      if (open != std::string::npos && open > 0) word.erase(open);
    }
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace brevalo::sphinx
