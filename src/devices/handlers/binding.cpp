/*
 * Answers a bind request ("UBind") from a device or the mini-app. The packet's fields are merged
 * into a working copy of the stored record, or into the request task's copy when the sender is
 * new. The result is written back through the registry, or added to the host as a new device, and
 * the reply is "UBindok" with the hub's identity. A UDP device or central controller marked
 * SERVER_RELEASE that presents its stored key is sent the reset command through the udp_reset hook
 * instead. With any other key it is made unregistered before the merge.
 */
#include <strings.h>

#include <cstring>

#include "core/event_loop.h"
#include "core/events.h"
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

int handle_UBind(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // The working copy starts as the request task's copy so that a new sender keeps its mac and
  // socket. It is replaced by the stored record only when the registry returns a record with the
  // same mac.
  kavo_subdev_list_t d = *dev;
  const bool mini = strcmp(dev->mac, "miniApp") == 0;
  auto stored = registry::copy_of(dev->mac);
  const bool registered = stored && strcmp(stored->mac, dev->mac) == 0;
  if (registered) d = *stored;
  if (mini) {
    // The mini-app is typed DEV_TYPE_MINIPRO whatever was stored, and it never goes through the
    // release check below.
    d.dev_type = DEV_TYPE_MINIPRO;
  } else if (registered && (d.dev_type == DEV_TYPE_UDP || d.dev_type == DEV_TYPE_CENTCTRL) &&
             d.f_register == SERVER_RELEASE && str(root, "devkey")) {
    const char* devkey = str(root, "devkey");
    cJSON* gnet = num(root, "GnetID");
    bool same_key = strcmp(devkey, d.key) == 0;
    // A UDP device needs only a matching key to be reset. A central controller also needs "GnetID"
    // equal to its stored macId (next check). Both return 0 without setting a reply.
    if (d.dev_type == DEV_TYPE_UDP && same_key) {
      KAVO_LOGI("key paired,old devices,reset it.\n");
      if (auto h = hooks(); h.udp_reset) h.udp_reset(d);
      return 0;
    }
    if (d.dev_type == DEV_TYPE_CENTCTRL && same_key && gnet && gnet->valueint == d.macId) {
      KAVO_LOGI("key and short id paired,old devices,reset it.\n");
      if (auto h = hooks(); h.udp_reset) h.udp_reset(d);
      return 0;
    }
    // The stored record and the working copy are both set to unregistered with macId -1, so the
    // merge below starts from that state.
    registry::update(d.mac, [](kavo_subdev_list_t& r) {
      r.f_register = SERVER_UNREGISTER;
      r.macId = -1;
    });
    d.f_register = SERVER_UNREGISTER;
    d.macId = -1;
    KAVO_LOGI("key unpaired,%s devices change to unregister!\n", d.mac);
  }
  // updated starts true for a new device. It turns true when mid, ver, devkey, hid, scene or
  // GnetID change; lock, devCnt and idSync never set it.
  bool updated = !registered, want_ids = false;
  for (const char* key : {"mid", "ver", "devkey", "lock", "hid", "devCnt", "scene", "GnetID", "idSync"}) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!v) {
      KAVO_LOGD("'%s' key is not exist\n", key);
      continue;
    }
    if (!strcmp(key, "mid") && cJSON_IsString(v)) updated |= copy_changed(d.mid, v->valuestring);
    if (!strcmp(key, "ver") && cJSON_IsString(v)) updated |= copy_changed(d.ver, v->valuestring);
    if (!strcmp(key, "devkey") && cJSON_IsString(v)) updated |= copy_changed(d.key, v->valuestring);
    if (!strcmp(key, "hid") && cJSON_IsString(v)) updated |= copy_changed(d.hid, v->valuestring);
    if (!strcmp(key, "lock") && cJSON_IsNumber(v)) d.lock = uint8_t(v->valueint);
    // devCnt goes to the registry's mini-app counts, not into this record.
    if (!strcmp(key, "devCnt") && cJSON_IsNumber(v)) registry::set_minipro_counts(uint32_t(v->valueint), 0);
    if (!strcmp(key, "scene") && cJSON_IsNumber(v)) {
      updated |= d.scene != uint8_t(v->valueint);
      d.scene = uint8_t(v->valueint);
    }
    if (!strcmp(key, "GnetID") && cJSON_IsNumber(v)) {
      // Only the low 16 bits are kept: a GnetID of 74565 (0x12345) is stored as 9029 (0x2345).
      int32_t id = v->valueint & 0xFFFF;
      updated |= d.macId != id;
      d.macId = id;
    }
    if (!strcmp(key, "idSync") && cJSON_IsNumber(v)) want_ids = v->valueint == 1;
  }
  // This is read before online is forced to 1 below. sync_after is computed after the type
  // adapter, so a device whose type becomes UDP, power gateway or Wi-Fi and that was offline or
  // new triggers a connection upload.
  bool was_online = registered && d.online;
  if (!mini) product_subdev_type_adapter(&d);
  bool sync_after = !was_online && (d.dev_type == DEV_TYPE_UDP || d.dev_type == DEV_TYPE_PWRGATEWAY ||
                                    d.dev_type == DEV_TYPE_WIFI);
  if (d.dev_type != DEV_TYPE_CENTCTRL) d.online = 1;
  if (mini) snprintf(d.key, sizeof d.key, "%s", product_get_home_key().c_str());
  // A newly added central controller gets the largest unsigned long as hb_ticks; every other
  // device gets the current ticks.
  d.hb_ticks = (!registered && d.dev_type == DEV_TYPE_CENTCTRL) ? (unsigned long)-1 : (unsigned long)kavo_get_ticks();
  // A DEV_TYPE_NONE record is refused only when something changed; an unchanged one goes on to be
  // stored and answered.
  if (updated && d.dev_type == DEV_TYPE_NONE) {
    KAVO_LOGW("device type is none,ignore\n");
    return -1;
  }
  if (registered) {
    // A device that was reset binds again with new values: the stored record
    // takes them, or it would keep answering under the key the device forgot.
    // Family, sockets and buffers stay the registry's.
    const bool mark_online = d.dev_type != DEV_TYPE_CENTCTRL;
    registry::update(d.mac, [&d, mark_online](kavo_subdev_list_t& r) {
      memcpy(r.mid, d.mid, sizeof r.mid);
      memcpy(r.ver, d.ver, sizeof r.ver);
      memcpy(r.key, d.key, sizeof r.key);
      memcpy(r.hid, d.hid, sizeof r.hid);
      r.lock = d.lock;
      r.scene = d.scene;
      r.macId = d.macId;
      r.f_register = d.f_register;
      if (mark_online) r.online = 1;
      r.hb_ticks = d.hb_ticks;
    });
  } else if (!product_add_subdev_to_host(&d)) {
    return -1;
  }
  if (sync_after) kavo_event_loop_send(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);

  // The record is read again so the reply reflects what the registry now holds, falling back to
  // the working copy.
  auto now = registry::copy_of(d.mac);
  const kavo_subdev_list_t& r = now ? *now : d;
  // The reply goes under the key and family just registered.
  memcpy(dev->key, r.key, sizeof dev->key);
  dev->dev_type = r.dev_type;
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "UBindok");
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddStringToObject(j.get(), "mid", product_get_homeHost_mid_str().c_str());
  cJSON_AddStringToObject(j.get(), "ver", product_get_protocol_ver().c_str());
  cJSON_AddStringToObject(j.get(), "hid", product_get_hid().c_str());
  auto host = product_get_host_list();
  if (!mini) cJSON_AddNumberToObject(j.get(), "roomId", r.roomId);
  if (mini) {
    auto h = hooks();
    cJSON_AddStringToObject(j.get(), "fastconMac", h.fastcon_mac ? h.fastcon_mac().c_str() : "");
    cJSON_AddStringToObject(j.get(), "key", product_get_home_key().c_str());
    // One less than the host's count: with devCnt 5 the mini-app is told 4.
    cJSON_AddNumberToObject(j.get(), "devCnt", double(host.devCnt) - 1);
    cJSON_AddStringToObject(j.get(), "Gnetkey", host.Gnetkey);
    if (want_ids) {
      cJSON_AddItemToObject(j.get(), "fIdList", product_get_fastcon_Id_List());
      cJSON_AddItemToObject(j.get(), "bIdList", product_get_BLE_Id_List());
    }
    int match = product_get_match_status();
    // enable is 0 only when the hub is not activated, a Gnetkey exists and the match status is 2
    // or 3.
    bool disabled = product_get_active_status() == 0 && host.Gnetkey[0] && (match == 2 || match == 3);
    cJSON_AddNumberToObject(j.get(), "enable", disabled ? 0 : 1);
    cJSON_AddNumberToObject(j.get(), "mappVer", 2);
  }
  if (r.dev_type == DEV_TYPE_CENTCTRL) {
    cJSON_AddStringToObject(j.get(), "key", product_get_home_key().c_str());
    if (!host.Gnetkey[0]) KAVO_LOGW("Gnetkey not found!\n");
    cJSON_AddStringToObject(j.get(), "Gnetkey", host.Gnetkey);
    // The count drops the mini-app entries and one more: devCnt 10 with minipro 2 gives 7.
    cJSON_AddNumberToObject(j.get(), "devCnt", double(host.devCnt) - host.minipro - 1);
    if (!product_get_nlu_host().empty()) {
      cJSON* nlu = cJSON_AddObjectToObject(j.get(), "nluInfo");
      cJSON_AddStringToObject(nlu, "nluHost", product_get_nlu_host().c_str());
      cJSON_AddNumberToObject(nlu, "nluPort", product_get_nlu_port());
    }
    cJSON_AddStringToObject(j.get(), "province", product_get_province().c_str());
    cJSON_AddStringToObject(j.get(), "city", product_get_city().c_str());
    cJSON_AddNumberToObject(j.get(), "homeId", product_get_homeId());
    cJSON_AddNumberToObject(j.get(), "udpVer", 1);
  }
  if (r.dev_type == DEV_TYPE_UDP) cJSON_AddNumberToObject(j.get(), "udpVer", 1);
  // The mini-app's reply is sent under the default key; every other device's reply uses the random
  // key.
  reply(req, text_of(j.get()), mini ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
