#pragma once
// The receiving side of the local event bus: the "master_control"
// subscription, a capped receive queue, and one worker that splits glued
// envelopes, opens each with the key its sender calls for and dispatches it
// by topic prefix through the table the application installs.
#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bus/msg_list.h"

// A handler gets the topic and the decrypted payload (an object); 0 or 1 for
// success, -1 for failure.
typedef int (*event_handler_t)(const char* topic, const cJSON* payload);

typedef struct {
  char topic[32];  // prefix
  event_handler_t handler;
} event_handle_map_t;

int kavo_uds_init(void);
int kavo_local_mqtt_sub(void);
int master_control_sub_service(void);
void local_env_receiver(const char* topic, const char* evt_data);
void env_receiver(const char* data, size_t len);
int envt_subscribe_data_handle(const char* topic, const char* evt_data);
int event_dispatch_handle(const char* topic, const cJSON* j_payload);

namespace kavo::bus {

// Bounds on what a peer can make the receiver hold.
inline constexpr size_t kRxMessageMax = 256 * 1024;  // one message's text
inline constexpr size_t kRxQueueBytes = 1024 * 1024;  // everything waiting
inline constexpr size_t kGluedObjectsMax = 256;       // objects taken from one message

// Splits back-to-back JSON objects: each runs from a "{" to the "}" that
// balances it, braces inside strings counted too. Text between objects and
// an unbalanced tail are skipped. Never reads outside text.
std::vector<std::string_view> split_glued(std::string_view text, size_t max_objects = kGluedObjectsMax);

// The 38 filters of "master_control", in their order.
std::vector<std::string> master_control_filters();

// The dispatch table (installed by the wiring; the table outlives the process).
void set_event_handle_map(const event_handle_map_t* table, size_t count);
bool event_handle_map_set();

// Whose key opens an envelope, by its sender, target, topic and "i".
struct KeyChoice {
  enum Source { kHost, kHome, kDevice, kDefault } source = kHost;
  char key[17] = {};
};
KeyChoice choose_key(const char* topic, const char* cid, const char* tcid, bool i_zero);

// The decrypted text of the payload being dispatched on this thread, when
// payload is that object: handlers pass it on as it came instead of printing
// the tree again. Empty otherwise.
std::string_view dispatched_text(const cJSON* payload);

// One queued message as the worker handles it (tests call it directly).
void handle_message(const std::string& topic, std::string_view text);

// Counters of the receive queue.
struct RxStats {
  size_t queued = 0, bytes = 0;
  size_t dropped = 0;     // refused because the queue was full or the message too long
  size_t handled = 0;     // messages the worker has finished
  bool worker = false;    // the worker runs
};
RxStats rx_stats();
queue_msg_list& uds_rx_list();
// Empties the queues and counters and forgets the table (tests). The worker,
// once started, keeps running.
void receiver_reset();

}  // namespace kavo::bus
