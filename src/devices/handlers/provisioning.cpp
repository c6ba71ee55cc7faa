// Requests of the BLE provisioning link: first contact, the line devices,
// the mesh key and Wi-Fi, the link check and the binding to a home.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/publish.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"
#include "platform/runner.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Most linking-list slots one "subBList" answer walks.
constexpr int kSubBListMax = 200;
constexpr size_t kSsidMax = 32;      // 802.11
constexpr size_t kWifiPswMax = 64;   // WPA: 8..63 characters or 64 hex digits
constexpr uint16_t kDistributionPort = 1812;
constexpr int kHomeIdMax = 99999999;  // the home id fills eight digits of the MAC text

// Reads the count under the list's lock; 0 when there is no linking list.
uint32_t linking_count(const kavo_host_info_t& host) {
  if (!host.subLinkingList) return 0;
  std::lock_guard lk(host.subLinkingList->lock);
  return host.subLinkingList->subdev_count;
}

// True when s is lo..hi hex digits, both inclusive; strnlen never reads more than hi + 1 bytes.
bool hex_text(const char* s, size_t lo, size_t hi) {
  size_t n = strnlen(s, hi + 1);
  if (n < lo || n > hi) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A home id given as a number or as its decimal digits.
bool home_id_of(const cJSON* j, int32_t* out) {
  if (cJSON_IsNumber(j)) {
    double v = j->valuedouble;
    // Must be a whole number in 0..99999999: 12.5 and -1 fail, and NaN fails the range test.
    if (!(v >= 0 && v <= kHomeIdMax) || v != double(int32_t(v))) return false;
    *out = int32_t(v);
    return true;
  }
  if (!cJSON_IsString(j)) return false;
  const char* s = j->valuestring;
  size_t n = strnlen(s, 9);
  // One to eight digits always fit kHomeIdMax, so strtol cannot overflow: "00000042" gives 42.
  if (n == 0 || n > 8) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  *out = int32_t(strtol(s, nullptr, 10));
  return true;
}

// A 16-character AES key as a JSON text can hold it.
bool key_text(const char* s) {
  // Exactly 16 printable ASCII characters without space, quote or backslash.
  if (strnlen(s, 17) != 16) return false;
  for (const char* p = s; *p; ++p)
    if (*p < 0x21 || *p > 0x7e || *p == '"' || *p == '\\') return false;
  return true;
}

void home_bind_refused(request_data_t* req, const char* why) {
  KAVO_LOGW("homeBind refused: %s\n", why);
  // A refused bind still gets an answer, homeBindOk with r 500, and its caller returns 0.
  reply(req, R"({"t":"homeBindOk","r":500})", AES_KEY_TYPE_RANDOM);
}

}  // namespace

int handle_bind(cJSON*, request_data_t* req, kavo_subdev_list_t*) {
  auto host = product_get_host_list();
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "blekey");
  cJSON_AddStringToObject(j.get(), "key", product_get_random_key().c_str());
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddNumberToObject(j.get(), "IsCP", 1);
  cJSON_AddNumberToObject(j.get(), "subCnt", linking_count(host));
  cJSON_AddNumberToObject(j.get(), "Gnet", 2);
  // Sealed with the default key type, unlike the other answers here; the random key travels inside
  // it as "key".
  reply(req, text_of(j.get()), AES_KEY_TYPE_DEFAULT);
  return 0;
}

