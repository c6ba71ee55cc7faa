/*
 * Builds the outer package of local events and publishes it on the local bus, and bridges device
 * status from the local bus to the cloud queues. Publishers assemble a body and wrap it with
 * event_msg_payload_aseemble. They print the result, then event_msg_package_aseemble encrypts it
 * with a key chosen by i, and publish_package sends the package and frees it. The bridge,
 * mqtt_event_callback, decrypts a status package with its sender's key, renames its fields,
 * re-encrypts it with the home key and queues it for the cloud. A device lookup, registered at
 * start-up and guarded by a mutex, supplies sub-device keys and their LAN flag.
 */
#include "bus/publish.h"

#include <cstring>
#include <mutex>

#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/publish_internal.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/packet_key.h"

namespace kavo::bus {
namespace {

// Guards g_lookup. lookup runs the function while holding this non-recursive mutex, so the
// function must not call set_device_lookup or device_lookup_set.
std::mutex g_lookup_mu;
DeviceLookup g_lookup;

std::optional<DeviceKeyInfo> lookup(const std::string& mac) {
  std::lock_guard lk(g_lookup_mu);
  // Until a lookup is registered, every device that is neither home nor hub is treated as unknown.
  return g_lookup ? g_lookup(mac) : std::nullopt;
}

std::string host_key() {
  std::string k = host_randomkey();
  // Falls back to the product random key when the host has no random key.
  return k.empty() ? product_get_random_key() : k;
}

cJSON* string_array(const char* s) {
  cJSON* a = cJSON_CreateArray();
  cJSON_AddItemToArray(a, cJSON_CreateString(s));
  return a;
}

}  // namespace

// Takes ownership of package and deletes it on every path. If printing gives empty text, it
// returns -1 without publishing; otherwise it returns mqtt_event_publish's code.
int publish_package(const char* topic, cJSON* package, int retain) {
  std::string text = json_print(package, false);
  cJSON_Delete(package);
  if (text.empty()) return -1;
  int rc = mqtt_event_publish(topic, text.c_str(), int(text.size()), retain);
  MQ_LOG("publish package:%d; %s -->%s\n", int(text.size()), text.c_str(), topic);
  return rc;
}

bool device_lookup_set() {
  std::lock_guard lk(g_lookup_mu);
  return bool(g_lookup);
}

void set_device_lookup(DeviceLookup l) {
  std::lock_guard lk(g_lookup_mu);
  g_lookup = std::move(l);
}

}  // namespace kavo::bus

using namespace kavo;

cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack) {
  if (!pack) return nullptr;
  std::string packed;
  // i picks the key. 1 uses the default key. 0 uses the home key when cid is non-empty and equals
  // the home MAC, and the host key otherwise. 2 copies pack unencrypted. Any other i returns null.
  if (i == 0 || i == 1) {
    std::string key;
    if (i == 1)
      key = product_get_default_key();
    else if (cid && product_get_mac_str() == cid && *cid)
      key = product_get_home_key();
    else
      key = bus::host_key();
    auto enc = codec::packet_encrypt(key, pack);
    if (!enc) {
      MQ_LOG("aes encrypt fail,pack is %s,random_key is %s\n", pack, key.c_str());
      return nullptr;
    }
    MQ_LOG("aes encrypt successfully,pack is %s,random_key is %s\n", enc->c_str(), key.c_str());
    packed = *enc;
  } else if (i == 2) {
    packed = pack;
  } else {
    MQ_LOG("i value input is error %d\n", i);
    return nullptr;
  }
  // A null cid or tcid becomes an empty string. "t" is always "pack" and "i" echoes the chosen
  // mode.
  cJSON* p = cJSON_CreateObject();
  cJSON_AddStringToObject(p, "cid", cid ? cid : "");
  cJSON_AddStringToObject(p, "tcid", tcid ? tcid : "");
  cJSON_AddNumberToObject(p, "uid", uid);
  cJSON_AddStringToObject(p, "t", "pack");
  cJSON_AddNumberToObject(p, "i", i);
  cJSON_AddStringToObject(p, "pack", packed.c_str());
  return p;
}

