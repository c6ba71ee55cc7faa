// Start-up of the mesh service and its threads: the main thread (bus events),
// the handle thread (table refreshes, query cycle, sender), the reader and the
// check thread; the subscription on the local broker. Each waits for its work
// or for the timer word that is running, never on a poll.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/local_mqtt.h"
#include "core/identity.h"
#include "core/log.h"
#include "fastcon/bus_internal.h"
#include "fastcon/internal.h"
#include "mesh/payload.h"
#include "platform/bytelink.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace kavo::fastcon {

namespace {

// Starts the mesh service and keeps it running. fastcon_thread_main_init clears the event list,
// starts fastcon_main on its own thread, then blocks while a helper thread subscribes to the
// broker topics. fastcon_main reads the MACs, seeds the network key, creates the four tables and
// opens the UART; only if the UART opens does it publish the link, arm the refresh timers and
// start the worker threads, and then it loops over bus events in either case. Broker callbacks
// only queue events into a bounded list under rx_mu, and fastcon_main dispatches them one at a
// time through the prefix topic map. Registered threads leave their stop sources in State::threads
// so that reset can stop them before it clears the shared state.
constexpr size_t kThreadStack = 256 * 1024;
// Quiet on the line that ends a frame held by the splitter: about 75 byte
// times at 38400 baud.
constexpr int kQuietMs = 20;
// The reader's read timeout when no frame is held. When it expires the reader only rechecks stop
// and the link, so this bounds how long a stop request waits.
constexpr int kReaderWakeMs = 3000;
// Period of the link-statistics log line in check_loop: 300000 ms, which is five minutes.
constexpr int64_t kStatsPeriodMs = 300 * 1000;

// Table refreshes whose words expired (handle thread).
void device_table_refreshes() {
  // Each refresh returns at once unless its own timer word reads expired, so calling both on every
  // handle pass costs little.
  fastcon_device_table_refresh();
  fastcon_single_device_table_refresh();
}

// Handle thread body. Each pass runs the expired table refreshes, the status query cycle hook and
// the sender's queue check, then sleeps until handle_gen changes, a stop is requested or the next
// send gate falls due.
void handle_loop(std::stop_token stop) {
  State& s = st();
  // Wakes the wait below on stop. The notify is done under mu, so it cannot fall between the
  // predicate check and the sleep.
  std::stop_callback wake(stop, [&] {
    std::lock_guard lk(s.mu);
    s.handle_cv.notify_all();
  });
  {
    std::lock_guard lk(s.mu);
    if (!stop.stop_requested()) s.wall_pacing = true;  // not after a reset that stopped this thread
  }
  at_type_msg_add_queue();
  while (!stop.stop_requested()) {
    uint64_t gen;
    {
      std::lock_guard lk(s.mu);
      // The generation is read before the work. A wake-up posted while the work runs moves
      // handle_gen past gen, so the wait below returns at once and the wake-up is not lost.
      gen = s.handle_gen;
    }
    device_table_refreshes();
    if (s.hooks.status_query_cycle_check) s.hooks.status_query_cycle_check();
    fastcon_msg_queue_check();
    std::unique_lock lk(s.mu);
    // Wakes for work or when a send gate is due; the ten seconds only guard
    // against a lost wake-up.
    int64_t now = platform::mono_ms();
    int64_t due = open_due_gates_locked(s, now);
    // due is an absolute monotonic time, and 0 means no gate is pending. With now 1000 and due
    // 1250 the wait is 250 ms. A gate already past gives 1 ms rather than zero or a negative wait,
    // and a gate more than 10 s away is capped at 10000.
    int64_t wait_ms = due ? std::clamp<int64_t>(due - now, 1, 10000) : 10000;
    s.handle_cv.wait_for(lk, std::chrono::milliseconds(wait_ms),
                         [&] { return s.handle_gen != gen || stop.stop_requested(); });
  }
}

// Logs the statistics line, at the error level, only when its text differs from the previous one,
// so an idle link adds nothing to the log. last keeps the previous text between calls.
void log_stats_if_changed(std::string* last) {
  std::string text = link_stats_text();
  if (text == *last) return;
  *last = text;
  log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]link %s\n\r", text.c_str());
}

