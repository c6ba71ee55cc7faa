// The match (pairing) state: its time-out, and the backup and restore states.
#include <cstdlib>

#include "bus/publish.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "devices/bus_events/common.h"
#include "platform/config.h"

using namespace kavo;
using namespace kavo::bus_events::detail;

namespace {

// Runs on the timer's expiry and only posts the match time-out event, so the state change itself
// happens on the event loop rather than on the timer's callback.
void matching_timeout_cb(void*) { kavo_event_loop_send(KAVO_EVENT_MATCH_TIMEOUT, nullptr); }

}  // namespace

namespace kavo::bus_events {

long matching_timeout_ms() {
  long ms = std::strtol(platform::config_get("matching_timeout_ms").c_str(), nullptr, 10);
  // An unset or unparsable value reads as 0 and, like anything under one tick, falls back to
  // 1800000 ms (30 minutes).
  return ms >= KAVO_TICK_MS ? ms : 1800000;
}

void reset() {
  // The timer goes first under match_mu; the hooks and hub state are then cleared under mu, so the
  // two locks are never held together.
  matching_timeout_delete();
  std::lock_guard lk(S().mu);
  S().hooks = Hooks{};
  S().hub = HubState{};
}

}  // namespace kavo::bus_events

int matching_timeout_start(void) {
  auto& s = S();
  std::lock_guard lk(s.match_mu);
  // A timer whose state can still be read is restarted, not duplicated; a handle the timer layer
  // no longer knows is replaced by a new timer.
  if (s.match_timer >= 0 && kavo_timer_get_state(s.match_timer) >= 0) {
    EVT_LOG("matching_timeout_timer  is alive\n");
    return kavo_timer_start(s.match_timer);
  }
  s.match_timer = kavo_timer_create("matching_timeout", matching_timeout_cb, bus_events::matching_timeout_ms(), nullptr, 0);
  if (s.match_timer < 0) {
    EVT_LOG("matching_timeout timer create fail!\n");
    return -1;
  }
  return 0;
}

int matching_timeout_delete(void) {
  auto& s = S();
  std::lock_guard lk(s.match_mu);
  if (s.match_timer < 0) return 0;
  int rc = kavo_timer_delete(&s.match_timer);
  // Cleared whatever the delete returns, so the next start always creates a fresh timer.
  s.match_timer = -1;
  return rc;
}

int evn_host_match_status_sync(void) {
  // Any nonzero state, including the matching, backup and restore states 2 to 5, reports
  // "matched".
  return event_host_publish("matching", product_get_match_status() ? "matched" : "unmatch", 0);
}

int matching_timeout_handle(void) {
  {
    std::lock_guard lk(S().match_mu);
    // The window closes back to the state matching began from: 3 becomes 0, every other state
    // becomes 1 (2 gives 1).
    product_set_match_status(product_get_match_status() == 3 ? 0 : 1);
  }
  if (auto bt = hook(&bus_events::Hooks::bt_status_set))
    bt(1);  // BT_TOIDLE
  else
    not_built("BLE provisioning state");
  event_host_publish("matching", "fail", 0);
  evn_host_match_status_sync();
  matching_timeout_delete();
  if (product_get_activation() == 2) {
    product_set_activation(0, 0);
    if (auto push = hook(&bus_events::Hooks::miniapp_activation_push))
      push(0);
    else
      not_built("mini-app activation push");
  }
  return 0;
}

int match_change_by_backup_restore(int enter) {
  int published = 0;
  {
    std::lock_guard lk(S().match_mu);
    uint8_t m = product_get_match_status();
    // Entering moves 3 to 4 and 2 to 5; leaving moves 4 back to 0 and 5 back to 1. Other states
    // stay as they are and nothing is published. Publishing runs after the lock is released.
    if (enter && (m == 3 || m == 2)) {
      product_set_match_status(m == 3 ? 4 : 5);
      published = 1;
    } else if (!enter && (m == 4 || m == 5)) {
      product_set_match_status(m == 4 ? 0 : 1);
      published = 2;
    }
  }
  if (published == 1) return event_host_publish("matching", "fail", 0);
  if (published == 2) return event_type_1_publish("/key", "key", "matching", 0, nullptr);
  return 0;
}
