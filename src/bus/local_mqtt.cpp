#include "bus/local_mqtt.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "bus/local_map.h"
#include "bus/mqtt_client.h"
#include "core/log.h"
#include "core/params.h"
#include "core/files.h"
#include "core/util.h"
#include "platform/immortal.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/thread.h"

#define MQ_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {
namespace {

struct Layer {
  local_pub_list_t events, statuses;
  std::mutex signal_mu;
  std::condition_variable signal;  // a message was queued on either list
  std::mutex cred_mu;
  std::string randomkey, user = "test", password = "507381";
  std::atomic<int> connected_publishers{0};
  std::atomic<bool> held{false};  // publishers leave the queues alone
  std::mutex sub_lock;  // creation and connection of model-3 clients
  struct Sub3 {
    std::mutex mu;  // client, generation, filters, watched
    // Replaced when the id's client is rebuilt; whoever uses it holds a copy,
    // so a rebuild never frees a client under another thread.
    std::shared_ptr<MqttClient> client;
    uint64_t generation = 0;  // counts rebuilds
    local_sub_cb_t cb;
    std::vector<std::string> filters;
    bool watched = false;  // its re-subscription thread runs
  };
  std::map<std::string, std::shared_ptr<Sub3>> subs3;
  CloudLists cloud;
};

Layer& L() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<Layer> l;
  return l.get();
}

MqttSettings settings(int connect_timeout_s) {
  MqttSettings s;
  s.uri = platform::config_get("local_mqtt_uri");
  std::lock_guard lk(L().cred_mu);
  s.user = L().user;
  s.password = L().password;
  s.connect_timeout_s = connect_timeout_s;
  return s;
}

void wake_publishers() {
  std::lock_guard lk(L().signal_mu);
  L().signal.notify_all();
}

int insert(local_pub_list_t* list, const char* topic, std::string payload, int isretain, bool head) {
  if (!list) {
    MQ_LOG("list is NULL\n");
    return -1;
  }
  if (!topic) {
    MQ_LOG("data is NULL\n");
    return -1;
  }
  local_pub_msg_t m;
  snprintf(m.topic, sizeof m.topic, "%s", topic);  // queues keep 64 characters
  m.payload = std::move(payload);
  m.isretain = isretain;
  {
    std::lock_guard lk(list->mu);
    if (head)
      list->items.push_front(std::move(m));
    else
      list->items.push_back(std::move(m));
  }
  std::lock_guard lk(L().signal_mu);
  L().signal.notify_one();  // one message, one publisher
  return 0;
}

// Connects, rebuilding the client when its start is given up, until it holds.
void connect_until_up(std::unique_ptr<MqttClient>& c, const std::string& id, int timeout_s) {
  for (;;) {
    if (!c) c = std::make_unique<MqttClient>(id, settings(timeout_s));
    if (c->connected() || c->wait_connected(1000)) return;  // an automatic reconnect may be under way
    if (!c->created() || !start_client([&] { return c->start_connect(); }, id, false)) {
      c.reset();
      platform::sleep_ms(1000);
      continue;
    }
    if (c->wait_connected(timeout_s * 1000)) return;
    platform::sleep_ms(1000);
  }
}

