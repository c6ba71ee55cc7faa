// Bus events to mesh frames: one handler per topic of the service's map, the
// translation of a model's command into frames, group control and the
// handlers the core calls directly. Every value from an event is checked
// before it picks an address, a table row or a payload length.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/identity.h"
#include "core/log.h"
#include "fastcon/bus_internal.h"
#include "fastcon/hooks.h"

using namespace kavo;
using namespace kavo::fastcon;

namespace {

constexpr int kSceneMax = 65535;  // the payload library's limit

const cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k); }
const char* str(const cJSON* o, const char* k) { return cJSON_GetStringValue(item(o, k)); }

// A whole number in [lo, hi].
bool int_in(const cJSON* o, const char* k, long lo, long hi, int* out) {
  int v;
  if (!kavo_cJSON_Get_Int(o, k, &v) || v < lo || v > hi) return false;
  if (out) *out = v;
  return true;
}

// The object the sender put its members in: the envelope's "plaintext" when
// there is one, else the decoded object itself.
const cJSON* body_of(const cJSON* decoded) {
  // A non-object "plaintext" (a string, say) is ignored and the decoded object is used as it
  // stands.
  const cJSON* p = item(decoded, "plaintext");
  return cJSON_IsObject(p) ? p : decoded;
}

// A device MAC as the table keys it (12 characters); false for none or one
// longer than a channel id.
bool mac_of(const cJSON* o, std::initializer_list<const char*> keys, char (&out)[13]) {
  // The keys are tried in order and the first non-empty string wins. One longer than 14 characters
  // fails the whole lookup instead of falling through to the next key. A 14-character id is
  // accepted and cut to its first 12.
  for (const char* k : keys) {
    const char* s = str(o, k);
    if (!s || !*s) continue;
    if (strnlen(s, 15) > 14) return false;
    snprintf(out, sizeof out, "%.12s", s);
    return true;
  }
  return false;
}

bool valid_addr(int addr) { return addr > 0 && addr <= 0xFFFF; }

// Every glued object of an event, decoded where it lies in the text.
template <typename Fn>
void for_each_object(const char* text, JsonPtr (*decode)(std::string_view), Fn fn) {
  if (!text) return;
  // Objects that fail to decode are skipped here; the decoders log their own failures. fn sees the
  // good objects in the order they appear in the text.
  for (std::string_view v : get_adhesion_json(text)) {
    JsonPtr j = decode(v);
    if (j) fn(j.get());
  }
}

// A routing command (room, key, scene binding) translated by the model; a
// model without a translation takes it as it is.
std::string routing_translate(const char* mid, const cJSON* cmd) {
  // The command is printed unformatted before translation, and that same text is the fallback when
  // the model has no translation.
  std::string text = json_print(cmd, false);
  std::string out = translate(mid, text);
  if (out.empty()) {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]no translation for %s, routing command kept\n\r", mid);
    return text;
  }
  return out;
}

// A command JSON with "reqId" added, applied to the row.
void apply_with_req(const std::string& cmd, const char* reqId, const host_fastcon_devcie_info_t& row) {
  // A reqId the translation produced is removed first, so the caller's value is the only one. A
  // null reqId leaves the translated command as it is.
  JsonPtr j(cJSON_Parse(cmd.c_str()));
  if (!cJSON_IsObject(j.get())) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]translated command is no object: %s\n\r", cmd.c_str());
    return;
  }
  if (reqId) {
    cJSON_DeleteItemFromObjectCaseSensitive(j.get(), "reqId");
    cJSON_AddStringToObject(j.get(), "reqId", reqId);
  }
  fastcon_cmd_to_at(json_print(j.get(), false).c_str(), &row);
}

// Pairs of a {"cols":[...],"dat":[...]} body.
template <typename Fn>
int table_pairs(const cJSON* decoded, const char* func, Fn fn) {
  // cols and dat are walked in step and stop at the shorter array; a column name that is not a
  // string reaches fn as null. The result is 0 once both arrays exist, even if fn rejects every
  // pair.
  const cJSON* plain = item(decoded, "plaintext");
  if (!cJSON_IsObject(plain)) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]get plaintex error!\n\r", func);
    return -1;
  }
  const cJSON* cols = item(plain, "cols");
  const cJSON* dat = item(plain, "dat");
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]get cols or dat error!\n\r", func);
    return -1;
  }
  const cJSON* v = dat->child;
  for (const cJSON* c = cols->child; c && v; c = c->next, v = v->next) fn(cJSON_GetStringValue(c), v);
  return 0;
}

// ---- control by model ----

