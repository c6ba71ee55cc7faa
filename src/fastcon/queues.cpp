// The four ring queues, their frame builders, the single sender with its
// pacing and retirement, and the timer words with their tick.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/codec.h"
#include "core/log.h"
#include "core/timer.h"
#include "fastcon/internal.h"
#include "mesh/payload.h"
#include "platform/clock.h"

namespace kavo::fastcon {

namespace {

// Names are indexed by the queue constants and are used only in log lines.
const char* const kQueueNames[kQueues] = {"fa_queue", "fa_scene_bind_queue", "fa_scene_queue", "fa_retry_queue"};

// The running flag is combined with a tick count clamped to 1..0x3FFF. For example, running(0) and
// running(1) both count one tick, and running(30) counts thirty.
constexpr uint16_t running(int ticks) { return uint16_t(FASTCON_TIMER_RUNNING + (ticks < 1 ? 1 : ticks > 0x3FFF ? 0x3FFF : ticks)); }

// One tick of a word; true when it expired now.
bool step_word(utimer16& w) {
  // Idle words (no running flag) and words that have already expired are left as they are.
  if (!(w & FASTCON_TIMER_RUNNING) || (w & FASTCON_TIMER_EXPIRED)) return false;
  // Counts down in the low bits; reaching the bare running flag means zero ticks are left. For
  // example, running(2) becomes RUNNING+1 on the first tick and EXPIRED on the second, which
  // returns true.
  --w;
  if (w == FASTCON_TIMER_RUNNING) {
    w = FASTCON_TIMER_EXPIRED;
    return true;
  }
  return false;
}

// Consumes an expired word; true when it was.
bool take_expired(utimer16& w) {
  // Only a word that is exactly EXPIRED is consumed. It returns to 0, the idle state.
  if (w != FASTCON_TIMER_EXPIRED) return false;
  w = 0;
  return true;
}

// Valid only while save_count is non-zero.
fastcon_msg_t& head(Queue& q) { return q.msg[q.send_index]; }

// The caller holds mu and the queue is not empty. The slot is zeroed and send_index wraps modulo
// FASTCON_QUEUE_SLOTS.
void retire_head_locked(State& s, Queue& q) {
  // Written and never acknowledged (a record acknowledged or retired
  // unwritten is no miss).
  if ((q.flags[q.send_index] & (kSlotWritten | kSlotAcked)) == kSlotWritten) s.acks_missed++;
  memset(&q.msg[q.send_index], 0, sizeof(fastcon_msg_t));
  q.flags[q.send_index] = 0;
  q.save_count--;
  q.send_index = uint16_t((q.send_index + 1) % FASTCON_QUEUE_SLOTS);
}

bool is_mid(const char* mid, std::initializer_list<const char*> list) {
  for (const char* m : list)
    if (strcmp(mid, m) == 0) return true;
  return false;
}

// The final report of a scene or panel frame that no status report confirmed.
void scene_results(const fastcon_msg_t& m, int queue) {
  // A frame whose address has no known device is not reported at all.
  host_fastcon_devcie_info_t row{};
  if (!device_by_addr(m.addr, &row)) return;
  const Hooks& h = st().hooks;
  // scene_bind picks the bind or the unbind hook. A missing hook is skipped.
  auto bind_result = [&](int code) {
    auto& send = m.scene_bind ? h.scene_bind_status_send : h.scene_unbind_status_send;
    if (send) send(&row, m.scene_reqId, code);
  };
  // These mids get 500 through the bind or unbind hook. The next list gets 200 through the same
  // hooks, and every other mid goes to the set-status hook.
  if (is_mid(row.mid, {"80601", "80205"})) {
    bind_result(500);
  } else if (is_mid(row.mid, {"70718", "70724", "70725", "70726"})) {
    bind_result(200);
  } else {
    // 200 is reported for the first list from any queue, and for the second list only when the
    // frame came from the scene queue. Everything else gets 500.
    bool ok = is_mid(row.mid, {"70314", "70315", "70361", "70362"}) ||
              (queue == kSceneQueue && is_mid(row.mid, {"70710", "70711", "70713", "70720", "70721", "70722"}));
    if (h.scene_set_status_send) h.scene_set_status_send(&row, m.scene_reqId, ok ? 200 : 500);
  }
}

// The zeroed record leaves atlen, scene_bind, scene_set_flag and scene_reqId at 0. atcmd is
// truncated to fit.
fastcon_msg_t make(const char* atcmd, uint16_t addr, uint8_t repeat) {
  fastcon_msg_t m{};
  snprintf(m.atcmd, sizeof m.atcmd, "%s", atcmd);
  m.addr = addr;
  m.repeat_times = repeat;
  return m;
}

void set_req(fastcon_msg_t& m, const char* reqId) {
  // A null reqId leaves the field empty.
  if (reqId) snprintf(m.scene_reqId, sizeof m.scene_reqId, "%s", reqId);
}

// Addresses above 255 are flagged to the payload library as 1.
int wide(uint16_t addr) { return addr > 255 ? 1 : 0; }

using Primitive = int (*)(const fastcon_msg_t*);

// Every copy is attempted even after a failure, and the result is -1 if any copy failed.
int add_copies(Primitive add, const fastcon_msg_t& m, int copies) {
  int rc = 0;
  for (int i = 0; i < copies; ++i) {
    if (add(&m) != 0) rc = -1;
  }
  return rc;
}

}  // namespace

State::State() {
  for (auto& q : q) q.reset(new Queue);  // default-initialised: the slots stay untouched
}

// Created on first use and never destroyed, so the queues and the mutex outlive any static
// destructor that might still call in.
State& st() {
  static State* s = new State;
  return *s;
}

namespace {
// Maps a queue to its 100 ms pacing word. Any index that is not main, scene-bind or scene falls to
// the retry word.
utimer16& gate_word(State& s, int queue) {
  switch (queue) {
    case kMainQueue: return s.t100.Msg_Send_Time;
    case kSceneBindQueue: return s.t100.Fa_Scene_Bind_Send_Time;
    case kSceneQueue: return s.t100.Fa_Scene_Send_Time;
    default: return s.t100.Fa_Retry_Send_Time;
  }
}
}  // namespace

// Only in wall_pacing mode, where the tick leaves the four gate words alone. Here a running gate
// whose deadline has passed is reopened and wakes the sender. The caller holds mu. Returns the
// earliest deadline still pending, or 0 when none is.
int64_t open_due_gates_locked(State& s, int64_t now_ms) {
  if (!s.wall_pacing) return 0;
  int64_t next = 0;
  for (int q = 0; q < kQueues; ++q) {
    utimer16& w = gate_word(s, q);
    if (!(w & FASTCON_TIMER_RUNNING) || (w & FASTCON_TIMER_EXPIRED)) continue;
    if (now_ms >= s.gate_due_ms[q]) {
      w = 0;
      notify_handle_locked(s);  // the sender may go on, whoever opened the gate
    } else if (next == 0 || s.gate_due_ms[q] < next) {
      next = s.gate_due_ms[q];
    }
  }
  return next;
}

void notify_handle_locked(State& s) {
  // The generation rises with every wake-up, so a waiter can tell that something changed since it
  // last looked.
  s.handle_gen++;
  s.handle_cv.notify_all();
}

void wake_handle() {
  std::lock_guard lk(st().mu);
  notify_handle_locked(st());
}

// The refused-payload check runs before the lock is taken.
int enqueue(int queue, const fastcon_msg_t& msg, const char* func) {
  // A mesh frame whose payload the library refused would go out empty.
  if (strcmp(msg.atcmd, "AT+IHG") == 0 && msg.atlen == 0) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]payload refused, frame not queued\n\r", func);
    return -1;
  }
  State& s = st();
  std::unique_lock lk(s.mu);
  Queue& q = *s.q[queue];
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]%s.save_count num is %d\n", kQueueNames[queue], q.save_count);
  // A full queue is counted, and the lock is released before the error is logged.
  if (q.save_count >= FASTCON_QUEUE_SLOTS) {
    s.queue_full++;
    lk.unlock();
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]%s is full\n\r", func, kQueueNames[queue]);
    return -1;
  }
  // Stores a copy of the record with cleared flags. high_water keeps the deepest fill ever seen.
  q.msg[q.save_index] = msg;
  q.flags[q.save_index] = 0;
  q.save_index = uint16_t((q.save_index + 1) % FASTCON_QUEUE_SLOTS);
  q.save_count++;
  if (q.save_count > q.high_water) q.high_water = q.save_count;
  notify_handle_locked(s);
  return 0;
}

