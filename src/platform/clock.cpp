/*
 * Provides the process clock: the real system clock unless a test installs another through
 * set_clock, found through an atomic pointer on every call. FakeClock advances its monotonic and
 * wall time only when something sleeps on it, and all FakeClock instances share one mutex.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/immortal.h"

namespace kavo::platform {
namespace {

class RealClock : public Clock {
 public:
  time_t wall_now() override { return ::time(nullptr); }
  int64_t mono_ms() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds plus the millisecond part of the nanoseconds, e.g. 5 s and 999999999 ns give
    // 5999.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// Never destroyed: a thread still sleeping through it while exit() runs
// static destructors would otherwise call a destroyed object.
Clock& real_clock() {
  static Immortal<RealClock> c;
  return c.get();
}
std::atomic<Clock*> g_clock{nullptr};  // nullptr: the real clock
std::mutex g_fake_mu;

}  // namespace

time_t FakeClock::wall_now() {
  std::lock_guard lk(g_fake_mu);
  return wall_;
}
int64_t FakeClock::mono_ms() {
  std::lock_guard lk(g_fake_mu);
  return mono_;
}
void FakeClock::sleep_ms(int64_t ms) {
  {
    std::lock_guard lk(g_fake_mu);
    if (ms < 0) ms = 0;
    mono_ += ms;
    slept_ += ms;
    // Sub-second remainders carry over, so wall time gains one second per full 1000 ms slept:
    // sleeping 600 then 500 gives wall +1 with 100 ms pending.
    frac_ += ms;
    wall_ += frac_ / 1000;
    frac_ %= 1000;
  }
  // Yields so other threads get to run, since this sleep takes no time.
  std::this_thread::yield();
}
void FakeClock::set_wall(time_t t) {
  std::lock_guard lk(g_fake_mu);
  wall_ = t;
}
int64_t FakeClock::slept_ms() const {
  std::lock_guard lk(g_fake_mu);
  return slept_;
}

void set_clock(Clock* c) { g_clock.store(c); }
Clock& clock() {
  Clock* c = g_clock.load();
  return c ? *c : real_clock();
}
bool clock_is_real() { return g_clock.load() == nullptr; }

struct tm local_tm(time_t t) {
  time_t shifted = t + 28800;
  struct tm out {};
  localtime_r(&shifted, &out);
  return out;
}

struct tm local_now() { return local_tm(wall_now()); }

}  // namespace kavo::platform
