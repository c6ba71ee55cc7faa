// Scene requests of the mini-app and the app: checked here, carried out by
// the scene service through its hooks.
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "platform/runner.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Request ids are kept in fixed fields by the scene service.
constexpr size_t kMiniappRequestId = 30;
// Bounds the switch-bind request ids: the top-level requestId and each config item's reqId.
constexpr size_t kBindRequestId = 63;

// Ids only travel inside JSON built by cJSON, so any printable text fits;
// the length is what the fields bound.
bool request_id_ok(const cJSON* id, size_t max) {
  // A numeric id passes as it is. A string must be 1 to max bytes long with no control byte (below
  // 0x20, or 0x7f). strnlen reads at most max+1 bytes, so with max 30 a 31-byte id gives n 31 and
  // is refused without scanning the rest.
  if (cJSON_IsNumber(id)) return true;
  if (!cJSON_IsString(id)) return false;
  const size_t n = strnlen(id->valuestring, max + 1);
  if (n == 0 || n > max) return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(id->valuestring[i]) < 0x20 || id->valuestring[i] == 0x7f) return false;
  return true;
}

}  // namespace

int handle_sceneSinglepush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // Requests from any sender other than the mini-app are dropped with 0 and no answer.
  if (!is_miniapp(dev)) return 0;
  cJSON* scene = cJSON_GetObjectItemCaseSensitive(root, "scene");
  cJSON* oper = num(root, "oper");
  cJSON* type = num(root, "type");
  cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "requestId");
  if (!scene || !oper || !type || !reqid) {
    KAVO_LOGW("@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL\n");
    return -1;
  }
  // type and oper must each be an integer in 0..1. Their presence as numbers was checked just
  // above.
  if (!int_in(root, "type", 0, 1)) {
    KAVO_LOGW("scene_type is error\n");
    return -1;
  }
  if (!int_in(root, "oper", 0, 1)) {
    KAVO_LOGW("oper value is error\n");
    return -1;
  }
  // oper 1, which the log calls a delete, additionally needs a numeric sceneid.
  if (oper->valueint == 1 && !num(root, "sceneid")) {
    KAVO_LOGW("scene delete have not 'sceneid'!\n");
    return -1;
  }
  if (!request_id_ok(reqid, kMiniappRequestId)) {
    KAVO_LOGW("requestId is illegal\n");
    return -1;
  }
  // The answer below is the same fixed 200 whether or not the scene service hook exists or what it
  // does.
  if (auto h = hooks(); h.scene_single_push)
    h.scene_single_push(root);
  else
    not_built("scene service");
  reply(req, R"({"t":"sceneSinglepushRes","res":200})", AES_KEY_TYPE_RANDOM);
  return 0;
}

// Unlike the other two handlers here, this one does not check who sent the request.
int handle_switchBindPush(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  cJSON* type = cJSON_GetObjectItemCaseSensitive(root, "type");
  cJSON* config = cJSON_GetObjectItemCaseSensitive(root, "config");
  cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "requestId");
  cJSON* wait = num(root, "isWaitReq");
  if (!type || !cJSON_IsArray(config) || !reqid || !wait) {
    KAVO_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null\n");
    return -1;
  }
  if (!request_id_ok(reqid, kBindRequestId)) {
    KAVO_LOGW("requestId of switchbindpush is illegal\n");
    return -1;
  }
  // Every config item is checked before any is handed on, so one bad item refuses the whole push.
  if (cJSON_GetArraySize(config) <= 0) {
    KAVO_LOGW("json_config format is error\n");
    return -1;
  }
  // Each item's "type" and "subMac" become one topic: scene/<type>/<subMac>.
  for (cJSON* item = config->child; item; item = item->next) {
    const char* t = str(item, "type");
    // The type becomes a topic segment. It must pass platform::valid_token with a bound of 32 and
    // must contain no ':'.
    if (!t || !platform::valid_token(t, 32) || strchr(t, ':')) {
      KAVO_LOGW("type valuestring of switchbindpush is failed format\n");
      return -1;
    }
    if (!device_id_ok(str(item, "subMac")) || !request_id_ok(cJSON_GetObjectItemCaseSensitive(item, "reqId"), kBindRequestId)) {
      KAVO_LOGW("subMac or reqId of switchbindpush is failed format\n");
      return -1;
    }
  }
  // The hook's result is returned. Without the hook the push is logged as not built and 0 is
  // returned.
  if (auto h = hooks(); h.switch_bind_push) return h.switch_bind_push(root);
  not_built("scene service");
  return 0;
}

int handle_checkSceneExe(cJSON* root, request_data_t*, kavo_subdev_list_t* dev) {
  if (!is_miniapp(dev)) {
    KAVO_LOGW("CheckSceneExe from '%s' isn't the miniApp!\n", dev->mac);
    return -1;
  }
  cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "reqId");
  cJSON* scene = cJSON_GetObjectItemCaseSensitive(root, "sceneId");
  // sceneId may be a number or a string. reqId uses the mini-app length bound.
  if (!reqid || !request_id_ok(reqid, kMiniappRequestId) || !(cJSON_IsNumber(scene) || cJSON_IsString(scene))) {
    KAVO_LOGW("json_reqid or json_sceneid is null\n");
    return -1;
  }
  if (auto h = hooks(); h.scene_check_exe)
    h.scene_check_exe(root);
  else
    not_built("scene service");
  return 0;
}

}  // namespace kavo::handlers
