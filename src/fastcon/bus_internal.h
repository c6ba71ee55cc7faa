#pragma once
// Internal: the state of the bus side of the mesh service (query lists, scene
// deletion lists, received events, pending statuses). Not for other folders.
//
// The query lists hold entries for the addresses that are in a query, not a
// slot per possible address: a home of a thousand devices costs a few tens of
// kilobytes instead of megabytes.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus/msg_list.h"
#include "fastcon/bus_events.h"
#include "model/registry.h"

namespace kavo::fastcon {

struct CycleEntry {
  uint16_t repeat = 0;       // queries left
  uint8_t online = 0;        // the table's flag when the entry was made
  uint8_t single = 0;        // queried alone
  uint8_t check_online = 0;  // marked offline when the queries run out
  char mac[13] = {};
};

struct OfflineEntry {
  uint16_t check_time = 0;  // re-checks left
  char mac[13] = {};
};

struct PendingQuery {
  char mid[9] = {};
  uint16_t delay_time = 0;  // seconds until the query
  bool fresh = false;       // recorded since the last pass: not counted down yet
};

struct SceneDeleteList {
  uint32_t faSceneid = 0;
  std::string type;
  std::vector<std::string> macs;  // devices still to be removed from the scene
};

constexpr size_t kSceneDeleteLists = 20;
constexpr size_t kSceneDeleteItems = 256;
constexpr size_t kEventsMax = 512;        // received events waiting for the main loop
// A scene set may come as 256 objects of 16 KB in one message; nothing
// longer is taken, and the waiting events never hold more than that.
constexpr size_t kEventTextMax = 256 * 16 * 1024 + 4096;
constexpr size_t kEventsBytesMax = kEventTextMax;
constexpr size_t kStatusMsgsMax = 256;    // pending statuses
constexpr size_t kNewDevicesMax = 1000;

struct ReceivedEvent {
  std::string topic;
  std::string text;
};

struct BusState {
  // Query lists: the handle, check, reader and main threads all touch them.
  std::mutex mu;
  uint16_t counts = 0, index = 0, min_addr = 0, max_addr = 0, check_type = 0;
  std::map<uint16_t, CycleEntry> cycle;  // enabled entries only
  bool offline_query = false;
  std::map<uint16_t, OfflineEntry> offline;
  std::map<uint16_t, PendingQuery> pending;  // fastcon_status
  std::vector<std::string> new_devices;      // temp_new_device_list

  // Main thread only, but reset by tests.
  std::vector<SceneDeleteList> scene_delete;
  int last_lock1 = 0;

  // Received events (broker thread in, main thread out).
  std::mutex rx_mu;
  std::condition_variable rx_cv;
  std::deque<ReceivedEvent> rx;
  uint64_t rx_dropped = 0;
  size_t rx_bytes = 0;  // text held by rx

  queue_msg_list status_msgs;  // status_send_msg_list
};

BusState& bus_state();

// Hub and home MACs as the identity record holds them now.
std::string hub_mac();
std::string home_mac_now();
// Rows of the device table by MAC (first 12 characters); empty when none.
std::vector<host_fastcon_devcie_info_t> rows_by_mac(const char* mac);
// Registry devices of the mesh family.
std::vector<subdev_ref> mesh_devices();
bool is_one_of(const char* mid, std::initializer_list<const char*> list);
bool is_light(const char* mid);    // lights with colour effects
bool is_curtain(const char* mid);  // curtain motors
bool is_multi_switch(const char* mid);
// The short room number (0..255) of a registry room id, or -1.
int room_short_number(uint32_t room_id);
// Whether a registry device is in the room given by its short number (0: any).
bool in_room(const kavo_subdev_list_t& d, uint32_t room);
// The model's translation of a command (json_to_hex); "" when it fails.
std::string translate(const char* mid, const std::string& in);
// The decoders on a view of one object (no copy of it is made).
JsonPtr event_pack_get(std::string_view text);
JsonPtr request_event_pack_get(std::string_view text, std::string* tcid = nullptr);
// Records a post-control query of the row and runs the 1-second pass now.
void status_query_after_control(const host_fastcon_devcie_info_t& row);

}  // namespace kavo::fastcon
