/*
 * Builds the hub's and the home host's status records and publishes them as host status messages.
 * Each record pairs names in "opt" with values at the same index in "p".
 * kavo_send_hoststatus_to_mqtt publishes both records when a cloud state event arrives, and the
 * refresh thread republishes the hub's record when the run-information hook reports a change. The
 * hooks, the first-sent mark, the periods and the thread's running flag live in one State under a
 * mutex. reset stops the thread and waits for it before restoring the defaults.
 */
#include "cloud/host_status.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bus/publish.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "devices/command_path.h"
#include "model/registry.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::host_status {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Hooks hooks;
  std::atomic<bool> first_sent{false};
  std::atomic<uint64_t> passes{0};
  int64_t before_first_ms = 10000;
  int64_t after_ms = 30000;
  bool running = false;
  // This holds no stop state until the refresh thread has started.
  std::stop_source stop{std::nostopstate};
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// Upload mode of kavo_host_status_upload_mqtt: the records, without the
// connection and bulk uploads that a new cloud session brings (state 2).
const int kUploadRecords = 1;

RunInfo run_info() {
  // Without a hook, only the address and network state are filled in. soVer stays empty, can and
  // unit stay 0, and systemStatus stays 1.
  if (auto f = hooks().run_info) return f();
  RunInfo r;
  r.ipv4 = product_get_LwIP_ip();
  r.net = product_get_net_status();
  return r;
}

// Appending the name and the value together keeps the two arrays aligned, index for index.
void add_str(cJSON* opt, cJSON* p, const char* name, const std::string& v) {
  cJSON_AddItemToArray(opt, cJSON_CreateString(name));
  cJSON_AddItemToArray(p, cJSON_CreateString(v.c_str()));
}

void add_num(cJSON* opt, cJSON* p, const char* name, double v) {
  cJSON_AddItemToArray(opt, cJSON_CreateString(name));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
}

// The pairs both records share, "mac" through "opToken".
void add_identity(cJSON* opt, cJSON* p, const std::string& mid) {
  add_str(opt, p, "mac", product_get_mac_str());
  add_str(opt, p, "hid", product_get_hid());
  add_str(opt, p, "ver", product_get_protocol_ver());
  add_str(opt, p, "mid", mid);
  add_str(opt, p, "vender", product_get_version());
  auto hub = bus_events::hub_state();
  add_num(opt, p, "active", product_get_active_status());
  add_num(opt, p, "scenelock", hub.scene_lock);
  add_num(opt, p, "BindResult", hub.bind_result);
  // The token is embedded as JSON, not as a string. If it fails to parse, both its name and its
  // value are left out, so the arrays stay aligned.
  if (!hub.op_token.empty()) {
    if (cJSON* token = cJSON_Parse(hub.op_token.c_str())) {
      cJSON_AddItemToArray(opt, cJSON_CreateString("opToken"));
      cJSON_AddItemToArray(p, token);
    }
  }
}

std::string record_text(cJSON* opt, cJSON* p) {
  JsonPtr j(cJSON_CreateObject());
  // The object takes ownership of both arrays, and they are freed along with it.
  cJSON_AddItemToObject(j.get(), "opt", opt);
  cJSON_AddItemToObject(j.get(), "p", p);
  return json_print(j.get(), false);
}

int publish_record(const std::string& id, const std::string& mid, std::string data) {
  kavo_subdev_list_t rec;
  // snprintf cuts an over-long id or mid to the field's size, and the result stays terminated.
  snprintf(rec.mac, sizeof rec.mac, "%s", id.c_str());
  snprintf(rec.mid, sizeof rec.mid, "%s", mid.c_str());
  rec.dev_type = DEV_TYPE_HOST;
  rec.online = 1;
  snprintf(rec.key, sizeof rec.key, "%s", product_get_home_key().c_str());
  KAVO_LOGW("dev_info.data -> %s\n", data.c_str());
  rec.data = SharedText(std::move(data));
  if (even_dev_ctrl_publish(&rec, UDS_TYPE_STATUS_MQTT) != 0) return -1;
  KAVO_LOGI("'%s' even_dev_ctrl_publish is ok.\n", rec.mac);
  return 0;
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(S().mu);
  S().hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lk(S().mu);
  return S().hooks;
}

