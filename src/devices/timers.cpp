// Device timers. Every time of day here is the hub's: the wall clock of the
// clock seam plus 8 hours, broken down as local time. The check pass runs on
// its own thread, woken by a named 20-second timer and at once after a change,
// so a timer created in its own minute still runs in it; due commands are
// collected under the list lock and sent after it is released.
#include "devices/timers.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>

#include "bus/publish.h"
#include "bus/receiver.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "model/mid_config.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::timers {
namespace {

// Minutes in a week (7 × 1440 = 10080). The check pass uses it to tell a next run that is still
// ahead within a week from one left behind after the wall clock moved far back.
constexpr int64_t kWeekMinutes = 7 * 1440;
// The retained copy is outside input: what it may make the hub hold.
constexpr size_t kHeldMax = 1024;
// The longest retained action text accepted, one less than KAVO_SUBDEV_DATA_SIZE. parse_item drops
// an item whose compact action text is longer.
constexpr size_t kActionMax = KAVO_SUBDEV_DATA_SIZE - 1;
// The retained list is read back at start through the bus receiver, sealed
// (base64 of the cipher text, a third longer) in its envelope: a list longer
// than the receiver takes would lose every timer at the next start.
constexpr size_t kListTextMax = kavo::bus::kRxMessageMax * 3 / 4 - 4096;

// State shared by the check thread and its wakers. mu guards due, started and tick; hooks has its
// own mutex; the atomics are read by other threads without a lock.
struct Service {
  std::mutex mu;
  // The _any variant is what offers the wait overloads that take a std::stop_token, which
  // pass_loop uses.
  std::condition_variable_any cv;
  // Set by tick_cb, wake and server_timer_app and cleared by pass_loop, all under mu. A wake that
  // comes during a pass sets it again, so one more pass follows at once.
  bool due = false;
  bool started = false;
  // Stays -1 until server_timer_app stores the handle of the named timer. A negative value makes
  // pass_loop fall back to its own 20 s wait.
  kavo_timer_t tick = -1;
  std::mutex hooks_mu;
  Hooks hooks;
  std::atomic<long> run_minutes{0};     // counted while the clock was not calibrated
  std::atomic<bool> start_recorded{false};
  // The restart switch value last logged by restart_step; -1 until the first step.
  std::atomic<int> restart_sw_logged{-1};
  std::atomic<bool> app_info_started{false};
  // Completed check passes; only pass_loop increments it.
  std::atomic<uint64_t> passes{0};
};

// The single Service, built on first use and shared by every function below.
Service& svc() {
  static platform::Immortal<Service> s;
  return s.get();
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so a leap day falls at the end of its year. Trace for 1970-01-01: y =
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Rounds the 400-year era toward minus infinity for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1 (March is 0, February is 11).
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Minutes since the epoch of a broken-down time, taken from its civil date, hour and minute;
// seconds and tm_isdst are ignored. So 1970-01-02 00:01 gives 1441, and the difference of two
// results is in whole minutes.
int64_t minute_of(const struct tm& t) {
  return days_from_civil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 1440 + t.tm_hour * 60 + t.tm_min;
}

// Checks pday against 0..PDAY_MAX-1 (0..127), hour 0..23 and min 0..59, logging only the first
// field that fails.
bool date_ok(int pday, int hour, int min) {
  if (pday < 0 || pday >= PDAY_MAX) {
    KAVO_LOGW("pday is illegal:%d\n", pday);
    return false;
  }
  if (hour < 0 || hour > 23) {
    KAVO_LOGW("hour is illegal:%d\n", hour);
    return false;
  }
  if (min < 0 || min > 59) {
    KAVO_LOGW("min is illegal:%d\n", min);
    return false;
  }
  return true;
}

// now + offset days, with the configured time of day.
void set_next(timer_node_t* node, time_t now, int offset) {
  // The day comes from shifting now by whole days; the time of day is then overwritten by the
  // configured one. next_minute is derived here so the pass can compare plain integers.
  struct tm t = platform::local_tm(now + time_t(offset) * 86400);
  t.tm_hour = node->date_config.hour;
  t.tm_min = node->date_config.min;
  t.tm_sec = 0;
  node->date_active_next = t;
  node->next_minute = minute_of(t);
}

// Visits a device's plain timers first, then those of each switch group in order.
template <class Fn>
void for_each_node(dev_timer_t& d, Fn&& fn) {
  for (auto& n : d.node) fn(n);
  for (auto& g : d.multi_node)
    for (auto& n : g.node) fn(n);
}

// Linear search comparing at most the 17 bytes of the stored mac. The returned pointer is valid
// only until dev_timer_list grows or shrinks.
dev_timer_t* find_dev(timer_app_list_t* list, const char* mac) {
  for (auto& d : list->dev_timer_list)
    if (strncmp(d.mac, mac, sizeof d.mac) == 0) return &d;
  return nullptr;
}

bool id_in(const std::vector<timer_node_t>& v, int tid) {
  return std::any_of(v.begin(), v.end(), [&](const timer_node_t& n) { return n.timer_id == tid; });
}

// Only the process-wide list wakes the check thread; changes to any other list get no pass of
// their own. due is set under mu so the pass loop's predicate cannot miss it.
void wake(timer_app_list_t* list) {
  if (list != &app_list()) return;
  auto& s = svc();
  std::lock_guard lk(s.mu);
  s.due = true;
  s.cv.notify_all();
}

// One "list" item of the Timedat copy. The stored action is parsed back into JSON; if it fails to
// parse, an empty object takes its place so the printed copy stays valid JSON.
cJSON* timer_item(const char* mac, int tid, int pday, int hour, int min, int enable, const std::string& cmd) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "mac", mac);
  cJSON_AddNumberToObject(o, "timeid", tid);
  cJSON* action = cJSON_Parse(cmd.c_str());
  cJSON_AddItemToObject(o, "action", action ? action : cJSON_CreateObject());
  cJSON_AddNumberToObject(o, "mday", pday);
  cJSON_AddNumberToObject(o, "hour", hour);
  cJSON_AddNumberToObject(o, "min", min);
  cJSON_AddNumberToObject(o, "enable", enable);
  return o;
}

