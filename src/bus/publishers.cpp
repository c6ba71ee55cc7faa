// The publishers that read the device registry or the identity record, the
// sub-device publications of even_dev_ctrl_publish, the heartbeat answer and
// the select queries of retained events.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/event_broker.h"
#include "bus/event_msg.h"
#include "bus/publish.h"
#include "bus/publish_internal.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/timer.h"
#include "platform/clock.h"

using namespace kavo;

namespace {

// kavo_event_select makes at most kSelectTries attempts and sleeps kSelectRetryMs after each
// failed one except the last, so a select that keeps failing gives up after four sleeps, about 2
// s.
constexpr int kSelectTries = 5;
constexpr int kSelectRetryMs = 500;

// A device identifier that can stand as one topic segment: a wildcard or a
// slash in a published topic would be refused by the broker or land elsewhere.
bool mac_segment_ok(const char* mac) {
  if (!mac) return false;
  // strnlen stops at 17, so an overlong id is refused without scanning all of it, and strpbrk only
  // runs on ids of 1 to 16 characters; for example "AB12/x" and "" are both refused.
  size_t n = strnlen(mac, 17);
  return n > 0 && n <= 16 && !strpbrk(mac, "/+#");
}

// Sender id of a device publication: the home MAC for the home itself.
std::string cid_for(const char* dev_mac) {
  std::string home = product_get_mac_str();
  // The home MAC is returned only when dev_mac is non-null, the home MAC is non-empty and the two
  // are equal; every other case, a null dev_mac included, yields the host MAC string.
  return dev_mac && !home.empty() && home == dev_mac ? home : product_get_host_mac_str();
}

// The body is printed compact and wrapped in an envelope with cid as sender and tcid as target,
// then handed to publish_package with the topic and retain flag; the caller keeps ownership of
// body, and an empty print stops before any envelope is built.
int publish_bare(const std::string& topic, const std::string& cid, const char* tcid, const cJSON* body, int retain) {
  std::string text = json_print(body, false);
  if (text.empty()) {
    MQ_LOG("pload json is null\n");
    return -1;
  }
  cJSON* pkg = event_msg_package_aseemble(cid.c_str(), 0, tcid, 0, text.c_str());
  if (!pkg) {
    MQ_LOG("msg_json json is null\n");
    return -1;
  }
  return bus::publish_package(topic.c_str(), pkg, retain);
}

// Takes ownership of body.
int publish_payload(const std::string& topic, const std::string& cid, const char* tcid, const char* mac,
                    const char* sub, const char* mid, cJSON* body, int retain) {
  // The JsonPtr frees the assembled payload on return, after publish_bare has printed it.
  JsonPtr payload(event_msg_payload_aseemble(mac, sub, mid, body));
  if (!payload) {
    MQ_LOG("pload json is null\n");
    return -1;
  }
  return publish_bare(topic, cid, tcid, payload.get(), retain);
}

// The device's status object: the "jsonStatus" member of its status text
// when there is one, else the whole text. Null when the text is no object.
struct Status {
  // root owns the parse tree and obj points into it, so obj is usable only while its Status lives;
  // returning a Status by value moves the JsonPtr, and the tree's nodes stay where they are.
  JsonPtr root;
  const cJSON* obj = nullptr;
};
Status status_of(const kavo_subdev_list_t& dev) {
  Status s;
  if (dev.data.empty()) {
    MQ_LOG("dev_info->data is NULL!\n");
    return s;
  }
  // For {"jsonStatus":{"opt":[..],"p":[..]}} obj becomes the inner object; for
  // {"cols":[..],"dat":[..]} it is the root. A text that fails to parse leaves root null, so both
  // object tests fail and obj ends null.
  s.root.reset(cJSON_Parse(dev.data.c_str()));
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(s.root.get(), "jsonStatus");
  s.obj = cJSON_IsObject(inner) ? inner : s.root.get();
  if (!cJSON_IsObject(s.obj)) {
    MQ_LOG("dev_info->data parse is fail!\n");
    s.obj = nullptr;
  }
  return s;
}

// A deep copy, so items added to a new body belong to it alone and are not freed along with the
// status tree held in root.
cJSON* dup(const cJSON* j) { return cJSON_Duplicate(j, 1); }

const cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k); }

int publish_status(const kavo_subdev_list_t& dev) {
  Status st = status_of(dev);
  if (!st.obj) return -1;
  const cJSON* opt = item(st.obj, "opt");
  // Two status layouts are accepted: an "opt"/"p" pair, or a "cols"/"dat" pair. When "opt" is
  // present, the values are taken from "p" even if "dat" also exists.
  const cJSON* cols = opt ? opt : item(st.obj, "cols");
  const cJSON* dat = opt ? item(st.obj, "p") : item(st.obj, "dat");
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    MQ_LOG("cols or dat json is null\n");
    return -1;
  }
  // The published body is {"cols":[..],"dat":[..],"r":200,"t":"dat","mid":..,"mac":..}, whichever
  // layout the status used.
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddItemToObject(body.get(), "cols", dup(cols));
  cJSON_AddItemToObject(body.get(), "dat", dup(dat));
  cJSON_AddNumberToObject(body.get(), "r", 200);
  cJSON_AddStringToObject(body.get(), "t", "dat");
  cJSON_AddStringToObject(body.get(), "mid", dev.mid);
  cJSON_AddStringToObject(body.get(), "mac", dev.mac);
  // For example, home "H1" and device "D7" give "/jsonStatus/H1/D7".
  std::string topic = "/jsonStatus/" + product_get_mac_str() + "/" + dev.mac;
  return publish_bare(topic, cid_for(dev.mac), dev.mac, body.get(), 0);
}

