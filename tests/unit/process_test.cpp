// Command line, event lines and command parsing: pure functions as tables.

#include <gtest/gtest.h>

#include <cmath>

#include "process/aus.h"
#include "process/befehle.h"
#include "process/settings.h"

namespace brevalo {
namespace {

using Words = std::vector<std::string>;

// One command line and what it must yield. prefix is compared for the voice listing alone, so
// other rows leave it at its default.
struct CommandLineCase {
  std::vector<std::string> args;
  RunMode mode;
  std::string code;
  Words woerter;
  std::optional<std::string> datei, sag, stimme;
  std::string prefix = "de";
};

TEST(CommandLine, Table) {
  const Words standard{"Alo", "Brevalo"};
  // The first argument is the program name, and an empty list is accepted too. Extra words join
  // the two standard ones: they are split at the bar, empty pieces are dropped and blanks kept. An
  // option lacking its value, or in capitals, is taken as the language code. The voice prefix is
  // at most the first two characters, so "en-US" gives "en" and an empty argument stays empty.
  const std::vector<CommandLineCase> cases = {
      {{"p"}, RunMode::Listening, "de-DE", standard, {}, {}, {}},
      {{}, RunMode::Listening, "de-DE", standard, {}, {}, {}},
      {{"p", "en-US"}, RunMode::Listening, "en-US", standard, {}, {}, {}},
      {{"p", "de-DE", "a|b"},
       RunMode::Listening,
       "de-DE",
       {"Alo", "Brevalo", "a", "b"},
       {},
       {},
       {}},
      {{"p", "de-DE", "Computer||Haus"},
       RunMode::Listening,
       "de-DE",
       {"Alo", "Brevalo", "Computer", "Haus"},
       {},
       {},
       {}},
      {{"p", "de-DE", "|"}, RunMode::Listening, "de-DE", standard, {}, {}, {}},
      {{"p", "de-DE", " a | b"},
       RunMode::Listening,
       "de-DE",
       {"Alo", "Brevalo", " a ", " b"},
       {},
       {},
       {}},
      {{"p", "de-DE", "a", "ignored"},
       RunMode::Listening,
       "de-DE",
       {"Alo", "Brevalo", "a"},
       {},
       {},
       {}},
      {{"p", "--denken", "x", "y"}, RunMode::Thinking, "de-DE", standard, {}, {}, {}},
      {{"p", "--stimmen"}, RunMode::VoiceListing, "de-DE", standard, {}, {}, {}, "de"},
      {{"p", "--stimmen", "en-US", "fr"},
       RunMode::VoiceListing,
       "de-DE",
       standard,
       {},
       {},
       {},
       "en"},
      {{"p", "--stimmen", "e"}, RunMode::VoiceListing, "de-DE", standard, {}, {}, {}, "e"},
      {{"p", "--stimmen", ""}, RunMode::VoiceListing, "de-DE", standard, {}, {}, {}, ""},
      {{"p", "--datei"}, RunMode::Listening, "--datei", standard, {}, {}, {}},
      {{"p", "--sag"}, RunMode::Listening, "--sag", standard, {}, {}, {}},
      {{"p", "--datei", "/x.wav"}, RunMode::FileTest, "de-DE", standard, "/x.wav", {}, {}},
      {{"p", "--datei", "/x.wav", "en-US"}, RunMode::FileTest, "en-US", standard, "/x.wav", {}, {}},
      {{"p", "--sag", "Hallo"}, RunMode::SpeechTest, "de-DE", standard, {}, "Hallo", {}},
      {{"p", "--sag", "Hallo", "X", "Y"}, RunMode::SpeechTest, "de-DE", standard, {}, "Hallo", "X"},
      {{"p", "--DENKEN"}, RunMode::Listening, "--DENKEN", standard, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Invocation run = parseCommandLine(c.args);
    EXPECT_EQ(run.mode, c.mode);
    EXPECT_EQ(run.settings.spracheCode, c.code);
    EXPECT_EQ(run.settings.woerter, c.woerter);
    EXPECT_EQ(run.settings.testDatei, c.datei);
    EXPECT_EQ(run.settings.testSag, c.sag);
    EXPECT_EQ(run.settings.testStimme, c.stimme);
    if (c.mode == RunMode::VoiceListing) {
      EXPECT_EQ(run.voicePrefix, c.prefix);
    }
    // The arguments are kept unchanged, including those the parser ignored.
    EXPECT_EQ(run.settings.args, c.args);
  }
}

TEST(EventLine, EscapesStayOnOneLineAndUtf8StaysUnescaped) {
  auto line = eventLine({{"t", "satz"}, {"text", "a \"b\" \\ c\nd \u00fc\u2192"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_NE(line->find("\u00fc\u2192"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(*line)["text"], "a \"b\" \\ c\nd \u00fc\u2192");
  // Control characters and quotes are escaped, since a raw line break would split one event into
  // two for a reader that goes line by line.
  EXPECT_EQ(*line, "{\"t\":\"satz\",\"text\":\"a \\\"b\\\" \\\\ c\\nd \u00fc\u2192\"}");
}

// The JSON library would write a number that is not finite as null and throws on invalid UTF-8.
// eventLine gives no line in either case, even when the number sits deep inside a list.
TEST(EventLine, DropsWhatJsonCannotCarry) {
  EXPECT_FALSE(eventLine({{"t", "satz"}, {"pegel", std::nan("")}}));
  EXPECT_FALSE(eventLine({{"t", "satz"}, {"pegel", INFINITY}}));
  EXPECT_FALSE(eventLine({{"t", "x"}, {"liste", {{{"q", -INFINITY}}}}}));
  EXPECT_FALSE(eventLine({{"t", "teil"}, {"text", std::string("\xff\xfe")}}));
  auto ok = eventLine({{"t", "satz"}, {"pegel", -12.5}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(nlohmann::json::parse(*ok)["pegel"], -12.5);
  // Keys come out in alphabetical order, not in the order given, because the library keeps objects
  // sorted.
  EXPECT_EQ(*eventLine({{"t", "stimmen"}, {"liste", nlohmann::json::array()}}),
            R"({"liste":[],"t":"stimmen"})");
}

TEST(CommandLineText, DecodesAndTrims) {
  EXPECT_EQ(befehlsZeile("  pause\t "), "pause");
  EXPECT_EQ(befehlsZeile("\u00a0\u2003pause\u3000"), "pause");  // space separators
  EXPECT_EQ(befehlsZeile("pause\n"), "pause\n");                // line breaks are not blanks
  // An invalid byte becomes the replacement character and the rest of the command survives.
  EXPECT_EQ(befehlsZeile("sag {\"text\":\"\xff\"}"), "sag {\"text\":\"\uFFFD\"}");
  // A sequence cut off after two of its three bytes gives one replacement character, not one for
  // each byte.
  EXPECT_EQ(befehlsZeile("\xe2\x82"), "\uFFFD");
  // The length is passed explicitly because a plain literal would end at the zero byte, which the
  // function has to keep.
  EXPECT_EQ(befehlsZeile(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// Returns a pointer into the command itself, or null if it holds another kind. It is valid as long
// as the command lives and is not assigned anew.
template <typename T>
const T* as(const Befehl& b) {
  return std::get_if<T>(&b);
}
template <typename T>
const T* as(Befehl&&) = delete;  // would dangle
// Yields a plain bool, so unlike the pointer version it can take a temporary.
template <typename T>
bool is(const Befehl& b) {
  return std::holds_alternative<T>(b);
}

// Bare commands must match in full and in lower case. Those that take a value need the blank after
// their name, so "stille" or "woerter" alone is nothing.
TEST(CommandParsing, ExactAndPrefixMatches) {
  EXPECT_TRUE(is<befehl::Pause>(parseBefehl("pause")));
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl("Pause")));
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl("pause jetzt")));
  EXPECT_TRUE(is<befehl::Weiter>(parseBefehl("weiter")));
  EXPECT_TRUE(is<befehl::Still>(parseBefehl("still")));
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl("stille")));
  EXPECT_TRUE(is<befehl::Stimmen>(parseBefehl("stimmen")));
  EXPECT_TRUE(is<befehl::Mikmodus>(parseBefehl("mikmodus")));
  EXPECT_TRUE(is<befehl::Mikstatus>(parseBefehl("mikstatus")));
  EXPECT_TRUE(is<befehl::Stopp>(parseBefehl("stopp")));
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl("")));
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl("woerter")));
}

// A bar alone is a valid command with an empty list, which differs from the bare word, which is no
// command. Blanks around a word belong to it.
TEST(CommandParsing, Woerter) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"woerter |", {}},
      {"woerter a|b", {"a", "b"}},
      {"woerter a | b", {"a ", " b"}},
      {"woerter Haus||Boot|", {"Haus", "Boot"}},
  };
  for (const auto& [line, words] : cases) {
    const Befehl b = parseBefehl(line);
    auto* w = as<befehl::Woerter>(b);
    ASSERT_TRUE(w) << line;
    EXPECT_EQ(w->woerter, words) << line;
  }
}

