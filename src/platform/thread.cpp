/*
 * Starts named POSIX threads whose body receives a std::stop_token, and wraps each one in a
 * movable Thread handle. start_thread packs the callable, the token and a truncated name into a
 * heap Start record, and entry takes ownership of that record on the new thread. The handle keeps
 * the matching stop_source, so request_stop reaches the running body. A handle that is started and
 * not detached is joinable, and destroying it or move-assigning over it first requests stop and
 * then joins.
 */
#include "platform/thread.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace kavo::platform {
namespace {

// Crosses pthread_create as a void pointer; snprintf truncates the name into these 16 bytes,
// leaving at most 15 characters and a terminator.
struct Start {
  std::function<void(std::stop_token)> fn;
  std::stop_token token;
  char name[16] = {};
};

// The unique_ptr frees the Start record on the new thread once the body returns.
void* entry(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  // Named before the body runs, so nothing sees the thread unnamed.
  if (s->name[0]) pthread_setname_np(pthread_self(), s->name);
  s->fn(s->token);
  return nullptr;
}

// For example, a request of 600000 bytes, above the minimum, on 4096-byte pages gives (600000 +
// 4095) / 4096 * 4096 = 602112.
size_t stack_size(size_t requested) {
  size_t want = requested ? requested : kDefaultStackBytes;
  size_t min = size_t(PTHREAD_STACK_MIN);
  if (want < min) want = min;
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // A zero page size would divide by zero below, so 4096 is used instead.
  if (page == 0) page = 4096;
  return (want + page - 1) / page * page;
}

}  // namespace

Thread::~Thread() {
  if (joinable()) {
    request_stop();
    join();
  }
}

Thread::Thread(Thread&& o) noexcept
    : tid_(o.tid_), started_(o.started_), detached_(o.detached_), error_(o.error_), stop_(std::move(o.stop_)) {
  o.started_ = false;
  // With started_ false and no stop state, the moved-from handle is not joinable, and its
  // destructor and request_stop leave the thread alone.
  o.stop_ = std::stop_source(std::nostopstate);
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this == &o) return *this;
  // The thread this handle owns is stopped and joined before its pthread_t is overwritten;
  // otherwise it could never be joined.
  if (joinable()) {
    request_stop();
    join();
  }
  tid_ = o.tid_;
  started_ = o.started_;
  detached_ = o.detached_;
  error_ = o.error_;
  stop_ = std::move(o.stop_);
  o.started_ = false;
  o.stop_ = std::stop_source(std::nostopstate);
  return *this;
}

void Thread::join() {
  if (!joinable()) return;
  if (pthread_equal(tid_, pthread_self()))
    pthread_detach(tid_);
  else
    pthread_join(tid_, nullptr);
  // Because joinable() turns false, a second join or the destructor will not wait on the same
  // thread again.
  detached_ = true;  // the handle no longer owns a thread to wait for
}

Thread start_thread(const char* name, size_t stack_bytes, std::function<void(std::stop_token)> fn, bool detached) {
  Thread t;
  std::stop_source source;
  auto start = std::make_unique<Start>();
  start->fn = std::move(fn);
  start->token = source.get_token();
  snprintf(start->name, sizeof start->name, "%s", name ? name : "");

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size(stack_bytes));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid{};
  // The record is passed as a raw pointer, and ownership is released only when creation succeeds;
  // on failure the unique_ptr still frees it.
  int rc = pthread_create(&tid, &attr, entry, start.get());
  pthread_attr_destroy(&attr);
  t.error_ = rc;
  if (rc != 0) return t;
  start.release();  // the thread owns it now
  t.tid_ = tid;
  t.started_ = true;
  t.detached_ = detached;
  t.stop_ = std::move(source);
  return t;
}

bool sleep_unless_stopped(std::stop_token stop, int64_t ms) {
  if (stop.stop_requested()) return false;
  // Without the real clock, or without a stop source that could ever fire, a plain sleep is used
  // and stop is checked once afterwards.
  if (!clock_is_real() || !stop.stop_possible()) {
    sleep_ms(ms);
    return !stop.stop_requested();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is always false, so the wait ends only at the time-out or on a stop request; a
  // negative ms waits zero.
  cv.wait_for(lk, stop, std::chrono::milliseconds(ms > 0 ? ms : 0), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kavo::platform