void light_effects(const host_fastcon_devcie_info_t& row, const cJSON* opt, const cJSON* p) {
  // opt names the fields and p holds their values at the same positions. Values outside 0..255 are
  // ignored. Speed is required, and a colour gradient wins over a colour-temperature gradient. For
  // example, opt ["Speed","ColorGradient"] with p [10,3] queues a colour frame with effect 3 at
  // speed 10.
  if (cJSON_GetArraySize(opt) < 2) return;
  int speed = -1, gradient = -1, temp = -1;
  const cJSON* v = p ? p->child : nullptr;
  for (const cJSON* o = opt->child; o && v; o = o->next, v = v->next) {
    const char* name = cJSON_GetStringValue(o);
    if (!name || !cJSON_IsNumber(v)) continue;
    int n = v->valueint;
    if (!strcmp(name, "Speed") && n >= 0 && n <= 255) speed = n;
    if (!strcmp(name, "ColorGradient") && n >= 0 && n <= 255) gradient = n;
    if (!strcmp(name, "ColorTempGradient") && n >= 0 && n <= 255) temp = n;
  }
  if (speed < 0 || !valid_addr(row.addr)) return;
  bool sent = false;
  if (gradient >= 0) sent = at_led_color_ctrl_msg_add_queue(uint16_t(row.addr), gradient, uint8_t(speed)) == 0;
  else if (temp >= 0) sent = at_led_temp_ctrl_msg_add_queue(uint16_t(row.addr), temp, uint8_t(speed)) == 0;
  // The follow-up status query is recorded only when a frame was queued.
  if (sent) status_query_after_control(row);
}

// The status a curtain with limit stops would now report.
void curtain_status(int addr, int percent, const host_limit_set_info_t& l) {
  // A status frame is built as if the device had sent it. The address sits in one byte (its low 8
  // bits), the position at offset 12 and the two limit flags last. The frame is then fed to the
  // status handler together with the full address.
  const uint8_t f[19] = {'A', 'T', '+', 'M', 'D', 'A', 'T', 'A', uint8_t(addr), 0x00, 0x90, 0x00,
                         uint8_t(percent), 0x00, 0x00, 0x00, 0x00, l.uplimitsetting, l.lowlimitsetting};
  at_mdata_default_status_msg_recv_addr(f, sizeof f, addr);
}

// Only the first row for the address is used. An empty or failed select gives false and leaves out
// unchanged.
bool limits_of(int addr, host_limit_set_info_t* out) {
  std::vector<host_limit_set_info_t> rows;
  int key = addr;
  if (fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, "LIMITADDR", &key,
                                         &rows) <= 0)
    return false;
  *out = rows.front();
  return true;
}

void roller_shutter(const host_fastcon_devcie_info_t& row, const cJSON* opt, const cJSON* p) {
  if (!valid_addr(row.addr)) return;
  const cJSON* v = p ? p->child : nullptr;
  for (const cJSON* o = opt ? opt->child : nullptr; o && v; o = o->next, v = v->next) {
    const char* name = cJSON_GetStringValue(o);
    if (!name || !cJSON_IsNumber(v)) continue;
    int n = v->valueint;
    // For Limit, 1 sets the upper stop, 2 the lower, 3 clears the upper, 4 the lower and 5 both.
    // No frame is queued here; the device frame comes from the caller's translated command.
    if (!strcmp(name, "Limit") && n >= 1 && n <= 5) {
      host_limit_set_info_t l{uint16_t(row.addr), 0, 0};
      if (!limits_of(row.addr, &l)) {
        // A device without a row gets a new one with only the flag named by 1 or 2 set, so values
        // 3 to 5 insert a row with both flags cleared.
        l = {uint16_t(row.addr), uint8_t(n == 1), uint8_t(n == 2)};
        fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, &l);
      } else {
        if (n == 1) l.uplimitsetting = 1;
        if (n == 2) l.lowlimitsetting = 1;
        if (n == 3 || n == 5) l.uplimitsetting = 0;
        if (n == 4 || n == 5) l.lowlimitsetting = 0;
        fastcon_limit_set_sql_table_update(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, l.addr,
                                           "UPLIMITSET", l.uplimitsetting);
        fastcon_limit_set_sql_table_update(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, l.addr,
                                           "LOWLIMITSET", l.lowlimitsetting);
      }
      // Every Limit value reports position 0 with the flags as they now stand.
      curtain_status(row.addr, 0, l);
    } else if (!strcmp(name, "CurPercent") && n >= 0 && n <= 100) {
      host_limit_set_info_t l{};
      // A position is reported only when both stops are set; otherwise only a log line is written.
      if (limits_of(row.addr, &l) && l.uplimitsetting && l.lowlimitsetting)
        curtain_status(row.addr, n, l);
      else
        log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]The roller shutter control is not equipped with a limit stop!\n\r");
    }
  }
}

void backlight(const host_fastcon_devcie_info_t& row, const cJSON* opt, const cJSON* p) {
  if (!valid_addr(row.addr)) return;
  const cJSON* v = p ? p->child : nullptr;
  // Each "brightness" entry in 0..255 queues its own backlight frame, so a repeated name queues
  // one frame per occurrence.
  for (const cJSON* o = opt ? opt->child : nullptr; o && v; o = o->next, v = v->next) {
    const char* name = cJSON_GetStringValue(o);
    if (name && !strcmp(name, "brightness") && cJSON_IsNumber(v) && v->valueint >= 0 && v->valueint <= 255)
      at_backlight_ctrl_msg_add_queue(uint16_t(row.addr), uint8_t(v->valueint));
  }
}

// ---- deletion ----

