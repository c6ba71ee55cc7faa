#include "platform/config.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/immortal.h"

namespace kavo::platform {
namespace {

struct Default {
  const char* key;
  const char* value;
};

// The system's own values. Later subsystems add theirs here.
constexpr Default kDefaults[] = {
    {"local_mqtt_uri", "tcp://127.0.0.1:1883"},
    {"redis_host", "127.0.0.1"},
    {"redis_port", "6379"},
    {"event_broker_socket", "/data/larovan/select.sock"},
    {"ntp_server", "ntp.ntsc.ac.cn"},
    {"fastcon_uart", "/dev/ttyS5"},
    {"ble_uart", "/dev/ttyS7"},
    {"cloud_connect_timeout_s", "30"},
    // Pause between tries to reach the event broker: the give-up after 21
    // failed connections is behaviour, its pace only matters to tests.
    {"event_broker_retry_ms", "1000"},
    // The matching window of a "/key" matching event (30 minutes); its length
    // is behaviour, a shorter one only serves tests of the daemon.
    {"matching_timeout_ms", "1800000"},
    // The network monitor's reachability targets, tried in order: two public
    // DNS resolvers, then two public web hosts.
    {"reachability_target_1", "223.5.5.5"},
    {"reachability_target_2", "114.114.114.114"},
    {"reachability_target_3", "www.baidu.com"},
    {"reachability_target_4", "www.qq.com"},
    // The monitor's pause between passes, and the LAN heartbeat check's period
    // and the age (in clock ticks) after which a device is offline. Tests
    // shorten them; the values here are behaviour.
    {"net_monitor_period_ms", "10000"},
    {"hb_timeout_ms", "46000"},
    {"hb_timeout_ticks", "9000"},
    // Bounds of every HTTP transfer whose caller sets none: overall and
    // connect time-outs, and caps on a body collected in memory and on a
    // download handed to a callback.
    {"http_timeout_s", "300"},
    {"http_connect_timeout_s", "30"},
    {"http_body_max", "1048576"},
    {"http_download_max", "268435456"},
    // "0" turns TLS peer and host verification off, for a test server only;
    // every request it affects logs a warning.
    {"http_tls_verify", "1"},
};

struct Store {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  Store() { reset(); }
  void reset() {
    values.clear();
    for (auto& d : kDefaults) values[d.key] = d.value;
  }
};

Store& store() {
  static Immortal<Store> s;
  return s.get();
}

}  // namespace

int config_load(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    fprintf(stderr, "config: cannot open %s\n", file.c_str());
    return -1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(ss.str().c_str()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    fprintf(stderr, "config: %s is not a JSON object\n", file.c_str());
    return -1;
  }
  auto& s = store();
  std::lock_guard lk(s.mu);
  for (cJSON* it = root->child; it; it = it->next) {
    if (!it->string) continue;
    if (!s.values.count(it->string)) fprintf(stderr, "config: unknown key %s kept\n", it->string);
    if (cJSON_IsString(it))
      s.values[it->string] = it->valuestring;
    else if (cJSON_IsNumber(it))
      s.values[it->string] = std::to_string(static_cast<long long>(it->valuedouble));
    else
      fprintf(stderr, "config: key %s ignored: not a string or number\n", it->string);
  }
  return 0;
}

void config_reset() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  s.reset();
}

void config_set(std::string_view key, std::string_view value) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  s.values[std::string(key)] = std::string(value);
}

std::string config_get(std::string_view key) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.values.find(key);
  return it == s.values.end() ? std::string() : it->second;
}

int config_get_int(std::string_view key) { return std::atoi(config_get(key).c_str()); }

std::vector<std::string> config_keys() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  std::vector<std::string> keys;
  for (auto& [k, v] : s.values) keys.push_back(k);
  return keys;
}

}  // namespace kavo::platform
