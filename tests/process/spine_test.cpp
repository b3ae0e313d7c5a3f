// The real program over pipes: run modes, exit statuses, commands and the
// event format. None of these needs an audio server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child.h"
#include "support/stand_in_model.h"

namespace brevalo::test {
namespace {

// The path comes from a build-time macro, so the clip is found whatever the working directory.
// Tests use it where the file must not be the cause of a failure.
const std::string kClip =
    std::string(BREVALO_TESTDATA_DIR) + "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// Each input, from none at all to a question of three million characters, must give the same
// single event and status 0. Broken JSON, JSON that is no object and extra arguments make no
// difference.
TEST(ThinkingMode, AlwaysTheSameAnswerAfterInputEnds) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--denken"}, ""},
      {{"--denken"}, R"({"anweisung":"Sei kurz.","frage":"Wie spät ist es?"})"},
      {{"--denken", "x", "y"}, "kein json ["},
      {{"--denken"}, "[1,2,3]"},
      {{"--denken"}, "{\"frage\":\"" + std::string(3'000'000, 'a') + "\"}"},
  };
  for (const auto& [args, input] : cases) {
    auto run = runToEnd(args, input);
    // A wrong event count stops the test before events[0] is read. The message is cut to 40
    // characters so that the largest input does not flood the log.
    ASSERT_EQ(run.events.size(), 1u) << input.substr(0, 40);
    EXPECT_EQ(run.events[0], (nlohmann::json{{"t", "nicht"}, {"text", "alt"}}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderrText, "");
    EXPECT_TRUE(run.badLines.empty());
  }
}

// A complete JSON line alone must not trigger the answer. One second of silence shows that the
// process is still waiting, and closing its input then releases the reply.
TEST(ThinkingMode, NoAnswerBeforeInputCloses) {
  Child child({"--denken"});
  child.send(R"({"anweisung":"a","frage":"b"})");
  EXPECT_FALSE(child.next(1.0));
  child.closeInput();
  auto answer = child.next(10);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["t"], "nicht");
  EXPECT_EQ(child.exitStatus(), 0);
}

// The code reported back is whatever argument ends up as the locale: a lone --datei or --sag
// counts as one, and in {"zz", "a|b"} the first argument is used. The case with kClip names a file
// as well, so there the locale is the only thing to reject.
TEST(UnsupportedLocale, ReportsTheCodeAndEndsWithStatusOne) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"xx-XX"}, "xx-XX"},
      {{"--datei"}, "--datei"},
      {{"--sag"}, "--sag"},
      {{"zz", "a|b"}, "zz"},
      {{"--datei", kClip, "xx-XX"}, "xx-XX"},
      // Quotes, backslash, line feed and umlauts stay inside one line.
      {{"q\"\\\n\u00fc\u2192"}, "q\"\\\n\u00fc\u2192"},
  };
  for (const auto& [args, code] : cases) {
    auto run = runToEnd(args, "", 20, noServer());
    ASSERT_EQ(run.events.size(), 1u) << code;
    // The comparison is made on parsed JSON, so the awkward code must come back from its escaped
    // form with every character intact.
    EXPECT_EQ(run.events[0],
              (nlohmann::json{{"t", "fehler"},
                              {"text", "Sprache " + code + " wird nicht unterst\u00fctzt."}}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderrText, "");
    EXPECT_TRUE(run.badLines.empty());
  }
}

