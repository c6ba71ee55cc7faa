#include "devices/dispatcher.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "core/event_loop.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "platform/paths.h"

using namespace kavo;

namespace kavo::dispatcher {
namespace {

std::mutex hooks_mu;
Hooks g_hooks;

Hooks hooks() {
  std::lock_guard lk(hooks_mu);
  return g_hooks;
}

std::string text_of(const cJSON* j) { return json_print(j, false); }

const char* str(const cJSON* root, const char* key) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, key));
}

cJSON* num(const cJSON* root, const char* key) {
  cJSON* n = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsNumber(n) ? n : nullptr;
}

template <size_t N>
bool copy_changed(char (&dst)[N], const char* src) {
  char tmp[N];
  snprintf(tmp, N, "%s", src);
  bool changed = strcmp(tmp, dst) != 0;
  memcpy(dst, tmp, N);
  return changed;
}

int handle_UBind(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  kavo_subdev_list_t d = *dev;
  const bool mini = strcmp(dev->mac, "miniApp") == 0;
  auto stored = registry::copy_of(dev->mac);
  const bool registered = stored && strcmp(stored->mac, dev->mac) == 0;
  if (registered) d = *stored;
  if (mini) {
    d.dev_type = DEV_TYPE_MINIPRO;
  } else if (registered && (d.dev_type == DEV_TYPE_UDP || d.dev_type == DEV_TYPE_CENTCTRL) &&
             d.f_register == SERVER_RELEASE && str(root, "devkey")) {
    const char* devkey = str(root, "devkey");
    cJSON* gnet = num(root, "GnetID");
    bool same_key = strcmp(devkey, d.key) == 0;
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
    registry::update(d.mac, [](kavo_subdev_list_t& r) {
      r.f_register = SERVER_UNREGISTER;
      r.macId = -1;
    });
    d.f_register = SERVER_UNREGISTER;
    d.macId = -1;
    KAVO_LOGI("key unpaired,%s devices change to unregister!\n", d.mac);
  }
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
    if (!strcmp(key, "devCnt") && cJSON_IsNumber(v)) registry::set_minipro_counts(uint32_t(v->valueint), 0);
    if (!strcmp(key, "scene") && cJSON_IsNumber(v)) {
      updated |= d.scene != uint8_t(v->valueint);
      d.scene = uint8_t(v->valueint);
    }
    if (!strcmp(key, "GnetID") && cJSON_IsNumber(v)) {
      int32_t id = v->valueint & 0xFFFF;
      updated |= d.macId != id;
      d.macId = id;
    }
    if (!strcmp(key, "idSync") && cJSON_IsNumber(v)) want_ids = v->valueint == 1;
  }
  bool was_online = registered && d.online;
  if (!mini) product_subdev_type_adapter(&d);
  bool sync_after = !was_online && (d.dev_type == DEV_TYPE_UDP || d.dev_type == DEV_TYPE_PWRGATEWAY ||
                                    d.dev_type == DEV_TYPE_WIFI);
  if (d.dev_type != DEV_TYPE_CENTCTRL) d.online = 1;
  if (mini) snprintf(d.key, sizeof d.key, "%s", product_get_home_key().c_str());
  d.hb_ticks = (!registered && d.dev_type == DEV_TYPE_CENTCTRL) ? (unsigned long)-1 : (unsigned long)kavo_get_ticks();
  if (updated) {
    if (d.dev_type == DEV_TYPE_NONE) {
      KAVO_LOGW("device type is none,ignore\n");
      return -1;
    }
    if (!product_add_subdev_to_host(&d)) return -1;
  } else {
    uint8_t online = d.online;
    registry::update(d.mac, [online](kavo_subdev_list_t& r) { r.online = online; });
  }
  if (sync_after) kavo_event_loop_send(0x1014, nullptr);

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
    cJSON_AddNumberToObject(j.get(), "devCnt", double(host.devCnt) - 1);
    cJSON_AddStringToObject(j.get(), "Gnetkey", host.Gnetkey);
    if (want_ids) {
      cJSON_AddItemToObject(j.get(), "fIdList", product_get_fastcon_Id_List());
      cJSON_AddItemToObject(j.get(), "bIdList", product_get_BLE_Id_List());
    }
    int match = product_get_match_status();
    bool disabled = product_get_active_status() == 0 && host.Gnetkey[0] && (match == 2 || match == 3);
    cJSON_AddNumberToObject(j.get(), "enable", disabled ? 0 : 1);
    cJSON_AddNumberToObject(j.get(), "mappVer", 2);
  }
  if (r.dev_type == DEV_TYPE_CENTCTRL) {
    cJSON_AddStringToObject(j.get(), "key", product_get_home_key().c_str());
    if (!host.Gnetkey[0]) KAVO_LOGW("Gnetkey not found!\n");
    cJSON_AddStringToObject(j.get(), "Gnetkey", host.Gnetkey);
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
  reply(req, text_of(j.get()), mini ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_hb(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  if (req->cid != dev->mac) {
    KAVO_LOGW("hb packet cid is err!\n");
    return -1;
  }
  if (!dev->mid[0]) {
    KAVO_LOGW("'%s' device may not be bound. It Rebinding required.\n", dev->mac);
    return -1;
  }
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
  if (dev->dev_type == DEV_TYPE_MINIPRO || strcmp(dev->mac, "miniApp") == 0)
    if (auto h = hooks(); h.miniapp_resend_cancel) h.miniapp_resend_cancel();
  return 0;
}

// name -> value pairs from a status text's "cols"/"dat" (or "opt"/"p").
void status_pairs(const cJSON* data, const char* names_key, const char* values_key, cJSON* want, cJSON* cols_out,
                  cJSON* dat_out) {
  cJSON* names = cJSON_GetObjectItemCaseSensitive(data, names_key);
  cJSON* values = cJSON_GetObjectItemCaseSensitive(data, values_key);
  int n = std::min(cJSON_GetArraySize(names), cJSON_GetArraySize(values));
  for (int i = 0; i < n; ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(names, i));
    if (!name) continue;
    bool wanted = !want;
    for (cJSON* w = want ? want->child : nullptr; w && !wanted; w = w->next)
      wanted = cJSON_IsString(w) && strcmp(w->valuestring, name) == 0;
    if (!wanted) continue;
    cJSON_AddItemToArray(cols_out, cJSON_CreateString(name));
    cJSON_AddItemToArray(dat_out, cJSON_Duplicate(cJSON_GetArrayItem(values, i), 1));
  }
}

int handle_status(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "list");
  if (cJSON_IsArray(list)) {
    cJSON* out = cJSON_CreateArray();
    for (cJSON* item = list->child; item; item = item->next) {
      const char* mac = str(item, "mac");
      auto d = mac ? registry::copy_of(mac) : std::nullopt;
      if (!d || d->data.empty()) continue;
      JsonPtr data(cJSON_Parse(d->data.data()));
      cJSON* status = cJSON_GetObjectItemCaseSensitive(data.get(), "jsonStatus");
      if (!status) status = data.get();
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "mac", mac);
      cJSON* cols = cJSON_AddArrayToObject(o, "cols");
      cJSON* dat = cJSON_AddArrayToObject(o, "dat");
      if (cJSON_GetObjectItemCaseSensitive(status, "cols"))
        status_pairs(status, "cols", "dat", cJSON_GetObjectItemCaseSensitive(item, "cols"), cols, dat);
      else
        status_pairs(status, "opt", "p", nullptr, cols, dat);
      cJSON_AddItemToArray(out, o);
    }
    cJSON_AddItemToObject(j.get(), "list", out);
  } else {
    cJSON* cols = cJSON_GetObjectItemCaseSensitive(root, "cols");
    cJSON* cols_out = cJSON_AddArrayToObject(j.get(), "cols");
    cJSON* dat = cJSON_AddArrayToObject(j.get(), "dat");
    for (cJSON* c = cJSON_IsArray(cols) ? cols->child : nullptr; c; c = c->next) {
      const char* name = cJSON_GetStringValue(c);
      if (!name) continue;
      cJSON* v = nullptr;
      if (!strcmp(name, "host")) v = cJSON_CreateString(product_get_dis_host().c_str());
      else if (!strcmp(name, "ver")) v = cJSON_CreateString(product_get_protocol_ver().c_str());
      else if (!strcmp(name, "hid")) v = cJSON_CreateString(product_get_hid().c_str());
      else if (!strcmp(name, "mid")) v = cJSON_CreateString(product_get_mid_str().c_str());
      else if (!strcmp(name, "rssi") && dev->dev_type == DEV_TYPE_UDP) v = cJSON_CreateNumber(dev->RSSI);
      else if (!strcmp(name, "active")) v = cJSON_CreateNumber(product_get_active_status());
      else if (!strcmp(name, "time")) {
        std::string now;
        product_get_systime(&now);
        v = cJSON_CreateString(now.c_str());
      } else {
        KAVO_LOGW("'%s' is illegal!\n", name);
        continue;
      }
      cJSON_AddItemToArray(cols_out, cJSON_CreateString(name));
      cJSON_AddItemToArray(dat, v);
    }
  }
  cJSON_AddStringToObject(j.get(), "t", "dat");
  cJSON_AddNumberToObject(j.get(), "r", 200);
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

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
  for (cJSON* m = off->child; m; m = m->next) {
    if (!cJSON_IsString(m)) continue;
    registry::update(m->valuestring, [](kavo_subdev_list_t& r) { r.online = 0; });
    auto e = product_linkinglist_dev_get(m->valuestring, 0, 1);
    if (e && kavo_linkinglist_dev_remove(m->valuestring, e->dev_type) == 0)
      KAVO_LOGI("delete success\n");
    else
      KAVO_LOGW("delete failure\n");
  }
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

