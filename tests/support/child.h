#pragma once
// Runs the real program as a child over pipes, the way a parent assistant
// does: lines to its standard input, JSON events from its standard output.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brevalo::test {

class Child {
 public:
  // Starts the binary with the arguments; env entries are added to (or, with
  // an empty value, removed from) the inherited environment.
  explicit Child(std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line);  // writes the line and a line feed
  void sendRaw(const std::string& bytes);
  void closeInput();
  // Closes our end of the child's standard output, as a parent that died.
  void closeOutput();
  // Resident memory of the child in KiB (0 when unknown).
  long residentKiB() const;

  // The next event, or nothing when none arrives in time or output ended.
  std::optional<nlohmann::json> next(double timeoutSeconds = 10.0);
  // Skips events until one of the kind arrives; all events seen are kept.
  std::optional<nlohmann::json> waitFor(const std::string& kind, double timeoutSeconds = 10.0);
  // Waits for the exit; nothing on timeout (the child is then killed).
  std::optional<int> exitStatus(double timeoutSeconds = 10.0);
  // Every event read so far, in order.
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // Lines that were not JSON objects (should never happen).
  const std::vector<std::string>& badLines() const { return badLines_; }
  // Everything the child wrote to standard error. The program sends its
  // standard error to /dev/null (StandardError.GoesNowhere checks that), except
  // in the sanitizer build, whose reports go there: expecting this to be empty
  // bites in the sanitizer run of the unit and process tests.
  std::string errorOutput();
  pid_t pid() const { return pid_; }

 private:
  bool readLine(std::string& line, double timeoutSeconds);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::string errors_;
  bool outClosed_ = false;
  std::optional<int> status_;
  std::vector<nlohmann::json> seen_;
  std::vector<std::string> badLines_;
};

// Runs to the end with the given standard input: all events and the status.
struct Finished {
  std::vector<nlohmann::json> events;
  std::optional<int> status;
  std::string stderrText;
  std::vector<std::string> badLines;
};
Finished runToEnd(const std::vector<std::string>& args, const std::string& input,
                  double timeoutSeconds = 20.0, std::map<std::string, std::string> env = {});

std::string binary();

// An environment in which no sound server can be reached.
const std::map<std::string, std::string>& noServer();

}  // namespace brevalo::test
