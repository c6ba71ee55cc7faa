/*
 * Connects the hub to a cloud MQTT broker and carries messages both ways. MQTT_service_init first
 * asks the distribution server for the broker (Connet_disServes and parse_dis_reply, stored in
 * State::info). It then starts four detached threads. The connect thread builds the client and
 * waits for the subscription. The monitor tears the client down and reconnects after a loss or a
 * disconnect request. The publisher drains the control list before the status list. The receiver
 * takes what on_message queued and hands it to dispatch. All threads share one never-destroyed
 * State, whose atomic flags decide when publishing is allowed and when the link is rebuilt.
 */
#include "cloud/cloud_mqtt.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/mqtt_client.h"
#include "bus/publish.h"
#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/util.h"
#include "platform/immortal.h"
#include "platform/sockets.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/thread.h"

// __VA_OPT__ drops the comma, so calls with only a format string compile.
#define MQ_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

using namespace kavo;

namespace kavo::cloud {
namespace {

// Flag values as the code uses them: subscribed 1 done, -1 failed; flag_connect_fail 1 connected,
// -1 failed or lost; flag_conlost -1 once the monitor has reported a loss; flag_disc 1 asks the
// monitor to rebuild the link; first_connect 1 after the first subscription, which also turns
// clean sessions off.
struct State {
  std::mutex info_mu;
  MQTT_Info_t info{};
  std::mutex client_mu;  // the client is built and destroyed under this lock only
  std::shared_ptr<bus::MqttClient> client;
  std::atomic<int> subscribed{0}, flag_connect_fail{0}, flag_conlost{0}, flag_disc{0}, first_connect{0},
      mqtt_connect_state{0};
  // Consecutive failures of each kind; any successful publish clears all three, and passing the
  // limit sets flag_disc.
  std::atomic<int> send_refused{0}, send_failed{0}, timeouts{0};
  // Counts MQTT_Init calls made by get_paras_from_dis, read through lookup_attempts.
  std::atomic<int> attempts{0};
  std::mutex pub_mu;  // one publish at a time
  std::mutex rx_mu;
  std::condition_variable rx_cv;  // a message was queued
  std::deque<std::pair<std::string, std::string>> rx;
  // Sum of rx_cost over the queued messages; on_message and rx_take keep it in step under rx_mu.
  size_t rx_bytes = 0;
  uint64_t rx_dropped = 0;
  // Makes service_mqtt start the threads only once.
  std::atomic<bool> started{false};
};

// What the receive queue may hold: a flood from the cloud must neither eat
// the board's memory nor keep fresh requests waiting behind it for minutes.
constexpr size_t kRxBudget = 256 * 1024;
// The fixed 64 makes many tiny messages count too; a 10-byte topic with a 100-byte payload costs
// 174.
size_t rx_cost(const std::string& topic, const std::string& payload) { return topic.size() + payload.size() + 64; }

// The broker's connect time-out and the window for the subscription, seconds.
int connect_window_s() {
  // Zero or a negative value falls back to 30 s.
  int s = platform::config_get_int("cloud_connect_timeout_s");
  return s > 0 ? s : 30;
}

State& S() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<State> s;
  return s.get();
}

// Returns a shared copy, so a caller keeps a usable client even if destroy_client runs meanwhile.
std::shared_ptr<bus::MqttClient> client() {
  std::lock_guard lk(S().client_mu);
  return S().client;
}

// Takes only the first IPv4 address; on failure ip is left unchanged.
bool resolve(const std::string& host, std::string* ip) {
  res_init();  // the resolver configuration may have changed since start
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  freeaddrinfo(res);
  *ip = buf;
  return true;
}

// Replaces a member, or adds it when the object has none.
void set_member(cJSON* obj, const char* key, cJSON* item) {
  // In both branches obj takes ownership of item.
  if (cJSON_GetObjectItemCaseSensitive(obj, key))
    cJSON_ReplaceItemInObjectCaseSensitive(obj, key, item);
  else
    cJSON_AddItemToObject(obj, key, item);
}

// "YYYY-MM-DD HH:MM:SS": unsigned integer fields (one or two digits after the
// year), each within its range, nothing else.
bool valid_cloud_time(const char* text) {
  // Separators in field order after year, month, day, hour and minute. For example, "2024-02-29
  // 23:59:59" passes, "2023-02-29 10:00:00" fails the day check, and "2024-1-5 7:3:9" passes.
  static const char kSep[] = "-- ::";
  int v[6];
  const char* p = text;
  for (int f = 0; f < 6; ++f) {
    int digits = 0, n = 0;
    // At most five digits are read, so n cannot overflow, and a fifth digit always fails the
    // length check below.
    for (; *p >= '0' && *p <= '9' && digits < 5; ++p, ++digits) n = n * 10 + (*p - '0');
    if (digits == 0 || digits > (f == 0 ? 4 : 2) || (f == 0 && digits != 4)) return false;
    v[f] = n;
    if (f < 5 && *p++ != kSep[f]) return false;
  }
  // Anything after the seconds field rejects the text.
  if (*p) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = v[0], mo = v[1], d = v[2];
  if (y < 2000 || y > 2099 || mo < 1 || mo > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  return v[3] <= 23 && v[4] <= 59 && v[5] <= 59;
}

// Called for each arriving message and by receive. It only checks sizes and queues the message, so
// slow handling never runs on this path.
void on_message(const std::string& topic, const std::string& payload) {
  MQ_LOG("cloud recv message payload: %.*s --> %s\n", int(payload.size()), payload.c_str(), topic.c_str());
  if (topic.empty() || payload.empty()) {
    MQ_LOG("[Subscribe]:message->payload or topicName or payloadlen is NULL\n");
    return;
  }
  // Firmware notices are capped too: they are republished on the local broker.
  if (payload.size() >= 1985) {
    MQ_LOG("[Subscribe]:message->payloadlen > sizeof(rx_msg.payload):%d\n", int(payload.size()));
    KAVO_LOGW("payload is too long --> %s\n", topic.c_str());
    return;
  }
  // Firmware topics skip the queue and go straight to the local broker.
  if (topic.find("firmware") != std::string::npos) {
    mqtt_event_publish(topic.c_str(), payload.c_str(), int(payload.size()), 0);
    return;
  }
  // Only the first 63 characters of the topic are queued, so dispatch sees the shortened topic.
  std::string t = topic.substr(0, 63);
  const size_t cost = rx_cost(t, payload);
  auto& st = S();
  std::lock_guard lk(st.rx_mu);
  // The oldest give way: what is waiting longest is the least likely to matter still.
  while (!st.rx.empty() && st.rx_bytes + cost > kRxBudget) {
    st.rx_bytes -= rx_cost(st.rx.front().first, st.rx.front().second);
    st.rx.pop_front();
    // Warns on the 1st, 1001st, 2001st… drop, so a flood does not flood the log too.
    if (st.rx_dropped++ % 1000 == 0)
      KAVO_LOGW("cloud receive queue over %zu bytes, oldest message dropped (%llu so far)\n", kRxBudget,
                static_cast<unsigned long long>(st.rx_dropped));
  }
  st.rx_bytes += cost;
  st.rx.emplace_back(std::move(t), payload);
  st.rx_cv.notify_one();
}

// The client is moved out under the lock but disconnected outside it, so the up-to-3 s disconnect
// never blocks client() callers.
void destroy_client() {
  std::shared_ptr<bus::MqttClient> c;
  {
    std::lock_guard lk(S().client_mu);
    c = std::move(S().client);
  }
  if (c && c->connected()) c->disconnect(3000);
  // The last reference goes here or with a publisher that still holds it;
  // MqttClient's destructor stops callbacks before freeing.
}

// Leaves first_connect and the publish counters as they are.
void reset_flags() {
  S().subscribed = 0;
  S().flag_connect_fail = 0;
  S().flag_conlost = 0;
  S().flag_disc = 0;
}

// Steps 3–5 of connecting: start, then a window for the subscription. A
// window that ends without one starts over from the distribution lookup, so
// a dead broker is not asked for ever.
void async_mqtt_init() {
  std::string mac;
  // A home MAC counts as known only at exactly 16 characters.
  while ((mac = product_get_mac_str()).size() != 16) {
    MQ_LOG("waiting homeMac\n");
    platform::sleep_ms(1000);
  }
  std::string id;
  // The client id is built once and used for every attempt.
  get_mqtt_client_id(&id);
  // The first pass uses the info from the lookup already done. A continue also runs ask = true, so
  // even a failed start triggers a fresh lookup before the next try.
  for (bool ask = false;; ask = true) {
    if (ask) get_paras_from_dis();
    const int window_s = connect_window_s();
    MQTT_Info_t i = info();
    bus::MqttSettings st;
    st.uri = i.host;
    st.user = i.username;
    st.password = i.password;
    st.connect_timeout_s = window_s;
    st.keep_alive_s = 60;
    // The clean session is used only until the first subscription succeeds; later reconnects keep
    // the broker-side session.
    st.clean_session = S().first_connect == 0;
    if (st.clean_session) MQ_LOG("[Connect]:program first start, cleansession set true\n");
    // Reconnects are this loop's and the monitor's job, not the client library's.
    st.auto_reconnect = false;
    auto c = std::make_shared<bus::MqttClient>(id, st, on_message);
    if (!c->created() || c->start_connect() != MQTTASYNC_SUCCESS) {
      c.reset();
      platform::sleep_ms(1000);
      continue;
    }
    {
      std::lock_guard lk(S().client_mu);
      // Published under the lock so client() and the publisher thread can see it.
      S().client = c;
    }
    // The home's request tree, the time topic, air management and the room map, subscribed with
    // QoS 2, 0, 2, 2 below.
    const std::vector<std::string> topics = {"request/" + mac + "/#", "time", "airManageDevice/" + mac,
                                             "thirdRoomMap/" + mac + "/opple"};
    const int64_t end = platform::mono_ms() + int64_t(window_s) * 1000;
    bool asked = false;
    // Each pass waits at most 1 s, so a failed connect is noticed within about a second.
    for (int64_t left; (left = end - platform::mono_ms()) > 0 && S().subscribed != 1;) {
      if (!c) {  // this attempt failed: wait out the window
        platform::sleep_ms(std::min<int64_t>(left, 1000));
        continue;
      }
      if (c->wait_connected(int(std::min<int64_t>(left, 1000)))) {
        S().flag_connect_fail = 1;
        if (!asked) {
          // One request, four topics, their own QoS.
          asked = true;
          bool ok = c->subscribe_many(topics, {2, 0, 2, 2}) == MQTTASYNC_SUCCESS &&
                    c->wait_subscribed(int(std::max<int64_t>(end - platform::mono_ms(), 1)));
          evn_mqtt_connect_publish(ok ? 1 : 0);
          // Whoever sees the session subscribed must also see that the next
          // connect keeps it (no clean session).
          if (ok) S().first_connect = 1;
          S().subscribed = ok ? 1 : -1;
        }
      } else if (c->connect_failed() || c->connection_lost()) {
        S().flag_connect_fail = -1;
      }
      // After a failure the client is dropped but the window runs out. Later passes only sleep,
      // then the outer loop looks the broker up again.
      if (S().subscribed == -1 || S().flag_connect_fail == -1) {
        destroy_client();
        c.reset();
        S().subscribed = 0;
        S().flag_connect_fail = 0;
      }
    }
    // Success leaves with the client in place; otherwise it is torn down and the next pass starts
    // with a lookup.
    if (S().subscribed == 1) break;
    destroy_client();
    c.reset();
    reset_flags();
  }
  // Also releases the monitor thread, which waits for this flag.
  S().first_connect = 1;
  MQ_LOG("[Inital]:MQTT firstly connect successfully!\n");
}

void* connect_thread(void*) {
  async_mqtt_init();
  return nullptr;
}

// Checks once a second. A loss is reported down only once and only when no disconnect was
// requested. A loss or a disconnect request then leads to teardown, a new lookup and a blocking
// reconnect.
void* monitor_thread(void*) {
  while (S().first_connect != 1) platform::sleep_ms(1000);
  for (;;) {
    platform::sleep_ms(1000);
    auto c = client();
    if (c && c->connection_lost() && S().flag_conlost != -1 && S().flag_disc == 0) {
      S().flag_conlost = -1;
      evn_mqtt_connect_publish(0);
      KAVO_LOGW("[C_Reconnect]:Connection lost\n\n");
      KAVO_LOGW("[C_Reconnect]:Reconnecting\n\n");
    }
    // Nothing to rebuild unless a disconnect was requested or a loss was marked.
    if (S().flag_disc != 1 && S().flag_conlost != -1) continue;
    if (c && c->connected())
      KAVO_LOGI("[Monitor]:MQTT actively disconnects\n");
    else
      MQ_LOG("[Monitor]:MQTT loses connection and can't reconnect\n");
    // This loop's reference is dropped first, so the client can be freed in destroy_client instead
    // of kept alive here.
    c.reset();
    destroy_client();
    reset_flags();
    get_paras_from_dis();
    KAVO_LOGI("[Monitor]:get the parameters successfully\n");
    // Its first pass uses the info just fetched, without a second lookup.
    async_mqtt_init();
  }
}

// One publish; false when the node is lost.
bool async_mqtt_publish(const mqtt_pub_msg_t& m) {
  // Also serialises the direct publishes from cloud_mqtt_direct_publish with the queued ones.
  std::lock_guard lk(S().pub_mu);
  auto c = client();
  // Refuses until connected, and while a loss or a disconnect request is pending; reset_flags
  // lifts the last two.
  if (S().flag_connect_fail != 1 || S().flag_conlost == -1 || S().flag_disc != 0 || !c) {
    KAVO_LOGW("async_client is NULL\n");
    return false;
  }
  int rc = c->publish(m.topic, m.payload, m.qos, m.retain_flag != 0, 3000);
  if (rc == MQTTASYNC_SUCCESS) {
    MQ_LOG("[Publish]:MQTT publish successfully with payload %.*s  --> %s\n", int(m.payload.size()),
           m.payload.c_str(), m.topic);
    S().send_refused = S().send_failed = S().timeouts = 0;
    return true;
  }
  if (rc == bus::MqttClient::kPublishTimeout) {
    KAVO_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d\n\n", rc);
    // Timeouts trip on the 10th in a row, the other kinds on the 11th. flag_disc then makes the
    // monitor rebuild the link.
    if (++S().timeouts >= 10) {
      KAVO_LOGW("[Publish]:Number of timeout is %d\n", S().timeouts.load());
      S().flag_disc = 1;
    }
  } else if (rc == bus::MqttClient::kPublishFailed) {
    if (++S().send_failed > 10) {
      MQ_LOG("[Publish]:MQTT send failure size is more than 10\n");
      S().flag_disc = 1;
    }
  } else {
    KAVO_LOGW("[Publish]:Failed to sendMessage, return code %d\n\n", rc);
    if (++S().send_refused > 10) {
      KAVO_LOGW("[Publish]:size of MQTTAsync_sendMessage function is called failed is more than 10\n");
      S().flag_disc = 1;
    }
  }
  return false;
}

void* publisher_thread(void*) {
  auto& l = bus::cloud_lists();
  for (;;) {
    // Polls once a second while there is no subscribed client.
    if (S().subscribed != 1 || !client()) {
      platform::sleep_ms(1000);
      continue;
    }
    {
      // Queueing wakes it; the bound only lets it notice a lost subscription.
      std::unique_lock lk(l.mu);
      l.cv.wait_for(lk, std::chrono::seconds(30), [&] { return !l.control.empty() || !l.status.empty(); });
    }
    // A link lost while it waited: what was queued waits for the next one.
    if (S().subscribed != 1 || !client()) continue;
    mqtt_pub_msg_t m;
    {
      std::unique_lock lk(l.mu);
      // Control messages go first; status messages wait while any control message is queued.
      if (!l.control.empty()) {
        m = std::move(l.control.front());
        l.control.pop_front();
      } else if (!l.status.empty()) {
        m = std::move(l.status.front());
        l.status.pop_front();
      } else {
        // Woken by the 30 s bound with nothing queued.
        continue;
      }
    }
    // The result is not used; a message that fails is not put back.
    async_mqtt_publish(m);
    platform::sleep_ms(1);
  }
}

// The lock is released before rx_take, which takes it again and may find the queue empty.
void* receiver_thread(void*) {
  for (;;) {
    std::string topic, payload;
    {
      std::unique_lock lk(S().rx_mu);
      S().rx_cv.wait(lk, [] { return !S().rx.empty(); });
    }
    if (!rx_take(&topic, &payload)) continue;
    dispatch(topic, payload);
    // The 10 ms pause limits dispatching to about 100 messages a second.
    platform::sleep_ms(10);
  }
}

// Threads are detached; the default-attribute retry runs only when the first creation fails.
void start_thread(void* (*fn)(void*), const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  // Explicit scheduling can be refused without privileges; default attributes then.
  if (kavo_pthread_create_detach(nullptr, &attr, fn, nullptr, name) != 0)
    kavo_pthread_create_detach(nullptr, nullptr, fn, nullptr, name);
  pthread_attr_destroy(&attr);
}

// The broker's name for the local services. A publish that cannot succeed
// yet (no home key to seal it) must not hold the lookup: it is retried in the
// background, at most once a second and backing off to once a minute, until
// it goes out or a newer lookup names another broker.
struct DomainRetry {
  // Guards every field except send_mu's work.
  std::mutex mu;
  std::mutex send_mu;  // names go out one at a time, so an older one never lands last
  std::condition_variable cv;
  std::string mac, domain;
  // Raised by each publish_domain; a send or retry for an older value is stale.
  uint64_t generation = 0;
  // pending means a name is still owed; running keeps the retry thread to one at a time.
  bool pending = false, running = false;
};
// Allocated once and never deleted.
DomainRetry& DR() {
  static auto* d = new DomainRetry;  // its thread may outlive static destruction
  return *d;
}

// Sends the name of lookup `gen` unless a newer lookup took its place.
bool send_domain(uint64_t gen, const std::string& mac, const std::string& domain, bool* stale) {
  auto& d = DR();
  std::lock_guard s(d.send_mu);
  {
    std::lock_guard lk(d.mu);
    *stale = d.generation != gen;
    if (*stale) return false;
  }
  return send_mqtt_domain(mac.c_str(), domain.c_str()) == 0;
}

// Holds mu except while sending. The pause doubles after each try, 1, 2, 4 … 32, then 60 s, and
// the wait ends early when the retry is cancelled or a newer name arrives.
void* domain_retry_thread(void*) {
  auto& d = DR();
  int64_t pause_ms = 1000;
  std::unique_lock lk(d.mu);
  while (d.pending) {
    const uint64_t gen = d.generation;
    d.cv.wait_for(lk, std::chrono::milliseconds(pause_ms), [&] { return !d.pending || d.generation != gen; });
    if (!d.pending) break;
    if (d.generation != gen) {  // a newer name: its own pace
      pause_ms = 1000;
      continue;
    }
    const std::string mac = d.mac, domain = d.domain;
    lk.unlock();
    bool stale;
    const bool ok = send_domain(gen, mac, domain, &stale);
    lk.lock();
    // pending is cleared only when the name sent is still the newest one.
    if (ok && d.generation == gen) d.pending = false;
    pause_ms = std::min<int64_t>(pause_ms * 2, 60000);
  }
  // Cleared under mu, so publish_domain either sees the thread running or starts a new one.
  d.running = false;
  return nullptr;
}

// A new generation cancels any retry of an older name. The first send runs on the caller's thread;
// only a failure hands the name to the retry thread.
void publish_domain(const std::string& mac, const std::string& domain) {
  auto& d = DR();
  uint64_t gen;
  {
    std::lock_guard lk(d.mu);
    gen = ++d.generation;
    d.mac = mac;
    d.domain = domain;
    d.pending = false;
    d.cv.notify_all();
  }
  bool stale;
  // A stale send means a newer lookup already took over.
  if (send_domain(gen, mac, domain, &stale) || stale) return;
  std::lock_guard lk(d.mu);
  if (d.generation != gen) return;
  d.pending = true;
  if (d.running) return;
  d.running = true;
  // If the thread cannot start, this name is given up.
  if (kavo_pthread_create_detach(nullptr, nullptr, domain_retry_thread, nullptr, "mqtt_domain_pub") != 0) {
    d.running = false;
    d.pending = false;
    MQ_LOG("[Parameters]:mqtt domain is not published\n");
  }
}

}  // namespace

MQTT_Info_t info() {
  std::lock_guard lk(S().info_mu);
  return S().info;
}

// Each flag is read separately, so the set is not one consistent snapshot.
Flags flags() {
  return {S().subscribed, S().flag_connect_fail, S().flag_conlost, S().flag_disc, S().first_connect,
          S().mqtt_connect_state};
}

int lookup_attempts() { return S().attempts; }

// Feeds a message in as if it had come from the broker.
void receive(const std::string& topic, const std::string& payload) { on_message(topic, payload); }

size_t rx_pending() {
  std::lock_guard lk(S().rx_mu);
  return S().rx.size();
}

size_t rx_bytes() {
  std::lock_guard lk(S().rx_mu);
  return S().rx_bytes;
}

bool rx_take(std::string* topic, std::string* payload) {
  auto& st = S();
  std::lock_guard lk(st.rx_mu);
  if (st.rx.empty()) return false;
  // The cost must be taken before the strings are moved out, since it reads their sizes.
  st.rx_bytes -= rx_cost(st.rx.front().first, st.rx.front().second);
  *topic = std::move(st.rx.front().first);
  *payload = std::move(st.rx.front().second);
  st.rx.pop_front();
  return true;
}

// Routes by substring, checked in this order. A topic containing both "request" and "time" is
// treated as a request.
void dispatch(const std::string& topic, const std::string& payload) {
  const std::string home = product_get_mac_str();
  if (topic.find("request") != std::string::npos) {
    JsonPtr j(cJSON_Parse(payload.c_str()));
    if (!j) {
      MQ_LOG("cjson_msg is NULL\n");
      return;
    }
    if (!cJSON_IsObject(j.get())) {
      MQ_LOG("cjson_msg is not an object\n");
      return;
    }
    // Exact home topics also go to the local broker with "cid" set to the home MAC; the original
    // still goes on to the request queue below.
    if (topic == "request/" + home || topic == "request/" + home + "/" + home) {
      JsonPtr local(cJSON_Duplicate(j.get(), 1));
      set_member(local.get(), "cid", cJSON_CreateString(home.c_str()));
      std::string text = json_print(local.get(), false);
      mqtt_event_publish(("/jsonRequest/" + home).c_str(), text.c_str(), int(text.size()), 0);
    }
    // Without a "pack" string the message reaches only the local copy above.
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j.get(), "pack"))) {
      MQ_LOG("pack is null\n");
      return;
    }
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.data = payload;
    r.sockinfo.fd = -1;
    r.sockinfo.type = SOCKET_CONNECT_TYPE_MQTT;
    // ctx_mac is everything after the second slash: "request/A/B" gives "B", while "request/A"
    // gives none.
    size_t first = topic.find('/');
    size_t second = first == std::string::npos ? first : topic.find('/', first + 1);
    if (second != std::string::npos && second + 1 < topic.size())
      r.ctx_mac = topic.substr(second + 1);
    else
      MQ_LOG("the target isn't sub machine,sub mac is empty\n");
    kavo_request_queue_send(&r);
    MQ_LOG("mqtt ctrl: %s --> %s,topic is %s\n", r.ctx_mac.c_str(), payload.c_str(), topic.c_str());
  } else if (topic.find("time") != std::string::npos) {
    JsonPtr j(cJSON_Parse(payload.c_str()));
    cJSON* t = cJSON_IsObject(j.get()) ? cJSON_GetObjectItemCaseSensitive(j.get(), "time") : nullptr;
    if (!cJSON_IsString(t)) {
      KAVO_LOGW("cloud time message without a time text, dropped\n");
      return;
    }
    // The text ends up in a shell command, and the conversion before it rolls
    // out-of-range fields over into another date: only a real date passes.
    if (!valid_cloud_time(t->valuestring)) {
      KAVO_LOGW("cloud time refused: %.40s\n", t->valuestring);
      return;
    }
    product_systime_calibrate(0, t->valuestring);
  } else if (topic.find("airManageDevice") != std::string::npos) {
    // Passed on unchanged, but only what the local services can read.
    if (!cJSON_IsObject(JsonPtr(cJSON_Parse(payload.c_str())).get())) {
      MQ_LOG("air message is not a json object, dropped\n");
      return;
    }
    // Wrapped with the hub MAC and sent on unchanged.
    cJSON* pkg = event_msg_package_aseemble(product_get_host_mac_str().c_str(), 0, "", 0, payload.c_str());
    if (pkg) {
      std::string text = json_print(pkg, false);
      cJSON_Delete(pkg);
      mqtt_event_publish("/AirEvent", text.c_str(), int(text.size()), 0);
    }
  } else if (topic.find("thirdRoomMap") != std::string::npos) {
    JsonPtr j(cJSON_Parse(payload.c_str()));
    const char* pack =
        cJSON_IsObject(j.get()) ? cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "pack")) : nullptr;
    if (!pack) {
      MQ_LOG("json_pack is NULL\n");
      return;
    }
    // The pack is decrypted with the home key; decryption or parse failure drops the message.
    auto plain = codec::packet_decrypt(product_get_home_key(), pack);
    JsonPtr body(plain ? cJSON_Parse(plain->c_str()) : nullptr);
    if (!cJSON_IsObject(body.get())) {
      MQ_LOG("json_plain is NULL\n");
      return;
    }
    JsonPtr payload_obj(
        event_msg_payload_aseemble(home.c_str(), "", product_get_mid_str().c_str(), body.release()));
    std::string text = json_print(payload_obj.get(), false);
    cJSON* pkg = event_msg_package_aseemble(product_get_host_mac_str().c_str(), 0, "", 0, text.c_str());
    if (pkg) {
      std::string out = json_print(pkg, false);
      cJSON_Delete(pkg);
      mqtt_event_publish("roomMap/opple", out.c_str(), int(out.size()), 0);
    }
  } else {
    MQ_LOG("no subscript topic is %s\n", topic.c_str());
  }
}

}  // namespace kavo::cloud

