#pragma once
// The sub-device command path: routing a command by the device's family,
// batch and group control, the per-device resend queue of LAN devices, the
// device self-check, the line-bus monitor and the bulk status upload.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <string>

#include "model/registry.h"

typedef enum {
  FLAG_RES_IDLE = 0,     // sent, no answer yet
  FLAG_RES_SUCCESS = 1,
  FLAG_RES_FAILURE = 2,
  FLAG_RES_TIMEOUT = 3,
  FLAG_RES_IGNORE = 4,   // to be dropped unsent
} bincmd_res_t;

// Routing.
int product_subdev_ctrl_handle(const kavo_subdev_list_t* dev, const char* command, int len);
int subdev_ctrl_batch_by_type(int type, const char* command);
int subdev_ctrl_batch_by_roomid(uint32_t roomId, const char* command);
int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command);
int subdev_nonFast_ctrl_batch_by_roomid(uint32_t roomId, const char* command);
int cmd_group_ctrl_handle(const char* command, const cJSON* opt, const cJSON* p);
int host_cloud_cmd_handle(const char* command);
int pub_binReques_event(const kavo_subdev_list_t* dev, const char* command, int len);

// The resend queue of LAN (and Wi-Fi) devices.
int subdev_udp_bincmd_ctrl(const kavo_subdev_list_t* dev, const char* bincmd);
int subdev_udp_bincmd_clean(const kavo_subdev_list_t* dev);
int subdev_udp_reset_command_send(const kavo_subdev_list_t* dev);
int subdev_udp_scan_command_send(const kavo_subdev_list_t* dev);
int subdev_udp_statusCheck_send(const kavo_subdev_list_t* dev);
// Records the device's answer to its current command (success or failure).
int bincmd_res_handle(const char* mac, bincmd_res_t res);
int bincmd_retry_thread(void);
int kavo_udp_respone_handle(const kavo_subdev_list_t* dev, const char* command, bincmd_res_t res);

// Status helpers.
int kavo_jsonStatus_handle(const kavo_subdev_list_t* dev);
int fastcon_switch_status_sync(const kavo_subdev_list_t* dev);
int update_hid_from_dat(const kavo_subdev_list_t* dev);
// Reduces a status to the channel of a multi-channel switch: two one-element
// arrays in *out_cols / *out_dat (owned by the caller), or -1.
int multi_switch_status_filter(const kavo_subdev_list_t* dev, const cJSON* cols, const cJSON* dat, cJSON** out_cols,
                               cJSON** out_dat);
int release_macId(kavo_subdev_list_t* dev);
// The local short room number of a cloud room id, or -1.
int roomId_to_sId(uint32_t id);

// Services.
int local_device_monitor_thread(void);
int mqtt_upload_all_devices_status_thread(void);
int kavo_dev_checking_handle(const char* msg);

namespace kavo::command {

// What the command path asks of services above or beside it; each is empty
// until its service is built, and the call is then logged and skipped.
struct Hooks {
  std::function<int(uint32_t scene_id)> fastcon_scene_broadcast;
  std::function<int(uint32_t room, int oper, int dev_type, int lum, int color_temp, int percent)>
      fastcon_device_all_ctrl;
  std::function<int(const cJSON* opt, const cJSON* p)> web_backup_restore;  // cloud backup and restore settings
  std::function<int()> host_status_upload;                                 // the hub's status to the cloud
};
void set_hooks(Hooks h);
Hooks hooks();

// Periods of the resend queue and the services; tests shorten them.
struct Timing {
  int64_t resend_ms = 2000;           // between sends of a command, and from the last send to its time-out
  int64_t monitor_first_ms = 3000;    // line-bus monitor: first check after start
  int64_t monitor_period_ms = 10000;  // and every period after it
  int64_t upload_gap_ms = 100;        // bulk status upload: pause after each device
};
void set_timing(const Timing& t);
Timing timing();

// Number of commands queued for a device (tests, counters).
int queued_commands(const char* mac);
// Stops the services, empties the queue and restores the hooks and periods (tests).
void reset();

}  // namespace kavo::command
