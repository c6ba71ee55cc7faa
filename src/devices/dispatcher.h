#pragma once
// The request dispatcher: finds the handler for a request's "t" (or the send
// function for an internal command word), checks the key level and collects
// the reply the request task will encrypt and send.
#include <cjson/cJSON.h>

#include <cstddef>
#include <functional>
#include <string>

#include "core/codec.h"
#include "model/registry.h"

typedef enum { DATA_TYPE_ONLY_SEND = 0, DATA_TYPE_NEED_PARSE = 1 } data_type_t;

struct request_data_t {
  std::string req_data;  // request text, or a send name
  size_t req_size = 0;
  size_t req_bufSize = 20480;
  std::string rsp_data;  // reply text
  size_t rsp_size = 0;   // 0: no reply
  size_t rsp_bufSize = 20480;
  aes_key_t rsp_key = AES_KEY_TYPE_RANDOM;
  data_type_t data_type = DATA_TYPE_NEED_PARSE;
  void* ctx = nullptr;
  std::string cid;                // the envelope's sender id
  dev_socket_t* sockinfo = nullptr;  // where the reply goes
};

typedef int (*request_func_t)(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev);
typedef int (*request_send_func_t)(request_data_t* req, kavo_subdev_list_t* dev);

typedef struct {
  const char* name;
  uint8_t key_type;  // the weakest packet key accepted
  request_func_t func;
} request_handle_t;

typedef struct {
  const char* name;
  request_send_func_t func;
} request_send_handle_t;

int request_handle(request_data_t* req, int key_type, kavo_subdev_list_t* dev);
int request_set_handle(const char* name, request_func_t func);
int request_set_operate(std::function<int(void*)> get, std::function<int(void*)> set);
int request_buffer_expand(request_data_t* req, size_t size);

// Send functions: each fills the reply of an internal command word.
int kavo_send_scan(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_binCmd(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_jsonStatus(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_syncDev(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_miniAppRsp(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_binStatus(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_upDevList(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_jsonStatus_mqtt(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_multicast_test(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_syncDone(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_sceneSingleSetRes(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_soLoadState(request_data_t* req, kavo_subdev_list_t* dev);
int kavo_send_bleinfo(request_data_t* req, kavo_subdev_list_t* dev);

// The outcome of an activation, pushed to the mini-app with resend.
int miniApp_activation_res_push(int success);
// Matching ends well: match status 1, "matching" "success" on the bus,
// activation 1, BLE link idle.
int kavo_host_match_done(void);

namespace kavo::dispatcher {

// What the handlers ask of parts built elsewhere; each defaults to nothing.
struct Hooks {
  std::function<void(const kavo_subdev_list_t& dev)> udp_reset;         // the reset command
  std::function<void(const kavo_subdev_list_t& dev)> udp_status_check;  // a status check
  std::function<void()> miniapp_resend_cancel;                           // "ret" from the mini-app
  std::function<void()> onlinesub_publish;                               // after a "connect"
  std::function<std::string()> fastcon_mac;                              // the radio module's MAC
  std::function<int()> wifi_state;                                       // for "bleinfo"
  std::function<void(const kavo_subdev_list_t& dev)> udpdev_set_scene;   // after a decoded status

  // Device timers: create and add, change, delete, and the list text
  // ("Timedat", empty when there are none). Results as the timer list gives them.
  std::function<int(const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                    int multi, int timers_max)>
      timer_node_add;
  std::function<int(const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                    int multi)>
      timer_node_modify;
  std::function<int(const char* mac, int tid, int multi)> timer_app_delete;
  std::function<std::string()> timer_app_list;
  // Scenes: the checked request is handed on whole.
  std::function<int(const cJSON* req)> scene_single_push;
  std::function<int(const cJSON* req)> scene_check_exe;
  std::function<int(const cJSON* req)> switch_bind_push;
  // Firmware update of the hub from an image URL.
  std::function<int(const std::string& url)> ota_start;
  // Mini-app channel: a reply sent again until acknowledged, and the pushes.
  std::function<void(const kavo_subdev_list_t& target, const std::string& text)> miniapp_retry_send;
  std::function<void(const kavo_subdev_list_t& target, int index, int start)> devonline_push;
  std::function<void(const kavo_subdev_list_t& target, int index, int start)> checkres_push;
  std::function<int(const kavo_subdev_list_t& target, int isRegisterList, int index, kavo_subdev_info_list_t* list,
                    int devType)>
      devlist_push;
  std::function<void()> wifi_connect_confirm;  // reports the outcome on the BLE link
  // BLE provisioning link back to idle.
  std::function<void()> ble_state_idle;
  // Wi-Fi on and connect (the values are as given: the provider quotes them).
  std::function<int(const std::string& ssid, const std::string& psw)> wifi_connect;
  // The mesh group key to the radio module.
  std::function<int(const std::string& gnetkey)> radio_set_key;
};
void set_hooks(Hooks h);
Hooks hooks();
// Back to the built-in tables (tests).
void reset_tables();
// The device-list page the next "upDevList" sends.
void set_prepared_page(std::string text);
// Sets the reply text and its key.
void reply(request_data_t* req, const std::string& text, aes_key_t key);

}  // namespace kavo::dispatcher
