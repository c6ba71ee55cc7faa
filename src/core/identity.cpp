/*
 * Keeps the hub's identity, server addresses, credentials, home data and run settings in one
 * process-wide State behind a single mutex, and exposes them through C-style getters and setters.
 * Getters copy a field out under the lock. Persistent setters change memory under the lock, then
 * call kavo_info_save outside it, and only when the value changed. product_set_info is the
 * start-up path: it seeds the state, reads the network addresses, keeps or generates the random
 * key, MQTT user, MQTT password and Redis password in that dependent order, overlays the saved
 * keys and hands Gnetkey to a registered hook.
 */
#include "core/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "core/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "core/params.h"
#include "core/startup.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"

using kavo::platform::runner;
using kavo::platform::shell_quote;

namespace kavo::identity {
namespace {

// One mutex guards the three structs, both hooks and calibrated_once. It is not recursive, so get,
// getn and setn must never be called while it is held; for the same reason hooks are copied out
// under it and called after release.
struct State {
  std::mutex mu;
  kavo_dev_info_t info{};
  kavo_host_home_t host{};
  app_ins_info_t app{};
  std::function<void()> first_calibration;
  std::function<void(const std::string&)> host_record;
  // Set by the first successful time calibration, so first_calibration fires once until reset
  // clears this flag.
  bool calibrated_once = false;
};

State& st() {
  static platform::Immortal<State> s;
  return s.get();
}

// snprintf truncates to N-1 characters and always terminates: a char[4] given abcdef holds abc,
// and null becomes empty.
template <size_t N>
void put(char (&dst)[N], const char* src) {
  snprintf(dst, N, "%s", src ? src : "");
}

template <size_t N>
std::string get(const char (&f)[N]) {
  std::lock_guard lk(st().mu);
  // strnlen bounded by N keeps the read inside the array even when a loaded field fills it without
  // a terminator.
  return std::string(f, strnlen(f, N));
}

template <typename T>
T getn(const T& f) {
  std::lock_guard lk(st().mu);
  return f;
}

template <typename T>
int setn(T& f, T v) {
  std::lock_guard lk(st().mu);
  f = v;
  return 0;
}

// Home-data and key strings: empty refused, saved only when changed.
template <size_t N>
int set_persist_str(char (&field)[N], const char* key, const char* v) {
  // Null and empty values are refused with -1.
  if (!v || !*v) return -1;
  char tmp[N];
  // Truncating first makes the comparison see what would be stored: in an 8-byte field, abcdefgXYZ
  // after abcdefghij compares equal and saves nothing.
  put(tmp, v);
  {
    std::lock_guard lk(st().mu);
    if (strcmp(field, tmp) == 0) return 0;
    // Memory changes before the save, so a failed save returns its nonzero code while memory
    // already holds the new value.
    memcpy(field, tmp, N);
  }
  return kavo_info_save(key, tmp, int(strlen(tmp)), TYPE_STRING);
}

template <typename T>
int set_persist_num(T& field, const char* key, T v) {
  {
    std::lock_guard lk(st().mu);
    if (field == v) return 0;
    field = v;
  }
  // Every numeric key is stored as a 4-byte int32, whatever T is.
  int32_t n = int32_t(v);
  return kavo_info_save(key, &n, sizeof n, TYPE_NUMBER);
}

// Accepts only digits and exactly three dots within 15 characters, so empty or non-numeric
// pipeline output is rejected.
bool is_ipv4(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  int dots = 0;
  for (char c : s) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// Strips newlines, carriage returns and spaces at the end but only spaces at the start; text of
// only spaces gives empty.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Six characters of a-z, A-Z, 0-9 from the secure source.
std::string six_random_chars() {
  char out[6];
  // The buffer has no terminator, so the string is built with an explicit length of 6.
  random_chars(out, 6, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  return std::string(out, 6);
}

// A credential already in the parameter file stays for the life of the hub.
template <size_t N>
bool keep_existing(const char* key, char (&field)[N]) {
  char v[N] = {};
  // A failed load or an empty stored value counts as absent, and the caller then generates a new
  // value.
  if (kavo_info_load(key, v, int(N), TYPE_STRING) != 0 || !v[0]) return false;
  {
    std::lock_guard lk(st().mu);
    put(field, v);
  }
  KAVO_LOGI("%s is already exists! -> %s\n", key, v);
  return true;
}

template <size_t N>
int store_new(const char* key, char (&field)[N], const std::string& value) {
  {
    std::lock_guard lk(st().mu);
    put(field, value.c_str());
  }
  return kavo_info_save(key, value.c_str(), int(value.size()), TYPE_STRING);
}

// force skips the saved value; the 17-byte buffer holds 16 characters and a terminator.
int gen_random_key(bool force) {
  if (!force && keep_existing("randomkey", st().info.random_key)) return 0;
  char key[17] = {};
  random_key_create(key, 16);
  return store_new("randomkey", st().info.random_key, key);
}

int gen_mqtt_user(bool force) {
  if (!force && keep_existing("mqttUser", st().info.mqttUser)) return 0;
  // The user is the host_mac_str text, so product_set_host_mac or product_set_mac must have filled
  // it first, or an empty user is stored.
  return store_new("mqttUser", st().info.mqttUser, get(st().info.host_mac_str));
}

int gen_mqtt_psw(bool force) {
  if (!force && keep_existing("mqttPsw", st().info.mqttPsw)) return 0;
  // Derived from the random key, so gen_random_key must run first; six fresh characters make each
  // forced run give a new sum even with the same key.
  std::string sum = codec::md5_hex(get(st().info.random_key) + six_random_chars(), true);
  {
    std::lock_guard lk(st().mu);
    put(st().info.mqttPsw, sum.c_str());
  }
  KAVO_LOGI("mqttPsw is %s\n", sum.c_str());
  const std::string configs = kavo_path("/data/larovan/configs");
  // The broker config is copied into configs on each run; the password file is created empty with
  // mode 0600 only when missing, so entries already in it stay.
  runner().run("cp " + shell_quote(kavo_path("/etc/mosquitto.conf")) + " " + shell_quote(configs));
  const std::string passwd = configs + "/mqtt_passwd";
  if (!files::exists(passwd)) {
    int fd = ::open(passwd.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      KAVO_LOGW("%s create fail\n", passwd.c_str());
      return -1;
    }
    ::close(fd);
  }
  std::string user = get(st().info.mqttUser);
  // A refused user returns -1 after mqttPsw is already set in memory, but before it is saved or
  // given to the broker.
  if (!platform::valid_token(user, 19)) {
    KAVO_LOGW("mqtt user '%s' refused\n", user.c_str());
    return -1;
  }
  runner().run("mosquitto_passwd -b " + shell_quote(passwd) + " " + shell_quote(user) + " " + shell_quote(sum));
  runner().run("systemctl restart mosquitto");
  return store_new("mqttPsw", st().info.mqttPsw, sum);
}

int gen_redis_psw(bool force) {
  if (!force && keep_existing("redisPsw", st().info.redisPsw)) return 0;
  // The Redis password is the MQTT password, so this must run after gen_mqtt_psw.
  std::string p = get(st().info.mqttPsw);
  const std::string configs = kavo_path("/data/larovan/configs");
  // Copying redis.conf again before appending keeps repeated runs from piling up requirepass
  // lines.
  runner().run("cp " + shell_quote(kavo_path("/etc/redis.conf")) + " " + shell_quote(configs));
  runner().run("echo " + shell_quote("requirepass " + p) + " >> " + shell_quote(configs + "/redis.conf"));
  runner().run("systemctl restart redis");
  return store_new("redisPsw", st().info.redisPsw, p);
}

}  // namespace

kavo_dev_info_t defaults() {
  kavo_dev_info_t d{};
  put(d.hid, KAVO_FIRMWARE_ID);
  put(d.default_key, "Tq7#Lm2@Zp9!Vw4$");
  put(d.protocol_ver, "V3.2.MF");
  put(d.mid_str, "70502");
  put(d.homeHostMid_str, "70502_01");
  put(d.version, "1");
  return d;
}

void reset() {
  std::lock_guard lk(st().mu);
  // Clears the three structs and calibrated_once, but keeps both hooks.
  st().info = kavo_dev_info_t{};
  st().host = kavo_host_home_t{};
  st().app = app_ins_info_t{};
  st().calibrated_once = false;
}

void set_host_record_hook(std::function<void(const std::string& gnetkey)> hook) {
  std::lock_guard lk(st().mu);
  st().host_record = std::move(hook);
}

void hand_over_gnetkey() {
  // Hook and key are copied under the lock and the hook runs after release, so it may call the
  // getters; an empty key is passed on as it is.
  std::function<void(const std::string&)> hook;
  std::string key;
  {
    std::lock_guard lk(st().mu);
    hook = st().host_record;
    key = st().info.Gnetkey;
  }
  if (hook) hook(key);
}

bool host_record_hook_set() {
  std::lock_guard lk(st().mu);
  return bool(st().host_record);
}

bool first_calibration_hook_set() {
  std::lock_guard lk(st().mu);
  return bool(st().first_calibration);
}

void set_first_calibration_hook(std::function<void()> hook) {
  std::lock_guard lk(st().mu);
  st().first_calibration = std::move(hook);
}

std::string mac_file_path() { return kavo_path("/data/larovan/data/MACFile.config"); }

bool valid_hub_id(std::string_view id) {
  // Twelve lowercase hex digits, as product_set_mac formats host_mac_str, then four decimal
  // digits, as kavo_mac_file_verify appends; uppercase hex or a trailing newline fails.
  if (id.size() != 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    char c = id[i];
    bool ok = i < 12 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace kavo::identity

using namespace kavo;
using kavo::identity::get;
using kavo::identity::getn;
using kavo::identity::put;
using kavo::identity::setn;
using kavo::identity::st;

int product_set_info(const kavo_dev_info_t* info) {
  if (!info) {
    KAVO_INVALID_ARG(info);
    // A null argument gives -2 here and in product_get_info.
    return -2;
  }
  {
    std::lock_guard lk(st().mu);
    // After the whole struct is copied, hidver takes the text between the first V of hid and .img:
    // fw_V2.1.img gives 2.1, a missing marker gives empty, and at most 7 characters fit.
    st().info = *info;
    char ver[8] = {};
    char hid[40];
    put(hid, info->hid);
    const char* v = strchr(hid, 'V');
    const char* img = strstr(hid, ".img");
    if (v && img && img > v + 1) snprintf(ver, sizeof ver, "%.*s", int(img - v - 1), v + 1);
    put(st().info.hidver, ver);
  }
  if (product_set_LwIP_ip(1) != 0) KAVO_LOGW("host ip set fail!\n");
  // product_set_mac fills host_mac and a 12-digit host_mac_str from eth0; product_set_host_mac
  // then replaces host_mac_str with the 16-character id from the MAC file, and its second failure
  // reboots.
  product_set_mac();
  if (product_set_host_mac() != 0) {
    KAVO_LOGW("host mac set fail!\n");
    platform::sleep_ms(2000);
    if (product_set_host_mac() != 0) {
      KAVO_LOGW("host mac set fail on second times,it will reboot now!\n");
      kavo_reboot();
    }
  }
  // Order matters: the user needs host_mac_str, the MQTT password needs the random key, and the
  // Redis password reuses the MQTT password. Their results are ignored.
  identity::gen_random_key(false);
  identity::gen_mqtt_user(false);
  identity::gen_mqtt_psw(false);
  identity::gen_redis_psw(false);

  // Persistent keys in their stated order; absent keys leave the defaults.
  kavo_dev_info_t& i = st().info;
  kavo_host_home_t& h = st().host;
  // Loads go into local copies so kavo_info_load runs without the lock; the write-back replaces
  // both structs whole, and a failed load keeps that field's value.
  kavo_dev_info_t li;
  kavo_host_home_t lh;
  {
    std::lock_guard lk(st().mu);
    li = i;
    lh = h;
  }
  kavo_info_load("Gnetkey", li.Gnetkey, sizeof li.Gnetkey, TYPE_STRING);
  kavo_info_load("dishost", li.dishost, sizeof li.dishost, TYPE_STRING);
  kavo_info_load("disport", &li.disport, sizeof li.disport, TYPE_NUMBER);
  kavo_info_load("homeId", &li.homeId, sizeof li.homeId, TYPE_NUMBER);
  kavo_info_load("active", &li.is_actived, sizeof li.is_actived, TYPE_NUMBER);
  kavo_info_load("nluport", &li.nluport, sizeof li.nluport, TYPE_NUMBER);
  kavo_info_load("nluhost", li.nluhost, sizeof li.nluhost, TYPE_STRING);
  kavo_info_load("province", lh.province, sizeof lh.province, TYPE_STRING);
  kavo_info_load("city", lh.city, sizeof lh.city, TYPE_STRING);
  kavo_info_load("domain", lh.domain, sizeof lh.domain, TYPE_STRING);
  kavo_info_load("lng", lh.lng, sizeof lh.lng, TYPE_STRING);
  kavo_info_load("lat", lh.lat, sizeof lh.lat, TYPE_STRING);
  kavo_info_load("GnetID", &lh.GnetID, sizeof lh.GnetID, TYPE_NUMBER);
  // Only activation is checked for presence: when it is absent, 0 is saved so the next start finds
  // it.
  bool have_activation = kavo_info_load("activation", &li.is_activation, sizeof li.is_activation, TYPE_NUMBER) == 0;
  kavo_info_load("orderID", lh.orderID, sizeof lh.orderID, TYPE_STRING);
  kavo_info_load("nluinfo_flag", &li.nluinfo_flag, sizeof li.nluinfo_flag, TYPE_NUMBER);
  kavo_info_load("homeMac", li.home_mac_str, sizeof li.home_mac_str, TYPE_STRING);
  kavo_info_load("homeKey", li.home_key, sizeof li.home_key, TYPE_STRING);
  kavo_info_load("ssid", lh.ssid, sizeof lh.ssid, TYPE_STRING);
  kavo_info_load("wifiPsw", lh.wifiPsw, sizeof lh.wifiPsw, TYPE_STRING);
  {
    std::lock_guard lk(st().mu);
    // is_matched follows whether a Gnetkey was loaded, and host keeps a mirror copy of the key.
    li.is_matched = li.Gnetkey[0] ? 1 : 0;
    memcpy(lh.Gnetkey, li.Gnetkey, sizeof lh.Gnetkey);
    i = li;
    h = lh;
  }
  if (!have_activation) {
    int32_t zero = 0;
    kavo_info_save("activation", &zero, sizeof zero, TYPE_NUMBER);
  }
  identity::hand_over_gnetkey();  // the host record and its linking lists
  return 0;
}

int product_get_info(kavo_dev_info_t* info) {
  if (!info) {
    KAVO_INVALID_ARG(info);
    return -2;
  }
  std::lock_guard lk(st().mu);
  *info = st().info;
  return 0;
}

// ---- server addresses ----
namespace {
// Shared by the four server setters. The host is truncated to 63 characters and to the field,
// change is judged on that text, and memory always takes both values. Null keys save nothing.
// Otherwise only the changed parts are saved: the same host with a new port saves only the port,
// and any failed save gives -1.
int set_server(char* host_field, size_t host_cap, uint16_t* port_field, const char* host, uint16_t port,
               const char* host_key, const char* port_key) {
  if (!host) return -1;
  bool host_changed, port_changed;
  char tmp[64];
  snprintf(tmp, std::min(sizeof tmp, host_cap), "%s", host);
  {
    std::lock_guard lk(st().mu);
    host_changed = strcmp(host_field, tmp) != 0;
    port_changed = *port_field != port;
    snprintf(host_field, host_cap, "%s", tmp);
    *port_field = port;
  }
  if (!host_key) return 0;
  int rc = 0;
  if (host_changed && kavo_info_save(host_key, tmp, int(strlen(tmp)), TYPE_STRING) != 0) rc = -1;
  int32_t p = port;
  if (port_changed && kavo_info_save(port_key, &p, sizeof p, TYPE_NUMBER) != 0) rc = -1;
  return rc;
}
}  // namespace

int product_set_dis_server_info(const char* host, uint16_t port) {
  auto& i = st().info;
  return set_server(i.dishost, sizeof i.dishost, &i.disport, host, port, "dishost", "disport");
}
int product_set_nlu_server_info(const char* host, uint16_t port) {
  auto& i = st().info;
  return set_server(i.nluhost, sizeof i.nluhost, &i.nluport, host, port, "nluhost", "nluport");
}
int product_set_dat_server_info(const char* host, uint16_t port) {
  auto& i = st().info;
  // Dat and tcp addresses live in memory only and are not restored at start.
  return set_server(i.dathost, sizeof i.dathost, &i.datport, host, port, nullptr, nullptr);
}
int product_set_tcp_server_info(const char* host, uint16_t port) {
  auto& i = st().info;
  return set_server(i.tcphost, sizeof i.tcphost, &i.tcpport, host, port, nullptr, nullptr);
}
std::string product_get_dis_host(void) { return get(st().info.dishost); }
uint16_t product_get_dis_port(void) { return getn(st().info.disport); }
std::string product_get_nlu_host(void) { return get(st().info.nluhost); }
uint16_t product_get_nlu_port(void) { return getn(st().info.nluport); }
std::string product_get_dat_host(void) { return get(st().info.dathost); }
uint16_t product_get_dat_port(void) { return getn(st().info.datport); }
std::string product_get_tcp_host(void) { return get(st().info.tcphost); }
uint16_t product_get_tcp_port(void) { return getn(st().info.tcpport); }
int product_set_nluinfo_flag(int32_t flag) { return identity::set_persist_num(st().info.nluinfo_flag, "nluinfo_flag", flag); }
int32_t product_get_nluinfo_flag(void) { return getn(st().info.nluinfo_flag); }

// ---- keys ----
int product_set_random_key(void) { return identity::gen_random_key(false); }
int product_set_Gnetkey(const char* key) {
  // An unchanged key also returns 0, so the mirror copy and the hook run on every successful call;
  // is_matched is not recomputed here.
  int rc = identity::set_persist_str(st().info.Gnetkey, "Gnetkey", key);
  if (rc == 0) {
    std::lock_guard lk(st().mu);
    memcpy(st().host.Gnetkey, st().info.Gnetkey, sizeof st().host.Gnetkey);
  }
  if (rc == 0) identity::hand_over_gnetkey();
  return rc;
}
int product_set_home_key(const char* key) { return identity::set_persist_str(st().info.home_key, "homeKey", key); }
std::string product_get_default_key(void) { return get(st().info.default_key); }
std::string product_get_random_key(void) { return get(st().info.random_key); }
std::string product_get_Gnetkey(void) { return get(st().info.Gnetkey); }
std::string product_get_home_key(void) { return get(st().info.home_key); }

// ---- local credentials ----
int product_set_mqttuser(void) { return identity::gen_mqtt_user(false); }
int product_set_mqttpsw(void) { return identity::gen_mqtt_psw(false); }
int product_set_redispsw(void) { return identity::gen_redis_psw(false); }
std::string product_get_mqttuser(void) { return get(st().info.mqttUser); }
std::string product_get_mqttpsw(void) { return get(st().info.mqttPsw); }
std::string product_get_redispsw(void) { return get(st().info.redisPsw); }

int reset_host_randomkey_psw(void) {
  {
    std::lock_guard lk(st().mu);
    // Clearing first makes the getters show empty values while regeneration runs.
    st().info.random_key[0] = st().info.mqttUser[0] = st().info.mqttPsw[0] = st().info.redisPsw[0] = 0;
  }
  int rc = 0;
  // force regenerates in dependency order; any nonzero result, including a -1 from gen_mqtt_psw,
  // makes the whole call return -1.
  rc |= identity::gen_random_key(true);
  rc |= identity::gen_mqtt_user(true);
  rc |= identity::gen_mqtt_psw(true);
  rc |= identity::gen_redis_psw(true);
  return rc ? -1 : 0;
}

// ---- identity texts and model ----
std::string product_get_hid(void) { return get(st().info.hid); }
std::string product_get_hidver(void) { return get(st().info.hidver); }
std::string product_get_version(void) { return get(st().info.version); }
std::string product_get_protocol_ver(void) { return get(st().info.protocol_ver); }
std::string product_get_product_name(void) { return get(st().info.product_name); }
std::string product_get_reportclientID(void) { return get(st().info.reportclientID); }
std::string product_get_homeHost_mid_str(void) { return get(st().info.homeHostMid_str); }
int product_set_dev_protocol_ver(uint32_t ver) {
  std::lock_guard lk(st().mu);
  // Stored as lowercase hex text: 0x32 gives 32.
  snprintf(st().info.protocol_ver, sizeof st().info.protocol_ver, "%x", ver);
  return 0;
}
int product_set_mid(uint32_t mid) {
  std::lock_guard lk(st().mu);
  st().info.mid = mid;
  // mid 460034 is 0x70502, so mid_str becomes 70502, the same text as in defaults.
  snprintf(st().info.mid_str, sizeof st().info.mid_str, "%x", mid);
  return 0;
}
int product_set_mid_str(const char* mid) {
  if (!mid) return -1;
  std::lock_guard lk(st().mu);
  // Only the text changes, so mid and mid_str can disagree afterwards.
  put(st().info.mid_str, mid);
  return 0;
}
int product_set_MidType(uint32_t type) { return setn(st().info.MidType, type); }
uint32_t product_get_mid(void) { return getn(st().info.mid); }
std::string product_get_mid_str(void) { return get(st().info.mid_str); }
uint32_t product_get_MidType(void) { return getn(st().info.MidType); }

// ---- addresses ----
int product_set_mac(void) {
  auto out = kavo_executeCommand("ifconfig eth0 | grep 'HWaddr' | awk '{ print $5}'");
  unsigned m[6];
  // %02x reads upper or lower hex; any parse failure returns -1 and keeps the previous address.
  if (!out || sscanf(out->c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
    return -1;
  std::lock_guard lk(st().mu);
  for (int k = 0; k < 6; ++k) st().info.host_mac[k] = uint8_t(m[k]);
  snprintf(st().info.host_mac_str, sizeof st().info.host_mac_str, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3],
           m[4], m[5]);
  return 0;
}

int product_set_host_mac(void) {
  std::string text = read_file(identity::mac_file_path().c_str());
  // Exactly 16 bytes are required, so a file with a trailing newline fails. The content is checked
  // only by kavo_mac_file_verify, and host_mac keeps the bytes product_set_mac set.
  if (text.size() != 16) {
    KAVO_LOGW("read host mac error: %s\n", text.c_str());
    return -1;
  }
  std::lock_guard lk(st().mu);
  put(st().info.host_mac_str, text.c_str());
  KAVO_LOGI("read host mac success: %s\n", text.c_str());
  return 0;
}

int product_set_mac_str(const char* home_mac) {
  return identity::set_persist_str(st().info.home_mac_str, "homeMac", home_mac);
}

int product_set_bssid_str(const uint8_t* b) {
  if (!b) return -1;
  std::lock_guard lk(st().mu);
  snprintf(st().info.bssid_str, sizeof st().info.bssid_str, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
           b[5]);
  return 0;
}

int product_set_LwIP_ip(int isEth) {
  // Nonzero isEth reads eth0 and zero reads wlan0; a failed or malformed result leaves LwIP_ip
  // unchanged.
  std::string cmd = std::string("ifconfig ") + (isEth ? "eth0" : "wlan0") +
                    " | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'";
  auto out = kavo_executeCommand(cmd.c_str());
  std::string ip = identity::trim(out.value_or(""));
  if (!identity::is_ipv4(ip)) return -1;
  {
    std::lock_guard lk(st().mu);
    put(st().info.LwIP_ip, ip.c_str());
  }
  KAVO_LOGI("LwIP_ip ->%s\n", ip.c_str());
  return 0;
}

void product_get_host_mac(uint8_t out[6]) {
  std::lock_guard lk(st().mu);
  memcpy(out, st().info.host_mac, 6);
}
std::string product_get_host_mac_str(void) { return get(st().info.host_mac_str); }
std::string product_get_mac_str(void) { return get(st().info.home_mac_str); }
std::string product_get_bssid_str(void) { return get(st().info.bssid_str); }
std::string product_get_LwIP_ip(void) { return get(st().info.LwIP_ip); }

// ---- binding state ----
int product_set_homeId(int32_t id) { return identity::set_persist_num(st().info.homeId, "homeId", id); }
int product_set_active_status(int32_t a) { return identity::set_persist_num(st().info.is_actived, "active", a); }
int product_set_activation(int32_t flag, int persist) {
  // Only 0, 1 and 2 are accepted; persist chooses between the saved key and memory alone.
  if (flag < 0 || flag > 2) return -1;
  if (persist) return identity::set_persist_num(st().info.is_activation, "activation", flag);
  return setn(st().info.is_activation, flag);
}
int product_set_match_status(uint8_t status) {
  // Memory only; always returns 0.
  setn(st().info.is_matched, status);
  KAVO_LOGI("host match status change to %d\n", status);
  return 0;
}
int32_t product_get_homeId(void) { return getn(st().info.homeId); }
int32_t product_get_active_status(void) { return getn(st().info.is_actived); }
int32_t product_get_activation(void) { return getn(st().info.is_activation); }
uint8_t product_get_match_status(void) { return getn(st().info.is_matched); }

// ---- home data ----
int product_set_province(const char* v) { return identity::set_persist_str(st().host.province, "province", v); }
int product_set_city(const char* v) { return identity::set_persist_str(st().host.city, "city", v); }
int product_set_APIDomain(const char* v) { return identity::set_persist_str(st().host.domain, "domain", v); }
int product_set_lng(const char* v) { return identity::set_persist_str(st().host.lng, "lng", v); }
int product_set_lat(const char* v) { return identity::set_persist_str(st().host.lat, "lat", v); }
int product_set_GnetID(int32_t v) { return identity::set_persist_num(st().host.GnetID, "GnetID", v); }
int product_set_orderID(const char* v) { return identity::set_persist_str(st().host.orderID, "orderID", v); }
int product_set_ssid(const char* v) { return identity::set_persist_str(st().host.ssid, "ssid", v); }
int product_set_wifiPsw(const char* v) { return identity::set_persist_str(st().host.wifiPsw, "wifiPsw", v); }
std::string product_get_province(void) { return get(st().host.province); }
std::string product_get_city(void) { return get(st().host.city); }
std::string product_get_APIDomain(void) { return get(st().host.domain); }
std::string product_get_lng(void) { return get(st().host.lng); }
std::string product_get_lat(void) { return get(st().host.lat); }
int32_t product_get_GnetID(void) { return getn(st().host.GnetID); }
std::string product_get_orderID(void) { return get(st().host.orderID); }
std::string product_get_ssid(void) { return get(st().host.ssid); }
std::string product_get_wifiPsw(void) { return get(st().host.wifiPsw); }
void product_get_host_info(kavo_host_home_t* out) {
  if (!out) return;
  std::lock_guard lk(st().mu);
  *out = st().host;
}

// ---- run state ----
int product_set_net_status(uint8_t v) { return setn(st().info.is_connected, v); }
// Run-state values live in memory only, and reset clears them.
int product_set_server_state(uint8_t v) { return setn(st().info.server_state, v); }
int product_set_server_time_enable(uint8_t v) { return setn(st().info.server_time_enable, v); }
int product_set_fastconCnt(uint8_t v) { return setn(st().info.fastconCnt, v); }
int product_set_time_calibration(uint8_t v) { return setn(st().info.time_calibration, v); }
int product_set_resotre_status(bool v) { return setn(st().info.hostRestoreStatus, v); }
uint8_t product_get_net_status(void) { return getn(st().info.is_connected); }
uint8_t product_get_server_state(void) { return getn(st().info.server_state); }
uint8_t product_get_server_time_enable(void) { return getn(st().info.server_time_enable); }
uint8_t product_get_fastconCnt(void) { return getn(st().info.fastconCnt); }
uint8_t product_get_time_calibration(void) { return getn(st().info.time_calibration); }
bool product_get_resotre_status(void) { return getn(st().info.hostRestoreStatus); }
uint8_t product_get_ReportFreq(void) { return getn(st().info.ReportFreq); }

// ---- time ----
int product_get_systime(std::string* out) {
  auto r = kavo_executeCommand("date \"+%Y-%m-%d %H:%M:%S\"");
  // The format yields 19 characters; shorter output gives -1 and leaves systime unchanged.
  if (!r || r->size() < 19) return -1;
  std::string t = r->substr(0, 19);
  {
    std::lock_guard lk(st().mu);
    put(st().info.systime, t.c_str());
  }
  if (out) *out = t;
  return 0;
}

int product_set_systime(char* text, int zone_hours) {
  // text must be writable and hold at least 20 bytes, because the shifted time is written back
  // into it.
  if (!text) return -1;
  struct tm tmv {};
  if (sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday, &tmv.tm_hour, &tmv.tm_min,
             &tmv.tm_sec) != 6)
    return -1;
  tmv.tm_year -= 1900;
  tmv.tm_mon -= 1;
  // -1 lets mktime choose daylight saving. mktime and localtime_r carry overflow, so 20:00:00 with
  // zone_hours 8 becomes 04:00:00 on the next day.
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  if (t == time_t(-1)) return -1;
  t += time_t(zone_hours) * 3600;
  struct tm out {};
  localtime_r(&t, &out);
  // Rebuilt from numbers, so only digits, '-', ':' and one space reach the shell.
  strftime(text, 20, "%Y-%m-%d %H:%M:%S", &out);
  KAVO_LOGW("systime -> %s\n", text);
  // timedatectl refuses set-time while NTP synchronisation is on, so it is turned off here and
  // turned back on at the end whatever the outcome.
  runner().run("timedatectl set-ntp false");
  runner().run("timedatectl set-time " + shell_quote(text));
  std::string status = runner().run("timedatectl status").output;
  int rc = -1;
  size_t p = status.find("Local time");
  if (p != std::string::npos) {
    // Without a newline after this line, substr runs to the end of the text.
    std::string line = status.substr(p, status.find('\n', p) - p);
    char wd[16] = {}, date[16] = {}, clock[16] = {};
    // "Local time: Sat 2024-05-01 08:30:00 CST"
    const char* colon = strchr(line.c_str(), ':');
    if (colon && sscanf(colon + 1, "%15s %15s %15s", wd, date, clock) == 3) {
      std::string got = std::string(date) + " " + clock;
      // Only the first 16 characters, down to the minute, are compared, since the clock moves on
      // between setting and reading.
      if (got.compare(0, 16, text, 16) == 0) rc = 0;
    }
  }
  if (rc == 0)
    KAVO_LOGI("RTC time set success!\n");
  else
    KAVO_LOGW("RTC time set fail! time:%s\n", text);
  runner().run("timedatectl set-ntp true");
  return rc;
}

int product_synctime_autoSync(void) {
  std::string server = platform::config_get("ntp_server");
  // The server name is checked before it reaches the shell; success is judged by offset appearing
  // in the ntpdate output.
  if (!platform::valid_host(server)) {
    KAVO_LOGW("the ntpdate failed!\n\n");
    return -1;
  }
  auto out = kavo_executeCommand(("ntpdate " + shell_quote(server)).c_str());
  if (out && out->find("offset") != std::string::npos) {
    KAVO_LOGI("the ntpdate success!\n\n");
    return 0;
  }
  KAVO_LOGW("the ntpdate failed!\n\n");
  return -1;
}

int product_systime_calibrate(int kind, const char* text) {
  {
    std::lock_guard lk(st().mu);
    uint8_t& c = st().info.time_calibration;
    // time_calibration works as a state: 0 is idle or failed, 1 is running, 2 is done. The lock is
    // released during the slow work, so a caller during that time gets -1, and any caller after a
    // success gets 0.
    if (c == 2) {
      KAVO_LOGI("the system time is calibrated!\n");
      return 0;
    }
    if (c == 1) {
      KAVO_LOGI("the system time is calibrating!\n");
      return -1;
    }
    c = 1;
  }
  int rc = -1;
  if (kind == 0 && text) {
    char buf[32];
    // Copied into a writable 32-byte buffer because product_set_systime rewrites its text in
    // place.
    snprintf(buf, sizeof buf, "%s", text);
    rc = product_set_systime(buf, 0);
  } else if (kind == 1) {
    KAVO_LOGI("calibrate the system time by automatic\n");
    rc = product_synctime_autoSync();
  }
  std::function<void()> hook;
  {
    std::lock_guard lk(st().mu);
    // Failure, an unknown kind or a null text sets the state back to 0 so a later call may try
    // again; the hook fires only after the first success and runs outside the lock.
    st().info.time_calibration = rc == 0 ? 2 : 0;
    if (rc == 0 && !st().calibrated_once) {
      st().calibrated_once = true;
      hook = st().first_calibration;
    }
  }
  if (hook) hook();
  return rc;
}

// ---- app settings ----
int product_set_cloud_backup_sw(int32_t v) { return setn(st().app.cloud_backup_sw, v); }
// App settings live in memory only.
int product_set_restart_sw(int32_t v) { return setn(st().app.restart_timer_sw, v); }
int product_set_cloud_backup_timer(const char* v) {
  if (!v) return -1;
  std::lock_guard lk(st().mu);
  put(st().app.cloud_backup_time, v);
  return 0;
}
namespace {
// Returns a pointer into State, so callers must hold the lock while they use it, as both callers
// do; keys must match exactly.
int32_t* restart_field(const char* key) {
  auto& a = st().app;
  if (!key) return nullptr;
  if (!strcmp(key, "month")) return &a.restart_month;
  if (!strcmp(key, "day")) return &a.restart_day;
  if (!strcmp(key, "hour")) return &a.restart_hour;
  if (!strcmp(key, "minutes")) return &a.restart_minutes;
  return nullptr;
}
}  // namespace
int product_set_restart_time(const char* key, int32_t v) {
  std::lock_guard lk(st().mu);
  int32_t* f = restart_field(key);
  if (!f) {
    KAVO_LOGW("key_string is error type -->%s\n", key ? key : "(null)");
    return -1;
  }
  *f = v;
  return 0;
}
int product_set_restart_interval(int32_t v) { return setn(st().app.host_restart_interval, v); }
int product_set_restore_download(int32_t v) { return setn(st().app.restore_download, v); }
int32_t product_get_cloud_backup_sw(void) { return getn(st().app.cloud_backup_sw); }
int32_t product_get_restart_sw(void) { return getn(st().app.restart_timer_sw); }
std::string product_get_cloud_backup_timer(void) { return get(st().app.cloud_backup_time); }
int32_t product_get_restart_time_info(const char* key) {
  std::lock_guard lk(st().mu);
  int32_t* f = restart_field(key);
  if (!f) {
    KAVO_LOGW("key_string is error type -->%s\n", key ? key : "(null)");
    return -1;
  }
  // A stored -1 reads the same as an unknown key.
  return *f;
}
int32_t product_get_restart_interval(void) { return getn(st().app.host_restart_interval); }
int32_t product_get_restore_download(void) { return getn(st().app.restore_download); }

// ---- files ----
int kavo_mac_file_verify(void) {
  // A valid existing file ends the check; a missing or invalid one is rebuilt from the eth0
  // address and four random digits.
  const std::string dir = kavo_path("/data/larovan/data/");
  if (!files::exists(dir)) {
    KAVO_LOGW("haven't %s file,create now!\n", dir.c_str());
    runner().run("mkdir " + shell_quote(dir));
  }
  const std::string mac = identity::mac_file_path();
  if (files::exists(mac)) {
    std::string text = read_file(mac.c_str());
    if (identity::valid_hub_id(text)) return 0;
    // An empty or damaged file would fail every later start and loop the hub
    // through reboots: it counts as absent and is written again.
    KAVO_LOGW("%s is invalid (%d bytes), create it again\n", mac.c_str(), int(text.size()));
  }
  if (product_set_mac() != 0) return -1;
  std::string id = product_get_host_mac_str();
  if (id.size() != 12) return -1;
  char digits[8];
  // kavo_random_32() % 10000 padded to four digits: 42 gives 0042, so the id is 12 hex digits plus
  // 4 decimal digits.
  snprintf(digits, sizeof digits, "%04u", kavo_random_32() % 10000);
  id += digits;
  if (id.size() != 16) {
    KAVO_LOGW("create host mac failed!!!the length is %d\n", int(id.size()));
    return -1;
  }
  // Written whole or not at all: a cut leaves no file, never an empty one.
  if (!files::write_atomic(mac, id)) {
    KAVO_LOGW("%s failed,will reboot now!!!!!\n", mac.c_str());
    return -1;
  }
  KAVO_LOGI("create mac file successfully,the  host mac is %s\n", id.c_str());
  return 0;
}

int kavo_flash_init(void) {
  // Writes cut short at the last power loss leave temporary files beside the
  // identity files and the parameter backups.
  files::remove_atomic_leftovers(kavo_path("/data/larovan/data"));
  files::remove_atomic_leftovers(kavo_path("/usr/local/etc"));
  // Up to five attempts, 3 seconds apart, with the reboot command run after the fifth failure; the
  // parameter-file check follows in any case.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (kavo_mac_file_verify() == 0) break;
    KAVO_LOGW("kavo_mac_file_verify() failed,reboot\n");
    platform::sleep_ms(3000);
    if (attempt == 5) runner().run("reboot");
  }
  return kavo_params_config_file_comfirm();
}

int kavo_info_clear(void) {
  const std::string data = shell_quote(kavo_path("/data/larovan/data")) + "/";
  // Order matters: mosquitto and redis stop before their data files are removed. Glob patterns
  // stay outside the quotes so the shell expands them.
  const std::string cmds[] = {
      "rm -f " + shell_quote(params::file_path()),
      "rm -f " + data + "params_file_bk*",
      "rm -f " + data + "configStatus_*",
      "rm -f " + shell_quote(params::outside_copy_path()),
      "rm -rf " + shell_quote(kavo_path("/home/root/restore")) + "/*",
      "rm -rf " + shell_quote(kavo_path("/home/root/backup")) + "/*",
      "rm -rf " + data + "temp/*",
      "systemctl stop mosquitto",
      "systemctl stop redis",
      "rm -f " + data + "host.rdb",
      "rm -rf " + data + "appendonlydir/*",
      "rm -f " + data + "mosquitto.db",
      "rm -rf " + shell_quote(kavo_path("/data/larovan/configs")) + "/*",
  };
  for (auto& c : cmds) {
    KAVO_LOGI("system(%s)\n", c.c_str());
    runner().run(c);
  }
  // Regenerating the credentials copies the configs back and restarts both services.
  return reset_host_randomkey_psw();
}
