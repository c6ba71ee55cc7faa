// The mini-app's device-list push, its acknowledgements of the hub's own
// pushes (online devices, check results, persistent lists) and its
// up/down requests for devices.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// The mini-app sends ten devices a page; more than this is no page of it.
constexpr int kMaxPageEntries = 100;
// Items of one "updownFlag" request.
constexpr int kMaxUpdownItems = 100;

// Prefers the registry's stored record for the sender's MAC over the copy passed in; the result is
// returned by value.
kavo_subdev_list_t target_of(const kavo_subdev_list_t* dev) {
  auto stored = registry::get(dev->mac);
  return stored ? *stored : *dev;
}

// Stops the mini-app resend through its hook; every acknowledgement that ends a push comes here.
void cancel_resend() {
  if (auto h = hooks(); h.miniapp_resend_cancel)
    h.miniapp_resend_cancel();
  else
    not_built("mini-app resend");
}

// A model id must be non-empty, fit in mid with its terminator and hold only letters, digits, '_'
// and '-'; "AB-12_x" passes, "AB 12" fails.
bool model_id_ok(const char* mid) {
  if (!mid || !*mid || strlen(mid) >= sizeof(kavo_subdev_fields::mid)) return false;
  for (const char* p = mid; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
  return true;
}

// A device of a pushed page as a registry record; false when the entry
// cannot name one.
bool record_of(const cJSON* e, kavo_subdev_list_t* rec) {
  const char* mac = str(e, "mac");
  const char* mid = str(e, "mid");
  if (!device_id_ok(mac) || !model_id_ok(mid)) {
    KAVO_LOGW("devList item mac or mid is illegal\n");
    return false;
  }
  snprintf(rec->mac, sizeof rec->mac, "%s", mac);
  snprintf(rec->mid, sizeof rec->mid, "%s", mid);
  // Each optional text goes through field_text bounded to its field, and snprintf truncates and
  // terminates it to fit.
  auto put = [&](auto& field, const char* key) {
    snprintf(field, sizeof field, "%s", field_text(str(e, key), sizeof field).c_str());
  };
  put(rec->name, "name");
  put(rec->noteName, "devNoteName");
  put(rec->hid, "hid");
  put(rec->key, "key");
  put(rec->ver, "ver");
  put(rec->vender, "vender");
  // macId is taken in -1..0xFFFF; roomId is read from valuedouble because cJSON's valueint cannot
  // hold values above INT32_MAX.
  if (cJSON* id = int_in(e, "macId", -1, 0xFFFF)) rec->macId = id->valueint;
  if (cJSON* room = int_in(e, "roomId", 0, UINT32_MAX)) rec->roomId = uint32_t(room->valuedouble);
  cJSON* ext = cJSON_GetObjectItemCaseSensitive(e, "devExt");
  // A string devExt is kept as is, any other non-null value is serialized, null or absent gives
  // empty text; 1024 characters or more leaves devExt untouched.
  std::string ext_text = cJSON_IsString(ext) ? ext->valuestring : (ext && !cJSON_IsNull(ext)) ? text_of(ext) : "";
  if (ext_text.size() < 1024) rec->devExt = ext_text;
  // When the adapter returns nonzero the type is looked up by product_get_subdev_type instead.
  if (product_subdev_type_adapter(rec) != 0) product_get_subdev_type(rec);
  rec->f_register = SERVER_REGISTERED;
  return true;
}

// Types 0, CAN and 485 have linking lists; any other type returns null, and callers then push the
// registered list instead. A known type can still give null if its list is not set.
kavo_subdev_info_list_t* linking_list(const kavo_host_info_t& host, int type) {
  switch (type) {
    case 0: return host.subLinkingList;
    case DEV_TYPE_CAN: return host.list_can_linking;
    case DEV_TYPE_485: return host.list_485_linking;
    default: return nullptr;
  }
}

void start_list_push(const kavo_subdev_list_t* dev, int isRegisterList, int index, kavo_subdev_info_list_t* list,
                     int type) {
  if (auto h = hooks(); h.devlist_push)
    h.devlist_push(target_of(dev), isRegisterList, index, list, type);
  else
    not_built("mini-app device-list push");
}

}  // namespace

