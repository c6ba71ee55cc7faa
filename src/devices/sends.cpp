// Send functions: the request task calls them by command word and sends
// the reply they fill, encrypted with the key they choose, on the link the
// word was queued for.
#include <cstring>
#include <mutex>
#include <string>

#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "devices/dispatcher.h"
#include "platform/immortal.h"

using namespace kavo;
using kavo::dispatcher::reply;

namespace {

// Fills the reply for each command word the request task sends. Most functions build a small JSON
// object, or hand on text already kept on a device record, on the mini-app record, or in the page
// set through set_prepared_page, and choose the key type passed to reply. SendState, guarded by
// its mutex, holds the only state shared between calls: the prepared device-list page and a
// counter for multicast tests. Failures log why and return -1, with no reply filled.
struct SendState {
  std::mutex mu;
  std::string prepared_page;
  int multicast_count = 0;
};

SendState& S() {
  static platform::Immortal<SendState> s;
  return s.get();
}

// The mini-app record's pending text, which several words deliver.
bool miniapp_text(const kavo_subdev_list_t* dev, request_data_t* req) {
  subdev_ref app = registry::get("miniApp");
  // The registered "miniApp" record takes precedence over the record the word carried; the carried
  // one is used only when none is registered.
  const kavo_subdev_list_t* rec = app ? app.get() : dev;
  if (!rec || rec->data.empty()) {
    KAVO_LOGW("miniApp data is NULL!\n");
    return false;
  }
  reply(req, rec->data.str(), AES_KEY_TYPE_RANDOM);
  return true;
}

cJSON* item(const cJSON* o, const char* key) { return cJSON_GetObjectItemCaseSensitive(o, key); }

}  // namespace

namespace kavo::dispatcher {
void set_prepared_page(std::string text) {
  std::lock_guard lk(S().mu);
  S().prepared_page = std::move(text);
}
}  // namespace kavo::dispatcher