// An ack counts only if the head's atcmd matches. A stale or unrelated ack changes nothing.
void ack_head(int queue, const char* atcmd, bool clear_msg_send_time) {
  State& s = st();
  std::lock_guard lk(s.mu);
  Queue& q = *s.q[queue];
  if (q.save_count == 0 || strcmp(head(q).atcmd, atcmd) != 0) return;
  // With no repeats left, the next sender pass retires the head. The acked flag keeps that
  // retirement from counting as a miss.
  head(q).repeat_times = 0;
  q.flags[q.send_index] |= kSlotAcked;
  // Clearing the main gate lets the next frame go without waiting out its gap.
  if (clear_msg_send_time) s.t100.Msg_Send_Time = 0;
  notify_handle_locked(s);
}

void ack_ihg_in_flight() {
  State& s = st();
  std::lock_guard lk(s.mu);
  // Acks the head of whichever queue was written last, and only if that head is an AT+IHG frame.
  int which = s.last_written;
  // Scene frames are confirmed by status reports, not by the module.
  if (which != kMainQueue && which != kSceneBindQueue && which != kRetryQueue) return;
  Queue& q = *s.q[which];
  if (q.save_count == 0 || strcmp(head(q).atcmd, "AT+IHG") != 0) return;
  head(q).repeat_times = 0;
  q.flags[q.send_index] |= kSlotAcked;
}

