#pragma once
// Handlers of the events the core receives on the local bus, the match
// (pairing) state machine with its time-out, and the hooks by which they
// reach services above this layer or not built yet.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <string>

#include "model/registry.h"

// Dispatch-table handlers: topic and decrypted payload; 0 (or 1) on success, -1 on failure.
int evnt_handler_cb_envType0(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType1(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType4(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType5(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType7(const char* topic, const cJSON* payload);
int evnt_handler_cb_jsonStatus(const char* topic, const cJSON* payload);
int evnt_handler_cb_frames(const char* topic, const cJSON* payload);
int evnt_handler_cb_jsonReq(const char* topic, const cJSON* payload);
int evnt_handler_cb_binStatus(const char* topic, const cJSON* payload);
int evnt_handler_cb_jsonResp(const char* topic, const cJSON* payload);
int evnt_handler_cb_linkBroc(const char* topic, const cJSON* payload);
int evnt_handler_cb_sceneBroc(const char* topic, const cJSON* payload);
int evnt_handler_cb_envPersist(const char* topic, const cJSON* payload);
int evnt_handler_cb_timeInfo(const char* topic, const cJSON* payload);
int evnt_handler_cb_roomSet(const char* topic, const cJSON* payload);
int evnt_handler_cb_sceneSet(const char* topic, const cJSON* payload);
int evnt_handler_cb_soUpdate(const char* topic, const cJSON* payload);
int evnt_handler_cb_hb(const char* topic, const cJSON* payload);
int evnt_handler_cb_notive(const char* topic, const cJSON* payload);
int evnt_handler_cb_BindRsp(const char* topic, const cJSON* payload);
int evnt_handler_cb_appInfo(const char* topic, const cJSON* payload);
int evnt_handler_cb_mAppResore(const char* topic, const cJSON* payload);
int evnt_handler_cb_mAppRequest(const char* topic, const cJSON* payload);

// Type handlers of the envelope form: the payload's "plaintext", "sub" and the topic.
int env_type_0_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_1_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_4_handle(const cJSON* plaintext, const char* sub, const char* topic);
int env_type_5_handle(const cJSON* plaintext, const char* sub, const char* topic);

// Queues the payload for the request task, as if a request had come in.
int dev_status_handle(const cJSON* payload, const char* mac, const char* topic);

// Match state: 0 not matched, 1 matched, 2 matching while matched, 3 matching
// while not matched, 4 and 5 backup or restore entered from 3 and 2.
int matching_timeout_start(void);
int matching_timeout_delete(void);
// Event 4117: the matching window is over.
int matching_timeout_handle(void);
int match_change_by_backup_restore(int enter);
// Publishes "matching" = "matched" or "unmatch" on "/host".
int evn_host_match_status_sync(void);

namespace kavo::bus_events {

// A bus message handed to the request task.
struct BusRequest {
  std::string text;
  connect_type_t link = SOCKET_CONNECT_TYPE_NONE;
  subdev_ref dev;  // context: the registered device concerned, if any
};

// What the handlers ask of services above or beside them. Each empty hook is
// logged and skipped (the handler still parses, checks and answers).
struct Hooks {
  std::function<int(BusRequest&& req)> queue_request;  // the request task's queue
  std::function<int()> cloud_disconnect;               // drop the cloud session ("reset")
  std::function<int(int bt_state)> bt_status_set;      // BLE provisioning state (BT_TOADV 3, BT_TOIDLE 1)
  std::function<int()> host_status_upload;             // the hub's status to the cloud
  std::function<void()> connect_upload_delay;          // debounced LAN connection upload
  std::function<int(int success)> miniapp_activation_push;  // activation result to the mini-app
  std::function<int(std::string* version)> ota_version_check;  // 0 and the version found
  std::function<int(int mode)> backup_start;           // non-blocking backup
  std::function<int(int mode)> web_restore_start;      // non-blocking SD restore, with the restore-touch flag
  std::function<int(const cJSON* plaintext)> cloud_restore;  // "restore/cloud/touch"
  std::function<int()> host_info_publish;              // hub information to the mini-app
  std::function<int(const cJSON* plaintext, const char* sub, const char* topic)> registration_event;  // type 7
  std::function<int(const cJSON* plaintext)> room_list_update;  // "roomInfoHttp"
  std::function<int(const cJSON* payload, const char* topic)> room_set;  // "room/set"
  std::function<int(const char* topic, const cJSON* payload)> notice;    // "/notice": 0 or 1, -1 failure
  std::function<int(const cJSON* payload)> scene_touch_push;             // scene touch status
  std::function<int(bool bind, const cJSON* payload)> bind_answer;       // scene bind / unbind answers
  // A scene written to a LAN device: its operation type and the request id, when given.
  std::function<int(const kavo_subdev_list_t& dev, uint32_t scene_id, int oper_type, const std::string& cmd,
                    const char* req_id)>
      udp_scene_write;
  std::function<int()> timer_count;                                      // device timers in the list
  std::function<int(const kavo_subdev_list_t& dev, const cJSON* timer)> timer_add;  // within the model's limit
  std::function<int(const cJSON* timer)> timer_hold;  // one whose device is not registered yet
  std::function<int(const cJSON* plaintext)> sync_persistent_http;       // "syncPersistentHttp"
  std::function<int(const cJSON* plaintext)> activation_http;            // "activationHttp"
};
void set_hooks(Hooks h);
Hooks hooks();

// What type 1 events store for the hub's status record.
struct HubState {
  int scene_lock = 0;
  int bind_result = 0;
  std::string op_token;  // JSON text, empty when none came
};
HubState hub_state();

// The matching window (30 minutes in the field; the configuration's
// "matching_timeout_ms" can shorten it).
long matching_timeout_ms();
// Forgets the hooks, the hub state and the match timer (tests).
void reset();

}  // namespace kavo::bus_events