int publish_ctrl(const kavo_subdev_list_t& dev) {
  if (dev.binCmd.empty()) {
    MQ_LOG("dev_info->binCmd is NULL!\n");
    return -1;
  }
  // Parsing and reprinting compact normalises the pending command before encryption; a command
  // that is not valid JSON stops here.
  JsonPtr cmd(cJSON_Parse(dev.binCmd.c_str()));
  if (!cmd) {
    MQ_LOG("plaintext_json parse is fail!\n");
    return -1;
  }
  std::string text = json_print(cmd.get(), false);
  // Sealed with the device's own key; choose_key on the receiving side opens "/jsonRequest"
  // envelopes with the key of the device that tcid names.
  auto enc = codec::packet_encrypt(dev.key, text);
  if (!enc) {
    MQ_LOG("aes encrypt fail,pack is %s,random_key is %s\n", text.c_str(), dev.key);
    return -1;
  }
  cJSON* pkg = event_msg_package_aseemble(cid_for(dev.mac).c_str(), 2, dev.mac, 0, enc->c_str());
  if (!pkg) return -1;
  std::string topic = "/jsonRequest/" + product_get_mac_str() + "/" + dev.mac;
  return bus::publish_package(topic.c_str(), pkg, 0);
}

int publish_calculation(const kavo_subdev_list_t& dev) {
  // Only these status names are forwarded; any other opt entry is dropped.
  static const char* const kNames[] = {"PVGenedPwt", "PSSGoCPwt",  "PVPwtGen",
                                       "PSSPwtGen",  "PSSPwtCons", "QuantityElectricity"};
  Status st = status_of(dev);
  if (!st.obj) return -1;
  const cJSON* opt = item(st.obj, "opt");
  const cJSON* p = item(st.obj, "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    MQ_LOG("opt or  p json is NULL\n");
    return -1;
  }
  JsonPtr cols(cJSON_CreateArray()), dat(cJSON_CreateArray());
  const cJSON* v = p->child;
  // opt and p are walked in lockstep, and the walk stops at the end of the shorter one. Example:
  // opt ["PVPwtGen","Temp","PSSPwtGen"] with p [12,30] gives cols ["PVPwtGen"] and dat [12],
  // because the third name has no value.
  for (const cJSON* n = opt->child; n && v; n = n->next, v = v->next) {
    const char* name = cJSON_GetStringValue(n);
    // A name that is not a string, or a value that is neither string nor number, skips the pair
    // without shifting the pairing of later entries.
    if (!name || !(cJSON_IsString(v) || cJSON_IsNumber(v))) continue;
    for (const char* want : kNames)
      if (!strcmp(name, want)) {
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
        cJSON_AddItemToArray(dat.get(), dup(v));
        break;
      }
  }
  if (!cols->child) {
    MQ_LOG("%s has no calculation status\n", dev.mac);
    return -1;
  }
  // The body stays a raw pointer because publish_payload takes ownership of it; release() moves
  // both arrays into body, so their JsonPtrs no longer free them.
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "dat");
  cJSON_AddItemToObject(body, "cols", cols.release());
  cJSON_AddItemToObject(body, "dat", dat.release());
  std::string home = product_get_mac_str();
  // The topic has no leading slash; the payload's mac field carries the home MAC, its sub field
  // the device MAC and its mid field the device's mid.
  return publish_payload(std::string("calculationstatus/") + dev.mac, cid_for(dev.mac), dev.mac, home.c_str(),
                         dev.mac, dev.mid, body, 0);
}

// Unlike publish_status, only the "opt"/"p" layout is accepted here, and both arrays are copied
// whole, without the filtering of publish_calculation.
int publish_status_mqtt(const kavo_subdev_list_t& dev) {
  Status st = status_of(dev);
  if (!st.obj) return -1;
  const cJSON* opt = item(st.obj, "opt");
  const cJSON* p = item(st.obj, "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    MQ_LOG("opt or  p json is NULL\n");
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "t", "dat");
  cJSON_AddItemToObject(body.get(), "cols", dup(opt));
  cJSON_AddItemToObject(body.get(), "dat", dup(p));
  std::string home = product_get_mac_str();
  // The hub's own record reports as the home itself.
  std::string topic = dev.dev_type == DEV_TYPE_HOST && home == dev.mac ? "/jsonStatus/" + home
                                                                        : "/jsonStatus/" + home + "/" + dev.mac;
  return publish_bare(topic, cid_for(dev.mac), dev.mac, body.get(), 0);
}

