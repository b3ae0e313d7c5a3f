/*
 * Runs posted tasks, one-shot delays and repeating timers as handlers of one asio io_context, on
 * the thread that calls run(). Work queued before run() waits there until the loop starts. The
 * timers count on the steady clock, so setting the system time does not shift them, while the
 * separate clock object reports wall time.
 */
#include "platform/main_loop.h"

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>

namespace brevalo {

// lowest() is the most negative double; min() would be the smallest positive one.
TimePoint distantPast() { return std::numeric_limits<double>::lowest(); }
TimePoint distantFuture() { return std::numeric_limits<double>::max(); }

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

std::chrono::steady_clock::duration toDuration(double seconds) {
  // The negated test also catches NaN, so NaN, zero and negative delays all become zero.
  if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// The main queue and timers over one asio io_context run by the main thread.
class AsioMainLoop : public MainLoop {
 public:
  AsioMainLoop() : guard_(asio::make_work_guard(io_)) {}

  void post(Task task) override { asio::post(io_, std::move(task)); }

  void runAndWait(Task task) override {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds because the caller's frame stays blocked in wait() until the
    // handler has set the promise.
    asio::post(io_, [&task, &done] {
      task();
      done.set_value();
    });
    finished.wait();
  }

  void postAfter(double seconds, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, toDuration(seconds));
    // The handler owns the timer; without that share it would be destroyed on return, which
    // cancels the wait.
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
      if (!error) task();
    });
  }

  void repeatEvery(double seconds, Task task) override {
    auto repeat = std::make_shared<Repeat>(io_, toDuration(seconds), std::move(task));
    repeat->next = std::chrono::steady_clock::now() + repeat->interval;
    arm(repeat);
  }

  [[noreturn]] void run() override {
    io_.run();
    // The work guard keeps the loop alive; reaching here means it was stopped.
    std::exit(0);
  }

 private:
  struct Repeat {
    Repeat(asio::io_context& io, std::chrono::steady_clock::duration i, Task t)
        : timer(io), interval(i), task(std::move(t)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::chrono::steady_clock::time_point next;
    Task task;
  };

  static void arm(const std::shared_ptr<Repeat>& repeat) {
    repeat->timer.expires_at(repeat->next);
    repeat->timer.async_wait([repeat](const asio::error_code& error) {
      if (error) return;
      // Fixed rate; after a long stall, skip the missed firings instead of
      // running them back to back.
      auto now = std::chrono::steady_clock::now();
      repeat->next += repeat->interval;
      // With a 1 s interval, a firing due at 10 that runs at 13.5 first moves next to 11, which is
      // past, so it becomes 14.5.
      if (repeat->next < now) repeat->next = now + repeat->interval;
      // Arming before the task runs keeps the task's own duration out of the schedule.
      arm(repeat);
      repeat->task();
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::unique_ptr<MainLoop> makeMainLoop() { return std::make_unique<AsioMainLoop>(); }

}  // namespace brevalo
