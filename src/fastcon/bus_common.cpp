// Event bodies (glued objects, the sealed "pack"), and the small lookups the
// handlers share.
#include <cmath>
#include <cstring>

#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "fastcon/bus_internal.h"
#include "fastcon/hooks.h"
#include "model/mid_config.h"
#include "platform/immortal.h"

namespace kavo::fastcon {

// The one BusState of the process, built on the first call; a function-local static is initialised
// once even when several threads make that first call together.
BusState& bus_state() {
  // Never destroyed: the service threads run until exit().
  static platform::Immortal<BusState> s;
  return s.get();
}

std::string hub_mac() { return product_get_host_mac_str(); }
std::string home_mac_now() { return product_get_mac_str(); }

// A null or empty MAC gives no rows without querying. The key keeps at most the first 12
// characters, so a 14-character channel id (12 MAC digits plus two more) selects the same rows as
// the bare MAC.
std::vector<host_fastcon_devcie_info_t> rows_by_mac(const char* mac) {
  std::vector<host_fastcon_devcie_info_t> rows;
  if (!mac || !*mac) return rows;
  char key[13];
  snprintf(key, sizeof key, "%.12s", mac);
  fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", key, &rows);
  return rows;
}

// Only the first devCnt entries of subList are walked, bounded also by the list's size. Null
// entries and devices of other types are skipped.
std::vector<subdev_ref> mesh_devices() {
  kavo_host_info_t host = product_get_host_list();
  std::vector<subdev_ref> out;
  for (size_t i = 0; i < host.subList.size() && i < host.devCnt; ++i)
    if (host.subList[i] && host.subList[i]->dev_type == DEV_TYPE_FASTCON) out.push_back(host.subList[i]);
  return out;
}

// A null mid never matches. The comparison is exact, so a mid with a suffix matches none of the
// list.
bool is_one_of(const char* mid, std::initializer_list<const char*> list) {
  if (!mid) return false;
  for (const char* m : list)
    if (strcmp(mid, m) == 0) return true;
  return false;
}

bool is_light(const char* mid) { return is_one_of(mid, {"70314", "70315", "70361", "70362"}); }
bool is_curtain(const char* mid) { return is_one_of(mid, {"80501", "70711", "70713"}); }
bool is_multi_switch(const char* mid) { return is_one_of(mid, {"80401", "70721", "70726"}); }

// The room list ends at the first room with an empty name. A match gives that room's sId, and an
// unknown id is taken as already short. Either way a value above 255 gives -1, e.g. a room with
// sId 300 gives -1 and an unlisted id 12 gives 12.
int room_short_number(uint32_t room_id) {
  if (room_id == 0) return 0;
  kavo_host_info_t host = product_get_host_list();
  for (const auto& r : host.roomlist) {
    if (!r.name[0]) break;
    if (r.id == room_id) return r.sId <= 255 ? int(r.sId) : -1;
  }
  return room_id <= 255 ? int(room_id) : -1;
}

// A device matches when its roomId equals the short number itself or the registry id that number
// maps to. A mapped id of 0 is ignored, so it never matches devices whose roomId is 0.
bool in_room(const kavo_subdev_list_t& d, uint32_t room) {
  if (room == 0) return true;
  uint32_t id = product_get_roomId_form_rooomlist(uint8_t(room));
  return d.roomId == room || (id != 0 && d.roomId == id);
}

std::string translate(const char* mid, const std::string& in) {
  // The plug-in is told no size; this is far more than any command needs.
  std::vector<char> out(8192, '\0');
  int n = json_to_hex(mid, in.c_str(), out.data());
  if (n < 1) return {};
  // The last byte is forced to 0 and the length is capped at both n and the buffer. A count larger
  // than what was written, or a missing terminator, therefore stays inside the buffer; e.g. n = 20
  // with 10 characters written gives those 10.
  out.back() = '\0';
  return std::string(out.data(), strnlen(out.data(), std::min(size_t(n), out.size() - 1)));
}

}  // namespace kavo::fastcon

using namespace kavo;
using namespace kavo::fastcon;

// ---- event bodies ----

std::vector<std::string_view> get_adhesion_json(std::string_view text, size_t max) {
  std::vector<std::string_view> out;
  // Text beyond kMaxJsonText is never scanned, even when the view is longer.
  size_t i = 0, n = std::min(text.size(), kMaxJsonText);
  while (i < n && out.size() < max) {
    while (i < n && text[i] != '{') ++i;
    if (i >= n) break;
    size_t start = i;
    int depth = 0;
    bool in_string = false, done = false;
    // Braces are counted only outside strings. For example, {"a":"}"}{"b":1} gives two views,
    // because the brace inside the quotes does not close the first object.
    for (; i < n; ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\')
          ++i;  // the escaped character never ends the string
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        out.push_back(text.substr(start, i - start + 1));
        // Scanning resumes just after the closing brace, so the next search starts with the
        // following object.
        ++i;
        done = true;
        break;
      }
    }
    if (!done) break;  // an unbalanced tail is not an object
  }
  return out;
}