// One registered device per call, shared snapshot of the whole list.
template <typename Fn>
void for_each_device(Fn fn) {
  // The host list is fetched by value once per call, and fn sees that copy's entries; null entries
  // are skipped.
  kavo_host_info_t host = product_get_host_list();
  for (auto& d : host.subList)
    if (d) fn(*d);
}

// Devices the cloud's checks concern: neither untyped nor the mini-app, nor the home.
bool checked_device(const kavo_subdev_list_t& d, const std::string& home) {
  // Home is compared against the device MAC, so the home's own record is excluded even when it is
  // typed.
  return d.dev_type != DEV_TYPE_NONE && d.dev_type != DEV_TYPE_MINIPRO && home != d.mac;
}

int publish_type0(const char* topic, const cJSON* body, int retain) {
  std::string text = json_print(body, false);
  // The cast picks the overload whose sender parameter is a C string, with a null sender and null
  // target.
  return event_type_0_publish(topic, static_cast<const char*>(nullptr), nullptr, nullptr, text.c_str(), retain);
}

struct RoomSetPending {
  // mu guards macs, the MACs queued by event_room_set_delay_publish until a flush.
  std::mutex mu;
  std::vector<std::string> macs;
};
RoomSetPending& room_set_pending() {
  static auto* p = new RoomSetPending;  // never destroyed: callers may run during exit
  return *p;
}

}  // namespace

// The MAC is validated here once, before any of the four builders puts it into a topic.
int even_dev_ctrl_publish(const kavo_subdev_list_t* dev, uds_type_t pub_type) {
  if (!dev) {
    MQ_LOG("dev is null\n");
    return -1;
  }
  if (!mac_segment_ok(dev->mac)) {
    MQ_LOG("dev mac '%.16s' is illegal\n", dev->mac);
    return -1;
  }
  switch (pub_type) {
    case UDS_TYPE_STATUS: return publish_status(*dev);
    case UDS_TYPE_CTRL: return publish_ctrl(*dev);
    case UDS_TYPE_CALCULATIONSTATUS: return publish_calculation(*dev);
    case UDS_TYPE_STATUS_MQTT: return publish_status_mqtt(*dev);
    default: MQ_LOG("pub_type %d isn't a device publication\n", int(pub_type)); return -1;
  }
}

// What text holds depends on pub_type: a device MAC for UDS_TYPE_DELETEDEVINFO, a JSON document
// for the two timer types.
int even_dev_ctrl_publish(const char* text, uds_type_t pub_type) {
  if (!text) {
    MQ_LOG("dev is null\n");
    return -1;
  }
  std::string home = product_get_mac_str();
  if (pub_type == UDS_TYPE_DELETEDEVINFO) {
    if (!mac_segment_ok(text)) {
      MQ_LOG("dev mac '%.16s' is illegal\n", text);
      return -1;
    }
    // 64 bytes hold the fixed part plus a MAC of at most 16 characters, the most mac_segment_ok
    // lets through.
    char topic[64];
    snprintf(topic, sizeof topic, "/%s/%s", "/notice", text);
    // The notice carries an empty object, empty tcid, sub and mid, and the home MAC as its mac
    // field.
    return publish_payload(topic, cid_for(text), "", home.c_str(), "", "", cJSON_CreateObject(), 0);
  }
  if (pub_type != UDS_TYPE_TIMER_BROACSAST && pub_type != UDS_TYPE_TIMERINFO) {
    MQ_LOG("pub_type %d isn't a text publication\n", int(pub_type));
    return -1;
  }
  // The length is checked before parsing; a text longer than kMaxJsonText is refused as if it had
  // failed to parse.
  cJSON* body = strlen(text) <= kMaxJsonText ? cJSON_Parse(text) : nullptr;
  if (!body) {
    MQ_LOG("the broadcast text cjson parse fail!!!!!!!!!!!!!\n");
    return -1;
  }
  bool info = pub_type == UDS_TYPE_TIMERINFO;
  // For home "H1": "TimerInfo/H1", retained, or "TimerBroadcast/H1", not retained.
  // cid_for(nullptr) always yields the host MAC.
  std::string topic = (info ? "TimerInfo/" : "TimerBroadcast/") + home;
  return publish_payload(topic, cid_for(nullptr), "", home.c_str(), "", "", body, info ? 1 : 0);
}

int event_host_onlinesub_publish(void) {
  std::string home = product_get_mac_str(), list;
  for_each_device([&](const kavo_subdev_list_t& d) {
    if (!d.online || !checked_device(d, home)) return;
    // Online devices that pass checked_device are joined with '|', for example "A1|B2"; with none
    // of them the list stays empty.
    if (!list.empty()) list += '|';
    list += d.mac;
  });
  // The list goes out as a JSON string, quotes included, for example "\"A1|B2\"".
  JsonPtr s(cJSON_CreateString(list.c_str()));
  std::string text = json_print(s.get(), false);
  return event_type_0_publish("/onlineSub", static_cast<const char*>(nullptr), "", nullptr, text.c_str(), 0);
}

