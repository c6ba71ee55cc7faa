#pragma once
// Scenes and switch bindings. The scene service (a separate program) stores
// and runs scenes; the hub forwards the mini-app's creations, deletions and
// run checks to it on the event bus and the switch-key bindings on the local
// broker, matches its answers to the pending request and hands them back. It
// also installs the default scene on LAN devices and central controllers and
// turns rooms on and off through FastCon scene ids.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bus/local_map.h"
#include "model/registry.h"

// The checked requests, as the dispatcher hands them on.
int scene_single_push(const cJSON* req);
int scene_check_exe(const cJSON* req);
int switch_bind_push(const cJSON* req);

// Answers of the scene service: the message text as it arrives, or the
// payload already opened by the bus receivers.
void scene_create_resp(const char* topic, const char* msg);
void scene_delete_resp(const char* topic, const char* msg);
void scene_check_handle(const char* topic, const char* msg);
void magic_bind_resp(const char* topic, const char* msg);
void magic_unbind_resp(const char* topic, const char* msg);
int magic_bind_resp_payload_handle(const cJSON* payload);
int magic_unbind_resp_payload_handle(const cJSON* payload);

// {"t":"sceneSingleSetRes",...} for the mini-app; the second names the pending request.
std::string host_publish_scene_set_rsp(const kavo_subdev_list_t* miniapp, const cJSON* sceneid, int oper, int res,
                                       const cJSON* fastconId);
int tcp_host_publish_scene_set_rsp(const cJSON* sceneid, int oper, int res, const cJSON* fastconId);
int host_publish_scene_check_rsp(const cJSON* reqId, const cJSON* sceneId, const cJSON* canExe);

// Installs (or, with operation type 2, removes) a scene on a LAN device or a
// central controller; isDefault installs the default scene once.
int kavo_udpdev_set_scene(const kavo_subdev_list_t* dev, int isDefault, uint32_t sceneId, int operType,
                          const char* cmd, const char* reqId);
int kavo_udpdev_set_reportFreq(const kavo_subdev_list_t* dev);
int kavo_udpdev_set_roomId(const kavo_subdev_list_t* dev);
// Room on/off by FastCon scene id (command text with "sub", "opt", "p").
int room_default_scene_cmd_handle(const char* cmd);
// The "extras" of a reply to a command that carries a scene tag, or "".
std::string kavo_sceneTag_extras_res(const cJSON* cmd);

namespace kavo::scenes {

// Request ids are kept in fields of these sizes; longer ones are refused.
constexpr size_t kReplyIdMiniapp = 31;
constexpr size_t kBindReqId = 64;

struct Hooks {
  // Queues an internal command word for the request task (kavo_send_packet).
  std::function<int(const char* word, connect_type_t link, subdev_ref ctx)> send_packet;
};
void set_hooks(Hooks h);
Hooks hooks();

// How an answer subscription is made (the map model's "demo_1" client by
// default); tests hand in their own.
using Subscriber = std::function<int(const std::string& topic, local_map_cb_t cb)>;
void set_subscriber(Subscriber s);

// Results the scene service gave for mini-app requests, in order: a caller
// that forwarded a request takes result_seq() first, then waits (in steps of
// step_ms, at most steps of them) for a later result naming its request id.
uint64_t result_seq();
std::optional<std::string> await_result(const std::string& request_id, uint64_t after, int step_ms, int steps);

// The pending mini-app request id and switch-bind push (tests, counters).
std::string reply_id_miniapp();
bool bind_waiting();

// Forgets pending requests, subscriptions and hooks (tests).
void reset();

}  // namespace kavo::scenes
