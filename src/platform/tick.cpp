#include "platform/tick.h"

#include <pthread.h>

#include <chrono>

namespace kavo::platform {

TickThread::~TickThread() { stop(); }

bool TickThread::start(int period_ms, std::function<void()> on_tick, const std::string& name) {
  std::lock_guard lk(mu_);
  if (running_) return false;
  period_ms_ = period_ms > 0 ? period_ms : 100;
  on_tick_ = std::move(on_tick);
  name_ = name;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void TickThread::stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lk(mu_);
  running_ = false;
}

bool TickThread::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void TickThread::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  auto next = std::chrono::steady_clock::now();
  const auto period = std::chrono::milliseconds(period_ms_);
  for (;;) {
    next += period;
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, next, [this] { return stop_; })) return;
    }
    // A long stall (suspend, debugger) must not turn into a burst of ticks.
    auto now = std::chrono::steady_clock::now();
    if (now - next > 10 * period) next = now;
    on_tick_();
  }
}

}  // namespace kavo::platform