int event_room_set_publish(const char* submid, const char* submac, uint32_t roomId) {
  if (!submid || !submac) {
    MQ_LOG("submid or  submac is null\n");
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "mac", product_get_mac_str().c_str());
  cJSON_AddStringToObject(body.get(), "subMac", submac);
  cJSON_AddStringToObject(body.get(), "mid", submid);
  cJSON_AddNumberToObject(body.get(), "roomid", roomId);
  // The sender is the host MAC and the target the sub-device MAC; the body's mac field is the home
  // MAC.
  return publish_bare("room/set", product_get_host_mac_str(), submac, body.get(), 0);
}

// submac queues a device, and send_now flushes the queue; one call may do both, queuing first and
// then flushing.
int event_room_set_delay_publish(const char* submac, int send_now) {
  auto& pending = room_set_pending();
  int rc = 0;
  if (submac) {
    if (!registry::get(submac)) {
      MQ_LOG("%.16s sub device is not exist!\n", submac);
      rc = -1;
    } else {
      std::lock_guard lk(pending.mu);
      bool known = false;
      // The duplicate check is linear over the queued MACs; a MAC already queued is not added
      // twice.
      for (auto& m : pending.macs) known = known || m == submac;
      // Once KAVO_SUBDEV_MAX MACs are queued, further ones are ignored without an error.
      if (!known && pending.macs.size() < KAVO_SUBDEV_MAX) pending.macs.emplace_back(submac);
    }
  } else if (!send_now) {
    MQ_LOG("submac is null\n");
    return -1;
  }
  if (!send_now) return rc;
  std::vector<std::string> macs;
  {
    std::lock_guard lk(pending.mu);
    // swap empties the pending list under the lock; publishing then runs unlocked, so other
    // callers can queue meanwhile for the next flush.
    macs.swap(pending.macs);
  }
  if (macs.empty()) {
    MQ_LOG("nothing data to send!\n");
    return -1;
  }
  // In a flush the result reflects the publishes alone, so an unknown submac given in the same
  // call no longer turns it into -1.
  rc = 0;
  for (auto& m : macs) {
    auto dev = registry::get(m.c_str());
    // A device removed from the registry since it was queued is skipped without counting as a
    // failure.
    if (dev && event_room_set_publish(dev->mid, dev->mac, dev->roomId) != 0) rc = -1;
  }
  return rc;
}

int event_room_set_mqtt_event(const char* submac, uint32_t roomId) {
  if (!mac_segment_ok(submac)) {
    MQ_LOG("submac is null or illegal\n");
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  // The body is {"type":1,"action":0,"detail":{"subMac":..,"roomid":..}}, published on
  // "/notice/<submac>".
  cJSON_AddNumberToObject(body.get(), "type", 1);
  cJSON_AddNumberToObject(body.get(), "action", 0);
  cJSON* detail = cJSON_AddObjectToObject(body.get(), "detail");
  cJSON_AddStringToObject(detail, "subMac", submac);
  cJSON_AddNumberToObject(detail, "roomid", roomId);
  return publish_bare(std::string("/notice/") + submac, product_get_host_mac_str(), submac, body.get(), 0);
}

static int room_list_publish(const std::string& topic, const char* roomlist) {
  // A null roomlist or one that is not valid JSON gives -1; the parsed value is embedded as JSON,
  // not as a string.
  JsonPtr list(roomlist ? cJSON_Parse(roomlist) : nullptr);
  if (!list) {
    MQ_LOG("create json failed\n");
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "t", "roomList");
  cJSON_AddItemToObject(body.get(), "roomList", list.release());
  // Room lists are retained, unlike most bodies here.
  return publish_type0(topic.c_str(), body.get(), 1);
}

int event_roomListInfo_publish(const char* roomlist) {
  return room_list_publish("roominfo/" + product_get_mac_str(), roomlist);
}

int event_roomInfoHttp_publish(const char* roomlist) {
  return room_list_publish("roomInfoHttp/" + product_get_mac_str(), roomlist);
}

int event_switch_bind_publish(const cJSON* json_plain) {
  if (!json_plain) {
    MQ_LOG("json_payload is null\n");
    return -1;
  }
  std::string text = json_print(json_plain, false);
  // The caller's JSON is printed compact and published as it stands; it is neither copied nor
  // freed.
  return event_type_0_publish("switchBindRes", static_cast<const char*>(nullptr), "", nullptr, text.c_str(), 0);
}

int event_device_event_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, const char* event) {
  if (!dev || !subdev || !mac_segment_ok(subdev->mac)) {
    MQ_LOG("topic or subdev is null\n");
    return -1;
  }
  // Parsing and reprinting rejects an event that is not valid JSON and sends it compact.
  JsonPtr ev(event ? cJSON_Parse(event) : nullptr);
  if (!ev) {
    MQ_LOG("event_cjson is null\n");
    return -1;
  }
  std::string topic = std::string("device/event/") + subdev->mac;
  // Retained, and sent through the overload that takes the device and sub-device records.
  return event_type_0_publish(topic.c_str(), dev, subdev, json_print(ev.get(), false).c_str(), 1);
}