int delete_device(const char* mac, const char* func) {
  auto rows = rows_by_mac(mac);
  if (rows.empty()) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
    return -1;
  }
  const auto& r = rows.front();
  if (valid_addr(r.addr)) {
    host_delete_info_t d{uint16_t(r.addr), {}, {}};
    snprintf(d.mac, sizeof d.mac, "%s", r.mac);
    snprintf(d.mid, sizeof d.mid, "%s", r.mid);
    int key = r.addr;
    // Deleting by address before inserting keeps at most one delete record per address.
    fastcon_delete_sql_table_delete(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, "DELETEADDR", &key);
    fastcon_delete_sql_table_insert(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, &d);
    if (!strcmp(r.mid, "80205")) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]delete device is cube\n\r");
      for (int i = 0; i < 3; ++i) at_cube_reset_msg_queue(12345, 15, d.addr);
    } else if (!strcmp(r.mid, "80601")) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]delete device is scene switch\n\r");
      for (int i = 0; i < 3; ++i) at_scene_switch_reset_msg_queue(12345, 15, d.addr);
    } else {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]delete device is not scene switch\n\r");
      for (int i = 0; i < 5; ++i) at_ctrl_reset_msg_add_queue(d.addr);
    }
  }
  fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", r.mac);
  return 0;
}

// ---- scene deletion lists ----

SceneDeleteList* scene_list(uint32_t scene, bool create) {
  auto& lists = bus_state().scene_delete;
  for (auto& l : lists)
    if (l.faSceneid == scene) return &l;
  if (!create) return nullptr;
  if (lists.size() >= kSceneDeleteLists) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]scene delete lists are full, scene %u dropped\n\r", scene);
    return nullptr;
  }
  lists.push_back(SceneDeleteList{scene, "delete", {}});
  return &lists.back();
}

// ---- panel binds ----

int scene_bind(const cJSON* body, const char* default_type, const char* func) {
  // keyid arrives as 1..256 and is shifted to 0..255. The panel address times ten plus the key
  // identifies the binding, e.g. address 12 with key 3 gives 123. With address 6553 the key may be
  // at most 5 (65535), and key 6 is refused.
  int scene, key;
  char mac[13];
  const char* type = str(body, "type");
  if (!type) type = default_type;
  const char* reqId = str(body, "reqId");
  if (!int_in(body, "subSceneID", 1, kSceneMax, &scene) || !mac_of(body, {"subMac", "mac"}, mac) ||
      !int_in(body, "keyid", 1, 256, &key) || !type || (strcmp(type, "bind") && strcmp(type, "unbind")) || !reqId) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]scene bind members missing or out of range\n\r", func);
    return -1;
  }
  key -= 1;  // keys count from 0 on the mesh
  auto rows = rows_by_mac(mac);
  if (rows.empty()) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]sublist do not have this mac!\n\r", func);
    return -1;
  }
  const auto& row = rows.front();
  if (!valid_addr(row.addr) || row.addr * 10 + key > 0xFFFF) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]panel address %d cannot key a binding\n\r", func, row.addr);
    return -1;
  }
  // Only a bind is recorded in the scene table. A record for the same panel and key has its scene
  // id updated; otherwise a new one is inserted.
  if (!strcmp(type, "bind")) {
    host_fastcon_scene_devcie_info_t rec{uint16_t(row.addr * 10 + key), uint16_t(row.addr), uint8_t(scene),
                                         uint8_t(key), {}};
    snprintf(rec.mid, sizeof rec.mid, "%s", row.mid);
    std::vector<host_fastcon_scene_devcie_info_t> found;
    int k = rec.addrkeynum;
    fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, "ADDRKEYNUM", &k, &found);
    bool same = std::any_of(found.begin(), found.end(), [&](const host_fastcon_scene_devcie_info_t& f) {
      return f.keynum == rec.keynum && f.addr == rec.addr;
    });
    if (same)
      fastcon_scene_info_sql_table_update(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, rec.addrkeynum, "SCENEID",
                                          &scene);
    else
      fastcon_scene_info_sql_table_insert(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, &rec);
  }
  // The routing command names the panel by its 12-character MAC and the 0-based key. It is
  // translated by the panel's own model and applied with the request's reqId.
  JsonPtr cmd(cJSON_CreateObject());
  cJSON_AddNumberToObject(cmd.get(), "fasceneid", scene);
  cJSON_AddStringToObject(cmd.get(), "sub", row.mac);
  cJSON_AddNumberToObject(cmd.get(), "keyid", key);
  cJSON_AddStringToObject(cmd.get(), "atcmd", "AT_SCENE");
  cJSON_AddStringToObject(cmd.get(), "type", type);
  apply_with_req(routing_translate(row.mid, cmd.get()), reqId, row);
  return 0;
}

}  // namespace

// ---- translation to frames ----