void* local_mqtt_all_pub(void* arg) {
  int n = int(reinterpret_cast<intptr_t>(arg));
  char id[32];  // the client id, also the thread's name
  snprintf(id, sizeof id, "%s_%d", "LocalPub", n);
  std::unique_ptr<MqttClient> client;
  connect_until_up(client, id, 30);
  L().connected_publishers++;
  size_t last_len = size_t(-1);
  local_pub_msg_t m;
  for (;;) {
    {
      std::unique_lock lk(L().signal_mu);
      // Every insert and the end of a hold wake the pool; the long bound is
      // only a safety net, so idle publishers do not wake every second.
      L().signal.wait_for(lk, std::chrono::seconds(60), [] {
        return !L().held &&
               (getTheMqttMsgNodeNumInList(&L().events) > 0 || getTheMqttMsgNodeNumInList(&L().statuses) > 0);
      });
    }
    if (L().held) continue;
    if (getTheMqttMsgNodeNumInList(&L().events) <= 0 && getTheMqttMsgNodeNumInList(&L().statuses) <= 0) continue;
    if (!client->connected()) {
      MQ_LOG("[LOCAL]:mqttPub client is not connected -->%s\n", id);
      L().connected_publishers--;
      connect_until_up(client, id, 30);
      L().connected_publishers++;
    }
    // Events always go before statuses.
    if (getTheMqttMsgInList(&L().events, &m) == 0) {
      MQ_LOG("[%s]publish remaining ctrl node is %d --> [%s]%s\n", id, getTheMqttMsgNodeNumInList(&L().events), m.topic,
             m.payload.c_str());
    } else if (getTheMqttMsgInList(&L().statuses, &m) == 0) {
      MQ_LOG("[%s]publish remaining status node is %d --> [%s]\n", id, getTheMqttMsgNodeNumInList(&L().statuses),
             m.topic);
    } else {
      continue;
    }
    if (m.payload.size() == last_len) platform::sleep_ms(50);
    last_len = m.payload.size();
    if (client->publish(m.topic, m.payload, 2, m.isretain != 0, 3000) != MQTTASYNC_SUCCESS) {
      // The message is dropped; the link is rebuilt before the next one.
      if (client->connected()) client->disconnect(1000);
      L().connected_publishers--;
      connect_until_up(client, id, 30);
      L().connected_publishers++;
    }
    platform::sleep_ms(1);
  }
  return nullptr;
}

}  // namespace

bool start_client(const std::function<int()>& start, const std::string& id, bool model3) {
  for (int n = 1;; ++n) {
    int rc = start();
    if (rc == MQTTASYNC_SUCCESS) return true;
    if (model3)
      MQ_LOG("[LOCAL]:MQTT Connecting callback\n");
    else
      MQ_LOG("[LOCAL]:MQTT Connecting --> %s\n", id.c_str());
    if (n >= 19) {
      MQ_LOG("[LOCAL]:Failed to start connect, return code %d\n", rc);
      return false;
    }
    platform::sleep_ms(int64_t(3 * n + 3) * 1000);
  }
}

local_pub_list_t& event_pub_list() { return L().events; }
local_pub_list_t& status_pub_list() { return L().statuses; }
std::string host_randomkey() {
  std::lock_guard lk(L().cred_mu);
  return L().randomkey;
}
std::string local_user() {
  std::lock_guard lk(L().cred_mu);
  return L().user;
}
std::string local_password() {
  std::lock_guard lk(L().cred_mu);
  return L().password;
}
CloudLists& cloud_lists() { return L().cloud; }

void cloud_queue_control(mqtt_pub_msg_t m) {
  auto& c = L().cloud;
  std::lock_guard lk(c.mu);
  c.control.push_back(std::move(m));
  c.cv.notify_all();
}

void cloud_queue_status(mqtt_pub_msg_t m) {
  auto& c = L().cloud;
  std::lock_guard lk(c.mu);
  if (c.status.size() > 4999) {
    MQ_LOG("status Queue size more than 5000,last one is skipped\n");
    c.status.pop_back();
  }
  // Only the newest status of a device waits for the cloud.
  std::erase_if(c.status, [&](const mqtt_pub_msg_t& o) { return strcmp(o.topic, m.topic) == 0; });
  c.status.push_back(std::move(m));
  c.cv.notify_all();
}

int start_publisher_pool(int count) {
  for (int i = 1; i <= count; ++i) {
    std::string name = "LocalPub_" + std::to_string(i);
    auto t = platform::start_thread(name.c_str(), 256 * 1024,
                                    [i](std::stop_token) { local_mqtt_all_pub(reinterpret_cast<void*>(intptr_t(i))); }, true);
    if (!t.started()) return -1;
  }
  return 0;
}

int publishers_connected() { return L().connected_publishers.load(); }
void hold_publishers(bool hold) {
  L().held = hold;
  wake_publishers();
}

}  // namespace kavo::bus

using namespace kavo;

int mqttQueueMsgListInit(local_pub_list_t* list) {
  if (!list) return -1;
  std::lock_guard lk(list->mu);
  list->items.clear();
  return 0;
}
int insertMqttMsgNodeToList(local_pub_list_t* list, const char* topic, std::string payload, int isretain) {
  return bus::insert(list, topic, std::move(payload), isretain, false);
}
int insertMqttMsgNodeToListHead(local_pub_list_t* list, const char* topic, std::string payload, int isretain) {
  return bus::insert(list, topic, std::move(payload), isretain, true);
}
int getTheMqttMsgNodeNumInList(local_pub_list_t* list) {
  if (!list) return -1;
  std::lock_guard lk(list->mu);
  return int(list->items.size());
}
int getTheMqttMsgInList(local_pub_list_t* list, local_pub_msg_t* des) {
  if (!list || !des) return -1;
  std::lock_guard lk(list->mu);
  if (list->items.empty()) return -1;
  *des = std::move(list->items.front());
  list->items.pop_front();
  return 0;
}

