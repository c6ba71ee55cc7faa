/*
 * Answers status reads and keeps a small configuration buffer. handle_status either reports, for
 * each listed sub-device, name/value pairs parsed from its stored status text, or reports the hub
 * properties named in the request's cols. status_pairs does the pairing for the first case.
 * handle_configStatus writes or reads one fixed file according to oper, and both handlers answer
 * with the random key.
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

// name -> value pairs from a status text's "cols"/"dat" (or "opt"/"p").
static void status_pairs(const cJSON* data, const char* names_key, const char* values_key, cJSON* want, cJSON* cols_out,
                  cJSON* dat_out) {
  cJSON* names = cJSON_GetObjectItemCaseSensitive(data, names_key);
  cJSON* values = cJSON_GetObjectItemCaseSensitive(data, values_key);
  // Pairs by index up to the shorter array, and cJSON counts a missing array as 0. For example, 3
  // names and 2 values give 2 pairs.
  int n = std::min(cJSON_GetArraySize(names), cJSON_GetArraySize(values));
  for (int i = 0; i < n; ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(names, i));
    if (!name) continue;
    // With no want list every pair passes. Otherwise only names listed in want as strings pass.
    bool wanted = !want;
    for (cJSON* w = want ? want->child : nullptr; w && !wanted; w = w->next)
      wanted = cJSON_IsString(w) && strcmp(w->valuestring, name) == 0;
    if (!wanted) continue;
    cJSON_AddItemToArray(cols_out, cJSON_CreateString(name));
    // The value is deep-copied because its source tree is freed when the parsed status goes out of
    // scope.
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
      subdev_ref d = mac ? registry::get(mac) : nullptr;
      // Unknown macs and devices with no stored data are left out of the list rather than reported
      // as empty.
      if (!d || !d->data.allocated()) continue;
      JsonPtr data(cJSON_Parse(d->data.c_str()));
      cJSON* status = cJSON_GetObjectItemCaseSensitive(data.get(), "jsonStatus");
      // The status is either wrapped under jsonStatus or is the whole stored text.
      if (!status) status = data.get();
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "mac", mac);
      cJSON* cols = cJSON_AddArrayToObject(o, "cols");
      cJSON* dat = cJSON_AddArrayToObject(o, "dat");
      // The "cols"/"dat" form is filtered by the item's own cols, while the "opt"/"p" form is
      // always reported whole.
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
    // Each accepted name adds one col and one value, in request order. Unknown names are logged
    // and skipped. rssi is answered only to a UDP sender, so cols ["ver","rssi"] from a TCP sender
    // yield cols ["ver"].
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
  // r is always 200, even when nothing matched.
  cJSON_AddStringToObject(j.get(), "t", "dat");
  cJSON_AddNumberToObject(j.get(), "r", 200);
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_configStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  // A fixed name: nothing from the request reaches the path.
  const std::string path = platform::path("/data/larovan/data/config_buffer");
  const char* oper = str(root, "oper");
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "configStatusAck");
  // With "w" the data is stored by write_atomic; missing data or a failed write returns -1 with no
  // answer. With "r" the file's text is returned, and any other oper gets no answer.
  if (oper && !strcmp(oper, "w")) {
    const char* data = str(root, "data");
    if (!data || !files::write_atomic(path, data)) {
      KAVO_LOGW("open [%s] fail!\n\n", path.c_str());
      return -1;
    }
  } else if (oper && !strcmp(oper, "r")) {
    cJSON_AddStringToObject(j.get(), "data", read_file(path.c_str()).c_str());
  } else {
    KAVO_LOGW("oper_json value is error,%s\n\n", oper ? oper : "(null)");
    return -1;
  }
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
