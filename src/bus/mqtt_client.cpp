/*
 * Wraps one Paho asynchronous client handle and turns its callbacks into state that caller threads
 * can wait on. Paho's callbacks set atomic flags and counters and call notify, which wakes every
 * waiter on the single cv_. Each wait_* method waits on cv_ with its own predicate and a timeout.
 * Publications are tracked apart: each one gets a PublishWait, found through a numeric key in a
 * process-wide table, so a completion that arrives after its publisher gave up is simply dropped.
 * When creation fails the handle stays null, and each operation then returns failure or does
 * nothing.
 */
#include "bus/mqtt_client.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/log.h"

#define MQ_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {

MqttClient::MqttClient(std::string client_id, MqttSettings settings, MessageHandler on_message)
    : id_(std::move(client_id)), settings_(std::move(settings)), on_message_(std::move(on_message)) {
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  // With this at 0, sending while disconnected is refused by MQTTAsync_sendMessage instead of
  // being buffered.
  co.sendWhileDisconnected = 0;
  int rc = MQTTAsync_createWithOptions(&handle_, settings_.uri.c_str(), id_.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &co);
  if (rc != MQTTASYNC_SUCCESS) {
    handle_ = nullptr;
    return;
  }
  // this is Paho's context for every callback, so the destructor must stop the callbacks before
  // the object goes away.
  MQTTAsync_setCallbacks(handle_, this, on_connection_lost, on_message_arrived, nullptr);
  MQTTAsync_setConnected(handle_, this, on_connected);
}

MqttClient::~MqttClient() {
  if (!handle_) return;
  disconnect(1000);
  // After the disconnect completed (or timed out with the client stopped),
  // Paho makes no further callbacks into this object.
  MQTTAsync_setCallbacks(handle_, nullptr, nullptr, nullptr, nullptr);
  MQTTAsync_destroy(&handle_);
}

void MqttClient::notify() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

int MqttClient::start_connect() {
  if (!handle_) return MQTTASYNC_FAILURE;
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = settings_.keep_alive_s;
  o.cleansession = settings_.clean_session ? 1 : 0;
  o.maxInflight = settings_.max_inflight;
  o.connectTimeout = settings_.connect_timeout_s;
  o.automaticReconnect = settings_.auto_reconnect ? 1 : 0;
  // Named, not "default": with the default, a link cut right after CONNACK
  // makes Paho quietly connect again as MQTT 3.1 on the same request, and a
  // clean session comes back up without its subscriptions.
  o.MQTTVersion = MQTTVERSION_3_1_1;
  o.minRetryInterval = settings_.min_retry_s;
  o.maxRetryInterval = settings_.max_retry_s;
  o.username = settings_.user.empty() ? nullptr : settings_.user.c_str();
  o.password = settings_.password.empty() ? nullptr : settings_.password.c_str();
  o.onSuccess = on_connect_success;
  o.onFailure = on_connect_failure;
  o.context = this;
  // Both flags are cleared before the request, so wait_connected reports this attempt and not an
  // earlier one.
  connect_done_ = false;
  connect_failed_ = false;
  return MQTTAsync_connect(handle_, &o);
}

bool MqttClient::wait_connected(int timeout_ms) {
  std::unique_lock lk(mu_);
  // The wait also ends when the attempt has finished, so a failed attempt returns false at once
  // instead of after the full timeout.
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return connected_.load() || connect_done_.load(); });
  return connected_.load();
}

bool MqttClient::wait_connections_moved(int seen, int timeout_ms) {
  std::unique_lock lk(mu_);
  // This returns true when the connection count changed or the link dropped, and false on timeout.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return connections_.load() != seen || !connected_.load(); });
}

int MqttClient::subscribe_many(const std::vector<std::string>& filters, int qos) {
  return subscribe_many(filters, std::vector<int>(filters.size(), qos));
}

int MqttClient::subscribe_many(const std::vector<std::string>& filters, const std::vector<int>& qos) {
  if (!handle_ || filters.empty() || qos.size() != filters.size()) return MQTTASYNC_FAILURE;
  std::vector<char*> names;
  // The QoS values are copied because Paho takes a non-const int pointer.
  std::vector<int> qoss(qos);
  for (auto& f : filters) names.push_back(const_cast<char*>(f.c_str()));
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.onSuccess = on_sub_success;
  r.onFailure = on_sub_failure;
  r.context = this;
  // These flags are cleared so that wait_subscribed reflects this request's outcome.
  sub_done_ = false;
  sub_ok_ = false;
  return MQTTAsync_subscribeMany(handle_, int(filters.size()), names.data(), qoss.data(), &r);
}