int event_type_0_publish(const char* topic, const char* dev_mac, const char* sub_mac, const char* sub_mid,
                         const char* plaintext, int retain) {
  if (!topic || !plaintext) {
    MQ_LOG("topic or plaintext is null\n");
    return -1;
  }
  // plaintext must parse as JSON or nothing is sent.
  cJSON* body = cJSON_Parse(plaintext);
  if (!body) {
    MQ_LOG("create json failed\n");
    return -1;
  }
  // A null dev_mac falls back to the host MAC, a null sub_mid to the product mid, and a null
  // sub_mac to an empty string.
  std::string mac = dev_mac ? dev_mac : product_get_host_mac_str();
  std::string sub = sub_mac ? sub_mac : "";
  std::string mid = sub_mid ? sub_mid : product_get_mid_str();
  JsonPtr payload(event_msg_payload_aseemble(mac.c_str(), sub.c_str(), mid.c_str(), body));
  std::string text = json_print(payload.get(), false);
  // The topic "soUpdateRes" is encrypted with the default key (i 1). Every other topic uses i 0,
  // and so the home key only when mac is the home MAC.
  cJSON* pkg = event_msg_package_aseemble(mac.c_str(), strcmp(topic, "soUpdateRes") == 0 ? 1 : 0, sub.c_str(), 0,
                                          text.c_str());
  if (!pkg) return -1;
  return bus::publish_package(topic, pkg, retain ? 1 : 0);
}

int event_type_0_publish(const char* topic, const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev,
                         const char* plaintext, int retain) {
  return event_type_0_publish(topic, dev ? dev->mac : nullptr, subdev ? subdev->mac : nullptr,
                              subdev ? subdev->mid : nullptr, plaintext, retain);
}

int event_type_1_publish(const char* topic, const char* cols, const char* dat_str, int dat_int, const char* subdev) {
  if (!topic || !cols) {
    MQ_LOG("cols is null\n");
    return -1;
  }
  // cols and dat_str are first tried as JSON. If both are arrays they are used as parsed. If
  // neither is, each value is wrapped: cols "power" with a null dat_str and dat_int 1 gives
  // ["power"] and [1]. If only one is an array, for example cols "[\"a\"]" with a null dat_str,
  // the call returns -1.
  JsonPtr c(cJSON_Parse(cols)), d(dat_str ? cJSON_Parse(dat_str) : nullptr);
  bool ca = c && cJSON_IsArray(c.get()), da = d && cJSON_IsArray(d.get());
  cJSON *cols_arr, *dat_arr;
  if (ca && da) {
    // release hands both arrays to the body, so the JsonPtrs do not free them.
    cols_arr = c.release();
    dat_arr = d.release();
  } else if (!ca && !da) {
    cols_arr = bus::string_array(cols);
    dat_arr = cJSON_CreateArray();
    cJSON_AddItemToArray(dat_arr, dat_str ? cJSON_CreateString(dat_str) : cJSON_CreateNumber(dat_int));
  } else {
    MQ_LOG("parameter type illegal\n");
    return -1;
  }
  cJSON* body = event_msg_plaintext_aseemble(cols_arr, dat_arr);
  std::string hub = product_get_host_mac_str();
  std::string sub = subdev ? subdev : "";
  JsonPtr payload(event_msg_payload_aseemble(hub.c_str(), sub.c_str(), product_get_mid_str().c_str(), body));
  std::string text = json_print(payload.get(), false);
  // Sent with i 0 and cid set to the hub MAC, so the home key is used only when the hub MAC equals
  // the home MAC.
  cJSON* pkg = event_msg_package_aseemble(hub.c_str(), 0, sub.c_str(), 0, text.c_str());
  if (!pkg) return -1;
  return bus::publish_package(topic, pkg, 0);
}