static int devinfo_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, int isnewly,
                           const std::string* topic, int retain) {
  // Every device-information publisher below passes through here, so a null subdev or an unusable
  // MAC is refused and logged before event_type_7_publish; a null topic is passed on when the
  // caller gives none.
  if (!subdev || !mac_segment_ok(subdev->mac)) {
    MQ_LOG("topic or subdev is null\n");
    return -1;
  }
  return event_type_7_publish(dev, subdev, isnewly, topic ? topic->c_str() : nullptr, retain);
}

int event_sub_devinfo_publish(const kavo_subdev_list_t* subdev, int isnewly) {
  return devinfo_publish(nullptr, subdev, isnewly, nullptr, 1);
}

int event_pub_http_devinfo_publish(const kavo_subdev_list_t* subdev, int isnewly) {
  // A null subdev goes to devinfo_publish only to be refused and logged there.
  if (!subdev) return devinfo_publish(nullptr, subdev, isnewly, nullptr, 1);
  // For example "devInfoHttp/H1/D7", retained.
  std::string topic = "devInfoHttp/" + product_get_mac_str() + "/" + subdev->mac;
  return devinfo_publish(nullptr, subdev, isnewly, &topic, 1);
}

int event_host_devinfo_publish(void) {
  // The hub's own record is built from the identity getters; each snprintf cuts its value to the
  // size of its field.
  kavo_subdev_list_t hub;
  snprintf(hub.mac, sizeof hub.mac, "%s", product_get_host_mac_str().c_str());
  snprintf(hub.mid, sizeof hub.mid, "%s", product_get_mid_str().c_str());
  hub.macId = 0;
  hub.dev_type = DEV_TYPE_HOST;
  hub.roomId = 0;
  snprintf(hub.hid, sizeof hub.hid, "%s", product_get_hid().c_str());
  snprintf(hub.ver, sizeof hub.ver, "%s", product_get_protocol_ver().c_str());
  snprintf(hub.vender, sizeof hub.vender, "%s", product_get_hidver().c_str());
  snprintf(hub.key, sizeof hub.key, "%s", product_get_random_key().c_str());
  snprintf(hub.name, sizeof hub.name, "%s", product_get_product_name().c_str());
  // Published as newly added and not retained, unlike the sub-device records.
  return devinfo_publish(nullptr, &hub, 1, nullptr, 0);
}

int event_virtual_devinfo_publish(const kavo_subdev_list_t* subdev) {
  return devinfo_publish(nullptr, subdev, 1, nullptr, 0);
}

int event_opDevices_info_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, int devType,
                                 int isNewly) {
  if (!subdev) return devinfo_publish(dev, subdev, isNewly, nullptr, 1);
  std::string topic;
  // devType alone chooses the topic; for "opDevices" the sub-device MAC is appended as the last
  // segment.
  if (devType == DEV_TYPE_OPGATEWAY)
    topic = "opGateway/subInfo";
  else if (devType == DEV_TYPE_OPDEV)
    topic = std::string("opDevices/subInfo/") + subdev->mac;
  else {
    MQ_LOG("devType %d has no sub information\n", devType);
    return -1;
  }
  return devinfo_publish(dev, subdev, isNewly, &topic, 1);
}

int event_syncAckHttp_devListPush_publish(const kavo_subdev_list_t* subdev, int isnewly) {
  // Not retained, like the hub's record.
  if (!subdev) return devinfo_publish(nullptr, subdev, isnewly, nullptr, 0);
  std::string topic = std::string("syncAckHttp/") + subdev->mac;
  return devinfo_publish(nullptr, subdev, isnewly, &topic, 0);
}

int event_syncAckHttp_subdev_info_publish(const kavo_subdev_info_t* info, int isnewly) {
  if (!info) {
    MQ_LOG("topic or subdev is null\n");
    return -1;
  }
  kavo_subdev_list_t rec;
  // Each precision also bounds how many characters are read from the info field.
  snprintf(rec.mac, sizeof rec.mac, "%.16s", info->mac);
  snprintf(rec.mid, sizeof rec.mid, "%.8s", info->mid);
  rec.macId = info->macId;
  rec.dev_type = info->dev_type;
  rec.roomId = info->roomId;
  snprintf(rec.hid, sizeof rec.hid, "%.39s", info->hid);
  snprintf(rec.ver, sizeof rec.ver, "%.15s", info->ver);
  snprintf(rec.vender, sizeof rec.vender, "%.15s", info->vender);
  snprintf(rec.key, sizeof rec.key, "%.16s", info->key);
  snprintf(rec.name, sizeof rec.name, "%.127s", info->name);
  return event_syncAckHttp_devListPush_publish(&rec, isnewly);
}