int MqttClient::unsubscribe_many(const std::vector<std::string>& filters) {
  if (!handle_ || filters.empty()) return MQTTASYNC_FAILURE;
  std::vector<char*> names;
  for (auto& f : filters) names.push_back(const_cast<char*>(f.c_str()));
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  // No callbacks are set, so the outcome of an unsubscribe is never waited on.
  return MQTTAsync_unsubscribeMany(handle_, int(filters.size()), names.data(), &r);
}

bool MqttClient::wait_subscribed(int timeout_ms) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return sub_done_.load(); });
  // On a timeout sub_ok_ keeps the false it was reset to, so the method returns false.
  return sub_ok_.load();
}

namespace {
// One publication's outcome. Paho's callback finds it through a number in
// the table below, never through a pointer: a completion that comes after
// its publisher gave up finds nothing, and one that never comes leaves
// nothing behind.
struct PublishWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

struct OpenWait {
  std::shared_ptr<PublishWait> wait;
  const void* owner;  // the client, compared only
};

struct WaitTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, OpenWait> open;
  uintptr_t next = 1;
};
// Never destroyed: a late callback may run while the process ends.
WaitTable& waits() {
  static auto* t = new WaitTable;
  return *t;
}

uintptr_t open_wait(std::shared_ptr<PublishWait> w, const void* owner) {
  auto& t = waits();
  std::lock_guard lk(t.mu);
  uintptr_t key = t.next++;
  // Key 0 is skipped after wrap-around, since it would reach Paho as a null context.
  if (t.next == 0) t.next = 1;
  t.open.emplace(key, OpenWait{std::move(w), owner});
  return key;
}

void forget_wait(uintptr_t key) {
  auto& t = waits();
  std::lock_guard lk(t.mu);
  t.open.erase(key);
}

void publish_finished(void* ctx, bool ok) {
  std::shared_ptr<PublishWait> w;
  {
    auto& t = waits();
    std::lock_guard lk(t.mu);
    auto it = t.open.find(reinterpret_cast<uintptr_t>(ctx));
    if (it == t.open.end()) return;  // its publisher stopped waiting
    w = std::move(it->second.wait);
    t.open.erase(it);
  }
  {
    std::lock_guard lk(w->mu);
    w->done = true;
    w->ok = ok;
  }
  w->cv.notify_all();
}
void publish_success(void* ctx, MQTTAsync_successData*) { publish_finished(ctx, true); }
void publish_failure(void* ctx, MQTTAsync_failureData*) { publish_finished(ctx, false); }
}  // namespace

int MqttClient::open_publish_waits() const {
  auto& t = waits();
  std::lock_guard lk(t.mu);
  int n = 0;
  // This counts the publications of this client that are still waiting for a completion.
  for (auto& [key, w] : t.open) n += w.owner == this;
  return n;
}

int MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int wait_ms) {
  if (!handle_) return MQTTASYNC_FAILURE;
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = int(payload.size());
  m.qos = qos;
  m.retained = retain ? 1 : 0;
  auto wait = std::make_shared<PublishWait>();
  // The key is opened before sending, so a completion that arrives immediately still finds its
  // entry.
  const uintptr_t key = open_wait(wait, this);
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  r.onSuccess = publish_success;
  r.onFailure = publish_failure;
  r.context = reinterpret_cast<void*>(key);
  int rc = MQTTAsync_sendMessage(handle_, topic.c_str(), &m, &r);
  if (rc != MQTTASYNC_SUCCESS) {
    // A refused send gets no callback, so its entry is removed here.
    forget_wait(key);
    MQ_LOG("MQTTAsync_sendMessage failed,rc : %d\n", rc);
    return rc;
  }
  // Waiting on the completion callback rather than MQTTAsync_waitForCompletion,
  // which polls in 100 ms steps.
  std::unique_lock lk(wait->mu);
  if (!wait->cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return wait->done; })) {
    // wait->mu is released before the table lock is taken. publish_finished takes t.mu and then
    // w->mu, so holding both in the reverse order could deadlock.
    lk.unlock();
    forget_wait(key);
    lk.lock();
    if (!wait->done) {  // the completion may have slipped in before it was forgotten
      MQ_LOG("MQTTAsync_waitForCompletion failed,rc :%d\n", MQTTASYNC_FAILURE);
      return kPublishTimeout;
    }
  }
  // A completion that reported failure gives kPublishFailed; a timeout gives kPublishTimeout.
  if (!wait->ok) {
    MQ_LOG("MQTTAsync_waitForCompletion failed,rc :%d\n", MQTTASYNC_FAILURE);
    return kPublishFailed;
  }
  return MQTTASYNC_SUCCESS;
}