// The caller holds oper_lock. "" comes back only when there are no device entries and no held
// timers. A device entry whose timers were all removed still counts, giving
// {"t":"Timedat","list":[]}.
std::string timedat_locked(timer_app_list_t* list) {
  if (list->dev_timer_list.empty() && list->held.empty()) {
    KAVO_LOGI("list is empty\n");
    return "";
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "Timedat");
  cJSON* arr = cJSON_AddArrayToObject(j.get(), "list");
  for (auto& d : list->dev_timer_list)
    for_each_node(d, [&](const timer_node_t& n) {
      const kavo_date_t& c = n.date_config;
      cJSON_AddItemToArray(arr, timer_item(d.mac, n.timer_id, c.pday, c.hour, c.min, n.enable, n.cmd));
    });
  // Held timers stay in the copy until their devices come back.
  for (auto& h : list->held) {
    // A held timer whose mac and id already match a live timer is left out, so nothing is listed
    // twice.
    dev_timer_t* d = find_dev(list, h.mac.c_str());
    bool present = false;
    if (d) for_each_node(*d, [&](const timer_node_t& n) { present = present || n.timer_id == h.tid; });
    if (!present) cJSON_AddItemToArray(arr, timer_item(h.mac.c_str(), h.tid, h.pday, h.hour, h.min, h.enable, h.cmd));
  }
  return json_print(j.get(), false);
}

// An upper bound of timedat_locked()'s length without printing it: restoring
// a long list adds its timers one by one.
size_t timedat_bound_locked(timer_app_list_t* list) {
  // {"mac":"","timeid":-2147483648,"action":,"mday":127,"hour":23,"min":59,"enable":1}, plus the comma
  constexpr size_t kItem = 96;
  // 32 covers the {"t":"Timedat","list":[]} envelope. Each timer adds kItem plus its mac and
  // action lengths; for example, a 12-character mac with a 40-character action adds 148.
  size_t n = 32;
  for (auto& d : list->dev_timer_list)
    for_each_node(d, [&](const timer_node_t& x) { n += kItem + strlen(d.mac) + x.cmd.size(); });
  for (auto& h : list->held) n += kItem + h.mac.size() + h.cmd.size();
  return n;
}

// The "UpdateTiming" notice of a timer that changed by itself.
std::string notice_of(const char* mac, const timer_node_t& n) {
  // Posted by the pass for a one-off timer that disabled itself after running, so listeners learn
  // its new enable value.
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "UpdateTiming");
  cJSON_AddStringToObject(j.get(), "mac", mac);
  cJSON_AddNumberToObject(j.get(), "timeid", n.timer_id);
  cJSON_AddNumberToObject(j.get(), "mday", n.date_config.pday);
  cJSON_AddNumberToObject(j.get(), "hour", n.date_config.hour);
  cJSON_AddNumberToObject(j.get(), "min", n.date_config.min);
  cJSON_AddNumberToObject(j.get(), "enable", n.enable);
  cJSON* action = cJSON_Parse(n.cmd.c_str());
  cJSON_AddItemToObject(j.get(), "action", action ? action : cJSON_CreateObject());
  return json_print(j.get(), false);
}

