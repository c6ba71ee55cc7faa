/*
 * Handles two session requests. connect applies a sender's lists of online and offline sub-devices
 * to the registry, then answers with the hub's own view of which devices are online. getLoginInfo
 * returns to a server-registered device the values named in its loginInfo list, assigning it a
 * macId on first request. Both read and update registry records by mac and answer through reply,
 * and connect also calls the onlinesub_publish hook once its answer is sent.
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

int handle_connect(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  cJSON* off = cJSON_GetObjectItemCaseSensitive(root, "offlineSub");
  cJSON* on = cJSON_GetObjectItemCaseSensitive(root, "onlineSub");
  if (!cJSON_IsArray(off)) {
    KAVO_LOGW("connect packet have not 'joffline' key, or cjson type is err!\n");
    return -1;
  }
  if (!cJSON_IsArray(on)) {
    KAVO_LOGW("connect packet have not 'jonline' key, or cjson type is err!\n");
    return -1;
  }
  // Non-string entries are skipped. Each offline device is marked 0, looked up in the linking list
  // and removed from it by its type; a miss or a failed removal is logged as a failure.
  for (cJSON* m = off->child; m; m = m->next) {
    if (!cJSON_IsString(m)) continue;
    registry::update(m->valuestring, [](kavo_subdev_list_t& r) { r.online = 0; });
    auto e = product_linkinglist_dev_get(m->valuestring, 0, 1);
    if (e && kavo_linkinglist_dev_remove(m->valuestring, e->dev_type) == 0)
      KAVO_LOGI("delete success\n");
    else
      KAVO_LOGW("delete failure\n");
  }
  // Online devices are marked 1 and looked up in the linking list; the lookup's result is not used
  // here.
  for (cJSON* m = on->child; m; m = m->next) {
    if (!cJSON_IsString(m)) continue;
    registry::update(m->valuestring, [](kavo_subdev_list_t& r) { r.online = 1; });
    product_linkinglist_dev_get(m->valuestring, 0, 1);
  }
  const std::string hub = product_get_host_mac_str();
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "connect");
  cJSON_AddNumberToObject(j.get(), "online", 1);
  cJSON_AddStringToObject(j.get(), "mac", hub.c_str());
  cJSON* onl = cJSON_AddArrayToObject(j.get(), "onlineSub");
  cJSON* offl = cJSON_AddArrayToObject(j.get(), "offlineSub");
  auto host = product_get_host_list();
  // Lists every sub-device except the skipped types and the hub's own entry, placing each by its
  // online flag. The hub itself is then added to onlineSub exactly once.
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    auto& d = *host.subList[i];
    dev_type_t t = d.dev_type;
    if (t == DEV_TYPE_MINIPRO || t == DEV_TYPE_NONE || t == DEV_TYPE_UDP || t == DEV_TYPE_WIFI ||
        t == DEV_TYPE_GATEWAY)
      continue;
    if (hub == d.mac) {
      KAVO_LOGW("%s is the host itself\n", d.mac);
      continue;
    }
    cJSON_AddItemToArray(d.online ? onl : offl, cJSON_CreateString(d.mac));
  }
  cJSON_AddItemToArray(onl, cJSON_CreateString(hub.c_str()));
  // This answer uses the default key, while the other handlers here answer with the random key.
  reply(req, text_of(j.get()), AES_KEY_TYPE_DEFAULT);
  if (auto h = hooks(); h.onlinesub_publish) h.onlinesub_publish();
  return 0;
}

int handle_getLoginInfo(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  int r = 200;
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "loginInfoRes");
  cJSON* info = cJSON_CreateObject();
  auto stored = registry::copy_of(dev->mac);
  cJSON* names = cJSON_GetObjectItemCaseSensitive(root, "loginInfo");
  // r is 404 for an unknown or unregistered sender and 500 when loginInfo is not an array; in both
  // cases the info object is sent empty. An unknown name gives 406, but the names that are known
  // are still filled in.
  if (!stored || stored->f_register != SERVER_REGISTERED) {
    KAVO_LOGW("dev_list is not register \n");
    r = 404;
  } else if (!cJSON_IsArray(names)) {
    r = 500;
  } else {
    for (cJSON* n = names->child; n; n = n->next) {
      const char* name = cJSON_GetStringValue(n);
      if (name && !strcmp(name, "mqttUser")) cJSON_AddStringToObject(info, name, product_get_mqttuser().c_str());
      else if (name && !strcmp(name, "mqttPsw")) cJSON_AddStringToObject(info, name, product_get_mqttpsw().c_str());
      else if (name && !strcmp(name, "redisPsw")) cJSON_AddStringToObject(info, name, product_get_redispsw().c_str());
      else if (name && !strcmp(name, "mqttPort")) cJSON_AddNumberToObject(info, name, 1883);
      else if (name && !strcmp(name, "GnetID")) {
        // A macId of 0 or below is assigned on a copy of the record, and only a successful
        // assignment is written back. After a failure the old id is sent as it is.
        int32_t id = stored->macId;
        if (id <= 0) {
          kavo_subdev_list_t tmp = *stored;
          if (assign_macId(&tmp)) {
            id = tmp.macId;
            registry::update(stored->mac, [id](kavo_subdev_list_t& x) { x.macId = id; });
          }
        }
        cJSON_AddNumberToObject(info, name, id);
      } else {
        KAVO_LOGW("option invalid\n");
        r = 406;
      }
    }
  }
  cJSON_AddNumberToObject(j.get(), "r", r);
  cJSON_AddItemToObject(j.get(), "loginInfo", info);
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
