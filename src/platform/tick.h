#pragma once
// A periodic tick on its own thread, paced on the monotonic clock with
// absolute deadlines so the period does not drift. Replaces the interval-timer
// signal: callbacks run on a normal thread where locks and logging are safe.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavo::platform {

class TickThread {
 public:
  TickThread() = default;
  ~TickThread();
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

  // First tick one period after start. Returns false if already running.
  bool start(int period_ms, std::function<void()> on_tick, const std::string& name);
  void stop();
  bool running() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  std::function<void()> on_tick_;
  int period_ms_ = 100;
  bool stop_ = false;
  bool running_ = false;
  std::string name_;
};

}  // namespace kavo::platform
