/*
 * Messages from the local broker come in through local_env_receiver, which copies each one into a
 * queue bounded by byte cost. A single detached worker, started by kavo_uds_init, drains that
 * queue in order and hands each text to handle_message. handle_message splits it into glued JSON
 * objects; open_and_dispatch checks each envelope, picks its key with choose_key, decrypts it and
 * routes it through the prefix table installed by set_event_handle_map. Until a table is set,
 * dispatch matches nothing. env_receiver keeps a separate tail of bus copies, bounded by count, in
 * which the oldest entry gives way.
 */
#include "bus/receiver.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "bus/local_mqtt.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/util.h"
#include "model/registry.h"
#include "platform/immortal.h"
#include "platform/thread.h"

// Refusals reach the log under the local MQTT layer's bit (on by default);
// the progress of every message under the event bit, off unless asked for.
#define RX_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RX_TRACE(fmt, ...) KAVO_MLOG(LOGLEVEL_EVENT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {
namespace {

constexpr size_t kUdsRxMax = 256;  // nothing consumes the bus copies: keep a bounded tail

struct RxNode {
  std::string topic, text;
};

// A node's cost is its topic and text lengths plus 64; topic 20 and text 100 give 184. Push and
// pop must add and subtract the same cost, so bytes returns to zero when the queue drains.
size_t cost(const RxNode& n) { return n.topic.size() + n.text.size() + 64; }

// mu guards the queue, bytes, the counters and worker_started; table_mu guards only the handler
// table, so installing a table never waits on producers.
struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RxNode> items;  // local_mqtt_msg_list
  size_t bytes = 0;
  size_t dropped = 0;
  size_t dropped_run = 0;  // refusals since the queue last took a message
  size_t handled = 0;
  bool worker_started = false;

  std::mutex table_mu;
  // The table is not copied; the caller's array must outlive its use, since event_dispatch_handle
  // reads it after dropping table_mu.
  const event_handle_map_t* table = nullptr;
  size_t table_size = 0;

  queue_msg_list uds;  // uds_rx_msg_list
};

Receiver& R() {
  static platform::Immortal<Receiver> r;
  return r.get();
}

// Counts one refused message; only the first of a run is logged, so a flood
// costs one line.
void refuse(Receiver& r, const char* topic, const char* why) {
  // Called with mu held by local_env_receiver; dropped_run is reset there when a message is next
  // accepted.
  ++r.dropped;
  if (r.dropped_run++ == 0) RX_LOG("local_mqtt_msg_list %s, message on %.64s dropped\n", why, topic);
}

// One node is taken under the lock, and the lock is released before handle_message, so producers
// are never blocked by decryption or dispatch.
void* envt_rx_data_handler(void*) {
  auto& r = R();
  // Waits for work for the life of the process: the queue is its only input.
  for (;;) {
    RxNode n;
    {
      std::unique_lock lk(r.mu);
      r.cv.wait(lk, [&] { return !r.items.empty(); });
      n = std::move(r.items.front());
      r.items.pop_front();
      // The same cost as at the push, keeping bytes exact.
      r.bytes -= cost(n);
    }
    handle_message(n.topic, n.text);
    std::lock_guard lk(r.mu);
    ++r.handled;
  }
  return nullptr;
}

// The payload being dispatched on this thread and its decrypted text; text points into the
// plaintext buffer and is valid only during dispatch.
struct Dispatching {
  const cJSON* payload = nullptr;
  std::string_view text;
};
thread_local Dispatching t_dispatching;

