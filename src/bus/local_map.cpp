/*
 * Keeps, for each client id, a list of (filter, callback) pairs and routes arriving local MQTT
 * messages to them. Paho's arrival callback only copies each message into one shared queue. A
 * single distribution thread pops each message, matches it against every client's filters, and
 * appends one Delivery per match to that client's pending queue. Each client's own handler thread
 * then drains that queue and runs the callbacks. mqtt_local_event_subscribe builds, connects and
 * subscribes the client for an id; new_local_sub_func only registers a pair.
 */
#include "bus/local_map.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/mqtt_client.h"
#include "bus/local_mqtt.h"
#include "core/log.h"
#include "platform/immortal.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/thread.h"

#define MQ_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {
namespace {

struct Delivery {
  local_map_cb_t cb;
  std::string topic, payload;
};

struct MapClient {
  std::string id;
  std::unique_ptr<MqttClient> client;
  std::mutex setup_mu;  // one caller at a time builds, connects and subscribes the client
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, local_map_cb_t>> map;  // filter (64 characters) -> callback
  std::deque<Delivery> pending;                               // sub_data_list
};

struct Received {
  std::string topic, payload, clientid;
};

struct State {
  std::mutex mu;  // the client list
  std::map<std::string, std::shared_ptr<MapClient>> clients;
  std::mutex rx_mu;
  std::condition_variable rx_cv;
  std::deque<Received> rx;  // local_event_mqtt_sub_list
  std::once_flag distribution;
};

State& S() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<State> s;
  return s.get();
}

// Paho thread: copy and queue only. Statuses queue behind everything else.
void on_arrival(const std::string& clientid, const std::string& topic, const std::string& payload) {
  auto& s = S();
  std::lock_guard lk(s.rx_mu);
  // The topic is cut to 64 characters, the same limit applied to stored filters. A non-status
  // message goes ahead of everything queued, so among events the newest one is handed on first.
  Received r{topic.substr(0, 64), payload, clientid};
  if (topic.find("jsonStatus") != std::string::npos)
    s.rx.push_back(std::move(r));
  else
    s.rx.push_front(std::move(r));
  s.rx_cv.notify_one();
}

void handler_loop(std::shared_ptr<MapClient> c) {
  for (;;) {
    Delivery d;
    {
      std::unique_lock lk(c->mu);
      // The one-second timeout only makes the loop wait again; an idle handler never leaves it.
      if (!c->cv.wait_for(lk, std::chrono::seconds(1), [&] { return !c->pending.empty(); })) continue;
      d = std::move(c->pending.front());
      c->pending.pop_front();
    }
    // The callback runs after mu is released, so a callback that registers a pair through
    // new_local_sub_func for this same client does not deadlock.
    if (d.cb) d.cb(d.topic, d.payload);
    platform::sleep_ms(1);
  }
}

void distribution_loop() {
  auto& s = S();
  for (;;) {
    Received r;
    {
      std::unique_lock lk(s.rx_mu);
      s.rx_cv.wait(lk, [&] { return !s.rx.empty(); });
      r = std::move(s.rx.front());
      s.rx.pop_front();
    }
    // The clients are copied out under s.mu, so matching never holds the list lock while it takes
    // each client's mu.
    std::vector<std::shared_ptr<MapClient>> all;
    {
      std::lock_guard lk(s.mu);
      for (auto& [id, c] : s.clients) all.push_back(c);
    }
    for (auto& c : all) {
      std::lock_guard lk(c->mu);
      // A message that matches several filters of one client is queued once per filter, so that
      // client's callbacks run several times.
      for (auto& [filter, cb] : c->map)
        if (map_filter_matches(filter, r.topic)) {
          c->pending.push_back({cb, r.topic, r.payload});
          c->cv.notify_one();
        }
    }
    // The 10 ms pause after each message limits distribution to roughly 100 messages per second.
    platform::sleep_ms(10);
  }
}

std::shared_ptr<MapClient> find_or_create(const char* clientid, bool* created) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.clients.find(clientid);
  if (it != s.clients.end()) {
    *created = false;
    return it->second;
  }
  auto c = std::make_shared<MapClient>();
  c->id = clientid;
  s.clients[clientid] = c;
  *created = true;
  MQ_LOG("clientid is inserted  ---> [%s]\n", clientid);
  // The handler thread holds its own shared_ptr copy, so this MapClient lives at least as long as
  // the thread.
  platform::start_thread("sub_handle_svc", 256 * 1024, [c](std::stop_token) { handler_loop(c); }, true);
  return c;
}

}  // namespace

