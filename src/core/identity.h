#pragma once
// The hub's identity record and its accessors. String getters return copies:
// the record is shared by many threads and a copy cannot tear or dangle.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

typedef struct {
  char hid[40];
  char tcphost[32];
  char dathost[32];
  char dishost[33];
  char nluhost[33];
  char reportclientID[32];
  char host_mac_str[17];
  char home_mac_str[17];
  char ble_mac_str[17];
  char bssid_str[17];
  char systime[20];
  char default_key[17];
  char random_key[17];
  char home_key[17];
  char Gnetkey[9];
  char protocol_ver[16];
  char product_name[16];
  char LwIP_ip[16];
  char mid_str[8];
  char homeHostMid_str[16];
  char hidver[8];
  char version[8];
  uint8_t host_mac[6];
  uint32_t mid;
  uint32_t MidType;
  int32_t lock;
  int32_t homeId;
  uint16_t tcpport, datport;
  uint16_t disport;
  uint16_t nluport;
  uint8_t server_state;
  uint8_t ReportFreq;
  uint8_t server_time_enable;
  uint8_t time_calibration;
  uint8_t fastconCnt;
  uint8_t is_matched;
  int32_t is_actived;
  uint8_t is_connected;
  int32_t is_activation;
  int32_t nluinfo_flag;
  char mqttUser[20];
  char mqttPsw[33];
  char redisPsw[33];
  bool hostRestoreStatus;
} kavo_dev_info_t;

// The home data of the host record, persisted with the identity (the device
// registry keeps the rest of the host record).
typedef struct {
  char province[64];
  char city[64];
  char domain[64];
  char lng[64];
  char lat[64];
  int32_t GnetID;
  char orderID[64];
  char ssid[128];
  char wifiPsw[128];
  char Gnetkey[9];
} kavo_host_home_t;

typedef struct {
  int32_t cloud_backup_sw;
  int32_t restart_timer_sw;
  char cloud_backup_time[128];
  int32_t host_restart_interval;
  int32_t restart_month, restart_day, restart_hour, restart_minutes;
  int32_t restore_download;
} app_ins_info_t;

int product_set_info(const kavo_dev_info_t* info);
int product_get_info(kavo_dev_info_t* info);

// server addresses
int product_set_dis_server_info(const char* host, uint16_t port);
int product_set_nlu_server_info(const char* host, uint16_t port);
int product_set_dat_server_info(const char* host, uint16_t port);
int product_set_tcp_server_info(const char* host, uint16_t port);
std::string product_get_dis_host(void);
uint16_t product_get_dis_port(void);
std::string product_get_nlu_host(void);
uint16_t product_get_nlu_port(void);
std::string product_get_dat_host(void);
uint16_t product_get_dat_port(void);
std::string product_get_tcp_host(void);
uint16_t product_get_tcp_port(void);
int product_set_nluinfo_flag(int32_t flag);
int32_t product_get_nluinfo_flag(void);

// keys
int product_set_random_key(void);
int product_set_Gnetkey(const char* key);
int product_set_home_key(const char* key);
std::string product_get_default_key(void);
std::string product_get_random_key(void);
std::string product_get_Gnetkey(void);
std::string product_get_home_key(void);

// local credentials
int product_set_mqttuser(void);
int product_set_mqttpsw(void);
int product_set_redispsw(void);
std::string product_get_mqttuser(void);
std::string product_get_mqttpsw(void);
std::string product_get_redispsw(void);
int reset_host_randomkey_psw(void);

// identity texts
std::string product_get_hid(void);
std::string product_get_hidver(void);
std::string product_get_version(void);
std::string product_get_protocol_ver(void);
std::string product_get_product_name(void);
std::string product_get_reportclientID(void);
std::string product_get_homeHost_mid_str(void);
int product_set_dev_protocol_ver(uint32_t ver);

