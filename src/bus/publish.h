#pragma once
// The outer package of every local event, the publishers that need no device
// registry, and the bridge that forwards local device status to the cloud.
#include <cjson/cJSON.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"
#include "model/registry.h"

// i: 0 home key (cid is the home MAC) or the host random key; 1 the default
// key; 2 pack is already encrypted and copied as it is.
cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack);
int event_type_0_publish(const char* topic, const char* dev_mac, const char* sub_mac, const char* sub_mid,
                         const char* plaintext, int retain);
// Record form: "mac" from dev (or the hub id), "sub"/"mid" from subdev.
int event_type_0_publish(const char* topic, const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev,
                         const char* plaintext, int retain);
int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev);
int event_host_publish(const char* cols, const char* dat_str, int dat_int);
int event_parameter_publish(const char* cols, const char* dat_str, int dat_int);
int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int);
int event_type_7_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, int isnewly,
                         const char* evt_topic, int retain);
int event_subsub_devinfo_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev);
int event_event_persistent_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev);
int uds_subdev_status_check_publish(int devtype, const char* cols, const char* submac);

// What even_dev_ctrl_publish sends for a sub-device.
typedef enum {
  UDS_TYPE_NONE = 0,
  UDS_TYPE_STATUS = 1,
  UDS_TYPE_CTRL = 2,
  UDS_TYPE_DELETEDEVINFO = 3,
  UDS_TYPE_CALCULATIONSTATUS = 4,
  UDS_TYPE_STATUS_MQTT = 5,
  UDS_TYPE_TIMER_BROACSAST = 6,
  UDS_TYPE_TIMERINFO = 7,
} uds_type_t;

// Kinds 1, 2, 4 and 5 take a record; kinds 3 (a MAC), 6 and 7 (JSON) a text.
int even_dev_ctrl_publish(const kavo_subdev_list_t* dev, uds_type_t pub_type);
int even_dev_ctrl_publish(const char* text, uds_type_t pub_type);

int event_host_onlinesub_publish(void);
int event_room_set_publish(const char* submid, const char* submac, uint32_t roomId);
int event_room_set_delay_publish(const char* submac, int send_now);
int event_room_set_mqtt_event(const char* submac, uint32_t roomId);
int event_roomListInfo_publish(const char* roomlist);
int event_roomInfoHttp_publish(const char* roomlist);
int event_switch_bind_publish(const cJSON* json_plain);
int event_device_event_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, const char* event);
int event_sub_devinfo_publish(const kavo_subdev_list_t* subdev, int isnewly);
int event_pub_http_devinfo_publish(const kavo_subdev_list_t* subdev, int isnewly);
int event_host_devinfo_publish(void);
int event_virtual_devinfo_publish(const kavo_subdev_list_t* subdev);
int event_opDevices_info_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, int devType,
                                 int isNewly);
int event_syncAckHttp_devListPush_publish(const kavo_subdev_list_t* subdev, int isnewly);
int event_syncAckHttp_subdev_info_publish(const kavo_subdev_info_t* info, int isnewly);
int event_syncAckHttp_send(int isRegisterList, kavo_subdev_info_list_t* list, int type);
int event_sub_subdev_status_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev);
int event_scene_rsp_publish(const kavo_subdev_list_t* subdev, int isfail);
int event_update_roomId_publish(const cJSON* json);
int event_failDevHttp_publish(int kind, const char* requestId);
// The failure list of a self-check: the offline devices and those that did
// not follow the check's scenes (their online state is left as it is).
int event_failDevHttp_publish(int kind, const char* requestId, const std::vector<std::string>& failed);
int event_activationResHttp_send(const char* gnetKey, int r);
int event_soUpdateRes_publish(int res);
int event_hb_handle(const char* payload);
int publish_cbackup_restart_event(void);
int publish_groupCtrl_event(const char* cmd);
int cloud_backup_result(int r, const char* fileId);
int event_pub_http_deldevinfo_publish(const char* submac, int isnewly);
// A retained topic's events as the event broker keeps them: a copy of the
// answer's event array, or null.
kavo::JsonPtr kavo_event_select(const char* topic);
int kavo_event_Message_payload_parse(const cJSON* message, const char* topic, std::string* mac, std::string* sub,
                                     std::string* mid, kavo::JsonPtr* plaintext);
kavo::JsonPtr local_mqtt_get_pack_str(const char* evt_str, const char* aes_key, int isplain);
int send_mqtt_domain(const char* mac, const char* mqtt_domain);
void mqtt_event_callback(const char* topic, const char* payload);
int kavo_jsonstatus_sub_thread(void);

namespace kavo::bus {

// What the status bridge needs to know of a registered sub-device; the
// registry registers the lookup at start-up.
struct DeviceKeyInfo {
  std::string key;
  bool lan = false;  // LAN devices report to the cloud themselves
};
using DeviceLookup = std::function<std::optional<DeviceKeyInfo>(const std::string& mac)>;
void set_device_lookup(DeviceLookup lookup);
bool device_lookup_set();


}  // namespace kavo::bus
