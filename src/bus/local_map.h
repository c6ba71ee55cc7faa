#pragma once
// Map-model subscriptions: clients that keep (filter, callback) pairs. Arriving
// messages go through one distribution thread to a handler thread per client,
// so these callbacks never run on the MQTT library's threads.
#include <functional>
#include <string>

using local_map_cb_t = std::function<void(const std::string& topic, const std::string& payload)>;

int mqtt_local_event_subscribe(const char* clientid, const char* topic, local_map_cb_t cb);
int new_local_sub_func(const char* clientid, const char* topic, local_map_cb_t cb);
int local_sub_topic_2(const char* clientid, const char* topic, local_map_cb_t cb);

namespace kavo::bus {

// A filter matches its own topic, or, when it holds "#", every topic that
// begins with the text before the "#".
bool map_filter_matches(const std::string& filter, const std::string& topic);
// Starts the distribution thread once (local_mqtt_service does it).
void start_map_distribution();

}  // namespace kavo::bus