// One envelope: checked, opened with the key its sender calls for, dispatched.
int open_and_dispatch(const char* topic, const char* data, size_t len) {
  if (!data || len == 0) {
    RX_LOG("evt_data  is null!\n");
    return -1;
  }
  JsonPtr env(cJSON_ParseWithLength(data, len));
  if (!cJSON_IsObject(env.get())) {
    RX_LOG("message sub push json is null!\n");
    return -1;
  }
  const cJSON* jcid = cJSON_GetObjectItemCaseSensitive(env.get(), "cid");
  const cJSON* jtcid = cJSON_GetObjectItemCaseSensitive(env.get(), "tcid");
  const cJSON* jpack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  // An envelope needs string cid, tcid and pack and a present "i"; a non-numeric "i" gets its own
  // refusal below.
  if (!cJSON_IsString(jcid) || !cJSON_IsString(jtcid) || !cJSON_IsString(jpack) || !ji) {
    RX_LOG("cid_json or tcid_json or pack_json or i_json is null!\n");
    return -1;
  }
  if (!cJSON_IsNumber(ji)) {
    RX_LOG(" i type is error!\n");
    return -1;
  }
  // Ids are MACs and hub ids (16 characters); past 32 they cannot name anyone.
  if (strlen(jcid->valuestring) > 32 || strlen(jtcid->valuestring) > 32) {
    RX_LOG("cid or tcid is too long!\n");
    return -1;
  }
  KeyChoice k = choose_key(topic, jcid->valuestring, jtcid->valuestring, ji->valuedouble == 0);
  // Only a key of exactly 16 characters is tried, so an unset key fails here as a decrypt error.
  auto plain = strlen(k.key) == 16 ? codec::packet_decrypt(k.key, jpack->valuestring) : std::nullopt;
  if (!plain) {
    RX_LOG(" aes decrypt error!\n");
    return -1;
  }
  JsonPtr payload(cJSON_ParseWithLength(plain->data(), plain->size()));
  if (!cJSON_IsObject(payload.get())) {
    RX_LOG("payload_json is null!\n");
    return -1;
  }
  std::string_view text(*plain);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  t_dispatching = {payload.get(), text};
  int rc = event_dispatch_handle(topic, payload.get());
  // Cleared after dispatch, so dispatched_text returns empty once this payload is freed.
  t_dispatching = {};
  if (rc == -1) RX_LOG("topic :%s ,handle result is failed\n", topic);
  return rc;
}

}  // namespace