int event_syncAckHttp_send(int isRegisterList, kavo_subdev_info_list_t* list, int type) {
  int rc = 0;
  if (isRegisterList) {
    std::vector<subdev_ref> devs;
    // With isRegisterList the source is the host list: devices not yet registered with the server
    // whose type passes product_dev_type_isPaired, which returns 0 for a match. The references are
    // collected first and published afterwards.
    for (auto& d : product_get_host_list().subList)
      if (d && d->f_register != SERVER_REGISTERED && product_dev_type_isPaired(d->dev_type, type, d->mid) == 0)
        devs.push_back(d);
    for (auto& d : devs)
      if (event_syncAckHttp_devListPush_publish(d.get(), 1) != 0) rc = -1;
    return rc;
  }
  if (!list) {
    MQ_LOG("list is null\n");
    return -1;
  }
  std::vector<kavo_subdev_info_t> entries;
  {
    // The entries are copied under the list's lock, bounded by both subdev_count and the vector's
    // size, and published after the lock is released.
    std::lock_guard lk(list->lock);
    for (uint32_t i = 0; i < list->subdev_count && i < list->subdev_info.size(); ++i)
      if (auto& e = list->subdev_info[i]) entries.push_back(*e);
  }
  for (auto& e : entries) {
    if (product_dev_type_isPaired(e.dev_type, type, e.mid) != 0) continue;
    auto reg = registry::get(e.mac);
    // A device the registry already shows as registered with the server is skipped.
    if (reg && reg->f_register == SERVER_REGISTERED) continue;
    // One failed publish makes the result -1, but the remaining entries are still sent.
    if (event_syncAckHttp_subdev_info_publish(&e, 1) != 0) rc = -1;
  }
  return rc;
}

int event_sub_subdev_status_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev) {
  if (!dev || !subdev) {
    MQ_LOG("topic or subdev is null\n");
    return -1;
  }
  // The sub-device's status text is forwarded unparsed.
  return event_type_0_publish("lock/status", dev, subdev, subdev->data.c_str(), 0);
}

int event_scene_rsp_publish(const kavo_subdev_list_t* subdev, int isfail) {
  if (!subdev) {
    MQ_LOG("topic or subdev is null\n");
    return -1;
  }
  // An unparsable binCmd gives a null tree; the lookup on null yields null, so this also ends in
  // the missing-reqId refusal.
  JsonPtr cmd(cJSON_Parse(subdev->binCmd.c_str()));
  const cJSON* req = item(cmd.get(), "reqId");
  if (!req) {
    MQ_LOG("%s pending command has no reqId\n", subdev->mac);
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddItemToObject(body.get(), "reqId", dup(req));
  // The answer echoes the request's reqId with r 500 on failure and 200 otherwise.
  cJSON_AddNumberToObject(body.get(), "r", isfail ? 500 : 200);
  std::string text = json_print(body.get(), false);
  return event_type_0_publish("scene/resp", nullptr, subdev, text.c_str(), 0);
}

int event_update_roomId_publish(const cJSON* json) {
  if (!json) {
    MQ_LOG("json_payload is null\n");
    return -1;
  }
  return publish_type0("/updateRoomId", json, 0);
}

int event_failDevHttp_publish(int kind, const char* requestId) {
  // Sorts devices by their online flag alone, with no extra failed list.
  return event_failDevHttp_publish(kind, requestId, {});
}

int event_failDevHttp_publish(int kind, const char* requestId, const std::vector<std::string>& failed) {
  if (!requestId) {
    MQ_LOG("requestId is null\n");
    return -1;
  }
  std::string home = product_get_mac_str();
  JsonPtr online(cJSON_CreateArray()), offline(cJSON_CreateArray());
  for_each_device([&](const kavo_subdev_list_t& d) {
    if (!checked_device(d, home)) return;
    // A device counts as offline when it is offline or named in failed. Example: A online, B
    // offline, C online but in failed gives online [A] and offline [B,C].
    bool bad = !d.online || std::find(failed.begin(), failed.end(), d.mac) != failed.end();
    cJSON_AddItemToArray(bad ? offline.get() : online.get(), cJSON_CreateString(d.mac));
  });
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "t", "CheckRes");
  // With kind set, only the offline list is sent, as "failDev"; the online array is freed by its
  // JsonPtr.
  if (kind) {
    cJSON_AddItemToObject(body.get(), "failDev", offline.release());
  } else {
    cJSON_AddItemToObject(body.get(), "online", online.release());
    cJSON_AddItemToObject(body.get(), "offline", offline.release());
  }
  cJSON_AddStringToObject(body.get(), "requestId", requestId);
  return publish_type0("checkDevAckHttp", body.get(), 0);
}