int handle_devListPush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // Only a record of the mini-app type may push the device list.
  if (dev->dev_type != DEV_TYPE_MINIPRO) {
    KAVO_LOGW("dev_type is err, -> %d\n", dev->dev_type);
    return -1;
  }
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "devList");
  cJSON* i = int_in(root, "i", 0, KAVO_SUBDEV_MAX);
  cJSON* sum = int_in(root, "sum", 0, KAVO_SUBDEV_MAX);
  if (!cJSON_IsArray(list) || !i || !sum) {
    KAVO_LOGW("devListPush packet have not 'devList', 'i' or 'sum' key, or its type is err!\n");
    return -1;
  }
  const int num = cJSON_GetArraySize(list);
  if (num > kMaxPageEntries) {
    KAVO_LOGW("devList page holds %d devices, more than %d\n", num, kMaxPageEntries);
    return -1;
  }
  auto host = product_get_host_list();
  // Pages must come in order: if the host's miniprocurCnt is 10, only a page with i 10 is taken; a
  // repeated or skipped page is refused with no reply.
  if (uint32_t(i->valueint) != host.miniprocurCnt) {
    KAVO_LOGW("i value[%d] is unequal to host_info->miniprocurCnt[%d] !\n", i->valueint, int(host.miniprocurCnt));
    return -1;
  }
  JsonPtr rooms(cJSON_CreateArray());
  for (cJSON* e = list->child; e; e = e->next) {
    kavo_subdev_list_t rec;
    // Unusable entries are skipped but still counted in num below.
    if (!record_of(e, &rec)) continue;
    if (rec.dev_type == DEV_TYPE_NONE) {
      // No family serves it: the other services still learn of it.
      event_virtual_devinfo_publish(&rec);
      continue;
    }
    // Only positive ids are passed on, masked to 16 bits.
    if (rec.macId > 0) macId_set(rec.macId & 0xFFFF);
    // Looked up before the add so "newly" can tell a new device from an update of a known one.
    subdev_ref old = registry::get(rec.mac);
    subdev_ref added = product_add_subdev_to_host(&rec);
    if (!added) continue;
    const int newly = old ? 0 : 1;
    event_sub_devinfo_publish(added.get(), newly);
    if (added->dev_type == DEV_TYPE_OPGATEWAY || added->dev_type == DEV_TYPE_OPDEV)
      event_opDevices_info_publish(nullptr, added.get(), added->dev_type, newly);
    // Room changes are collected only for devices already known; a new device never enters the
    // updateRoomId list.
    if (old && old->roomId != added->roomId) {
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "mac", added->mac);
      cJSON_AddNumberToObject(o, "roomId", added->roomId);
      cJSON_AddItemToArray(rooms.get(), o);
      if (added->dev_type == DEV_TYPE_UDP || added->dev_type == DEV_TYPE_FASTCON)
        event_room_set_delay_publish(added->mac, 0);
    }
    if (newly) event_post(KAVO_EVENT_DEVINFO_PUBLISH, event_context(added));
  }
  // Counts every array entry, skipped ones included: i 10 with 10 entries gives 20.
  const uint32_t received = uint32_t(i->valueint + num);
  if (cJSON_GetArraySize(rooms.get()) > 0) {
    JsonPtr changed(cJSON_CreateObject());
    cJSON_AddStringToObject(changed.get(), "t", "updateRoomId");
    // release hands the array to "changed", so it is freed once, with that object.
    cJSON_AddItemToObject(changed.get(), "list", rooms.release());
    event_update_roomId_publish(changed.get());
  }
  JsonPtr j(cJSON_CreateObject());
  // The count stays when done: the repeated "syncDone" reports it, and the
  // mini-app's next bind starts a new push.
  registry::set_minipro_counts(uint32_t(sum->valueint), received);
  // With sum 25, i 20 and 5 entries, received is 25 and "syncDone" answers; otherwise
  // "devListPushRes" echoes i and num so the app sends the next page.
  if (received >= uint32_t(sum->valueint)) {
    // The event context may be built from a null record if the sender is not in the registry.
    event_post(KAVO_EVENT_SYNC_DONE, event_context(registry::get(dev->mac)));
    cJSON_AddStringToObject(j.get(), "t", "syncDone");
    cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  } else {
    cJSON_AddStringToObject(j.get(), "t", "devListPushRes");
    cJSON_AddNumberToObject(j.get(), "i", i->valueint);
    cJSON_AddNumberToObject(j.get(), "num", num);
  }
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_devOnlineRes(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* i = int_in(root, "i", 0, KAVO_SUBDEV_SLOTS);
  cJSON* num = int_in(root, "num", 0, KAVO_SUBDEV_SLOTS);
  if (!i || !num) {
    KAVO_LOGW("DevOnlineRes packet have not 'i' or 'num' key, or its type is err!\n");
    return -1;
  }
  if (auto h = hooks(); h.devonline_push)
    h.devonline_push(target_of(dev), i->valueint + num->valueint, 0);
  else
    not_built("mini-app online-device push");
  return 0;
}

