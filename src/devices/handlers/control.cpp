// Commands for sub-devices and the devices' answers to them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "devices/handlers/handlers.h"
#include "model/mid_config.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Only UDP devices have their stored hb_ticks refreshed here; every other type is left untouched.
void refresh_hb(const kavo_subdev_list_t* dev) {
  if (dev->dev_type != DEV_TYPE_UDP) return;
  unsigned long now = (unsigned long)kavo_get_ticks();
  registry::update(dev->mac, [&](kavo_subdev_list_t& r) { r.hb_ticks = now; });
}

// Stores a binary status as the device's binParam, decodes it with the
// model's plug-in into its status text and announces the new status.
void store_bin_status(const kavo_subdev_list_t* dev, const char* bin) {
  const int len = int(strlen(bin));
  // Room the status text may take on the board; a longer one is not a status.
  if (len > 16 * KAVO_SUBDEV_DATA_SIZE) {
    KAVO_LOGW("binStatus is too long:%d\n", len);
    return;
  }
  // The base64 text and its length are wrapped for the decoder: "AQID" becomes
  // {"base64Param":"AQID","originLength":4}.
  std::string param = "{\"base64Param\":\"" + std::string(bin) + "\",\"originLength\":" + std::to_string(len) + "}";
  std::string mid;
  bool stored = registry::update(dev->mac, [&](kavo_subdev_list_t& r) {
    // binParam_size grows when the text plus 64 does not fit. For example, with length 200 and a
    // size of 256, 264 is not below 256, so the size becomes 456.
    if (!(len + 64 < r.binParam_size)) {
      r.binParam_size = len + 256;
      KAVO_LOGI("the raw size is too small,reallocate %d bytes\n", r.binParam_size);
    }
    r.binParam = param;
    if (!r.data.allocated()) r.data = std::string();
    mid = r.mid;
  });
  // Nothing is decoded for a mac the registry does not hold.
  if (!stored) return;
  // The decode buffer is at least KAVO_SUBDEV_DATA_SIZE bytes and at least four times the
  // parameter text.
  std::vector<char> out(std::max<size_t>(KAVO_SUBDEV_DATA_SIZE, 4 * param.size()), 0);
  int r = hex_to_json(mid.c_str(), param.c_str(), out.data());
  if (r < 0) {
    KAVO_LOGW("hex_to_json is fail!\n");
    return;
  }
  // The stored status is cut to at most KAVO_SUBDEV_DATA_SIZE - 1 bytes and at the first NUL.
  size_t n = std::min<size_t>(size_t(r), KAVO_SUBDEV_DATA_SIZE - 1);
  std::string status(out.data(), strnlen(out.data(), n));
  registry::update(dev->mac, [&](kavo_subdev_list_t& rec) { rec.data = status; });
  subdev_ref cur = registry::get(dev->mac);
  if (!cur) return;
  // The event and the scene hook both get the record as it is after the new status was stored.
  event_post(KAVO_EVENT_JSON_STATUS, event_context(cur));
  if (auto h = hooks(); h.udpdev_set_scene) h.udpdev_set_scene(*cur);
}

}  // namespace