// Sends a due action to its device through the command path.
void timer_node_operate(const std::string& mac, const std::string& cmd) {
  // The device is looked up at send time; one removed since the timer fell due is skipped with a
  // warning.
  subdev_ref dev = registry::get(mac.c_str());
  if (!dev) {
    KAVO_LOGW("[%s]haven't this device in devilist\n", mac.c_str());
    return;
  }
  JsonPtr action(cJSON_Parse(cmd.c_str()));
  if (!action) {
    KAVO_LOGW("json_cmd is NULL,cmd:%s\n", cmd.c_str());
    return;
  }
  JsonPtr c(cJSON_CreateObject());
  cJSON_AddStringToObject(c.get(), "t", "cmd");
  // Only "opt" and "p" are carried into the command; a missing one is sent as an empty array.
  for (const char* key : {"opt", "p"}) {
    cJSON* v = cJSON_GetObjectItemCaseSensitive(action.get(), key);
    cJSON_AddItemToObject(c.get(), key, v ? cJSON_Duplicate(v, 1) : cJSON_CreateArray());
  }
  std::string m = dev->mac;
  // For a FASTCON device with a 14-character mac, "mac" carries its first 12 characters while
  // "sub" keeps all 14.
  if (dev->dev_type == DEV_TYPE_FASTCON && m.size() == 14) m.resize(12);
  cJSON_AddStringToObject(c.get(), "mac", m.c_str());
  cJSON_AddStringToObject(c.get(), "sub", dev->mac);
  cJSON_AddStringToObject(c.get(), "mid", dev->mid);
  std::string text = json_print(c.get(), false);
  KAVO_LOGI("************timer running*******************\n");
  KAVO_LOGI("%s\n", text.c_str());
  // A failed send is only logged. The pass has already moved the timer's schedule on, so it is not
  // retried.
  int rc = product_subdev_ctrl_handle(dev.get(), text.c_str(), int(text.size()));
  if (rc != 0) KAVO_LOGW("<%d> product_subdev_ctrl_handle\n", rc);
  KAVO_LOGI("************timer run done*******************\n");
}

// A retained item, checked field by field.
bool parse_item(const cJSON* item, timer_held_t* out) {
  // Reads an integer field within [lo, hi]. A non-number, a fraction or an out-of-range value
  // fails it: hour 23.5 fails, and timeid 1e10 fails the range check.
  auto whole = [&](const char* key, int lo, int hi, int* v) {
    const cJSON* j = cJSON_GetObjectItemCaseSensitive(item, key);
    // In range first (NaN fails it too), so the cast below is defined.
    if (!cJSON_IsNumber(j) || !(j->valuedouble >= lo && j->valuedouble <= hi) ||
        j->valuedouble != double(int64_t(j->valuedouble)))
      return false;
    *v = int(j->valuedouble);
    return true;
  };
  const char* mac = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(item, "mac"));
  size_t n = mac ? strlen(mac) : 0;
  // 1 to 16 alphanumeric characters, which fits dev_timer_t::mac with its terminator.
  bool mac_ok = n >= 1 && n <= 16;
  for (size_t i = 0; mac_ok && i < n; ++i) mac_ok = isalnum(static_cast<unsigned char>(mac[i]));
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(item, "action");
  // The checks short-circuit, so on failure *out may already hold some of the fields.
  if (!mac_ok || !whole("timeid", INT32_MIN, INT32_MAX, &out->tid) || !whole("mday", 0, PDAY_MAX - 1, &out->pday) ||
      !whole("hour", 0, 23, &out->hour) || !whole("min", 0, 59, &out->min) || !whole("enable", 0, 1, &out->enable) ||
      !cJSON_IsObject(action) || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(action, "opt")) ||
      !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(action, "p"))) {
    KAVO_LOGW("a timer of the retained list is illegal, skipped\n");
    return false;
  }
  out->mac = mac;
  // The action is stored re-printed in compact form, and its length is checked in that form.
  out->cmd = json_print(action, false);
  if (out->cmd.size() > kActionMax) {
    KAVO_LOGW("a timer action of the retained list is too long:%zu\n", out->cmd.size());
    return false;
  }
  return true;
}

// The limit comes from the model's configuration by mid. A central controller's timers are filed
// by switch.
int add_for(const kavo_subdev_list_t& dev, const timer_held_t& t) {
  int max = kavo_timer_max_quantity_get(dev.mid);
  auto node = timer_node_create(t.tid, t.pday, t.hour, t.min, t.enable, t.cmd.c_str());
  if (!node) return -1;
  return timer_node_Add(&app_list(), std::move(node), dev.mac, dev.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0, max);
}

// The pass runs outside mu, so tick_cb and wake never wait for a pass to finish. A stop request
// wakes the wait and ends the loop.
void pass_loop(std::stop_token stop) {
  auto& s = svc();
  for (;;) {
    {
      std::unique_lock lk(s.mu);
      // Without its named timer (the table was full) the pass still comes every 20 s.
      if (s.tick >= 0)
        s.cv.wait(lk, stop, [&] { return s.due; });
      else
        s.cv.wait_for(lk, stop, std::chrono::seconds(20), [&] { return s.due; });
      if (stop.stop_requested()) return;
      // Cleared before the pass rather than after it, so a wake that arrives during the pass still
      // causes another one.
      s.due = false;
    }
    timer_node_refresh(&app_list());
    ++s.passes;
  }
}

