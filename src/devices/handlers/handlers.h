#pragma once
// Request handlers of the dispatcher's receive table, one file per area.
// Each takes the parsed packet, the request (for its reply) and a working
// copy of the target's record; stored records change only through the
// registry.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/util.h"
#include "devices/dispatcher.h"

namespace kavo::handlers {

inline std::string text_of(const cJSON* j) { return json_print(j, false); }

inline const char* str(const cJSON* root, const char* key) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, key));
}

inline cJSON* num(const cJSON* root, const char* key) {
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

inline bool is_miniapp(const kavo_subdev_list_t* dev) {
  return dev->dev_type == DEV_TYPE_MINIPRO || strcmp(dev->mac, "miniApp") == 0;
}

// A whole number within [lo, hi], or null.
cJSON* int_in(const cJSON* root, const char* key, double lo, double hi);
// A device identifier that can stand in a topic and a file: 1..16 letters
// and digits.
bool device_id_ok(const char* id);
// Text for a fixed field: control characters and the characters that end or
// escape a field elsewhere (quotes, backslash) dropped, cut at a character
// boundary so that it fits size - 1 bytes.
std::string field_text(const char* s, size_t size);

// A reply the mini-app acknowledges: sent again until it does. Without the
// resend it is answered once, directly.
void miniapp_answer(request_data_t* req, const kavo_subdev_list_t* dev, const std::string& text);
// A push to the mini-app's record outside a request; false when not sent.
bool miniapp_push(const std::string& text);
// Names a hook that is still empty, once per call.
void not_built(const char* what);
// What the mini-app's sessions keep between requests.
struct Sessions {
  std::mutex mu;
  uint32_t rooms_received = 0;  // pages of the room-list push taken so far
  std::string updown_request;   // the last "updownFlag" request id
};
Sessions& sessions();
// Forgets it (tests).
void reset_state();

// binding.cpp
int handle_UBind(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// heartbeat.cpp
int handle_hb(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_Utm(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_ret(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// status.cpp
int handle_status(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_configStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// session.cpp (mini-app and app sessions)
int handle_connect(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_getLoginInfo(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// control.cpp (commands and their answers)
int handle_jsonCmd(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_res(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_statusCheckRes(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_binStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// lists.cpp
int handle_subDev(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// reports.cpp (status reports and checks of devices and their children)
int handle_dat(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_jsonStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_binSubStatus(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_binSubEvent(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_checksub(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// timing.cpp
int handle_time(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// rooms.cpp
int handle_upRoomInfo(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_roomListPush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// minipush.cpp (the mini-app's list pushes and the hub's pushes to it)
int handle_devListPush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_devOnlineRes(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_devOnlineDone(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_checkResRes(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_checkResDone(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_syncPersistent(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_devListPushRes(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_updown(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// hub.cpp (the hub's own settings: firmware, bus configuration, activation)
int handle_upgrade(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_485Configure(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_activation(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// scenes.cpp
int handle_sceneSinglepush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_switchBindPush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_checkSceneExe(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
// provisioning.cpp (requests of the BLE provisioning link)
int handle_bind(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_subBDev(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_GnetDev(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_bleCheck(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
int handle_homeBind(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);

}  // namespace kavo::handlers