int event_host_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/host", cols, dat_str, dat_int, nullptr);
}
int event_parameter_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/parameter", cols, dat_str, dat_int, nullptr);
}
int event_subDevList_publish(const char* cols, const char* dat_str, int dat_int) {
  return event_type_1_publish("/subDevList", cols, dat_str, dat_int, nullptr);
}

JsonPtr local_mqtt_get_pack_str(const char* evt_str, const char* aes_key, int isplain) {
  if (!aes_key) {
    MQ_LOG("aes_key is NULL\n");
    return nullptr;
  }
  JsonPtr pkg(evt_str ? cJSON_Parse(evt_str) : nullptr);
  if (!cJSON_IsObject(pkg.get())) {
    MQ_LOG("input data is cjson type\n");
    return nullptr;
  }
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pkg.get(), "pack"));
  if (!pack) {
    MQ_LOG("pack_json is null\n");
    return nullptr;
  }
  auto plain = codec::packet_decrypt(aes_key, pack);
  JsonPtr payload(plain ? cJSON_Parse(plain->c_str()) : nullptr);
  // Callers read members of the payload, and of its body a table or a list.
  if (!cJSON_IsObject(payload.get())) {
    MQ_LOG("payload_json is null\n");
    return nullptr;
  }
  // With isplain zero the whole decrypted payload object is returned.
  if (!isplain) return payload;
  cJSON* pt = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
  if (!cJSON_IsObject(pt) && !cJSON_IsArray(pt)) {
    MQ_LOG("plain_json is null\n");
    return nullptr;
  }
  // A deep copy, because pt belongs to payload, which is freed when this function returns.
  return JsonPtr(cJSON_Duplicate(pt, 1));
}

int send_mqtt_domain(const char* mac, const char* mqtt_domain) {
  if (!mac || !mqtt_domain) return -1;
  cJSON* body = event_msg_plaintext_aseemble(bus::string_array("domain-mqtt"), bus::string_array(mqtt_domain));
  JsonPtr payload(event_msg_payload_aseemble(mac, "", product_get_mid_str().c_str(), body));
  std::string text = json_print(payload.get(), false);
  cJSON* pkg = event_msg_package_aseemble(mac, 0, "", 0, text.c_str());
  int rc = pkg ? bus::publish_package("/parameter", pkg, 0) : -1;
  if (rc != 0) MQ_LOG("[Parameters]:mqtt domain publish failure\n");
  return rc;
}