// Called by the named timer every 20 s.
void tick_cb(void*) {
  auto& s = svc();
  std::lock_guard lk(s.mu);
  s.due = true;
  s.cv.notify_all();
}

}  // namespace

timer_app_list_t& app_list() {
  static platform::Immortal<timer_app_list_t> l;
  return l.get();
}

// Works on the printed "opt" text. For {"opt":["Sw1","Sw2"],"p":[1,1]} the text is ["Sw1","Sw2"]:
// "Sw" is found at 2 and "," at 6, so the name is the 4 characters Sw1" including the quote. The
// same text is compared wherever a switch is matched.
std::string switch_name_of(const char* action) {
  JsonPtr j(action ? cJSON_Parse(action) : nullptr);
  std::string opt = json_print(cJSON_GetObjectItemCaseSensitive(j.get(), "opt"), false);
  size_t at = opt.find("Sw");
  if (at == std::string::npos) return "";
  size_t end = opt.find_first_of(",]", at);
  std::string name = opt.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (name.size() > 63) name.resize(63);
  return name;
}

int restore_item(const kavo_subdev_list_t& dev, const cJSON* item) {
  timer_held_t t;
  if (!parse_item(item, &t)) return -1;
  return add_for(dev, t);
}

// Returns -2 when a timer with the same mac and id is already held and -3 once kHeldMax (1024) are
// held.
int hold_item(const cJSON* item) {
  timer_held_t t;
  if (!parse_item(item, &t)) return -1;
  auto& l = app_list();
  std::lock_guard lk(l.oper_lock);
  for (auto& h : l.held)
    if (h.mac == t.mac && h.tid == t.tid) return -2;
  if (l.held.size() >= kHeldMax) {
    KAVO_LOGW("too many timers wait for their devices, %s %d dropped\n", t.mac.c_str(), t.tid);
    return -3;
  }
  KAVO_LOGI("timer %d of %s waits for its device\n", t.tid, t.mac.c_str());
  l.held.push_back(std::move(t));
  return 0;
}

// Held timers whose devices are now registered are moved out under the lock and added after it is
// released, because timer_node_Add takes oper_lock itself and std::mutex cannot be locked twice.
// An add that fails drops the timer; it is not held again.
int resolve_held(timer_app_list_t* list) {
  std::vector<std::pair<subdev_ref, timer_held_t>> ready;
  {
    std::lock_guard lk(list->oper_lock);
    for (auto it = list->held.begin(); it != list->held.end();) {
      if (subdev_ref d = registry::get(it->mac.c_str())) {
        ready.emplace_back(std::move(d), std::move(*it));
        it = list->held.erase(it);
      } else {
        ++it;
      }
    }
  }
  int added = 0;
  for (auto& [dev, t] : ready) {
    int max = kavo_timer_max_quantity_get(dev->mid);
    auto node = timer_node_create(t.tid, t.pday, t.hour, t.min, t.enable, t.cmd.c_str());
    int rc = node ? timer_node_Add(list, std::move(node), dev->mac, dev->dev_type == DEV_TYPE_CENTCTRL ? 1 : 0, max)
                  : -1;
    if (rc != 0) {
      KAVO_LOGW("%s add %d timer failed \n", dev->mac, t.tid);
    } else {
      KAVO_LOGI("timer %d of %s is restored\n", t.tid, dev->mac);
      ++added;
    }
  }
  return added;
}

// Device entries ever created in the list, including entries left without timers.
int device_entries() {
  auto& l = app_list();
  std::lock_guard lk(l.oper_lock);
  return l.dev_timer_count;
}

uint64_t pass_count() { return svc().passes.load(); }

// The hooks are copied in and out under hooks_mu, so a caller invokes its copy without holding the
// lock.
void set_hooks(Hooks h) {
  std::lock_guard lk(svc().hooks_mu);
  svc().hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lk(svc().hooks_mu);
  return svc().hooks;
}

