#pragma once
// Shared by the bus event handlers of this folder only.
#include <cjson/cJSON.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/timer.h"
#include "devices/bus_events.h"

// Refusals and outcomes under the local MQTT layer's bit (on by default); the
// text of every status passed on under the event bit, off unless asked for.
#define EVT_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)
#define EVT_TRACE(fmt, ...) KAVO_MLOG(LOGLEVEL_EVENT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus_events::detail {

struct State {
  std::mutex mu;  // hooks and hub state
  Hooks hooks;
  HubState hub;
  std::mutex match_mu;  // match state transitions and the time-out timer
  kavo_timer_t match_timer = -1;
};
State& S();

// A copy of one hook, so it runs without the lock.
template <class F>
F hook(F Hooks::*member) {
  std::lock_guard lk(S().mu);
  return S().hooks.*member;
}

// Logs that the service behind a hook is not built yet; -1.
int not_built(const char* what);

const cJSON* item(const cJSON* obj, const char* key);
// The string member, or null when absent or of another type.
const char* str(const cJSON* obj, const char* key);
// A JSON number holding a whole value that fits an int32.
bool int32_of(const cJSON* j, int32_t* out);
// A device id as it may appear in topics and records: 1 to 16 letters and digits.
bool valid_id(const char* s);
// "plaintext" and "sub" of an event payload; logs and false when missing.
bool envelope_parts(const cJSON* payload, const cJSON** plaintext, const char** sub);
bool starts_with(const char* s, const char* prefix);
// The hub's status to the cloud, or its not-built line.
void upload_host_status();

}  // namespace kavo::bus_events::detail
