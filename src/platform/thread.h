#pragma once
// The one way the daemon starts threads: named (15 characters, the kernel's
// limit), with a stack size chosen by the caller and a stop token. A joinable
// handle asks its thread to stop and joins it when destroyed; a detached
// thread is never waited for, so it cannot hold up exit().
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace kavo::platform {

constexpr size_t kDefaultStackBytes = 512 * 1024;

class Thread {
 public:
  Thread() = default;
  ~Thread();  // joinable: request_stop() and join()
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool started() const { return started_; }
  int error() const { return error_; }  // the pthread_create result
  bool joinable() const { return started_ && !detached_; }
  pthread_t native_handle() const { return tid_; }
  // Works for detached threads too, while the thread looks at its token.
  bool request_stop() { return stop_.request_stop(); }
  std::stop_source stop_source() const { return stop_; }
  // Waits for the thread to end; on the thread itself it detaches instead.
  void join();

 private:
  friend Thread start_thread(const char* name, size_t stack_bytes, std::function<void(std::stop_token)> fn,
                             bool detached);
  pthread_t tid_{};
  bool started_ = false;
  bool detached_ = false;
  int error_ = 0;
  std::stop_source stop_{std::nostopstate};
};

// stack_bytes 0 takes kDefaultStackBytes; sizes are raised to the system
// minimum and rounded to whole pages. On failure the handle is not started()
// and error() holds the pthread_create result.
Thread start_thread(const char* name, size_t stack_bytes, std::function<void(std::stop_token)> fn, bool detached);

// Sleeps through the clock seam but wakes as soon as stop is requested (with
// the real clock; a test clock returns at once). False once stop is requested.
bool sleep_unless_stopped(std::stop_token stop, int64_t ms);

}  // namespace kavo::platform