int handle_subBDev(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  cJSON* start = int_in(root, "i", 0, INT32_MAX);
  if (!start) {
    KAVO_LOGW("subBDev packet have not 'i' key, or its type is err!\n");
    return -1;
  }
  auto host = product_get_host_list();
  std::string list;
  if (host.subLinkingList) {
    std::lock_guard lk(host.subLinkingList->lock);
    auto& l = *host.subLinkingList;
    int taken = 0;
    // A start past the count yields an empty list. "taken" counts empty slots too, so at most 200
    // slots are walked from the start index.
    for (uint32_t k = uint32_t(start->valueint); k < l.subdev_count && taken < kSubBListMax; ++k, ++taken) {
      if (!l.subdev_info[k]) continue;
      char entry[40];
      // Each entry is "mac|mid" with at most 16 and 15 characters, which fits 40 bytes; entries
      // are joined with '#'.
      snprintf(entry, sizeof entry, "%.16s|%.15s", l.subdev_info[k]->mac, l.subdev_info[k]->mid);
      if (!list.empty()) list += '#';
      list += entry;
    }
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "subBList");
  // "i" is always 0 whatever start index was asked for.
  cJSON_AddNumberToObject(j.get(), "i", 0);
  cJSON_AddStringToObject(j.get(), "list", list.c_str());
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_GnetDev(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  cJSON* gnet_id = int_in(root, "GnetID", 0, INT32_MAX);
  const char* gnet_key = str(root, "GnetKey");
  if (!gnet_id || !gnet_key) {
    KAVO_LOGW("GnetDev packet have not 'GnetID' or 'GnetKey' key, or its type is err!\n");
    return -1;
  }
  // The radio takes the group key as eight hex digits.
  bool hex8 = strlen(gnet_key) == 8 && strspn(gnet_key, "0123456789abcdefABCDEF") == 8;
  if (!hex8) {
    KAVO_LOGW("GnetKey is illegal\n");
    return -1;
  }
  // Wi-Fi credentials are kept exactly as given (any byte a network may use);
  // only their length is bounded. Whoever hands them to a command quotes them.
  cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
  cJSON* psw = cJSON_GetObjectItemCaseSensitive(root, "psw");
  cJSON* host = cJSON_GetObjectItemCaseSensitive(root, "host");
  if ((ssid && !cJSON_IsString(ssid)) || (psw && !cJSON_IsString(psw)) || (host && !cJSON_IsString(host))) {
    KAVO_LOGW("GnetDev 'ssid', 'psw' or 'host' is not a string!\n");
    return -1;
  }
  // Empty texts pass: an empty SSID leaves Wi-Fi alone below, an empty password is not stored.
  if ((ssid && strlen(ssid->valuestring) > kSsidMax) || (psw && strlen(psw->valuestring) > kWifiPswMax)) {
    KAVO_LOGW("GnetDev ssid or psw is too long!\n");
    return -1;
  }
  // The host must pass valid_host and fit dishost with its terminator.
  if (host && (!platform::valid_host(host->valuestring) ||
               strlen(host->valuestring) >= sizeof(kavo_dev_info_t::dishost))) {
    KAVO_LOGW("GnetDev host is not a host name or address!\n");
    return -1;
  }
  // Everything has been checked before the first setter runs, so a refused request changes
  // nothing; a missing hook afterwards does not stop the reply.
  product_set_Gnetkey(gnet_key);
  KAVO_LOGI("init fastcon key....\n");
  if (auto h = hooks(); h.radio_set_key)
    h.radio_set_key(gnet_key);
  else
    not_built("mesh radio key");
  product_set_GnetID(gnet_id->valueint);
  const bool wifi = ssid && ssid->valuestring[0];
  if (wifi) product_set_ssid(ssid->valuestring);
  if (psw && psw->valuestring[0]) product_set_wifiPsw(psw->valuestring);
  if (host) product_set_dis_server_info(host->valuestring, kDistributionPort);
  if (wifi) {
    auto h = hooks();
    if (h.wifi_connect)
      h.wifi_connect(ssid->valuestring, psw ? psw->valuestring : "");
    else
      not_built("Wi-Fi manager");
    // The phone waits for the outcome unless it says it does not.
    cJSON* send_info = num(root, "BleinfoSend");
    // Confirmation is asked for when BleinfoSend is absent or nonzero.
    if (!send_info || send_info->valueint != 0) {
      if (h.wifi_connect_confirm)
        h.wifi_connect_confirm();
      else
        not_built("Wi-Fi connection confirmation");
    }
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "GnetOK");
  cJSON_AddNumberToObject(j.get(), "GNetID", gnet_id->valueint);
  cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
  cJSON_AddStringToObject(j.get(), "mid", product_get_mid_str().c_str());
  cJSON_AddStringToObject(j.get(), "ver", product_get_protocol_ver().c_str());
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

int handle_bleCheck(cJSON*, request_data_t* req, kavo_subdev_list_t*) {
  // Only the first 256 characters are logged; this request gets no answer.
  KAVO_LOGI("ble check: %.256s\n", req->req_data.c_str());
  return 0;
}

int handle_homeBind(cJSON* root, request_data_t* req, kavo_subdev_list_t*) {
  const char* t = str(root, "t");
  if (!t || strcmp(t, "homeBind") != 0) {
    KAVO_LOGW("this package isn't homeBind!\n");
    return -1;
  }
  const char* mac = str(root, "homeMac");
  const char* key = str(root, "homeKey");
  cJSON* id_item = cJSON_GetObjectItemCaseSensitive(root, "homeId");
  if (!mac || !key || !id_item) {
    // A request missing its keys gets no reply, as every handler does.
    KAVO_LOGW("homeBind packet have not 'homeId', 'homeMac' or 'homeKey' key!\n");
    return -1;
  }
  // The MAC text and the id name MQTT topics and land in files.
  int32_t home_id;
  // From here on a bad value gets the refusal answer rather than silence.
  if (!home_id_of(id_item, &home_id)) {
    home_bind_refused(req, "homeId is illegal");
    return 0;
  }
  // An empty homeMac or homeKey is allowed and leads to the first-register path; a non-empty MAC
  // must be 12 to 16 hex digits.
  if (mac[0] && !hex_text(mac, 12, 16)) {
    home_bind_refused(req, "homeMac is illegal");
    return 0;
  }
  if (key[0] && !key_text(key)) {
    home_bind_refused(req, "homeKey is illegal");
    return 0;
  }
  cJSON* domain = cJSON_GetObjectItemCaseSensitive(root, "domain");
  if (cJSON_IsString(domain) && (!platform::valid_host(domain->valuestring) ||
                                 strlen(domain->valuestring) >= sizeof(kavo_host_home_t::domain))) {
    home_bind_refused(req, "domain is illegal");
    return 0;
  }
  std::string home_mac, home_key;
  // Given values are reused only when both are non-empty; if either is empty a new key and a
  // derived MAC replace both.
  if (mac[0] && key[0]) {
    KAVO_LOGI("it's not first host refister\n");
    home_mac = mac;
    home_key = key;
  } else {
    KAVO_LOGI("first host register\n");
    home_key = product_get_random_key();
    char text[17];
    // Home id 42 gives "001AB604" followed by "00000042", 16 characters; the id's 8-digit cap
    // keeps it within text[17].
    snprintf(text, sizeof text, "001AB604%08d", int(home_id));
    home_mac = text;
  }
  product_set_mac_str(home_mac.c_str());
  product_set_home_key(home_key.c_str());
  product_set_homeId(home_id);
  if (cJSON_IsString(domain)) {
    product_set_APIDomain(domain->valuestring);
    event_parameter_publish("domain", domain->valuestring, 0);
  }
  // isActive is optional and any integer is stored as given.
  if (cJSON* active = int_in(root, "isActive", INT32_MIN, INT32_MAX)) product_set_active_status(active->valueint);
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "homeBindOk");
  // The answer reports the MAC and key just stored.
  cJSON_AddStringToObject(j.get(), "homeMac", home_mac.c_str());
  cJSON_AddStringToObject(j.get(), "homeKey", home_key.c_str());
  cJSON_AddStringToObject(j.get(), "homeMid", product_get_homeHost_mid_str().c_str());
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