int fastcon_cmd_to_at(const char* cmd_json, const host_fastcon_devcie_info_t* row) {
  // Null arguments give -2, any rejected command -1, and otherwise the queueing result. The rules
  // are tried in this order: raw bytes, room, scene binding, device binding, scene deletion.
  if (!cmd_json || !row) return -2;
  if (!valid_addr(row->addr)) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]device address %d out of range\n\r", __func__, row->addr);
    return -1;
  }
  JsonPtr j(cJSON_Parse(cmd_json));
  if (!cJSON_IsObject(j.get())) return -1;
  const cJSON* c = j.get();
  const uint16_t addr = uint16_t(row->addr);
  const char* bin = str(c, "bin");
  const char* atcmd = str(c, "atcmd");
  const char* type = str(c, "type");
  const char* reqId = str(c, "reqId");
  int scene = 0, room = 0, key = 0;
  if (bin && atcmd) {
    // bin is hex text whose first byte counts the bytes, itself included. It must have 4 to 100
    // digits, an even number of them, and a count from 2 up to the decoded length. For example,
    // "03AABB" gives the payload AA BB of length 2.
    size_t digits = strlen(bin);
    uint8_t b[50];
    if (digits < 4 || digits > 100 || digits % 2 || !StringToHex(bin, int(digits), b, int(digits / 2)) || b[0] < 2 ||
        b[0] > digits / 2) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[%s]bad command bytes: %.100s\n\r", __func__, bin);
      return -1;
    }
    if (!strcmp(atcmd, "AT+CTRL")) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]AT_CTRL addr is : %d\n\r", addr);
      int rc = at_ctrl_msg_add_queue(addr, b + 1, b[0] - 1);
      // The follow-up status query is recorded whatever the queueing returned.
      status_query_after_control(*row);
      return rc;
    }
    // A raw scene frame needs a reqId and a scene id from 1 to 65535 other than 255; any other
    // command word gives -1.
    if (!strcmp(atcmd, "AT+SCENE") && reqId && int_in(c, "fasceneid", 1, kSceneMax, &scene) && scene != 255)
      return at_scene_msg_add_queue(uint32_t(scene), addr, b + 1, b[0] - 1, reqId);
    return -1;
  }
  // When roomid is present, it decides the rule even if other members look like a binding. A bad
  // value rejects the command instead of falling through.
  if (item(c, "roomid")) {
    if (!int_in(c, "roomid", 0, 255, &room)) return -1;
    if (item(c, "keyid")) {
      if (!int_in(c, "keyid", 0, 255, &key)) return -1;
      return at_roomset_msg_add_queue(uint8_t(room), uint8_t(key), addr);
    }
    return at_other_roomset_msg_add_queue(uint8_t(room), addr);
  }
  if (item(c, "keyid") && type && item(c, "fasceneid") && reqId) {
    if (!int_in(c, "keyid", 0, 255, &key) || !int_in(c, "fasceneid", 1, kSceneMax, &scene)) return -1;
    // Model 70726 gets its own bind frame; every other panel gets the plain scene bind.
    if (!strcmp(type, "bind"))
      return !strcmp(row->mid, "70726") ? at_blswitch_scene_msg_bind_queue(uint32_t(scene), uint8_t(key), addr, reqId)
                                        : at_scene_msg_bind_queue(uint32_t(scene), uint8_t(key), addr, reqId);
    if (!strcmp(type, "unbind")) return at_scene_msg_unbind_queue(uint32_t(scene), uint8_t(key), addr, reqId);
    return -1;
  }
  // keyid, type, addr and devicetype together mean a device bind, with the bound device's address
  // in 0..65535 and its kind in 0..15.
  if (item(c, "keyid") && type && item(c, "addr") && item(c, "devicetype")) {
    int dev = 0, kind = 0;
    if (!int_in(c, "keyid", 0, 255, &key) || !int_in(c, "addr", 0, 0xFFFF, &dev) ||
        !int_in(c, "devicetype", 0, 15, &kind))
      return -1;
    if (!strcmp(type, "bind")) return at_device_msg_bind_queue(uint8_t(key), addr, uint16_t(dev), uint8_t(kind));
    if (!strcmp(type, "unbind")) return at_device_msg_unbind_queue(uint8_t(key), addr, uint16_t(dev), uint8_t(kind));
    return -1;
  }
  if (type && !strcmp(type, "delete") && int_in(c, "fasceneid", 1, kSceneMax, &scene))
    return at_scene_msg_delete_queue(uint32_t(scene), addr);
  return -1;
}

int fastcon_scene_cmd_to_at(const char* cmd_json, const host_fastcon_scene_devcie_info_t* row) {
  if (!cmd_json || !row) return -2;
  JsonPtr j(cJSON_Parse(cmd_json));
  const char* type = str(j.get(), "type");
  const char* reqId = str(j.get(), "reqId");
  int scene;
  // An unparsable command also ends here, because the lookups on a null object give null.
  if (!type || !reqId || !int_in(j.get(), "fasceneid", 1, kSceneMax, &scene) || row->addr == 0) return -1;
  // Panels of these three models get a bind frame to scene 100 on their key, whatever type says.
  // Other panels act only on deleteb, unbinding the key from the given scene.
  if (is_one_of(row->mid, {"70718", "70724", "70725"}))
    return at_scene_msg_bind_queue(100, row->keynum, row->addr, reqId);
  if (!strcmp(type, "deleteb")) return at_scene_msg_unbind_queue(uint32_t(scene), row->keynum, row->addr, reqId);
  return -1;
}

// ---- handlers ----