using cloud::S;

namespace kavo::cloud {

// The reply's "pack" is decrypted with key. mqttInfo must have a host string and a numeric port;
// username and password default to empty. NLU data is kept only when both its host and port are
// present.
std::optional<DisReply> parse_dis_reply(const std::string& reply, const std::string& key) {
  JsonPtr j(cJSON_Parse(reply.c_str()));
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "pack"));
  auto plain = pack ? codec::packet_decrypt(key, pack) : std::nullopt;
  JsonPtr p(plain ? cJSON_Parse(plain->c_str()) : nullptr);
  cJSON* mi = cJSON_GetObjectItemCaseSensitive(p.get(), "mqttInfo");
  const char* mhost = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(mi, "host"));
  cJSON* mport = cJSON_GetObjectItemCaseSensitive(mi, "port");
  if (!p || !mhost || !cJSON_IsNumber(mport)) return std::nullopt;
  DisReply d;
  d.host = mhost;
  d.port = mport->valueint;
  d.username = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(mi, "username")) ?: "";
  d.password = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(mi, "password")) ?: "";
  cJSON* nlu = cJSON_GetObjectItemCaseSensitive(p.get(), "nluInfo");
  const char* nhost = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(nlu, "nluHost"));
  cJSON* nport = cJSON_GetObjectItemCaseSensitive(nlu, "nluPort");
  if (nhost && cJSON_IsNumber(nport)) {
    d.nlu = true;
    d.nlu_host = nhost;
    d.nlu_port = nport->valueint;
  }
  return d;
}

}  // namespace kavo::cloud