void confirm_scene(const host_fastcon_devcie_info_t& row) {
  State& s = st();
  fastcon_msg_t copy{};
  bool found = false;
  // The two mids in the panel list act on the scene-bind head even when the address matched the
  // scene-queue head.
  bool panel = is_mid(row.mid, {"80601", "80205"});
  {
    std::lock_guard lk(s.mu);
    Queue& sb = *s.q[kSceneBindQueue];
    Queue& sc = *s.q[kSceneQueue];
    Queue* match = nullptr;
    // The scene-bind head is checked before the scene head.
    if (sb.save_count && head(sb).addr == row.addr)
      match = &sb;
    else if (sc.save_count && head(sc).addr == row.addr)
      match = &sc;
    if (!match) return;
    Queue* target = panel ? &sb : match;
    if (target->save_count == 0) return;
    head(*target).repeat_times = 0;
    // scene_set_flag marks the frame confirmed, so retirement in the sender reports nothing
    // further for it.
    head(*target).scene_set_flag = 1;
    target->flags[target->send_index] |= kSlotAcked;
    // The head is copied under the lock; the hooks run after the lock is released.
    copy = head(*target);
    found = true;
  }
  if (!found) return;
  const Hooks& h = s.hooks;
  if (!panel) {
    if (h.scene_set_status_send) h.scene_set_status_send(&row, copy.scene_reqId, 200);
  } else if (copy.scene_bind == 1) {
    if (h.scene_bind_status_send) h.scene_bind_status_send(&row, copy.scene_reqId, 200);
  } else if (h.scene_unbind_status_send) {
    h.scene_unbind_status_send(&row, copy.scene_reqId, 200);
  }
}

int scene_lock(int which) {
  State& s = st();
  // Any value other than 1 or 2 selects lock three.
  return which == 1 ? s.scene_lock_one.load() : which == 2 ? s.scene_lock_two.load() : s.scene_lock_three.load();
}
void set_scene_lock(int which, int value) {
  State& s = st();
  (which == 1 ? s.scene_lock_one : which == 2 ? s.scene_lock_two : s.scene_lock_three) = value;
}
int sapp_new_device_add() { return st().sapp_new_device_add; }
void set_sapp_new_device_add(int open) { st().sapp_new_device_add = open; }
int device_online_change() { return st().device_online_change; }
void set_device_online_change(int v) { st().device_online_change = v; }
uint32_t default_scene_id() { return st().default_scene_id; }
int scene_linkpad2_status() { return st().scene_linkpad2_status; }

uint16_t queue_count(int which) {
  // An out-of-range queue reads as empty.
  if (which < 0 || which >= kQueues) return 0;
  std::lock_guard lk(st().mu);
  return st().q[which]->save_count;
}

// Copies the head under the lock. Returns false for a bad index, a null out or an empty queue.
bool queue_head(int which, fastcon_msg_t* out) {
  if (which < 0 || which >= kQueues || !out) return false;
  std::lock_guard lk(st().mu);
  Queue& q = *st().q[which];
  if (q.save_count == 0) return false;
  *out = head(q);
  return true;
}

tm_100ms_t timers_100ms() {
  std::lock_guard lk(st().mu);
  return st().t100;
}

tm_1s_t timers_1s() {
  std::lock_guard lk(st().mu);
  return st().t1s;
}

// Arms a 100 ms word through a member pointer. The ticks are clamped by running().
void timer_start_100ms(utimer16 tm_100ms_t::*word, int ticks) {
  std::lock_guard lk(st().mu);
  st().t100.*word = running(ticks);
}

void timer_start_1s(utimer16 tm_1s_t::*word, int ticks) {
  std::lock_guard lk(st().mu);
  st().t1s.*word = running(ticks);
}

void timer_stop_1s(utimer16 tm_1s_t::*word) {
  std::lock_guard lk(st().mu);
  st().t1s.*word = 0;
}

// Expires a 1 s word at once, without waiting for the tick, and wakes the waiters on check_cv.
void timer_expire_1s(utimer16 tm_1s_t::*word) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.t1s.*word = FASTCON_TIMER_EXPIRED;
  s.expired_gen++;
  s.check_cv.notify_all();
}

void set_scene_linkpad2_status(int id) { st().scene_linkpad2_status = id; }

}  // namespace kavo::fastcon

using namespace kavo;
using namespace kavo::fastcon;

// ---- enqueue primitives ----

int fastcon_msg_queue_add(const fastcon_msg_t* msg) { return msg ? enqueue(kMainQueue, *msg, __func__) : -2; }
// A null record returns -2 without touching any queue.
int fastcon_scene_msg_queue_add(const fastcon_msg_t* msg) { return msg ? enqueue(kSceneQueue, *msg, __func__) : -2; }
int fastcon_scene_bind_msg_queue_add(const fastcon_msg_t* msg) {
  return msg ? enqueue(kSceneBindQueue, *msg, __func__) : -2;
}
int fastcon_retry_msg_queue_add(const fastcon_msg_t* msg) { return msg ? enqueue(kRetryQueue, *msg, __func__) : -2; }

// ---- frame builders ----

namespace {

// Plain commands go to the main queue with no address and one write.
int main_plain(const char* atcmd) {
  fastcon_msg_t m = make(atcmd, 0, 1);
  return fastcon_msg_queue_add(&m);
}

// A payload from the library becomes the record's data.
template <typename Build>
fastcon_msg_t lib_msg(uint16_t addr, uint8_t repeat, Build build) {
  // The library writes into atdata up to its size. A negative result leaves atlen 0, which enqueue
  // then refuses for AT+IHG, and a result over the size is clamped.
  fastcon_msg_t m = make("AT+IHG", addr, repeat);
  int n = build(m.atdata, int(sizeof m.atdata));
  m.atlen = uint8_t(n < 0 ? 0 : n > int(sizeof m.atdata) ? sizeof m.atdata : n);
  return m;
}

fastcon_msg_t ctrl_msg(uint16_t addr, std::initializer_list<uint8_t> bytes, uint8_t repeat) {
  fastcon_msg_t m = make("AT+CTRL", addr, repeat);
  // The bytes are copied in order, and atlen counts them.
  for (uint8_t b : bytes) m.atdata[m.atlen++] = b;
  return m;
}

// Caller data lengths are held to 0..50 bytes.
int clamp_len(int len) { return len < 0 ? 0 : len > 50 ? 50 : len; }

}  // namespace