int handle_devOnlineDone(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  cJSON* sum = int_in(root, "sum", 0, KAVO_SUBDEV_SLOTS);
  if (!sum) {
    KAVO_LOGW("DevOnlineDone packet have not 'sum' key, or its type is err!\n");
    return -1;
  }
  // The push announced every device but the mini-app's own record.
  uint32_t cnt = product_get_host_subdev_count();
  // The zero check keeps "pushed" from going to -1 on an empty host. A mismatch is only logged and
  // the resend is still cancelled.
  int pushed = cnt > 0 ? int(cnt) - 1 : 0;
  if (sum->valueint != pushed)
    KAVO_LOGW("devOnline push number failed!dev count is %d ,push number is %d\n", pushed, sum->valueint);
  cancel_resend();
  return 0;
}

int handle_checkResRes(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* i = int_in(root, "i", 0, KAVO_SUBDEV_SLOTS);
  cJSON* num = int_in(root, "num", 0, KAVO_SUBDEV_SLOTS);
  if (!str(root, "t") || !i || !num) {
    KAVO_LOGW("CheckResRes packet have not 't', 'i' or 'num' key, or its type is err!\n");
    return -1;
  }
  if (auto h = hooks(); h.checkres_push)
    h.checkres_push(target_of(dev), i->valueint + num->valueint, 0);
  else
    not_built("mini-app check-result push");
  return 0;
}

int handle_checkResDone(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  if (!str(root, "t") || !int_in(root, "sum", 0, KAVO_SUBDEV_SLOTS)) {
    KAVO_LOGW("CheckResDone packet have not 't' or 'sum' key, or its type is err!\n");
    return -1;
  }
  // Only the presence of "t" and a valid "sum" is checked; the sum itself is not compared.
  cancel_resend();
  return 0;
}