// Check thread body. It runs fastcon_event_timeout_handle after every wake, whether expired_gen
// moved or the statistics deadline came, and logs changed link statistics every five minutes.
void check_loop(std::stop_token stop) {
  State& s = st();
  std::stop_callback wake(stop, [&] {
    std::lock_guard lk(s.mu);
    s.check_cv.notify_all();
  });
  // seen starts at 0, so an expired_gen that is already nonzero gives an immediate first pass.
  uint64_t seen = 0;
  std::string last_stats;
  int64_t next_stats = platform::mono_ms() + kStatsPeriodMs;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(s.mu);
      // Sleeps until the next statistics time. The floor of 1 ms keeps a deadline that has already
      // passed from giving a zero or negative wait.
      int64_t left = std::max<int64_t>(1, next_stats - platform::mono_ms());
      s.check_cv.wait_for(lk, std::chrono::milliseconds(left),
                          [&] { return s.expired_gen != seen || stop.stop_requested(); });
      // Taking the current generation means that several expiries during one pass lead to a single
      // further pass.
      seen = s.expired_gen;
    }
    fastcon_event_timeout_handle();
    if (platform::mono_ms() >= next_stats) {
      // The next deadline is set from the current time rather than by adding the period, so a late
      // pass moves later deadlines back instead of firing several times to catch up.
      next_stats = platform::mono_ms() + kStatsPeriodMs;
      log_stats_if_changed(&last_stats);
    }
  }
}

// Reader thread body. It reads up to 1 KiB at a time and feeds the bytes to the frame splitter.
// While the splitter holds a partial frame the timeout is 20 ms, and that silence ends the frame
// through a flush; otherwise it waits 3 s only to recheck stop.
void reader_loop(std::stop_token stop) {
  uint8_t buf[1024];
  bool failed = false;
  while (!stop.stop_requested()) {
    // The link is fetched again on every pass, so the thread ends on its next pass after reset
    // sets the link to null.
    auto l = link();
    if (!l) return;
    ssize_t n = l->read(buf, sizeof buf, splitter_holding() ? kQuietMs : kReaderWakeMs);
    if (n > 0) {
      failed = false;
      fastcon_uart_data_check(buf, size_t(n));
    } else if (n == 0) {
      if (splitter_holding()) fastcon_uart_data_flush();
    } else {
      // failed latches, so an error that persists is logged once rather than every second. Any
      // successful read rearms the message.
      if (!failed) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]select ttyO2 fd is error!\n\r", "fastcon_recv_cb");
      failed = true;
      // Backs off about a second between failing reads, so a descriptor that keeps erroring does
      // not spin.
      platform::sleep_unless_stopped(stop, 1000);
    }
  }
}

// Starts a worker with the shared stack size and records its stop source in State::threads under
// mu so that reset can stop it. On failure it logs with func as the format argument, records
// nothing and returns false.
bool start(const char* name, void (*fn)(std::stop_token), const char* failure, const char* func) {
  auto t = platform::start_thread(name, kThreadStack, fn, true);
  if (!t.started()) {
    log::fastcon_line(FASTCON_LOG_ERROR, failure, func);
    return false;
  }
  std::lock_guard lk(st().mu);
  st().threads.push_back(t.stop_source());
  return true;
}

