// The device self-check: every device switched off, then on, and the ones
// whose stored status did not follow are reported. A one-shot timer ends
// each phase; its callback only wakes the worker, which does the work.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bus/publish.h"
#include "core/events.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/command_internal.h"
#include "platform/immortal.h"

using namespace kavo;

namespace kavo::command {
namespace {

// Runs the device self-check in two timed phases. kavo_dev_checking_handle moves the shared
// SelfCheck from idle to the off phase, broadcasts scene 2, asks each bus kind that has devices
// for an online check, and arms a timer for half the wait. When the timer fires, timer_cb only
// sets due and wakes the worker thread, which runs check_step with the lock released. The off step
// records devices still not off, switches to the on phase, broadcasts scene 1 and re-arms the
// timer; the on step adds the devices not on and publishes the merged list. An oper of 0 or
// reset_self_check returns to idle, so a later firing does nothing and a running step drops its
// result.
enum class Phase { kIdle, kOff, kOn };

struct SelfCheck {
  std::mutex mu;
  std::condition_variable_any cv;
  Phase phase = Phase::kIdle;
  bool due = false;  // the phase timer fired
  std::string request_id;
  // Macs found not off at the end of the off phase, carried into the on phase so the final report
  // holds both.
  std::vector<std::string> failed;
  // Length of each phase: half of the clamped wait, kept so the off step can re-arm the timer for
  // the on phase.
  long half_ms = 0;
  detail::Service worker;
};

SelfCheck& S() {
  static platform::Immortal<SelfCheck> s;
  return s.get();
}

// The wait is 600 ms per device, clamped: 10 devices give 6000, raised to 20000 (10 s per phase);
// 50 give 30000; 200 give 120000, cut to 60000.
constexpr long kPerDeviceMs = 600, kWaitMinMs = 20000, kWaitMaxMs = 60000;

void timer_cb(void*) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // A firing after the check was cancelled must not wake the worker into a step.
  if (s.phase == Phase::kIdle) return;
  s.due = true;
  s.cv.notify_all();
}

constexpr const char* kTimerName = "t_dev_checking";

// Looked up by name, so a timer table reset under a test leaves no stale id.
void arm_timer(long ms) {
  kavo_timer_t id = kavo::timer::find(kTimerName);
  if (id >= 0 && kavo_timer_change(id, ms) == 0) return;
  if (kavo_timer_create(kTimerName, timer_cb, ms, nullptr, 0) < 0) KAVO_LOGW("%s timer create fail!\n", kTimerName);
}

void stop_timer() {
  kavo_timer_t id = kavo::timer::find(kTimerName);
  if (id >= 0) kavo_timer_stop(id);
}

bool power_key(const char* name) { return name && (!strcmp(name, "Pow") || !strncmp(name, "SW", 2)); }

// Whether every power value in the stored status equals want; a status
// without a readable power value does not.
bool power_is(const kavo_subdev_list_t& d, int want) {
  JsonPtr root(cJSON_Parse(d.data.c_str()));
  const cJSON* st = detail::status_object(root.get());
  if (!st) return false;
  bool seen = false;
  // Both column layouts are scanned, cols/dat and opt/p, and every power value in either must
  // match; a value array shorter than its names yields a null item and so fails.
  for (auto [names, values] : {std::pair{"cols", "dat"}, std::pair{"opt", "p"}}) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(st, names);
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(st, values);
    if (!cJSON_IsArray(n) || !cJSON_IsArray(v)) continue;
    int count = cJSON_GetArraySize(n);
    for (int i = 0; i < count; ++i) {
      if (!power_key(cJSON_GetStringValue(cJSON_GetArrayItem(n, i)))) continue;
      const cJSON* x = cJSON_GetArrayItem(v, i);
      if (!cJSON_IsNumber(x) || x->valueint != want) return false;
      seen = true;
    }
  }
  // A status with no power column at all counts as not matching, so such a device is reported.
  return seen;
}

// Mini-apps, untyped records, central controllers and the host itself are left out of the check.
bool checked(const kavo_subdev_list_t& d) {
  switch (d.dev_type) {
    case DEV_TYPE_MINIPRO:
    case DEV_TYPE_NONE:
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_HOST: return false;
    default: return true;
  }
}

std::vector<std::string> not_at(int want) {
  std::vector<std::string> out;
  kavo_host_info_t host = product_get_host_list();
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    const subdev_ref& d = host.subList[i];
    if (d && checked(*d) && !power_is(*d, want)) out.push_back(d->mac);
  }
  return out;
}