int handle_syncPersistent(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  cJSON* oper = int_in(root, "oper", 0, 1);
  if (!oper) {
    KAVO_LOGW("syncPersistent packet have not 'oper' key, or its value is illegal!\n");
    return -1;
  }
  int count = 0;
  // oper 0 ends persistent sync for all types and answers with sum 0.
  if (oper->valueint == 0) {
    registry::set_sync_persistent(DEV_TYPE_MAX);
    cancel_resend();
  } else {
    cJSON* type = int_in(root, "type", 0, DEV_TYPE_ALL_MAX - 1);
    if (!type) {
      KAVO_LOGW("syncPersistent packet have not 'type' key, or its value is illegal!\n");
      return -1;
    }
    const int t = type->valueint;
    registry::set_sync_persistent(dev_type_t(t));
    auto host = product_get_host_list();
    // The gateway type triggers a status check only; its ack carries sum 0.
    if (t == DEV_TYPE_OPGATEWAY) {
      uds_subdev_status_check_publish(t, "status", "0");
    } else if (kavo_subdev_info_list_t* list = linking_list(host, t)) {
      {
        // Count and index are taken under the list's lock, which is released before the push
        // starts.
        std::lock_guard lk(list->lock);
        count = int(list->subdev_count);
        list->synced_index = 0;
      }
      start_list_push(dev, 0, 0, list, t);
    } else if (t == 0 || t == DEV_TYPE_CAN || t == DEV_TYPE_485) {
      KAVO_LOGW("linking list of type %d is not ready\n", t);
    } else {
      // Other types are counted in the registered list and pushed from it starting at 0.
      count = product_subDevList_devType_count(host.subList, int(host.devCnt), t);
      start_list_push(dev, 1, 0, nullptr, t);
    }
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "syncPersistentAck");
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddNumberToObject(j.get(), "sum", count);
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_devListPushRes(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* i = int_in(root, "i", 0, KAVO_SUBDEV_SLOTS);
  cJSON* num = int_in(root, "num", 0, KAVO_SUBDEV_SLOTS);
  cJSON* sum = int_in(root, "sum", 0, KAVO_SUBDEV_SLOTS);
  if (!i || !num || !sum) {
    KAVO_LOGW("devListPushRes packet have not 'i', 'num' or 'sum' key, or its type is err!\n");
    return -1;
  }
  // With i 20, num 10 and sum 50 the push resumes at 30; once next reaches sum the resend is
  // cancelled instead.
  int next = i->valueint + num->valueint;
  if (next >= sum->valueint) {
    KAVO_LOGI("sync done!\n");
    cancel_resend();
    return 0;
  }
  auto host = product_get_host_list();
  // The type comes from the host's t_syncPersistent field, not from the acknowledgement.
  const int t = host.t_syncPersistent;
  if (kavo_subdev_info_list_t* list = linking_list(host, t)) {
    {
      std::lock_guard lk(list->lock);
      // For a linking list the index is clamped to its current size, since the list may have
      // shrunk, and stored as synced_index.
      next = std::min(next, int(list->subdev_count));
      list->synced_index = uint32_t(next);
    }
    start_list_push(dev, 0, next, list, t);
  } else {
    start_list_push(dev, 1, next, nullptr, t);
  }
  return 0;
}

int handle_updown(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  if (!is_miniapp(dev)) {
    KAVO_LOGW("updownFlag from '%s' isn't the miniApp!\n", dev->mac);
    return -1;
  }
  cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "requestId");
  cJSON* config = cJSON_GetObjectItemCaseSensitive(root, "config");
  if (!(cJSON_IsString(reqid) || cJSON_IsNumber(reqid)) || !cJSON_IsArray(config)) {
    KAVO_LOGW("updownFlag packet have not 'requestId' or 'config' key, or its type is err!\n");
    return -1;
  }
  {
    auto& s = sessions();
    std::lock_guard lk(s.mu);
    std::string id = text_of(reqid);
    // Only the last id is remembered, compared as serialized text, so the number 5 and the string
    // "5" differ. A repeat returns 0 with no answer.
    if (id == s.updown_request) {
      KAVO_LOGW("requestId %s is the same as the last one, ignore it\n", id.c_str());
      return 0;
    }
    s.updown_request = std::move(id);
  }
  const std::string hub = product_get_host_mac_str();
  JsonPtr answers(cJSON_CreateArray());
  int n = 0;
  // At most 100 items are read; n counts skipped items too.
  for (cJSON* item = config->child; item && n < kMaxUpdownItems; item = item->next, ++n) {
    const char* sub = str(item, "sub");
    cJSON* rid = cJSON_GetObjectItemCaseSensitive(item, "reqId");
    if (!device_id_ok(sub) || !rid) {
      KAVO_LOGW("updownFlag config item has no legal 'sub' or 'reqId'\n");
      continue;
    }
    // Sealed with the device's own key ("i" 2), as the services that take
    // "/jsonRequest" (the hub's own receiver among them) open it.
    subdev_ref target = registry::get(sub);
    // 404 stays for an unknown device, the publish result gives 200 or 500, and an item whose
    // encryption or packaging fails is dropped with no answer.
    int r = 404;
    if (target) {
      std::string text = text_of(item);
      auto enc = codec::packet_encrypt(target->key, text);
      JsonPtr pkg(enc ? event_msg_package_aseemble(hub.c_str(), 2, sub, 0, enc->c_str()) : nullptr);
      if (!pkg) continue;
      // For example "/jsonRequest/" + hub MAC + "/" + device MAC.
      std::string topic = "/jsonRequest/" + hub + "/" + sub;
      std::string out = text_of(pkg.get());
      r = mqtt_event_publish(topic.c_str(), out.c_str(), int(out.size()), 0) == 0 ? 200 : 500;
    }
    cJSON* a = cJSON_CreateObject();
    cJSON_AddStringToObject(a, "mac", sub);
    cJSON_AddNumberToObject(a, "r", r);
    // A deep copy, so the answer owns its reqId independently of the request tree.
    cJSON_AddItemToObject(a, "reqId", cJSON_Duplicate(rid, 1));
    cJSON_AddItemToArray(answers.get(), a);
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "updownFlagRes");
  cJSON_AddItemToObject(j.get(), "r", answers.release());
  miniapp_answer(req, dev, text_of(j.get()));
  return 0;
}

}  // namespace kavo::handlers