// The topic map: entries are prefixes of the topic, and every one that
// matches is called, in this order. A trailing "#" matches anything after.
struct TopicHandler {
  const char* topic;
  int (*handle)(const char* topic, const char* text);
};
// Both scene/set entries match the same topics, so every scene/set event runs the delete handler
// and then the set handler. An entry without '#' is still matched as a prefix of its full length,
// so "/jsonRequest" matches "/jsonRequest/abc".
const TopicHandler kTopicMap[14] = {
    {"/jsonRequest", fastcon_ctrl_handle},
    {"deletedev8app/#", fastcon_device_delete_handle},
    {"/key", fastcon_key_handle},
    {"/host", fastcon_status_handle},
    {"scene/set", fastcon_scene_delete_handle},
    {"scene/set", fastcon_scene_set_handle},
    {"scene/deleteb/", fastcon_scene_deleteb_handle},
    {"scene/bind/", fastcon_scene_bind_handle},
    {"scene/unbind/", fastcon_scene_unbind_handle},
    {"scene/broadcast", fastcon_scene_ctrl_handle},
    {"/parameter", fastcon_scene_lock_handle},
    {"/scene/lock2", fastcon_scene2_lock_handle},
    {"fastcon/check", fastcon_query_device_handle},
    {"device/bind", fastcon_device_bind_handle},
};

// The topics subscribed on the broker. A subscribed topic whose prefix has no entry in kTopicMap
// is logged as unpaired in dispatch and reaches no handler.
const std::vector<std::string> kTopics = {"/jsonRequest/#", "deletedev8app/#", "/key",          "/host",
                                          "scene/set/#",    "scene/deleteb/#", "scene/bind/#",  "scene/unbind/#",
                                          "scene/broadcast", "/parameter",     "/scene/lock2",  "fastcon/check",
                                          "device/bind"};

// Main thread body; it never returns. The setup runs once, in this order, and the event loop below
// runs whether or not the UART opened.
void fastcon_main() {
  fastcon_get_host_mac();
  fastcon_get_home_mac();
  {
    // Frames built before the first table rebuild carry the network key too.
    std::string key = product_get_Gnetkey();
    // The array starts zeroed, so any bytes that StringToHex does not write stay zero. Only four
    // bytes are taken from the key.
    uint8_t fa_key[4] = {};
    StringToHex(key.c_str(), int(key.size()), fa_key, 4);
    fastcon_variable_init(fa_key, 0);
  }
  // The tables are created before the link and the worker threads start.
  fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
  fastcon_scene_info_sql_table_create(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE);
  fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE);
  fastcon_delete_sql_table_create(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE);
  queueMsgListInit(&bus_state().status_msgs);
  // The device path comes from the fastcon_uart config key, resolved through kavo_path. The line
  // runs at 38400 baud with 8 data bits, 1 stop bit and no parity, which is the rate that kQuietMs
  // is timed for.
  std::string path = kavo_path(platform::config_get("fastcon_uart"));
  int fd = uart_open(path.c_str(), 38400, 8, 1, 'N');
  // Any descriptor of zero or below counts as failure.
  if (fd <= 0) {
    // The mesh stays silent; events are still taken, and the frames their
    // handlers queue are never sent.
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]open %s failed!\n\r", path.c_str());
  } else {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]open /dev/ttyO2 success!\n\n\r");
    // The link is published before the reader starts, because reader_loop returns at once when
    // link() is null.
    set_link(std::shared_ptr<platform::ByteLink>(platform::fd_link(fd)));
    kavo_fastcon_mutex_init();
    // The refresh timers are armed, with 5, 5 and 60 on the one-second timer, before the handle
    // thread that serves them starts.
    timer_start_1s(&tm_1s_t::Sublist_Refresh_Time, 5);
    timer_start_1s(&tm_1s_t::Sublist_Single_Refresh_Time, 5);
    timer_start_1s(&tm_1s_t::Offline_Query_Time, 60);
    fastcon_timer_create();
    // The create results are not checked here, so a thread that fails to start leaves the others
    // running.
    fastcon_handle_thread_create();
    fastcon_recv_thread_create();
    fastcon_check_thread_create();
    fastcon_log_thread_create();
  }
  for (;;) {
    {
      BusState& b = bus_state();
      std::unique_lock lk(b.rx_mu);
      // Woken by every event; the bound only guards against a lost wake-up.
      b.rx_cv.wait_for(lk, std::chrono::seconds(60), [&] { return !b.rx.empty(); });
    }
    // event_step handles one event per call. After a handled event there is a 1 ms pause, and the
    // wait's predicate returns at once while events remain, so the list drains one event per loop.
    if (event_step()) platform::sleep_ms(1);
  }
}