namespace {
// Thread-local because MQTT_Init reads it right after Connet_disServes on the same thread.
thread_local bool g_dis_connected = false;  // whether the last exchange reached the server
}

// Up to three connects, one second apart, with 5 s send and receive time-outs. Sends one JSON line
// and returns what a single recv gives, at most 1024 bytes; any failure returns an empty string.
std::string Connet_disServes(const char* addr, int port, const char* mac, int needMqtt, int needNlu) {
  g_dis_connected = false;
  if (!addr || !mac) return "";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  kavo_socket_timeout(fd, 5000, 5000);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  bool up = false;
  for (int i = 0; i < 3 && !up; ++i) {
    up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!up) {
      MQ_LOG("[Parameters]:Connect error , attempting to reconnect:%d\n", i + 1);
      if (i < 2) platform::sleep_ms(1000);
    }
  }
  std::string reply;
  if (up) {
    JsonPtr q(cJSON_CreateObject());
    cJSON_AddStringToObject(q.get(), "t", "dis");
    cJSON_AddStringToObject(q.get(), "mac", mac);
    cJSON_AddNumberToObject(q.get(), "needMqtt", needMqtt);
    cJSON_AddNumberToObject(q.get(), "nlu", needNlu);
    std::string line = json_print(q.get(), false) + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
      char buf[1024];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, size_t(n));
    }
  }
  close(fd);
  g_dis_connected = up;
  return reply;
}

