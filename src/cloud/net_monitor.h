#pragma once
// The hub's view of its own network: the monitor thread (cable or Wi-Fi,
// reachability by ping, DHCP restart, "net" events on the bus), and the
// confirmation of a Wi-Fi connection the phone asked for.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

int net_monitor_server(void);
void exe_udhcpc_restart(void);
int kavo_wifi_connect_confirm(void);

namespace kavo::net {

// What the monitor asks of services above it (Wi-Fi manager, factory test).
// An empty hook is skipped: no Wi-Fi switch, not in factory mode.
struct Hooks {
  std::function<int()> wifi_off;
  std::function<int()> wifi_on;
  std::function<int(const std::string& ssid, const std::string& psw)> wifi_connect;
  std::function<int()> wifi_state;  // 2 connected, 3 failed
  std::function<bool()> factory_mode;
};
void set_hooks(Hooks h);
Hooks hooks();

// One monitor's state; the process-wide one runs on "net_monitor_thread".
class Monitor {
 public:
  // publish_net: the "net" host event; null takes the bus publisher.
  explicit Monitor(std::function<int(const char* value)> publish_net = nullptr);
  // One pass without its closing wait: link choice, reachability, state.
  void pass();
  bool eth_mode() const { return eth_mode_; }
  int loss_count() const { return loss_count_; }
  long seconds() const { return seconds_; }
  void set_seconds(long s) { seconds_ = s; }

 private:
  void choose_link();
  void publish(const char* value);
  std::function<int(const char*)> publish_net_;
  bool eth_mode_ = false;
  bool first_pass_ = true;
  bool loss_reported_ = false;
  int loss_count_ = 0;
  long seconds_ = 0;
};

// Whether the Ethernet cable is connected: "1" or no answer from the carrier file.
bool cable_connected();
// The reachability targets of the endpoint configuration, in order.
std::vector<std::string> ping_targets();
// Whether one of them answers (stops at the first that does).
bool net_reachable();
// The pause after each pass (10 s; "net_monitor_period_ms" shortens it).
int64_t period_ms();

// Stops the monitor and confirmation threads and waits for them (tests).
void stop();
// Passes the running monitor has finished (tests wait on it).
uint64_t pass_count();

}  // namespace kavo::net