int at_type_msg_add_queue(void) { return main_plain("AT+TYPE"); }
int at_setinfo_msg_add_queue(void) { return main_plain("AT+SETINFO"); }
int at_pairstart_msg_add_queue(void) { return main_plain("AT+PAIRSTART"); }
int at_pairsave_msg_add_queue(void) { return main_plain("AT+PAIRSAVE"); }
int at_pairstop_msg_add_queue(void) { return main_plain("AT+PAIRSTOP"); }
int at_monitor_msg_add_queue(void) { return main_plain("AT+MONITOR "); }

int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, int len) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_device_control(addr, data, clamp_len(len), out, cap, wide(addr));
  });
  // Queued twice, so the frame is written twice, each copy with one repeat.
  return add_copies(fastcon_msg_queue_add, m, 2);
}

int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_device_backlight_control_v2(addr, brightness, out, cap);
  });
  return add_copies(fastcon_msg_queue_add, m, 2);
}

int at_three_parties_switch_group_ctrl_msg_add_queue(uint8_t group, int power) {
  uint8_t p = power == 1 ? 0x0F : 0x00;
  return add_copies(fastcon_msg_queue_add, ctrl_msg(0, {0x04, 0x02, group, 0x0F, p}, 1), 2);
}

int at_three_parties_curtain_group_ctrl_msg_add_queue(uint8_t group, uint8_t percent, int flag) {
  uint8_t d = flag == 1 ? 0xFF : 0x00;
  return add_copies(fastcon_msg_queue_add, ctrl_msg(0, {0x08, 0x02, group, 0x00, percent, 0x00, d, 0x00, 0x00}, 1),
                    2);
}

// A one-address status query. The query wait of 30 ticks (3 s) is started whatever enqueue
// returned.
int at_bypass_msg_add_queue(uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_query_all_device_status_v2(&addr, 1, 79, out, cap);
  });
  int rc = fastcon_msg_queue_add(&m);
  timer_start_100ms(&tm_100ms_t::Query_Wait_Time, 30);
  return rc;
}

int at_bypass_list_msg_add_queue(const uint16_t* list, int k) {
  if (!list || k <= 0) return -2;
  // A single address takes the library path instead of the bitmap.
  if (k == 1) return at_bypass_msg_add_queue(list[0]);
  uint16_t m = list[0];
  // m is the smallest address. Every other address becomes a bit offset d above it.
  for (int i = 1; i < k; ++i) m = list[i] < m ? list[i] : m;
  fastcon_msg_t msg = make("AT+BYPASS", 0, 1);
  // The mask has the low k bits set, and 8 or more addresses give 0xFF. For example, k 3 gives
  // 0x07.
  uint8_t mask = k >= 8 ? 0xFF : uint8_t((1u << k) - 1);
  msg.atdata[0] = 0x00;
  msg.atdata[1] = 0x40;
  msg.atdata[2] = mask;
  msg.atdata[3] = 0x00;
  msg.atdata[4] = uint8_t(m & 0xFF);
  int n = 6;
  for (int i = 0; i < k; ++i) {
    int d = list[i] - m;
    // The bitmap ends with the record: an address too far above the
    // smallest is left for another query.
    if (5 + d / 8 >= int(sizeof msg.atdata)) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[%s]addr %d beyond the bitmap\n\r", __func__, list[i]);
      continue;
    }
    // Sets bit d%8 of byte 5+d/8. For example, with addresses 10, 12 and 19 the offsets are 0, 2
    // and 9, so byte 5 is 0x05, byte 6 is 0x02 and atlen becomes 7. A repeated address sets the
    // same bit again.
    msg.atdata[5 + d / 8] |= uint8_t(1u << (d % 8));
    if (d / 8 + 6 > n) n = d / 8 + 6;
  }
  msg.atlen = uint8_t(n);
  int rc = fastcon_msg_queue_add(&msg);
  // The wait grows with the mask. For example, k 3 gives 5+105/100 = 6 ticks, and k of 8 or more
  // gives 5+3825/100 = 43 ticks.
  timer_start_100ms(&tm_100ms_t::Query_Wait_Time, 5 + (mask * 15) / 100);
  return rc;
}

int at_cube_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_panel(scene, addr, key, out, cap, wide(addr));
  });
  return add_copies(fastcon_msg_queue_add, m, 2);
}

int at_device_msg_bind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    // The scene byte is the low byte of devaddr, and the key byte is kind*16 plus the low nibble
    // of key. For example, kind 2 and key 0x13 give 0x23.
    return fastcon_scene_bind_panel(devaddr & 0xFF, addr, uint8_t(kind * 16 + (key & 0x0F)), out, cap, wide(addr));
  });
  return fastcon_msg_queue_add(&m);
}