// Waits for the distribution host, port and home MAC, then queries, parses, announces the broker
// name and stores the connect info. Returns -1 on any failed step.
int MQTT_Init(void) {
  std::string host;
  while ((host = product_get_dis_host()).empty()) {
    MQ_LOG("[Parameters]:Getting dis region\n");
    platform::sleep_ms(5000);
  }
  int port;
  while ((port = product_get_dis_port()) == 0) {
    MQ_LOG("[Parameters]:Getting dis port\n");
    platform::sleep_ms(5000);
  }
  std::string ip;
  if (!cloud::resolve(host, &ip)) return -1;
  std::string mac;
  while ((mac = product_get_mac_str()).empty()) {
    MQ_LOG("[Parameters]:Getting host  mac\n");
    platform::sleep_ms(5000);
  }
  std::string reply = Connet_disServes(ip.c_str(), port, mac.c_str(), 1, 1);
  // Retries only while the server is reachable but silent, pausing 3, 6 … 60 s (630 s in all); an
  // unreachable server returns -1 at once.
  for (int k = 1; g_dis_connected && reply.empty() && k <= 20; ++k) {
    MQ_LOG("[Parameters]:Data receivied from DisServes\n");
    platform::sleep_ms(int64_t(k) * 3000);
    reply = Connet_disServes(ip.c_str(), port, mac.c_str(), 1, 1);
  }
  if (!g_dis_connected || reply.empty()) return -1;
  auto dis = cloud::parse_dis_reply(reply, product_get_default_key());
  if (!dis) {
    MQ_LOG("[Parameters]:MQTT_Info is NULL\n");
    return -1;
  }
  const char* mhost = dis->host.c_str();
  // The broker name is announced before it is resolved, so it goes out even if the resolve fails.
  cloud::publish_domain(mac, mhost);
  if (dis->nlu) product_set_nlu_server_info(dis->nlu_host.c_str(), uint16_t(dis->nlu_port));
  std::string mip;
  if (!cloud::resolve(mhost, &mip)) return -1;
  MQTT_Info_t i{};
  snprintf(i.port, sizeof i.port, "%d", dis->port);
  snprintf(i.host, sizeof i.host, "tcp://%s:%s", mip.c_str(), i.port);
  snprintf(i.username, sizeof i.username, "%s", dis->username.c_str());
  snprintf(i.password, sizeof i.password, "%s", dis->password.c_str());
  MQ_LOG("[Parameters]:host %s port %s user %s\n", i.host, i.port, i.username);
  std::lock_guard lk(S().info_mu);
  S().info = i;
  return 0;
}