TEST(CommandParsing, Stille) {
  // Milliseconds become seconds held between 0.6 and 4.0: 100 gives 0.1 and is raised to 0.6, 9000
  // is lowered to 4.0. NaN and overflow end at the upper limit. No value means the line is
  // rejected, as with a unit, a second blank or hexadecimal digits, since the whole rest must be
  // one decimal number.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"stille 1500", 1.5},
      {"stille 100", 0.6},
      {"stille 0", 0.6},
      {"stille -5", 0.6},
      {"stille -0", 0.6},
      {"stille 9000", 4.0},
      {"stille nan", 4.0},
      {"stille 1e3", 1.0},
      {"stille 1e999", 4.0},
      {"stille inf", 4.0},
      {"stille 2500.5", 2.5005},
      {"stille 1500ms", std::nullopt},
      {"stille ", std::nullopt},
      {"stille abc", std::nullopt},
      {"stille  1500", std::nullopt},
      {"stille 0x10", std::nullopt},
  };
  for (const auto& [line, seconds] : cases) {
    auto b = parseBefehl(line);
    if (!seconds) {
      EXPECT_TRUE(as<befehl::Nichts>(b)) << line;
      continue;
    }
    auto* s = as<befehl::Stille>(b);
    ASSERT_TRUE(s) << line;
    EXPECT_DOUBLE_EQ(s->sekunden, *seconds) << line;
  }
}

