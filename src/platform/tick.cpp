/*
 * Calls a callback at a fixed period on a joinable Thread. A mutex guards the running flag and the
 * handle, so start, stop and running can be called from different threads.
 */
#include "platform/tick.h"

#include <chrono>
#include <condition_variable>

namespace kavo::platform {

TickThread::~TickThread() { stop(); }

bool TickThread::start(int period_ms, std::function<void()> on_tick, const std::string& name, size_t stack_bytes) {
  std::lock_guard lk(mu_);
  if (running_) return false;
  // A period_ms of zero or below falls back to 100 ms.
  const auto period = std::chrono::milliseconds(period_ms > 0 ? period_ms : 100);
  auto body = [period, on_tick = std::move(on_tick)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += period;
      {
        std::unique_lock wait_lk(m);
        // Each deadline is the previous deadline plus the period, not now plus the period, so time
        // spent in on_tick does not push later ticks back.
        cv.wait_until(wait_lk, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      // A long stall (suspend, debugger) must not turn into a burst of ticks.
      auto now = std::chrono::steady_clock::now();
      // For example, with a 100 ms period and a 1.5 s stall, now - next exceeds 1000 ms, so next
      // becomes now and only one tick follows.
      if (now - next > 10 * period) next = now;
      on_tick();
    }
  };
  thread_ = start_thread(name.c_str(), stack_bytes, std::move(body), false);
  running_ = thread_.started();
  return running_;
}

void TickThread::stop() {
  Thread t;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    running_ = false;
    // The handle is moved out under the lock and joined outside it, so a tick that calls running()
    // cannot block on mu_ while stop waits for that tick.
    t = std::move(thread_);
  }
  t.request_stop();
  t.join();
}

bool TickThread::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace kavo::platform
