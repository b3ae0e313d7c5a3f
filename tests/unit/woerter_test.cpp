// Splitting transcripts into words, their comparison form, and the open words
// of a request with the repeated head of the last sentence removed.

#include "recognition/woerter.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace brevalo {
namespace {

using Words = std::vector<std::string>;

// Runs of separators yield no empty words, and punctuation stays attached to its word; removing it
// is left to norm.
TEST(WoerterVon, SplitsAtSpacesAndLineFeedsOnly) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"", {}},
      {"  \n \n", {}},
      {"Hallo Welt", {"Hallo", "Welt"}},
      {"  Hallo,  Welt!\n", {"Hallo,", "Welt!"}},
      {"a\r\nb", {"a\r\nb"}},  // CR LF is one character, neither space nor line feed
      {"a\tb", {"a\tb"}},
      {"a\nb", {"a", "b"}},
      {"e\u0301 x", {"e\u0301", "x"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(woerterVon(text), words) << text;
}

// Only punctuation at the edges goes, so the hyphen in Ab-Ende survives, and a word made of
// nothing else becomes empty. The sharp s is not expanded to ss.
TEST(Norm, LowerCaseAndOuterPunctuation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Welt!", "welt"},
      {"Hallo?", "hallo"},
      {"\u201eHaus\u201c", "haus"},
      {"Ab-Ende", "ab-ende"},
      {"\u00c4RGER", "\u00e4rger"},
      {"Stra\u00dfe", "stra\u00dfe"},
      {"...", ""},
      {"\u00bf\u00a1Qu\u00e9!?", "qu\u00e9"},
      {"(x)", "x"},
      {"A\u0308", "\u00e4"},  // decomposed and composed compare equal
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(norm(word), expected) << word;
  // Unlike norm, gleich keeps case apart; it only treats composed and decomposed forms as equal.
  EXPECT_TRUE(gleich("A\u0308", "\u00c4"));
  EXPECT_FALSE(gleich("a", "A"));
}

// Trimming covers more than woerterVon splits at: tabs, no-break spaces and Unicode line ends go
// too.
TEST(Text, TrimsForSentences) {
  EXPECT_EQ(ohneRand(" \t\u00a0Hallo Welt\r\n\u0085\u2028"), "Hallo Welt");
  EXPECT_EQ(ohneRand("\r\n"), "");
}

struct OffenCase {
  Words letzterSatz;
  Words alle;
  int64_t gesendet;
  bool ersterSatzDerRunde;
  Words offen;
};

// The end of the last sentence is compared with the head of the new words in normalised form, so
// "an." matches "an". Overlaps of one to three words are removed, but the four-word repeat stays
// whole. Nothing is removed outside the first sentence of a round or once words have been sent:
// with gesendet 1, "Licht an y" remains. A gesendet beyond the end, 5 of 2, gives an empty result.
TEST(Offen, RemovesTheRepeatedHeadOnce) {
  const std::vector<OffenCase> cases = {
      {{"wie", "spät", "ist", "es"}, {"Es", "jetzt"}, 0, true, {"jetzt"}},
      {{"mach", "das", "Licht", "an"}, {"Licht", "an"}, 0, true, {}},
      {{"mach", "das", "Licht", "an"}, {"das", "Licht", "an", "bitte"}, 0, true, {"bitte"}},
      {{"a", "b", "c", "d"}, {"a", "b", "c", "d", "e"}, 0, true, {"a", "b", "c", "d", "e"}},
      {{"Licht", "an"}, {"licht", "an.", "danke"}, 0, true, {"danke"}},
      {{"Licht", "an"}, {"Licht", "an", "danke"}, 0, false, {"Licht", "an", "danke"}},
      {{}, {"Licht", "an"}, 0, true, {"Licht", "an"}},
      {{"Licht", "an"}, {"x", "Licht", "an", "y"}, 1, true, {"Licht", "an", "y"}},
      {{"Licht", "an"}, {"an", "y"}, 2, true, {}},
      {{"Licht", "an"}, {"an", "y"}, 5, true, {}},
  };
  test::Rig rig;
  auto h = rig.make();
  // One listener serves all cases, so each must set all four inputs or it would inherit values
  // from the case before.
  for (const auto& c : cases) {
    h->letzterSatz = c.letzterSatz;
    h->alle = c.alle;
    h->gesendet = c.gesendet;
    h->ersterSatzDerRunde = c.ersterSatzDerRunde;
    EXPECT_EQ(h->offen(), c.offen) << testing::PrintToString(c.alle);
  }
}

}  // namespace
}  // namespace brevalo
