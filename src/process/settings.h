#pragma once
// Process-wide settings and the command line that sets them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevalo {

struct Settings {
  std::vector<std::string> args;
  std::optional<std::string> testDatei;
  std::optional<std::string> testSag;
  std::optional<std::string> testStimme;
  std::string spracheCode = "de-DE";
  std::vector<std::string> woerter = {"Alo", "Brevalo"};
};

// Written by the entry point before any other thread runs; afterwards only
// `woerter` changes, on the main thread.
Settings& settings();

enum class RunMode { Listening, Thinking, VoiceListing, FileTest, SpeechTest };

struct Invocation {
  RunMode mode = RunMode::Listening;
  Settings settings;
  std::string voicePrefix = "de";  // voice listing only
};

// Pure: reads the arguments (element 0 is the program path).
Invocation parseCommandLine(const std::vector<std::string>& args);

// Splits at every "|" and drops empty pieces; pieces are kept as they are.
std::vector<std::string> splitAtBars(std::string_view text);

}  // namespace brevalo
