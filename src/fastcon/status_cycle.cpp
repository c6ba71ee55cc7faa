// The status query cycle: queries after a control, for new devices, for
// offline devices and for the whole mesh; a device silent through its allowed
// queries is marked offline, a reporting one online again; pseudo-statuses
// for group controls; the pending-status pump.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "bus/local_mqtt.h"
#include "core/log.h"
#include "fastcon/bus_internal.h"
#include "fastcon/hooks.h"

using namespace kavo;
using namespace kavo::fastcon;

namespace {

// Runs the status queries over the mesh. Query requests fill BusState::cycle, an address-ordered
// map of entries that each carry a budget of tries, and they widen the window given by counts,
// min, max and index. On each handle pass fastcon_status_query_cycle_check sends up to eight
// addresses, and once a checked, online entry has spent its tries it marks that device offline in
// the database and in b.offline. fastcon_status_report_seen takes an answering address out of
// cycle, offline and pending. The file also holds the delayed queries after controls, room
// settings for new devices, composed statuses fed as if reported, and the pending JSON status
// list.
constexpr int kBatch = 8;

// Models that are never queried: sensors, panels, cubes, curtains.
bool not_queried(const char* mid) {
  return is_one_of(mid, {"70701", "70702", "70703", "70704", "70709", "80205", "70710", "70727", "70718", "70724",
                         "70725"});
}

// Panels answer a part query with a fixed status composed here.
int panel_kind(const char* mid) {
  if (strcmp(mid, "70725") == 0) return 0x25;
  if (strcmp(mid, "70724") == 0) return 0x24;
  if (strcmp(mid, "70718") == 0) return 0x18;
  return 0;
}

// The cycle waits while queue 0 or queue 2 holds frames, so its queries queue up behind them.
bool main_or_scene_busy() { return queue_count(0) != 0 || queue_count(2) != 0; }

// Widens the cycle to the address (with b.mu held).
void widen_locked(BusState& b, uint16_t addr) {
  // counts is the width of the span, not the number of entries: entries at 10 and 14 give counts
  // 5. The first address also becomes index, where the walk starts, and counts 0 means no cycle is
  // active.
  if (b.counts == 0) {
    b.min_addr = b.max_addr = b.index = addr;
  } else {
    b.min_addr = std::min(b.min_addr, addr);
    b.max_addr = std::max(b.max_addr, addr);
  }
  b.counts = uint16_t(b.max_addr - b.min_addr + 1);
}

// Adds each row as a single query with ten tries, checked for going offline. Panels are not
// queried; a composed status is fed for them at once. Unqueried models and addresses outside 1 to
// 0xFFFF are skipped. The handle thread is woken only if an entry was added.
void part_query(const host_fastcon_devcie_info_t* rows, int count) {
  if (!rows || count <= 0) return;
  bool added = false;
  for (int i = 0; i < count; ++i) {
    const auto& r = rows[i];
    if (r.addr <= 0 || r.addr > 0xFFFF) continue;
    if (int k = panel_kind(r.mid)) {
      // The frame carries the low byte of the address and the panel kind, and it is handled as
      // though the panel had reported it.
      const uint8_t f[16] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', uint8_t(r.addr), 0x00, 0x50, 0x07, 0x07,
                             uint8_t(k), 0x10, 0x01};
      at_mdata_default_status_msg_recv_addr(f, sizeof f, r.addr);
      continue;
    }
    if (not_queried(r.mid)) continue;
    BusState& b = bus_state();
    std::lock_guard lk(b.mu);
    // operator[] creates the entry if it is absent and overwrites an existing one, so a repeated
    // request restarts the ten tries.
    CycleEntry& e = b.cycle[uint16_t(r.addr)];
    e.repeat = 10;
    e.single = 1;
    e.check_online = 1;
    e.online = r.online;
    snprintf(e.mac, sizeof e.mac, "%s", r.mac);
    widen_locked(b, uint16_t(r.addr));
    added = true;
  }
  if (added) wake_handle();
}

void clear_cycle_locked(BusState& b) {
  b.cycle.clear();
  b.counts = b.index = b.min_addr = b.max_addr = b.check_type = 0;
}

// Composed status frames go the way of a module report.
void feed(std::initializer_list<uint8_t> tail, int addr) {
  // Puts "AT+MDATA", the low byte of the address and then the tail into a 32-byte frame. The
  // longest tail in this file is 9 bytes, which gives 18 bytes.
  uint8_t f[32] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', uint8_t(addr)};
  size_t n = 9;
  for (uint8_t b : tail) f[n++] = b;
  at_mdata_default_status_msg_recv_addr(f, int(n), addr);
}

}  // namespace

