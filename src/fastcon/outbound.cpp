// Events the mesh service sends up the local bus: device status, the online
// lists, panel scenes, pairing, scene locks and scene results.
#include <cstring>
#include <unordered_map>

#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "fastcon/bus_internal.h"
#include "fastcon/hooks.h"
#include "model/mid_config.h"

using namespace kavo;
using namespace kavo::fastcon;

namespace {

// The envelope of every event but the device status: payload for the hub and
// the device (empty strings for none), package from the hub.
int publish_event(const char* topic, const char* sub, const char* mid, cJSON* obj) {
  // The hub MAC is read once and names the sender in both the payload and the package around it.
  const std::string hub = hub_mac();
  // Null sub or mid become empty strings. A failed assembly returns -1 before anything is
  // published.
  JsonPtr payload(event_msg_payload_aseemble(hub.c_str(), sub ? sub : "", mid ? mid : "", obj));
  if (!payload) return -1;
  // The payload is printed compactly and handed to the package as text. A reader therefore has to
  // parse the package's data string a second time to reach obj.
  std::string text = json_print(payload.get(), false);
  JsonPtr pkg(event_msg_package_aseemble(hub.c_str(), 0, "", 0, text.c_str()));
  if (!pkg) return -1;
  std::string out = json_print(pkg.get(), false);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]publish %s: %s\n\r", topic, text.c_str());
  // The publisher's own return value is passed back. A -1 from this function otherwise comes only
  // from the assembly steps.
  return mqtt_event_publish(topic, out.c_str(), int(out.size()), 0);
}

// One status object sealed for the device and published on its topic. The
// status bridge and the core open an "i" 0 package from a registered device
// with that device's key; the home key stands in for a device without one.
int publish_status(const std::string& id, cJSON* obj) {
  // The status is printed once. That same plain text is logged and then sealed, so the log shows
  // the object before encryption.
  std::string text = json_print(obj, false);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]status %s: %s\n\r", id.c_str(), text.c_str());
  std::string key;
  // A registered device's key is used only when its first byte is non-zero. An unknown id or an
  // empty key falls back to the home key.
  if (auto dev = registry::get(id.c_str()); dev && dev->key[0]) key = dev->key;
  if (key.empty()) key = product_get_home_key();
  // If sealing fails, an error is logged and nothing is published.
  auto cipher = codec::packet_encrypt(key, text);
  if (!cipher) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]fastcon_status is error!\n\r");
    return -1;
  }
  // The package is addressed to the device id and carries the sealed text. Its "i" field is then
  // overwritten with 0, whatever the assembler put there.
  JsonPtr pkg(event_msg_package_aseemble(id.c_str(), 2, "", 0, cipher->c_str()));
  if (!pkg) return -1;
  cJSON_ReplaceItemInObjectCaseSensitive(pkg.get(), "i", cJSON_CreateNumber(0));
  std::string out = json_print(pkg.get(), false);
  // The home MAC is read at call time. For example, id "A1B2C3D4E5F6" publishes on
  // "/jsonStatus/<home mac>/A1B2C3D4E5F6".
  std::string topic = "/jsonStatus/" + home_mac_now() + "/" + id;
  return mqtt_event_publish(topic.c_str(), out.c_str(), int(out.size()), 0);
}

// Builds the shared result body. With with_req false the reqId key is left out entirely, and a
// null row publishes with an empty device MAC and mid.
int result_event(const char* topic, const host_fastcon_devcie_info_t* row, const char* reqId, int code,
                 bool with_req) {
  cJSON* obj = cJSON_CreateObject();
  if (with_req) cJSON_AddStringToObject(obj, "reqId", reqId ? reqId : "");
  cJSON_AddNumberToObject(obj, "r", code);
  return publish_event(topic, row ? row->mac : "", row ? row->mid : "", obj);
}

const char* const kChannels[] = {"Sw1", "Sw2", "Sw3", "Sw4"};

// Maps "Sw1".."Sw4" to 1..4 and anything else, including a non-string item, to 0. For example,
// "Sw3" gives 3.
int channel_of(const cJSON* name) {
  const char* s = cJSON_GetStringValue(name);
  for (int k = 0; s && k < 4; ++k)
    if (strcmp(s, kChannels[k]) == 0) return k + 1;
  return 0;
}

}  // namespace

