#pragma once
// Wall clock, monotonic clock and sleeps behind one seam so tests can set the
// time and make long behavioural waits (countdowns, reboot delays) instant.
#include <cstdint>
#include <ctime>

namespace kavo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual time_t wall_now() = 0;     // seconds since the epoch
  virtual int64_t mono_ms() = 0;     // monotonic milliseconds
  virtual void sleep_ms(int64_t ms) = 0;
};

// A clock a test owns: wall time is set by hand, sleeps return at once and
// advance both clocks.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_t wall = 1700000000) : wall_(wall) {}
  time_t wall_now() override;
  int64_t mono_ms() override;
  void sleep_ms(int64_t ms) override;
  void set_wall(time_t t);
  int64_t slept_ms() const;

 private:
  time_t wall_;
  int64_t mono_ = 0;
  int64_t slept_ = 0;
  int64_t frac_ = 0;
};

// nullptr restores the real clock. The caller keeps ownership.
void set_clock(Clock* clock);
Clock& clock();
bool clock_is_real();  // no test clock installed

inline time_t wall_now() { return clock().wall_now(); }
inline int64_t mono_ms() { return clock().mono_ms(); }
inline void sleep_ms(int64_t ms) { clock().sleep_ms(ms); }

// The hub shows time of day as UTC+8 whatever the system zone: now + 28800 s
// through the local-time conversion.
struct tm local_tm(time_t t);
struct tm local_now();

}  // namespace kavo::platform
