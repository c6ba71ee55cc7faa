#pragma once
// One Paho async client with the hub's connection settings. Paho callbacks
// only set flags, copy messages into the handler and wake waiters; every call
// that waits runs on the owner's thread. The client is destroyed only after
// it is disconnected, when its callbacks can no longer run.
#include <MQTTAsync.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavo::bus {

struct MqttSettings {
  std::string uri;
  std::string user;
  std::string password;
  int connect_timeout_s = 30;
  int keep_alive_s = 60;
  bool clean_session = false;
  int max_inflight = 65535;
  int min_retry_s = 3;
  int max_retry_s = 60;
  bool auto_reconnect = true;
};

class MqttClient {
 public:
  // Called on a Paho thread with NUL-terminated copies: must only queue.
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  MqttClient(std::string client_id, MqttSettings settings, MessageHandler on_message = nullptr);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  bool created() const { return handle_ != nullptr; }
  // Starts a connection; MQTTASYNC_SUCCESS or Paho's error code.
  int start_connect();
  // Waits for the outcome of the last start_connect (monotonic clock).
  bool wait_connected(int timeout_ms);
  bool connected() const { return connected_.load(); }
  bool connection_lost() const { return lost_.load(); }
  bool connect_failed() const { return connect_failed_.load(); }
  // Count of (re)connections completed; a subscriber re-subscribes when it moves.
  int connections() const { return connections_.load(); }
  // Waits until the count of connections moves from seen or the link is down.
  bool wait_connections_moved(int seen, int timeout_ms);
  // QoS for every filter; returns Paho's start code. acked() tells the outcome.
  int subscribe_many(const std::vector<std::string>& filters, int qos);
  // One request, each filter with its own QoS.
  int subscribe_many(const std::vector<std::string>& filters, const std::vector<int>& qos);
  bool wait_subscribed(int timeout_ms);
  // Starts an unsubscription; Paho's start code.
  int unsubscribe_many(const std::vector<std::string>& filters);
  // Publishes and waits for completion: 0, Paho's error code when the send
  // was refused, kPublishTimeout or kPublishFailed for the completion.
  static constexpr int kPublishTimeout = -1000;
  static constexpr int kPublishFailed = -1001;
  int publish(const std::string& topic, const std::string& payload, int qos, bool retain, int wait_ms);
  // Publications of this client still waiting for their completion (tests).
  int open_publish_waits() const;
  void disconnect(int timeout_ms);
  const std::string& id() const { return id_; }

 private:
  static void on_connection_lost(void* ctx, char* cause);
  static int on_message_arrived(void* ctx, char* topic, int topic_len, MQTTAsync_message* m);
  static void on_connected(void* ctx, char* cause);
  static void on_connect_success(void* ctx, MQTTAsync_successData* d);
  static void on_connect_failure(void* ctx, MQTTAsync_failureData* d);
  static void on_sub_success(void* ctx, MQTTAsync_successData* d);
  static void on_sub_failure(void* ctx, MQTTAsync_failureData* d);
  static void on_disconnected(void* ctx, MQTTAsync_successData* d);
  void notify();
  void mark_connected();

  std::string id_;
  MqttSettings settings_;
  MessageHandler on_message_;
  MQTTAsync handle_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> connected_{false}, lost_{false}, connect_failed_{false}, connect_done_{false};
  std::atomic<bool> sub_done_{false}, sub_ok_{false}, disconnected_{false};
  std::atomic<int> connections_{0};
};

}  // namespace kavo::bus