// While the switch is off or no start time has been recorded, it polls every 5 s. Otherwise it
// checks every 30 s and acts only when month, day, hour and minute all match the configured
// restart time.
int restart_step(time_t now, int64_t* sleep_ms) {
  const int sw = product_get_restart_sw();
  if (sw == 0 || !svc().start_recorded.load()) {
    // Said once per change, not every 5 s.
    if (svc().restart_sw_logged.exchange(sw) != sw) KAVO_LOGI("restart switch : %d\n", sw);
    *sleep_ms = 5000;
    return 0;
  }
  *sleep_ms = 30000;
  struct tm t = platform::local_tm(now);
  if (t.tm_mon + 1 != product_get_restart_time_info("month") || t.tm_mday != product_get_restart_time_info("day") ||
      t.tm_hour != product_get_restart_time_info("hour") || t.tm_min != product_get_restart_time_info("minutes"))
    return 0;
  KAVO_LOGI("host ready to restart and refresh next restart time .......\n");
  // An interval below a day would restart the hub again in the same minute.
  int interval = product_get_restart_interval();
  if (interval < 1) {
    KAVO_LOGW("restart interval %d is illegal, 1 day is taken\n", interval);
    interval = 1;
  }
  // The next restart is interval days from now at the same time of day; for example, 3 May 04:00
  // with interval 7 gives 10 May 04:00. It is stored before the reboot.
  struct tm next = platform::local_tm(now + time_t(interval) * 86400);
  product_set_restart_time("month", next.tm_mon + 1);
  product_set_restart_time("day", next.tm_mday);
  product_set_restart_time("hour", next.tm_hour);
  product_set_restart_time("minutes", next.tm_min);
  publish_cbackup_restart_event();
  for (;;) {
    auto state = hooks().backup_state;
    // While the backup_state hook reports 2, the reboot waits, checking every 30 s. Without the
    // hook it does not wait.
    if (!state || state() != 2) break;
    KAVO_LOGI("backup is running, restart waits\n");
    platform::sleep_ms(30000);
  }
  kavo_reboot();
  return 1;
}

// minutes is taken as at least 1, and the start time is now minus that many minutes.
void record_start_time(time_t now, long minutes) {
  if (minutes < 1) minutes = 1;
  svc().run_minutes = minutes;
  svc().start_recorded = true;
  const time_t start = now - time_t(minutes) * 60;
  auto h = hooks();
  if (h.host_run_time_set) h.host_run_time_set(start, 1);
  struct tm s = platform::local_tm(start);
  KAVO_LOGI("host real start time is week%d- hour%d-minutes%d\n", s.tm_wday, s.tm_hour, s.tm_min);
  // The upload slot is the weekday after the start, the start hour modulo 6 and the start minute.
  // A start on Tuesday (2) at 14:37 gives weekday 3, hour 2, minute 37.
  const int wday = (s.tm_wday + 1) % 7, hour = s.tm_hour % 6, min = s.tm_min;
  if (h.backup_upload_slot) h.backup_upload_slot(wday, hour, min);
  if (h.cloud_backup_time_refresh) h.cloud_backup_time_refresh(start);
  KAVO_LOGI("host real upload time is week: %d,hour: %d,min:%d\n", wday, hour, min);
}

// The started flags, the named timer and the pass count are left as they are.
void reset() {
  auto& l = app_list();
  {
    std::lock_guard lk(l.oper_lock);
    l.dev_timer_list.clear();
    l.dev_timer_count = 0;
    l.held.clear();
  }
  set_hooks({});
  svc().run_minutes = 0;
  svc().start_recorded = false;
  svc().restart_sw_logged = -1;
}

}  // namespace kavo::timers

using kavo::timers::app_list;
using namespace kavo::timers;

// Returns nullptr for a null action or a bad date. enable becomes 0 or 1. next_minute stays 0
// until a next run is set, and a pass reaching a node in that state would only reschedule it as
// missed.
std::unique_ptr<timer_node_t> timer_node_create(int tid, int pday, int hour, int min, int enable, const char* action) {
  if (!action) {
    KAVO_LOGW("action is NULL\n");
    return nullptr;
  }
  if (!date_ok(pday, hour, min)) return nullptr;
  auto n = std::make_unique<timer_node_t>();
  n->timer_id = tid;
  n->date_config = {pday, hour, min};
  n->date_actived = {};
  n->date_active_next = {};
  n->enable = enable ? 1 : 0;
  n->cmd = action;
  n->next_minute = 0;
  return n;
}

void timer_execute_time_set(timer_node_t* node, time_t now) {
  struct tm t = platform::local_tm(now);
  const kavo_date_t& c = node->date_config;
  // The current minute has not passed yet.
  const bool passed = c.hour < t.tm_hour || (c.hour == t.tm_hour && c.min < t.tm_min);
  int offset;
  if (c.pday != 0) {
    offset = 7;
    // Searches weekdays from today, or from tomorrow once today's minute has passed. At Wednesday
    // (3) 10:00, a mask of MONDAY|FRIDAY at 08:00 has passed; o = 1 hits Thursday (bit 16, not
    // set) and o = 2 hits Friday (bit 32), so the offset is 2. Offset 7 remains when only today's
    // bit is set.
    for (int o = passed ? 1 : 0; o <= 6; ++o)
      if (c.pday & (1 << ((t.tm_wday + o) % 7))) {
        offset = o;
        break;
      }
  } else {
    offset = passed ? 1 : 0;
  }
  set_next(node, now, offset);
  const struct tm& n = node->date_active_next;
  KAVO_LOGI("tid [%d] will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d\n", node->timer_id, n.tm_year + 1900,
            n.tm_mon + 1, n.tm_mday, n.tm_hour, n.tm_min, n.tm_sec, n.tm_wday);
}