int at_device_msg_unbind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_unbind_panel(devaddr & 0xFF, addr, uint8_t(kind * 16 + (key & 0x0F)), out, cap, wide(addr));
  });
  return fastcon_msg_queue_add(&m);
}

int at_scene_ctrl_msg_add_queue(uint32_t scene) {
  auto m = lib_msg(0, 1, [&](uint8_t* out, int cap) { return fastcon_scene_control(scene, out, cap, 0); });
  // A refused payload returns before the scene id is recorded. Otherwise the id is recorded and
  // three copies are queued.
  if (m.atlen == 0) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]scene 0x%x refused by the payload library\n\r", __func__, unsigned(scene));
    return -1;
  }
  send_scene_id_add(int(scene));
  return add_copies(fastcon_msg_queue_add, m, 3);
}

int at_scene_test_ctrl_msg_add_queue(uint32_t scene) {
  // The low 24 bits of the scene are sent high byte first. For example, 0x123456 gives 0x12, 0x34,
  // 0x56.
  auto m = ctrl_msg(0, {0x04, 0x0B, uint8_t(scene >> 16), uint8_t(scene >> 8), uint8_t(scene)}, 1);
  return fastcon_msg_queue_add(&m);
}

int at_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  auto m = lib_msg(addr, 3, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_panel(scene, addr, key, out, cap, wide(addr));
  });
  // Bind frames carry three repeats and scene_bind 1, so their results go to the bind hook. The
  // unbind builder sets 0 for the unbind hook.
  m.scene_bind = 1;
  set_req(m, reqId);
  return fastcon_scene_bind_msg_queue_add(&m);
}

int at_blswitch_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  auto m = lib_msg(addr, 3, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_super_panel(scene, addr, key, out, cap, wide(addr));
  });
  m.scene_bind = 1;
  set_req(m, reqId);
  return fastcon_scene_bind_msg_queue_add(&m);
}

int at_scene_msg_unbind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId) {
  auto m = lib_msg(addr, 3, [&](uint8_t* out, int cap) {
    return fastcon_scene_unbind_panel(scene, addr, key, out, cap, wide(addr));
  });
  m.scene_bind = 0;
  set_req(m, reqId);
  return fastcon_scene_bind_msg_queue_add(&m);
}

int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, int len, const char* reqId) {
  auto m = lib_msg(addr, 3, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_device(scene, addr, data, clamp_len(len), out, cap, wide(addr));
  });
  // Device scene frames are confirmed by a status report via confirm_scene. Without one, the
  // sender reports a result when it retires the frame.
  set_req(m, reqId);
  return fastcon_scene_msg_queue_add(&m);
}

int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_remove_device(scene, addr, out, cap, wide(addr));
  });
  // No reqId is set, so any result for this frame carries an empty one.
  return fastcon_scene_msg_queue_add(&m);
}

int at_fastcon_all_ctrl_msg_add_queue(uint8_t room, const uint8_t* data, int len) {
  auto m = lib_msg(0, 3, [&](uint8_t* out, int cap) {
    return fastcon_group_control(room, 0xFFFFA82A, data, clamp_len(len), out, cap, 0);
  });
  return fastcon_scene_msg_queue_add(&m);
}

namespace {

struct Steps {
  // n is how many entries of s are used.
  uint8_t n;
  uint8_t s[5];
};

const Steps kColorSteps[16] = {
    {5, {0x02, 0x01, 0x04, 0x05, 0x06}}, {3, {0x02, 0x01, 0x03}}, {3, {0x01, 0x04, 0x05}},
    {3, {0x02, 0x04, 0x06}},             {5, {0x82, 0x01, 0x04, 0x05, 0x06}},
    {3, {0x02, 0x04, 0x01}},             {3, {0x82, 0x04, 0x01}}, {3, {0x06, 0x04, 0x06}},
    {2, {0x86, 0x04}},                   {2, {0x82, 0x04}},       {2, {0x04, 0x00}},
    {2, {0x02, 0x00}},                   {2, {0x01, 0x00}},       {2, {0x82, 0x00}},
    {2, {0x81, 0x00}},                   {2, {0x84, 0x00}},
};
const Steps kTempSteps[8] = {
    {3, {0x10, 0x08, 0x18}}, {2, {0x88, 0x10}}, {2, {0x10, 0x00}}, {2, {0x90, 0x00}},
    {2, {0x08, 0x00}},       {2, {0x88, 0x00}}, {2, {0x07, 0x00}}, {2, {0x87, 0x00}},
};

int effect(uint16_t addr, const Steps* table, int count, int number, uint8_t speed) {
  Steps none{0, {}};
  // The effect number is 1-based. A number outside the table passes an empty step list to the
  // library.
  const Steps& st = number >= 1 && number <= count ? table[number - 1] : none;
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_device_color_mode(addr, speed, st.s, st.n, out, cap);
  });
  return fastcon_scene_msg_queue_add(&m);
}

}  // namespace

int at_led_color_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t speed) {
  return effect(addr, kColorSteps, 16, color, speed);
}

int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int effect_no, uint8_t speed) {
  return effect(addr, kTempSteps, 8, effect_no, speed);
}

