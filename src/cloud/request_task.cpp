/*
 * Queues requests from the hub's links and handles them one at a time on a single detached thread.
 * kavo_request_queue_send copies a request into a deque bounded in bytes, and recv_for pops it
 * under the same mutex; request_handle_task drains the queue until the restore status is set, then
 * stops the socket layer. handle_one resolves the target record and key from the envelope or the
 * send context, decrypts, passes the text to request_handle, picks the MQTT topic, encrypts the
 * response and writes it back. device_handle_create starts the task once, starts the event loop
 * when a handler was set, and starts the heartbeat timer that marks devices on- or off-line.
 */
#include "cloud/request_task.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "cloud/envelope.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/links.h"
#include "platform/config.h"
#include "platform/immortal.h"

using namespace kavo;

namespace kavo::request {
namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<request_type_t> items;
  size_t bytes = 0;
  // In cost() units: 163840 holds, for example, 1280 requests with empty text at 128 each.
  size_t capacity = 163840;
  bool task_started = false;
  std::function<std::string(const std::string&)> scene_tag;
  // Atomic so set_event_handler and device_handle_create need not take mu.
  std::atomic<int (*)(uint32_t, void*)> event_handler{nullptr};
};

Queue& Q() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<Queue> q;
  return q.get();
}

// What one queued request costs against the capacity: its text plus the
// fixed message of the board's queue.
size_t cost(const request_type_t& r) { return r.data.size() + 128; }

// The hub's own record, for BLE and internal sends.
kavo_subdev_list_t hub_record() {
  // Carries the random key, which the BLE paths use to decrypt and encrypt.
  kavo_subdev_list_t r;
  snprintf(r.mac, sizeof r.mac, "%s", product_get_host_mac_str().c_str());
  r.dev_type = DEV_TYPE_HOST;
  r.online = 1;
  snprintf(r.key, sizeof r.key, "%s", product_get_random_key().c_str());
  return r;
}

}  // namespace

void set_event_handler(int (*handler)(uint32_t event, void* ctx)) { Q().event_handler = handler; }
bool event_handler_set() { return Q().event_handler.load() != nullptr; }
bool scene_tag_set() {
  std::lock_guard lk(Q().mu);
  return bool(Q().scene_tag);
}

void set_scene_tag(std::function<std::string(const std::string& response)> fn) {
  std::lock_guard lk(Q().mu);
  Q().scene_tag = std::move(fn);
}

void set_queue_capacity(size_t bytes) {
  std::lock_guard lk(Q().mu);
  Q().capacity = bytes;
}

size_t queued(void) {
  std::lock_guard lk(Q().mu);
  return Q().items.size();
}

bool recv_for(request_type_t* req, int timeout_ms) {
  auto& q = Q();
  std::unique_lock lk(q.mu);
  // On time-out false is returned and *req is left untouched.
  if (!q.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !q.items.empty(); })) return false;
  *req = std::move(q.items.front());
  q.items.pop_front();
  // cost() is taken from the moved-into *req, whose text has the same size as the queued copy.
  q.bytes -= cost(*req);
  return true;
}

// Capacity, the event handler and the started flag are kept.
void reset() {
  std::lock_guard lk(Q().mu);
  Q().items.clear();
  Q().bytes = 0;
  Q().scene_tag = nullptr;
}

