#include "core/event_loop.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <condition_variable>

#include "core/events.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/startup.h"
#include "core/timer.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/thread.h"

static_assert(sizeof(kavo_event_loop_data_t) <= 16, "event record travels in the first 16 bytes of mtext");

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The message queue carries the context from poster to loop; ThreadSanitizer
// does not see a System V queue as synchronisation, so say it.
#define KAVO_HANDOVER_RELEASE(p) __tsan_release(p)
#define KAVO_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define KAVO_HANDOVER_RELEASE(p) ((void)(p))
#define KAVO_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace {

// mtext[16]: 1 when the loop owns the context (an EventContext).
constexpr size_t kOwnedFlag = 16;

struct Delayed {
  kavo_event_loop_data_t data;
  bool owned;
};

void drop_context(void* ctx, bool owned) {
  if (owned) delete static_cast<kavo::EventContext*>(ctx);
}

int post(kavo_event_loop_t event, void* ctx, bool owned);

struct Loop {
  std::mutex mu;
  std::atomic<bool> initialised{false};
  std::atomic<int> qid{-1};
  std::atomic<kavo_event_loop_cb_t> cb{nullptr};
  kavo::platform::Thread thread;
  kavo_timer_t delay_timer = -1;  // the one pending delayed post
  Delayed* pending = nullptr;
};

Loop& loop() {
  static kavo::platform::Immortal<Loop> l;
  return l.get();
}

constexpr size_t kLoopStack = 512 * 1024;  // handlers run the request and scan work

void kavo_event_loop_task(std::stop_token stop) {
  auto& l = loop();
  std::mutex pace_mu;
  std::condition_variable_any pace;
  while (!stop.stop_requested()) {
    kavo_msgbuf_t msg{};
    ssize_t n = kavo_queue_recv(l.qid.load(), &msg, sizeof msg.mtext, 0);
    if (stop.stop_requested()) break;
    if (n < 0) {
      KAVO_LOGW("g_event_queue_handle recv is fail!\n");
    } else {
      kavo_event_loop_data_t data;
      memcpy(&data, msg.mtext, sizeof data);
      bool owned = msg.mtext[kOwnedFlag] == 1;
      if (data.ctx) KAVO_HANDOVER_ACQUIRE(data.ctx);
      KAVO_LOGD("event_data.event ->%d\n", int(data.event));
      kavo_event_loop_cb_t cb = l.cb.load();
      if (!cb)
        KAVO_LOGW("Event handler is empty\n");
      else if (cb(data.event, data.ctx) != 0)
        KAVO_LOGW("Event handling failed\n");
      drop_context(data.ctx, owned);
    }
    // Behaviour, not synchronisation: the loop handles at most 20 events a
    // second. Only a stop cuts the pause short.
    std::unique_lock lk(pace_mu);
    pace.wait_for(lk, stop, std::chrono::milliseconds(50), [] { return false; });
  }
}

void event_send_timer_cb(void* ctx) {
  auto* d = static_cast<Delayed*>(ctx);
  auto& l = loop();
  std::lock_guard lk(l.mu);
  if (l.pending != d) return;  // deinit took it back already
  KAVO_LOGD("event_data->event -> %d\n", int(d->data.event));
  post(d->data.event, d->data.ctx, d->owned);
  kavo_timer_delete(&l.delay_timer);
  l.pending = nullptr;
  delete d;
}

int post(kavo_event_loop_t event, void* ctx, bool owned) {
  auto& l = loop();
  if (!l.initialised.load()) {
    KAVO_LOGW("<%d> The event loop isn't initialized\n", -1);
    drop_context(ctx, owned);
    return -1;
  }
  kavo_msgbuf_t msg{};
  msg.mtype = 1;
  kavo_event_loop_data_t data{event, ctx};
  memcpy(msg.mtext, &data, sizeof data);
  msg.mtext[kOwnedFlag] = owned ? 1 : 0;
  if (ctx) KAVO_HANDOVER_RELEASE(ctx);
  if (msgsnd(l.qid.load(), &msg, sizeof msg.mtext, IPC_NOWAIT) != 0) {
    KAVO_LOGW("<%d> g_event_queue_handle send is failed!\n", -1);
    drop_context(ctx, owned);
    return -1;
  }
  return 0;
}

