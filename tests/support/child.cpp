/*
 * Runs the program with its three standard streams on pipes and turns its output into JSON events.
 * Bytes read from the output gather in buffer_, readLine cuts lines from them, next parses each
 * line into seen_ or badLines_, and waitFor picks from what next returns. Standard error is read
 * only when errorOutput is called. status_ is filled once the child has been reaped, which tells
 * the destructor whether there is still a process to kill.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brevalo::test {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads until the end or an error. The descriptor must be non-blocking, or this would hang while
// the child lives and writes nothing.
void drainFd(int fd, std::string& into) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::string binary() { return BREVALO_BINARY; }

const std::map<std::string, std::string>& noServer() {
  static const std::map<std::string, std::string> env = {{"PULSE_SERVER", "unix:/nonexistent/x"}};
  return env;
}

// SIGPIPE is ignored for the whole test process, so writing to a child that has exited fails with
// an error, at which sendRaw stops, instead of killing the tests.
Child::Child(std::vector<std::string> args, std::map<std::string, std::string> env) {
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // Inherited entries named in env are dropped here and only non-empty ones are added below, so
    // {"HOME", ""} removes HOME.
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envStrings.push_back(k + "=" + v);
  args.insert(args.begin(), binary());

  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child must not keep its copy of the input's write end, or it would never see the end of
    // its input after closeInput.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Likewise, a write end left open here would keep the output from ever ending when the child
  // exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

void Child::send(const std::string& line) { sendRaw(line + "\n"); }

// A pipe may take only part of the bytes, so the rest is offered again; after closeInput nothing
// is written.
void Child::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && in_ >= 0) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::closeOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
  // Lines already in buffer_ can still be read; after them readLine gives false.
  outClosed_ = true;
}

long Child::residentKiB() const {
  FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// The buffer is searched before the closed flag and the time are checked, so a complete line
// already read is returned even with a timeout of 0.
bool Child::readLine(std::string& line, double timeoutSeconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return true;
    }
    if (outClosed_) return false;
    const double left = timeoutSeconds - secondsSince(start);
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Rounded up so that a short rest does not become a poll of 0 ms: 0.0004 s gives 0 + 1 = 1 ms.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outClosed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> Child::next(double timeoutSeconds) {
  std::string line;
  while (readLine(line, timeoutSeconds)) {
    // With false as the last argument, bad input gives a discarded value instead of an exception.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      badLines_.push_back(line);
      continue;
    }
    seen_.push_back(event);
    return event;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> Child::waitFor(const std::string& kind, double timeoutSeconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // One deadline covers all skipped events: with 10 s allowed and 4 s gone, next gets 6 s.
    const double left = timeoutSeconds - secondsSince(start);
    if (left <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if ((*event)["t"] == kind) return event;
  }
}

std::optional<int> Child::exitStatus(double timeoutSeconds) {
  // A process can be reaped only once, so the result is kept for later calls.
  if (status_) return status_;
  const auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < timeoutSeconds) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // As in a shell, death by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    usleep(10000);
  }
  return std::nullopt;
}

std::string Child::errorOutput() {
  // Adds to what earlier calls collected, so each call returns all the text so far.
  drainFd(err_, errors_);
  return errors_;
}

Finished runToEnd(const std::vector<std::string>& args, const std::string& input,
                  double timeoutSeconds, std::map<std::string, std::string> env) {
  Child child(args, std::move(env));
  child.sendRaw(input);
  child.closeInput();
  Finished result;
  const auto start = std::chrono::steady_clock::now();
  while (child.next(std::max(0.0, timeoutSeconds - secondsSince(start)))) {
  }
  // Leaves at least half a second for the exit, even when reading the events used up the time.
  // Without an exit the status stays empty and the destructor kills the child on return.
  result.status = child.exitStatus(std::max(0.5, timeoutSeconds - secondsSince(start)));
  result.events = child.seen();
  result.stderrText = child.errorOutput();
  result.badLines = child.badLines();
  return result;
}

}  // namespace brevalo::test
