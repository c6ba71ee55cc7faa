#pragma once
// Shared test helpers: waiting on conditions, capturing log lines, scratch
// roots, and scoped swaps of the platform seams.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/runner.h"

namespace kavo::test {

// Waits until pred holds or the deadline passes; returns whether it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5));
// Waits until what observe() returns satisfies done; on time-out the failure
// shows the last thing observed (its tail when long).
::testing::AssertionResult wait_for(const std::function<std::string()>& observe,
                                    const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
// The same for a text that must come to contain needle.
::testing::AssertionResult wait_for_text(const std::function<std::string()>& observe, const std::string& needle,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Captures everything the log writes while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  std::vector<std::string> writes() const;  // one entry per write
  bool contains(const std::string& s) const;
  size_t count(const std::string& s) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A scratch directory used as the root prefix while alive.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& system_path) const;  // dir + system path
  void write(const std::string& system_path, const std::string& data) const;
  std::string read(const std::string& system_path) const;
  bool exists(const std::string& system_path) const;

 private:
  std::string dir_;
};

class ScopedRunner {
 public:
  ScopedRunner() { platform::set_runner(&fake); }
  ~ScopedRunner() { platform::set_runner(nullptr); }
  platform::RecordingRunner fake;
};

class ScopedClock {
 public:
  explicit ScopedClock(time_t wall = 1700000000) : clock(wall) { platform::set_clock(&clock); }
  ~ScopedClock() { platform::set_clock(nullptr); }
  platform::FakeClock clock;
};

std::string run_capture(const std::string& cmd, int* status = nullptr);

// Runs body in a forked child whose standard output (and log) goes to a file,
// and waits for it to end. A child still running at the deadline is killed
// and reported as hung.
struct ChildResult {
  int status = 0;  // as from waitpid
  bool hung = false;
  std::string output;
  std::string describe() const;  // "exit 1", "signal 6 (Aborted)", "hung"
};
ChildResult run_in_child(const std::function<void()>& body,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20));
std::string read_text(const std::string& path);  // "" when missing
std::string source_dir();
std::string binary_dir();

}  // namespace kavo::test