void check_step(Phase phase, const std::string& request_id) {
  detail::host_status_upload();
  auto& s = S();
  if (phase == Phase::kOff) {
    auto failed = not_at(0);
    {
      std::lock_guard lk(s.mu);
      // The phase is checked again after the scan because an oper 0 may have cancelled the check
      // meanwhile; the scan result is then dropped.
      if (s.phase != Phase::kOff) return;
      s.failed = std::move(failed);
      s.phase = Phase::kOn;
    }
    detail::scene_broadcast(1);
    long half;
    {
      std::lock_guard lk(s.mu);
      half = s.half_ms;
    }
    // If the check was cancelled between the two locks, this timer still arms, but timer_cb
    // ignores it once the phase is idle.
    arm_timer(half);
    return;
  }
  auto late = not_at(1);
  std::vector<std::string> failed;
  {
    std::lock_guard lk(s.mu);
    if (s.phase != Phase::kOn) return;
    failed = s.failed;
    s.phase = Phase::kIdle;
  }
  // A device reported in both phases appears once; the off-phase order comes first.
  for (auto& m : late)
    if (std::find(failed.begin(), failed.end(), m) == failed.end()) failed.push_back(m);
  // The report lists the offline devices and those that did not follow.
  event_failDevHttp_publish(1, request_id.c_str(), failed);
  event_post(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);
}

void worker(std::stop_token stop) {
  auto& s = S();
  std::unique_lock lk(s.mu);
  while (!stop.stop_requested()) {
    // Returns false only when a stop is requested and due is still unset, which ends the thread.
    if (!s.cv.wait(lk, stop, [&] { return s.due; })) break;
    s.due = false;
    Phase phase = s.phase;
    std::string rid = s.request_id;
    // The step runs unlocked so timer_cb and the request handler can take the mutex during the
    // status scan.
    lk.unlock();
    if (phase != Phase::kIdle) check_step(phase, rid);
    lk.lock();
  }
}

}  // namespace

namespace detail {

// Stops the worker before touching state so no step runs while the fields are cleared.
void reset_self_check() {
  auto& s = S();
  s.worker.stop();
  kavo_timer_t id = kavo::timer::find(kTimerName);
  if (id >= 0) kavo_timer_delete(&id);
  {
    std::lock_guard lk(s.mu);
    s.phase = Phase::kIdle;
    s.due = false;
    s.failed.clear();
    s.request_id.clear();
  }
}

}  // namespace detail
}  // namespace kavo::command

using namespace kavo::command;

int kavo_dev_checking_handle(const char* msg) {
  JsonPtr j(msg ? cJSON_Parse(msg) : nullptr);
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
  if (!t || strcmp(t, "DevCheck") != 0) {
    KAVO_LOGW("t value isn't DevCheck\n\n");
    return -1;
  }
  const cJSON* oper = cJSON_GetObjectItemCaseSensitive(j.get(), "oper");
  // A DevCheck without a numeric oper is accepted and does nothing.
  if (!cJSON_IsNumber(oper)) return 0;
  auto& s = S();
  if (oper->valueint == 0) {
    {
      std::lock_guard lk(s.mu);
      s.phase = Phase::kIdle;
      s.due = false;
    }
    KAVO_LOGI("exit the self checking !!!\n\n");
    stop_timer();
    return 0;
  }
  const char* rid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "requestId"));
  // The report always carries a request id, "error" when none was sent.
  const std::string request_id = rid ? rid : "error";
  kavo_host_info_t host = product_get_host_list();
  const long wait = std::clamp(kPerDeviceMs * long(host.devCnt), kWaitMinMs, kWaitMaxMs);
  {
    std::lock_guard lk(s.mu);
    // A second start while a check runs is ignored and keeps the first request id.
    if (s.phase != Phase::kIdle) {
      KAVO_LOGI("Device checking now.Repeate enter  ,ignore!!!\n");
      return 0;
    }
    s.phase = Phase::kOff;
    s.due = false;
    s.request_id = request_id;
    s.failed.clear();
    s.half_ms = wait / 2;
  }
  event_failDevHttp_publish(0, request_id.c_str());
  detail::scene_broadcast(2);
  if (host.canCnt) uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0");
  if (host.d485Cnt) uds_subdev_status_check_publish(DEV_TYPE_485, "online", "0");
  if (host.fastconCnt) uds_subdev_status_check_publish(DEV_TYPE_FASTCON, "online", "0");
  // The worker is started once and then kept running between checks; it sleeps until a timer
  // firing sets due.
  if (!s.worker.running() && !s.worker.start("dev_checking_oper_thread", detail::kServiceStack, worker))
    KAVO_LOGW("create %s thread failed!!!\n\n", "dev_checking_oper_thread");
  arm_timer(wait / 2);
  return 0;
}
