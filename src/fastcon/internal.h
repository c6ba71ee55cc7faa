#pragma once
// Internal: the one object holding the link's state. Not for other folders.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "fastcon/hooks.h"

namespace kavo::fastcon {

enum QueueId { kMainQueue = 0, kSceneBindQueue = 1, kSceneQueue = 2, kRetryQueue = 3, kQueues = 4 };

enum : uint8_t { kSlotWritten = 1, kSlotAcked = 2 };

struct Queue {
  uint16_t save_count = 0;
  uint16_t save_index = 0;
  uint16_t send_index = 0;
  uint16_t high_water = 0;
  // Left untouched until used: the pages of an idle queue stay unmapped.
  fastcon_msg_t msg[FASTCON_QUEUE_SLOTS];
  uint8_t flags[FASTCON_QUEUE_SLOTS];  // kSlotWritten, kSlotAcked
};

// Writer and reply tables, for the counters.
constexpr int kWriters = 9;
constexpr int kReplies = 13;
extern const char* const kWriterWords[kWriters];
extern const char* const kReplyWords[kReplies];

struct State {
  // Queues, timer words, the echo table and the tick counters.
  std::mutex mu;
  std::condition_variable handle_cv;  // work for the handle thread
  std::condition_variable check_cv;   // an expired word for the check thread
  uint64_t handle_gen = 0;
  uint64_t expired_gen = 0;
  std::unique_ptr<Queue> q[kQueues];
  tm_100ms_t t100{};
  tm_1s_t t1s{};
  int tick_count = 0;
  uint32_t seconds = 0;
  long last_timing_second = -1;
  check_scene_t send_scene_data[1024]{};

  std::mutex link_mu;
  std::shared_ptr<platform::ByteLink> link;

  std::mutex mac_mu;
  char fa_mac[13] = {};
  char host_mac[17] = {};
  char home_mac[17] = {};

  std::atomic<uint32_t> default_scene_id{0};
  std::atomic<int> scene_linkpad2_status{0};
  std::atomic<int> scene_lock_one{0}, scene_lock_two{0}, scene_lock_three{0};
  std::atomic<int> sapp_new_device_add{0};
  std::atomic<int> device_online_change{0};

  Hooks hooks;
  int last_written = -1;  // the queue whose head went out last
  // Send gates timed from the write itself (the handle thread's service):
  // counted in ticks, the first period after a write anywhere in a tick would
  // be 100 to 200 ms. Hand-stepped tests keep the tick count.
  bool wall_pacing = false;
  int64_t gate_due_ms[kQueues]{};  // by queue, while its gate runs
  std::vector<std::stop_source> threads;  // under mu

  std::atomic<uint64_t> written[kWriters]{};
  std::atomic<uint64_t> read[kReplies + 1]{};
  std::atomic<uint64_t> acks_missed{0}, repeats{0}, short_writes{0}, queue_full{0};
  std::atomic<uint64_t> dropped_bytes{0}, dropped_frames{0};

  State();
};

State& st();
// Wakes the handle thread (with mu held).
void notify_handle_locked(State& s);
// With wall pacing: opens the send gates whose time is up and returns the
// monotonic time the next running one is due (0: none runs).
int64_t open_due_gates_locked(State& s, int64_t now_ms);

// Writes a record through the writer of its command word; -1 for none.
int write_msg(const fastcon_msg_t& msg);
// Acknowledges the head of a queue when it carries this command word.
void ack_head(int queue, const char* atcmd, bool clear_msg_send_time);
// "AT+ACKIHG": the head of the queue whose frame went out last.
void ack_ihg_in_flight();
// A status report confirming a scene or panel binding of this device.
void confirm_scene(const host_fastcon_devcie_info_t& row);
void step_echo_table_locked(State& s);
bool splitter_holding();
void splitter_reset();
// Adds copies of a record to a queue; the function name goes into its lines.
int enqueue(int queue, const fastcon_msg_t& msg, const char* func);

}  // namespace kavo::fastcon
