// Events that restore or change stored records: child events, the timer list,
// rooms, notices, app settings, heartbeats, plug-in updates, restore and hub
// information.
#include <cstring>

#include "bus/publish.h"
#include "core/identity.h"
#include "core/util.h"
#include "devices/bus_events/common.h"

using namespace kavo;
using namespace kavo::bus_events::detail;
using kavo::bus_events::Hooks;

// Restores a child device's event list under its parent. The duplicate check comes before the
// array check, so a child that already has events returns 0 even when plaintext is not an array.
int evnt_handler_cb_envPersist(const char* topic, const cJSON* payload) {
  (void)topic;
  const cJSON* plaintext = item(payload, "plaintext");
  const char* sub = str(payload, "sub");
  const char* mac = str(payload, "mac");
  if (!plaintext || !sub || !mac) {
    EVT_LOG("plaintext_json or sub_json or mac_json is null\n");
    return -1;
  }
  auto parent = registry::get(mac);
  if (!parent) {
    EVT_LOG("the parent device [%.16s] isn't exist\n", mac);
    return -1;
  }
  auto child = product_get_subsubdev_form_host(mac, sub);
  if (child && child->event_list && !child->event_list->empty()) {
    EVT_LOG("ignore [store4massage] duplicate subscriptions\n");
    return 0;
  }
  if (!cJSON_IsArray(plaintext)) {
    EVT_LOG("the event json package type is not cjson_array!\n");
    return -1;
  }
  if (!child) {
    EVT_LOG("Under %.16s, %.16s is not exist\n", mac, sub);
    return -1;
  }
  const cJSON* e;
  cJSON_ArrayForEach(e, plaintext) {
    const char* event = cJSON_GetStringValue(e);
    // A non-string or over-long entry is skipped and the rest are still inserted; the handler
    // returns 0 even if every entry was skipped.
    if (!event || strlen(event) >= KAVO_SUBDEV_DATA_SIZE) {
      EVT_LOG("an event isn't a string of at most %d bytes\n", KAVO_SUBDEV_DATA_SIZE - 1);
      continue;
    }
    product_subsubdev_event_insert(parent.get(), child.get(), event, 0);
  }
  return 0;
}

int evnt_handler_cb_timeInfo(const char* topic, const cJSON* payload) {
  (void)topic;
  auto count = hook(&Hooks::timer_count);
  auto add = hook(&Hooks::timer_add);
  if (!count || !add) return not_built("device timers");
  // The list is loaded only while no timers exist, so a second copy of the event adds no
  // duplicates.
  if (count() != 0) {
    EVT_LOG("timer_app_list node size is not equal to 0,ignore\n");
    return 0;
  }
  const cJSON* plaintext = item(payload, "plaintext");
  const char* t = str(plaintext, "t");
  const cJSON* list = item(plaintext, "list");
  if (!t || strcmp(t, "Timedat") != 0 || !cJSON_IsArray(list)) {
    EVT_LOG("t isn't Timedat or list is null\n");
    return -1;
  }
  const cJSON* timer;
  cJSON_ArrayForEach(timer, list) {
    const char* mac = str(timer, "mac");
    bool complete = mac;
    // A timer needs "mac" and all six keys; one missing any of them is skipped without a log line.
    for (const char* key : {"timeid", "action", "mday", "hour", "min", "enable"}) complete = complete && item(timer, key);
    if (!complete) continue;
    auto dev = registry::get(mac);
    if (!dev) {
      // Devices register again after a restart, often after this copy arrives.
      if (auto hold = hook(&Hooks::timer_hold)) hold(timer);
      continue;
    }
    int32_t id = -1;
    // The id is used only for the log line and stays -1 when "timeid" is not a whole int32.
    int32_of(item(timer, "timeid"), &id);
    if (add(*dev, timer) != 0) EVT_LOG("%s add %d timer failed \n", dev->mac, id);
  }
  return 0;
}

int evnt_handler_cb_roomSet(const char* topic, const cJSON* payload) {
  auto f = hook(&Hooks::room_set);
  return f ? f(payload, topic) : not_built("room change");
}

int evnt_handler_cb_notive(const char* topic, const cJSON* payload) {
  auto f = hook(&Hooks::notice);
  return f ? f(topic, payload) : not_built("notice");
}

int evnt_handler_cb_soUpdate(const char* topic, const cJSON* payload) {
  (void)topic;
  (void)payload;
  // Always answers 200; the payload is not read.
  return event_soUpdateRes_publish(200);
}

int evnt_handler_cb_hb(const char* topic, const cJSON* payload) {
  (void)topic;
  // The payload is re-serialized; a failed print passes an empty string.
  return event_hb_handle(json_print(payload, false).c_str());
}

int evnt_handler_cb_appInfo(const char* topic, const cJSON* payload) {
  (void)topic;
  const cJSON* plaintext = item(payload, "plaintext");
  const char* t = str(plaintext, "t");
  if (!t) {
    EVT_LOG("jt is null!\n");
    return -1;
  }
  if (strcmp(t, "appInfo") != 0) {
    EVT_LOG("t isn't appInfo!\n");
    return -1;
  }
  // Each section is optional: a missing "cloudBackup" still lets "restart" be read, and a missing
  // later section returns 0 after storing what came before.
  const cJSON* backup = item(plaintext, "cloudBackup");
  int32_t v;
  if (!backup)
    EVT_LOG("jcloudBackup is null \n");
  else if (int32_of(item(backup, "cloud_backup_sw"), &v))
    product_set_cloud_backup_sw(v);
  const cJSON* restart = item(plaintext, "restart");
  if (!restart) {
    EVT_LOG("jrestart is null \n");
    return 0;
  }
  if (int32_of(item(restart, "restart_timer_sw"), &v)) product_set_restart_sw(v);
  const cJSON* info = item(restart, "restart_timer_info");
  if (!info) {
    EVT_LOG("json_restart_timer_info is null\n");
    return 0;
  }
  int32_t month, day, hour, min, interval;
  // All five fields must be whole int32 values, otherwise none of the restart time is stored, so a
  // partial time is never applied.
  if (!int32_of(item(info, "restart_month"), &month) || !int32_of(item(info, "restart_day"), &day) ||
      !int32_of(item(info, "restart_hour"), &hour) || !int32_of(item(info, "restart_min"), &min) ||
      !int32_of(item(info, "restart_interval"), &interval)) {
    EVT_LOG("json_restart_month or json_restart_day or json_restart_hour or json_restart_min or json_restart_interval "
            "is null\n");
    return 0;
  }
  product_set_restart_time("month", month);
  product_set_restart_time("day", day);
  product_set_restart_time("hour", hour);
  product_set_restart_time("minutes", min);
  product_set_restart_interval(interval);
  return 0;
}

int evnt_handler_cb_mAppResore(const char* topic, const cJSON* payload) {
  (void)topic;
  const cJSON* plaintext = item(payload, "plaintext");
  // Only an object is passed to the cloud restore hook; anything else is refused with -1.
  if (!cJSON_IsObject(plaintext)) {
    EVT_LOG("plaintext_json is null\n");
    return -1;
  }
  auto f = hook(&Hooks::cloud_restore);
  return f ? f(plaintext) : not_built("cloud restore");
}

int evnt_handler_cb_mAppRequest(const char* topic, const cJSON* payload) {
  (void)topic;
  (void)payload;
  auto f = hook(&Hooks::host_info_publish);
  return f ? f() : not_built("host information");
}
