#pragma once
// The local MQTT client layer: publish queues drained by a pool of ten
// publishing clients, model-3 subscriptions, and the cloud hand-over lists.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/msg_list.h"

struct local_pub_msg_t {
  std::string payload;
  char topic[65];  // at most 64 characters kept
  int isretain;
};

struct local_pub_list_t {
  std::mutex mu;
  std::deque<local_pub_msg_t> items;
};

// Cloud hand-over record, queued for the cloud link.
struct mqtt_pub_msg_t {
  char topic[64];
  int qos;
  int retain_flag;
  std::string payload;
};

using local_sub_cb_t = std::function<void(const char* topic, const char* payload)>;

int local_mqtt_service(void);
int mqtt_event_publish(const char* topic, const char* sendmessage, int len, int isretain);
int delete_mqtt_retain(const char* topic);
int local_sub_topic_3(const char* clientid, const std::vector<std::string>& topics, int count, local_sub_cb_t cb);
int get_data_from_config(const char* key, void* value, int len, int type);

int mqttQueueMsgListInit(local_pub_list_t* list);
int insertMqttMsgNodeToList(local_pub_list_t* list, const char* topic, std::string payload, int isretain);
int insertMqttMsgNodeToListHead(local_pub_list_t* list, const char* topic, std::string payload, int isretain);
int getTheMqttMsgNodeNumInList(local_pub_list_t* list);
int getTheMqttMsgInList(local_pub_list_t* list, local_pub_msg_t* des);

namespace kavo::bus {

local_pub_list_t& event_pub_list();
local_pub_list_t& status_pub_list();
std::string host_randomkey();  // as read from the parameter file at start
std::string local_user();
std::string local_password();

// Cloud lists: controls and the hub's own status; device statuses (at most
// one pending per topic, capped at 5000).
struct CloudLists {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<mqtt_pub_msg_t> control;
  std::deque<mqtt_pub_msg_t> status;
};
CloudLists& cloud_lists();
void cloud_queue_control(mqtt_pub_msg_t m);
void cloud_queue_status(mqtt_pub_msg_t m);

// Starts a client's connection. A start that is refused is tried again after
// 3n+3 s; after 19 refusals false is returned and the caller rebuilds the client.
bool start_client(const std::function<int()>& start, const std::string& id, bool model3);

// Starts the publisher pool alone (tests); local_mqtt_service does it too.
int start_publisher_pool(int count);
int publishers_connected();
// Lets a test fill both queues before the pool starts draining them.
void hold_publishers(bool hold);

}  // namespace kavo::bus