int fastcon_ctrl_handle(const char*, const char* text) {
  // The topic is not used. The request must name a device in the table, and its pack is opened as
  // request_event_pack_get describes.
  if (!text) return -1;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]recive ctrl event: %s\n\r", text);
  std::string tcid;
  JsonPtr req = request_event_pack_get(std::string_view(text, strnlen(text, kMaxJsonText + 1)), &tcid);
  if (!req) return -1;
  // "jsonCmd" is renamed to "cmd" before the request is translated.
  if (const char* t = str(req.get(), "t"); t && !strcmp(t, "jsonCmd")) {
    if (cJSON_ReplaceItemInObjectCaseSensitive(req.get(), "t", cJSON_CreateString("cmd")))
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]t field updated: jsonCmd -> cmd\n\r");
    else
      log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]failed to update t field\n\r");
  }
  char mac[13];
  // A request that names no device is for the one the envelope names.
  if (!mac_of(req.get(), {"mac", "sub"}, mac)) snprintf(mac, sizeof mac, "%.12s", tcid.c_str());
  auto rows = rows_by_mac(mac);
  if (rows.empty()) return -1;
  const cJSON* opt = item(req.get(), "opt");
  const cJSON* p = item(req.get(), "p");
  // Model-specific extras run for every row, before the generic translation of the whole request.
  if (cJSON_IsArray(opt)) {
    for (const auto& row : rows) {
      if (is_light(row.mid)) light_effects(row, opt, cJSON_IsArray(p) ? p : nullptr);
      else if (!strcmp(row.mid, "70710")) roller_shutter(row, opt, cJSON_IsArray(p) ? p : nullptr);
      else if (is_one_of(row.mid, {"70725", "70726"})) backlight(row, opt, cJSON_IsArray(p) ? p : nullptr);
    }
  }
  std::string plain = json_print(req.get(), false);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]request: %s\n\r", plain.c_str());
  // Only the first row's model translates the request, and only that row is driven.
  std::string cmd = translate(rows.front().mid, plain);
  if (cmd.empty()) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]%s json_to_hex failed\n\r", rows.front().mid);
    return -1;
  }
  // The result of driving the row is not checked; 0 means a translation was produced.
  fastcon_cmd_to_at(cmd.c_str(), &rows.front());
  return 0;
}

int fastcon_device_delete_handle(const char*, const char* text) {
  int rc = -1;
  // The result is 0 when at least one object deleted its device, even if others failed.
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    // The payload names the device in its own "sub"; a bare object may
    // carry it in "sub" or "mac" of its body.
    char mac[13];
    if (!mac_of(j, {"sub"}, mac) && !mac_of(body_of(j), {"sub", "mac"}, mac)) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[%s]delete event names no device\n\r", __func__);
      return;
    }
    if (delete_device(mac, "fastcon_device_delete_handle") == 0) rc = 0;
  });
  return rc;
}

int fastcon_device_applet_delete_handle(const char* mac) {
  // Up to 14 characters are accepted and only the first 12 are kept.
  if (!mac || !*mac || strnlen(mac, 15) > 14) return -1;
  char m[13];
  snprintf(m, sizeof m, "%.12s", mac);
  return delete_device(m, __func__);
}

int fastcon_room_set_handle(const char* mac, const char* mid, int room) {
  // The MAC may have up to 16 characters, but rows are looked up by its first 12.
  if (!mac || !mid || strnlen(mac, 17) > 16) return -1;
  if (strchr(mid, '_')) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]%s mid illegal\n\r", mid);
    return -1;
  }
  if (room < 0 || room > 255) return -1;
  JsonPtr cmd(cJSON_CreateObject());
  cJSON_AddNumberToObject(cmd.get(), "roomid", room);
  cJSON_AddStringToObject(cmd.get(), "sub", mac);
  if (!strcmp(mid, "80401")) {
    // For model 80401, the two digits after the 12-character MAC choose the key, e.g.
    // "aabbccddeeff02" gives keyid 2. Any other character there rejects the call.
    if (strlen(mac) < 14 || mac[12] < '0' || mac[12] > '9' || mac[13] < '0' || mac[13] > '9') return -1;
    cJSON_AddNumberToObject(cmd.get(), "keyid", (mac[12] - '0') * 10 + (mac[13] - '0'));
  }
  cJSON_AddStringToObject(cmd.get(), "atcmd", "AT_CTRL");
  auto rows = rows_by_mac(mac);
  if (rows.empty()) return -1;
  std::string out = routing_translate(mid, cmd.get());
  // The same routing command is applied three times.
  for (int i = 0; i < 3; ++i) fastcon_cmd_to_at(out.c_str(), &rows.front());
  return 0;
}

int fastcon_key_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    // rc ends as the last object's table_pairs result. "matching" starts pairing and reports
    // pairing state 0. "reset" empties the four tables and removes the info database.
    rc = table_pairs(j, "fastcon_key_handle", [&](const char* name, const cJSON* v) {
      if (!name || strcmp(name, "key") != 0) {
        log::fastcon_line(FASTCON_LOG_LOG, "[%s]not a key event\n\r", "fastcon_key_handle");
        return;
      }
      const char* value = cJSON_GetStringValue(v);
      if (value && !strcmp(value, "matching")) {
        at_pairstart_msg_add_queue();
        fastcon_pair_send(0);
      } else if (value && !strcmp(value, "reset")) {
        fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
        fastcon_scene_info_sql_table_delete(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, nullptr, nullptr);
        fastcon_limit_set_sql_table_delete(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, nullptr, nullptr);
        fastcon_delete_sql_table_delete(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, nullptr, nullptr);
        kavo_rm_kavo_info_db();
      } else {
        log::fastcon_line(FASTCON_LOG_LOG, "[%s]not a success value\n\r", "fastcon_key_handle");
      }
    });
  });
  return rc;
}