// Subscribes to every topic in kTopics under the client id "fastcon_123". Each delivery goes to
// fastcon_env_receiver, which only queues it, so broker callbacks never run the handlers
// themselves.
void fastcon_sub_func() {
  char id[32];
  snprintf(id, sizeof id, "%s_%s", "fastcon", "123");
  local_sub_topic_3(id, kTopics, int(kTopics.size()), [](const char* t, const char* p) { fastcon_env_receiver(t, p); });
}

}  // namespace

// ---- hooks, link, counters ----

void set_hooks(Hooks h) { st().hooks = std::move(h); }
// Returns a reference to the live hooks, not a copy.
const Hooks& hooks() { return st().hooks; }

// Lists each hook by name together with whether a target is set. This list and the members of
// Hooks are kept in step by hand.
std::vector<std::pair<std::string, bool>> hook_states() {
  const Hooks& h = st().hooks;
  return {
      {"fastcon.host_status_event_send", bool(h.host_status_event_send)},
      {"fastcon.pair_send", bool(h.pair_send)},
      {"fastcon.scene_lock_send", bool(h.scene_lock_send)},
      {"fastcon.scene_lock3_send", bool(h.scene_lock3_send)},
      {"fastcon.scene_set_status_send", bool(h.scene_set_status_send)},
      {"fastcon.scene_bind_status_send", bool(h.scene_bind_status_send)},
      {"fastcon.scene_unbind_status_send", bool(h.scene_unbind_status_send)},
      {"fastcon.linkpad_sceneid_send", bool(h.linkpad_sceneid_send)},
      {"fastcon.linkpad2_sceneid_send", bool(h.linkpad2_sceneid_send)},
      {"fastcon.status_report_seen", bool(h.status_report_seen)},
      {"fastcon.online_change_check_send", bool(h.online_change_check_send)},
      {"fastcon.status_query_cycle_check", bool(h.status_query_cycle_check)},
      {"fastcon.status_send_msg", bool(h.status_send_msg)},
      {"fastcon.new_online_device_status_list", bool(h.new_online_device_status_list)},
      {"fastcon.offline_device_query", bool(h.offline_device_query)},
      {"fastcon.timing_query", bool(h.timing_query)},
      {"fastcon.timer_1s_handle", bool(h.timer_1s_handle)},
      {"fastcon.body_sensor_long_time_send", bool(h.body_sensor_long_time_send)},
      {"fastcon.whole_device_query", bool(h.whole_device_query)},
      {"fastcon.send_default_scene", bool(h.send_default_scene)},
      {"fastcon.test_send_default_scene", bool(h.test_send_default_scene)},
      {"fastcon.factory_send_topic", bool(h.factory_send_topic)},
  };
}

void set_link(std::shared_ptr<platform::ByteLink> l) {
  std::lock_guard lk(st().link_mu);
  st().link = std::move(l);
}

// The link is handed out as a shared_ptr copy taken under link_mu, so a reader that holds one
// keeps the object alive across a set_link(nullptr).
std::shared_ptr<platform::ByteLink> link() {
  std::lock_guard lk(st().link_mu);
  return st().link;
}

// Takes a snapshot of the counters. read slot kReplies counts replies of no known word, reported
// as "other". The queue high-water marks are read under mu because reset replaces the queues under
// mu. Pending database writes are summed over the four databases.
LinkStats link_stats() {
  State& s = st();
  LinkStats out;
  for (int i = 0; i < kWriters; ++i) out.written.emplace_back(kWriterWords[i], s.written[i].load());
  for (int i = 0; i < kReplies; ++i) out.read.emplace_back(kReplyWords[i], s.read[i].load());
  out.read.emplace_back("other", s.read[kReplies].load());
  out.acks_missed = s.acks_missed;
  out.repeats = s.repeats;
  out.short_writes = s.short_writes;
  out.dropped_bytes = s.dropped_bytes;
  out.dropped_frames = s.dropped_frames;
  out.queue_full = s.queue_full;
  {
    std::lock_guard lk(s.mu);
    for (int i = 0; i < kQueues; ++i) out.high_water[i] = s.q[i]->high_water;
  }
  for (const char* db : {FASTCON_INFO_DB, FASTCON_SCENE_INFO_DB, FASTCON_LIMIT_SET_INFO_DB, FASTCON_DELETE_INFO_DB})
    out.pending_db_writes += pending_writes(db);
  return out;
}

