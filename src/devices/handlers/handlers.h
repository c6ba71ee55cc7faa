#pragma once
// Request handlers of the dispatcher's receive table, one file per area.
// Each takes the parsed packet, the request (for its reply) and a working
// copy of the target's record; stored records change only through the
// registry.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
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

}  // namespace kavo::handlers
