#pragma once
// The outer package of every local event, the publishers that need no device
// registry, and the bridge that forwards local device status to the cloud.
#include <cjson/cJSON.h>

#include <functional>
#include <optional>
#include <string>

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