int handle_configStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  // A fixed name: nothing from the request reaches the path.
  const std::string path = platform::path("/data/larovan/data/config_buffer");
  const char* oper = str(root, "oper");
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "configStatusAck");
  if (oper && !strcmp(oper, "w")) {
    const char* data = str(root, "data");
    if (!data || !files::write_atomic(path, data)) {
      KAVO_LOGW("open [%s] fail!\n\n", path.c_str());
      return -1;
    }
    cJSON_AddStringToObject(j.get(), "oper", "w");
  } else if (oper && !strcmp(oper, "r")) {
    cJSON_AddStringToObject(j.get(), "oper", "r");
    cJSON_AddStringToObject(j.get(), "data", read_file(path.c_str()).c_str());
  } else {
    KAVO_LOGW("oper_json value is error,%s\n\n", oper ? oper : "(null)");
    return -1;
  }
  cJSON_AddNumberToObject(j.get(), "r", 200);
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_subDev(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  cJSON* start = num(root, "i");
  const char* cid = str(root, "cid");
  if (!str(root, "mac") || !cid || !str(root, "t") || !start) {
    KAVO_LOGW("parameters invalid!\n");
    return -1;
  }
  auto host = product_get_host_list();
  std::vector<kavo_subdev_info_t> lines;
  if (host.subLinkingList) {
    std::lock_guard lk(host.subLinkingList->lock);
    for (uint32_t k = 0; k < host.subLinkingList->subdev_count; ++k)
      lines.push_back(*host.subLinkingList->subdev_info[k]);
  }
  std::erase_if(lines, [](const kavo_subdev_info_t& e) { return !registry::copy_of(e.mac); });
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "subList");
  cJSON_AddNumberToObject(j.get(), "i", start->valueint);
  cJSON_AddNumberToObject(j.get(), "c", double(lines.size()));
  cJSON_AddNumberToObject(j.get(), "r", 200);
  cJSON_AddStringToObject(j.get(), "tcid", cid);
  cJSON_AddStringToObject(j.get(), "cid", product_get_host_mac_str().c_str());
  cJSON* list = cJSON_AddArrayToObject(j.get(), "list");
  for (size_t k = size_t(std::max(start->valueint, 0)); k < lines.size() && cJSON_GetArraySize(list) < 32; ++k) {
    auto d = registry::copy_of(lines[k].mac);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", lines[k].mac);
    cJSON_AddNumberToObject(o, "on", d ? d->online : lines[k].online);
    cJSON_AddStringToObject(o, "mid", lines[k].mid);
    cJSON_AddItemToArray(list, o);
  }
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