void mqtt_event_callback(const char* topic, const char* payload) {
  JsonPtr pkg(payload ? cJSON_Parse(payload) : nullptr);
  if (!cJSON_IsObject(pkg.get()) || !topic) {
    MQ_LOG("jdata is NULL\n");
    return;
  }
  const char* cid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pkg.get(), "cid"));
  if (!cid) {
    MQ_LOG("jcid is NULL\n");
    return;
  }
  // The device is the text after the last '/': "x/dev1" gives "dev1", and a topic with no slash is
  // used whole.
  const char* slash = strrchr(topic, '/');
  std::string dev = slash ? slash + 1 : topic;
  const std::string home = product_get_mac_str(), hub = product_get_host_mac_str();
  std::string cloud_topic;
  std::optional<bus::DeviceKeyInfo> info;
  // The home device maps to jsonStatus/<home> and the hub to jsonStatus/<home>/<hub>. Any other
  // device must be registered and not on the LAN, or the message is dropped.
  if (dev == home) {
    cloud_topic = "jsonStatus/" + home;
  } else if (dev == hub) {
    cloud_topic = "jsonStatus/" + home + "/" + hub;
  } else {
    info = bus::lookup(dev);
    if (!info || info->lan) {
      MQ_LOG("%s dev is not exist or dev_type is udp\n", dev.c_str());
      return;
    }
    cloud_topic = "jsonStatus/" + home + "/" + dev;
  }
  cJSON* ji = cJSON_GetObjectItemCaseSensitive(pkg.get(), "i");
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pkg.get(), "pack"));
  if (!ji || !pack) {
    MQ_LOG("jpack or ji is null\n");
    return;
  }
  if (!cJSON_IsNumber(ji)) {
    MQ_LOG("ji type is error type\n");
    return;
  }
  std::string key;
  // A non-random key type uses the default key. For a random key the package's cid decides: the
  // home key for the home MAC, the product random key for the hub, and otherwise the key the
  // lookup gives for the topic's device, reusing the earlier result when there is one.
  if (codec::packet_key_type(ji) != AES_KEY_TYPE_RANDOM)
    key = product_get_default_key();
  else if (home == cid)
    key = product_get_home_key();
  else if (hub == cid)
    key = product_get_random_key();
  else {
    if (!info) info = bus::lookup(dev);
    key = info ? info->key : "";
  }
  auto plain = codec::packet_decrypt(key, pack);
  JsonPtr body(plain ? cJSON_Parse(plain->c_str()) : nullptr);
  if (!body) {
    MQ_LOG("mqtt aes decrypt fail\n");
    return;
  }
  // Only a status object goes on: its names and values are what the cloud reads.
  cJSON* opt = cJSON_GetObjectItemCaseSensitive(body.get(), "opt");
  cJSON* p = cJSON_GetObjectItemCaseSensitive(body.get(), "p");
  // opt and p, when present, must be arrays. The body must be an object.
  if (!cJSON_IsObject(body.get()) || (opt && !cJSON_IsArray(opt)) || (p && !cJSON_IsArray(p))) {
    MQ_LOG("status body is not a status object --> %s\n", topic);
    return;
  }
  // The sender's mid is dropped before forwarding.
  cJSON_DeleteItemFromObjectCaseSensitive(body.get(), "mid");
  // Renamed in place so the other keys keep their order.
  for (cJSON* it = body->child; it; it = it->next) {
    if (!it->string) continue;
    const char* to = !strcmp(it->string, "opt") ? "cols" : !strcmp(it->string, "p") ? "dat" : nullptr;
    if (!to) continue;
    if (!(it->type & cJSON_StringIsConst)) cJSON_free(it->string);
    it->string = static_cast<char*>(cJSON_malloc(strlen(to) + 1));
    strcpy(it->string, to);
    it->type &= ~cJSON_StringIsConst;
  }
  // The forwarded package is re-encrypted with the home key. Its cid becomes the home MAC and its
  // i becomes 0, so the cloud sees a home-key package.
  auto enc = codec::packet_encrypt(product_get_home_key(), json_print(body.get(), false));
  if (!enc) {
    MQ_LOG("mqtt aes encrypt fail\n");
    return;
  }
  cJSON_ReplaceItemInObjectCaseSensitive(pkg.get(), "pack", cJSON_CreateString(enc->c_str()));
  cJSON_ReplaceItemInObjectCaseSensitive(pkg.get(), "cid", cJSON_CreateString(home.c_str()));
  cJSON_ReplaceItemInObjectCaseSensitive(pkg.get(), "i", cJSON_CreateNumber(0));
  mqtt_pub_msg_t m{};
  // snprintf cuts the topic to the size of m.topic.
  snprintf(m.topic, sizeof m.topic, "%s", cloud_topic.c_str());
  m.qos = 2;
  m.retain_flag = 1;
  m.payload = json_print(pkg.get(), false);
  // The home device's own status goes to the control queue, every other device's to the status
  // queue.
  if (cloud_topic == "jsonStatus/" + home)
    bus::cloud_queue_control(std::move(m));
  else
    bus::cloud_queue_status(std::move(m));
}

// One subscription, under the name "cloud_mqtt", to both filters at QoS 2; every message goes to
// mqtt_event_callback.
int kavo_jsonstatus_sub_thread(void) {
  return local_sub_topic_3("cloud_mqtt", {"/jsonStatus/#", "/fakeStatus/#"}, 2,
                           [](const char* t, const char* p) { mqtt_event_callback(t, p); });
}

