/*
 * Holds the one process-wide settings object and turns the argument list into an Invocation.
 * Parsing fills a fresh Invocation and leaves the shared object alone; the entry point copies the
 * result over.
 */
#include "process/settings.h"

#include "recognition/woerter.h"

namespace brevalo {

Settings& settings() {
  static Settings current;
  return current;
}

std::vector<std::string> splitAtBars(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Without a further bar, start becomes size + 1, which ends the loop. "a||b" gives "a" and "b".
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) bar = text.size();
    if (bar > start) pieces.emplace_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return pieces;
}

Invocation parseCommandLine(const std::vector<std::string>& args) {
  Invocation run;
  run.settings.args = args;
  const size_t n = args.size();
  if (n <= 1) return run;
  const std::string& first = args[1];
  if (first == "--denken") {
    run.mode = RunMode::Thinking;
  } else if (first == "--stimmen") {
    run.mode = RunMode::VoiceListing;
    if (n > 2) run.voicePrefix = ersteZeichen(args[2], 2);
  } else if (n == 2) {
    // Taken before the branches below, which read args[2] and so need a third element.
    run.settings.spracheCode = first;
  } else if (first == "--datei") {
    run.mode = RunMode::FileTest;
    run.settings.testDatei = args[2];
    if (n > 3) run.settings.spracheCode = args[3];
  } else if (first == "--sag") {
    run.mode = RunMode::SpeechTest;
    run.settings.testSag = args[2];
    if (n > 3) run.settings.testStimme = args[3];
  } else {
    run.settings.spracheCode = first;
    // Adds to the default words: "a|b" gives Alo, Brevalo, a, b.
    for (auto& word : splitAtBars(args[2])) run.settings.woerter.push_back(std::move(word));
  }
  return run;
}

}  // namespace brevalo