int delay_post(kavo_event_loop_t event, void* ctx, long delay_ms, bool owned) {
  if (delay_ms == 0) return post(event, ctx, owned);
  auto* d = new Delayed{{event, ctx}, owned};
  auto& l = loop();
  std::lock_guard lk(l.mu);
  kavo_timer_t id = kavo_timer_create("event_loop_delay", event_send_timer_cb, delay_ms, d, 0);
  if (id < 0) {
    // The pending post keeps its id: overwriting it would leave that timer
    // undeletable and block delayed posts for good.
    KAVO_LOGW("event_loop_delay timer is fail!\n");
    drop_context(ctx, owned);
    delete d;
    return -1;
  }
  l.delay_timer = id;
  l.pending = d;
  KAVO_LOGI("event_loop_delay timer is success, id : %d\n", id);
  return 0;
}

}  // namespace

int kavo::event_post(kavo_event_t event, std::unique_ptr<EventContext> ctx) {
  return post(event, ctx.release(), true);
}

int kavo::event_post_delayed(kavo_event_t event, std::unique_ptr<EventContext> ctx, long delay_ms) {
  return delay_post(event, ctx.release(), delay_ms, true);
}

int kavo_event_loop_init(kavo_event_loop_cb_t cb) {
  if (!cb) {
    KAVO_INVALID_ARG(cb);
    return -2;
  }
  auto& l = loop();
  std::lock_guard lk(l.mu);
  if (l.initialised.load()) {
    KAVO_LOGW("<%d> The event loop has been initialized\n", -1);
    return -1;
  }
  int qid = kavo_queue_create(kavo_path("/tmp/queue").c_str(), 11);
  if (qid < 0) return -1;
  l.qid = qid;
  l.cb = cb;
  l.thread = kavo::platform::start_thread("kavo_event_loop", kLoopStack, kavo_event_loop_task, false);
  if (!l.thread.started()) {
    KAVO_LOGW("create %s thread failed!!!\n\n", "kavo_event_loop_task");
    l.cb = nullptr;
    return -1;
  }
  l.initialised = true;
  return 0;
}

int kavo_event_loop_send(kavo_event_loop_t event, void* ctx) { return post(event, ctx, false); }

int kavo_event_loop_delay_send(kavo_event_loop_t event, void* ctx, long delay_ms) {
  return delay_post(event, ctx, delay_ms, false);
}

int kavo_event_loop_set(kavo_event_loop_cb_t cb) {
  loop().cb = cb;
  return 0;
}

int kavo_event_loop(kavo_event_loop_t event, void* ctx) {
  auto& l = loop();
  kavo_event_loop_cb_t cb = l.cb.load();
  if (!l.initialised.load() || !cb) return -1;
  return cb(event, ctx);
}

int kavo_event_loop_deinit(void) {
  auto& l = loop();
  kavo::platform::Thread thread;
  kavo_timer_t timer;
  Delayed* pending;
  {
    std::lock_guard lk(l.mu);
    if (!l.initialised.load()) return -1;
    l.initialised = false;
    l.thread.request_stop();
    kavo_queue_delete(l.qid.load());  // wakes the loop thread out of msgrcv
    thread = std::move(l.thread);
    timer = l.delay_timer;
    pending = l.pending;
    l.delay_timer = -1;
    l.pending = nullptr;
  }
  // Neither wait holds the lock: a handler or a firing delay callback may
  // need it to finish.
  thread.join();
  if (timer >= 0) kavo_timer_delete(&timer);  // returns once a firing callback is done
  if (pending) drop_context(pending->data.ctx, pending->owned);
  delete pending;
  std::lock_guard lk(l.mu);
  if (!l.initialised.load()) {  // unless a new init came in meanwhile
    l.qid = -1;
    l.cb = nullptr;
  }
  return 0;
}