std::string host_record(int download, const char* addFileId) {
  cJSON* opt = cJSON_CreateArray();
  cJSON* p = cJSON_CreateArray();
  add_identity(opt, p, product_get_mid_str());
  RunInfo info = run_info();
  std::string ip = info.ipv4;
  while (!ip.empty() && (ip.back() == '\n' || ip.back() == '\r')) ip.pop_back();
  add_str(opt, p, "ipv4", ip);
  add_str(opt, p, "soVer", info.soVer);
  add_num(opt, p, "can", info.can);
  add_num(opt, p, "unit", info.unit);
  add_num(opt, p, "net", info.net);
  add_num(opt, p, "systemStatus", info.systemStatus);
  add_num(opt, p, "cloud_backup_sw", product_get_cloud_backup_sw());
  add_str(opt, p, "cloud_backup_time", product_get_cloud_backup_timer());
  add_num(opt, p, "restart_timer_sw", product_get_restart_sw());
  char when[64];
  // The fields come out as, for example, month 3, day 7, hour 4 and minutes 30, giving
  // "3月7日4时30分".
  snprintf(when, sizeof when, "%d月%d日%d时%d分", product_get_restart_time_info("month"),
           product_get_restart_time_info("day"), product_get_restart_time_info("hour"),
           product_get_restart_time_info("minutes"));
  add_str(opt, p, "restart_timer_time", when);
  add_str(opt, p, "restart_interval", std::to_string(product_get_restart_interval()));
  add_num(opt, p, "restore_download", download);
  // "restore_id" is added only for a non-null, non-empty id.
  if (addFileId && *addFileId) add_str(opt, p, "restore_id", addFileId);
  return record_text(opt, p);
}

std::string home_host_record() {
  cJSON* opt = cJSON_CreateArray();
  cJSON* p = cJSON_CreateArray();
  add_identity(opt, p, product_get_homeHost_mid_str());
  return record_text(opt, p);
}

bool first_sent() { return S().first_sent.load(); }

void set_refresh_periods(int64_t before_first_ms, int64_t after_ms) {
  std::lock_guard lk(S().mu);
  S().before_first_ms = before_first_ms;
  S().after_ms = after_ms;
}

uint64_t refresh_passes() { return S().passes.load(); }

void reset() {
  std::unique_lock lk(S().mu);
  if (S().running) {
    S().stop.request_stop();
    // The wait ends when the thread clears running, or after 20 s. After 20 s, the reset goes on
    // regardless.
    S().cv.wait_for(lk, std::chrono::seconds(20), [] { return !S().running; });
  }
  S().hooks = {};
  S().first_sent = false;
  S().passes = 0;
  S().before_first_ms = 10000;
  S().after_ms = 30000;
}

}  // namespace kavo::host_status

using namespace kavo::host_status;

int kavo_host_status_upload_mqtt(void) {
  return kavo_event_loop_send(KAVO_EVENT_HOST_STATUS_UPLOAD, const_cast<int*>(&kUploadRecords));
}

int kavo_send_hoststatus_to_mqtt(const int* state) {
  if (!state) return -1;
  // A lost session publishes nothing and still counts as success.
  if (*state == 0) {
    KAVO_LOGW("The mqtt server is disconnected!\n");
    return 0;
  }
  // A new session also posts the LAN connection upload and starts the bulk upload of all devices'
  // status, before the records are published.
  if (*state == 2) {
    KAVO_LOGW("The mqtt server is connected.\n");
    kavo_event_loop_send(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);
    mqtt_upload_all_devices_status_thread();
  }
  if (auto f = hooks().run_info_refresh) f();
  // Both records are always attempted, and the result is -1 if either publish fails. The
  // first-sent mark is set either way.
  int rc = update_host_mqtt_status(product_get_restore_download(), nullptr);
  if (update_homeHost_mqtt_status() != 0) rc = -1;
  S().first_sent = true;
  return rc;
}

int update_host_mqtt_status(int download, const char* addFileId) {
  return publish_record(product_get_host_mac_str(), product_get_mid_str(), host_record(download, addFileId));
}

int update_homeHost_mqtt_status(void) {
  return publish_record(product_get_mac_str(), product_get_homeHost_mid_str(), home_host_record());
}

int update_host_jsonstatus_timer_pthread(void) {
  std::lock_guard lk(S().mu);
  // Only one refresh thread runs, so a second call returns success without starting another.
  if (S().running) return 0;
  auto t = platform::start_thread("update_host_jsonstatus_timer", 128 * 1024, [](std::stop_token stop) {
    for (;;) {
      int64_t pause;
      {
        std::lock_guard lk(S().mu);
        pause = S().first_sent ? S().after_ms : S().before_first_ms;
      }
      // This is read before the sleep. A pass whose sleep began before the first send does not
      // check for changes yet, even though it wakes up later.
      bool was_sent = S().first_sent.load();
      // A stop request ends the sleep early and leaves the loop.
      if (!platform::sleep_unless_stopped(stop, pause)) break;
      if (was_sent) {
        auto changed = hooks().run_info_changed;
        // With no change hook, the thread never publishes. It only counts passes.
        if (changed && changed()) {
          KAVO_LOGI("host mqtt jsonstatus will be pushed\n");
          update_host_mqtt_status(product_get_restore_download(), nullptr);
        }
      }
      // Every completed pass is counted, whether or not anything was published.
      ++S().passes;
    }
    std::lock_guard lk(S().mu);
    // Clearing the flag and notifying lets a waiting reset go on.
    S().running = false;
    S().cv.notify_all();
  }, true);
  if (!t.started()) {
    KAVO_LOGW("create %s thread failed!!!\n\n", "update_host_jsonstatus_timer");
    return -1;
  }
  // The mutex is held from the check through this point. The thread's first lock waits until these
  // are set, so it cannot clear running before it has been set.
  S().running = true;
  S().stop = t.stop_source();
  return 0;
}
