#include "cloud/envelope.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "core/codec.h"
#include "core/log.h"
#include "core/util.h"

namespace kavo::request {
namespace {

bool base64_text(const char* s) {
  size_t n = strlen(s);
  if (n % 4 != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    bool ok = isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || (c == '=' && i + 2 >= n);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<Envelope> parse_envelope(std::string_view data, connect_type_t link, const std::string& home_mac) {
  JsonPtr j(cJSON_ParseWithLength(data.data(), data.size()));
  if (!j || !cJSON_IsObject(j.get())) {
    KAVO_LOGW("pack packet is err!\n");
    return std::nullopt;
  }
  cJSON* t = cJSON_GetObjectItemCaseSensitive(j.get(), "t");
  if (!t) {
    KAVO_LOGW("pack packet have not 't' key!\n");
    return std::nullopt;
  }
  Envelope e;
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "pack") != 0) {
    e.key_type = 2;
    e.text.assign(data);
  } else {
    const bool ble = link == SOCKET_CONNECT_TYPE_BLE;
    const bool lan = link == SOCKET_CONNECT_TYPE_TCP || link == SOCKET_CONNECT_TYPE_UDP;
    cJSON* pack = cJSON_GetObjectItemCaseSensitive(j.get(), "pack");
    cJSON* i = cJSON_GetObjectItemCaseSensitive(j.get(), "i");
    cJSON* cid = cJSON_GetObjectItemCaseSensitive(j.get(), ble ? "pIn" : "cid");
    cJSON* tcid = cJSON_GetObjectItemCaseSensitive(j.get(), ble ? "uid" : "tcid");
    cJSON* msgId = cJSON_GetObjectItemCaseSensitive(j.get(), "msgId");
    if (!pack || !i || (!ble && (!cid || !tcid)) || (lan && !msgId) || (ble && !cid)) {
      KAVO_LOGW("pack packet have not complete!\n");
      return std::nullopt;
    }
    if (!ble && (!cJSON_IsString(cid) || !cJSON_IsString(tcid))) {
      KAVO_LOGW("Wrong type of cid or tcid in the pack!\n");
      return std::nullopt;
    }
    // Sound limits on what the network hands us.
    if (!cJSON_IsString(pack) || !cJSON_IsNumber(i) || (msgId && !cJSON_IsNumber(msgId)) ||
        (!ble && (strlen(cid->valuestring) > 16 || strlen(tcid->valuestring) > 16)) ||
        !base64_text(pack->valuestring)) {
      KAVO_LOGW("pack packet fields are malformed!\n");
      return std::nullopt;
    }
    if (!ble) {
      if (home_mac == cid->valuestring) {
        KAVO_LOGW("This is a package for myself!\n");
        return std::nullopt;
      }
      if (tcid->valuestring[0] && home_mac != tcid->valuestring) {
        KAVO_LOGW("This package is not for the host!\n");
        return std::nullopt;
      }
      e.cid = cid->valuestring;
      e.tcid = tcid->valuestring;
    }
    if (msgId && link != SOCKET_CONNECT_TYPE_MQTT) {
      // Out of range saturates, as the board's conversion does; a plain cast
      // would be undefined.
      double v = msgId->valuedouble;
      e.msgId = v > 0 ? (v < 4294967295.0 ? uint32_t(v) : 4294967295u) : 0;
      e.has_msgId = true;
    }
    e.key_type = i->valueint;
    e.text = pack->valuestring;
  }
  if (e.text.empty()) {
    KAVO_LOGW("packet is null form app\n");
    return std::nullopt;
  }
  return e;
}

std::string build_reply(const Reply& r, connect_type_t link) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "pack");
  cJSON_AddNumberToObject(j.get(), "i", r.rsp_key);
  if (link == SOCKET_CONNECT_TYPE_BLE) {
    cJSON_AddNumberToObject(j.get(), "pIn", 1);
    cJSON_AddNumberToObject(j.get(), "uid", 0);
  } else {
    cJSON_AddStringToObject(j.get(), "cid", r.cid.c_str());
    cJSON_AddStringToObject(j.get(), "tcid", r.tcid.c_str());
    cJSON_AddNumberToObject(j.get(), "msgId", r.msgId);
  }
  cJSON_AddStringToObject(j.get(), "pack", r.pack.c_str());
  if (r.enNet) cJSON_AddNumberToObject(j.get(), "enNet", *r.enNet);
  if (!r.extras_json.empty()) {
    if (cJSON* x = cJSON_Parse(r.extras_json.c_str())) cJSON_AddItemToObject(j.get(), "extras", x);
  }
  return json_print(j.get(), false);
}

}  // namespace kavo::request