// For example, with filter "devices/#" the "#" is at 8 and filter[7] is '/', so n is 7. The topics
// "devices/a", "devices" and "devicesX" all match. A filter of "#" gives n = 0 and matches every
// topic. "+" has no special meaning here.
bool map_filter_matches(const std::string& filter, const std::string& topic) {
  if (filter == topic) return true;
  auto hash = filter.find('#');
  if (hash == std::string::npos) return false;
  // The text before "/#": "devices/#" also takes "devicesX", as the hub's
  // services have always seen it.
  size_t n = (hash > 0 && filter[hash - 1] == '/') ? hash - 1 : hash;
  return topic.compare(0, n, filter, 0, n) == 0;
}

void start_map_distribution() {
  std::call_once(S().distribution, [] {
    platform::start_thread("sub_event_hdl", 256 * 1024, [](std::stop_token) { distribution_loop(); }, true);
  });
}

}  // namespace kavo::bus

using namespace kavo;

int new_local_sub_func(const char* clientid, const char* topic, local_map_cb_t cb) {
  if (!clientid || !topic || !cb) return -1;
  bool created;
  auto c = bus::find_or_create(clientid, &created);
  std::lock_guard lk(c->mu);
  c->map.emplace_back(std::string(topic).substr(0, 64), std::move(cb));
  return 0;
}

int local_sub_topic_2(const char* clientid, const char* topic, local_map_cb_t cb) {
  // No shared subscriber client exists in this system: registration only.
  return new_local_sub_func(clientid, topic, std::move(cb));
}

int mqtt_local_event_subscribe(const char* clientid, const char* topic, local_map_cb_t cb) {
  if (!clientid || !topic || !cb) return -1;
  bus::start_map_distribution();
  bool created;
  auto c = bus::find_or_create(clientid, &created);
  std::string filter = std::string(topic).substr(0, 64);
  // Callers with the same id are serialized from here, so only one of them builds, connects or
  // subscribes that client at a time.
  std::lock_guard setup(c->setup_mu);
  bool present;
  {
    std::lock_guard lk(c->mu);
    present = false;
    // This is checked before the new pair is added. A filter that is already present is only
    // registered again, not sent to the broker.
    for (auto& [f, _] : c->map) present = present || f == filter;
  }
  auto build = [&] {
    bus::MqttSettings st;
    st.uri = platform::config_get("local_mqtt_uri");
    st.user = bus::local_user();
    st.password = bus::local_password();
    std::string id = clientid;
    return std::make_unique<bus::MqttClient>(
        id, st, [id](const std::string& t, const std::string& p) { bus::on_arrival(id, t, p); });
  };
  {
    std::lock_guard lk(c->mu);
    // The client is built once per id and reused by later calls.
    if (!c->client) c->client = build();
  }
  // This loop blocks until the link is up. When start_client gives up after its 19 tries, the
  // client is replaced and the round starts again.
  while (!c->client->connected()) {
    if (!bus::start_client([&] { return c->client->start_connect(); }, clientid, false)) {
      std::lock_guard lk(c->mu);
      c->client = build();  // given up: a fresh client for the next round
      continue;
    }
    if (!c->client->wait_connected(1000)) platform::sleep_ms(1000);
  }
  {
    std::lock_guard lk(c->mu);
    // The pair is added before the subscribe, so a message arriving right after the broker's
    // acknowledgement already finds its callback.
    c->map.emplace_back(filter, std::move(cb));
  }
  if (present) {
    MQ_LOG("%s resubscribe!!!, only insert client sub handle list -->[%s]\n", filter.c_str(), clientid);
    return 0;
  }
  for (;;) {
    // This retries every 10 ms, with no limit, until a QoS 2 subscribe is accepted and confirmed
    // within 3 s.
    if (c->client->subscribe_many({filter}, 2) == MQTTASYNC_SUCCESS && c->client->wait_subscribed(3000)) break;
    platform::sleep_ms(10);
  }
  MQ_LOG("topic is subscribed --> %s\n", filter.c_str());
  return 0;
}
