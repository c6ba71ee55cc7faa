#pragma once
// The hub's one session with the cloud broker: the distribution lookup that
// names the broker, the connect thread, the monitor that starts over when the
// session degrades, the receiver of cloud messages and the publisher of the
// control and status queues.
#include <optional>
#include <string>
#include <vector>

typedef struct {
  char host[30];  // "tcp://%s:%s"
  char port[6];
  char username[30];
  char password[30];
} MQTT_Info_t;

int service_mqtt(void);
void* MQTT_service_init(void* arg);
int get_paras_from_dis(void);
int MQTT_Init(void);
std::string Connet_disServes(const char* addr, int port, const char* mac, int needMqtt, int needNlu);
int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, int plen);
int cloud_mqtt_direct_publish(const char* topic, const char* payload);
int cloud_sub_topic(const std::vector<std::string>& topics, int count);
int cancel_cloud_sub(const std::vector<std::string>& topics, int count);
int cloud_mqtt_disconnect(void);
int get_mqtt_client_id(std::string* out);
int evn_mqtt_connect_publish(int connected);

namespace kavo::cloud {

MQTT_Info_t info();
// What the distribution server's reply names, once its "pack" is opened with key.
struct DisReply {
  std::string host, username, password;  // the cloud broker
  int port = 0;
  bool nlu = false;  // whether a voice server is named
  std::string nlu_host;
  int nlu_port = 0;
};
// Empty when the reply names no broker host and port.
std::optional<DisReply> parse_dis_reply(const std::string& reply, const std::string& key);
// Session flags, as the monitor and the publisher see them.
struct Flags {
  int subscribed, flag_connect_fail, flag_conlost, flag_disc, first_connect, mqtt_connect_state;
};
Flags flags();
// One cloud message as the receiver queues it (tests feed the dispatcher directly).
void dispatch(const std::string& topic, const std::string& payload);
// Attempts of the distribution lookup so far (tests).
int lookup_attempts();
// A message as the client hands it over, and what waits for the dispatcher (tests).
void receive(const std::string& topic, const std::string& payload);
size_t rx_pending();
size_t rx_bytes();  // what the waiting messages cost against the queue's budget
// Takes the oldest waiting message; false when none waits.
bool rx_take(std::string* topic, std::string* payload);

}  // namespace kavo::cloud
