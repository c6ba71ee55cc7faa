/*
 * Validates a received packet envelope for the link it came on, and writes the reply envelope as
 * text. A packet whose "t" is not the string "pack" passes whole as plain text with no key. A
 * "pack" packet must carry the members its link needs. Sender and target are checked against the
 * home MAC, and the Base64 "pack" becomes the envelope's text. build_reply emits the members in a
 * fixed order with cJSON's escaping, so the output matches cJSON's printing without building a
 * tree.
 */
#include "cloud/envelope.h"

#include <charconv>
#include <cstdio>

#include <cjson/cJSON.h>

#include <cstring>

#include "core/codec.h"
#include "core/log.h"
#include "core/packet_key.h"
#include "core/util.h"

namespace kavo::request {
namespace {

// The length must be a multiple of 4, and '=' may appear only in the last two places. For example
// "QQ==" passes, but "Q=QQ" fails because its '=' sits at index 1. The empty string passes here
// and is rejected later as empty text.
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
  // A non-string "t" also counts as plain, so the whole received text becomes the envelope's text.
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "pack") != 0) {
    e.key_type = AES_KEY_TYPE_NONE;
    e.text.assign(data);
  } else {
    const bool ble = link == SOCKET_CONNECT_TYPE_BLE;
    const bool lan = link == SOCKET_CONNECT_TYPE_TCP || link == SOCKET_CONNECT_TYPE_UDP;
    cJSON* pack = cJSON_GetObjectItemCaseSensitive(j.get(), "pack");
    cJSON* i = cJSON_GetObjectItemCaseSensitive(j.get(), "i");
    cJSON* cid = cJSON_GetObjectItemCaseSensitive(j.get(), ble ? "pIn" : "cid");
    cJSON* tcid = cJSON_GetObjectItemCaseSensitive(j.get(), ble ? "uid" : "tcid");
    cJSON* msgId = cJSON_GetObjectItemCaseSensitive(j.get(), "msgId");
    // "pack" and "i" are always required. Non-BLE links also need "cid" and "tcid", TCP and UDP
    // need "msgId", and BLE needs "pIn" but not "uid".
    if (!pack || !i || (!ble && (!cid || !tcid)) || (lan && !msgId) || (ble && !cid)) {
      KAVO_LOGW("pack packet have not complete!\n");
      return std::nullopt;
    }
    if (!ble && (!cJSON_IsString(cid) || !cJSON_IsString(tcid))) {
      KAVO_LOGW("Wrong type of cid or tcid in the pack!\n");
      return std::nullopt;
    }
    // Sound limits on what the network hands us. "i" needs none: whatever
    // it holds names a key (codec::packet_key_type).
    const bool msgId_used = msgId && link != SOCKET_CONNECT_TYPE_MQTT;
    if (!cJSON_IsString(pack) || (msgId && !cJSON_IsNumber(msgId)) ||
        (msgId_used && !codec::json_uint32(msgId, &e.msgId)) ||
        (!ble && (strlen(cid->valuestring) > 16 || strlen(tcid->valuestring) > 16)) ||
        !base64_text(pack->valuestring)) {
      KAVO_LOGW("pack packet fields are malformed!\n");
      return std::nullopt;
    }
    if (!ble) {
      // A packet whose sender is the hub itself is dropped. An empty "tcid" is accepted as
      // addressed to anyone, while any other "tcid" must equal the home MAC.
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
    e.has_msgId = msgId_used;
    e.key_type = codec::packet_key_type(i);
    e.text = pack->valuestring;
  }
  // This catches "pack":"", which passes the Base64 check.
  if (e.text.empty()) {
    KAVO_LOGW("packet is null form app\n");
    return std::nullopt;
  }
  return e;
}

namespace {

// A JSON string as cJSON prints it: quotes, backslash and control characters escaped.
void append_json_string(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void append_member(std::string& out, const char* name) {
  // This requires that out already starts with '{'. A size of 1 means no member has been written
  // yet, so the first member gets no comma.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void append_number(std::string& out, const char* name, long long v) {
  append_member(out, name);
  // 24 bytes hold any long long, which needs at most 20 characters including the sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Written directly rather than through a cJSON tree: every reply goes through
// here, and the text is exactly what cJSON would print for these members.
std::string build_reply(const Reply& r, connect_type_t link) {
  std::string out;
  // The 96 extra bytes cover member names and punctuation. Escaping can still make the text grow
  // past this.
  out.reserve(r.pack.size() + r.cid.size() + r.tcid.size() + r.extras_json.size() + 96);
  out += '{';
  append_member(out, "t");
  out += "\"pack\"";
  append_number(out, "i", r.rsp_key);
  if (link == SOCKET_CONNECT_TYPE_BLE) {
    // BLE replies carry the fixed values pIn 1 and uid 0, and they have no msgId.
    append_number(out, "pIn", 1);
    append_number(out, "uid", 0);
  } else {
    append_member(out, "cid");
    append_json_string(out, r.cid);
    append_member(out, "tcid");
    append_json_string(out, r.tcid);
    append_number(out, "msgId", r.msgId);
  }
  append_member(out, "pack");
  append_json_string(out, r.pack);
  if (r.enNet) append_number(out, "enNet", *r.enNet);
  if (!r.extras_json.empty()) {
    // Extras that do not parse as JSON are left out silently. Those that do parse are reprinted
    // compactly.
    if (JsonPtr x{cJSON_Parse(r.extras_json.c_str())}) {
      append_member(out, "extras");
      out += json_print(x.get(), false);
    }
  }
  out += '}';
  return out;
}

}  // namespace kavo::request
