// Events of the envelope form ({"mac","sub","mid","plaintext"}): types 0, 1,
// 4, 5 and 7, and what the handlers share.
#include <cctype>
#include <cmath>
#include <cstring>

#include "bus/publish.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/startup.h"
#include "core/util.h"
#include "devices/bus_events/common.h"
#include "devices/command_path.h"
#include "platform/immortal.h"

using namespace kavo;
using namespace kavo::bus_events::detail;

namespace kavo::bus_events {
namespace detail {

// The function-local static gives every handler one shared State; mu guards hooks and hub, and
// match_mu covers the read-then-set steps on the match status.
State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// Returning -1 lets callers write f ? f(x) : not_built("...") in one expression.
int not_built(const char* what) {
  EVT_LOG("%s is not built yet\n", what);
  return -1;
}

// A non-object, null included, yields null, so lookups can be chained without checks.
const cJSON* item(const cJSON* obj, const char* key) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

const char* str(const cJSON* obj, const char* key) { return cJSON_GetStringValue(item(obj, key)); }

// Only finite whole numbers within int32 range pass: 7.0 gives 7, while 3.5 or 3e10 are refused;
// out may be null to test only.
bool int32_of(const cJSON* j, int32_t* out) {
  if (!cJSON_IsNumber(j)) return false;
  double v = j->valuedouble;
  if (!std::isfinite(v) || std::floor(v) != v || v < INT32_MIN || v > INT32_MAX) return false;
  if (out) *out = int32_t(v);
  return true;
}

// strnlen with 17 bounds the scan, so a text of 17 or more characters is refused without reading
// it to the end; only ASCII letters and digits are allowed.
bool valid_id(const char* s) {
  if (!s) return false;
  size_t n = strnlen(s, 17);
  if (n == 0 || n > 16) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The outputs are written only on success; plaintext may be of any JSON type, and each caller
// checks the type it needs.
bool envelope_parts(const cJSON* payload, const cJSON** plaintext, const char** sub) {
  const cJSON* p = item(payload, "plaintext");
  const char* s = str(payload, "sub");
  if (!p || !s) {
    EVT_LOG("plaintext_json or sub_json is null\n");
    return false;
  }
  *plaintext = p;
  *sub = s;
  return true;
}

// Null text never matches; an empty prefix matches any non-null text.
bool starts_with(const char* s, const char* prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }

void upload_host_status() {
  if (auto up = hook(&Hooks::host_status_upload))
    up();
  else
    not_built("host status upload");
}

}  // namespace detail

// The whole Hooks set is replaced under mu; hooks() hands out a copy so callers run a hook without
// holding the lock.
void set_hooks(Hooks h) {
  std::lock_guard lk(S().mu);
  S().hooks = std::move(h);
}

// Readers get a copy of the set, so a later set_hooks does not change hooks already fetched.
Hooks hooks() {
  std::lock_guard lk(S().mu);
  return S().hooks;
}

HubState hub_state() {
  std::lock_guard lk(S().mu);
  return S().hub;
}

}  // namespace kavo::bus_events

namespace {

using bus_events::Hooks;

// State of the host status upload event: the cloud link is up.
const int kMqttStateConnected = 2;

void key_event(const char* value) {
  if (!strcmp(value, "matching")) {
    {
      std::lock_guard lk(S().match_mu);
      uint8_t m = product_get_match_status();
      // Status 1, 2 or 5 moves to 2 and any other to 3; match_mu keeps this read and set from
      // interleaving with the pairing check in env_type_5_handle.
      product_set_match_status(m == 1 || m == 2 || m == 5 ? 2 : 3);
    }
    if (auto bt = hook(&Hooks::bt_status_set))
      bt(3);  // BT_TOADV
    else
      not_built("BLE provisioning state");
    matching_timeout_start();
  } else if (!strcmp(value, "reset")) {
    product_set_active_status(0);
    // kMqttStateConnected is a const object whose address is sent, so the receiver may only read
    // it; the cast only fits the event API's int*.
    kavo_event_loop_send(KAVO_EVENT_HOST_STATUS_UPLOAD, const_cast<int*>(&kMqttStateConnected));
    if (auto off = hook(&Hooks::cloud_disconnect))
      off();
    else
      not_built("cloud disconnect");
  } else if (!strcmp(value, "backup")) {
    EVT_LOG("ready to backup\n");
    // For backup the match change comes before the hook, while web restore below runs its hook
    // first.
    match_change_by_backup_restore(1);
    if (auto b = hook(&Hooks::backup_start))
      b(2);
    else
      not_built("backup");
  } else if (!strcmp(value, "webRestore")) {
    EVT_LOG("ready to webrestore\n");
    if (auto r = hook(&Hooks::web_restore_start))
      r(2);
    else
      not_built("web restore");
    // Any other key value falls through all branches and is ignored.
    match_change_by_backup_restore(1);
  }
}

void standby_event(int32_t v) {
  // Value 2 never changes the flag; a flag below 1 only moves to 1, and a positive flag only
  // rises: flag 1 and value 3 give 3, while flag 3 and value 1 leave 3.
  if (v == 2) return;
  int flag = kavo_get_standby_flag();
  if (flag < 1 && v == 1)
    kavo_set_standby_flag(1);
  else if (flag > 0 && v > flag)
    kavo_set_standby_flag(v);
}

void update_hid() {
  std::string version;
  int rc = -1;
  if (auto check = hook(&Hooks::ota_version_check))
    rc = check(&version);
  else
    not_built("firmware version check");
  // A missing hook, a failing check or an empty version is all reported as "fail" on /checkRes.
  if (rc != 0 || version.empty()) version = "fail";
  event_type_1_publish("/checkRes", "updateHid", version.c_str(), 0, nullptr);
}

// Marks a line device's linking-list entries online.
void linking_online(const char* mac) {
  auto host = product_get_host_list();
  // Each of the three lists is scanned under its own lock, and a missing list is skipped; every
  // entry with the mac is set online, and no entry is added.
  for (auto* list : {host.subLinkingList, host.list_can_linking, host.list_485_linking}) {
    if (!list) continue;
    std::lock_guard lk(list->lock);
    for (auto& e : list->subdev_info)
      if (e && strcmp(e->mac, mac) == 0) e->online = 1;
  }
}

}  // namespace

int env_type_0_handle(const cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  // The first matching topic prefix picks the handler; a missing hook gives -1 through not_built.
  if (starts_with(topic, "roomInfoHttp")) {
    auto f = hook(&Hooks::room_list_update);
    return f ? f(plaintext) : not_built("room list update");
  }
  // The device check is given the printed plaintext rather than the parsed object.
  if (starts_with(topic, "checkDevHttp")) return kavo_dev_checking_handle(json_print(plaintext, false).c_str());
  if (starts_with(topic, "syncPersistentHttp")) {
    auto f = hook(&Hooks::sync_persistent_http);
    return f ? f(plaintext) : not_built("persistence sync");
  }
  if (starts_with(topic, "activationHttp")) {
    auto f = hook(&Hooks::activation_http);
    return f ? f(plaintext) : not_built("activation");
  }
  if (starts_with(topic, "restore/cloud/touch")) {
    auto f = hook(&Hooks::cloud_restore);
    return f ? f(plaintext) : not_built("cloud restore");
  }
  if (starts_with(topic, "host/info/request")) {
    auto f = hook(&Hooks::host_info_publish);
    return f ? f() : not_built("host information");
  }
  // An unknown or null topic is an error for the type 0 envelope.
  EVT_LOG("%s isn't a type 0 topic\n", topic ? topic : "(null)");
  return -1;
}

int env_type_1_handle(const cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  (void)topic;
  const cJSON* cols = item(plaintext, "cols");
  const cJSON* dat = item(plaintext, "dat");
  // cols holds the names and dat the values, paired by position: the value of cols[i] is dat[i].
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    EVT_LOG("cols_json or dat_json is NULL!\n");
    return -1;
  }
  // Unequal lengths refuse the whole message, so no column is applied.
  if (cJSON_GetArraySize(cols) != cJSON_GetArraySize(dat)) {
    EVT_LOG("cols_num and dat_num are not equal!\n");
    return -1;
  }
  const cJSON* v = dat->child;
  // Unknown column names are ignored, and wrongly typed values are logged and skipped; the
  // function still returns 0 after skipping.
  for (const cJSON* c = cols->child; c && v; c = c->next, v = v->next) {
    const char* name = cJSON_GetStringValue(c);
    if (!name) {
      EVT_LOG("a column name isn't a string\n");
      continue;
    }
    int32_t n = 0;
    const bool num = int32_of(v, &n);
    const char* text = cJSON_GetStringValue(v);
    auto wrong = [&] { EVT_LOG("%.32s value type is error\n", name); };
    if (!strcmp(name, "key")) {
      if (text)
        key_event(text);
      else
        wrong();
    } else if (!strcmp(name, "active")) {
      if (!num) {
        wrong();
        continue;
      }
      product_set_active_status(n);  // written through only when it changed
      upload_host_status();
    } else if (!strcmp(name, "connect")) {
      if (!num) {
        wrong();
      } else if (n == 1) {
        kavo_event_loop_send(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);
        product_set_net_status(1);
      } else if (n == 0) {
        product_set_net_status(0);
      }
    } else if (!strcmp(name, "scenelock")) {
      if (!num) {
        wrong();
      } else if (kavo_get_standby_flag() >= 2) {
        {
          std::lock_guard lk(S().mu);
          S().hub.scene_lock = n;
        }
        upload_host_status();
      }
    } else if (!strcmp(name, "standby")) {
      if (num)
        standby_event(n);
      else
        wrong();
    } else if (!strcmp(name, "type")) {
      // Any type value but "updateHid" is ignored, as is a non-string value.
      if (text && !strcmp(text, "updateHid")) update_hid();
    } else if (!strcmp(name, "BindResult")) {
      if (!num) {
        wrong();
        continue;
      }
      {
        std::lock_guard lk(S().mu);
        S().hub.bind_result = n;
      }
      upload_host_status();
    } else if (!strcmp(name, "opToken")) {
      // The token is kept as printed JSON of any type, so a string keeps its quotes; more than
      // 4096 characters is skipped.
      std::string token = json_print(v, false);
      if (token.size() > 4096) {
        EVT_LOG("opToken is too long: %zu\n", token.size());
        continue;
      }
      {
        std::lock_guard lk(S().mu);
        S().hub.op_token = std::move(token);
      }
      upload_host_status();
    }
  }
  return 0;
}