// The receive table in its order; entries for handlers not built here are
// filled in by request_set_handle where they are built.
const request_handle_t kHandles[] = {
    {"UBind", 1, handle_UBind},        {"status", 0, handle_status},
    {"binStatus", 2, nullptr},         {"dat", 2, nullptr},
    {"connect", 2, handle_connect},    {"cmd", 2, nullptr},
    {"jsonCmd", 2, nullptr},           {"hb", 1, handle_hb},
    {"Utm", 0, handle_Utm},            {"ret", 0, handle_ret},
    {"res", 0, nullptr},               {"upgrade", 2, nullptr},
    {"jsonStatus", 0, nullptr},        {"configStatus", 0, handle_configStatus},
    {"AddTiming", 2, nullptr},         {"DeleteTiming", 2, nullptr},
    {"UpdateTiming", 2, nullptr},      {"upRoomInfo", 2, nullptr},
    {"checksub", 2, nullptr},          {"devListPush", 0, nullptr},
    {"roomListPush", 0, nullptr},      {"DevOnlineRes", 0, nullptr},
    {"DevOnlineDone", 0, nullptr},     {"CheckResRes", 0, nullptr},
    {"CheckResDone", 0, nullptr},      {"binSubStatus", 1, nullptr},
    {"binSubEvent", 1, nullptr},       {"syncPersistent", 0, nullptr},
    {"devListPushRes", 0, nullptr},    {"485Configure", 0, nullptr},
    {"sceneSinglepush", 0, nullptr},   {"switchBindPush", 2, nullptr},
    {"activation", 0, nullptr},        {"CheckSceneExe", 0, nullptr},
    {"updownFlag", 0, nullptr},        {"getLoginInfo", 0, handle_getLoginInfo},
    {"subDev", 0, handle_subDev},      {"statusCheckRes", 0, nullptr},
    {"bind", 2, nullptr},              {"subBDev", 2, nullptr},
    {"GnetDev", 2, nullptr},           {"bleCheck", 2, nullptr},
    {"homeBind", 2, nullptr},
};