// ---- queries ----

void fastcon_part_device_query(const host_fastcon_devcie_info_t* rows, int count) { part_query(rows, count); }
void fastcon_new_part_device_query(const host_fastcon_devcie_info_t* rows, int count) { part_query(rows, count); }

void fastcon_status_only_query_cycle_check(uint16_t addr) { at_bypass_msg_add_queue(addr); }

void fastcon_whole_device_query(int check_online) {
  // Replaces any cycle with one that covers every queried device in the table, six tries each, and
  // sets check_type 1. Nothing is done while the refresh timer is running. check_online decides
  // whether silence marks a device offline, and fastcon_timing_query passes 0, so its timed sweeps
  // never do.
  if (timers_1s().Sublist_Refresh_Time & FASTCON_TIMER_RUNNING) return;
  std::vector<host_fastcon_devcie_info_t> rows;
  fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
  BusState& b = bus_state();
  {
    std::lock_guard lk(b.mu);
    clear_cycle_locked(b);
    b.check_type = 1;
    for (const auto& r : rows) {
      if (r.addr <= 0 || r.addr > 0xFFFF || not_queried(r.mid)) continue;
      auto [it, fresh] = b.cycle.try_emplace(uint16_t(r.addr));
      if (!fresh) continue;  // channels of one device share its address
      CycleEntry& e = it->second;
      e.repeat = 6;
      e.single = 0;
      e.check_online = uint8_t(check_online ? 1 : 0);
      e.online = r.online;
      snprintf(e.mac, sizeof e.mac, "%s", r.mac);
    }
    if (!b.cycle.empty()) {
      // The map is ordered, so begin and rbegin give the lowest and highest address. counts is
      // their span: addresses 3 and 40 give 38.
      b.min_addr = b.cycle.begin()->first;
      b.max_addr = b.cycle.rbegin()->first;
      b.index = b.min_addr;
      b.counts = uint16_t(b.max_addr - b.min_addr + 1);
    }
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]whole query of %zu devices\n\r", b.cycle.size());
  }
  wake_handle();
}

void fastcon_whole_offline_device_query(void) {
  // Merges every device whose ONLINE column is 0 into the current cycle for one try each. Unlike
  // the whole query, it does not clear the cycle first.
  if (timers_1s().Sublist_Refresh_Time & FASTCON_TIMER_RUNNING) return;
  std::vector<host_fastcon_devcie_info_t> rows;
  uint8_t zero = 0;
  fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ONLINE", &zero, &rows);
  BusState& b = bus_state();
  {
    std::lock_guard lk(b.mu);
    for (const auto& r : rows) {
      if (r.addr <= 0 || r.addr > 0xFFFF) continue;
      CycleEntry& e = b.cycle[uint16_t(r.addr)];
      e.repeat = 1;
      e.single = 0;
      e.check_online = 1;
      e.online = r.online;
      snprintf(e.mac, sizeof e.mac, "%s", r.mac);
      widen_locked(b, uint16_t(r.addr));
    }
  }
  wake_handle();
}

void fastcon_offline_device_query(void) {
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon_offline_device_query\n\r");
  BusState& b = bus_state();
  {
    std::lock_guard lk(b.mu);
    // Runs only when an offline sweep is pending and no cycle is active. It puts every address in
    // b.offline into the cycle for one try with no offline check, and counts down each check_time,
    // dropping the address when it reaches zero. check_time starts at 255, so a device that stays
    // silent is queried on 255 calls before it is dropped.
    if (!b.offline_query || b.counts != 0) return;
    bool found = false;
    for (auto it = b.offline.begin(); it != b.offline.end();) {
      found = true;
      CycleEntry& e = b.cycle[it->first];
      e.repeat = 1;
      e.single = 0;
      e.check_online = 0;
      e.online = 0;
      memcpy(e.mac, it->second.mac, sizeof e.mac);
      widen_locked(b, it->first);
      if (--it->second.check_time == 0)
        it = b.offline.erase(it);
      else
        ++it;
    }
    // Once the list is found empty the flag is cleared, so later calls return at the guard.
    if (!found) b.offline_query = false;
  }
  wake_handle();
}

void fastcon_timing_query(void) { fastcon_whole_device_query(0); }

void fastcon_status_report_seen(uint16_t addr) {
  // Called when a device reports. It leaves every list, so its cycle entry never reaches the
  // offline check.
  BusState& b = bus_state();
  std::lock_guard lk(b.mu);
  b.cycle.erase(addr);
  b.offline.erase(addr);
  b.pending.erase(addr);
}