// A one-off timer (pday 0) is disabled. A repeating one searches from tomorrow, and lands a week
// on when only now's weekday is in its mask. The pass hands in the minute the timer was due, not
// its own time.
void timer_executed_time_update(timer_node_t* node, time_t now) {
  if (node->date_config.pday == 0) {
    node->enable = 0;
    return;
  }
  struct tm t = platform::local_tm(now);
  int offset = 7;
  for (int o = 1; o <= 6; ++o)
    if (node->date_config.pday & (1 << ((t.tm_wday + o) % 7))) {
      offset = o;
      break;
    }
  set_next(node, now, offset);
  const struct tm& n = node->date_active_next;
  KAVO_LOGI("will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d\n", n.tm_year + 1900, n.tm_mon + 1, n.tm_mday,
            n.tm_hour, n.tm_min, n.tm_sec, n.tm_wday);
}

int timer_node_Add(timer_app_list_t* list, std::unique_ptr<timer_node_t> node, const char* mac, int isMultiSwitch,
                   int timers_max) {
  // The mac must be 1 to 16 characters so it fits dev_timer_t::mac.
  if (!list || !node || !mac || !*mac || strlen(mac) > 16 || timers_max <= 0) {
    KAVO_LOGW("list or node or mac is NULL,timers_max <= 0\n");
    return -1;
  }
  std::string sw;
  // A central controller's timer needs a switch name in its action; the group is chosen by that
  // name.
  if (isMultiSwitch) {
    if (node->cmd.find("Sw") == std::string::npos) KAVO_LOGW("Not include 'Sw'\n");
    sw = switch_name_of(node->cmd.c_str());
    if (sw.empty()) {
      KAVO_LOGW("the node haven't legal switch name\n");
      return -1;
    }
  }
  // Read before the lock is taken, so the lock is not held for the clock call.
  const time_t now = platform::wall_now();
  {
    std::lock_guard lk(list->oper_lock);
    dev_timer_t* d = find_dev(list, mac);
    // A device entry is either plain or by switch, fixed by its first add; an add of the other
    // kind is refused.
    if (d && d->isMultiSwitchNode != (isMultiSwitch ? 1 : 0)) {
      KAVO_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d\n", d->isMultiSwitchNode, isMultiSwitch);
      return -1;
    }
    if (!d) {
      KAVO_LOGI("create new device timer mac is %s\n", mac);
      list->dev_timer_list.push_back(dev_timer_t{});
      d = &list->dev_timer_list.back();
      snprintf(d->mac, sizeof d->mac, "%s", mac);
      // The limit is fixed when the entry or group is created; timers_max in later calls does not
      // change it.
      d->timers_max = timers_max;
      d->isMultiSwitchNode = isMultiSwitch ? 1 : 0;
      ++list->dev_timer_count;
    }
    std::vector<timer_node_t>* target = &d->node;
    timer_multi_node_t* group = nullptr;
    if (isMultiSwitch) {
      for (auto& g : d->multi_node)
        if (sw == g.switch_name) group = &g;
      if (!group) {
        d->multi_node.push_back(timer_multi_node_t{});
        group = &d->multi_node.back();
        snprintf(group->switch_name, sizeof group->switch_name, "%s", sw.c_str());
        group->timers_max = timers_max;
      }
      // Ids are unique only within one switch group, or within a device's plain timers.
      if (id_in(group->node, node->timer_id)) {
        KAVO_LOGW("the %s dev %d timer is exist\n", mac, node->timer_id);
        return -2;
      }
      if (group->node_count >= group->timers_max) {
        KAVO_LOGW("the %s dev %s timer count is %d\n", mac, group->switch_name, group->node_count);
        return -3;
      }
      target = &group->node;
    } else {
      if (id_in(d->node, node->timer_id)) {
        KAVO_LOGW("the %s dev %d timer is exist\n", mac, node->timer_id);
        return -2;
      }
      if (d->timer_count >= d->timers_max) {
        KAVO_LOGW("the %s dev timer count is %d\n", mac, d->timer_count);
        return -3;
      }
    }
    // The next run is set before the node is stored, so the pass never sees it without one.
    timer_execute_time_set(node.get(), now);
    const int tid = node->timer_id;
    target->push_back(std::move(*node));
    // Pushed first so the bound includes the new timer. If the bound is exceeded it is popped
    // again, and an entry or group just created stays.
    if (timedat_bound_locked(list) > kListTextMax) {
      target->pop_back();
      KAVO_LOGW("the timer list is full, %s dev %d timer refused\n", mac, tid);
      return -3;
    }
    ++d->timer_count;
    if (group) ++group->node_count;
  }
  // Woken after the lock is released, so the pass can take it.
  timers::wake(list);
  return 0;
}