int fastcon_status_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    // Both "success" and "fail" stop pairing; rc is the last object's table_pairs result.
    rc = table_pairs(j, "fastcon_status_handle", [&](const char* name, const cJSON* v) {
      if (!name || strcmp(name, "matching") != 0) {
        log::fastcon_line(FASTCON_LOG_LOG, "[%s]not a status event\n\r", "fastcon_status_handle");
        return;
      }
      const char* value = cJSON_GetStringValue(v);
      if (value && (!strcmp(value, "success") || !strcmp(value, "fail")))
        at_pairstop_msg_add_queue();
      else
        log::fastcon_line(FASTCON_LOG_LOG, "[%s]not a success status value\n\r", "fastcon_status_handle");
    });
  });
  return rc;
}

int fastcon_scene_delete_handle(const char*, const char* text) {
  // No frame is sent here. Each MAC is recorded once under its scene, and the removals are sent
  // when a scene set ends the update. The result is always 0.
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    const cJSON* body = body_of(j);
    const char* type = str(body, "type");
    int scene;
    char mac[13];
    if (!type || strcmp(type, "delete") != 0) return;
    if (!int_in(body, "subSceneID", 1, kSceneMax, &scene) || !mac_of(body, {"subMac", "mac"}, mac)) return;
    SceneDeleteList* l = scene_list(uint32_t(scene), true);
    if (!l) return;
    if (std::find(l->macs.begin(), l->macs.end(), mac) == l->macs.end()) {
      if (l->macs.size() >= kSceneDeleteItems) return;
      l->macs.emplace_back(mac);
    }
    auto rows = rows_by_mac(mac);
    if (!rows.empty() && is_multi_switch(rows.front().mid))
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]%s leaves scene %d (LAN scene service not told)\n\r", mac, scene);
  });
  return 0;
}

int fastcon_scene_set_handle(const char*, const char* text) {
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    const cJSON* body = body_of(j);
    const char* type = str(body, "type");
    if (type && !strcmp(type, "delete")) return;
    int scene;
    if (!int_in(body, "subSceneID", 1, kSceneMax, &scene)) return;
    char mac[13] = {};
    bool named = mac_of(body, {"subMac", "mac"}, mac);
    auto rows = named ? rows_by_mac(mac) : std::vector<host_fastcon_devcie_info_t>{};
    // With no device, only scene 255 or 250 acts: it marks the end of a scene update.
    if (rows.empty()) {
      if (scene != 255 && scene != 250) return;
      // The end of a scene update: what is still pending leaves its scene.
      at_bigscene_msg_add_queue(uint32_t(scene));
      // The lists are moved out and cleared first, so the next update starts empty whatever the
      // sends do.
      auto lists = std::move(bus_state().scene_delete);
      bus_state().scene_delete.clear();
      for (const auto& l : lists) {
        JsonPtr del(cJSON_CreateObject());
        cJSON_AddStringToObject(del.get(), "type", "delete");
        cJSON_AddNumberToObject(del.get(), "fasceneid", l.faSceneid);
        std::string d = json_print(del.get(), false);
        for (const auto& m : l.macs) {
          auto r = rows_by_mac(m.c_str());
          if (!r.empty()) fastcon_cmd_to_at(d.c_str(), &r.front());
        }
      }
      return;
    }
    const cJSON* c = item(body, "cmd");
    // cmd may come as JSON text or as an object; either way a private copy is edited, so the event
    // is left unchanged.
    JsonPtr cmd(cJSON_IsString(c) ? cJSON_Parse(c->valuestring) : cJSON_Duplicate(c, 1));
    const char* reqId = str(body, "reqId");
    if (!cJSON_IsObject(cmd.get()) || !reqId) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]scene set without cmd or reqId\n\r");
      return;
    }
    // Any sub in the command is replaced by the 12-character MAC, so it names the table's device.
    cJSON_DeleteItemFromObjectCaseSensitive(cmd.get(), "sub");
    cJSON_AddStringToObject(cmd.get(), "sub", mac);
    cJSON_AddStringToObject(cmd.get(), "atcmd", "AT+SCENE");
    cJSON_AddNumberToObject(cmd.get(), "fasceneid", scene);
    std::string out = translate(rows.front().mid, json_print(cmd.get(), false));
    if (out.empty()) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]%s json_to_hex failed\n\r", rows.front().mid);
      return;
    }
    apply_with_req(out, reqId, rows.front());
    // A device set again in the scene leaves that scene's pending deletions, so the end of the
    // update does not remove it.
    if (SceneDeleteList* l = scene_list(uint32_t(scene), false)) {
      auto it = std::find(l->macs.begin(), l->macs.end(), mac);
      if (it != l->macs.end()) {
        l->macs.erase(it);
        log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]delete delete_scene_mac:%s,num[%d]\n\r", mac, int(l->macs.size()));
      }
    }
  });
  return 0;
}

