#include "process/exit.h"

#include <unistd.h>

#include <cstdio>

namespace brevalo {

namespace {
std::function<void(int)>& handler() {
  static std::function<void(int)> current;
  return current;
}
}  // namespace

void exitProcess(int status) {
  if (handler()) {
    handler()(status);
    throw ProcessExit{status};
  }
  // Every output stream: events, and an echo trace when one is written.
  std::fflush(nullptr);
  _exit(status);
}

void setExitHandler(std::function<void(int)> newHandler) { handler() = std::move(newHandler); }

}  // namespace brevalo