// The value is copied with truncation to size-1 characters plus the terminator. A missing or
// non-string member gives 0 and leaves buf untouched.
int kavo_cJSON_Get_String(const cJSON* obj, const char* key, char* buf, size_t size) {
  if (!obj || !key || !buf || size == 0) return 0;
  const char* s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, key));
  if (!s) return 0;
  snprintf(buf, size, "%s", s);
  return 1;
}

// Non-numbers, NaN, infinities and values outside the int range are refused before the conversion.
// Fractions are cut toward zero, so 3.9 gives 3 and -2.5 gives -2.
int kavo_cJSON_Get_Int(const cJSON* obj, const char* key, int* out) {
  if (!obj || !key || !out) return 0;
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < -2147483648.0 ||
      v->valuedouble > 2147483647.0)
    return 0;
  *out = int(v->valuedouble);
  return 1;
}

namespace {

bool json_on() { return fastcon_debug_get().word & FASTCON_LOG_JSON; }

// The object of an event text, or null (logged).
JsonPtr parse_event(std::string_view text, const char* func) {
  // Text over kMaxJsonText is not parsed at all. A parse that yields an array, string or number
  // counts as a failure, just like a syntax error.
  JsonPtr j(text.size() <= kMaxJsonText ? cJSON_ParseWithLength(text.data(), text.size()) : nullptr);
  if (!cJSON_IsObject(j.get())) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FA_CJSON][%s]cJSON_Parse error!\n\r", func);
    return nullptr;
  }
  return j;
}

// The pack is decrypted first and the plain text must parse to an object; a failed decryption or
// any other JSON value gives null.
JsonPtr open_pack(const std::string& key, const char* pack) {
  auto plain = codec::packet_decrypt(key, pack);
  if (!plain) return nullptr;
  JsonPtr j(cJSON_ParseWithLength(plain->data(), plain->size()));
  return cJSON_IsObject(j.get()) ? std::move(j) : nullptr;
}

}  // namespace

JsonPtr kavo::fastcon::event_pack_get(std::string_view text) {
  const char* func = "fastcon_event_pack_get";
  JsonPtr ev = parse_event(text, func);
  if (!ev) return nullptr;
  // Responses are dropped silently; only real parse or pack failures are logged.
  if (cJSON_GetObjectItemCaseSensitive(ev.get(), "r")) return nullptr;  // a response
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(ev.get(), "pack"));
  if (!pack) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FA_CJSON][%s]get [pack] string error!\n\r", func);
    return nullptr;
  }
  JsonPtr plain = open_pack(product_get_random_key(), pack);
  if (!plain) {
    if (json_on()) log::fastcon_line(FASTCON_LOG_JSON, "[FA_CJSON][%s]cjson parse [pack] error!\n\r", func);
    return nullptr;
  }
  return plain;
}

JsonPtr kavo::fastcon::request_event_pack_get(std::string_view text, std::string* tcid_out) {
  const char* func = "fastcon_request_event_pack_get";
  JsonPtr ev = parse_event(text, func);
  if (!ev) return nullptr;
  if (cJSON_GetObjectItemCaseSensitive(ev.get(), "r")) return nullptr;
  const char* tcid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(ev.get(), "tcid"));
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(ev.get(), "pack"));
  if (!tcid || !pack) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FA_CJSON][%s]get [pack] request string error!\n\r", func);
    return nullptr;
  }
  // Requests for devices of other links share the topic.
  if (rows_by_mac(tcid).empty()) {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]%.12s is not a mesh device\n\r", tcid);
    return nullptr;
  }
  // The tcid is handed out once the table check passes, before any decryption, so a caller may see
  // it filled while null is returned.
  if (tcid_out) *tcid_out = tcid;
  JsonPtr plain = open_pack(product_get_home_key(), pack);
  if (!plain) {
    // The command path seals a request with the device's own key, which is
    // the home key for every mesh device the app registers.
    if (auto dev = registry::get(tcid); dev && dev->key[0]) plain = open_pack(dev->key, pack);
  }
  if (!plain) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FA_CJSON][%s]cjson request parse [pack] error!\n\r", func);
    return nullptr;
  }
  return plain;
}

JsonPtr fastcon_event_pack_get(const char* text) {
  // The length scan stops one past the limit. An overlong text thus becomes a view that
  // parse_event rejects, without the whole string being read.
  return text ? event_pack_get(std::string_view(text, strnlen(text, kMaxJsonText + 1))) : nullptr;
}

JsonPtr fastcon_request_event_pack_get(const char* text) {
  return text ? request_event_pack_get(std::string_view(text, strnlen(text, kMaxJsonText + 1))) : nullptr;
}