void handle_one(request_type_t& req) {
  const std::string home = product_get_mac_str();
  const std::string hub = product_get_host_mac_str();
  dev_socket_t sock = req.sockinfo;
  const connect_type_t link = sock.type;
  KAVO_LOGI("Root receive, data_type: %d, conn_type: %d, size: %zu, data: %s\n", req.data_type, link,
            req.data.size(), req.data.c_str());
  kavo_subdev_list_t target;
  bool registered = false;
  aes_key_t key_type = AES_KEY_TYPE_NONE;
  std::string text, reply_tcid, sender;
  uint32_t msgId = 0;

  // Envelope failures are dropped without a reply.
  if (req.data_type == DATA_TYPE_NEED_PARSE) {
    auto env = parse_envelope(req.data, link, home);
    if (!env) return;
    key_type = env->key_type;
    text = env->text;
    sender = reply_tcid = env->cid;
    msgId = env->msgId;
    std::optional<kavo_subdev_list_t> found;
    // Unencrypted requests take the sender's context record, or an empty record when there is
    // none.
    if (key_type == AES_KEY_TYPE_NONE) {
      if (req.ctx_dev) {
        found = *req.ctx_dev;
      } else {
        KAVO_LOGI("request_type.ctx is NULL!\n");
        found = kavo_subdev_list_t{};
      }
    } else if (link == SOCKET_CONNECT_TYPE_MQTT) {
      // MQTT: a context MAC naming the home or the hub gets a host record with the home key,
      // another MAC is looked up in the registry, and no MAC means the whole home with
      // DEV_TYPE_NONE.
      if (!req.ctx_mac.empty() && (req.ctx_mac == home || req.ctx_mac == hub)) {
        kavo_subdev_list_t h;
        snprintf(h.mac, sizeof h.mac, "%s", req.ctx_mac.c_str());
        h.dev_type = DEV_TYPE_HOST;
        h.online = 1;
        snprintf(h.key, sizeof h.key, "%s", product_get_home_key().c_str());
        KAVO_LOGI("MQTT request , target is host : %s\n", h.mac);
        found = h;
      } else if (!req.ctx_mac.empty()) {
        KAVO_LOGI("MQTT request , target is devices mac:%s\n", req.ctx_mac.c_str());
        found = registry::copy_of(req.ctx_mac.c_str());
        registered = found.has_value();
      } else {
        kavo_subdev_list_t h;
        h.dev_type = DEV_TYPE_NONE;
        snprintf(h.key, sizeof h.key, "%s", product_get_home_key().c_str());
        KAVO_LOGI("MQTT request , target is home host\n");
        found = h;
      }
    } else if (link == SOCKET_CONNECT_TYPE_BLE) {
      found = hub_record();
    } else {
      // Other links look the sender up by the envelope's cid.
      found = registry::copy_of(env->cid.c_str());
      registered = found.has_value();
    }
    // An unregistered sender is refused when it used the random key or came over MQTT; otherwise
    // it gets a blank record named by its cid, so default-key requests from unbound devices are
    // still handled.
    if (!found) {
      KAVO_LOGW("'%s' device may not be bound. It needs to be bound.\n", env->cid.c_str());
      if (key_type == AES_KEY_TYPE_RANDOM) {
        KAVO_LOGW("Unbound device cannot be decrypted with private key!\n");
        return;
      }
      if (link == SOCKET_CONNECT_TYPE_MQTT) {
        KAVO_LOGW("Unbound device cannot be controlled through mqtt!\n");
        return;
      }
      kavo_subdev_list_t scratch;
      snprintf(scratch.mac, sizeof scratch.mac, "%s", env->cid.c_str());
      found = scratch;
    }
    target = *found;
    // The msgId and socket are stored in the target and, for registered devices, in the registry,
    // so later sends to that device reach the same socket; a TCP fd is also bound to the MAC.
    if (link != SOCKET_CONNECT_TYPE_MQTT) {
      target.msgId = msgId;
      target.dev_socket = sock;
      if (registered)
        registry::update(target.mac, [&](kavo_subdev_list_t& r) {
          r.msgId = msgId;
          r.dev_socket = sock;
        });
      if (link == SOCKET_CONNECT_TYPE_TCP && registered)
        kavo_subdev_tcp_link_dev_bind(&links::tcp_links(), sock.fd, target.mac);
    }
    if (key_type != AES_KEY_TYPE_NONE) {
      std::string key;
      // Non-random keys use the default key; the random key comes from the home over MQTT, from
      // the hub over BLE, and from the device's own record elsewhere.
      if (key_type != AES_KEY_TYPE_RANDOM)
        key = product_get_default_key();
      else if (link == SOCKET_CONNECT_TYPE_MQTT)
        key = product_get_home_key();
      else if (link == SOCKET_CONNECT_TYPE_BLE)
        key = product_get_random_key();
      else
        key = target.key;
      // A key that is not 16 bytes counts as a failed decryption.
      auto plain = key.size() == 16 ? codec::packet_decrypt(key, text) : std::nullopt;
      if (!plain) {
        KAVO_LOGW("kavo_aes_decrypt\n");
        return;
      }
      text = std::move(*plain);
    }
    KAVO_LOGI("request, size: %zu, type: %d, data: %.*s\n", text.size(), key_type, int(text.size()), text.c_str());
  } else if (req.data_type == DATA_TYPE_ONLY_SEND) {
    text = req.data;
    if (link == SOCKET_CONNECT_TYPE_BLE) {
      target = hub_record();
    } else if (req.ctx_dev) {
      target = *req.ctx_dev;
      KAVO_LOGI("subdev_info->dev_socket.type -> %d; %d\n", target.dev_socket.type, link);
    } else {
      KAVO_LOGI("request_type.ctx is NULL!\n");
    }
    // Broadcast and multicast replies carry no tcid; other non-MQTT sends with a context take the
    // tcid and socket from the device record, replacing the -1 fd set by kavo_send_packet.
    if (link == SOCKET_CONNECT_TYPE_BROADCAST || link == SOCKET_CONNECT_TYPE_MULTICAST) {
      reply_tcid.clear();
    } else if (link != SOCKET_CONNECT_TYPE_MQTT && req.ctx_dev) {
      reply_tcid = target.mac;
      sock = target.dev_socket;
    }
    msgId = target.msgId;
  } else {
    KAVO_LOGW("request_data.data_type is error! type -> %d\n", req.data_type);
    return;
  }

  request_data_t rd;
  rd.req_data = text;
  rd.req_size = text.size();
  rd.data_type = req.data_type;
  rd.cid = sender;
  rd.sockinfo = &sock;
  int rc = request_handle(&rd, key_type, &target);
  if (rc != 0) {
    KAVO_LOGW("<%d> request_handle\n", rc);
    return;
  }
  // request_handle leaving an empty response means nothing is written.
  if (rd.rsp_size == 0) {
    KAVO_LOGW("unnecessary response!\n");
    return;
  }
  if (sock.type == SOCKET_CONNECT_TYPE_MQTT) {
    memset(sock.topic, 0, sizeof sock.topic);
    std::string id = target.mac;
    // A 14-character FASTCON MAC is cut to 12 for the topic.
    if (target.dev_type == DEV_TYPE_FASTCON && id.size() == 14) id.resize(12);
    auto response_topic = [&] {
      if (!id.empty())
        snprintf(sock.topic, sizeof sock.topic, "response/%s/%s", home.c_str(), id.c_str());
      else
        snprintf(sock.topic, sizeof sock.topic, "response/%s", home.c_str());
    };
    JsonPtr j(cJSON_Parse(text.c_str()));
    const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
    // The topic follows the request text, not the response: JSON whose "t" is not "connect" goes
    // to response/<home>/<id>, "t":"connect" to connect/<home> with tcid "0", the literal
    // "jsonStatus_mqtt" to jsonStatus, any other text to response.
    if (j && !(t && !strcmp(t, "connect"))) {
      response_topic();
    } else if (j) {
      snprintf(sock.topic, sizeof sock.topic, "connect/%s", home.c_str());
      reply_tcid = "0";
    } else if (text == "jsonStatus_mqtt") {
      if (!id.empty())
        snprintf(sock.topic, sizeof sock.topic, "jsonStatus/%s/%s", home.c_str(), id.c_str());
      else
        snprintf(sock.topic, sizeof sock.topic, "jsonStatus/%s", home.c_str());
      reply_tcid = "0";
    } else {
      response_topic();
    }
  }
  KAVO_LOGI("response, size: %zu, type: %d, data: %.*s\n", rd.rsp_size, rd.rsp_key, int(rd.rsp_size),
            rd.rsp_data.c_str());
  std::string out;
  if (rd.rsp_key != AES_KEY_TYPE_NONE) {
    std::string key;
    // Random-key replies use the hub's random key for multicast and for MQTT to power gateways or
    // central controllers, the device's key otherwise.
    if (rd.rsp_key != AES_KEY_TYPE_RANDOM) {
      key = product_get_default_key();
    } else if (sock.type == SOCKET_CONNECT_TYPE_MULTICAST ||
               (sock.type == SOCKET_CONNECT_TYPE_MQTT &&
                (target.dev_type == DEV_TYPE_PWRGATEWAY || target.dev_type == DEV_TYPE_CENTCTRL))) {
      key = product_get_random_key();
    } else {
      key = target.key;
    }
    auto pack = key.size() == 16 ? codec::packet_encrypt(key, rd.rsp_data) : std::nullopt;
    if (!pack) {
      KAVO_LOGW("kavo_aes_encrypt is fail!\n");
      return;
    }
    Reply r;
    r.rsp_key = rd.rsp_key;
    r.pack = std::move(*pack);
    r.cid = home;
    r.tcid = reply_tcid;
    r.msgId = msgId;
    // Only UDP replies to UDP-type devices carry the hub's net status.
    if (sock.type == SOCKET_CONNECT_TYPE_UDP && target.dev_type == DEV_TYPE_UDP) r.enNet = product_get_net_status() ? 1 : 0;
    if (sock.type == SOCKET_CONNECT_TYPE_MQTT) {
      std::function<std::string(const std::string&)> tag;
      {
        // The tag is copied under the lock and called outside it, so a tag that takes Q().mu
        // cannot deadlock on this non-recursive mutex.
        std::lock_guard lk(Q().mu);
        tag = Q().scene_tag;
      }
      if (tag) r.extras_json = tag(rd.rsp_data);
    }
    out = build_reply(r, sock.type);
  } else {
    // Unencrypted responses are written as they are, without an envelope.
    out = rd.rsp_data;
  }
  if (socket_connect_write(&sock, out.c_str(), out.size(), target.mac) != 0)
    KAVO_LOGW("<%d> request_httpd_write\n", -1);
}

}  // namespace kavo::request