int env_type_4_handle(const cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  (void)topic;
  const cJSON* offline = item(plaintext, "offlineSub");
  const cJSON* online = item(plaintext, "onlineSub");
  // Both arrays are required; offline entries are applied first, so a mac in both lists ends
  // online in the registry.
  if (!cJSON_IsArray(online) || !cJSON_IsArray(offline)) {
    EVT_LOG("online_json or offline_json  is NULL\n");
    return -1;
  }
  const cJSON* m;
  cJSON_ArrayForEach(m, offline) {
    const char* mac = cJSON_GetStringValue(m);
    if (!valid_id(mac)) {
      EVT_LOG("offline item isn't a device id\n");
      continue;
    }
    registry::update(mac, [](kavo_subdev_list_t& d) { d.online = 0; });
    // A device also found on a linking list is taken off it through
    // product_linkinglist_linedev_offline, and the result is only logged.
    if (auto e = product_linkinglist_dev_get(mac, 0, 1)) {
      if (product_linkinglist_linedev_offline(mac, e->dev_type) == 0)
        EVT_LOG("delete success\n");
      else
        EVT_LOG("delete failure\n");
    }
  }
  // Online entries are marked in the registry and on every linking list holding them, but are not
  // added to either.
  cJSON_ArrayForEach(m, online) {
    const char* mac = cJSON_GetStringValue(m);
    if (!valid_id(mac)) {
      EVT_LOG("online item isn't a device id\n");
      continue;
    }
    registry::update(mac, [](kavo_subdev_list_t& d) { d.online = 1; });
    linking_online(mac);
  }
  // The connection upload hook runs once per message, even when every entry was skipped.
  if (auto up = hook(&Hooks::connect_upload_delay))
    up();
  else
    not_built("connection upload");
  return 0;
}

