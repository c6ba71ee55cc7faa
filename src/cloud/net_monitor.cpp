/*
 * Watches the hub's own network and confirms phone-requested Wi-Fi joins, each on a detached
 * thread that a Service keeps to a single instance and can stop. The monitor thread builds one
 * Monitor and calls pass() after every period_ms() pause, idling instead while factory mode is on.
 * Each pass picks cable or Wi-Fi through the Hooks, pings the configured targets, moves the
 * product's net status, and publishes "connected" or "unconnect" only when the reported state
 * changes. Hooks sit in the shared State behind its mutex and are copied out for each use, so
 * set_hooks may run while the threads do.
 */
#include "cloud/net_monitor.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "bus/publish.h"
#include "cloud/request_task.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::net {
namespace {

constexpr size_t kStack = 128 * 1024;

// A detached service thread that a test can stop and wait for.
class Service {
 public:
  // False when it runs already (*busy set) or could not be started.
  bool start(const char* name, std::function<void(std::stop_token)> fn, bool* busy = nullptr) {
    // Held until start() returns, and the thread's closing step takes the same mutex, so a thread
    // that ends at once still clears running_ after it was set, never before.
    std::lock_guard lk(mu_);
    if (busy) *busy = running_;
    if (running_) return false;
    platform::Thread t = platform::start_thread(
        name, kStack,
        [this, fn = std::move(fn)](std::stop_token stop) {
          fn(stop);
          std::lock_guard done(mu_);
          running_ = false;
          cv_.notify_all();
        },
        true);
    // running_ stays false here, so a later start() can try again.
    if (!t.started()) {
      KAVO_LOGW("create %s thread failed!!!\n\n", name);
      return false;
    }
    KAVO_LOGI("create %s thread success,pid is [%ld]\n", name, long(t.native_handle()));
    running_ = true;
    // Kept so stop() can still reach the detached thread.
    stop_ = t.stop_source();
    return true;
  }
  void stop() {
    std::unique_lock lk(mu_);
    if (!running_) return;
    stop_.request_stop();
    // Each thread wakes on its stop token; the bound only guards a test.
    cv_.wait_for(lk, std::chrono::seconds(20), [this] { return !running_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::stop_source stop_{std::nostopstate};
};

struct State {
  std::mutex mu;
  Hooks hooks;
  Service monitor;
  Service confirm;
  std::atomic<uint64_t> passes{0};
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

bool factory_mode() {
  auto f = hooks().factory_mode;
  return f && f();
}

// With no hook this reads 0, which is neither connected (2) nor failed (3).
int wifi_state() {
  auto f = hooks().wifi_state;
  return f ? f() : 0;
}

void wifi_off() {
  if (auto f = hooks().wifi_off)
    f();
  else
    KAVO_LOGI("wifi off is not built yet: skipped\n");
}

// on only decides whether Wi-Fi is switched on first; the connect is attempted either way.
void wifi_on_and_connect(const std::string& ssid, const std::string& psw, bool on) {
  auto h = hooks();
  if (on && h.wifi_on) h.wifi_on();
  if (h.wifi_connect)
    h.wifi_connect(ssid, psw);
  else
    KAVO_LOGI("wifi connect is not built yet: skipped\n");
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

bool cable_connected() {
  std::string cmd = "cat " + platform::shell_quote(kavo_path("/sys/class/net/eth0/carrier"));
  auto out = kavo_executeCommand(cmd.c_str());
  std::string s = out.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  KAVO_LOGI("eth status is %s\n", s.c_str());
  return s.empty() || s == "1";
}

std::vector<std::string> ping_targets() {
  std::vector<std::string> out;
  // Keys reachability_target_1 to reachability_target_4; empty or non-host values are skipped and
  // the order is kept.
  for (int i = 1; i <= 4; ++i) {
    std::string t = platform::config_get("reachability_target_" + std::to_string(i));
    if (t.empty()) continue;
    if (!platform::valid_host(t)) {
      KAVO_LOGW("reachability target '%.64s' is not a host, skipped\n", t.c_str());
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool net_reachable() {
  for (const auto& t : ping_targets()) {
    // The pipeline prints the seventh field of ping's "loss" line; empty output counts as
    // unreachable, any text without "100%" as reachable. No targets at all gives false.
    std::string cmd = std::string("ping -w 3 ") + platform::shell_quote(t) + "| grep 'loss' | awk '{print $7}'";
    auto out = kavo_executeCommand(cmd.c_str());
    if (out && !out->empty() && out->find("100%") == std::string::npos) return true;
  }
  return false;
}

int64_t period_ms() {
  // Unset, zero or negative values fall back to 10000.
  int ms = platform::config_get_int("net_monitor_period_ms");
  return ms > 0 ? ms : 10000;
}

Monitor::Monitor(std::function<int(const char* value)> publish_net) : publish_net_(std::move(publish_net)) {
  if (!publish_net_) publish_net_ = [](const char* v) { return event_host_publish("net", v, 0); };
}

void Monitor::publish(const char* value) { publish_net_(value); }

void Monitor::choose_link() {
  // Cable wins; Wi-Fi is switched off only on the change into eth mode, so later cable passes do
  // nothing.
  if (cable_connected()) {
    if (!eth_mode_) {
      wifi_off();
      eth_mode_ = true;
      KAVO_LOGI("change to eth connect\n");
    }
    return;
  }
  std::string ssid = product_get_ssid(), psw = product_get_wifiPsw();
  if (ssid.empty() || psw.empty()) return;
  // Without stored credentials the mode is left as it is. Leaving eth mode switches Wi-Fi on
  // before connecting; staying on Wi-Fi reconnects only when the hook state is not 2.
  if (eth_mode_) {
    wifi_on_and_connect(ssid, psw, true);
    KAVO_LOGI("change to wifi connect,ssid:%s , psw :%s\n", ssid.c_str(), psw.c_str());
    eth_mode_ = false;
  } else if (wifi_state() != 2) {
    KAVO_LOGW("wifi unconnect!retry....\n");
    wifi_on_and_connect(ssid, psw, false);
  }
}

void Monitor::pass() {
  bool factory = factory_mode();
  // Counts 10 per pass whatever period_ms() is, so the daily calibration below fires on pass 8641
  // (8640 passes reach exactly 86400, which is not greater).
  seconds_ += 10;
  choose_link();
  if (net_reachable()) {
    loss_count_ = 0;
    // The cloud link records the network as connected when it comes back,
    // possibly before this pass: a reported loss is answered all the same.
    if (product_get_net_status() == 0 || loss_reported_) {
      product_set_net_status(1);
      // A status found at 0 without a reported loss is set back to 1 silently, except on the first
      // pass.
      if (first_pass_ || loss_reported_) {
        publish("connected");
        loss_reported_ = false;
      }
      // DHCP restart and IP setting run only on this change to connected; the restart alone blocks
      // about 6 s.
      exe_udhcpc_restart();
      if (product_set_LwIP_ip(eth_mode_ ? 1 : 0) != 0) KAVO_LOGW("host ip set fail!\n");
    }
    if (seconds_ > 86400) {
      KAVO_LOGI("Triggering 24-hour periodic synchronization of system time. \n");
      product_set_time_calibration(0);
      seconds_ = 0;
    }
    KAVO_LOGI("net is connected\n");
  } else {
    KAVO_LOGI("net is loss\n");
    if (product_get_net_status() == 0) {
      // While the status stays 0 outside factory mode, DHCP is restarted on every pass but
      // "unconnect" is published once until the link returns.
      if (!factory) {
        exe_udhcpc_restart();
        if (first_pass_ || !loss_reported_) {
          publish("unconnect");
          loss_reported_ = true;
        }
      }
    } else if (++loss_count_ >= 2) {
      // One lost pass is tolerated: a single ping round can fail on a good link.
      product_set_net_status(0);
      if (!factory && !loss_reported_) {
        publish("unconnect");
        loss_reported_ = true;
      }
    }
  }
  first_pass_ = false;
}

void stop() {
  // Each stop waits up to 20 s for its thread.
  S().monitor.stop();
  S().confirm.stop();
}

uint64_t pass_count() { return S().passes.load(); }

}  // namespace kavo::net

using namespace kavo::net;

// Blocks the caller about 6 s in all: 1 s after the kill, 5 s for the new client.
void exe_udhcpc_restart(void) {
  kavo_executeCommand_nonret("killall udhcpc");
  platform::sleep_ms(1000);
  kavo_executeCommand_nonret("udhcpc -i eth0 -x hostname:KAVO-HC-RM07 2>&1 &");
  platform::sleep_ms(5000);
}

int net_monitor_server(void) {
  KAVO_LOGI("Net monitor server!\n\n");
  bool ok = S().monitor.start("net_monitor_thread", [](std::stop_token stop) {
    Monitor m;
    for (;;) {
      if (factory_mode()) {
        // In factory mode the loop only rechecks each second; no pass is made or counted.
        if (!platform::sleep_unless_stopped(stop, 1000)) return;
        continue;
      }
      m.pass();
      ++S().passes;
      if (!platform::sleep_unless_stopped(stop, period_ms())) return;
    }
  });
  return ok ? 0 : -1;
}

int kavo_wifi_connect_confirm(void) {
  bool busy = false;
  bool ok = S().confirm.start("kavo_wifi_connect_confirm_task", [](std::stop_token stop) {
    int state = 0;
    // Up to 60 polls one second apart, ending early on connected (2) or failed (3); a stop request
    // returns without answering the phone.
    for (int i = 0; i < 60; ++i) {
      state = wifi_state();
      if (state == 2 || state == 3) break;
      if (!platform::sleep_unless_stopped(stop, 1000)) return;
    }
    if (state == 2)
      KAVO_LOGI("wifi connected\n");
    else if (state == 3)
      KAVO_LOGW("wifi connect  failed !\n");
    else
      KAVO_LOGW("wifi connect  time-out!\n");
    // The "bleinfo" send reads the Wi-Fi state itself and answers the phone.
    if (kavo_send_packet("bleinfo", SOCKET_CONNECT_TYPE_BLE, nullptr) != 0)
      KAVO_LOGW("kavo_send_packet 'bleinfo' is fail!\n");
    if (cable_connected()) wifi_off();
  }, &busy);
  // A confirmation already running makes this call return -1 after the warning.
  if (busy) KAVO_LOGW("wifi connect confirm now!\n");
  return ok ? 0 : -1;
}
