/*
 * Builds the "connect" request that carries the LAN devices' connection state and debounces its
 * upload. kavo_send_udpdev_connect prints the request as JSON and queues it for the request task
 * as if it had come in on the MQTT link. kavo_connect_upload_delay shares one timer and a change
 * count, guarded by a mutex, with the timer callback and with reset. The timer is created on the
 * first call, and each later call counts a change and starts the timer again. The twentieth change
 * of an unbroken burst sends at once.
 */
#include "cloud/connect_upload.h"

#include <mutex>

#include "cloud/request_task.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "platform/immortal.h"

using namespace kavo;

namespace {

constexpr long kDelayMs = 2000;
// Counting starts at 1 for the call that opens a burst, so calls 2 to 20 push the count to 20 and
// send at once. The count then returns to 0, so the next immediate send comes 20 calls later.
constexpr int kMaxPostponed = 20;

struct State {
  std::mutex mu;
  kavo_timer_t timer = -1;
  int changes = 0;  // calls of the current burst since its last upload
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// The timer's upload passes null for both lists, so the request carries two empty arrays.
void upload_timer_cb(void*) { kavo_send_udpdev_connect(nullptr, nullptr); }

}  // namespace

int kavo_send_udpdev_connect(const cJSON* online, const cJSON* offline) {
  JsonPtr req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "t", "connect");
  cJSON_AddItemToObject(req.get(), "onlineSub",
                        online ? cJSON_Duplicate(online, 1) : cJSON_CreateArray());
  cJSON_AddItemToObject(req.get(), "offlineSub",
                        offline ? cJSON_Duplicate(offline, 1) : cJSON_CreateArray());
  request_type_t r;
  r.data_type = DATA_TYPE_NEED_PARSE;
  r.data = json_print(req.get(), false);
  // The request has no socket; its type says it arrived on the MQTT link.
  r.sockinfo.fd = -1;
  r.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
  if (kavo_request_queue_send(&r) != 0) {
    KAVO_LOGW("kavo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

void kavo_connect_upload_delay(void) {
  bool now = false;
  {
    std::lock_guard lk(S().mu);
    auto& s = S();
    if (s.timer < 0) {
      s.timer = kavo_timer_create("connect_upload_delay", upload_timer_cb, kDelayMs, nullptr, 0);
      // If the timer cannot be created, nothing is counted, and the next call tries again to
      // create it.
      if (s.timer < 0) return;
      s.changes = 1;
      return;
    }
    // The call that starts a burst is its first change; a burst that goes on
    // still uploads once every 20 changes.
    if (kavo_timer_get_state(s.timer) == TIMER_START) {
      if (++s.changes >= kMaxPostponed) {
        now = true;
        s.changes = 0;
      }
    } else {
      s.changes = 1;
    }
    kavo_timer_start(s.timer);
  }
  // The send happens after the lock is released, so queueing the request never holds the mutex.
  if (now) kavo_send_udpdev_connect(nullptr, nullptr);
}

namespace kavo::connect_upload {

void reset() {
  std::lock_guard lk(S().mu);
  // Only the handle is forgotten: the timer itself is not deleted here.
  S().timer = -1;
  S().changes = 0;
}

}  // namespace kavo::connect_upload