// Returns only on success, pausing n×3 s after the nth failure and 60 s from the 20th on.
int get_paras_from_dis(void) {
  for (int n = 1;; ++n) {
    S().attempts++;
    if (MQTT_Init() == 0) return 0;
    platform::sleep_ms(n >= 20 ? 60000 : int64_t(n) * 3000);
  }
}

// The lookup must finish before the connect thread uses info().
void* MQTT_service_init(void*) {
  get_paras_from_dis();
  cloud::start_thread(cloud::connect_thread, "async_mqtt_init");
  cloud::start_thread(cloud::monitor_thread, "async_mqtt_monitor");
  cloud::start_thread(cloud::publisher_thread, "async_mqtt_list_pub");
  cloud::start_thread(cloud::receiver_thread, "mqtt_submessage_rx_handler");
  for (;;) platform::sleep_ms(10000);
  return nullptr;
}

int service_mqtt(void) {
  // exchange makes later calls return 0 without starting anything.
  if (S().started.exchange(true)) return 0;
  cloud::start_thread(MQTT_service_init, "MQTT_service_init");
  // The result reflects only the status subscription thread.
  return kavo_jsonstatus_sub_thread() < 0 ? -1 : 0;
}

// QoS is capped at 2 and retain is set only for exactly 1. Topic and payload are copied, the topic
// cut to the field size.
int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, int plen) {
  if (!topic || !payload || plen == 0) return -1;
  mqtt_pub_msg_t m{};
  snprintf(m.topic, sizeof m.topic, "%s", topic);
  m.qos = qos > 2 ? 2 : qos;
  m.retain_flag = retain == 1 ? 1 : 0;
  m.payload.assign(payload, size_t(plen));
  std::string own = "jsonStatus/" + product_get_mac_str();
  std::string t = topic;
  // Goes to the status list only when the topic contains "jsonStatus" and is not a prefix of this
  // home's own status topic. "jsonStatus/<home mac>" itself is queued as control.
  if (t.find("jsonStatus") != std::string::npos && own.rfind(t, 0) != 0)
    bus::cloud_queue_status(std::move(m));
  else
    bus::cloud_queue_control(std::move(m));
  return 0;
}