int at_roomset_msg_add_queue(uint8_t room, uint8_t key, uint16_t addr) {
  auto m = ctrl_msg(addr, {0x05, 0x02, uint8_t(addr), 0x80, key, room}, 1);
  return fastcon_retry_msg_queue_add(&m);
}

int at_other_roomset_msg_add_queue(uint8_t room, uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) { return fastcon_device_modify_roomId(addr, room, out, cap); });
  return fastcon_retry_msg_queue_add(&m);
}

int at_ctrl_reset_msg_add_queue(uint16_t addr) {
  return add_copies(fastcon_retry_msg_queue_add, ctrl_msg(addr, {0x04, 0x02, uint8_t(addr), 0x90}, 1), 2);
}

int at_scene_switch_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_panel(scene, addr, key, out, cap, wide(addr));
  });
  return add_copies(fastcon_retry_msg_queue_add, m, 2);
}

int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, int len) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_bind_device(scene, addr, data, clamp_len(len), out, cap, wide(addr));
  });
  return fastcon_retry_msg_queue_add(&m);
}

int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr) {
  auto m = lib_msg(addr, 1, [&](uint8_t* out, int cap) {
    return fastcon_scene_remove_device(scene, addr, out, cap, wide(addr));
  });
  return fastcon_retry_msg_queue_add(&m);
}

int at_bigscene_msg_add_queue(uint32_t) {
  fastcon_msg_t m = make("AT+IHG", 0, 1);
  m.atdata[0] = 0xFF;
  m.atlen = 1;
  // A one-byte payload on the retry queue. The scene argument is not used.
  return fastcon_retry_msg_queue_add(&m);
}

// ---- sender ----

void fastcon_msg_queue_check(void) {
  // One pass of the sender: it retires or writes at most one head frame, from the main queue if
  // that holds anything, otherwise from the first lower queue that is ready.
  State& s = st();
  fastcon_msg_t out{};
  int out_index = 0;
  bool send = false;
  bool retired_scene = false;
  int retired_queue = -1;
  fastcon_msg_t retired{};
  bool retry_drained = false;
  int sent_queue = -1, sent_ticks = 0;
  {
    std::unique_lock lk(s.mu);
    // Deadlines are checked first, so a gap that ended before this call already counts.
    open_due_gates_locked(s, platform::mono_ms());
    // A busy main gate blocks every queue, including the lower ones. This early return posts no
    // wake-up.
    if (s.t100.Msg_Send_Time != 0) return;
    // Whatever this call changes, the handle thread looks again: a drained
    // queue may have opened the way to the one below it. (Runs before the
    // lock is released.)
    bool progress = false;
    // progress is read by reference when the scope ends, so a flag set anywhere below still
    // triggers the wake-up.
    struct Notify {
      State& s;
      const bool& progress;
      ~Notify() {
        if (progress) notify_handle_locked(s);
      }
    } notify{s, progress};
    Queue& mq = *s.q[kMainQueue];
    auto take = [&](Queue& q, int which, utimer16& gate, int ticks) {
      // Arms the queue's gate with its gap: 2 ticks (200 ms) for main and retry, 10 ticks (1 s)
      // for the scene queues.
      gate = running(ticks);
      // Timed again once the frame is out (below); this bound holds until then.
      if (s.wall_pacing) s.gate_due_ms[which] = platform::mono_ms() + 100 * ticks;
      sent_queue = which;
      sent_ticks = ticks;
      uint8_t& flags = q.flags[q.send_index];
      // A slot written before counts as a repeat. Every write decrements repeat_times until the
      // head can be retired.
      if (flags & kSlotWritten) s.repeats++;
      flags |= kSlotWritten;
      out = head(q);
      out_index = q.send_index;
      head(q).repeat_times--;
      s.last_written = which;
      send = true;
      progress = true;
    };
    if (mq.save_count) {
      // A head with no repeats left, whether acked or used up, is retired before the next one is
      // taken in the same pass.
      if (head(mq).repeat_times == 0) {
        retire_head_locked(s, mq);
        progress = true;
        log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fa_queue.save_count-- is %d\n", mq.save_count);
        // An emptied main queue ends the pass, and the lower queues wait for the next call.
        if (mq.save_count == 0) return;
      }
      take(mq, kMainQueue, s.t100.Msg_Send_Time, 2);
    } else {
      struct Lower {
        int which;
        utimer16* gate;
        int ticks;
      };
      // The list order is the priority: scene-bind, then scene, then retry.
      const Lower lowers[] = {{kSceneBindQueue, &s.t100.Fa_Scene_Bind_Send_Time, 10},
                              {kSceneQueue, &s.t100.Fa_Scene_Send_Time, 10},
                              {kRetryQueue, &s.t100.Fa_Retry_Send_Time, 2}};
      for (const Lower& l : lowers) {
        Queue& q = *s.q[l.which];
        if (q.save_count == 0) continue;
        // A gate still running ends the scan, so the queues below a queue that is waiting out its
        // gap are not served either.
        if (*l.gate != 0) break;  // served only while the queues above are empty
        if (head(q).repeat_times == 0) {
          if (l.which != kRetryQueue) {
            // An unconfirmed scene frame is copied here and reported after the lock is released.
            if (head(q).scene_set_flag == 0) {
              retired_scene = true;
              retired_queue = l.which;
              retired = head(q);
            }
            head(q).scene_set_flag = 0;
          }
          retire_head_locked(s, q);
          progress = true;
          if (l.which != kRetryQueue)
            log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]%s.save_count-- is %d\n", kQueueNames[l.which], q.save_count);
          // When the last frame is retired nothing is written this pass. An emptied retry queue
          // triggers the scene-lock hook below.
          if (q.save_count == 0) {
            retry_drained = l.which == kRetryQueue;
            break;
          }
        }
        take(q, l.which, *l.gate, l.ticks);
        break;
      }
    }
  }
  // Hooks and the port write run outside the lock.
  if (retired_scene) scene_results(retired, retired_queue);
  // Sends lock1 0 with the current lock two. The receiver publishes only when the last stored
  // lock1 was non-zero.
  if (retry_drained && s.hooks.scene_lock_send) s.hooks.scene_lock_send(0, s.scene_lock_two.load());
  if (send) {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]AT_CMD : [%s] and send_index : [%d]\n\r", out.atcmd, out_index);
    write_msg(out);
    // The period runs from the write, not from the decision to write: a slow
    // log line or port must not shorten the gap the module sees. An ack that
    // already opened the gate is left alone.
    std::lock_guard lk(s.mu);
    utimer16& w = gate_word(s, sent_queue);
    // The deadline is re-timed only if the gate is still running. A gate that an ack cleared
    // during the write stays open.
    if (s.wall_pacing && (w & FASTCON_TIMER_RUNNING) && !(w & FASTCON_TIMER_EXPIRED))
      s.gate_due_ms[sent_queue] = platform::mono_ms() + 100 * sent_ticks;
  }
}