// Builds one line of text, for example "tx X=5 rx other=3 acks_missed=0 ...". Zero counters are
// left out, and each word loses an "AT+" prefix and any trailing spaces, so "AT+X " with count 5
// prints " X=5".
std::string link_stats_text() {
  LinkStats s = link_stats();
  std::string t = "tx";
  char b[96];
  auto words = [&](const std::vector<std::pair<std::string, uint64_t>>& list) {
    for (const auto& [word, n] : list) {
      if (!n) continue;
      std::string w = word.rfind("AT+", 0) == 0 ? word.substr(3) : word;
      while (!w.empty() && w.back() == ' ') w.pop_back();
      // b holds 96 bytes, so snprintf cuts an overlong word short instead of writing past the
      // buffer.
      snprintf(b, sizeof b, " %s=%llu", w.c_str(), static_cast<unsigned long long>(n));
      t += b;
    }
  };
  words(s.written);
  t += " rx";
  words(s.read);
  snprintf(b, sizeof b, " acks_missed=%llu repeats=%llu short_writes=%llu",
           static_cast<unsigned long long>(s.acks_missed), static_cast<unsigned long long>(s.repeats),
           static_cast<unsigned long long>(s.short_writes));
  t += b;
  snprintf(b, sizeof b, " dropped_bytes=%llu dropped_frames=%llu queue_full=%llu",
           static_cast<unsigned long long>(s.dropped_bytes), static_cast<unsigned long long>(s.dropped_frames),
           static_cast<unsigned long long>(s.queue_full));
  t += b;
  snprintf(b, sizeof b, " high_water=%u/%u/%u/%u db_waiting=%d", s.high_water[0], s.high_water[1], s.high_water[2],
           s.high_water[3], s.pending_db_writes);
  t += b;
  return t;
}

// Returns the service to its starting state. It stops the registered threads, replaces the queues
// and timers, drops the link, zeroes the MACs, flags, hooks and counters, and clears the splitter,
// the tables and the bus events. fastcon_main and the subscribe thread are never registered, so
// this does not stop them.
void reset() {
  State& s = st();
  std::vector<std::stop_source> stopping;
  {
    std::lock_guard lk(s.mu);
    // Swapping the list out leaves State::threads empty for any thread started after this reset.
    stopping.swap(s.threads);
  }
  // The threads' stop callbacks take mu.
  for (auto& stop : stopping) stop.request_stop();
  {
    std::lock_guard lk(s.mu);
    for (auto& q : s.q) q.reset(new Queue);
    s.t100 = {};
    s.t1s = {};
    s.tick_count = 0;
    s.seconds = 0;
    s.last_timing_second = -1;
    s.last_written = -1;
    // Cleared here; handle_loop sets it again only if its thread has not been stopped.
    s.wall_pacing = false;
    for (auto& g : s.gate_due_ms) g = 0;
    for (auto& slot : s.send_scene_data) slot = {};
    // Both condition variables are notified under mu after the clear, so any thread still waiting
    // rechecks its predicate against the cleared state.
    s.handle_cv.notify_all();
    s.check_cv.notify_all();
  }
  // With the link gone, reader_loop ends on its next pass.
  set_link(nullptr);
  {
    std::lock_guard lk(s.mac_mu);
    memset(s.fa_mac, 0, sizeof s.fa_mac);
    memset(s.host_mac, 0, sizeof s.host_mac);
    memset(s.home_mac, 0, sizeof s.home_mac);
  }
  s.default_scene_id = 0;
  s.scene_linkpad2_status = 0;
  s.scene_lock_one = s.scene_lock_two = s.scene_lock_three = 0;
  s.sapp_new_device_add = 0;
  s.device_online_change = 0;
  // The hooks are emptied, so they have to be installed again with set_hooks after a reset.
  s.hooks = Hooks{};
  for (auto& n : s.written) n = 0;
  for (auto& n : s.read) n = 0;
  s.acks_missed = s.repeats = s.short_writes = s.queue_full = 0;
  s.dropped_bytes = s.dropped_frames = 0;
  splitter_reset();
  tables_reset();
  bus_events_reset();
}

}  // namespace kavo::fastcon