// model
int product_set_mid(uint32_t mid);
int product_set_mid_str(const char* mid);
int product_set_MidType(uint32_t type);
uint32_t product_get_mid(void);
std::string product_get_mid_str(void);
uint32_t product_get_MidType(void);

// addresses
int product_set_mac(void);
int product_set_host_mac(void);
int product_set_mac_str(const char* home_mac);
int product_set_bssid_str(const uint8_t* bssid);
int product_set_LwIP_ip(int isEth);
void product_get_host_mac(uint8_t out[6]);
std::string product_get_host_mac_str(void);
std::string product_get_mac_str(void);
std::string product_get_bssid_str(void);
std::string product_get_LwIP_ip(void);

// binding state
int product_set_homeId(int32_t id);
int product_set_active_status(int32_t active);
int product_set_activation(int32_t flag, int persist);
int product_set_match_status(uint8_t status);
int32_t product_get_homeId(void);
int32_t product_get_active_status(void);
int32_t product_get_activation(void);
uint8_t product_get_match_status(void);

// home data
int product_set_province(const char* v);
int product_set_city(const char* v);
int product_set_APIDomain(const char* v);
int product_set_lng(const char* v);
int product_set_lat(const char* v);
int product_set_GnetID(int32_t v);
int product_set_orderID(const char* v);
int product_set_ssid(const char* v);
int product_set_wifiPsw(const char* v);
std::string product_get_province(void);
std::string product_get_city(void);
std::string product_get_APIDomain(void);
std::string product_get_lng(void);
std::string product_get_lat(void);
int32_t product_get_GnetID(void);
std::string product_get_orderID(void);
std::string product_get_ssid(void);
std::string product_get_wifiPsw(void);
void product_get_host_info(kavo_host_home_t* out);

// run state
int product_set_net_status(uint8_t v);
int product_set_server_state(uint8_t v);
int product_set_server_time_enable(uint8_t v);
int product_set_fastconCnt(uint8_t v);
int product_set_time_calibration(uint8_t v);
int product_set_resotre_status(bool v);
uint8_t product_get_net_status(void);
uint8_t product_get_server_state(void);
uint8_t product_get_server_time_enable(void);
uint8_t product_get_fastconCnt(void);
uint8_t product_get_time_calibration(void);
bool product_get_resotre_status(void);
uint8_t product_get_ReportFreq(void);

// time
int product_get_systime(std::string* out);
int product_set_systime(char* text, int zone_hours);
int product_systime_calibrate(int kind, const char* text);
int product_synctime_autoSync(void);

// app settings
int product_set_cloud_backup_sw(int32_t v);
int product_set_restart_sw(int32_t v);
int product_set_cloud_backup_timer(const char* v);
int product_set_restart_time(const char* key, int32_t v);
int product_set_restart_interval(int32_t v);
int product_set_restore_download(int32_t v);
int32_t product_get_cloud_backup_sw(void);
int32_t product_get_restart_sw(void);
std::string product_get_cloud_backup_timer(void);
int32_t product_get_restart_time_info(const char* key);
int32_t product_get_restart_interval(void);
int32_t product_get_restore_download(void);

// files
int kavo_flash_init(void);
int kavo_mac_file_verify(void);
int kavo_info_clear(void);

namespace kavo::identity {

// Built-in defaults installed by main before product_set_info.
kavo_dev_info_t defaults();
void reset();  // zero record, host part and app settings (tests)
// Receives the mesh group key at start and on every change: the device
// registry completes the host record with it.
void set_host_record_hook(std::function<void(const std::string& gnetkey)> hook);
// Called once, the first time the clock is calibrated (device timers).
void set_first_calibration_hook(std::function<void()> hook);
// Whether each hook is installed (wiring check).
bool host_record_hook_set();
bool first_calibration_hook_set();
std::string mac_file_path();
// The hub id as the MAC file holds it: 12 lowercase hex digits of the eth0
// address and 4 decimal digits.
bool valid_hub_id(std::string_view id);

}  // namespace kavo::identity