int timer_node_Modify(timer_app_list_t* list, const char* mac, int tid, int pday, int hour, int min, int enable,
                      const char* action, int isMultiSwitch) {
  if (!list || !mac || !action) {
    KAVO_LOGW("list or mac or action is NULL\n");
    return -1;
  }
  if (!date_ok(pday, hour, min)) return -1;
  // The group is chosen by the switch named in the new action, so a timer is found only if its
  // switch is unchanged.
  std::string sw = isMultiSwitch ? switch_name_of(action) : "";
  const time_t now = platform::wall_now();
  {
    std::lock_guard lk(list->oper_lock);
    dev_timer_t* d = find_dev(list, mac);
    if (!d) {
      KAVO_LOGW("the %s dev timer is not exist\n", mac);
      return -1;
    }
    std::vector<timer_node_t>* v = &d->node;
    if (isMultiSwitch) {
      v = nullptr;
      for (auto& g : d->multi_node)
        if (sw == g.switch_name) v = &g.node;
    }
    timer_node_t* n = nullptr;
    if (v)
      for (auto& x : *v)
        if (x.timer_id == tid) n = &x;
    if (!n) {
      KAVO_LOGW("the %s dev %d timer is not exist\n", mac, tid);
      return -1;
    }
    std::string before = std::move(n->cmd);
    n->cmd = action;
    // The length bound is rechecked only when the action grows; on refusal the old action is put
    // back.
    if (n->cmd.size() > before.size() && timedat_bound_locked(list) > kListTextMax) {
      n->cmd = std::move(before);
      KAVO_LOGW("the timer list is full, %s dev %d timer not changed\n", mac, tid);
      return -1;
    }
    n->date_config = {pday, hour, min};
    n->enable = enable ? 1 : 0;
    // A disabled timer keeps its old next run, which the pass ignores while it stays disabled.
    if (n->enable) timer_execute_time_set(n, now);
  }
  timers::wake(list);
  return 0;
}

// Returns 0 whether or not anything was removed. For a multi-switch device, the first group
// holding the id loses it. The device entry stays even when it is left empty.
int timer_app_delete(timer_app_list_t* list, const char* mac, int tid, int isMultiSwitch) {
  if (!list || !mac) return -1;
  std::lock_guard lk(list->oper_lock);
  // A held timer deleted now must not come back when its device registers.
  std::erase_if(list->held, [&](const timer_held_t& h) { return h.mac == mac && h.tid == tid; });
  dev_timer_t* d = find_dev(list, mac);
  if (!d) return 0;
  auto drop = [&](std::vector<timer_node_t>& v) {
    auto it = std::find_if(v.begin(), v.end(), [&](const timer_node_t& n) { return n.timer_id == tid; });
    if (it == v.end()) return false;
    v.erase(it);
    --d->timer_count;
    return true;
  };
  if (!isMultiSwitch) {
    drop(d->node);
    return 0;
  }
  for (auto& g : d->multi_node)
    if (drop(g.node)) {
      --g.node_count;
      break;
    }
  return 0;
}

int kavo_timer_app_empty(const char* mac) {
  if (!mac) return -1;
  auto& l = app_list();
  std::string text;
  {
    std::lock_guard lk(l.oper_lock);
    if (dev_timer_t* d = find_dev(&l, mac)) {
      d->node.clear();
      d->multi_node.clear();
      d->timer_count = 0;
    }
    std::erase_if(l.held, [&](const timer_held_t& h) { return h.mac == mac; });
    // Built inside the lock so the copy matches the change; it is posted after the lock is
    // released.
    text = timedat_locked(&l);
  }
  if (!text.empty()) event_post(KAVO_EVENT_TIMER_INFO, event_context(std::move(text)));
  return 0;
}

int kavo_timer_max_quantity_get(const char* mid) { return kavo::devices::mid_config_timers_max(mid); }

std::string timer_app_list_get_Timedat(timer_app_list_t* list) {
  if (!list) return "";
  std::lock_guard lk(list->oper_lock);
  return timedat_locked(list);
}

// Recomputes the next run of every timer, disabled ones too, from the current time.
int timer_execute_time_refresh_all(timer_app_list_t* list) {
  if (!list) return -1;
  const time_t now = platform::wall_now();
  {
    std::lock_guard lk(list->oper_lock);
    for (auto& d : list->dev_timer_list) for_each_node(d, [&](timer_node_t& n) { timer_execute_time_set(&n, now); });
  }
  timers::wake(list);
  return 0;
}