int kavo_send_binCmd(request_data_t* req, kavo_subdev_list_t* dev) {
  if (!dev || dev->binCmd.empty()) {
    KAVO_LOGW("'%s' dev_list->binCmd is NULL!\n", dev ? dev->mac : "");
    return -1;
  }
  const std::string& cmd = dev->binCmd.str();
  // Text containing "scan" goes out under the default key, since a scanning peer has no random key
  // yet; every other command uses the random key.
  reply(req, cmd, cmd.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_jsonStatus(request_data_t* req, kavo_subdev_list_t* dev) {
  // This word fills no reply itself; the result is whatever kavo_jsonStatus_handle returns for the
  // device.
  req->rsp_size = 0;
  if (!dev || !dev->mac[0]) return -1;
  // The record the word carried may be older than the stored one.
  subdev_ref cur = registry::get(dev->mac);
  return kavo_jsonStatus_handle(cur ? cur.get() : dev);
}

int kavo_send_syncDev(request_data_t* req, kavo_subdev_list_t*) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "syncDev");
  cJSON_AddStringToObject(j.get(), "cid", product_get_host_mac_str().c_str());
  // "i" is the host's miniprocurCnt, the same count syncDone sends as "sum".
  cJSON_AddNumberToObject(j.get(), "i", product_get_host_list().miniprocurCnt);
  reply(req, json_print(j.get(), false), AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_miniAppRsp(request_data_t* req, kavo_subdev_list_t* dev) {
  if (!dev || dev->dev_type != DEV_TYPE_MINIPRO) {
    KAVO_LOGW("the target isn't miniApp!\n");
    return -1;
  }
  // Only a record typed as a mini-app may be answered with the mini-app text.
  return miniapp_text(dev, req) ? 0 : -1;
}

int kavo_send_binStatus(request_data_t* req, kavo_subdev_list_t* dev) {
  if (!dev || dev->binParam.empty()) {
    KAVO_LOGW("'%s' binParam is NULL!\n", dev ? dev->mac : "");
    return -1;
  }
  reply(req, dev->binParam.str(), AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_upDevList(request_data_t* req, kavo_subdev_list_t*) {
  std::string page;
  {
    std::lock_guard lk(S().mu);
    // The page is copied under the lock so set_prepared_page can replace it while this reply is
    // sent.
    page = S().prepared_page;
  }
  if (page.empty()) {
    KAVO_LOGW("no device list page is prepared!\n");
    return -1;
  }
  reply(req, page, AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_jsonStatus_mqtt(request_data_t* req, kavo_subdev_list_t* dev) {
  if (!dev || dev->data.empty()) {
    KAVO_LOGW("'%s' data is NULL!\n", dev ? dev->mac : "");
    return -1;
  }
  JsonPtr data(cJSON_Parse(dev->data.c_str()));
  if (!cJSON_IsObject(data.get())) {
    KAVO_LOGW("'%s' data parse fail!\n", dev->mac);
    return -1;
  }
  const cJSON* src = data.get();
  const char* t = cJSON_GetStringValue(item(src, "t"));
  const cJSON *cols, *dat;
  // Three stored shapes are read: {"t":"jsonStatus","jsonStatus":{cols,dat}}, top-level cols/dat,
  // or opt/p, tried in that order.
  if (t && !strcmp(t, "jsonStatus")) {
    const cJSON* js = item(src, "jsonStatus");
    cols = item(js, "cols");
    dat = item(js, "dat");
  } else if (item(src, "cols")) {
    cols = item(src, "cols");
    dat = item(src, "dat");
  } else {
    cols = item(src, "opt");
    dat = item(src, "p");
  }
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    KAVO_LOGW("'%s' status has no cols and dat!\n", dev->mac);
    return -1;
  }
  cJSON *out_cols = nullptr, *out_dat = nullptr;
  // A 14-character mac goes through multi_switch_status_filter, and any failure there drops the
  // reply; other devices get deep copies of both arrays.
  if (strlen(dev->mac) == 14) {
    if (multi_switch_status_filter(dev, cols, dat, &out_cols, &out_dat) != 0) return -1;
  } else {
    out_cols = cJSON_Duplicate(cols, 1);
    out_dat = cJSON_Duplicate(dat, 1);
  }
  JsonPtr j(cJSON_CreateObject());
  // The object takes ownership of both arrays. Stored {"opt":["Pow"],"p":[1]} on a short mac
  // prints as {"cols":["Pow"],"dat":[1],"t":"dat","mac":...}.
  cJSON_AddItemToObject(j.get(), "cols", out_cols);
  cJSON_AddItemToObject(j.get(), "dat", out_dat);
  cJSON_AddStringToObject(j.get(), "t", "dat");
  cJSON_AddStringToObject(j.get(), "mac", dev->mac);
  reply(req, json_print(j.get(), false), AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_multicast_test(request_data_t* req, kavo_subdev_list_t*) {
  int n;
  {
    std::lock_guard lk(S().mu);
    // The count rises on every call and never resets, so the first reply carries "i":1 and the
    // second "i":2.
    n = ++S().multicast_count;
  }
  // Sent under AES_KEY_TYPE_NONE, unlike the other replies here.
  reply(req, R"({"t":"mulcastTst","i":)" + std::to_string(n) + "}", AES_KEY_TYPE_NONE);
  return 0;
}

int kavo_send_syncDone(request_data_t* req, kavo_subdev_list_t*) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "syncDone");
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddNumberToObject(j.get(), "sum", product_get_host_list().miniprocurCnt);
  reply(req, json_print(j.get(), false), AES_KEY_TYPE_RANDOM);
  return 0;
}

int kavo_send_sceneSingleSetRes(request_data_t* req, kavo_subdev_list_t* dev) {
  // Like soLoadState, this delivers whatever text the mini-app record holds; neither checks the
  // record type.
  return miniapp_text(dev, req) ? 0 : -1;
}

int kavo_send_soLoadState(request_data_t* req, kavo_subdev_list_t* dev) {
  return miniapp_text(dev, req) ? 0 : -1;
}

int kavo_send_bleinfo(request_data_t* req, kavo_subdev_list_t*) {
  auto h = dispatcher::hooks();
  // With no wifi_state hook, the reply reports wificon as 0.
  int wifi = h.wifi_state ? h.wifi_state() : 0;
  KAVO_LOGI("ble pairing state:%d, wifi state:%d\n", int(product_get_match_status()), wifi);
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "bleinfo");
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddStringToObject(j.get(), "mid", product_get_mid_str().c_str());
  cJSON_AddStringToObject(j.get(), "ver", product_get_protocol_ver().c_str());
  cJSON_AddNumberToObject(j.get(), "wificon", wifi);
  reply(req, json_print(j.get(), false), AES_KEY_TYPE_RANDOM);
  return 0;
}