int cloud_mqtt_direct_publish(const char* topic, const char* payload) {
  if (!topic || !payload) return -1;
  // Polls every 100 ms until no control message waits; status messages may still be queued.
  for (;;) {
    {
      std::lock_guard lk(bus::cloud_lists().mu);
      if (bus::cloud_lists().control.empty()) break;
    }
    platform::sleep_ms(100);
  }
  mqtt_pub_msg_t m{};
  snprintf(m.topic, sizeof m.topic, "%s", topic);
  // Sent straight away with QoS 1 and retain, outside both lists.
  m.qos = 1;
  m.retain_flag = 1;
  m.payload = payload;
  return cloud::async_mqtt_publish(m) ? 0 : -1;
}

namespace {
int sub_or_cancel(const std::vector<std::string>& topics, int count, bool subscribe) {
  // Takes the first count topics, clamped to 0…size, so a negative count gives an empty list.
  std::vector<std::string> list(topics.begin(), topics.begin() + std::min<size_t>(size_t(std::max(count, 0)), topics.size()));
  // Returns 0 at once; the detached thread waits for a connected client, checking every 3 s, and
  // only logs the outcome.
  platform::start_thread("cloud_sub", 256 * 1024, [list, subscribe](std::stop_token) {
    std::shared_ptr<bus::MqttClient> c;
    while (!(c = cloud::client()) || !c->connected()) {
      MQ_LOG("API waiting for connecting\n");
      platform::sleep_ms(3000);
    }
    if (subscribe) {
      int rc = c->subscribe_many(list, 1);
      if (rc == MQTTASYNC_SUCCESS)
        MQ_LOG("[Subscribe]:API Success to start subscribe!\n");
      else
        MQ_LOG("[Subscribe]:API Failed to start subscribe, return code %d\n", rc);
    } else {
      int rc = c->unsubscribe_many(list);
      if (rc == MQTTASYNC_SUCCESS)
        MQ_LOG("[Subscribe]:API Success to start unsubscribe!\n");
      else
        MQ_LOG("[Subscribe]:API Failed to start unsubscribe, return code %d\n", rc);
    }
  }, true);
  return 0;
}
}  // namespace

