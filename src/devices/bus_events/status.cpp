// Device status, requests and acknowledgements from the bus: handed to the
// request task as if they had come from a link, or to the command path.
#include <cstring>

#include "bus/publish.h"
#include "bus/receiver.h"
#include "core/util.h"
#include "devices/bus_events/common.h"
#include "devices/command_path.h"
#include "devices/device_sync.h"

using namespace kavo;
using namespace kavo::bus_events::detail;

namespace {

// The request is moved into the queue_request hook; a missing hook and a non-zero result both end
// as -1 with the same log line.
int queue(bus_events::BusRequest&& r) {
  auto q = hook(&bus_events::Hooks::queue_request);
  if (!q || q(std::move(r)) != 0) {
    EVT_LOG("kavo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

// A line device the mesh or line service reports for the first time joins its
// linking list and is announced.
void join_linking_list(const char* mac, const char* mid, int type) {
  // An MJGATEWAY device is looked up on the 485 list, matching the 485dev_add used below for every
  // type except CAN.
  const int list = type == DEV_TYPE_MJGATEWAY ? DEV_TYPE_485 : type;
  // A device already on its list is neither added nor announced again, so repeated status messages
  // change nothing here.
  if (product_linkinglist_dev_get(mac, list, 0)) return;
  // mid must fit 15 characters plus its terminator, and mac must pass valid_id (1 to 16
  // alphanumerics).
  if (!valid_id(mac) || strnlen(mid, 16) > 15) {
    EVT_LOG("mac or mid of a line device is malformed\n");
    return;
  }
  int rc = type == DEV_TYPE_CAN ? product_linkinglist_candev_add(mac, mid) : product_linkinglist_485dev_add(mac, mid);
  if (rc != 0) return;
  const dev_type_t pending = product_get_host_list().t_syncPersistent;
  // The new entry is announced now only when no persistence sync is pending (NONE or out of range)
  // or the pending one is for this same type.
  if (pending == DEV_TYPE_NONE || pending >= DEV_TYPE_MAX || pending == type) {
    if (auto e = product_linkinglist_dev_get(mac, list, 0)) event_syncAckHttp_subdev_info_publish(&*e, 1);
  }
  // The online sync is scheduled 5000 ms later for this type whether or not the entry was
  // announced.
  sub_dev_online_sync_delay(5000, type);
}

}  // namespace

int dev_status_handle(const cJSON* payload, const char* mac, const char* topic) {
  bus_events::BusRequest r;
  // The text the bus delivered is preferred so the queued request matches what arrived; the parsed
  // payload is printed only when no such text exists.
  std::string_view raw = bus::dispatched_text(payload);
  r.text = raw.empty() ? json_print(payload, false) : std::string(raw);
  EVT_TRACE("%s\n", r.text.c_str());
  // Nothing is queued for an empty text.
  if (r.text.empty()) return -1;
  // The device stays null when mac is missing or unregistered; the request is still queued.
  if (mac && *mac) r.dev = registry::get(mac);
  // The link is chosen from the topic: exactly "/online" or "mqtt/ctrl" gives MQTT, a "Timer/set"
  // prefix gives UDS, and any other topic keeps BusRequest's default link.
  if (topic && (!strcmp(topic, "/online") || !strcmp(topic, "mqtt/ctrl")))
    r.link = SOCKET_CONNECT_TYPE_MQTT;
  else if (starts_with(topic, "Timer/set"))
    r.link = SOCKET_CONNECT_TYPE_UDS;
  return queue(std::move(r));
}

int evnt_handler_cb_jsonStatus(const char* topic, const cJSON* payload) {
  const char* mac = str(payload, "mac");
  const char* mid = str(payload, "mid");
  if (!mac || !mid) {
    EVT_LOG("mac_json or mid_json is NULL\n");
    return -1;
  }
  const int type = product_get_subdev_type_by_config(mid);
  // Line devices are put on their linking list first, and their status is still queued below.
  if (type == DEV_TYPE_CAN || type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY) join_linking_list(mac, mid, type);
  // Status of UDP devices is dropped here with 0 and never queued.
  if (type == DEV_TYPE_UDP) return 0;
  return dev_status_handle(payload, mac, topic);
}

int evnt_handler_cb_frames(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  // Both plaintext and sub must be present and plaintext must be an object; only the printed
  // plaintext is queued, over UDS, for the device named by sub, which may be unregistered and thus
  // null.
  if (!envelope_parts(payload, &plaintext, &sub)) return -1;
  if (!cJSON_IsObject(plaintext)) {
    EVT_LOG("plaintext isn't an object\n");
    return -1;
  }
  bus_events::BusRequest r;
  r.text = json_print(plaintext, false);
  EVT_TRACE("%s\n", r.text.c_str());
  r.link = SOCKET_CONNECT_TYPE_UDS;
  r.dev = registry::get(sub);
  (void)topic;
  return queue(std::move(r));
}

int evnt_handler_cb_jsonReq(const char* topic, const cJSON* payload) {
  // "sub" is preferred over "mac" when both are present.
  const char* mac = str(payload, "sub");
  if (!mac) mac = str(payload, "mac");
  auto dev = mac ? registry::get(mac) : nullptr;
  if (!dev) {
    EVT_LOG("dev is NULL\n");
    return -1;
  }
  // Only UDP and WIFI devices have their requests queued; other registered families return 0.
  if (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_WIFI) return 0;
  EVT_TRACE("jsonrequest switch to binrequest\n");
  return dev_status_handle(payload, dev->mac, topic);
}

int evnt_handler_cb_binStatus(const char* topic, const cJSON* payload) {
  const char* mac = str(payload, "mac");
  auto dev = mac ? registry::get(mac) : nullptr;
  // An unknown or non-UDP sender is logged but not an error: 0 is returned and nothing is queued.
  if (!dev || dev->dev_type != DEV_TYPE_UDP) {
    EVT_LOG("%.16s isn't a registered lan device\n", mac ? mac : "(null)");
    return 0;
  }
  EVT_TRACE("binstatus switch to jsonstatus\n");
  return dev_status_handle(payload, dev->mac, topic);
}

int evnt_handler_cb_jsonResp(const char* topic, const cJSON* payload) {
  (void)payload;
  // The mac is the text after the last '/', e.g. "a/b/" followed by 12 characters passes; the
  // payload is not read.
  const char* slash = topic ? strrchr(topic, '/') : nullptr;
  if (!slash) {
    EVT_LOG("mac extra fail,%s\n", topic ? topic : "(null)");
    return -1;
  }
  const char* mac = slash + 1;
  size_t n = strlen(mac);
  // Lengths 12 to 16 pass; an empty tail, as in a topic ending in '/', fails here.
  if (n < 12 || n > 16) {
    EVT_LOG("mac extra fail , length isn't between 12 and 16 , %s\n", mac);
    return -1;
  }
  auto dev = registry::get(mac);
  if (!dev || dev->dev_type != DEV_TYPE_UDP) {
    EVT_LOG("%s isn't a registered lan device\n", mac);
    return 0;
  }
  // Every answer from a registered UDP device is reported as success for its pending bin command.
  bincmd_res_handle(dev->mac, FLAG_RES_SUCCESS);
  return 0;
}