int fastcon_online_event_send(const host_fastcon_devcie_info_t* rows, int count) {
  // Null rows are accepted only with a count of zero, which publishes both lists empty.
  if (!rows && count > 0) return -2;
  std::unordered_map<std::string, uint8_t> online;  // by the rows' MACs
  // MACs are cut to 12 characters here and at the lookup, so both sides compare the same way. A
  // repeated MAC keeps the state of its first row.
  for (int i = 0; i < count; ++i) online.emplace(std::string(rows[i].mac, strnlen(rows[i].mac, 12)), rows[i].online);
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "t", "connect");
  cJSON* on = cJSON_AddArrayToObject(obj, "onlineSub");
  cJSON* off = cJSON_AddArrayToObject(obj, "offlineSub");
  // Output order follows mesh_devices(). A device missing from rows appears in neither list, and a
  // row whose MAC matches no mesh device is dropped.
  for (const auto& d : mesh_devices()) {
    auto it = online.find(std::string(d->mac, strnlen(d->mac, 12)));
    if (it == online.end()) continue;
    cJSON_AddItemToArray(it->second ? on : off, cJSON_CreateString(d->mac));
  }
  return publish_event("/online", "", "", obj);
}

int fastcon_host_status_event_send(const host_fastcon_devcie_info_t* row, const uint8_t* frame, int len, int) {
  // Frames must be 1 to 100 bytes, so the hex text is at most 200 lower-case characters. The last
  // argument is ignored.
  if (!row || !frame || len <= 0 || len > 100) return -2;
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    hex += kDigits[frame[i] >> 4];
    hex += kDigits[frame[i] & 0x0F];
  }
  JsonPtr in(cJSON_CreateObject());
  cJSON_AddStringToObject(in.get(), "t", "bin");
  cJSON_AddStringToObject(in.get(), "mac", row->mac);
  cJSON_AddStringToObject(in.get(), "atcmd", "AT+MDATA");
  cJSON_AddStringToObject(in.get(), "bin", hex.c_str());
  std::string in_text = json_print(in.get(), false);
  // The converter gets a zeroed 8192-byte buffer. Its last byte is forced to zero afterwards, so
  // the parse below stays bounded even if the converter filled the buffer.
  std::vector<char> out(8192, '\0');
  int n = hex_to_json(row->mid, in_text.c_str(), out.data());
  out.back() = '\0';
  if (n < 1) return -1;
  JsonPtr st(cJSON_ParseWithLength(out.data(), strnlen(out.data(), out.size())));
  if (!cJSON_IsObject(st.get())) return -1;
  cJSON_DeleteItemFromObjectCaseSensitive(st.get(), "t");
  cJSON_AddStringToObject(st.get(), "t", "dat");
  std::string data = json_print(st.get(), false);
  // The registry copy is replaced only when the text fits under KAVO_SUBDEV_DATA_SIZE. A longer
  // text leaves the old data in place but is still logged.
  if (data.size() < KAVO_SUBDEV_DATA_SIZE)
    registry::update(row->mac, [&](kavo_subdev_list_t& d) { d.data = data; });
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]%s data: %s\n\r", row->mac, data.c_str());

  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(st.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(st.get(), "p");
  // Without both arrays the data is cached, but no status is published.
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) return -1;
  if (!is_multi_switch(row->mid)) {
    // A single device keeps opt and p and also gets deep copies of them as cols and dat.
    cJSON_AddItemToObject(st.get(), "cols", cJSON_Duplicate(opt, 1));
    cJSON_AddItemToObject(st.get(), "dat", cJSON_Duplicate(p, 1));
    cJSON_AddStringToObject(st.get(), "mid", row->mid);
    cJSON_AddStringToObject(st.get(), "mac", row->mac);
    cJSON_AddNumberToObject(st.get(), "r", 200);
    return publish_status(row->mac, st.get());
  }
  int channels = 0;
  // Counts every channel name anywhere in opt. That count is sent as "num" with each channel.
  for (const cJSON* o = opt->child; o; o = o->next) channels += channel_of(o) ? 1 : 0;
  int rc = 0;
  // Publishes one status per channel. The loop stops at the first opt entry that is not a channel
  // name.
  for (const cJSON* o = opt->child; o; o = o->next) {
    int k = channel_of(o);
    if (!k) break;
    char id[17];
    // The channel id is the first 12 MAC characters, then '0', then the zero-based channel digit.
    // For example, MAC "A1B2C3D4E5F6" with k 2 gives "A1B2C3D4E5F601".
    snprintf(id, sizeof id, "%.12s0%c", row->mac, char('0' + k - 1));
    JsonPtr obj(cJSON_CreateObject());
    cJSON_AddStringToObject(obj.get(), "t", "dat");
    cJSON* cols = cJSON_Duplicate(opt, 1);
    // Each copy gets two extra columns. With opt ["Sw1","Sw2"], the second status appends num 2
    // and currentIndex 2.
    cJSON_AddItemToArray(cols, cJSON_CreateString("num"));
    cJSON_AddItemToArray(cols, cJSON_CreateString("currentIndex"));
    cJSON* dat = cJSON_Duplicate(p, 1);
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(channels));
    cJSON_AddItemToArray(dat, cJSON_CreateNumber(k));
    cJSON_AddItemToObject(obj.get(), "cols", cols);
    cJSON_AddItemToObject(obj.get(), "dat", dat);
    cJSON_AddStringToObject(obj.get(), "mid", row->mid);
    cJSON_AddStringToObject(obj.get(), "mac", id);
    cJSON_AddNumberToObject(obj.get(), "r", 200);
    // A failed channel makes the result -1, but the remaining channels are still published.
    if (publish_status(id, obj.get()) != 0) rc = -1;
  }
  return rc;
}

