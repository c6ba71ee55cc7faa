#pragma once
// A periodic tick on its own thread, paced on the monotonic clock with
// absolute deadlines so the period does not drift. Replaces the interval-timer
// signal: callbacks run on a normal thread where locks and logging are safe.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/thread.h"

namespace kavo::platform {

class TickThread {
 public:
  TickThread() = default;
  ~TickThread();
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

  // First tick one period after start. Returns false if already running.
  bool start(int period_ms, std::function<void()> on_tick, const std::string& name,
             size_t stack_bytes = kDefaultStackBytes);
  // Waits for a tick in progress; from a tick itself it returns at once and
  // the thread ends after that tick.
  void stop();
  bool running() const;

 private:
  mutable std::mutex mu_;
  Thread thread_;
  bool running_ = false;
};

}  // namespace kavo::platform