// ---- tick and expiries ----

void fastcon_timer_cb(void) {
  State& s = st();
  {
    std::lock_guard lk(s.mu);
    bool expired = false;
    // Runs every 100 ms. Under wall_pacing the four gate words are left to their deadlines, while
    // the query wait and the port check always tick.
    utimer16* t100[] = {&s.t100.Msg_Send_Time,           &s.t100.Query_Wait_Time,    &s.t100.Fa_Scene_Send_Time,
                        &s.t100.Fa_Scene_Bind_Send_Time, &s.t100.Fa_Retry_Send_Time, &s.t100.Uart_Check_Time};
    for (utimer16* w : t100) {
      bool gate = w != &s.t100.Query_Wait_Time && w != &s.t100.Uart_Check_Time;
      if (!(gate && s.wall_pacing)) expired |= step_word(*w);
    }
    // Every tenth tick is one second for the 1 s words.
    if (++s.tick_count >= 10) {
      s.tick_count = 0;
      s.seconds++;
      utimer16* t1s[] = {&s.t1s.Cycle_Query_Time,     &s.t1s.Sublist_Refresh_Time, &s.t1s.Sublist_Single_Refresh_Time,
                         &s.t1s.Sapp_New_Device_Time, &s.t1s.Scene_Query_Time,     &s.t1s.Offline_Query_Time,
                         &s.t1s.Timing_Query_Time,    &s.t1s.Ctrl_Query_Time,      &s.t1s.Scene_Status_Flag_Time,
                         &s.t1s.LongTime_Send_Time};
      for (utimer16* w : t1s) expired |= step_word(*w);
      // The twice-daily query: this second or the one before (a late tick
      // must not skip it), once per occurrence.
      time_t now = platform::wall_now();
      // Looks at both this second and the one before, for 09:00:00 or 22:00:00 local time. For
      // example, ticks at 21:59:59.9 and 22:00:01.0 still catch 22:00:00 on the later tick.
      // last_timing_second stops a second trigger for the same instant.
      for (time_t t : {now - 1, now}) {
        struct tm lt = platform::local_tm(t);
        bool due = (lt.tm_hour == 22 || lt.tm_hour == 9) && lt.tm_min == 0 && lt.tm_sec == 0;
        if (due && long(t) != s.last_timing_second) {
          s.last_timing_second = long(t);
          // Armed with one tick, so it expires at the next second's step.
          s.t1s.Timing_Query_Time = running(1);
        }
      }
      // Every 60 counted seconds the long-time word is armed to expire one second later.
      if (s.seconds % 60 == 0) s.t1s.LongTime_Send_Time = running(1);
    }
    step_echo_table_locked(s);
    // Any expiry wakes both the check waiters and the handle thread.
    if (expired) {
      s.expired_gen++;
      s.check_cv.notify_all();
      notify_handle_locked(s);
    }
  }
  // The status hook runs on every tick, outside the lock.
  if (s.hooks.status_send_msg) s.hooks.status_send_msg();
}

int fastcon_timer_create(void) {
  // A 100 ms repeating timer. The id is returned as is, and only a non-negative one is logged.
  kavo_timer_t id = kavo_timer_create("fastcon_time", [](void*) { fastcon_timer_cb(); }, 100, nullptr, 1);
  if (id >= 0) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]hb_timeout timer is success, id : %d\n\r", __func__, id);
  return id;
}