namespace {

// The next object at or after *pos; false when none is left (an unbalanced
// tail included).
bool next_glued(std::string_view text, size_t* pos, std::string_view* piece) {
  // Text before the first '{' is skipped, and only braces are counted. Example:
  // "x{\"a\":1}{\"b\":{\"c\":2}}" yields "{\"a\":1}" and then the second object.
  size_t start = text.find('{', *pos);
  if (start == std::string_view::npos) return false;
  size_t depth = 0;
  for (size_t q = start; q < text.size(); ++q) {
    if (text[q] == '{') {
      ++depth;
    } else if (text[q] == '}' && --depth == 0) {
      *piece = text.substr(start, q - start + 1);
      *pos = q + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string_view> split_glued(std::string_view text, size_t max_objects) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  std::string_view piece;
  while (out.size() < max_objects && next_glued(text, &pos, &piece)) out.push_back(piece);
  return out;
}

std::vector<std::string> master_control_filters() {
  std::vector<std::string> f = {
      "devInfoHttp/#",       "roomInfoHttp/#",  "store4massage/event/#", "/jsonStatus/#",      "/online",
      "/key",                "mqtt/connect",    "/parameter",            "/jsonRequest/#",     "/notice/#",
      "room/set/#",          "Timer/set/#",     "scene/set/#",           "/host",              "/fastcon/pair",
      "opGateway/info",      "opGateway/tokens", "opDevices/update/#",   "/binStatus/#",       "/jsonResponse/#",
      "scene/broadcast",     "/linkpad2/scenebroadcast", "soUpdate",     "delDevInfoHttp/#",   "checkDevHttp",
      "syncPersistentHttp",  "activationHttp",  "switchBindPush",        "/notice",            "/jsonResponse/#",
      "scene/bind/resp",     "scene/unbind/resp", "/appInsInfo",         "restore/cloud/touch", "host/info/request",
  };
  // Three per-home filters are appended to the fixed list, for example "TimerInfo/H1" and
  // "/hb/H1/#".
  const std::string home = product_get_mac_str();
  char buf[96];
  snprintf(buf, sizeof buf, "%s/%s", "TimerInfo", home.c_str());
  f.push_back(buf);
  snprintf(buf, sizeof buf, "%s/%s/#", "/hb", home.c_str());
  f.push_back(buf);
  snprintf(buf, sizeof buf, "%s/%s/#", "/fakeStatus", home.c_str());
  f.push_back(buf);
  return f;
}

void set_event_handle_map(const event_handle_map_t* table, size_t count) {
  auto& r = R();
  std::lock_guard lk(r.table_mu);
  r.table = table;
  // count is ignored for a null table, so clearing leaves a size of zero.
  r.table_size = table ? count : 0;
}

bool event_handle_map_set() {
  std::lock_guard lk(R().table_mu);
  return R().table != nullptr;
}

KeyChoice choose_key(const char* topic, const char* cid, const char* tcid, bool i_zero) {
  // One copy of the identity under one lock: hub id, home MAC and keys agree.
  kavo_dev_info_t id;
  product_get_info(&id);
  const char* sender = cid ? cid : "";
  bool host = false, home_flag = false;
  subdev_ref dev;
  // The sender is classed first: host MAC, home MAC, registered device, or, when none of these
  // match, by topic. An unknown sender on a jsonStatus topic counts as home when a home key is set
  // and as host otherwise.
  if (*sender && strcmp(sender, id.host_mac_str) == 0) {
    RX_TRACE("from host\n");
    host = true;
  } else if (*sender && strcmp(sender, id.home_mac_str) == 0) {
    RX_TRACE("from home host\n");
    home_flag = true;
  } else if ((dev = registry::get(sender))) {
  } else if (topic && strstr(topic, "jsonStatus")) {
    if (id.home_key[0]) {
      RX_TRACE("anathors ,from home host\n");
      home_flag = true;
    } else {
      RX_TRACE("anathors ,from  host\n");
      host = true;
    }
  } else {
    RX_TRACE("It's not jsonStatus ,from  host\n");
    host = true;
  }
  KeyChoice k;
  // "/jsonRequest" topics use the key of the device that tcid names; without one they use the
  // random key when i is 0 and the default key otherwise.
  if (topic && strncmp(topic, "/jsonRequest", strlen("/jsonRequest")) == 0) {
    // Commands to a device are sealed with the device's own key.
    if (auto target = tcid ? registry::get(tcid) : nullptr) {
      k.source = KeyChoice::kDevice;
      snprintf(k.key, sizeof k.key, "%s", target->key);
    } else if (i_zero) {
      k.source = KeyChoice::kHost;
      snprintf(k.key, sizeof k.key, "%s", id.random_key);
    } else {
      k.source = KeyChoice::kDefault;
      snprintf(k.key, sizeof k.key, "%s", id.default_key);
    }
    return k;
  }
  // Elsewhere a non-zero i always selects the default key. The device branch is reached only when
  // the registry matched, the one class that sets neither flag, so dev is non-null there.
  if (!i_zero) {
    k.source = KeyChoice::kDefault;
    snprintf(k.key, sizeof k.key, "%s", id.default_key);
  } else if (host) {
    k.source = KeyChoice::kHost;
    snprintf(k.key, sizeof k.key, "%s", id.random_key);
    RX_TRACE("use host key %s\n", k.key);
  } else if (home_flag) {
    k.source = KeyChoice::kHome;
    snprintf(k.key, sizeof k.key, "%s", id.home_key);
    RX_TRACE("use home  host key %s\n", k.key);
  } else {
    k.source = KeyChoice::kDevice;
    snprintf(k.key, sizeof k.key, "%s", dev->key);
    RX_TRACE("use others key %s\n", k.key);
  }
  return k;
}

void handle_message(const std::string& topic, std::string_view text) {
  size_t pos = 0, n = 0;
  std::string_view obj;
  while (next_glued(text, &pos, &obj)) {
    // Each object is opened and dispatched on its own, and a failure does not stop the rest; the
    // object past kGluedObjectsMax and all later ones are dropped.
    if (++n > kGluedObjectsMax) {
      RX_LOG("more than %zu objects glued on %.64s, the rest dropped\n", kGluedObjectsMax, topic.c_str());
      break;
    }
    open_and_dispatch(topic.c_str(), obj.data(), obj.size());
  }
  RX_TRACE("json package analytic done!\n");
}

std::string_view dispatched_text(const cJSON* payload) {
  // The text is returned only for the payload currently being dispatched on the calling thread;
  // any other pointer gets an empty view.
  return payload && payload == t_dispatching.payload ? t_dispatching.text : std::string_view();
}

RxStats rx_stats() {
  auto& r = R();
  std::lock_guard lk(r.mu);
  return RxStats{r.items.size(), r.bytes, r.dropped, r.handled, r.worker_started};
}

queue_msg_list& uds_rx_list() { return R().uds; }

// The queue, counters, bus copies and table are cleared, but the worker keeps running and
// worker_started stays set.
void receiver_reset() {
  auto& r = R();
  {
    std::lock_guard lk(r.mu);
    r.items.clear();
    r.bytes = r.dropped = r.dropped_run = r.handled = 0;
  }
  clearQueueMsgList(&r.uds);
  set_event_handle_map(nullptr, 0);
}

}  // namespace kavo::bus

using kavo::bus::R;

void local_env_receiver(const char* topic, const char* evt_data) {
  if (!topic || !evt_data) {
    RX_LOG("topic or evt_data is null\n");
    return;
  }
  auto& r = R();
  // strnlen stops one past the limit, so an oversized message is detected without reading all of
  // it.
  const size_t len = strnlen(evt_data, kavo::bus::kRxMessageMax + 1);
  std::lock_guard lk(r.mu);
  if (len > kavo::bus::kRxMessageMax) {
    kavo::bus::refuse(r, topic, "takes no message this long");
    return;
  }
  kavo::bus::RxNode n{topic, std::string(evt_data, len)};
  // A full queue refuses the new message and keeps the queued ones.
  if (r.bytes + kavo::bus::cost(n) > kavo::bus::kRxQueueBytes) {
    kavo::bus::refuse(r, topic, "is full");
    return;
  }
  if (r.dropped_run) {
    RX_LOG("local_mqtt_msg_list takes messages again, %zu dropped meanwhile\n", r.dropped_run);
    r.dropped_run = 0;
  }
  r.bytes += kavo::bus::cost(n);
  // The worker waits only on an empty queue: waking it again for each message
  // of a burst would cost a context switch apiece.
  const bool was_empty = r.items.empty();
  r.items.push_back(std::move(n));
  if (was_empty) r.cv.notify_one();
}

void env_receiver(const char* data, size_t len) {
  if (!data || len == 0 || len > kavo::bus::kRxMessageMax) {
    RX_LOG("data is null or too long\n");
    return;
  }
  auto& l = R().uds;
  // Bounded by count: at kUdsRxMax entries the oldest is dropped before the new one is inserted.
  if (getTheQueMsgNodeNumInList(&l) >= int(kavo::bus::kUdsRxMax)) {
    std::string old;
    kavo::bus::pop_front(&l, &old);  // the oldest goes, nobody reads them
  }
  insertQueMsgLengToList(&l, data, long(len));
}

int envt_subscribe_data_handle(const char* topic, const char* evt_data) {
  // The synchronous path, bypassing the queue; no more than kMaxJsonText characters of evt_data
  // are read.
  return kavo::bus::open_and_dispatch(topic, evt_data, evt_data ? strnlen(evt_data, kavo::kMaxJsonText) : 0);
}

int event_dispatch_handle(const char* topic, const cJSON* j_payload) {
  if (!topic) {
    RX_LOG("topic  is null!\n");
    return -1;
  }
  const event_handle_map_t* table;
  size_t n;
  {
    std::lock_guard lk(R().table_mu);
    table = R().table;
    n = R().table_size;
  }
  for (size_t i = 0; i < n; ++i) {
    size_t plen = strnlen(table[i].topic, sizeof table[i].topic);
    // The first entry whose topic is a prefix wins, so table order matters: with "/notice" listed
    // before "/notice/", the topic "/notice/AB" reaches "/notice". Entries with an empty topic are
    // skipped, and a matched entry without a handler gives -1.
    if (plen && strncmp(topic, table[i].topic, plen) == 0) return table[i].handler ? table[i].handler(topic, j_payload) : -1;
  }
  RX_LOG("topic can't paired\n");
  return -1;
}

int kavo_uds_init(void) {
  auto& r = R();
  {
    std::lock_guard lk(r.mu);
    r.items.clear();
    r.bytes = 0;
    // Every call empties the queue; the worker and the bus list are set up only on the first call.
    if (r.worker_started) return 0;
    r.worker_started = true;
  }
  queueMsgListInit(&r.uds);
  if (kavo_pthread_create_detach(nullptr, nullptr, kavo::bus::envt_rx_data_handler, nullptr, "envt_rx_data_handler") != 0) {
    std::lock_guard lk(r.mu);
    // After a failed thread start the flag is cleared, so a later call tries again.
    r.worker_started = false;
    return -1;
  }
  return 0;
}

int master_control_sub_service(void) {
  auto filters = kavo::bus::master_control_filters();
  int rc = local_sub_topic_3("master_control", filters, int(filters.size()),
                             [](const char* topic, const char* payload) { local_env_receiver(topic, payload); });
  // Every message on the filters goes to local_env_receiver; any negative result becomes -1.
  return rc < 0 ? -1 : 0;
}

int kavo_local_mqtt_sub(void) {
  int rc = -1;
  auto t = kavo::platform::start_thread(
      "master_control", 256 * 1024, [&rc](std::stop_token) { rc = master_control_sub_service(); }, false);
  if (!t.started()) {
    KAVO_LOGW("create %s thread failed!!!\n\n", "master_control_sub_service");
    return -1;
  }
  // join makes the call synchronous, so rc, captured by reference, is set before it is returned.
  t.join();
  return rc;
}