void MqttClient::disconnect(int timeout_ms) {
  if (!handle_) return;
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = timeout_ms;
  d.onSuccess = on_disconnected;
  d.context = this;
  // This is cleared so that the bounded wait, timeout_ms + 500 ms, looks only for this
  // disconnect's callback.
  disconnected_ = false;
  if (MQTTAsync_disconnect(handle_, &d) == MQTTASYNC_SUCCESS) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms + 500), [&] { return disconnected_.load(); });
  }
  // connected_ is cleared even when the disconnect was refused or timed out.
  connected_ = false;
  notify();  // a watcher waiting on this link lets it go
}

void MqttClient::on_connection_lost(void* ctx, char* cause) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->connected_ = false;
  self->lost_ = true;
  MQ_LOG("[%s]Local mqtt connection lost......\n", self->id_.c_str());
  (void)cause;
  self->notify();
}

int MqttClient::on_message_arrived(void* ctx, char* topic, int topic_len, MQTTAsync_message* m) {
  auto* self = static_cast<MqttClient*>(ctx);
  // A topic_len of 0 means the topic is null-terminated; otherwise exactly topic_len bytes are
  // taken.
  std::string t = topic_len > 0 ? std::string(topic, size_t(topic_len)) : std::string(topic);
  std::string p(static_cast<const char*>(m->payload), size_t(m->payloadlen));
  // The handler runs on Paho's thread, with copies of the topic and payload, before the message is
  // freed.
  if (self->on_message_) self->on_message_(t, p);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  // Returning 1 tells Paho the message was handled and its memory released.
  return 1;
}

void MqttClient::mark_connected() {
  connected_ = true;
  lost_ = false;
  connect_failed_ = false;
}

void MqttClient::on_connected(void* ctx, char*) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->mark_connected();
  // connections_ is counted only here, once for each completed link, initial or automatic.
  // Resubscription watchers compare this count to tell that the link was remade.
  self->connections_++;
  self->notify();
}

void MqttClient::on_connect_success(void* ctx, MQTTAsync_successData*) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->mark_connected();
  // connect_done_ ends any wait_connected that is waiting on this attempt.
  self->connect_done_ = true;
  MQ_LOG("[LOCAL]:MQTT's local connection was successful-->%s\n", self->id_.c_str());
  self->notify();
}

void MqttClient::on_connect_failure(void* ctx, MQTTAsync_failureData* d) {
  auto* self = static_cast<MqttClient*>(ctx);
  // connect_done_ is set on failure too, so waiters return false without waiting out their
  // timeout.
  self->connect_failed_ = true;
  self->connect_done_ = true;
  MQ_LOG("[LOCAL]:Local Connect failed, rc %d -->%s\n", d ? d->code : 0, self->id_.c_str());
  self->notify();
}

void MqttClient::on_sub_success(void* ctx, MQTTAsync_successData*) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->sub_ok_ = true;
  self->sub_done_ = true;
  self->notify();
}

void MqttClient::on_sub_failure(void* ctx, MQTTAsync_failureData*) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->sub_ok_ = false;
  self->sub_done_ = true;
  self->notify();
}

void MqttClient::on_disconnected(void* ctx, MQTTAsync_successData*) {
  auto* self = static_cast<MqttClient*>(ctx);
  self->disconnected_ = true;
  // connected_ is cleared here as well, since the link is closed once the disconnect completes.
  self->connected_ = false;
  self->notify();
}

}  // namespace kavo::bus