using request::Q;

int kavo_request_queue_send(const request_type_t* req) {
  if (!req) return -1;
  auto& q = Q();
  std::lock_guard lk(q.mu);
  // A full queue refuses the request at once rather than waiting.
  if (q.bytes + request::cost(*req) > q.capacity) {
    KAVO_LOGW("request_read_queue send is failed! ret = %d\n", -1);
    return -1;
  }
  q.items.push_back(*req);
  // Only the queued copy gets its size field set; the caller's request is left as it was.
  q.items.back().size = uint32_t(req->data.size());
  q.bytes += request::cost(*req);
  q.cv.notify_one();
  return 0;
}

int kavo_request_queue_recv(request_type_t* req) {
  if (!req) {
    KAVO_LOGW("request_read_queue receive is failed! ret = %d\n", -1);
    return -1;
  }
  // Waits in 1 s steps with no end, so a non-null call only returns 0.
  while (!request::recv_for(req, 1000)) {
  }
  return 0;
}

int kavo_send_packet(const char* word, connect_type_t linkType, subdev_ref ctx) {
  request_type_t r;
  r.data_type = DATA_TYPE_ONLY_SEND;
  // A null word queues an empty text.
  r.data = word ? word : "";
  r.sockinfo.fd = -1;
  r.sockinfo.type = linkType;
  r.ctx_dev = std::move(ctx);
  if (kavo_request_queue_send(&r) != 0) {
    KAVO_LOGW("kavo_send_packet queue send is fail!\n");
    return -1;
  }
  return 0;
}

