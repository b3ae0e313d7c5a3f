#pragma once
// The main queue and its clock. All state of the listener lives on the main
// thread; other threads only post tasks here.

#include <functional>
#include <memory>

namespace brevalo {

// Absolute time in seconds.
using TimePoint = double;
TimePoint distantPast();
TimePoint distantFuture();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class MainLoop {
 public:
  using Task = std::function<void()>;
  virtual ~MainLoop() = default;
  // Any thread. Tasks run one at a time on the main thread, in posting order.
  virtual void post(Task task) = 0;
  // Any thread but the main one: runs the task on the main thread and waits.
  virtual void runAndWait(Task task) = 0;
  // Main thread. Runs the task once after the delay.
  virtual void postAfter(double seconds, Task task) = 0;
  // Main thread. Runs the task every interval until the process ends.
  virtual void repeatEvery(double seconds, Task task) = 0;
  // Hands the calling thread to the loop; does not return.
  [[noreturn]] virtual void run() = 0;
};

Clock& systemClock();
std::unique_ptr<MainLoop> makeMainLoop();

}  // namespace brevalo
