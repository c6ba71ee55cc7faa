// Device timers from the app: add, change and delete, each answered on the
// bus and followed by the new timer list.
#include <strings.h>

#include <cstring>

#include "bus/event_msg.h"
#include "bus/publish.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "model/mid_config.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Chosen from the packet's t.
enum class Op { add, update, remove };

// The result of the timer list, or -1 with a log line while it is not built.
template <class Fn, class... Args>
int call_timers(const Fn& fn, Args... args) {
  // A missing hook becomes -1, which the app then receives as r.
  if (!fn) {
    not_built("device timer list");
    return -1;
  }
  return fn(args...);
}

}  // namespace

int handle_time(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  const char* t = str(root, "t");
  Op op;
  // t is matched without regard to case.
  if (t && !strcasecmp(t, "AddTiming"))
    op = Op::add;
  else if (t && !strcasecmp(t, "UpdateTiming"))
    op = Op::update;
  else if (t && !strcasecmp(t, "DeleteTiming"))
    op = Op::remove;
  else {
    KAVO_LOGW("t is illegel,%s\n", t ? t : "(null)");
    return -1;
  }
  const char* mac = str(root, "mac");
  cJSON* tid = int_in(root, "timeid", INT32_MIN, INT32_MAX);
  if (!device_id_ok(mac) || !tid) {
    KAVO_LOGW("timer packet have not 'mac' or 'timeid' key, or its type is err!\n");
    return -1;
  }
  cJSON* mday = nullptr;
  cJSON* hour = nullptr;
  cJSON* min = nullptr;
  cJSON* enable = nullptr;
  std::string action;
  // A value out of range is refused with an answer (r -1), so the app learns
  // of it; only a packet missing its keys goes unanswered.
  bool refused = false;
  // A delete needs only mac and timeid.
  if (op != Op::remove) {
    mday = int_in(root, "mday", INT32_MIN, INT32_MAX);
    hour = int_in(root, "hour", INT32_MIN, INT32_MAX);
    min = int_in(root, "min", INT32_MIN, INT32_MAX);
    enable = int_in(root, "enable", INT32_MIN, INT32_MAX);
    cJSON* act = cJSON_GetObjectItemCaseSensitive(root, "action");
    if (!mday || !hour || !min || !enable) {
      KAVO_LOGW("timer packet have not 'mday', 'hour', 'min' or 'enable' key, or its type is err!\n");
      return -1;
    }
    // action must be an object holding opt and p arrays. It is carried to the hooks as its JSON
    // text.
    if (!cJSON_IsObject(act) || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(act, "opt")) ||
        !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(act, "p"))) {
      KAVO_LOGW("timer packet have not 'action' with 'opt' and 'p'!\n");
      return -1;
    }
    action = text_of(act);
    // mday must be in 0..127, so 128 is refused. hour must be in 0..23, min in 0..59 and enable in
    // 0..1.
    if (mday->valueint < 0 || mday->valueint >= 128) {
      KAVO_LOGW("pday is illegal\n");
      refused = true;
    } else if (hour->valueint < 0 || hour->valueint > 23 || min->valueint < 0 || min->valueint > 59 ||
               enable->valueint < 0 || enable->valueint > 1) {
      KAVO_LOGW("timer time is illegal, hour:%d min:%d enable:%d\n", hour->valueint, min->valueint,
                enable->valueint);
      refused = true;
    } else if (action.size() >= KAVO_SUBDEV_DATA_SIZE) {
      KAVO_LOGW("timer action is too long:%zu\n", action.size());
      refused = true;
    }
  }
  auto dev = registry::copy_of(mac);
  // multi is 1 only for a registered DEV_TYPE_CENTCTRL device; an unknown mac gives 0.
  const int multi = dev && dev->dev_type == DEV_TYPE_CENTCTRL ? 1 : 0;
  auto h = hooks();
  int r = -1;
  // On a refusal no hook runs and r stays -1.
  if (!refused) switch (op) {
    case Op::add: {
      // The limit comes from the device's mid. An unregistered mac passes -1.
      int max = dev ? devices::mid_config_timers_max(dev->mid) : -1;
      r = call_timers(h.timer_node_add, mac, tid->valueint, mday->valueint, hour->valueint, min->valueint,
                      enable->valueint, action.c_str(), multi, max);
      break;
    }
    case Op::update:
      r = call_timers(h.timer_node_modify, mac, tid->valueint, mday->valueint, hour->valueint, min->valueint,
                      enable->valueint, action.c_str(), multi);
      break;
    case Op::remove:
      r = call_timers(h.timer_app_delete, mac, tid->valueint, multi);
      break;
  }
  JsonPtr res(cJSON_CreateObject());
  cJSON_AddStringToObject(res.get(), "t", "tres");
  cJSON_AddNumberToObject(res.get(), "r", r);
  cJSON_AddNumberToObject(res.get(), "timeid", tid->valueint);
  cJSON_AddStringToObject(res.get(), "mac", mac);
  const std::string hub = product_get_host_mac_str();
  // The bus answer is wrapped in an event payload and package and sent to TimerRsp/<hub>/<mac>
  // with no key. If packaging fails, no answer is sent.
  if (req->sockinfo && req->sockinfo->type == SOCKET_CONNECT_TYPE_UDS) {
    // Asked on the bus: answered there, sealed as the bus seals its events.
    JsonPtr payload(event_msg_payload_aseemble(hub.c_str(), mac, dev ? dev->mid : "", cJSON_Duplicate(res.get(), 1)));
    JsonPtr pkg(event_msg_package_aseemble(hub.c_str(), 0, mac, 0, text_of(payload.get()).c_str()));
    if (pkg) {
      snprintf(req->sockinfo->topic, sizeof req->sockinfo->topic, "TimerRsp/%s/%s", hub.c_str(), mac);
      reply(req, text_of(pkg.get()), AES_KEY_TYPE_NONE);
    }
  } else {
    reply(req, text_of(res.get()), AES_KEY_TYPE_RANDOM);
  }
  if (refused) return 0;  // nothing changed, nothing to broadcast
  // Once a hook has been called, even one that failed, the original request is broadcast and the
  // timer list is posted if it is not empty.
  event_post(KAVO_EVENT_TIMER_BROADCAST, event_context(req->req_data));
  std::string list = h.timer_app_list ? h.timer_app_list() : std::string();
  if (!list.empty()) event_post(KAVO_EVENT_TIMER_INFO, event_context(std::move(list)));
  return 0;
}

}  // namespace kavo::handlers
