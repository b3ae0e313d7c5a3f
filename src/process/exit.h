#pragma once
// Ending the process. Every exit of the system goes through here so tests can
// observe it instead of dying.

#include <functional>

namespace brevalo {

// Flushes standard output and ends the process at once with the status,
// without running destructors (platform threads may still be busy).
[[noreturn]] void exitProcess(int status);

// Tests install a handler; exitProcess then calls it and throws ProcessExit.
struct ProcessExit {
  int status;
};
void setExitHandler(std::function<void(int status)> handler);

}  // namespace brevalo