int fastcon_scene_deleteb_handle(const char*, const char* text) {
  // Every panel bound to the scene gets an unbind. The device the body names, if any, also gets a
  // scene delete frame.
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    const cJSON* body = body_of(j);
    int scene;
    const char* reqId = str(body, "reqId");
    if (!int_in(body, "subSceneID", 1, kSceneMax, &scene) || !reqId) return;
    std::vector<host_fastcon_scene_devcie_info_t> panels;
    fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, "SCENEID", &scene, &panels);
    JsonPtr cmd(cJSON_CreateObject());
    cJSON_AddStringToObject(cmd.get(), "type", "deleteb");
    cJSON_AddNumberToObject(cmd.get(), "fasceneid", scene);
    cJSON_AddStringToObject(cmd.get(), "reqId", reqId);
    std::string text_cmd = json_print(cmd.get(), false);
    for (const auto& p : panels) fastcon_scene_cmd_to_at(text_cmd.c_str(), &p);
    char mac[13];
    if (mac_of(body, {"subMac", "mac"}, mac)) {
      auto rows = rows_by_mac(mac);
      if (!rows.empty() && valid_addr(rows.front().addr))
        at_scene_msg_delete_queue(uint32_t(scene), uint16_t(rows.front().addr));
    }
  });
  return 0;
}

int fastcon_scene_bind_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get,
                  [&](const cJSON* j) { rc = scene_bind(body_of(j), nullptr, "fastcon_scene_bind_handle"); });
  return rc;
}

int fastcon_scene_unbind_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get,
                  [&](const cJSON* j) { rc = scene_bind(body_of(j), "unbind", "fastcon_scene_unbind_handle"); });
  return rc;
}

int fastcon_scene_ctrl_handle(const char*, const char* text) {
  int rc = -1;
  // Each valid scene id is queued, stored as the linkpad2 scene, has its one-second flag timer
  // armed and is reported on the bus.
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    int scene;
    if (!int_in(body_of(j), "subSceneID", 1, kSceneMax, &scene)) return;
    at_scene_ctrl_msg_add_queue(uint32_t(scene));
    set_scene_linkpad2_status(scene);
    linkpad2_send_flag_list();
    fastcon_linkpad2_sceneid_send(uint32_t(scene));
    rc = 0;
  });
  return rc;
}

int fastcon_scene_lock_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    // Lock 1 takes the value. Setting it to 1 reports both locks, with lock 2 as it now stands.
    rc = table_pairs(j, "fastcon_scene_lock_handle", [](const char* name, const cJSON* v) {
      if (!name || strcmp(name, "scenelock") != 0 || !cJSON_IsNumber(v)) return;
      set_scene_lock(1, v->valueint);
      if (v->valueint == 1) fastcon_scene_lock_send(1, scene_lock(2));
    });
  });
  return rc;
}

int fastcon_scene2_lock_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    // Any column name is taken as lock 2's value. Clearing it reports both locks, with lock 1 as
    // it now stands.
    rc = table_pairs(j, "fastcon_scene2_lock_handle", [](const char*, const cJSON* v) {
      if (!cJSON_IsNumber(v)) return;
      set_scene_lock(2, v->valueint);
      if (v->valueint == 0) fastcon_scene_lock_send(scene_lock(1), 0);
    });
  });
  return rc;
}

int fastcon_query_device_handle(const char*, const char* text) {
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    const char* mac = str(body_of(j), "mac");
    if (!mac) return;
    if (!strcmp(mac, "0")) {
      // At most one whole offline query per five minutes.
      if (timers_1s().Cycle_Query_Time != 0) return;
      timer_start_1s(&tm_1s_t::Cycle_Query_Time, 300);
      fastcon_whole_offline_device_query();
      return;
    }
    if (strnlen(mac, 15) > 14) return;
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon_single_device_query[%s]\n\r", mac);
    auto rows = rows_by_mac(mac);
    // Every row of the device is queried.
    if (!rows.empty()) fastcon_part_device_query(rows.data(), int(rows.size()));
  });
  return 0;
}

int fastcon_device_bind_handle(const char*, const char* text) {
  int rc = -1;
  for_each_object(text, event_pack_get, [&](const cJSON* j) {
    const cJSON* body = body_of(j);
    char panel[13];
    const char* type = str(body, "type");
    int key, kind, dev = -1;
    if (!mac_of(body, {"subMac"}, panel) || !type || !int_in(body, "keyid", 0, 255, &key) ||
        !int_in(body, "devicetype", 0, 15, &kind))
      return;
    char mac[13];
    // The bound device is given by addr (1..65535) or, failing that, found by its MAC. Without
    // either, dev stays -1 and the object is skipped.
    if (!int_in(body, "addr", 1, 0xFFFF, &dev) && mac_of(body, {"mac"}, mac)) {
      auto d = rows_by_mac(mac);
      if (!d.empty()) dev = d.front().addr;
    }
    auto rows = rows_by_mac(panel);
    if (rows.empty() || !valid_addr(dev)) return;
    JsonPtr cmd(cJSON_CreateObject());
    cJSON_AddStringToObject(cmd.get(), "sub", panel);
    cJSON_AddNumberToObject(cmd.get(), "keyid", key);
    cJSON_AddStringToObject(cmd.get(), "type", type);
    cJSON_AddNumberToObject(cmd.get(), "addr", dev);
    cJSON_AddNumberToObject(cmd.get(), "devicetype", kind);
    // A missing reqId leaves the translated command without one added.
    apply_with_req(routing_translate(rows.front().mid, cmd.get()), str(body, "reqId"), rows.front());
    rc = 0;
  });
  return rc;
}