namespace {
void* request_handle_task(void*) {
  KAVO_LOGI("request_handle is running\n");
  // The restore status is rechecked after each request or after 10 s without one.
  while (!product_get_resotre_status()) {
    request_type_t req;
    // Requests wake it; the restore flag is looked at every 10 s.
    if (!request::recv_for(&req, 10000)) continue;
    request::handle_one(req);
  }
  KAVO_LOGW("gateway_read_task is exit\n");
  socket_connect_stop();
  return nullptr;
}
}  // namespace

void hb_timeout_timer_cb(void*) { kavo::request::hb_timeout_check(kavo_get_ticks()); }

// Only UDP, power-gateway, Wi-Fi, gateway and central-control records are checked. With now 5000,
// hb_ticks 4000 and a limit of 1500, 1000 <= 1500 keeps the device on-line. An hb_ticks of -1 is
// left untouched.
int kavo::request::hb_timeout_check(long now) {
  KAVO_LOGI("currticks -> %ld\n", now);
  const long limit = platform::config_get_int("hb_timeout_ticks");
  int changes = 0;
  auto host = product_get_host_list();
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    auto& d = *host.subList[i];
    dev_type_t t = d.dev_type;
    if (t != DEV_TYPE_UDP && t != DEV_TYPE_PWRGATEWAY && t != DEV_TYPE_WIFI && t != DEV_TYPE_GATEWAY &&
        t != DEV_TYPE_CENTCTRL)
      continue;
    registry::update(d.mac, [&](kavo_subdev_list_t& r) {
      if (r.hb_ticks == (unsigned long)-1) return;
      bool alive = now - long(r.hb_ticks) <= limit;
      if (alive && !r.online) {
        r.online = 1;
        ++changes;
      } else if (!alive && r.online) {
        r.online = 0;
        ++changes;
        KAVO_LOGW("dev '%s' is hb timeout, set off-line!\n", r.mac);
      }
    });
  }
  // A single upload event is sent however many records changed.
  if (changes) kavo_event_loop_send(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);
  return changes;
}

int device_handle_create(void) {
  {
    // The flag is set under the mutex, so concurrent calls start one task; the event loop and
    // timer steps below run on every call.
    std::lock_guard lk(Q().mu);
    if (!Q().task_started) {
      if (kavo_pthread_create_detach(nullptr, nullptr, request_handle_task, nullptr, "request_handle_task") != 0)
        return -1;
      Q().task_started = true;
    }
  }
  if (auto* handler = request::Q().event_handler.load())
    kavo_event_loop_init(handler);
  else
    KAVO_LOGW("event loop not started: no handler\n");
  // The period is the "hb_timeout_ms" configuration value.
  kavo_timer_t id = kavo_timer_create("hb_timeout", hb_timeout_timer_cb, platform::config_get_int("hb_timeout_ms"),
                                     nullptr, 1);
  if (id < 0) {
    KAVO_LOGW("hb_timeout timer is fail!\n");
    return -1;
  }
  KAVO_LOGI("hb_timeout timer is success, id : %d\n", id);
  KAVO_LOGI("device_handle_create is success!\n");
  return 0;
}