// The target is chosen three ways: by the packet's "mac" for "jsonCmd"; the request task's copy
// when the sender is the hub itself; otherwise the sender's stored record.
int handle_jsonCmd(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  const char* t = str(root, "t");
  const bool json_cmd = t && strcasecmp(t, "jsonCmd") == 0;
  const char* mac = str(root, "mac");
  subdev_ref target;
  if (json_cmd) {
    if (!mac) {
      KAVO_LOGW("jsonCmd packet have not 'mac' key!\n");
      return -1;
    }
    target = registry::get(mac);
  } else if (dev->dev_type == DEV_TYPE_HOST) {
    // The hub itself (a cloud request for the home or the hub): not a
    // registered sub-device, the request task names it.
    target = std::make_shared<const kavo_subdev_list_t>(*dev);
  } else {
    target = registry::get(dev->mac);
  }
  const char* name = json_cmd ? mac : dev->mac;
  if (!target) {
    KAVO_LOGW("'%s' device is not bound!\n", name);
    return -1;
  }
  // Only types from DEV_TYPE_CAN to DEV_TYPE_MJGATEWAY can take a command.
  if (target->dev_type < DEV_TYPE_CAN || target->dev_type > DEV_TYPE_MJGATEWAY) {
    KAVO_LOGW("device type error!\n");
    return -1;
  }
  // The forwarded "cmd" copies opt, p and mid. Its "sub" is the packet's "sub", or its "mac" when
  // "sub" is absent.
  JsonPtr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  for (const char* key : {"opt", "p"})
    if (cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key)) cJSON_AddItemToObject(cmd.get(), key, cJSON_Duplicate(v, 1));
  cJSON* sub = cJSON_GetObjectItemCaseSensitive(root, "sub");
  cJSON* jmac = cJSON_GetObjectItemCaseSensitive(root, "mac");
  if (sub || jmac) cJSON_AddItemToObject(cmd.get(), "sub", cJSON_Duplicate(sub ? sub : jmac, 1));
  if (cJSON* v = cJSON_GetObjectItemCaseSensitive(root, "mid")) cJSON_AddItemToObject(cmd.get(), "mid", cJSON_Duplicate(v, 1));
  if (jmac) cJSON_AddItemToObject(cmd.get(), "mac", cJSON_Duplicate(jmac, 1));
  std::string text = json_print(cmd.get(), false);
  // A failed send is only logged; the reply below is built either way.
  int rc = product_subdev_ctrl_handle(target.get(), text.c_str(), int(text.size()));
  if (rc != 0) KAVO_LOGW("<%d> product_subdev_ctrl_handle\n", rc);

  JsonPtr res(cJSON_CreateObject());
  cJSON_AddStringToObject(res.get(), "t", "res");
  // "jsonCmd" is always answered 200. Any other request gets 200 or 405 by the target's online
  // flag and echoes opt and p.
  if (json_cmd) {
    cJSON_AddNumberToObject(res.get(), "r", 200);
    cJSON_AddStringToObject(res.get(), "mac", mac);
  } else {
    cJSON_AddNumberToObject(res.get(), "r", target->online ? 200 : 405);
    // The reply names the packet's mac, else its "sub" string, else the target's mac.
    const char* who = mac ? mac : str(root, "sub");
    cJSON_AddStringToObject(res.get(), "mac", who ? who : target->mac);
    for (const char* key : {"opt", "p"})
      if (cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key)) cJSON_AddItemToObject(res.get(), key, cJSON_Duplicate(v, 1));
  }
  reply(req, text_of(res.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

// Only r 200 counts. For a UDP device, a "code" key turns the answer into a failure, and the
// heartbeat is refreshed either way. Other types are ignored. No reply is set.
int handle_res(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* r = num(root, "r");
  if (!r || r->valueint != 200) {
    KAVO_LOGW("res packet r is not 200, r-> %d\n", r ? r->valueint : -1);
    return -1;
  }
  switch (dev->dev_type) {
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_WIFI:
      bincmd_res_handle(dev->mac, FLAG_RES_SUCCESS);
      break;
    case DEV_TYPE_UDP:
      bincmd_res_handle(dev->mac, cJSON_GetObjectItemCaseSensitive(root, "code") ? FLAG_RES_FAILURE : FLAG_RES_SUCCESS);
      refresh_hb(dev);
      break;
    default:
      break;
  }
  return 0;
}

// An empty mac is rejected. Otherwise the pending command is marked successful, the heartbeat is
// refreshed, and any "binStatus" is stored. There is no reply.
int handle_statusCheckRes(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  if (!dev->mac[0]) return -1;
  bincmd_res_handle(dev->mac, FLAG_RES_SUCCESS);
  refresh_hb(dev);
  if (const char* bin = str(root, "binStatus")) store_bin_status(dev, bin);
  return 0;
}

int handle_binStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // The heartbeat is refreshed before the mac checks, so a UDP device's refresh happens even for a
  // packet rejected below.
  refresh_hb(dev);
  const char* mac = str(root, "mac");
  if (!mac) {
    KAVO_LOGW("lack mac key!\n");
    return -1;
  }
  if (strcmp(mac, dev->mac) != 0) {
    KAVO_LOGW("status packet mac is err!\n");
    return -1;
  }
  if (const char* bin = str(root, "binStatus")) store_bin_status(dev, bin);
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "ret");
  cJSON_AddNumberToObject(j.get(), "r", 200);
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  // The hub acknowledges with "ret" 200 and its own mac, whether or not a binStatus was present.
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