// ---- group control and scenes ----

void sapp_new_device_list(void) {
  // The new-device flag stays set while a 62-second timer runs.
  set_sapp_new_device_add(1);
  timer_start_1s(&tm_1s_t::Sapp_New_Device_Time, 62);
}

void linkpad2_send_flag_list(void) { timer_start_1s(&tm_1s_t::Scene_Status_Flag_Time, 1); }

int kavo_fastcon_scene_broadcast(uint32_t scene_id) {
  // The linkpad2 status and the bus event go out for any id; the mesh frame only for ids from 1 to
  // 65535.
  set_scene_linkpad2_status(int(scene_id));
  linkpad2_send_flag_list();
  if (scene_id >= 1 && scene_id <= uint32_t(kSceneMax))
    at_scene_ctrl_msg_add_queue(scene_id);
  else
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]scene 0x%x has no mesh frame\n\r", scene_id);
  return fastcon_linkpad2_sceneid_send(scene_id);
}

int three_parties_curtain_group_ctrl(uint32_t room, int percent) {
  if (percent < 0 || percent > 100) return -1;
  std::unordered_set<int> done;
  for (const auto& d : mesh_devices()) {
    if (!is_one_of(d->mid, {"70710", "70711", "70713"}) || !in_room(*d, room)) continue;
    // The frame names the device by one byte.
    if (d->macId <= 0 || d->macId > 255 || done.size() >= 255 || !done.insert(d->macId).second) continue;
    // Model 70713 gets flag 1, the other curtain models 0.
    at_three_parties_curtain_group_ctrl_msg_add_queue(uint8_t(d->macId), uint8_t(percent),
                                                      strcmp(d->mid, "70713") == 0 ? 1 : 0);
    host_limit_set_info_t l{};
    if (limits_of(d->macId, &l) && l.uplimitsetting && l.lowlimitsetting)
      curtain_status(d->macId, percent, l);
    else
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]The room curtain group ctrl is not equipped with a limit stop!\n\r");
  }
  // The result is 0 even when no curtain matched.
  return 0;
}

int fastcon_device_all_ctrl(uint32_t room, int power, int dev_type, int lum, int color_temp, int percent) {
  log::fastcon_line(FASTCON_LOG_LOG,
                    "[FASTCON]fastcon_device_all_ctrl: Room_ID %d,  Pow %d, DevType %d, Lum %d, ColorTemp %d, "
                    "CurPercent %d\n\r",
                    int(room), power, dev_type, lum, color_temp, percent);
  if (room > 255) return -1;
  if (dev_type == 7) {
    // A power command opens (on) or closes (off) the curtains.
    if (power == 0 || power == 1) percent = power ? 100 : 0;
    if (percent < 0 || percent > 100) return -1;
    // Curtains use scene id 1792 plus the percent, e.g. 50 gives 1842. A power command first sets
    // percent to 100 or 0.
    at_scene_ctrl_msg_add_queue(uint32_t(1792 + percent));
    fastcon_led_false_kind_device_query(percent, room, 7, power, 0, 0);
    return three_parties_curtain_group_ctrl(room, percent);
  }
  if (dev_type != 8) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]fastcon_device_all_ctrl DevType is error: %d\n\r", dev_type);
    return -1;
  }
  switch (power) {
    case 0:
    case 1: {
      const uint8_t b = power ? 0x80 : 0x00;
      at_fastcon_all_ctrl_msg_add_queue(uint8_t(room), &b, 1);
      fastcon_led_false_kind_device_query(0, room, 8, power, 0, 0);
      return 0;
    }
    case 2: {
      // Brightness 0..100 is scaled to 0..127, e.g. 50 gives 63.
      const uint8_t b = uint8_t(std::clamp(lum, 0, 100) * 127 / 100);
      at_fastcon_all_ctrl_msg_add_queue(uint8_t(room), &b, 1);
      fastcon_led_false_kind_device_query(0, room, 8, 2, b, 0);
      return 0;
    }
    case 3: {
      int t = std::clamp(color_temp, 2700, 5000);
      // Colour temperature 2700..5000 maps to c in 0..255, e.g. 2700 gives 0, 5000 gives 255 and
      // 4000 gives 144. The two channels are then 111 and 144.
      int c = std::clamp((t * 255 - 688500) / 2300, 0, 255);
      const uint8_t b[6] = {0x80, 0x00, 0x00, 0x00, uint8_t(255 - c), uint8_t(c)};
      at_fastcon_all_ctrl_msg_add_queue(uint8_t(room), b, 6);
      fastcon_led_false_kind_device_query(0, room, 8, 3, 0, c);
      return 0;
    }
    default: return -1;
  }
}
