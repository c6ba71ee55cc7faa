#pragma once
// What the mesh link calls outside itself, its counters, and the controls a
// test or the start-up uses (the byte link, the splitter, reset).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fastcon/fastcon.h"
#include "fastcon/tables.h"
#include "platform/bytelink.h"

namespace kavo::fastcon {

// Every call the link makes to code that is not part of it. Installed before
// the service starts; an empty hook is skipped.
struct Hooks {
  // Bus events to mesh commands: the outbound FastCon events.
  std::function<void(const host_fastcon_devcie_info_t& row, const uint8_t* frame, int len, int mode)>
      host_status_event_send;
  std::function<void(int n)> pair_send;
  std::function<void(int lock1, int lock2)> scene_lock_send;
  std::function<void(int n)> scene_lock3_send;
  std::function<void(const host_fastcon_devcie_info_t* row, const char* reqId, int code)> scene_set_status_send;
  std::function<void(const host_fastcon_devcie_info_t* row, const char* reqId, int code)> scene_bind_status_send;
  std::function<void(const host_fastcon_devcie_info_t* row, const char* reqId, int code)> scene_unbind_status_send;
  std::function<void(uint32_t id)> linkpad_sceneid_send;
  std::function<void(uint32_t id)> linkpad2_sceneid_send;
  // Status query cycle and online tracking.
  std::function<void(uint16_t addr)> status_report_seen;  // drop the address from the query lists
  std::function<void()> online_change_check_send;
  std::function<void()> status_query_cycle_check;  // handle thread, between refreshes and sender
  std::function<void()> status_send_msg;           // every tick
  std::function<void()> new_online_device_status_list;
  std::function<void()> offline_device_query;
  std::function<void()> timing_query;
  std::function<void()> timer_1s_handle;  // returns with Ctrl_Query_Time restarted or cleared
  std::function<void()> body_sensor_long_time_send;
  std::function<void(int check_online)> whole_device_query;
  // Above this layer: the cloud's default-scene report and the factory test.
  std::function<void(uint32_t scene)> send_default_scene;
  std::function<void(int kind, int key)> test_send_default_scene;
  std::function<void(const char* topic, const char* json)> factory_send_topic;
};
void set_hooks(Hooks hooks);
const Hooks& hooks();
// Name and whether installed, for the start line naming empty hooks.
std::vector<std::pair<std::string, bool>> hook_states();

// The module's port (nullptr: none; frames are then counted but not written).
void set_link(std::shared_ptr<platform::ByteLink> link);
std::shared_ptr<platform::ByteLink> link();

// Splits a byte stream into "AT+" frames. Frames end where the next begins;
// the last is held until more bytes or quiet on the line (flush), except a
// reply whose word fixes its length and that has all of it. Held bytes are
// bounded: a frame longer than a frame buffer is dropped.
class FrameSplitter {
 public:
  using Sink = std::function<void(const fastcon_data_buf& frame)>;
  explicit FrameSplitter(Sink sink) : sink_(std::move(sink)) {}
  void feed(const uint8_t* data, size_t len);
  void flush();
  bool holding() const { return len_ > 0; }
  size_t held() const { return len_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  uint64_t dropped_frames() const { return dropped_frames_; }
  static constexpr size_t kBufferBytes = 1024;

 private:
  void scan();
  void emit(size_t from, size_t to);
  void drop(size_t n, bool frame);
  Sink sink_;
  uint8_t buf_[kBufferBytes] = {};
  size_t len_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_frames_ = 0;
};

// A status report taken apart: the address and where its status bytes are.
struct MdataReport {
  int addr = 0;
  bool wide = false;  // the 0xC1 form (address above 255)
};
bool mdata_parse(const uint8_t* f, int len, MdataReport* out);
// The normalised frame the device's model fixes: "AT+MDATA", address low
// byte, 0, status bytes. Returns its length (0 for a model without one).
int mdata_normalise(const uint8_t* f, int len, const char* mid, uint8_t* out, size_t cap);

// Counters of the link, as a field engineer reads them.
struct LinkStats {
  std::vector<std::pair<std::string, uint64_t>> written;  // by command word
  std::vector<std::pair<std::string, uint64_t>> read;     // by reply word, "other" last
  uint64_t acks_missed = 0;     // frames retired without an acknowledgement
  uint64_t repeats = 0;         // writes after the first of a frame
  uint64_t short_writes = 0;
  uint64_t dropped_bytes = 0;   // by the splitter
  uint64_t dropped_frames = 0;  // oversized, by the splitter
  uint64_t queue_full = 0;      // records refused by a full queue
  uint16_t high_water[4] = {};  // main, scene-bind, scene, retry
  int pending_db_writes = 0;
};
LinkStats link_stats();
std::string link_stats_text();

// State shared with the handlers of bus events.
int scene_lock(int which);  // 1, 2 or 3
void set_scene_lock(int which, int value);
int sapp_new_device_add();
void set_sapp_new_device_add(int open);
int device_online_change();
void set_device_online_change(int v);
uint32_t default_scene_id();
int scene_linkpad2_status();
uint16_t queue_count(int which);  // 0 main, 1 scene-bind, 2 scene, 3 retry
// A copy of a queue's head (false when empty).
bool queue_head(int which, fastcon_msg_t* out);
tm_100ms_t timers_100ms();
tm_1s_t timers_1s();
// Starts a word at n ticks (its own unit).
void timer_start_100ms(utimer16 tm_100ms_t::*word, int ticks);
void timer_start_1s(utimer16 tm_1s_t::*word, int ticks);
// Stops a word; or makes it expire now, so the check thread runs its action.
void timer_stop_1s(utimer16 tm_1s_t::*word);
void timer_expire_1s(utimer16 tm_1s_t::*word);
void set_scene_linkpad2_status(int id);
// Wakes the handle thread (new work for the query cycle).
void wake_handle();

// Back to the state of a fresh process: queues, timer words, link, hooks,
// counters. Only while no FastCon thread runs (tests).
void reset();

}  // namespace kavo::fastcon
