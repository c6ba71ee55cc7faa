#pragma once
// The mesh service's side of the local bus: events decoded and turned into
// frames, the events it sends back (status, online lists, pairing, scene
// results and locks), the status query cycle with its online bookkeeping, and
// the subscription with its main loop.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "fastcon/tables.h"

// ---- event bodies ----

// The event's "pack" opened with the hub's random key; responses (an "r"
// member) and undecodable events give null.
kavo::JsonPtr fastcon_event_pack_get(const char* text);
// A device request: "tcid" must name a device of the table; the pack is
// opened with the home key (or, failing that, the device's own key).
kavo::JsonPtr fastcon_request_event_pack_get(const char* text);
// The top-level objects glued together in text, as views into it (at most
// max of them; strings and escapes are skipped, an unbalanced tail dropped).
std::vector<std::string_view> get_adhesion_json(std::string_view text, size_t max = 256);
// A member of the right type: 1 when present (the text cut to size), else 0.
int kavo_cJSON_Get_String(const cJSON* obj, const char* key, char* buf, size_t size);
int kavo_cJSON_Get_Int(const cJSON* obj, const char* key, int* out);

// ---- inbound handlers (topic, event text); 0 handled, -1 dropped ----

int fastcon_ctrl_handle(const char* topic, const char* text);
int fastcon_device_delete_handle(const char* topic, const char* text);
int fastcon_key_handle(const char* topic, const char* text);
int fastcon_status_handle(const char* topic, const char* text);
int fastcon_scene_delete_handle(const char* topic, const char* text);
int fastcon_scene_set_handle(const char* topic, const char* text);
int fastcon_scene_deleteb_handle(const char* topic, const char* text);
int fastcon_scene_bind_handle(const char* topic, const char* text);
int fastcon_scene_unbind_handle(const char* topic, const char* text);
int fastcon_scene_ctrl_handle(const char* topic, const char* text);
int fastcon_scene_lock_handle(const char* topic, const char* text);
int fastcon_scene2_lock_handle(const char* topic, const char* text);
int fastcon_query_device_handle(const char* topic, const char* text);
int fastcon_device_bind_handle(const char* topic, const char* text);
// Called by the core's bus handlers directly.
int fastcon_device_applet_delete_handle(const char* mac);
int fastcon_room_set_handle(const char* mac, const char* mid, int room);

// A translated command applied to a device row (first rule that applies).
int fastcon_cmd_to_at(const char* cmd_json, const host_fastcon_devcie_info_t* row);
// A scene command applied to a panel row of the scene table.
int fastcon_scene_cmd_to_at(const char* cmd_json, const host_fastcon_scene_devcie_info_t* row);

// Group control of a room (0: the whole home) by device type (7 curtains,
// 8 lights); power 0 off, 1 on, 2 brightness, 3 colour temperature.
int fastcon_device_all_ctrl(uint32_t room, int power, int dev_type, int lum, int color_temp, int percent);
int three_parties_curtain_group_ctrl(uint32_t room, int percent);
// Runs a scene id on the mesh and tells the bus.
int kavo_fastcon_scene_broadcast(uint32_t scene_id);
void sapp_new_device_list(void);
void linkpad2_send_flag_list(void);
void body_sensor_long_time_send(void);

// ---- outbound events ----

int fastcon_online_event_send(const host_fastcon_devcie_info_t* rows, int count);
int fastcon_host_status_event_send(const host_fastcon_devcie_info_t* row, const uint8_t* frame, int len, int mode);
int fastcon_linkpad_sceneid_send(uint32_t id);
int fastcon_linkpad2_sceneid_send(uint32_t id);
int fastcon_pair_send(int n);
int fastcon_scene_lock_send(int lock1, int lock2);
int fastcon_scene_lock3_send(int n);
int fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code);
int fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code);
int fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code);

// ---- status query cycle and online tracking ----

void fastcon_status_query_cycle_check(void);
void fastcon_whole_device_query(int check_online);
void fastcon_part_device_query(const host_fastcon_devcie_info_t* rows, int count);
void fastcon_new_part_device_query(const host_fastcon_devcie_info_t* rows, int count);
void fastcon_whole_offline_device_query(void);
void fastcon_offline_device_query(void);
void fastcon_timing_query(void);
void timer_1s_handle(void);
void fastcon_online_change_check_send(void);
void fastcon_status_only_query_cycle_check(uint16_t addr);
// The device-table rebuilds whose timer words expired (handle thread).
void fastcon_device_table_refresh(void);
void fastcon_single_device_table_refresh(void);
// A status report from the address: it leaves every query list.
void fastcon_status_report_seen(uint16_t addr);
// Pending-status list: one message published per tick.
int fastcon_status_msg_add(const char* json);
void status_send_msg(void);
void new_online_device_list(const char* mac);
void new_online_device_status_list(void);
void new_online_device_room_set_list(const char* mac);
// Pseudo-statuses of group controls and panel scenes.
void fastcon_led_false_kind_device_query(int percent, uint32_t room, int cls, int power, int brightness, int c);
void fastcon_false_whole_device_query(int n);
void fastcon_false_kind_device_query(uint32_t id, uint32_t room, int cls);

// ---- service ----

int fastcon_sub_thread(void);
void fastcon_env_receiver(const char* topic, const char* text);
int fastcon_event_dispatch_handle(const char* topic, const char* text);

namespace kavo::fastcon {

// The query lists as a test reads them.
struct CycleView {
  uint16_t counts = 0, index = 0, min_addr = 0, max_addr = 0, check_type = 0;
  struct Entry {
    uint16_t addr, repeat;
    uint8_t single, check_online, online;
  };
  std::vector<Entry> entries;         // enabled entries, by address
  std::vector<uint16_t> offline;      // offline list, by address
  std::vector<uint16_t> pending;      // post-control queries waiting
  bool offline_query = false;
};
CycleView cycle_view();
// Events waiting for the main loop; the main loop's one step (tests).
size_t events_waiting();
bool event_step();
// Messages in the pending-status list.
int status_msgs_waiting();
// Back to a fresh state (part of reset()).
void bus_events_reset();

}  // namespace kavo::fastcon