const request_send_handle_t kSends[] = {
    {"scan", kavo_send_scan}, {"binCmd", nullptr},     {"jsonStatus", nullptr},        {"syncDev", nullptr},
    {"miniAppRes", nullptr},  {"binStatus", nullptr},  {"upDevList", nullptr},         {"jsonStatus_mqtt", nullptr},
    {"mulcastTst", nullptr},  {"syncDone", nullptr},   {"sceneSingleSetRes", nullptr}, {"soLoadState", nullptr},
    {"bleinfo", nullptr},
};

struct Tables {
  std::mutex mu;
  request_handle_t handles[64];
  std::string added_names[64];  // names given at run time live here
  request_send_handle_t sends[64];
  std::function<int(void*)> get_op, set_op;
  bool first_scan = true;
  Tables() { load(); }
  void load() {
    memset(handles, 0, sizeof handles);
    memset(sends, 0, sizeof sends);
    std::copy(std::begin(kHandles), std::end(kHandles), handles);
    std::copy(std::begin(kSends), std::end(kSends), sends);
    first_scan = true;
  }
};

Tables& T() {
  static Tables t;
  return t;
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(hooks_mu);
  g_hooks = std::move(h);
}

void reset_tables() {
  std::lock_guard lk(T().mu);
  T().load();
}