int fastcon_linkpad_sceneid_send(uint32_t id) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddNumberToObject(obj, "linksceneid", id);
  return publish_event("/linkpad/scenebroadcast", "", "", obj);
}

int fastcon_linkpad2_sceneid_send(uint32_t id) {
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddNumberToObject(obj, "linksceneid", id);
  int rc = publish_event("/linkpad2/scenebroadcast", "", "", obj);
  // Bits 8 to 15 of id select the kind. For example, 0x050300 has kind 3 and passes bits 16 to 23
  // (5) along with it. Ids 1 and 2 are checked first. The query runs whatever the publish
  // returned.
  uint32_t cls = (id >> 8) & 0xFF;
  if (id == 1)
    fastcon_false_whole_device_query(1);
  else if (id == 2)
    fastcon_false_whole_device_query(0);
  else if (cls == 3 || cls == 7)
    fastcon_false_kind_device_query(id, (id >> 16) & 0xFF, int(cls));
  return rc;
}

int fastcon_pair_send(int n) {
  cJSON* obj = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(obj, "opt");
  cJSON* p = cJSON_AddArrayToObject(obj, "p");
  // Only 1 (success) and 0 (fail) fill the arrays. Any other n is logged, and the event still goes
  // out with empty arrays.
  if (n == 0 || n == 1) {
    cJSON_AddItemToArray(opt, cJSON_CreateString("pair"));
    cJSON_AddItemToArray(p, cJSON_CreateString(n == 1 ? "success" : "fail"));
  } else {
    log::fastcon_line(FASTCON_LOG_ERROR, "[FASTCON]Pair number is error!");
  }
  return publish_event("/fastcon/pair", "", "", obj);
}

int fastcon_scene_lock_send(int lock1, int lock2) {
  BusState& b = bus_state();
  int last;
  {
    // The previous lock1 is swapped under the bus mutex, so each caller sees the value stored by
    // the caller before it.
    std::lock_guard lk(b.mu);
    last = b.last_lock1;
    b.last_lock1 = lock1;
  }
  // Publishes only when lock1 falls from non-zero to zero with lock2 also zero. For example, after
  // a stored 1, the call (0,0) sends scenelock 0; a second (0,0) finds 0 stored and only logs.
  if (lock1 != 0 || lock2 != 0 || last == 0) {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]SCENE_LOCK is lock!\n\r");
    return 0;
  }
  cJSON* obj = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(obj, "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock"));
  cJSON* dat = cJSON_AddArrayToObject(obj, "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(0));
  return publish_event("/parameter", "", "", obj);
}

int fastcon_scene_lock3_send(int) {
  // Publishes only while lock 3 is exactly 1, and clears it first, so each setting to 1 yields at
  // most one event.
  if (scene_lock(3) != 1) {
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]SCENE_LOCK is lock!\n\r");
    return 0;
  }
  set_scene_lock(3, 0);
  cJSON* obj = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(obj, "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("scenelock3"));
  cJSON* dat = cJSON_AddArrayToObject(obj, "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(1));
  return publish_event("/scene/lock3", "", "", obj);
}

int fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code) {
  return result_event("scene/resp", row, reqId, code, true);
}

int fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code) {
  // A bind result with code 300 is sent without a reqId key.
  return result_event("scene/bind/resp", row, reqId, code, code != 300);
}

int fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t* row, const char* reqId, int code) {
  return result_event("scene/unbind/resp", row, reqId, code, true);
}