// ---- the cycle step ----

void fastcon_status_query_cycle_check(void) {
  BusState& b = bus_state();
  // Nothing is done while queue 0 or 2 holds frames or the query wait timer is running. A pass
  // either sends one batch and returns, or, with nothing left to query, clears the cycle and sends
  // any online change.
  if (main_or_scene_busy() || timers_100ms().Query_Wait_Time != 0) return;
  uint16_t batch[kBatch];
  int k = 0;
  struct Offline {
    uint16_t addr;
    char mac[13];
  };
  std::vector<Offline> went_offline;
  bool finished = false;
  {
    std::lock_guard lk(b.mu);
    // counts 0 means no cycle is active.
    if (b.counts == 0) return;
    // One walk over the slots in address order from index, wrapping; only
    // addresses with an entry are visited.
    std::vector<uint16_t> order;
    order.reserve(b.cycle.size());
    // The walk starts at index and wraps. With entries 5, 9 and 12 and index 10, the order is 12,
    // 5, 9. lower_bound also lands correctly when index names an address that was erased.
    auto from = b.cycle.lower_bound(b.index);
    for (auto i = from; i != b.cycle.end(); ++i) order.push_back(i->first);
    for (auto i = b.cycle.begin(); i != from; ++i) order.push_back(i->first);
    for (size_t n = 0; n < order.size(); ++n) {
      // after is the next address in the walk, wrapping to the first. index moves there, so the
      // next pass resumes after the last address handled.
      const uint16_t addr = order[n], after = order[(n + 1) % order.size()];
      CycleEntry& e = b.cycle.at(addr);
      if (e.repeat > 0) {
        // A single entry never shares a batch. If other addresses are already taken, the walk
        // stops here and this entry goes alone in the next pass.
        if (e.single && k > 0) {
          b.index = addr;  // queried alone, in the next batch
          break;
        }
        log::fastcon_line(FASTCON_LOG_LOG, e.single ? "[FASTCON]single query addr %d\n\r"
                                                    : "[FASTCON]enable query addr %d\n\r", addr);
        batch[k++] = addr;
        e.repeat--;
        b.index = after;
        // A batch ends at a single entry or at eight addresses, and each entry spends one try for
        // every batch it joins.
        if (e.single || k == kBatch) break;
        continue;
      }
      // An entry with no tries left leaves the cycle only when it is marked offline. Other spent
      // entries stay until the cycle is cleared.
      if (e.check_online && e.online) {
        // Silent through every query it was allowed.
        Offline o{addr, {}};
        memcpy(o.mac, e.mac, sizeof o.mac);
        went_offline.push_back(o);
        OfflineEntry& off = b.offline[addr];
        off.check_time = 255;
        memcpy(off.mac, e.mac, sizeof off.mac);
        b.offline_query = true;
        // Erasing during the walk works because order holds addresses, not map iterators, and this
        // address is not visited again in this pass.
        b.cycle.erase(addr);
      }
      b.index = after;
    }
    // finished means a whole walk found no entry with tries left.
    finished = k == 0;
    if (finished) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]clear cycle_query\n\r");
      clear_cycle_locked(b);
    }
  }
  // The database updates run after mu has been released.
  for (const auto& o : went_offline) {
    uint8_t zero = 0;
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]addr %d is offline\n\r", o.addr);
    fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, o.addr, "ONLINE", &zero);
    set_device_online_change(1);
  }
  if (k > 0) {
    at_bypass_list_msg_add_queue(batch, k);
    return;
  }
  // Online changes are sent only when a cycle ends without a batch, not for each device.
  if (finished) fastcon_online_change_check_send();
}

void fastcon_online_change_check_send(void) {
  // Sends the whole device table once for each raised change flag. The flag is cleared before the
  // select, so a change that happens during it raises the flag again for the next call.
  if (!device_online_change()) return;
  set_device_online_change(0);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon online change\n\r");
  std::vector<host_fastcon_devcie_info_t> rows;
  fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
  fastcon_online_event_send(rows.data(), int(rows.size()));
}

// ---- the query after a control ----

void kavo::fastcon::status_query_after_control(const host_fastcon_devcie_info_t& row) {
  // Schedules a part query for the device with a delay of six ticks of the one-second timer. A
  // repeat control on the same address restarts the countdown.
  if (row.addr <= 0 || row.addr > 0xFFFF) return;
  {
    BusState& b = bus_state();
    std::lock_guard lk(b.mu);
    PendingQuery& q = b.pending[uint16_t(row.addr)];
    snprintf(q.mid, sizeof q.mid, "%s", row.mid);
    q.delay_time = 6;
    q.fresh = true;
  }
  timer_expire_1s(&tm_1s_t::Ctrl_Query_Time);
}