// Without a locale the listing falls back to "de", a prefix may be as short as one letter, and an
// empty one means no filter.
TEST(VoiceListing, ListsByLanguagePrefixAndEnds) {
  struct Case {
    std::vector<std::string> args;
    // Labels a failure and picks out the unfiltered run, whose size is checked after the loop.
    std::string prefix;
  };
  size_t all = 0;
  for (const auto& c : std::vector<Case>{{{"--stimmen"}, "de"},
                                         {{"--stimmen", "en-US", "x"}, "en"},
                                         {{"--stimmen", "e"}, "e"},
                                         {{"--stimmen", ""}, ""}}) {
    auto run = runToEnd(c.args, "", 20, noServer());
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderrText, "");
    const auto& liste = run.events[0]["liste"];
    EXPECT_EQ(run.events[0]["t"], "stimmen");
    ASSERT_TRUE(liste.is_array());
    EXPECT_FALSE(liste.empty()) << c.prefix;
    // Starting at the largest value lets the first voice pass whatever its quality. Equal
    // neighbours are allowed: 3, 3, 1 passes, 1, 3 does not.
    int previous = INT32_MAX;
    for (const auto& v : liste) {
      EXPECT_TRUE(v["id"].is_string() && v["name"].is_string() && v["q"].is_number_integer());
      EXPECT_LE(v["q"].get<int>(), previous);  // best first
      previous = v["q"].get<int>();
    }
    if (c.prefix.empty()) all = liste.size();
  }
  EXPECT_GT(all, 20u);
}

// The file test keeps the command channel open; commands behave as in
// listening mode, with the microphone left alone.
TEST(Commands, RepliesInFileMode) {
  Child child({"--datei", kClip, "en-US"}, noServer());
  // The ready event has to be the first one, before a command is sent, so that the replies below
  // can be matched to their commands.
  auto bereit = child.next(30);
  ASSERT_TRUE(bereit) << child.errorOutput();
  EXPECT_EQ(*bereit, (nlohmann::json{{"t", "bereit"}, {"offline", true}}));

  // Blanks and tabs around a command do not matter, and mikstatus and mikmodus without an argument
  // give the same reply.
  const std::vector<std::pair<std::string, nlohmann::json>> replies = {
      {"still", {{"t", "gesagt"}}},
      {"  \tstill ", {{"t", "gesagt"}}},
      {"mikstatus", {{"t", "mikmodus"}, {"text", "standard"}}},
      {"mikmodus", {{"t", "mikmodus"}, {"text", "standard"}}},
  };
  // The unusable lines go out just before each real command. If one of them caused an event, that
  // event would arrive first and be compared in place of the expected reply.
  for (const auto& [line, reply] : replies) {
    // Unusable lines in between are ignored silently.
    for (const char* junk : {"Pause", "pause jetzt", "woerter", "stille 1500ms", "sag [1]",
                             "sag kein json", "", "\xff\xfe", "unbekannt"})
      child.send(junk);
    child.send(line);
    std::optional<nlohmann::json> event;
    // Recognition of the clip runs alongside the commands, so its teil and satz events can come
    // before a reply and are skipped. A timeout gives an empty event, which ends the loop and
    // fails the assertion below.
    do event = child.next(10);
    while (event && ((*event)["t"] == "teil" || (*event)["t"] == "satz"));
    ASSERT_TRUE(event) << line;
    EXPECT_EQ(*event, reply) << line;
  }
  child.send("stimmen");
  auto stimmen = child.waitFor("stimmen");
  ASSERT_TRUE(stimmen);
  EXPECT_FALSE((*stimmen)["liste"].empty());  // German voices for the default prefix? en-US here
  child.send("stopp");
  EXPECT_EQ(child.exitStatus(), 0);
  EXPECT_EQ(child.errorOutput(), "");
  EXPECT_TRUE(child.badLines().empty());
}

// The locale is a supported one here, so status 4 stands for the file alone, apart from the 1 of
// an unknown locale.
TEST(FileTest, MissingFile) {
  auto run = runToEnd({"--datei", "/nicht/da.wav", "en-US"}, "", 20, noServer());
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0], (nlohmann::json{{"t", "fehler"}, {"text", "Datei"}}));
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.stderrText, "");
}

}  // namespace
}  // namespace brevalo::test