int env_type_5_handle(const cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  // Another topic returns -1 without a log line.
  if (!starts_with(topic, "/fastcon/pair")) return -1;
  const cJSON* opt = item(plaintext, "opt");
  const cJSON* p = item(plaintext, "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    EVT_LOG("opt_json or p_json is NULL!\n");
    return -1;
  }
  if (cJSON_GetArraySize(opt) != cJSON_GetArraySize(p)) {
    EVT_LOG("opt_num and p_json are not equal!\n");
    return -1;
  }
  const cJSON* v = p->child;
  for (const cJSON* o = opt->child; o && v; o = o->next, v = v->next) {
    const char* name = cJSON_GetStringValue(o);
    const char* val = cJSON_GetStringValue(v);
    // Only a "pair" option with the value "success" counts; all other pairs are passed over.
    if (!name || strcmp(name, "pair") != 0 || !val || strcmp(val, "success") != 0) continue;
    bool done = false;
    {
      std::lock_guard lk(S().match_mu);
      uint8_t m = product_get_match_status();
      // Pairing completes only when activation is 2 and the match status is 2 or 3; the check and
      // the set to 1 share match_mu with key_event.
      if (product_get_activation() == 2 && (m == 2 || m == 3)) {
        product_set_match_status(1);
        done = true;
      }
    }
    // After a first success the status is 1, so any later "pair"/"success" entry in the same
    // message does nothing.
    if (!done) continue;
    event_host_publish("matching", "success", 0);
    product_set_activation(1, 1);
    if (auto push = hook(&Hooks::miniapp_activation_push))
      push(1);
    else
      not_built("mini-app activation push");
    matching_timeout_delete();
  }
  return 0;
}

// The envelope handlers return -1 when plaintext or sub is missing, and otherwise the handler's
// result.
int evnt_handler_cb_envType0(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  return envelope_parts(payload, &plaintext, &sub) ? env_type_0_handle(plaintext, sub, topic) : -1;
}

int evnt_handler_cb_envType1(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  return envelope_parts(payload, &plaintext, &sub) ? env_type_1_handle(plaintext, sub, topic) : -1;
}

int evnt_handler_cb_envType4(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  return envelope_parts(payload, &plaintext, &sub) ? env_type_4_handle(plaintext, sub, topic) : -1;
}

int evnt_handler_cb_envType5(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  return envelope_parts(payload, &plaintext, &sub) ? env_type_5_handle(plaintext, sub, topic) : -1;
}

int evnt_handler_cb_envType7(const char* topic, const cJSON* payload) {
  const cJSON* plaintext;
  const char* sub;
  if (!envelope_parts(payload, &plaintext, &sub)) return -1;
  // The plaintext, sub and topic reach the registration hook unchanged.
  auto f = hook(&Hooks::registration_event);
  return f ? f(plaintext, sub, topic) : not_built("device registration");
}
