#pragma once
// Device registration and room events from the local bus: the web service and
// the mini-app gateway register, move and delete sub-devices and rooms, the
// cloud sends notices when a device is moved or unbound. The handlers keep
// the registry and the room table in step and answer with device records.
// Every value from the bus is checked for type and size before it reaches the
// registry.
#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>

#include "model/registry.h"

// Type 7 topics ("opGateway/info", "opDevices/update", "devInfoHttp",
// "delDevInfoHttp") with the event's "plaintext"; 0 or -1.
int env_type_7_handle(const cJSON* plaintext, const char* sub, const char* topic);
// A "devinfo" record for the device the topic names; 0 or -1.
int devInfoHttp_event_msg_handle(const char* topic, const cJSON* payload);
// {"subMac", "roomid"}: the device's new local room. The record is published
// when the topic is "room/set" or a notice; 0 or -1.
int env_device_room_set_handle(const cJSON* payload, const char* topic);

namespace kavo::registration {

// "roomInfoHttp": the room table replaced by the list (at most 200); 0 or -1.
int room_list_update(const cJSON* plaintext);
// "/notice": room moves, unbinding, room-list reload; 1 handled or ignored, -1 refused.
int notice(const char* topic, const cJSON* payload);

// The services above or beside this layer that registration reaches. An
// empty hook is logged and skipped.
struct Hooks {
  std::function<int(const char* mac)> mesh_delete;                               // the mesh forgets a device
  std::function<int(const char* mac, const char* mid, uint32_t room)> mesh_room_set;  // a mesh device's room
  std::function<void(const char* mac)> mesh_new_device;                          // joins the mesh's online list
  std::function<void()> mesh_refresh;                                            // the mesh table from the registry
  std::function<int(const kavo_subdev_list_t& dev)> udp_room_write;              // the room to a LAN device
  // A scene on a LAN device: oper 1 writes cmd, 2 removes the scene.
  std::function<int(const kavo_subdev_list_t& dev, uint32_t scene_id, int oper, const char* cmd)> udp_scene_set;
  std::function<int(const char* mac)> timers_remove;     // a device's timers
  std::function<int(const char* mid)> plugin_subscribe;  // plug-in updates for a model ("60" for CAN)
  std::function<int()> factory_reset;                    // the hub back to its factory state
  std::function<int()> reset_done;                       // the reset-done signal before the reboot
};
void set_hooks(Hooks h);
Hooks hooks();
// Pause between a deletion of the hub itself and its reboot (7 s).
constexpr int64_t kHubDeletedPauseMs = 7000;
// Forgets the hooks (tests).
void reset();

}  // namespace kavo::registration