namespace brevalo::test {
namespace {

// The two runs differ only in XDG_DATA_HOME. Moving from status 1 to 3 shows that the model was
// found there and that the start got past the locale check.
TEST(GermanModel, DefaultLocaleNeedsAnInstalledModel) {
  auto without = runToEnd({}, "", 20, noServer());
  EXPECT_EQ(without.status, 1);
  ASSERT_EQ(without.events.size(), 1u);
  EXPECT_EQ(without.events[0]["text"], "Sprache de-DE wird nicht unterst\u00fctzt.");

  StandInModel german;
  auto env = noServer();
  env["XDG_DATA_HOME"] = german.dataHome();
  auto with = runToEnd({}, "", 20, env);
  EXPECT_EQ(with.status, 3);  // recogniser found; then no microphone here
}

TEST(NoAudioServer, ListeningEndsWithStatusThree) {
  auto run = runToEnd({"en-US"}, "", 30, noServer());
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0]["t"], "fehler");
  const std::string text = run.events[0]["text"];
  EXPECT_EQ(text.rfind("Mikrofon geht nicht: ", 0), 0u) << text;
  // The text must be longer than its fixed beginning, so an error without a reason after the colon
  // fails.
  EXPECT_GT(text.size(), std::string("Mikrofon geht nicht: ").size());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.stderrText, "");
}

// A fatal error keeps its status when its event cannot be written: the
// parent closed standard output, or went away before reading.
TEST(FatalStatus, SurvivesAStandardOutputThatIsGone) {
  struct Case {
    const char* args;
    // The first character decides where this goes in the command. A '>' part stands directly
    // behind the program's arguments; a '|' part follows the closing parenthesis, because inside
    // it $? would be the status of true and not that of the program.
    const char* output;  // shell redirection of standard output
    int status;
  };
  const std::string statusFile = ::testing::TempDir() + "brevalo-status";
  for (const Case& c :
       {Case{"xx-YY", ">&-", 1}, Case{"--datei /no/such/file.wav en-US", ">&-", 4},
        Case{"xx-YY", "| true", 1}, Case{"--datei /no/such/file.wav en-US", "| true", 4}}) {
    // Without this, a status left by the previous case could pass for the result of this one.
    std::remove(statusFile.c_str());
    // The reader of the pipe has gone before the program writes.
    const std::string command = std::string("sh -c '(sleep 0.5; \"") + BREVALO_BINARY + "\" " +
                                c.args + " " + (c.output[0] == '>' ? c.output : "") +
                                " 2>/dev/null; echo $? >" + statusFile + ") " +
                                (c.output[0] == '|' ? c.output : "") + "'";
    std::system(command.c_str());
    std::ifstream in(statusFile);
    // If the status file cannot be opened the value stays -1, which matches none of the cases.
    int status = -1;
    in >> status;
    EXPECT_EQ(status, c.status) << c.args << " " << c.output;
  }
}

// The speech test needs no recognition model: with or without one it gets as
// far as the sound output.
// Libraries print on their own (speexdsp, PocketSphinx): nothing of it may
// reach the parent, whatever the run mode.
TEST(StandardError, GoesNowhere) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build keeps standard error for its reports";
#endif
  // This mode waits for its input to close, which keeps the process alive while its descriptor is
  // looked up.
  Child child({"--denken"});
  std::string target;
  // The redirection happens some time after the start, so the link is polled for about two seconds
  // (100 times 20 ms) instead of being read once.
  for (int i = 0; i < 100 && target != "/dev/null"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char link[256] = {};
    const auto path = "/proc/" + std::to_string(child.pid()) + "/fd/2";
    // readlink does not terminate its result, so the string is built from the returned length. A
    // failed call gives an empty target and the loop tries again.
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    target = n > 0 ? std::string(link, size_t(n)) : "";
  }
  EXPECT_EQ(target, "/dev/null");
  child.closeInput();
  EXPECT_EQ(child.exitStatus(10), 0);
}

TEST(NoAudioServer, SpeechTestEndsWithStatusFive) {
  for (bool withModel : {true, false}) {
    StandInModel german;
    auto env = noServer();
    env["XDG_DATA_HOME"] = withModel ? german.dataHome() : ::testing::TempDir() + "no-models";
    auto run = runToEnd({"--sag", "Hallo Welt"}, "", 30, env);
    ASSERT_EQ(run.events.size(), 1u) << withModel;
    EXPECT_EQ(run.events[0], (nlohmann::json{{"t", "fehler"}, {"text", "Ausgabe geht nicht"}}));
    EXPECT_EQ(run.status, 5) << withModel;
    EXPECT_EQ(run.stderrText, "");
  }
}

}  // namespace
}  // namespace brevalo::test
