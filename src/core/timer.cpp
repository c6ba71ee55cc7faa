/*
 * A fixed table of 50 named timers driven by a tick thread that calls timer_handle_bc every 100
 * ms. Each live slot counts fov down from period. When a slot reaches zero, its callback runs on
 * the tick thread with the mutex released, and the slot is reloaded or stopped. The Service struct
 * holds the table, the mutex, the callback in progress and a completion counter. With these,
 * kavo_timer_delete can wait for a running callback before its caller frees the context. Public
 * calls validate the id under the mutex. kavo_timer_init starts the tick thread and the
 * "second_timer" that refreshes the log clock.
 */
#include "core/timer.h"

#include <sys/times.h>

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/immortal.h"
#include "platform/tick.h"

namespace kavo::timer {
namespace {

struct Service {
  // Serialises every access to the table; never held while a callback runs,
  // so a callback may create or delete timers.
  std::mutex mu;
  kavo_timer_list_t table{};
  uint32_t tick_count = 0;
  // The callback in progress (one ticker at a time), so a delete from another
  // thread can wait until the callback no longer uses its context.
  int running = -1;
  std::thread::id ticker;
  uint64_t callbacks_done = 0;
  std::condition_variable callback_done;
  platform::TickThread thread;
};

Service& svc() {
  static platform::Immortal<Service> s;
  return s.get();
}

constexpr size_t kTickStack = 512 * 1024;  // callbacks of every service run here

// A slot counts as live in both the START and STOP states. Only a deleted or never-used slot is
// TIMER_NULL.
bool live(int id) { return id >= 0 && id < KAVO_TIMER_MAX && svc().table.list[id].state != TIMER_NULL; }

void second_timer_cb(void*) { kavo_time_refresh(); }

}  // namespace

void timer_handle_bc() {
  auto& s = svc();
  bool log5 = false;
  {
    std::lock_guard lk(s.mu);
    // Counts ticks and logs once every 51 of them, outside the lock.
    if (++s.tick_count >= 51) {
      s.tick_count = 0;
      log5 = true;
    }
  }
  if (log5) KAVO_LOGI("this's tick tock at 5 seconds\n");
  for (int i = 0; i < KAVO_TIMER_MAX; ++i) {
    kavo_timer_cb_t cb = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard lk(s.mu);
      kavo_timer_info_t& t = s.table.list[i];
      if (t.state != TIMER_START) continue;
      // A 1000 ms timer holds 10 ticks and fires on the tenth call after its creation or restart.
      if (t.fov > 0) --t.fov;
      if (t.fov != 0) continue;
      // A periodic timer reloads its count before the callback runs, so a callback that changes or
      // stops its own timer overrides this reload.
      if (t.flag == 1)
        t.fov = t.period;
      else
        t.state = TIMER_STOP;
      cb = t.cb;
      ctx = t.ctx;
      if (!cb) continue;
      s.running = i;
      s.ticker = std::this_thread::get_id();
    }
    // The lock is released here, so the callback may create, stop or delete timers, including its
    // own.
    cb(ctx);
    {
      std::lock_guard lk(s.mu);
      s.running = -1;
      // The counter moves on once per finished callback. kavo_timer_delete waits for it to change,
      // not for running to clear.
      ++s.callbacks_done;
    }
    s.callback_done.notify_all();
  }
}

void reset(bool start_thread) {
  auto& s = svc();
  // The thread is stopped before the table is cleared, so no tick can see a half-reset table.
  s.thread.stop();
  {
    std::lock_guard lk(s.mu);
    s.table = kavo_timer_list_t{};
    s.tick_count = 0;
  }
  if (start_thread) s.thread.start(KAVO_TICK_MS, [] { timer_handle_bc(); }, "kavo_tick", kTickStack);
}

int live_count() {
  std::lock_guard lk(svc().mu);
  return svc().table.num;
}

// Matches the full name with strcmp. kavo_timer_create compares only the first 31 characters.
kavo_timer_t find(const char* name) {
  std::lock_guard lk(svc().mu);
  for (int i = 0; i < KAVO_TIMER_MAX; ++i)
    if (svc().table.list[i].state != TIMER_NULL && strcmp(svc().table.list[i].name, name) == 0) return i;
  return -1;
}

}  // namespace kavo::timer

using kavo::timer::svc;

int kavo_timer_init(void) {
  auto& s = svc();
  s.thread.start(KAVO_TICK_MS, [] { kavo::timer::timer_handle_bc(); }, "kavo_tick", kavo::timer::kTickStack);
  kavo_time_refresh();
  kavo_timer_create("second_timer", kavo::timer::second_timer_cb, 1000, nullptr, 1);
  return 0;
}