int event_type_7_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev, int isnewly,
                         const char* evt_topic, int retain) {
  if (!subdev) {
    MQ_LOG("subdev is null\n");
    return -1;
  }
  // The info list is positional: mac, mid, macId, dev_type, roomId, hid, ver, vender, key, name,
  // devExt, noteName, f_register. Changing the order changes the format.
  std::string mac = dev ? dev->mac : product_get_mac_str();
  cJSON* list = cJSON_CreateArray();
  for (const char* text : {subdev->mac, subdev->mid}) cJSON_AddItemToArray(list, cJSON_CreateString(text));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(subdev->macId));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(subdev->dev_type));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(subdev->roomId));
  for (const char* text : {subdev->hid, subdev->ver, subdev->vender, subdev->key, subdev->name,
                           subdev->devExt.c_str(), subdev->noteName})
    cJSON_AddItemToArray(list, cJSON_CreateString(text));
  cJSON_AddItemToArray(list, cJSON_CreateNumber(subdev->f_register));
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "t", "devinfo");
  cJSON_AddNumberToObject(body, "newly", isnewly ? 1 : 0);
  cJSON_AddItemToObject(body, "infolist", list);
  JsonPtr payload(event_msg_payload_aseemble(mac.c_str(), subdev->mac, subdev->mid, body));
  std::string text = json_print(payload.get(), false);
  std::string topic;
  // A caller-given topic is sent with i 0. The default topic devinfo/<mac>/<submac> uses i 1, the
  // default key. The package cid is always the host MAC.
  int i = 0;
  if (evt_topic) {
    topic = evt_topic;
  } else {
    topic = "devinfo/" + mac + "/" + subdev->mac;
    i = 1;
  }
  cJSON* pkg = event_msg_package_aseemble(product_get_host_mac_str().c_str(), i, subdev->mac, 0, text.c_str());
  if (!pkg) return -1;
  return bus::publish_package(topic.c_str(), pkg, retain ? 1 : 0);
}

int event_subsub_devinfo_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev) {
  if (!dev || !subdev) return -1;
  // Sent as a new device, retained, on devInfoHttp/<home>/<submac>.
  std::string topic = "devInfoHttp/" + product_get_mac_str() + "/" + subdev->mac;
  return event_type_7_publish(dev, subdev, 1, topic.c_str(), 1);
}

int event_event_persistent_publish(const kavo_subdev_list_t* dev, const kavo_subdev_list_t* subdev) {
  if (!dev || !subdev || !subdev->event_list) return -1;
  JsonPtr arr(cJSON_CreateArray());
  // Each event is cut to 5119 characters. The strings form one JSON array, published retained as a
  // type 0 event.
  for (auto& e : *subdev->event_list) cJSON_AddItemToArray(arr.get(), cJSON_CreateString(e.substr(0, 5119).c_str()));
  std::string topic = std::string("store4massage/event/") + subdev->mac;
  return event_type_0_publish(topic.c_str(), dev, subdev, json_print(arr.get(), false).c_str(), 1);
}

int uds_subdev_status_check_publish(int devtype, const char* cols, const char* submac) {
  const char* topic = nullptr;
  switch (devtype) {
    // Only these device types have a check topic. Any other type returns 0 without publishing, and
    // cols is checked only after a topic is found.
    case DEV_TYPE_CAN: topic = "can/check"; break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY: topic = "485/check"; break;
    case DEV_TYPE_FASTCON: topic = "fastcon/check"; break;
    case DEV_TYPE_OPGATEWAY: topic = "opGateway/check"; break;
    case DEV_TYPE_OPDEV: topic = "opDevices/check"; break;
    default: return 0;
  }
  if (!cols) return -1;
  JsonPtr c(bus::string_array(cols));
  std::string cols_text = json_print(c.get(), false);
  // cols is wrapped as a one-string array and dat is "[1]", so both parse as arrays in
  // event_type_1_publish: "online" becomes ["online"] with [1].
  return event_type_1_publish(topic, cols_text.c_str(), "[1]", 0, submac);
}