int event_activationResHttp_send(const char* gnetKey, int r) {
  JsonPtr body(cJSON_CreateObject());
  // A non-empty gnetKey gives an activationResHttp answer with the key and r; without a key, any r
  // other than -1 gives an activationPush.
  if (gnetKey && *gnetKey) {
    cJSON_AddStringToObject(body.get(), "t", "activationResHttp");
    cJSON_AddStringToObject(body.get(), "GnetKey", gnetKey);
    cJSON_AddNumberToObject(body.get(), "r", r);
  } else if (r != -1) {
    cJSON_AddStringToObject(body.get(), "t", "activationPush");
    cJSON_AddNumberToObject(body.get(), "r", r);
  }
  // When neither case applies, an empty object is published.
  return publish_type0("activationResHttp", body.get(), 0);
}

int event_soUpdateRes_publish(int res) {
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "r", res);
  return publish_type0("soUpdateRes", body.get(), 0);
}

int event_hb_handle(const char* payload) {
  // A heartbeat from a LAN device: its cid must be a registered device of type UDP or central
  // controller before it is answered.
  JsonPtr hb(payload ? cJSON_Parse(payload) : nullptr);
  const char* cid = cJSON_GetStringValue(item(hb.get(), "cid"));
  if (!cid) {
    MQ_LOG("payload or cid is null\n");
    return -1;
  }
  auto dev = registry::get(cid);
  if (!mac_segment_ok(cid) || !dev || (dev->dev_type != DEV_TYPE_UDP && dev->dev_type != DEV_TYPE_CENTCTRL)) {
    MQ_LOG("%.16s isn't a registered lan device or central controller\n", cid);
    return -1;
  }
  const cJSON* rssi = item(hb.get(), "RSSI");
  bool has_rssi = cJSON_IsNumber(rssi);
  double v = has_rssi ? rssi->valuedouble : 0;
  // RSSI is clamped to the int32 range and truncated toward zero, so -70.6 becomes -70 and 1e12
  // becomes INT32_MAX. Without a numeric RSSI, the stored value is left alone.
  int32_t level = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
  unsigned long ticks = static_cast<unsigned long>(kavo_get_ticks());
  // The registry record is updated inside the lambda; when update returns false, for example
  // because the device has gone, no answer is sent.
  if (!registry::update(dev->mac, [&](kavo_subdev_list_t& r) {
        r.hb_ticks = ticks;
        if (has_rssi) r.RSSI = level;
      }))
    return -1;
  // The fixed answer is sealed with the device's own key, with the host MAC as sender, and
  // published on "/hbok/<home>/<cid>".
  auto enc = codec::packet_encrypt(dev->key, R"({"t":"hbok"})");
  if (!enc) {
    MQ_LOG("aes encrypt fail,pack is %s,random_key is %s\n", R"({"t":"hbok"})", dev->key);
    return -1;
  }
  cJSON* pkg = event_msg_package_aseemble(product_get_host_mac_str().c_str(), 2, cid, 0, enc->c_str());
  if (!pkg) return -1;
  std::string topic = "/hbok/" + product_get_mac_str() + "/" + cid;
  return bus::publish_package(topic.c_str(), pkg, 0);
}

int publish_cbackup_restart_event(void) {
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "t", "appInfo");
  cJSON* backup = cJSON_AddObjectToObject(body.get(), "cloudBackup");
  cJSON_AddNumberToObject(backup, "cloud_backup_sw", product_get_cloud_backup_sw());
  cJSON_AddStringToObject(backup, "cloud_backup_time", product_get_cloud_backup_timer().c_str());
  cJSON* restart = cJSON_AddObjectToObject(body.get(), "restart");
  cJSON_AddNumberToObject(restart, "restart_timer_sw", product_get_restart_sw());
  cJSON* info = cJSON_AddObjectToObject(restart, "restart_timer_info");
  cJSON_AddNumberToObject(info, "restart_month", product_get_restart_time_info("month"));
  cJSON_AddNumberToObject(info, "restart_day", product_get_restart_time_info("day"));
  cJSON_AddNumberToObject(info, "restart_hour", product_get_restart_time_info("hour"));
  cJSON_AddNumberToObject(info, "restart_min", product_get_restart_time_info("minutes"));
  cJSON_AddNumberToObject(info, "restart_interval", product_get_restart_interval());
  // Retained, so a later subscriber gets the current backup and restart settings.
  return publish_type0("/appInsInfo", body.get(), 1);
}

int publish_groupCtrl_event(const char* cmd) {
  if (!cmd) {
    MQ_LOG("cmd is null\n");
    return -1;
  }
  // The command text is published unparsed and unchecked.
  return event_type_0_publish("/GroupCtrl", static_cast<const char*>(nullptr), nullptr, nullptr, cmd, 0);
}

int cloud_backup_result(int r, const char* fileId) {
  if (!fileId) {
    MQ_LOG("fileId is null\n");
    return -1;
  }
  JsonPtr body(cJSON_CreateObject());
  cJSON_AddNumberToObject(body.get(), "r", r);
  cJSON_AddStringToObject(body.get(), "fileId", fileId);
  cJSON_AddStringToObject(body.get(), "t", "cloudReplaceRes");
  return publish_type0("restore/cloud/result", body.get(), 0);
}