int get_data_from_config(const char* key, void* value, int len, int type) {
  if (!key || !value) {
    MQ_LOG("key or value is NULL!\n");
    return -1;
  }
  const std::string path = params::file_path();
  if (!files::exists(path)) {
    MQ_LOG("%s is not exist!\n", "kavo_params.json");
    return -1;
  }
  std::string head = params::read_head(path);
  if (head.empty()) {
    MQ_LOG("%s key read is fail from %s\n", key, path.c_str());
    return -1;
  }
  JsonPtr j(cJSON_Parse(head.c_str()));
  if (!j) {
    MQ_LOG("the kavo_config file haven't json data:%s\n", head.c_str());
    return -1;
  }
  cJSON* it = cJSON_GetObjectItemCaseSensitive(j.get(), key);
  if (!it) {
    MQ_LOG("%s key is not exist in %s\n", key, "kavo_params.json");
    return -1;
  }
  if (type == TYPE_NUMBER && cJSON_IsNumber(it)) {
    int32_t v = int32_t(it->valuedouble);
    memcpy(value, &v, sizeof v);
    return 0;
  }
  if (cJSON_IsString(it)) {
    snprintf(static_cast<char*>(value), size_t(len), "%s", it->valuestring);
    return 0;
  }
  return -1;
}

int local_mqtt_service(void) {
  mqttQueueMsgListInit(&bus::L().events);
  mqttQueueMsgListInit(&bus::L().statuses);
  char key[17] = {};
  while (get_data_from_config("randomkey", key, sizeof key, TYPE_STRING) != 0 || !key[0])
    platform::sleep_ms(1000);  // the identity layer writes it at first start
  char user[20] = "test", psw[64] = "507381";
  get_data_from_config("mqttUser", user, sizeof user, TYPE_STRING);
  get_data_from_config("mqttPsw", psw, sizeof psw, TYPE_STRING);
  {
    std::lock_guard lk(bus::L().cred_mu);
    bus::L().randomkey = key;
    bus::L().user = user;
    bus::L().password = psw;
  }
  MQ_LOG("randomkey is %s.......\n", key);
  bus::start_map_distribution();
  return bus::start_publisher_pool(10);
}

int mqtt_event_publish(const char* topic, const char* sendmessage, int, int isretain) {
  if (!topic || !*topic) {
    MQ_LOG("topic is null or topic len is too small,sendmessage is %s\n", sendmessage ? sendmessage : "(null)");
    return -1;
  }
  if (!sendmessage) {
    MQ_LOG("sendmessage is null\n");
    return -1;
  }
  auto* list = strstr(topic, "jsonStatus") ? &bus::L().statuses : &bus::L().events;
  return insertMqttMsgNodeToList(list, topic, sendmessage, isretain) != 0 ? -1 : 0;
}

int delete_mqtt_retain(const char* topic) { return mqtt_event_publish(topic, "", 0, 1); }

namespace kavo::bus {
namespace {

std::shared_ptr<MqttClient> current_client(Layer::Sub3& r, uint64_t* generation = nullptr) {
  std::lock_guard lk(r.mu);
  if (generation) *generation = r.generation;
  return r.client;
}

// Up to `steps` waits of 500 ms; a client whose attempt already ended is not
// polled faster than that.
bool wait_up(MqttClient& c, int steps) {
  for (int i = 0; i < steps; ++i) {
    const int64_t t0 = platform::mono_ms();
    if (c.wait_connected(500)) return true;
    const int64_t spent = platform::mono_ms() - t0;
    if (spent < 500) platform::sleep_ms(500 - spent);
  }
  return c.connected();
}

// After a reconnection, or on a rebuilt client, the broker may have lost the
// session: every filter of the id is subscribed again. Starts from what the
// subscriber saw when it had just subscribed.
void resubscribe_loop(std::weak_ptr<Layer::Sub3> weak, uint64_t seen_gen, int seen) {
  bool idle = false;
  for (;;) {
    if (!idle) platform::sleep_ms(1000);
    idle = false;
    auto r = weak.lock();
    if (!r) return;
    uint64_t gen;
    auto c = current_client(*r, &gen);
    if (!c || !c->connected()) continue;
    if (gen == seen_gen && c->connections() == seen) {
      // Up and subscribed: sleep until it reconnects or drops (a lost link
      // wakes it, so a client being rebuilt is not held here). The bound
      // lets a record that was let go end its watcher.
      r.reset();
      c->wait_connections_moved(seen, 10000);
      idle = true;
      continue;
    }
    if (gen != seen_gen) {  // a rebuilt client: subscribe everything once
      seen_gen = gen;
      seen = -1;
    }
    const int now = c->connections();
    if (now == seen) continue;
    seen = now;
    std::vector<std::string> all;
    {
      std::lock_guard lk(r->mu);
      all = r->filters;
    }
    c->subscribe_many(all, 2);
  }
}

}  // namespace
}  // namespace kavo::bus