int cloud_sub_topic(const std::vector<std::string>& topics, int count) { return sub_or_cancel(topics, count, true); }
int cancel_cloud_sub(const std::vector<std::string>& topics, int count) { return sub_or_cancel(topics, count, false); }

int cloud_mqtt_disconnect(void) {
  // The caller may be a handler that must not wait: the disconnect runs on its own thread.
  platform::start_thread("cloud_disc", 256 * 1024, [](std::stop_token) {
    // Cleared first so the publisher stops taking messages before the client goes.
    S().subscribed = 0;
    cloud::destroy_client();
    MQ_LOG("Cloud MQTT Disconnect completed successfully\n");
  }, true);
  return 0;
}

int get_mqtt_client_id(std::string* out) {
  if (!out) return -1;
  std::string hub = product_get_host_mac_str();
  *out = product_get_mac_str() + "-" + (hub.size() >= 16 ? hub.substr(10, 6) : hub);
  KAVO_LOGI("mqtt client_id=%s\n", out->c_str());
  return 0;
}

// Any value but 1 counts as down. The state is published on the local "mqtt/connect" topic, then
// posted as event 4105 whatever the publish returned.
int evn_mqtt_connect_publish(int connected) {
  // Event 4105 carries a pointer to the state (0 down, 2 up) for the host
  // status upload. The values are static and read-only: the handler reads
  // the state as it was when posted, and nobody frees it.
  static const int kMqttStates[] = {0, 2};
  const int* state = &kMqttStates[connected == 1 ? 1 : 0];
  // Only the up state is written here.
  if (connected == 1) S().mqtt_connect_state = 2;
  std::string hub = product_get_host_mac_str(), home = product_get_mac_str();
  const char* cols[] = {"connect"};
  cJSON* body = event_msg_plaintext_aseemble(cJSON_CreateStringArray(cols, 1), cJSON_CreateIntArray(&connected, 1));
  JsonPtr payload(event_msg_payload_aseemble(home.c_str(), "", product_get_mid_str().c_str(), body));
  std::string text = json_print(payload.get(), false);
  cJSON* pkg = event_msg_package_aseemble(hub.c_str(), 0, home.c_str(), 0, text.c_str());
  int rc = -1;
  if (pkg) {
    std::string out = json_print(pkg, false);
    cJSON_Delete(pkg);
    KAVO_LOGI("package_str is %s\n", out.c_str());
    rc = mqtt_event_publish("mqtt/connect", out.c_str(), int(out.size()), 0);
  }
  kavo_event_loop_send(KAVO_EVENT_HOST_STATUS_UPLOAD, const_cast<int*>(state));
  return rc;
}