kavo_timer_t kavo_timer_create(const char* name, kavo_timer_cb_t cb, long msperiod, void* ctx, uint8_t flag) {
  if (!name || !cb) {
    KAVO_INVALID_ARG(name && cb);
    return -1;
  }
  // The period is truncated to whole 100 ms ticks: 150 ms gives 1 tick, and anything under 100 ms
  // gives 0 and is refused.
  kavo_ticktype_t ticks = msperiod > 0 ? kavo_ticktype_t(msperiod) / KAVO_TICK_MS : 0;
  if (ticks == 0) {
    KAVO_LOGW("%ld msperiod is too small!\n", msperiod);
    return -1;
  }
  auto& s = svc();
  std::lock_guard lk(s.mu);
  int free_slot = -1;
  for (int i = 0; i < KAVO_TIMER_MAX; ++i) {
    kavo_timer_info_t& t = s.table.list[i];
    // Names equal in their first 31 characters count as duplicates, because only 31 are stored.
    if (t.state != TIMER_NULL && strncmp(t.name, name, sizeof t.name - 1) == 0) {
      KAVO_LOGW("timer %s is already exist!\n", name);
      return -1;
    }
    if (free_slot < 0 && t.state == TIMER_NULL) free_slot = i;
  }
  if (free_slot < 0) {
    KAVO_LOGW("timer list is full!\n");
    return -1;
  }
  kavo_timer_info_t& t = s.table.list[free_slot];
  // Zeroing the slot first leaves the final name byte as the terminator after strncpy.
  t = kavo_timer_info_t{};
  strncpy(t.name, name, sizeof t.name - 1);
  t.fov = t.period = ticks;
  t.flag = flag;
  t.state = TIMER_START;
  t.cb = cb;
  t.ctx = ctx;
  ++s.table.num;
  // The slot index is the timer id and stays valid until kavo_timer_delete.
  return free_slot;
}

int kavo_timer_start(kavo_timer_t id) {
  std::lock_guard lk(svc().mu);
  if (!kavo::timer::live(id)) {
    KAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  auto& t = svc().table.list[id];
  t.state = TIMER_START;
  t.fov = t.period;
  return 0;
}

int kavo_timer_stop(kavo_timer_t id) {
  std::lock_guard lk(svc().mu);
  if (!kavo::timer::live(id)) {
    KAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  auto& t = svc().table.list[id];
  t.state = TIMER_STOP;
  t.fov = t.period;
  return 0;
}

int kavo_timer_change(kavo_timer_t id, long msperiod) {
  std::lock_guard lk(svc().mu);
  if (!kavo::timer::live(id)) {
    KAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  // Unlike create, the check is against one tick. A valid change also restarts a stopped timer.
  if (msperiod < KAVO_TICK_MS) {
    KAVO_LOGW("%ld msperiod is too small!\n", msperiod);
    return -1;
  }
  auto& t = svc().table.list[id];
  t.period = kavo_ticktype_t(msperiod) / KAVO_TICK_MS;
  t.fov = t.period;
  t.state = TIMER_START;
  return 0;
}

long kavo_timer_get_period(kavo_timer_t id) {
  std::lock_guard lk(svc().mu);
  if (!kavo::timer::live(id)) {
    KAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  return long(svc().table.list[id].period * KAVO_TICK_MS);
}

int kavo_timer_get_state(kavo_timer_t id) {
  std::lock_guard lk(svc().mu);
  if (!kavo::timer::live(id)) {
    KAVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  return int(svc().table.list[id].state);
}

int kavo_timer_delete(kavo_timer_t* id) {
  if (!id) {
    KAVO_INVALID_ARG(id);
    return -2;
  }
  auto& s = svc();
  std::unique_lock lk(s.mu);
  if (!kavo::timer::live(*id)) {
    KAVO_LOGW("id %d timer is not exist!\n", *id);
    return -1;
  }
  const int slot = *id;
  s.table.list[slot] = kavo_timer_info_t{};
  --s.table.num;
  *id = -1;
  // Its callback may be running on the tick thread: once this returns the
  // caller may free the context. From the callback itself there is nothing
  // to wait for.
  if (s.running == slot && s.ticker != std::this_thread::get_id()) {
    const uint64_t seen = s.callbacks_done;
    // Waits for callbacks_done to move past the value seen under the lock. Because running is this
    // slot, the next increment marks the end of this timer's callback.
    s.callback_done.wait(lk, [&] { return s.callbacks_done != seen; });
  }
  return 0;
}

// The value is in the system's clock ticks as returned by times, not in the 100 ms timer ticks.
long kavo_get_ticks(void) { return long(times(nullptr)); }