int timer_node_refresh(timer_app_list_t* list) {
  if (!list) return -1;
  // Held timers are resolved first; resolve_held takes and releases the lock on its own.
  timers::resolve_held(list);
  const time_t now = platform::wall_now();
  const int64_t minute = timers::minute_of(platform::local_tm(now));
  std::vector<std::pair<std::string, std::string>> runs;  // device, action
  std::vector<std::string> notices;
  std::string text;
  {
    std::lock_guard lk(list->oper_lock);
    for (auto& d : list->dev_timer_list)
      timers::for_each_node(d, [&](timer_node_t& n) {
        if (!n.enable) return;
        // Passes come about every 20 s, so a due minute is seen by up to three of them. After a
        // run, next_minute moves at least a day ahead, late turns negative, and the timer runs
        // only once.
        const int64_t late = minute - n.next_minute;
        // Its minute, or the one after when a pass came late.
        if (late == 0 || late == 1) {
          runs.emplace_back(d.mac, n.cmd);
          // From the minute it was due, so a pass late across midnight skips no day.
          timer_executed_time_update(&n, now - 60 * late);
          if (!n.enable) notices.push_back(timers::notice_of(d.mac, n));
        } else if (late > 1 || -late > timers::kWeekMinutes) {
          // The clock moved past it or far back: scheduled again from now, not run.
          KAVO_LOGW("tid [%d] of %s missed its time, scheduled again\n", n.timer_id, d.mac);
          timer_execute_time_set(&n, now);
        }
      });
    // The copy is taken under the same lock, so it already holds the moved schedules.
    if (!runs.empty()) text = timers::timedat_locked(list);
  }
  // Commands go out after the lock is released, so a slow device never holds up changes to the
  // list.
  for (auto& [mac, cmd] : runs) timers::timer_node_operate(mac, cmd);
  for (auto& n : notices) event_post(KAVO_EVENT_TIMER_BROADCAST, event_context(std::move(n)));
  if (!text.empty()) event_post(KAVO_EVENT_TIMER_INFO, event_context(std::move(text)));
  return int(runs.size());
}

// Only the first call does anything. It creates the 20 s named timer and sets due so the thread
// makes a first pass at once.
int server_timer_app(void) {
  auto& s = timers::svc();
  {
    std::lock_guard lk(s.mu);
    if (s.started) return 0;
    s.started = true;
    s.tick = kavo_timer_create("timer_app_check", timers::tick_cb, 20000, nullptr, 1);
    s.due = true;  // a first pass at once
  }
  auto t = platform::start_thread("kavo_timer_app", 256 * 1024, timers::pass_loop, true);
  if (!t.started()) {
    KAVO_LOGW("%s thread is fail!\n\n", "kavo_timer_app");
    return -1;
  }
  KAVO_LOGI("%s thread is success!\n\n", "kavo_timer_app");
  return 0;
}

namespace {

// Ends after the step that rebooted or when stop is requested during a pause.
void restart_loop(std::stop_token stop) {
  for (;;) {
    int64_t pause = 30000;
    if (kavo::timers::restart_step(platform::wall_now(), &pause) == 1) return;
    if (!platform::sleep_unless_stopped(stop, pause)) return;
  }
}

// Counts one minute per 60 s sleep until calibration reports 2, publishing the count as it goes.
// Calibrated after 5 sleeps, the start is recorded as now minus 300 s.
void record_loop(std::stop_token stop) {
  long minutes = 0;
  while (product_get_time_calibration() != 2) {
    if (!platform::sleep_unless_stopped(stop, 60000)) return;
    kavo::timers::svc().run_minutes = ++minutes;
  }
  kavo::timers::record_start_time(platform::wall_now(), minutes);
}

}  // namespace

// Only the first call starts anything. The outer thread starts the restart thread, the hub status
// timers, the run-time record thread and the home-hub status, in that order.
int app_info_server(void) {
  if (kavo::timers::svc().app_info_started.exchange(true)) return 0;
  auto t = platform::start_thread("app_info", 128 * 1024, [](std::stop_token) {
    auto restart = platform::start_thread("timer_restart", 128 * 1024, restart_loop, true);
    if (!restart.started()) KAVO_LOGW("%s thread is fail!\n\n", "server_timer_app_restart");
    // The hooks are read once here; ones set later do not start those two services.
    auto h = kavo::timers::hooks();
    if (h.host_status_timers_start) h.host_status_timers_start();
    auto record = platform::start_thread("host_run_time", 128 * 1024, record_loop, true);
    if (!record.started()) KAVO_LOGW("%s thread is fail!\n\n", "record_host_run_time");
    if (h.home_hub_status_start) h.home_hub_status_start();
  }, true);
  if (!t.started()) {
    KAVO_LOGW("%s thread is fail!\n\n", "app_info_server");
    return -1;
  }
  return 0;
}

// The count of minutes so far, which holds the recorded value once the clock is calibrated.
long get_host_run_minutes(void) { return kavo::timers::svc().run_minutes.load(); }
