// What devices report: status texts, the binary status and events of their
// children, and the checks the app asks the line and mesh services for.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bus/publish.h"
#include "core/events.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_internal.h"
#include "devices/command_path.h"
#include "devices/handlers/handlers.h"
#include "model/mid_config.h"

using namespace kavo;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Longest binary text a child may report (as for the devices' own binStatus).
constexpr size_t kMaxBinText = 16 * KAVO_SUBDEV_DATA_SIZE;

// A bound device whose type lies between DEV_TYPE_CAN and DEV_TYPE_MJGATEWAY inclusive, by enum
// value; null otherwise, with a log.
subdev_ref registered_family_device(const char* mac) {
  subdev_ref d = registry::get(mac);
  if (!d) {
    KAVO_LOGW("'%s' device is not bound!\n", mac);
    return nullptr;
  }
  if (d->dev_type < DEV_TYPE_CAN || d->dev_type > DEV_TYPE_MJGATEWAY) {
    KAVO_LOGW("device type error!\n");
    return nullptr;
  }
  return d;
}

// Decodes a child's binary text with its model's plug-in; nullopt on failure.
std::optional<std::string> decode_child(const char* mid, const char* bin) {
  const size_t len = strlen(bin);
  if (len > kMaxBinText) {
    KAVO_LOGW("binary text is too long:%zu\n", len);
    return std::nullopt;
  }
  // Wraps the text as {"base64Param":"<bin>","originLength":<len>} for the model's plug-in.
  std::string param = "{\"base64Param\":\"" + std::string(bin) + "\",\"originLength\":" + std::to_string(len) + "}";
  // At least KAVO_SUBDEV_DATA_SIZE bytes, or four times the parameter text when that is larger.
  std::vector<char> out(std::max<size_t>(KAVO_SUBDEV_DATA_SIZE, 4 * param.size()), 0);
  int r = hex_to_json(mid, param.c_str(), out.data());
  if (r < 0) return std::nullopt;
  // Clamped to KAVO_SUBDEV_DATA_SIZE - 1 and cut at the first NUL, so a larger reported length
  // cannot reach past the data a record keeps.
  size_t n = std::min<size_t>(size_t(r), KAVO_SUBDEV_DATA_SIZE - 1);
  return std::string(out.data(), strnlen(out.data(), n));
}

// A child's identifier and model as a report names them.
bool child_names_ok(const char* mac, const char* mid) {
  if (!device_id_ok(mac)) {
    KAVO_LOGW("json_mac valuestring length bigger than 15!\n");
    return false;
  }
  if (!mid || !*mid || strlen(mid) >= sizeof(kavo_subdev_fields::mid)) {
    KAVO_LOGW("json_mid is illegal!\n");
    return false;
  }
  return true;
}

}  // namespace

int handle_dat(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  cJSON* opt = cJSON_GetObjectItemCaseSensitive(root, "opt");
  cJSON* p = cJSON_GetObjectItemCaseSensitive(root, "p");
  // cols/dat are read only when both opt and p are absent; the stored text always uses "opt", "p"
  // and "t":"dat", so {"cols":[1],"dat":[2]} becomes {"opt":[1],"p":[2],"t":"dat"}.
  if (!opt && !p) {
    opt = cJSON_GetObjectItemCaseSensitive(root, "cols");
    p = cJSON_GetObjectItemCaseSensitive(root, "dat");
  }
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KAVO_LOGW("dat packet have not 'opt' and 'p' arrays!\n");
    return -1;
  }
  subdev_ref d = registered_family_device(dev->mac);
  if (!d) return -1;
  JsonPtr st(cJSON_CreateObject());
  cJSON_AddItemToObject(st.get(), "opt", cJSON_Duplicate(opt, 1));
  cJSON_AddItemToObject(st.get(), "p", cJSON_Duplicate(p, 1));
  cJSON_AddStringToObject(st.get(), "t", "dat");
  std::string text = text_of(st.get());
  // The text must fit a record's data with its terminator.
  if (text.size() >= KAVO_SUBDEV_DATA_SIZE) {
    KAVO_LOGW("dat packet is too long:%zu\n", text.size());
    return -1;
  }
  registry::update(d->mac, [&](kavo_subdev_list_t& r) { r.data = text; });
  // The record is read again so the handler sees the data just stored.
  if (subdev_ref now = registry::get(d->mac)) kavo_jsonStatus_handle(now.get());
  return 0;
}