// On each tick every pending delay is decremented until the first one reaches zero. That address
// is removed and queried, and the walk stops there, so later entries miss this tick's decrement. A
// tick that finds the map empty stops the timer.
void timer_1s_handle(void) {
  BusState& b = bus_state();
  uint16_t due = 0;
  bool found = false, any = false;
  {
    std::lock_guard lk(b.mu);
    for (auto it = b.pending.begin(); it != b.pending.end(); ++it) {
      any = true;
      PendingQuery& q = it->second;
      // The pass that a control forces counts no second of its own entry.
      if (q.fresh) {
        q.fresh = false;
        continue;
      }
      if (q.delay_time > 0 && --q.delay_time == 0) {
        due = it->first;
        b.pending.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) {
    host_fastcon_devcie_info_t row{};
    // The row is looked up again by address, so if the device is gone nothing is sent.
    if (device_by_addr(due, &row)) fastcon_part_device_query(&row, 1);
    return;
  }
  if (!any) timer_stop_1s(&tm_1s_t::Ctrl_Query_Time);
}

// ---- new devices ----

void new_online_device_list(const char* mac) {
  // Queues room settings for the MAC at once, then keeps it for a later status query. The list
  // holds at most kNewDevicesMax distinct MACs, and any beyond that are dropped.
  if (!mac || !*mac) return;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]new_online_device_list: %s\n\r", mac);
  new_online_device_room_set_list(mac);
  BusState& b = bus_state();
  std::lock_guard lk(b.mu);
  if (b.new_devices.size() >= kNewDevicesMax) return;
  for (const auto& m : b.new_devices)
    if (m == mac) return;
  b.new_devices.emplace_back(mac);
}

void new_online_device_room_set_list(const char* mac) {
  // Acts only for a registered device with a room whose short number is positive. The address
  // comes from the first table row for the MAC, or else from the device's macId, and the setting
  // is queued three times.
  auto dev = mac ? registry::get(mac) : nullptr;
  if (!dev || dev->roomId == 0) return;
  int room = room_short_number(dev->roomId);
  if (room <= 0) return;
  auto rows = rows_by_mac(mac);
  int addr = rows.empty() ? dev->macId : rows.front().addr;
  if (addr <= 0 || addr > 0xFFFF) return;
  for (int i = 0; i < 3; ++i) {
    if (strcmp(dev->mid, "80401") == 0) {
      // For model 80401 the key is the 14th character of the MAC read as a lowercase hex digit, so
      // 'b' gives 11. A missing or non-hex character gives 0.
      char c = strnlen(dev->mac, sizeof dev->mac) >= 14 ? dev->mac[13] : '0';
      int key = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0;
      at_roomset_msg_add_queue(uint8_t(room), uint8_t(key & 0x0F), uint16_t(addr));
    } else {
      at_other_roomset_msg_add_queue(uint8_t(room), uint16_t(addr));
    }
  }
}

// Takes the whole list under mu and queries each MAC outside the lock, using only its first table
// row.
void new_online_device_status_list(void) {
  std::vector<std::string> macs;
  {
    BusState& b = bus_state();
    std::lock_guard lk(b.mu);
    macs.swap(b.new_devices);
  }
  for (const auto& m : macs) {
    auto rows = rows_by_mac(m.c_str());
    if (!rows.empty()) fastcon_new_part_device_query(rows.data(), 1);
  }
}

// ---- pseudo-statuses ----

void fastcon_led_false_kind_device_query(int percent, uint32_t room, int cls, int power, int brightness, int c) {
  // Feeds composed statuses, as if reported, for each mesh device in the room with a valid macId
  // that has not been seen yet, so each address gets at most one. Class 8 lights follow the power
  // mode, and class 7 curtains get the clamped percent.
  percent = std::clamp(percent, 0, 100);
  brightness = std::clamp(brightness, 0, 255);
  c = std::clamp(c, 0, 255);
  std::unordered_set<int> done;
  for (const auto& d : mesh_devices()) {
    if (!in_room(*d, room) || d->macId <= 0 || d->macId > 0xFFFF || !done.insert(d->macId).second) continue;
    if (cls == 8 && is_light(d->mid)) {
      switch (power) {
        case 0: feed({0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}, d->macId); break;
        case 1: feed({0x00, 0x60, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF}, d->macId); break;
        case 2: feed({0x00, 0x60, uint8_t(brightness), 0x00, 0x00, 0x00, 0x00, 0x00}, d->macId); break;
        // The last two bytes always add up to 255: c 200 gives 55 and 200.
        case 3: feed({0x00, 0x60, 0x80, 0x00, 0x00, 0x00, uint8_t(255 - c), uint8_t(c)}, d->macId); break;
        default: break;
      }
    } else if (cls == 7 && is_curtain(d->mid)) {
      feed({0x00, 0x70, 0x00, uint8_t(percent), 0x00, 0x00, 0x00, 0x00, 0x21}, d->macId);
    }
  }
}

void fastcon_false_whole_device_query(int n) {
  // A nonzero n feeds the power 1 status and zero feeds the power 0 status, with room 0 passed on
  // to in_room.
  fastcon_led_false_kind_device_query(0, 0, 8, n ? 1 : 0, 0, 0);
}

void fastcon_false_kind_device_query(uint32_t id, uint32_t room, int cls) {
  // The scene's low byte: 100 opens curtains (and 1 switches on), 0 or 2 closes.
  uint32_t action = id & 0xFF;
  // Only class 7 acts here. Action 100 feeds 100 percent and any other action feeds 0, so id
  // 0x1264 gives action 0x64, which is 100.
  if (cls == 7) fastcon_led_false_kind_device_query(action == 100 ? 100 : 0, room, 7, 0, 0, 0);
}

// Each call counts down the ROWID column of every 70727 row. A positive value drops by one, 0
// becomes -1 and feeds a composed report for that address, and -1 stays as it is, so the report is
// fed once per countdown.
void body_sensor_long_time_send(void) {
  std::vector<host_fastcon_devcie_info_t> rows;
  fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MID", "70727", &rows);
  for (auto& r : rows) {
    if (r.rowid > 0) {
      int32_t v = r.rowid - 1;
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]body_sensor_long_time_send device_info[%d].rowid num is %d\n\r",
                        r.addr, v);
      fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, uint16_t(r.addr), "ROWID", &v);
    } else if (r.rowid == 0) {
      int32_t v = -1;
      fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, uint16_t(r.addr), "ROWID", &v);
      feed({0x00, 0x21, 0x00, 0x01}, r.addr);
    }
  }
}