void reply(request_data_t* req, const std::string& text, aes_key_t key) {
  if (text.size() >= req->rsp_bufSize && request_buffer_expand(req, text.size()) != 0) {
    req->rsp_size = 0;
    return;
  }
  req->rsp_data = text;
  req->rsp_size = text.size();
  req->rsp_key = key;
}

}  // namespace kavo::dispatcher

int request_buffer_expand(request_data_t* req, size_t size) {
  if (!req) return -1;
  if (size < req->rsp_bufSize) return 0;
  KAVO_LOGW("connect packet is too big, lenth -> %zu\n", size);
  req->rsp_bufSize = size + 1024;
  KAVO_LOGI("expand buffer  size to %zu\n", req->rsp_bufSize);
  req->rsp_data.reserve(req->rsp_bufSize);
  KAVO_LOGI("expand successful!\n");
  return 0;
}

int request_handle(request_data_t* req, int key_type, kavo_subdev_list_t* dev) {
  if (!req) return -2;
  using dispatcher::T;
  if (req->data_type == DATA_TYPE_ONLY_SEND) {
    req->rsp_size = 0;
    request_send_func_t fn = nullptr;
    {
      std::lock_guard lk(T().mu);
      for (auto& s : T().sends) {
        if (!s.name) break;
        if (strcasecmp(s.name, req->req_data.c_str()) == 0) {
          fn = s.func;
          break;
        }
      }
    }
    return fn ? fn(req, dev) : -1;
  }
  if (req->data_type != DATA_TYPE_NEED_PARSE) {
    KAVO_LOGW("request_data.data_type is error! type -> %d\n", req->data_type);
    return -1;
  }
  JsonPtr root(cJSON_Parse(req->req_data.c_str()));
  if (!root) {
    KAVO_LOGW("packet is err!\n");
    return -1;
  }
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root.get(), "t"));
  if (!t) {
    KAVO_LOGW("packet have not 't' key! string -> %s\n", req->req_data.c_str());
    return -1;
  }
  req->rsp_size = 0;
  request_handle_t entry{};
  {
    std::lock_guard lk(T().mu);
    for (auto& h : T().handles) {
      if (!h.name) break;
      if (strcasecmp(h.name, t) == 0) {
        entry = h;
        break;
      }
    }
  }
  if (!entry.func || entry.key_type < key_type) return -1;
  kavo_subdev_list_t scratch;
  return entry.func(root.get(), req, dev ? dev : &scratch);
}

int request_set_handle(const char* name, request_func_t func) {
  KAVO_CHECK_ARG(name && func);
  using dispatcher::T;
  std::lock_guard lk(T().mu);
  for (size_t i = 0; i < 64; ++i) {
    auto& h = T().handles[i];
    if (!h.name) {
      T().added_names[i] = name;
      h = {T().added_names[i].c_str(), 2, func};
      return 0;
    }
    if (strcasecmp(h.name, name) == 0) {
      h.func = func;
      return 0;
    }
  }
  KAVO_LOGW("<%d> Mlink handles list is full\n", -1);
  return -1;
}

int request_set_operate(std::function<int(void*)> get, std::function<int(void*)> set) {
  KAVO_CHECK_ARG(get && set);
  using dispatcher::T;
  std::lock_guard lk(T().mu);
  T().get_op = std::move(get);
  T().set_op = std::move(set);
  return 0;
}

int kavo_send_scan(request_data_t* req, kavo_subdev_list_t*) {
  bool first;
  {
    std::lock_guard lk(dispatcher::T().mu);
    first = dispatcher::T().first_scan;
    dispatcher::T().first_scan = false;
  }
  dispatcher::reply(req, std::string(R"({"t":"scan","allRange":)") + (first ? "1" : "0") + "}", AES_KEY_TYPE_DEFAULT);
  return 0;
}