using namespace kavo;
using namespace kavo::fastcon;

int fastcon_handle_thread_create(void) {
  // Each create wrapper turns start's result into 0 on success and -1 on failure.
  return start("fastcon_handle", handle_loop, "[%s]create failed\n\r", "fastcon_handle_thread_create") ? 0 : -1;
}

int fastcon_recv_thread_create(void) {
  return start("fastcon_recv", reader_loop, "[%s]create failed\n\r", "fastcon_recv_thread_create") ? 0 : -1;
}

int fastcon_check_thread_create(void) {
  return start("fastcon_check", check_loop, "[%s]fastcon_check_id create failed\n\r", "fastcon_check_thread_create")
             ? 0
             : -1;
}

// Clears leftover events, starts fastcon_main and then subscribes. It returns 1 on success and 0
// if the main thread did not start, unlike the 0 or -1 of the other create functions; the
// subscription's result is not checked.
int fastcon_thread_main_init(void) {
  {
    BusState& b = bus_state();
    std::lock_guard lk(b.rx_mu);
    b.rx.clear();
  }
  auto t = platform::start_thread("fastcon_main", kThreadStack, [](std::stop_token) { fastcon_main(); }, true);
  if (!t.started()) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]fastcon_main create failed\n\r", __func__);
    return 0;
  }
  // Blocks until the subscribe thread has finished, because fastcon_sub_thread joins it.
  fastcon_sub_thread();
  return 1;
}

// Runs only when the Sublist_Refresh_Time word reads expired. The word is set to 0 under mu before
// the refresh, so a concurrent caller sees it cleared and returns. After the refresh it flags an
// online change and runs the online-change hook if one is set.
void fastcon_device_table_refresh(void) {
  State& s = st();
  {
    std::lock_guard lk(s.mu);
    if (s.t1s.Sublist_Refresh_Time != FASTCON_TIMER_EXPIRED) return;
    s.t1s.Sublist_Refresh_Time = 0;
  }
  fastcon_refresh_sublist();
  s.device_online_change = 1;
  if (s.hooks.online_change_check_send) s.hooks.online_change_check_send();
}

// Works the same way on the single-device word, with no online-change step.
void fastcon_single_device_table_refresh(void) {
  State& s = st();
  {
    std::lock_guard lk(s.mu);
    if (s.t1s.Sublist_Single_Refresh_Time != FASTCON_TIMER_EXPIRED) return;
    s.t1s.Sublist_Single_Refresh_Time = 0;
  }
  fastcon_single_refresh_sublist();
}

// Runs the subscription on a thread of its own and joins it, so the caller blocks until
// local_sub_topic_3 returns.
int fastcon_sub_thread(void) {
  auto t = platform::start_thread("fastcon_sub", kThreadStack, [](std::stop_token) { fastcon_sub_func(); }, false);
  if (!t.started()) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]fastcon_sub_func create failed\n\r", __func__);
    return -1;
  }
  t.join();
  return 0;
}

