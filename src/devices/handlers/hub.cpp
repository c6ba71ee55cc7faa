// Requests about the hub itself: its firmware, its RS485 bus configuration
// and its activation by the mini-app.
#include <cctype>
#include <cstring>

#include "bus/publish.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "platform/paths.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Upper bound on an image URL. strnlen reads at most one byte past it, so an overlong URL is
// caught without scanning all of it.
constexpr size_t kMaxUrl = 512;
constexpr size_t kMaxBusConfig = 4096;

// An image URL the updater may fetch: http(s), no characters a shell or a
// downloader would read as more than the address.
bool image_url_ok(const char* url) {
  size_t n = strnlen(url, kMaxUrl + 1);
  if (n <= 8 || n > kMaxUrl) return false;
  if (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
  for (const char* p = url; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Each byte must be alphanumeric or one of the listed punctuation marks; a space, quote,
    // semicolon, backslash or control byte rejects the whole URL.
    if (!isalnum(c) && !strchr("-._~:/?#[]@&+,=%", c)) return false;
  }
  return true;
}

}  // namespace

int handle_upgrade(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  const char* url = str(root, "url");
  const char* mac = str(root, "mac");
  if (!url || !mac) {
    KAVO_LOGW("upgrade packet have not 'url' or 'mac' key!\n");
    return -1;
  }
  if (!image_url_ok(url)) {
    KAVO_LOGW("upgrade url is illegal: %.64s\n", url);
    return -1;
  }
  // std::string compared with the C string: the target must match this hub's MAC text exactly,
  // case included.
  if (product_get_host_mac_str() != mac) {
    KAVO_LOGW("the target host isn't this machine\n\n");
    return -1;
  }
  // With no OTA hook the request is still acknowledged below after not_built is called.
  if (auto h = hooks(); h.ota_start)
    h.ota_start(url);
  else
    not_built("over-the-air update");
  // The acknowledgement is the request's own text sent back.
  reply(req, req->req_data, AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_485Configure(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  cJSON* conf = cJSON_GetObjectItemCaseSensitive(root, "configure");
  if (!cJSON_IsObject(conf)) {
    KAVO_LOGW("485Configure packet have not 'configure' object!\n");
    return -1;
  }
  std::string text = text_of(conf);
  // The serialized object is checked before anything is written; over 4096 bytes leaves the old
  // file in place.
  if (text.size() > kMaxBusConfig) {
    KAVO_LOGW("485 configure is too long:%zu\n", text.size());
    return -1;
  }
  const std::string path = platform::path("/data/larovan/data/485Com.config");
  if (!files::write_atomic(path, text)) {
    KAVO_LOGW("open [%s] fail!\n\n", path.c_str());
    return -1;
  }
  // Published only after the write succeeded; on a failed write neither this event nor the ack is
  // sent.
  event_host_publish("485Config", "upgrade", 0);
  miniapp_answer(req, dev, R"({"t":"485ConfigureAck","r":200})");
  return 0;
}

int handle_activation(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  const char* t = str(root, "t");
  if (!t || strcmp(t, "activation") != 0) {
    KAVO_LOGW("t is %s , which isn't activation!\n", t ? t : "(null)");
    return -1;
  }
  // State 1 means activated; this handler itself leaves the state at 2 below, which does not block
  // a repeated request.
  if (product_get_activation() == 1) {
    KAVO_LOGW("host is already activated!\n");
    return -1;
  }
  std::string gnetkey = product_get_Gnetkey();
  if (gnetkey.empty()) {
    KAVO_LOGW("Gnetkey not found!\n");
    return -1;
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "activationRes");
  cJSON_AddStringToObject(j.get(), "Gnetkey", gnetkey.c_str());
  // The key is answered before the state changes, so a failed answer still moves the state to
  // pending.
  miniapp_answer(req, dev, text_of(j.get()));
  // Pending until the mesh reports the pairing; not kept across a restart.
  product_set_activation(2, 0);
  return 0;
}

}  // namespace kavo::handlers

// Ends a pairing: match status 1, a "matching"/"success" event, activation state 1 with second
// argument 1, and the BLE link back to idle. Always returns 0.
int kavo_host_match_done(void) {
  product_set_match_status(1);
  event_host_publish("matching", "success", 0);
  product_set_activation(1, 1);
  if (auto h = kavo::dispatcher::hooks(); h.ble_state_idle)
    h.ble_state_idle();
  else
    kavo::handlers::not_built("BLE link state");
  return 0;
}

int miniApp_activation_res_push(int success) {
  // For success this builds {"t":"activationPush","r":200}, otherwise r is 500.
  std::string text = std::string(R"({"t":"activationPush","r":)") + (success ? "200" : "500") + "}";
  bool sent = kavo::handlers::miniapp_push(text);
  if (success) {
    int match = product_get_match_status();
    // Only a successful push with match status 2 or 3 finishes the pairing; the return value
    // reflects the send alone.
    if (match == 2 || match == 3) kavo_host_match_done();
  }
  return sent ? 0 : -1;
}