// ---- pending statuses ----

int fastcon_status_msg_add(const char* json) {
  // Returns -2 for null, -1 when the list already holds kStatusMsgsMax entries, and otherwise the
  // result of the insert.
  if (!json) return -2;
  BusState& b = bus_state();
  if (getTheQueMsgNodeNumInList(&b.status_msgs) >= int(kStatusMsgsMax)) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]status list is full\n\r");
    return -1;
  }
  return insertQueMsgNodeToList(&b.status_msgs, json);
}

void status_send_msg(void) {
  // Pops one queued status per call and publishes it on /jsonStatus/<home MAC>/<mac>. A message of
  // 4096 bytes or more, or one whose mac is missing, empty, longer than 16 characters or contains
  // '/', '+' or '#', is dropped once it has been popped.
  BusState& b = bus_state();
  std::string msg;
  if (!bus::pop_front(&b.status_msgs, &msg)) return;
  if (msg.size() >= 4096) return;  // tem_status_send_msg
  JsonPtr j(cJSON_ParseWithLength(msg.data(), msg.size()));
  const char* mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "mac"));
  if (!mac || !*mac || strpbrk(mac, "/+#") || strlen(mac) > 16) return;
  std::string topic = "/jsonStatus/" + home_mac_now() + "/" + mac;
  mqtt_event_publish(topic.c_str(), msg.c_str(), int(msg.size()), 0);
}

// ---- tests ----

namespace kavo::fastcon {

// Copies the cycle state under mu for tests. The entries come in address order because the map is
// ordered.
CycleView cycle_view() {
  CycleView v;
  BusState& b = bus_state();
  std::lock_guard lk(b.mu);
  v.counts = b.counts;
  v.index = b.index;
  v.min_addr = b.min_addr;
  v.max_addr = b.max_addr;
  v.check_type = b.check_type;
  for (const auto& [a, e] : b.cycle) v.entries.push_back({a, e.repeat, e.single, e.check_online, e.online});
  for (const auto& [a, e] : b.offline) v.offline.push_back(a);
  for (const auto& [a, q] : b.pending) v.pending.push_back(a);
  v.offline_query = b.offline_query;
  return v;
}

int status_msgs_waiting() { return getTheQueMsgNodeNumInList(&bus_state().status_msgs); }

}  // namespace kavo::fastcon