// Broker callback. It copies the event into the bounded rx list and wakes fastcon_main. Null
// arguments and texts longer than kEventTextMax are dropped.
void fastcon_env_receiver(const char* topic, const char* text) {
  if (!topic || !text) return;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon_env_receiver:%s --> [%s]\n\r", text, topic);
  BusState& b = bus_state();
  // strnlen stops at kEventTextMax + 1, so a text that is too long is found without scanning all
  // of it; a result of kEventTextMax + 1 means it is too long.
  const size_t len = strnlen(text, kEventTextMax + 1);
  if (len > kEventTextMax) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]event on %.64s is too long, dropped\n\r", topic);
    return;
  }
  {
    std::lock_guard lk(b.rx_mu);
    // A flood costs bounded memory: the oldest events give way.
    while (!b.rx.empty() && (b.rx.size() >= kEventsMax || b.rx_bytes + len > kEventsBytesMax)) {
      b.rx_bytes -= b.rx.front().text.size();
      b.rx.pop_front();
      // The count is tested before it is incremented, so the first drop is logged and then every
      // hundredth: drops 1, 101 and 201.
      if (b.rx_dropped++ % 100 == 0)
        log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]event list full, %llu dropped\n\r",
                          static_cast<unsigned long long>(b.rx_dropped));
    }
    // Topics are kept to 64 characters, as the broker lists keep them.
    b.rx.push_back({std::string(topic, strnlen(topic, 64)), std::string(text, len)});
    // rx_bytes is the sum of the stored text sizes. Eviction and event_step subtract the same
    // sizes.
    b.rx_bytes += len;
  }
  // Notified after rx_mu is released. The main loop's predicate on rx not being empty keeps this
  // wake from being lost.
  b.rx_cv.notify_one();
}

// Calls every map entry whose prefix matches, in map order, and ignores the handlers' results. It
// returns -1 for a null topic or when nothing matches, and 0 otherwise. The prefix runs up to '#',
// so "deletedev8app/#" matches any topic starting with "deletedev8app/".
int fastcon_event_dispatch_handle(const char* topic, const char* text) {
  if (!topic) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]fastcon topic is null!\n\r");
    return -1;
  }
  bool matched = false;
  for (const auto& e : kTopicMap) {
    const char* hash = strchr(e.topic, '#');
    size_t n = hash ? size_t(hash - e.topic) : strlen(e.topic);
    if (strncmp(topic, e.topic, n) != 0) continue;
    matched = true;
    e.handle(topic, text);
  }
  if (!matched) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]fastcon topic can't paired\n\r");
    return -1;
  }
  return 0;
}

namespace kavo::fastcon {

size_t events_waiting() {
  BusState& b = bus_state();
  std::lock_guard lk(b.rx_mu);
  return b.rx.size();
}

// Pops one event under rx_mu, then splits its text with get_adhesion_json and dispatches each JSON
// object with the event's topic outside the lock, so receivers can keep queuing. Returns false if
// the list was empty.
bool event_step() {
  BusState& b = bus_state();
  ReceivedEvent ev;
  {
    std::lock_guard lk(b.rx_mu);
    if (b.rx.empty()) return false;
    ev = std::move(b.rx.front());
    b.rx.pop_front();
    b.rx_bytes -= ev.text.size();
  }
  // Each object of the payload is handled in place, without a copy of its own.
  for (std::string_view obj : get_adhesion_json(ev.text)) {
    // Each object is copied into a string so that the handlers get a NUL-terminated text.
    std::string one(obj);
    fastcon_event_dispatch_handle(ev.topic.c_str(), one.c_str());
  }
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon json package analytic done!\n\r");
  return true;
}

// Clears the cycle and query state under mu, then the event list and its counters under rx_mu,
// then the pending-status list. The two locks are taken one after the other, never together.
void bus_events_reset() {
  BusState& b = bus_state();
  {
    std::lock_guard lk(b.mu);
    b.counts = b.index = b.min_addr = b.max_addr = b.check_type = 0;
    b.cycle.clear();
    b.offline_query = false;
    b.offline.clear();
    b.pending.clear();
    b.new_devices.clear();
    b.scene_delete.clear();
    b.last_lock1 = 0;
  }
  {
    std::lock_guard lk(b.rx_mu);
    b.rx.clear();
    b.rx_dropped = 0;
    b.rx_bytes = 0;
  }
  clearQueueMsgList(&b.status_msgs);
}

}  // namespace kavo::fastcon
