// Scene events from the bus: touch status, LAN scene writes, bind answers.
#include <cstring>

#include "bus/publish.h"
#include "core/identity.h"
#include "core/packet_key.h"
#include "core/util.h"
#include "devices/bus_events/common.h"

using namespace kavo;
using namespace kavo::bus_events::detail;
using kavo::bus_events::Hooks;

namespace {

// Fetches the scene_touch_push hook; when none is installed, not_built logs one line and returns
// -1, so both scene broadcast handlers below fail the same way.
int touch_push(const cJSON* what) {
  auto f = hook(&Hooks::scene_touch_push);
  return f ? f(what) : not_built("scene touch status push");
}

}  // namespace

int evnt_handler_cb_linkBroc(const char* topic, const cJSON* payload) {
  (void)topic;
  const cJSON* plaintext = item(payload, "plaintext");
  // Only an object under "plaintext" is accepted, and only that inner object reaches the hook; the
  // scene broadcast handler below forwards its whole payload instead.
  if (!cJSON_IsObject(plaintext)) {
    EVT_LOG("plaintext_json is null\n");
    return -1;
  }
  return touch_push(plaintext);
}

int evnt_handler_cb_sceneBroc(const char* topic, const cJSON* payload) {
  (void)topic;
  return touch_push(payload);
}

int evnt_handler_cb_sceneSet(const char* topic, const cJSON* payload) {
  (void)topic;
  const char* mac = str(payload, "mac");
  const char* sub_mac = str(payload, "subMac");
  const cJSON* type = item(payload, "type");
  const cJSON* cmd = item(payload, "cmd");
  const cJSON* scene = item(payload, "subSceneID");
  const cJSON* req_id = item(payload, "reqId");
  uint32_t scene_id = 0;
  // mac, subMac, a numeric type, a text-or-number cmd and a subSceneID that codec::json_uint32
  // accepts are all required; reqId stays optional.
  if (!mac || !sub_mac || !cJSON_IsNumber(type) || !(cJSON_IsString(cmd) || cJSON_IsNumber(cmd)) ||
      !codec::json_uint32(scene, &scene_id)) {
    EVT_LOG("mac or subMac or type or cmd or subSceneID is null or of a wrong type\n");
    return -1;
  }
  // The std::string comparison is by content: only writes addressed to this hub's own mac go on.
  if (product_get_host_mac_str() != mac) {
    EVT_LOG("mac isn't this host:%s!\n", mac);
    return -1;
  }
  auto dev = registry::get(sub_mac);
  if (!dev) {
    EVT_LOG("%.16s sub device is not exist!\n", sub_mac);
    return -1;
  }
  // A registered device of another family is not an error: the write is skipped with 0.
  if (dev->dev_type != DEV_TYPE_UDP) {
    EVT_LOG("the target device isn't UDP,ignore!\n");
    return 0;
  }
  // A numeric cmd is printed compactly, so 5 reaches the write hook as the text "5".
  const std::string command = cJSON_IsString(cmd) ? cmd->valuestring : json_print(cmd, false);
  int32_t oper = 0;
  int32_of(type, &oper);
  // reqId becomes its string, or its printed JSON for any other type; without a reqId the text is
  // empty and the hook is given a null pointer instead.
  const std::string req_text = cJSON_IsString(req_id) ? req_id->valuestring : req_id ? json_print(req_id, false) : "";
  auto write = hook(&Hooks::udp_scene_write);
  int rc = write ? write(*dev, scene_id, oper, command, req_id ? req_text.c_str() : nullptr)
                 : not_built("LAN scene write");
  // The stored answer and the publish below run only when the write returned non-zero and a reqId
  // was given; success, or no reqId, returns the write result at once.
  if (rc == 0 || !req_id) return rc;
  // The answer names the request: kept as the device's pending command text.
  JsonPtr answer(cJSON_CreateObject());
  cJSON_AddItemToObject(answer.get(), "reqId", cJSON_Duplicate(req_id, 1));
  std::string text = json_print(answer.get(), false);
  // 1023 characters plus the terminator fit the binCmd_size of 1024 recorded below.
  if (text.size() > 1023) {
    EVT_LOG("reqId is too long\n");
    return -1;
  }
  registry::update(dev->mac, [&](kavo_subdev_list_t& d) {
    d.binCmd = SharedText(text);
    d.binCmd_size = 1024;
  });
  // The record is read again after the update so the publish sees the new binCmd text.
  if (auto now = registry::get(dev->mac)) event_scene_rsp_publish(now.get(), 1);
  return rc;
}

int evnt_handler_cb_BindRsp(const char* topic, const cJSON* payload) {
  // Topics starting with "scene/bind/resp" are bind answers; every other topic, null included, is
  // treated as an unbind answer.
  const bool bind = starts_with(topic, "scene/bind/resp");
  auto f = hook(&Hooks::bind_answer);
  return f ? f(bind, payload) : not_built(bind ? "scene bind answer" : "scene unbind answer");
}