int handle_jsonStatus(cJSON*, request_data_t* req, kavo_subdev_list_t* dev) {
  // The raw request text is what gets stored, so its size is checked against the data field.
  if (req->req_data.size() >= KAVO_SUBDEV_DATA_SIZE) {
    KAVO_LOGW("jsonStatus packet is too long:%zu\n", req->req_data.size());
    return -1;
  }
  subdev_ref d = registry::get(dev->mac);
  if (!d) {
    KAVO_LOGW("'%s' device is not bound!\n", dev->mac);
    return -1;
  }
  registry::update(d->mac, [&](kavo_subdev_list_t& r) { r.data = req->req_data; });
  // Only power gateways and central controllers raise the status events; every bound device gets
  // the 200 answer.
  if (d->dev_type == DEV_TYPE_PWRGATEWAY || d->dev_type == DEV_TYPE_CENTCTRL) {
    subdev_ref now = registry::get(d->mac);
    event_post(KAVO_EVENT_JSON_STATUS_MQTT, event_context(now));
    event_post(KAVO_EVENT_JSON_STATUS, event_context(now));
  }
  reply(req, R"({"t":"ret","r":200})", AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_binSubStatus(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  const char* pmac = str(root, "mac");
  cJSON* obj = cJSON_GetObjectItemCaseSensitive(root, "binSubStatus");
  if (!pmac || !cJSON_IsObject(obj)) {
    KAVO_LOGW("binSubStatus packet have not 'mac' or 'binSubStatus' key!\n");
    return -1;
  }
  const char* cmac = str(obj, "mac");
  const char* cmid = str(obj, "mid");
  const char* bin = str(obj, "binStatus");
  if (!cmac || !cmid || !bin) {
    KAVO_LOGW("binSubStatus have not 'mac', 'mid' or 'binStatus' key!\n");
    return -1;
  }
  if (!child_names_ok(cmac, cmid)) return -1;
  subdev_ref parent = registry::get(pmac);
  if (!parent) {
    KAVO_LOGW("'%s' device is not bound!\n", pmac);
    return -1;
  }
  subdev_ref child = product_get_subsubdev_form_host(pmac, cmac);
  // An unknown child is created online from the report's MAC and model before decoding.
  if (!child) {
    kavo_subdev_list_t rec;
    snprintf(rec.mac, sizeof rec.mac, "%s", cmac);
    snprintf(rec.mid, sizeof rec.mid, "%s", cmid);
    rec.online = 1;
    child = product_add_subsubdev_to_host(parent.get(), &rec);
    if (!child) return -1;
  }
  // Decoding uses the stored child's model, which for a known child may differ from the reported
  // one.
  auto status = decode_child(child->mid, bin);
  if (!status) {
    KAVO_LOGW("hex_to_json is fail!\n");
    return -1;
  }
  registry::update_child(pmac, cmac, [&](kavo_subdev_list_t& r) { r.data = *status; });
  // Both records are fetched again after the update; if either is gone nothing is published, and 0
  // is still returned.
  parent = registry::get(pmac);
  child = product_get_subsubdev_form_host(pmac, cmac);
  if (parent && child) event_sub_subdev_status_publish(parent.get(), child.get());
  return 0;
}

int handle_binSubEvent(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  const char* pmac = str(root, "mac");
  cJSON* obj = cJSON_GetObjectItemCaseSensitive(root, "binSubEvent");
  if (!pmac || !cJSON_IsObject(obj)) {
    KAVO_LOGW("binSubEvent packet have not 'mac' or 'binSubEvent' key!\n");
    return -1;
  }
  const char* cmac = str(obj, "mac");
  const char* bin = str(obj, "binEvent");
  if (!cmac || !bin) {
    KAVO_LOGW("binSubEvent have not 'mac' or 'binEvent' key!\n");
    return -1;
  }
  subdev_ref parent = registry::get(pmac);
  subdev_ref child = parent ? product_get_subsubdev_form_host(pmac, cmac) : nullptr;
  // Unlike a status report, an event from an unknown child is refused rather than creating it, and
  // the child needs an event list.
  if (!child || !child->event_list) {
    KAVO_LOGW("the sub-subdevice dose not exist!\n");
    return -1;
  }
  // A plug-in returns the length it wrote: only a negative result fails.
  auto event = decode_child(child->mid, bin);
  if (!event) {
    KAVO_LOGW("hex_to_json failed!,mid:%s\n", child->mid);
    return -1;
  }
  // The event is published before it is stored in the child's event list.
  event_device_event_publish(parent.get(), child.get(), event->c_str());
  product_subsubdev_event_insert(parent.get(), child.get(), event->c_str(), 1);
  return 0;
}

int handle_checksub(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  auto check_both = [](int type, const char* sub) {
    uds_subdev_status_check_publish(type, "status", sub);
    uds_subdev_status_check_publish(type, "online", sub);
  };
  // With "mac" the whole hub is checked: its status is uploaded, the mesh always gets both checks
  // with sub "0", CAN and 485 only when the host counts such devices.
  if (str(root, "mac")) {
    command::detail::host_status_upload();
    check_both(DEV_TYPE_FASTCON, "0");
    auto host = product_get_host_list();
    if (host.canCnt > 0) check_both(DEV_TYPE_CAN, "0");
    if (host.d485Cnt > 0) check_both(DEV_TYPE_485, "0");
    return 0;
  }
  const char* sub = str(root, "sub");
  if (!sub) {
    KAVO_LOGW("checksub packet have not 'mac' or 'sub' key!\n");
    return -1;
  }
  // An ill-formed "sub" is treated as unbound; a bound device gets a status and an online check
  // for its own type.
  subdev_ref d = device_id_ok(sub) ? registry::get(sub) : nullptr;
  if (!d) {
    KAVO_LOGW("'%.16s' device is not bound!\n", sub);
    return -1;
  }
  check_both(d->dev_type, d->mac);
  return 0;
}

}  // namespace kavo::handlers