void fastcon_event_timeout_handle(void) {
  State& s = st();
  bool scene_query = false, offline = false, timing = false, ctrl = false, longtime = false;
  {
    std::lock_guard lk(s.mu);
    bool reopened = false;
    // Consumes expired gates and the cycle word. Reopening any of them wakes the sender.
    for (utimer16* w : {&s.t100.Msg_Send_Time, &s.t100.Fa_Retry_Send_Time, &s.t100.Query_Wait_Time,
                        &s.t100.Fa_Scene_Send_Time, &s.t100.Fa_Scene_Bind_Send_Time, &s.t1s.Cycle_Query_Time})
      reopened |= take_expired(*w);
    scene_query = take_expired(s.t1s.Scene_Query_Time);
    // The offline query re-arms itself for 60 s each time, so it repeats every minute.
    if (s.t1s.Offline_Query_Time == FASTCON_TIMER_EXPIRED) {
      s.t1s.Offline_Query_Time = running(60);
      offline = true;
    }
    timing = take_expired(s.t1s.Timing_Query_Time);
    if (take_expired(s.t1s.Sapp_New_Device_Time)) s.sapp_new_device_add = 0;
    // The 1 s control word keeps re-arming only while its hook exists; otherwise it stops.
    if (s.t1s.Ctrl_Query_Time == FASTCON_TIMER_EXPIRED) {
      s.t1s.Ctrl_Query_Time = s.hooks.timer_1s_handle ? running(1) : 0;
      ctrl = true;
    }
    // Expiry of the flag timer clears the remembered linkpad2 scene status.
    if (take_expired(s.t1s.Scene_Status_Flag_Time)) s.scene_linkpad2_status = 0;
    longtime = take_expired(s.t1s.LongTime_Send_Time);
    if (reopened) notify_handle_locked(s);
  }
  // The hooks run after the lock is released, each only if its word had expired and the hook is
  // set.
  const Hooks& h = s.hooks;
  if (scene_query && h.whole_device_query) h.whole_device_query(0);
  if (offline && h.offline_device_query) h.offline_device_query();
  if (timing && h.timing_query) h.timing_query();
  if (ctrl && h.timer_1s_handle) h.timer_1s_handle();
  if (longtime && h.body_sensor_long_time_send) h.body_sensor_long_time_send();
}

// Both list refreshes start a 2 s word.
void fastcon_all_refresh_list(void) { timer_start_1s(&tm_1s_t::Sublist_Refresh_Time, 2); }
void fastcon_refresh_list(void) { timer_start_1s(&tm_1s_t::Sublist_Single_Refresh_Time, 2); }

// ---- codec helpers ----

int HexToString(const uint8_t* src, int count, char* dst, int dst_size) {
  // dst must hold at least 2*count characters. A terminator is left only when dst_size is larger;
  // for example, count 3 with size 7 gives six digits and a zero.
  if (!src || !dst || count < 0 || dst_size < count * 2) return 0;
  memset(dst, 0, size_t(dst_size));
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    dst[2 * i] = kDigits[src[i] >> 4];
    dst[2 * i + 1] = kDigits[src[i] & 0x0F];
  }
  return 1;
}

int StringToHex(const char* src, int src_len, uint8_t* dst, int count) {
  // The hex text may not be longer than 2*count characters.
  if (!src || !dst || count < 0 || src_len < 0 || count * 2 < src_len) return 0;
  memset(dst, 0, size_t(count));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int done = 0;
  // Converts pairs until a non-hex digit or the end of the text. Bytes already written stay, and
  // the rest remain zero.
  for (int i = 0; i < count && 2 * i + 1 < src_len; ++i) {
    int hi = nibble(src[2 * i]), lo = nibble(src[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    dst[i] = uint8_t(hi << 4 | lo);
    ++done;
  }
  // Returns 1 only if all count bytes were filled. For example, "0aFF" with count 2 gives 0x0a
  // 0xff and 1, while three characters with count 2 fill one byte and give 0.
  return done == count ? 1 : 0;
}

int kavo_unicode_covert2_ascii(char* text, int size) {
  // The text must end within size. It is rewritten in place, and the output is never longer than
  // the input.
  if (!text || size <= 0) return 0;
  size_t n = strnlen(text, size_t(size));
  if (n >= size_t(size)) return 0;
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    if (text[r] == '\\' && r + 1 < n && text[r + 1] == 'u') {
      if (n - r >= 6 && strncmp(text + r + 2, "003d", 4) == 0) {
        text[w++] = '=';
        r += 6;
        continue;
      }
      break;  // another escape ends the copy
    }
    text[w++] = text[r++];
  }
  text[w] = 0;
  return 1;
}

int kavo_base64_encode(const uint8_t* in, int len, char* out, int out_size) {
  // out must hold the padded length plus a terminator. For example, 5 bytes need (7/3)*4+1 = 9.
  if (!in || !out || len < 0 || out_size < (len + 2) / 3 * 4 + 1) return 0;
  return Base64Encode(in, out, len);
}

int kavo_base64_decode(char* in, uint8_t* out, int out_size) {
  if (!in || !out) return 0;
  // The input is rewritten in place first, so escaped '=' padding reaches the decoder as '='.
  if (!kavo_unicode_covert2_ascii(in, int(strlen(in)) + 1)) return 0;
  int len = int(strlen(in));
  // out must hold three bytes per four characters plus one. For example, 8 characters need 7.
  if (out_size < len / 4 * 3 + 1) return 0;
  return Base64Decode(in, out, len);
}
