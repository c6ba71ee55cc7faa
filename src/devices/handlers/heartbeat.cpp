/*
 * Answers keep-alive, time and acknowledgement packets. A heartbeat is checked against the sender
 * and its binding, and its RSSI and ticks go into the stored record through the registry. It is
 * answered "hbok" under the default key, and a UDP device with no stored binParam is also sent a
 * status check through a hook. A time request gets the system time. An r 200 acknowledgement from
 * the mini-app cancels its pending resend.
 */
#include <strings.h>

#include <cstring>

#include "core/event_loop.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "platform/paths.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

int handle_hb(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // The envelope's sender id must equal the device's mac.
  if (req->cid != dev->mac) {
    KAVO_LOGW("hb packet cid is err!\n");
    return -1;
  }
  // An empty mid is taken to mean the device is not bound.
  if (!dev->mid[0]) {
    KAVO_LOGW("'%s' device may not be bound. It Rebinding required.\n", dev->mac);
    return -1;
  }
  // A UDP device awaiting release is sent the reset command and gets no "hbok".
  if (dev->dev_type == DEV_TYPE_UDP && dev->f_register == SERVER_RELEASE) {
    KAVO_LOGW("this device is waitting release,send the reset command and do not responese the hbok!\n");
    if (auto h = hooks(); h.udp_reset) h.udp_reset(*dev);
    return 0;
  }
  cJSON* rssi = num(root, "RSSI");
  unsigned long ticks = (unsigned long)kavo_get_ticks();
  bool no_param = false;
  registry::update(dev->mac, [&](kavo_subdev_list_t& r) {
    if (rssi) r.RSSI = rssi->valueint;
    r.hb_ticks = ticks;
    no_param = r.binParam.empty();
  });
  reply(req, R"({"t":"hbok"})", AES_KEY_TYPE_DEFAULT);
  // The status check follows the reply and is only for a UDP device whose stored binParam was
  // empty.
  if (dev->dev_type == DEV_TYPE_UDP && no_param)
    if (auto h = hooks(); h.udp_status_check) h.udp_status_check(*dev);
  return 0;
}

int handle_Utm(cJSON*, request_data_t* req, kavo_subdev_list_t*) {
  std::string now;
  product_get_systime(&now);
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "resUtm");
  cJSON_AddStringToObject(j.get(), "time", now.c_str());
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_ret(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* r = num(root, "r");
  if (!r) {
    KAVO_LOGW("ret packet have not 'r' key!\n");
    return -1;
  }
  if (r->valueint != 200) {
    KAVO_LOGW("ret packet r is not 200, r-> %d\n", r->valueint);
    return -1;
  }
  // Only a mini-app sender's acknowledgement cancels the resend; any other sender's r 200 just
  // returns 0.
  if (dev->dev_type == DEV_TYPE_MINIPRO || strcmp(dev->mac, "miniApp") == 0)
    if (auto h = hooks(); h.miniapp_resend_cancel) h.miniapp_resend_cancel();
  return 0;
}

}  // namespace kavo::handlers