TEST(CommandParsing, Sag) {
  Befehl b = parseBefehl(R"(sag {"text":"Hallo","stimme":"v1","tempo":0.3,"x":1})");
  auto* s = as<befehl::Sag>(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "Hallo");
  EXPECT_EQ(s->stimme, "v1");
  EXPECT_FLOAT_EQ(*s->tempo, 0.3f);

  b = parseBefehl(R"(sag {})");
  // Fetched again after each assignment, since the earlier pointer referred to the previous
  // content.
  s = as<befehl::Sag>(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "");
  EXPECT_FALSE(s->stimme);
  EXPECT_FALSE(s->tempo);

  // Fields of the wrong type do not spoil the command. A text that is not a string is spoken as
  // its JSON form, while an unusable voice or tempo counts as not given.
  b = parseBefehl(R"(sag {"text":42,"stimme":7,"tempo":"schnell"})");
  s = as<befehl::Sag>(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "42");
  EXPECT_FALSE(s->stimme);
  EXPECT_FALSE(s->tempo);

  b = parseBefehl(R"(sag {"text":null,"tempo":true})");
  s = as<befehl::Sag>(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "null");
  // A boolean passes as a number here, so true becomes a tempo of 1.
  EXPECT_FLOAT_EQ(*s->tempo, 1.0f);

  for (const char* bad : {"sag [1,2]", "sag hallo", "sag \"text\"", "sag {\"text\":", "sag"})
    EXPECT_TRUE(is<befehl::Nichts>(parseBefehl(bad))) << bad;
}

TEST(CommandParsing, HostileInputIsHandled) {
  // Nesting this deep would exhaust the stack if each level cost a recursive call. The array is
  // then refused simply for not being an object.
  std::string deep = "sag " + std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(is<befehl::Nichts>(parseBefehl(deep)));
  std::string deepObject =
      "sag {\"text\":\"x\",\"y\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  const Befehl big = parseBefehl(deepObject);
  auto* s = as<befehl::Sag>(big);
  ASSERT_TRUE(s);
  // The deep value belongs to a key the command does not use, so the text still comes through.
  EXPECT_EQ(s->text, "x");
  const Befehl huge = parseBefehl(R"(sag {"text":"x","tempo":1e999})");
  // The number exceeds the range of a double. Either a parsed command or a rejected line will do,
  // as long as the call returns.
  EXPECT_TRUE(as<befehl::Sag>(huge) || as<befehl::Nichts>(huge));
}

}  // namespace
}  // namespace brevalo
