#pragma once
// The top of the house: every hook by which a lower layer calls a higher one,
// and the fan-in tables (start-up steps, event-loop handler).
#include <cstdint>
#include <string>
#include <vector>

#include "bus/receiver.h"

// Starts every service in its fixed order; the result is that of the last step.
int kavo_init(void);
// The event-loop handler: runs each numbered event.
int kavo_event_loop_cb(uint32_t event, void* ctx);

namespace kavo::app {

// Installs every hook. main and the integration and system tests call this.
void install_hooks();

struct HookState {
  std::string name;
  bool installed;
  const char* waits_for;  // what is not built yet, or null when the hook has its function
};
// Every hook, installed or not, with what an empty one waits for.
std::vector<HookState> hook_states();
// The one start line naming the hooks still empty.
void log_pending_hooks();

struct ServiceStep {
  int number;
  const char* name;
  int (*start)(void);  // null: the service is not built yet
};
// kavo_init's table, in its order.
const std::vector<ServiceStep>& service_steps();

// The bus receivers' dispatch table, in its order (37 entries).
const event_handle_map_t* event_handle_map(size_t* count);

}  // namespace kavo::app
