/*
 * Routes hub requests to functions by name. Two fixed tables are copied into 64-slot tables in
 * which the first null name ends the list: receive entries pair a JSON "t" word with a handler and
 * the largest key type number it accepts, and send entries pair a send word with a function.
 * request_handle looks names up case-insensitively under T().mu and calls the function after
 * releasing it, so a handler may itself call request_set_handle. Replies go into the request
 * through reply, which grows the buffer first.
 */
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
#include "devices/handlers/handlers.h"
#include "platform/immortal.h"
#include "platform/paths.h"

using namespace kavo;

namespace kavo::dispatcher {
namespace {

using namespace kavo::handlers;

std::mutex hooks_mu;
Hooks g_hooks;

// The receive table in its order.
const request_handle_t kHandles[] = {
    {"UBind", 1, handle_UBind},
    {"status", 0, handle_status},
    {"binStatus", 2, handle_binStatus},
    {"dat", 2, handle_dat},
    {"connect", 2, handle_connect},
    {"cmd", 2, handle_jsonCmd},
    {"jsonCmd", 2, handle_jsonCmd},
    {"hb", 1, handle_hb},
    {"Utm", 0, handle_Utm},
    {"ret", 0, handle_ret},
    {"res", 0, handle_res},
    {"upgrade", 2, handle_upgrade},
    {"jsonStatus", 0, handle_jsonStatus},
    {"configStatus", 0, handle_configStatus},
    {"AddTiming", 2, handle_time},
    {"DeleteTiming", 2, handle_time},
    {"UpdateTiming", 2, handle_time},
    {"upRoomInfo", 2, handle_upRoomInfo},
    {"checksub", 2, handle_checksub},
    {"devListPush", 0, handle_devListPush},
    {"roomListPush", 0, handle_roomListPush},
    {"DevOnlineRes", 0, handle_devOnlineRes},
    {"DevOnlineDone", 0, handle_devOnlineDone},
    {"CheckResRes", 0, handle_checkResRes},
    {"CheckResDone", 0, handle_checkResDone},
    {"binSubStatus", 1, handle_binSubStatus},
    {"binSubEvent", 1, handle_binSubEvent},
    {"syncPersistent", 0, handle_syncPersistent},
    {"devListPushRes", 0, handle_devListPushRes},
    {"485Configure", 0, handle_485Configure},
    {"sceneSinglepush", 0, handle_sceneSinglepush},
    {"switchBindPush", 2, handle_switchBindPush},
    {"activation", 0, handle_activation},
    {"CheckSceneExe", 0, handle_checkSceneExe},
    {"updownFlag", 0, handle_updown},
    {"getLoginInfo", 0, handle_getLoginInfo},
    {"subDev", 0, handle_subDev},
    {"statusCheckRes", 0, handle_statusCheckRes},
    {"bind", 2, handle_bind},
    {"subBDev", 2, handle_subBDev},
    {"GnetDev", 2, handle_GnetDev},
    {"bleCheck", 2, handle_bleCheck},
    {"homeBind", 2, handle_homeBind},
};

const request_send_handle_t kSends[] = {
    {"scan", kavo_send_scan},
    {"binCmd", kavo_send_binCmd},
    {"jsonStatus", kavo_send_jsonStatus},
    {"syncDev", kavo_send_syncDev},
    {"miniAppRes", kavo_send_miniAppRsp},
    {"binStatus", kavo_send_binStatus},
    {"upDevList", kavo_send_upDevList},
    {"jsonStatus_mqtt", kavo_send_jsonStatus_mqtt},
    {"mulcastTst", kavo_send_multicast_test},
    {"syncDone", kavo_send_syncDone},
    {"sceneSingleSetRes", kavo_send_sceneSingleSetRes},
    {"soLoadState", kavo_send_soLoadState},
    {"bleinfo", kavo_send_bleinfo},
};

struct Tables {
  std::mutex mu;
  request_handle_t handles[64];
  // The name registered into slot i is kept in added_names[i], so the pointer stored in handles[i]
  // stays valid.
  std::string added_names[64];  // names given at run time live here
  request_send_handle_t sends[64];
  std::function<int(void*)> get_op, set_op;
  // Cleared by the first scan reply and set again by load.
  bool first_scan = true;
  Tables() { load(); }
  // Slots past the fixed entries are zeroed so their null names end each lookup; entries added at
  // run time are dropped.
  void load() {
    memset(handles, 0, sizeof handles);
    memset(sends, 0, sizeof sends);
    std::copy(std::begin(kHandles), std::end(kHandles), handles);
    std::copy(std::begin(kSends), std::end(kSends), sends);
    first_scan = true;
  }
};

Tables& T() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<Tables> t;
  return t.get();
}

}  // namespace

// Returns a copy so a hook can be run without hooks_mu held.
Hooks hooks() {
  std::lock_guard lk(hooks_mu);
  return g_hooks;
}

void set_hooks(Hooks h) {
  std::lock_guard lk(hooks_mu);
  g_hooks = std::move(h);
}

// Reloading drops handlers added at run time and makes the next scan reply allRange 1 again.
void reset_tables() {
  {
    std::lock_guard lk(T().mu);
    T().load();
  }
  handlers::reset_state();
}

// A text as long as the buffer or longer grows it first; if growing fails the reply is dropped
// with rsp_size 0.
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

// A size below rsp_bufSize needs nothing; otherwise the size becomes the text size plus 1024, e.g.
// 3000 gives 4024, and the string reserves that much. Only a null request fails.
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

// Returns -2 for a null request and -1 for an unknown word, a bad packet or a refused key;
// otherwise the result of the function found.
int request_handle(request_data_t* req, int key_type, kavo_subdev_list_t* dev) {
  if (!req) return -2;
  using dispatcher::T;
  // For a send, req_data holds the word itself rather than JSON.
  if (req->data_type == DATA_TYPE_ONLY_SEND) {
    req->rsp_size = 0;
    request_send_func_t fn = nullptr;
    bool known = false;
    {
      std::lock_guard lk(T().mu);
      for (auto& s : T().sends) {
        if (!s.name) break;
        if (strcasecmp(s.name, req->req_data.c_str()) == 0) {
          fn = s.func;
          known = true;
          break;
        }
      }
    }
    // A word of the table whose function comes with a later service.
    if (known && !fn) KAVO_LOGI("send '%s' is not built yet\n", req->req_data.c_str());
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
  // A key type that names no key opens nothing.
  if (key_type < AES_KEY_TYPE_RANDOM || key_type > AES_KEY_TYPE_NONE) return -1;
  if (entry.name && !entry.func) {
    KAVO_LOGI("request '%s' is not built yet\n", t);
    return -1;
  }
  // A key type number above the entry's is refused; e.g. "UBind", listed with 1, takes key types
  // up to 1.
  if (!entry.func || entry.key_type < key_type) return -1;
  // Without a device the handler gets a default-built local record that lives only for this call.
  kavo_subdev_list_t scratch;
  return entry.func(root.get(), req, dev ? dev : &scratch);
}

// A new name takes the first empty slot with key type 2; a name already there, in any letter case,
// only has its function replaced and keeps its key type. A full table returns -1.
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

// Both operations must be given; they replace any earlier pair.
int request_set_operate(std::function<int(void*)> get, std::function<int(void*)> set) {
  KAVO_CHECK_ARG(get && set);
  using dispatcher::T;
  std::lock_guard lk(T().mu);
  T().get_op = std::move(get);
  T().set_op = std::move(set);
  return 0;
}

// Only the first scan after the tables are loaded asks for the full range; later scans reply
// allRange 0.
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