// The second parameter is ignored.
int event_pub_http_deldevinfo_publish(const char* submac, int) {
  if (!mac_segment_ok(submac)) {
    MQ_LOG("submac is null or illegal\n");
    return -1;
  }
  std::string home = product_get_mac_str();
  std::string topic = "delDevInfoHttp/" + home + "/" + submac;
  cJSON* payload = event_msg_payload_aseemble(home.c_str(), submac, "", cJSON_CreateObject());
  // This path builds the full send envelope itself and calls event_publish directly instead of
  // going through publish_package.
  JsonPtr env(payload ? event_msg_send_aseemble(0, topic.c_str(), payload, "host", "data", false) : nullptr);
  if (!env) {
    MQ_LOG("msg_json json is null\n");
    return -1;
  }
  std::string text = json_print(env.get(), false);
  // The package is logged after the publish, whatever its result.
  int rc = event_publish(text.c_str(), text.size());
  MQ_LOG("publish package:%d; %s -->%s\n", int(text.size()), text.c_str(), topic.c_str());
  return rc;
}

JsonPtr kavo_event_select(const char* topic) {
  if (!topic) {
    MQ_LOG("topic is null\n");
    return nullptr;
  }
  JsonPtr answer;
  // An empty or missing answer ends the select at once; an answer that is not JSON, or that
  // carries r == 2, is retried up to kSelectTries times.
  for (int tries = 1;; ++tries) {
    size_t len = 0;
    auto text = event_select("status", topic, &len);
    if (!text || text->empty()) {
      MQ_LOG("select %s got no answer\n", topic);
      return nullptr;
    }
    answer.reset(cJSON_ParseWithLength(text->data(), text->size()));
    const cJSON* r = item(answer.get(), "r");
    bool refused = cJSON_IsNumber(r) && r->valuedouble == 2;
    if (answer && !refused) break;
    if (refused)
      MQ_LOG("subscript fail!\n");
    else
      MQ_LOG("select answer isn't json: %.64s\n", text->c_str());
    if (tries >= kSelectTries) return nullptr;
    platform::sleep_ms(kSelectRetryMs);
  }
  // The expected shape is {"r":..,"data":{"len":<number>,"data":[events]}}; any other shape gives
  // null.
  const cJSON* data = item(answer.get(), "data");
  if (!cJSON_IsObject(data)) {
    MQ_LOG("data json is null!\n");
    return nullptr;
  }
  if (!cJSON_IsNumber(item(data, "len"))) {
    MQ_LOG("len json is null!\n");
    return nullptr;
  }
  const cJSON* events = item(data, "data");
  if (!cJSON_IsArray(events)) {
    MQ_LOG("msg_arr_json json is null!\n");
    return nullptr;
  }
  // A deep copy, so the returned array outlives the answer tree freed on return.
  return JsonPtr(dup(events));
}

int kavo_event_Message_payload_parse(const cJSON* message, const char* topic, std::string* mac, std::string* sub,
                                     std::string* mid, JsonPtr* plaintext) {
  if (!message || !topic) {
    MQ_LOG("message or topic is null\n");
    return -1;
  }
  const char* t = cJSON_GetStringValue(item(message, "topic"));
  // A substring match: target "device/event/" accepts a message whose topic is
  // "device/event/AB12".
  if (!t || !strstr(t, topic)) {
    MQ_LOG("topic unmatched !!! the message topic is %s , which is't target toppic:%s\n", t ? t : "(null)", topic);
    return -1;
  }
  // Kept as Base64 text by the broker; a broker that keeps the object itself is read too.
  const cJSON* raw = item(message, "payload");
  JsonPtr payload;
  if (cJSON_IsString(raw)) {
    // A string payload is decoded as strict Base64 and then parsed; if decoding or parsing fails,
    // payload stays null and the field check below refuses the message.
    auto bytes = codec::base64_decode_strict(raw->valuestring);
    if (bytes) payload.reset(cJSON_ParseWithLength(bytes->data(), bytes->size()));
  } else if (cJSON_IsObject(raw)) {
    payload.reset(dup(raw));
  }
  const cJSON* jmac = item(payload.get(), "mac");
  const cJSON* jsub = item(payload.get(), "sub");
  const cJSON* jmid = item(payload.get(), "mid");
  const cJSON* jplain = item(payload.get(), "plaintext");
  // mac, sub and mid must be strings; plaintext may be of any JSON type.
  if (!cJSON_IsString(jmac) || !cJSON_IsString(jsub) || !cJSON_IsString(jmid) || !jplain) {
    MQ_LOG("mac_json or sub_json or plaintext_json or mid is null!\n");
    return -1;
  }
  // The outputs are written only on success, and each may be null to skip it.
  if (mac) *mac = jmac->valuestring;
  if (sub) *sub = jsub->valuestring;
  if (mid) *mid = jmid->valuestring;
  if (plaintext) plaintext->reset(dup(jplain));
  return 0;
}