int local_sub_topic_3(const char* clientid, const std::vector<std::string>& topics, int count, local_sub_cb_t cb) {
  if (!clientid || !cb) {
    MQ_LOG("clientid or callback is null\n");
    return -1;
  }
  auto& l = bus::L();
  std::shared_ptr<bus::Layer::Sub3> rec;
  std::shared_ptr<bus::MqttClient> c;
  {
    std::lock_guard lk(l.sub_lock);
    auto it = l.subs3.find(clientid);
    if (it == l.subs3.end()) {
      rec = std::make_shared<bus::Layer::Sub3>();
      rec->cb = cb;
      l.subs3[clientid] = rec;
      MQ_LOG("clientid is inserted  ---> [%s]\n", clientid);
    } else {
      rec = it->second;
    }
    std::weak_ptr<bus::Layer::Sub3> weak = rec;
    auto handler = [weak](const std::string& t, const std::string& p) {
      if (auto r = weak.lock()) {
        // A payload is logged up to 2 KiB, so a flood cannot fill the log.
        MQ_LOG("[%s] message payload: %s --> %.2048s\n", "local_sub_topic_3", t.c_str(), p.c_str());
        r->cb(t.c_str(), p.c_str());
      }
    };
    c = bus::current_client(*rec);
    // A client of this id that is on its way back gets its ten steps first.
    bool up = c && (c->connected() || bus::wait_up(*c, 10));
    while (!up) {
      if (c) MQ_LOG("local client is connecting......\n");
      {
        // Two clients of one id would throw each other off the broker: the
        // old one goes first (for good once its last user lets go).
        std::lock_guard rl(rec->mu);
        rec->client.reset();
      }
      c.reset();
      auto fresh = std::make_shared<bus::MqttClient>(clientid, bus::settings(5), handler);
      if (!fresh->created()) {
        platform::sleep_ms(3000);
        continue;
      }
      if (!bus::start_client([&] { return fresh->start_connect(); }, clientid, true)) continue;
      {
        std::lock_guard rl(rec->mu);
        rec->client = fresh;
        rec->generation++;
      }
      c = std::move(fresh);
      up = bus::wait_up(*c, 10);
    }
    MQ_LOG("clientid have been connected --> %s\n", clientid);
  }
  std::vector<std::string> filters(topics.begin(), topics.begin() + std::min<size_t>(size_t(count), topics.size()));
  {
    std::lock_guard lk(rec->mu);
    rec->filters.insert(rec->filters.end(), filters.begin(), filters.end());
  }
  for (;;) {
    while (c->subscribe_many(filters, 2) != MQTTASYNC_SUCCESS) platform::sleep_ms(500);
    bool ok = false;
    for (int step = 0; step < 10 && !ok; ++step) ok = c->wait_subscribed(500);
    if (ok) break;
  }
  MQ_LOG("clientid [%s] sub %d successfully --> :\n", clientid, count);
  for (auto& f : filters) MQ_LOG("%s\n", f.c_str());
  std::lock_guard wl(rec->mu);
  if (!rec->watched) {
    rec->watched = true;
    platform::start_thread(
        "sub3_resub", 256 * 1024,
        [weak = std::weak_ptr<bus::Layer::Sub3>(rec), gen = rec->generation, seen = c->connections()](std::stop_token) {
          bus::resubscribe_loop(weak, gen, seen);
        },
        true);
  }
  return count;
}
