/*
 * Checks the local-bus publishers and the cloud status bridge. It covers which key seals each
 * package, table events, device publications by kind and their refusals, hub events, online lists,
 * device records, room changes, heartbeats, unpaired devices, the event-bus deletion message and
 * the parsing of retained payloads. PublishTest gives every test the same identity (hub MAC file,
 * params file with the random key, home MAC and home key) and starts the event and status queues
 * empty. Messages are read back from those queues and their pack is opened with the key that
 * matches the package. DevicePublishTest adds an empty registry, MQTT logging and next(), which
 * turns one queued message into one comparable line.
 */
#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bus/event_broker.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "devices/dispatcher.h"
#include "support/support.h"

using namespace kavo;

namespace {

// The hub's MAC, read from MACFile.config; hub packages carry it as cid.
const char* kHub = "0242ac1100029055";
// The home MAC. It appears in topics and payloads, and as cid when the home itself publishes.
const char* kHome = "a1b2c3d4e5f60001";
// Opens i 0 packs whose cid is the home MAC.
const char* kHomeKey = "HomeKey123456789";
// The randomkey from kavo_params.json; it opens i 0 packs from the hub or any cid other than the
// home.
const char* kRandom = "URdDDzrNUgzq2mCk";
// Opens every i 1 pack, whatever the cid.
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    // The fake runner answers any command containing "HWaddr" with this interface address.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    // The product info must be stored before the home MAC and key are set on top of it.
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    // Both queues are initialised so each test starts with nothing queued on either.
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
  }
  void TearDown() override {
    identity::reset();
    // Drops the device lookup some tests install, so it cannot reach the next test.
    bus::set_device_lookup(nullptr);
  }
  // The next queued local event: topic and package.
  std::pair<std::string, JsonPtr> next_event() {
    local_pub_msg_t m;
    // A non-zero return means the event queue is empty; the pair then holds an empty topic and a
    // null package.
    if (getTheMqttMsgInList(&bus::event_pub_list(), &m) != 0) return {"", nullptr};
    return {m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))};
  }
  static std::string open_pack(const cJSON* pkg, const char* key) {
    // The decrypted text ends one byte past the JSON, and that byte is cut. A pack that does not
    // decrypt gives "<undecryptable>", so the comparison fails with a readable value.
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg, "pack")));
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

}  // namespace

// The key follows i and cid. With i 0 the home cid gets the home key and any other cid the random
// key; i 1 always uses the default key; i 2 copies the pack as given.
TEST_F(PublishTest, PackageKeySelector) {
  struct Case {
    const char* cid;
    int i;
    const char* key;  // nullptr: the pack is copied
  } cases[] = {
      {kHome, 0, kHomeKey}, {kHub, 0, kRandom}, {"other", 0, kRandom}, {kHome, 1, kDefault}, {"x", 2, nullptr},
  };
  for (auto& c : cases) {
    // For i 2 the pack is passed through unchanged, so any text serves as the already-sealed pack.
    JsonPtr p(event_msg_package_aseemble(c.cid, c.i, "tc", 0, c.i == 2 ? "ALREADYENCRYPTED" : "{\"k\":1}"));
    ASSERT_TRUE(p) << c.cid << " " << c.i;
    if (c.key)
      EXPECT_EQ(open_pack(p.get(), c.key), "{\"k\":1}") << c.cid << " " << c.i;
    else
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "pack")), "ALREADYENCRYPTED");
    // With pack removed, the rest of the package is fixed: cid, tcid, uid 0, t "pack" and i, in
    // that order.
    cJSON_DeleteItemFromObject(p.get(), "pack");
    EXPECT_EQ(json_print(p.get(), false),
              std::string(R"({"cid":")") + c.cid + R"(","tcid":"tc","uid":0,"t":"pack","i":)" + std::to_string(c.i) + "}");
  }
  set_LOGLEVEL(LOGLEVEL_MQTT);
  // i 3 matches no key rule: the call returns null and logs the value.
  EXPECT_EQ(event_msg_package_aseemble("x", 3, "", 0, "{}"), nullptr);
  EXPECT_TRUE(cap.contains("i value input is error 3"));
  log::reset_filters();
}

// A single column name with a text or numeric value becomes one-item arrays. JSON array text is
// parsed into the arrays. A JSON array of names paired with plain text is refused with -1 and
// nothing queued.
TEST_F(PublishTest, TableEventsAndTheirArrays) {
  struct Case {
    const char* cols;
    const char* dat;
    int dat_int;
    int rc;
    const char* plaintext;
  } cases[] = {
      {"matching", "matched", 0, 0, R"({"cols":["matching"],"dat":["matched"]})"},
      {"led", nullptr, 5, 0, R"({"cols":["led"],"dat":[5]})"},
      {R"(["a","b"])", R"([1,"x"])", 0, 0, R"({"cols":["a","b"],"dat":[1,"x"]})"},
      {R"(["a"])", "plain", 0, -1, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(event_host_publish(c.cols, c.dat, c.dat_int), c.rc) << c.cols;
    auto [topic, pkg] = next_event();
    if (c.rc != 0) {
      EXPECT_FALSE(pkg);
      continue;
    }
    ASSERT_TRUE(pkg);
    EXPECT_EQ(topic, "/host");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "cid")), kHub);
    // Host events go out as the hub on "/host", sealed with the random key, with an empty sub and
    // the hub's mid.
    EXPECT_EQ(open_pack(pkg.get(), kRandom),
              std::string(R"({"mac":")") + kHub + R"(","sub":"","mid":"70502","plaintext":)" + c.plaintext + "}");
  }
  EXPECT_EQ(event_parameter_publish(nullptr, "x", 0), -1);
  // Addressed to the home cid, so the pack is sealed with the home key.
  ASSERT_EQ(send_mqtt_domain(kHome, "mqtt.example"), 0);
  auto [topic, pkg] = next_event();
  EXPECT_EQ(topic, "/parameter");
  EXPECT_EQ(open_pack(pkg.get(), kHomeKey),
            std::string(R"({"mac":")") + kHome +
                R"(","sub":"","mid":"70502","plaintext":{"cols":["domain-mqtt"],"dat":["mqtt.example"]}})");
  // With a last argument of 1 the helper returns only the plaintext object; with the random key in
  // place of the home key it returns null.
  auto plain = local_mqtt_get_pack_str(json_print(pkg.get(), false).c_str(), kHomeKey, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(json_print(plain.get(), false), R"({"cols":["domain-mqtt"],"dat":["mqtt.example"]})");
  EXPECT_FALSE(local_mqtt_get_pack_str(json_print(pkg.get(), false).c_str(), kRandom, 1));
}

TEST_F(PublishTest, StatusBridgeReencryptsForTheCloud) {
  // The lookup gives each known device its key and whether it is a LAN device; nullopt marks a
  // device the bridge does not know.
  bus::set_device_lookup([](const std::string& mac) -> std::optional<bus::DeviceKeyInfo> {
    if (mac == "can000000001") return bus::DeviceKeyInfo{"DevKey0123456789", false};
    if (mac == "lan000000001") return bus::DeviceKeyInfo{"LanKey0123456789", true};
    return std::nullopt;
  });
  // The cloud lists are shared and guarded by mu; they are emptied first so only this test's
  // messages are counted.
  auto& cl = bus::cloud_lists();
  {
    std::lock_guard lk(cl.mu);
    cl.status.clear();
    cl.control.clear();
  }
  // Builds a package the way a device would: its own cid, an empty tcid, uid 0, and the body
  // sealed with the key chosen for i.
  auto package = [](const char* cid, int i, const char* key, const char* body) {
    JsonPtr p(cJSON_CreateObject());
    cJSON_AddStringToObject(p.get(), "cid", cid);
    cJSON_AddStringToObject(p.get(), "tcid", "");
    cJSON_AddNumberToObject(p.get(), "uid", 0);
    cJSON_AddStringToObject(p.get(), "t", "pack");
    cJSON_AddNumberToObject(p.get(), "i", i);
    cJSON_AddStringToObject(p.get(), "pack", codec::packet_encrypt(key, body)->c_str());
    return json_print(p.get(), false);
  };
  const char* body = R"({"t":"dat","mid":"70001","opt":["sw"],"p":[1],"r":200})";
  std::string home(kHome), hub(kHub);
  // Six arrivals. The CAN device uses its own key, the LAN device and the unknown one are dropped,
  // the hub uses the random key, and the home's bare topic goes to the control list. The closing
  // fakeStatus for can000000001 leaves that device listed once, after the hub.
  mqtt_event_callback(("/jsonStatus/" + home + "/can000000001").c_str(), package("can000000001", 0, "DevKey0123456789", body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/lan000000001").c_str(), package("lan000000001", 0, "LanKey0123456789", body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/unknown00001").c_str(), package("unknown00001", 1, kDefault, body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/" + hub).c_str(), package(kHub, 0, kRandom, body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home).c_str(), package(kHome, 0, kHomeKey, body).c_str());
  mqtt_event_callback(("/fakeStatus/" + home + "/can000000001").c_str(), package("can000000001", 1, kDefault, body).c_str());
  std::lock_guard lk(cl.mu);
  ASSERT_EQ(cl.status.size(), 2u) << "LAN and unknown devices are dropped; one pending status per device";
  // Topics are forwarded without the leading slash.
  EXPECT_STREQ(cl.status[0].topic, ("jsonStatus/" + home + "/" + hub).c_str());
  EXPECT_STREQ(cl.status[1].topic, ("jsonStatus/" + home + "/can000000001").c_str());
  ASSERT_EQ(cl.control.size(), 1u);
  EXPECT_STREQ(cl.control[0].topic, ("jsonStatus/" + home).c_str());
  // Every bridged message uses QoS 2 and is retained. It is sealed again as the home, i 0 under
  // the home key, and its opt and p become cols and dat, with t and r kept and mid dropped.
  for (auto* m : {&cl.status[0], &cl.status[1], &cl.control[0]}) {
    EXPECT_EQ(m->qos, 2);
    EXPECT_EQ(m->retain_flag, 1);
    JsonPtr pkg(cJSON_Parse(m->payload.c_str()));
    ASSERT_TRUE(pkg);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "cid")), kHome);
    EXPECT_EQ(cJSON_GetObjectItem(pkg.get(), "i")->valueint, 0);
    EXPECT_EQ(open_pack(pkg.get(), kHomeKey), R"({"t":"dat","cols":["sw"],"dat":[1],"r":200})");
  }
}

TEST_F(PublishTest, HostileStatusBodiesAreDropped) {
  bus::set_device_lookup([](const std::string& mac) -> std::optional<bus::DeviceKeyInfo> {
    if (mac == "can000000001") return bus::DeviceKeyInfo{"DevKey0123456789", false};
    return std::nullopt;
  });
  auto& cl = bus::cloud_lists();
  auto clear = [&] {
    std::lock_guard lk(cl.mu);
    cl.status.clear();
    cl.control.clear();
  };
  auto queued = [&] {
    std::lock_guard lk(cl.mu);
    return cl.status.size() + cl.control.size();
  };
  clear();
  set_LOGLEVEL(LOGLEVEL_MQTT);
  // 900 levels of nesting, in an array and in an object, feed the decoder very deep input.
  std::string deep_array = std::string(900, '[') + std::string(900, ']');
  std::string deep_object;
  for (int i = 0; i < 900; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(900, '}');
  // Each of these is refused for its shape: not an object, or an object whose opt or p is not an
  // array.
  const std::string bodies[] = {
      "[1,2]", R"(["opt","p"])", R"([{"opt":["sw"],"p":[1]}])", R"("text")", "42", "null", "true", deep_array,
      R"({"opt":"sw","p":[1]})", R"({"opt":["sw"],"p":1})", R"({"opt":{"a":1},"p":null})",
  };
  const std::string topic = std::string("/jsonStatus/") + kHome + "/can000000001";
  // Both topic families and both key choices (the device key at i 0, the default key at i 1) must
  // queue nothing for every bad body.
  for (const char* t : {"/jsonStatus/", "/fakeStatus/"}) {
    const std::string topic = std::string(t) + kHome + "/can000000001";
    for (auto& b : bodies) {
      SCOPED_TRACE(topic + " " + b.substr(0, 40));
      for (auto [i, key] : {std::pair{0, "DevKey0123456789"}, std::pair{1, kDefault}}) {
        JsonPtr p(cJSON_CreateObject());
        cJSON_AddStringToObject(p.get(), "cid", "can000000001");
        cJSON_AddNumberToObject(p.get(), "i", i);
        cJSON_AddStringToObject(p.get(), "pack", codec::packet_encrypt(key, b)->c_str());
        mqtt_event_callback(topic.c_str(), json_print(p.get(), false).c_str());
        EXPECT_EQ(queued(), 0u);
      }
    }
    // The package itself in the wrong shape.
    for (const char* pkg : {"[1]", R"("x")", "7", "null", R"({"cid":5,"i":0,"pack":"QUJD"})",
                            R"({"cid":"can000000001","i":"0","pack":"QUJD"})", R"({"cid":"can000000001","i":0,"pack":[]})"}) {
      // Packages of the wrong shape: not an object, cid not text, i not a number, or pack not
      // text.
      mqtt_event_callback(topic.c_str(), pkg);
      EXPECT_EQ(queued(), 0u) << pkg;
    }
  }
  // A deeply nested status that is still a status object goes on.
  const std::string nested = R"({"opt":["sw"],"p":[)" + deep_array + "]}";
  JsonPtr p(cJSON_CreateObject());
  cJSON_AddStringToObject(p.get(), "cid", "can000000001");
  cJSON_AddNumberToObject(p.get(), "i", 1);
  cJSON_AddStringToObject(p.get(), "pack", codec::packet_encrypt(kDefault, nested)->c_str());
  mqtt_event_callback(topic.c_str(), json_print(p.get(), false).c_str());
  EXPECT_EQ(queued(), 1u);
  clear();

  // The decrypting helper hands out objects only, and bodies that are a table or a list.
  auto sealed = [](const std::string& payload) {
    return std::string(R"({"t":"pack","i":1,"pack":")") + *codec::packet_encrypt(kDefault, payload) + "\"}";
  };
  // With a last argument of 0 the helper returns something exactly when the body is an object,
  // even an object this bridge refuses.
  for (auto& b : bodies)
    EXPECT_EQ(local_mqtt_get_pack_str(sealed(b).c_str(), kDefault, 0) != nullptr, b[0] == '{') << b.substr(0, 40);
  // With a last argument of 1 the plaintext must be an object or an array; text, a number or null
  // give nothing.
  for (auto [plaintext, kept] : {std::pair{R"("s")", false}, std::pair{"7", false}, std::pair{"null", false},
                                 std::pair{"{}", true}, std::pair{R"(["e"])", true}})
    EXPECT_EQ(local_mqtt_get_pack_str(sealed(std::string(R"({"plaintext":)") + plaintext + "}").c_str(), kDefault, 1) !=
                  nullptr,
              kept)
        << plaintext;
  EXPECT_FALSE(local_mqtt_get_pack_str("[1]", kDefault, 0));
  log::reset_filters();
}

TEST(StartRule, RefusedStartsAreRetriedThenGivenUp) {
  test::ScopedClock clock;
  test::LogCapture log;
  int calls = 0;
  // Every attempt fails, so start_client gives up after 19 calls and returns false.
  EXPECT_FALSE(bus::start_client([&] { ++calls; return MQTTASYNC_FAILURE; }, "c1", false));
  EXPECT_EQ(calls, 19);
  // Waits of 6, 9, ... 57 s between the 19 attempts.
  EXPECT_EQ(clock.clock.slept_ms(), int64_t(3 * (18 * 19 / 2) + 3 * 18) * 1000);
  EXPECT_NE(log.text().find("[LOCAL]:MQTT Connecting --> c1"), std::string::npos);
  EXPECT_NE(log.text().find("[LOCAL]:Failed to start connect, return code -1"), std::string::npos);
  calls = 0;
  EXPECT_TRUE(bus::start_client([&] { return ++calls < 3 ? MQTTASYNC_FAILURE : MQTTASYNC_SUCCESS; }, "c2", true));
  EXPECT_EQ(calls, 3);
  // The third call succeeds, so start_client returns true after three calls, and the log holds the
  // "Connecting callback" line.
  EXPECT_NE(log.text().find("[LOCAL]:MQTT Connecting callback"), std::string::npos);
}

TEST_F(PublishTest, RegistryPublishersThroughTheHooks) {
  registry::reset();
  // Wires the registry's publisher, so adding a child below announces it with no direct publish
  // call.
  app::install_hooks();
  kavo_subdev_list_t parent;
  snprintf(parent.mac, sizeof parent.mac, "%s", "aabbccddeeff");
  snprintf(parent.mid, sizeof parent.mid, "%s", "820101");
  parent.dev_type = DEV_TYPE_UDP;
  snprintf(parent.key, sizeof parent.key, "%s", "DevKey0123456789");
  ASSERT_TRUE(product_add_subdev_to_host(&parent));
  kavo_subdev_list_t child;
  snprintf(child.mac, sizeof child.mac, "%s", "lock00000001");
  snprintf(child.mid, sizeof child.mid, "%s", "6001");
  snprintf(child.name, sizeof child.name, "%s", "Door");
  child.macId = 7;
  child.devExt = "ext";
  ASSERT_TRUE(product_add_subsubdev_to_host(&parent, &child));

  // The child's record, announced with its parent as "mac".
  auto [topic, pkg] = next_event();
  EXPECT_EQ(topic, std::string("devInfoHttp/") + kHome + "/lock00000001");
  // The child's record goes out as the hub (cid), aimed at the child (tcid), with the parent's MAC
  // in mac and the child in sub.
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "cid")), kHub);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "tcid")), "lock00000001");
  EXPECT_EQ(open_pack(pkg.get(), kRandom),
            R"({"mac":"aabbccddeeff","sub":"lock00000001","mid":"6001","plaintext":{"t":"devinfo","newly":1,)"
            R"("infolist":["lock00000001","6001",7,0,0,"","","","","Door","ext","",0]}})");

  // Stored events, oldest first, retained.
  product_subsubdev_event_insert(&parent, &child, R"({"e":1})", 0);
  product_subsubdev_event_insert(&parent, &child, R"({"e":2})", 1);
  local_pub_msg_t m;
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_STREQ(m.topic, "store4massage/event/lock00000001");
  EXPECT_EQ(m.isretain, 1);
  JsonPtr events(cJSON_Parse(m.payload.c_str()));
  EXPECT_EQ(open_pack(events.get(), kRandom),
            R"({"mac":"aabbccddeeff","sub":"lock00000001","mid":"6001","plaintext":["{\"e\":1}","{\"e\":2}"]})");

  // Status checks go to the service that owns the family; LAN devices get none.
  struct Case {
    int type;
    const char* topic;
  } cases[] = {{1, "can/check"}, {2, "485/check"}, {14, "485/check"}, {4, "fastcon/check"},
               {12, "opGateway/check"}, {13, "opDevices/check"}, {3, nullptr}};
  for (auto& c : cases) {
    EXPECT_EQ(uds_subdev_status_check_publish(c.type, "online", "0"), 0);
    auto [t, p] = next_event();
    if (!c.topic) {
      EXPECT_FALSE(p) << c.type;
      continue;
    }
    EXPECT_EQ(t, c.topic);
    EXPECT_EQ(open_pack(p.get(), kRandom),
              std::string(R"({"mac":")") + kHub + R"(","sub":"0","mid":"70502","plaintext":{"cols":["online"],"dat":[1]}})");
  }
  // Unhooks the registry's publisher so later registry changes publish nothing.
  registry::set_publisher({});
  registry::reset();
}

namespace {

// The key every test device record carries; next() opens i 2 packs with it.
const char* kDevKey = "DevKey0123456789";

// Publishers that read the registry, the sub-device publications and the
// heartbeat answer, observed on the local event queue.
class DevicePublishTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    registry::reset();
    set_LOGLEVEL(LOGLEVEL_MQTT);
  }
  void TearDown() override {
    log::reset_filters();
    registry::reset();
    PublishTest::TearDown();
  }
  // The mid is always 820101 and the key always kDevKey. data and binCmd hold a device's status
  // and command text.
  static kavo_subdev_list_t rec(const char* mac, dev_type_t type, const char* data = "", const char* cmd = "") {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", "820101");
    snprintf(d.key, sizeof d.key, "%s", kDevKey);
    d.dev_type = type;
    d.data = data;
    d.binCmd = cmd;
    return d;
  }
  // Registers a device; the registry starts every record without status.
  static subdev_ref add(const char* mac, dev_type_t type, uint8_t online = 1, const char* data = "",
                        const char* cmd = "") {
    kavo_subdev_list_t d = rec(mac, type);
    d.online = online;
    // A failed add returns null, so callers' ASSERT_TRUE catches it.
    if (!product_add_subdev_to_host(&d)) return nullptr;
    registry::update(mac, [&](kavo_subdev_list_t& r) {
      r.data = data;
      r.binCmd = cmd;
    });
    return registry::get(mac);
  }
  // The next queued event (statuses have their own queue) in one line: topic,
  // retain, the package's ids and the opened pack (the key follows "i" and
  // "cid"; dev_key opens "i" 2).
  std::string next(const char* dev_key = kDevKey) {
    local_pub_msg_t m;
    if (getTheMqttMsgInList(&bus::event_pub_list(), &m) != 0 && getTheMqttMsgInList(&bus::status_pub_list(), &m) != 0)
      return "<none>";
    JsonPtr p(cJSON_Parse(m.payload.c_str()));
    std::string cid = cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "cid"));
    std::string tcid = cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "tcid"));
    int i = cJSON_GetObjectItem(p.get(), "i")->valueint;
    const char* key = i == 1 ? kDefault : i == 2 ? dev_key : cid == kHome ? kHomeKey : kRandom;
    return line(m.topic, m.isretain, cid, tcid, i, open_pack(p.get(), key));
  }
  // Topic, retain flag, cid, tcid, i and the opened pack, joined in a fixed order.
  static std::string line(const std::string& topic, int retain, const std::string& cid, const std::string& tcid, int i,
                          const std::string& pack) {
    return topic + " r" + std::to_string(retain) + " cid=" + cid + " tcid=" + tcid + " i=" + std::to_string(i) + " " +
           pack;
  }
  // The body every pack wraps: mac, sub, mid, then the plaintext JSON unquoted.
  static std::string payload(const std::string& mac, const std::string& sub, const std::string& mid,
                             const std::string& plaintext) {
    return R"({"mac":")" + mac + R"(","sub":")" + sub + R"(","mid":")" + mid + R"(","plaintext":)" + plaintext + "}";
  }
  const std::string home = kHome, hub = kHub;
};

}  // namespace

// The cases show the rules. Status turns opt and p into cols and dat, adds r 200, t, mid and mac,
// and an existing jsonStatus object wins over opt and p. A control goes out on jsonRequest as i 2
// under the device key. The calculation kind keeps four of the seven items: Pow is not a power
// item, and the null and array values are dropped. Over MQTT, status keeps only t, cols and dat. A
// HOST record with the home MAC uses the bare home topic; another type with that MAC uses
// home/home.
TEST_F(DevicePublishTest, DevicePublicationsByKind) {
  const std::string dev = "aabbccddeeff";
  kavo_subdev_list_t home_rec = rec(kHome, DEV_TYPE_HOST, R"({"opt":["net"],"p":[1]})");
  kavo_subdev_list_t home_lan = rec(kHome, DEV_TYPE_UDP, R"({"opt":["net"],"p":[1]})");
  struct Case {
    const char* name;
    std::optional<kavo_subdev_list_t> dev;  // record kinds; else text
    const char* text;
    uds_type_t kind;
    std::string want;
  } cases[] = {
      {"status from opt and p", rec(dev.c_str(), DEV_TYPE_CAN, R"({"t":"dat","opt":["sw","lvl"],"p":[1,30]})"), nullptr,
       UDS_TYPE_STATUS,
       line("/jsonStatus/" + home + "/" + dev, 0, hub, dev, 0,
            R"({"cols":["sw","lvl"],"dat":[1,30],"r":200,"t":"dat","mid":"820101","mac":"aabbccddeeff"})")},
      {"status from the jsonStatus object", rec(dev.c_str(), DEV_TYPE_CAN, R"({"jsonStatus":{"cols":["sw"],"dat":[0]},"opt":["x"],"p":[9]})"),
       nullptr, UDS_TYPE_STATUS,
       line("/jsonStatus/" + home + "/" + dev, 0, hub, dev, 0,
            R"({"cols":["sw"],"dat":[0],"r":200,"t":"dat","mid":"820101","mac":"aabbccddeeff"})")},
      {"status of the home itself", home_rec, nullptr, UDS_TYPE_STATUS,
       line("/jsonStatus/" + home + "/" + home, 0, home, home, 0,
            R"({"cols":["net"],"dat":[1],"r":200,"t":"dat","mid":"820101","mac":")" + home + "\"}")},
      {"control under the device key", rec(dev.c_str(), DEV_TYPE_FASTCON, "", R"({"t":"cmd", "opt":["Pow"], "p":[1]})"),
       nullptr, UDS_TYPE_CTRL,
       line("/jsonRequest/" + home + "/" + dev, 0, hub, dev, 2, R"({"t":"cmd","opt":["Pow"],"p":[1]})")},
      {"calculation keeps the six power items",
       rec(dev.c_str(), DEV_TYPE_485,
           R"({"opt":["PVGenedPwt","Pow","QuantityElectricity","PSSPwtGen","PSSGoCPwt","PVPwtGen","PSSPwtCons"],)"
           R"("p":[1.5,1,"7",null,[2],3,"4"]})"),
       nullptr, UDS_TYPE_CALCULATIONSTATUS,
       line("calculationstatus/" + dev, 0, hub, dev, 0,
            payload(home, dev, "820101",
                    R"({"t":"dat","cols":["PVGenedPwt","QuantityElectricity","PVPwtGen","PSSPwtCons"],"dat":[1.5,"7",3,"4"]})"))},
      {"status over mqtt", rec(dev.c_str(), DEV_TYPE_CAN, R"({"opt":["sw"],"p":[1],"r":200})"), nullptr, UDS_TYPE_STATUS_MQTT,
       line("/jsonStatus/" + home + "/" + dev, 0, hub, dev, 0, R"({"t":"dat","cols":["sw"],"dat":[1]})")},
      {"status over mqtt of the host record", home_rec, nullptr, UDS_TYPE_STATUS_MQTT,
       line("/jsonStatus/" + home, 0, home, home, 0, R"({"t":"dat","cols":["net"],"dat":[1]})")},
      {"status over mqtt of another record with the home MAC", home_lan, nullptr, UDS_TYPE_STATUS_MQTT,
       line("/jsonStatus/" + home + "/" + home, 0, home, home, 0, R"({"t":"dat","cols":["net"],"dat":[1]})")},
      {"deletion", std::nullopt, "aabbccddeeff", UDS_TYPE_DELETEDEVINFO,
       line("//notice/" + dev, 0, hub, "", 0, payload(home, "", "", "{}"))},
      {"timer broadcast", std::nullopt, R"({"t":"tb", "id":3})", UDS_TYPE_TIMER_BROACSAST,
       line("TimerBroadcast/" + home, 0, hub, "", 0, payload(home, "", "", R"({"t":"tb","id":3})"))},
      {"timer information, retained", std::nullopt, R"({"t":"Timedat","list":[]})", UDS_TYPE_TIMERINFO,
       line("TimerInfo/" + home, 1, hub, "", 0, payload(home, "", "", R"({"t":"Timedat","list":[]})"))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overload is chosen by the case: a record pointer for device kinds, text for deletion and
    // timer kinds.
    int rc = c.dev ? even_dev_ctrl_publish(&*c.dev, c.kind) : even_dev_ctrl_publish(c.text, c.kind);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(next(), c.want);
    // Each publication must queue exactly one message.
    EXPECT_EQ(next(), "<none>");
  }
}

// Each refused case returns -1, logs its reason and queues nothing. The reasons: data or a command
// missing or not JSON, a key too short to encrypt with, a MAC or deletion text that is a path, a
// wildcard, empty or too long, and a kind passed to the wrong overload.
TEST_F(DevicePublishTest, DevicePublicationsRefused) {
  const char* dev = "aabbccddeeff";
  kavo_subdev_list_t short_key = rec(dev, DEV_TYPE_FASTCON, "", R"({"t":"cmd"})");
  snprintf(short_key.key, sizeof short_key.key, "%s", "short");
  kavo_subdev_list_t wild = rec("aabb+ccddeef", DEV_TYPE_CAN, R"({"opt":["sw"],"p":[1]})");
  struct Case {
    const char* name;
    std::optional<kavo_subdev_list_t> dev;
    const char* text;
    uds_type_t kind;
    const char* log;
  } cases[] = {
      {"status without data", rec(dev, DEV_TYPE_CAN), nullptr, UDS_TYPE_STATUS, "dev_info->data is NULL!"},
      {"status not JSON", rec(dev, DEV_TYPE_CAN, "{oops"), nullptr, UDS_TYPE_STATUS, "dev_info->data parse is fail!"},
      {"status without table", rec(dev, DEV_TYPE_CAN, R"({"opt":["sw"]})"), nullptr, UDS_TYPE_STATUS,
       "cols or dat json is null"},
      {"control without command", rec(dev, DEV_TYPE_FASTCON), nullptr, UDS_TYPE_CTRL, "dev_info->binCmd is NULL!"},
      {"control not JSON", rec(dev, DEV_TYPE_FASTCON, "", "A1B2C3"), nullptr, UDS_TYPE_CTRL,
       "plaintext_json parse is fail!"},
      {"control under a bad key", short_key, nullptr, UDS_TYPE_CTRL, "aes encrypt fail"},
      {"calculation without opt", rec(dev, DEV_TYPE_485, R"({"cols":["PVPwtGen"],"dat":[1]})"), nullptr,
       UDS_TYPE_CALCULATIONSTATUS, "opt or  p json is NULL"},
      {"calculation without the six power columns", rec(dev, DEV_TYPE_485, R"({"opt":["Pow","PVPwt"],"p":[1,2]})"),
       nullptr, UDS_TYPE_CALCULATIONSTATUS, "has no calculation status"},
      {"status over mqtt without p", rec(dev, DEV_TYPE_CAN, R"({"opt":["sw"]})"), nullptr, UDS_TYPE_STATUS_MQTT,
       "opt or  p json is NULL"},
      {"a wildcard in the device MAC", wild, nullptr, UDS_TYPE_STATUS, "is illegal"},
      {"deletion of a topic path", std::nullopt, "aa/bb", UDS_TYPE_DELETEDEVINFO, "is illegal"},
      {"deletion of a wildcard", std::nullopt, "#", UDS_TYPE_DELETEDEVINFO, "is illegal"},
      {"deletion of nothing", std::nullopt, "", UDS_TYPE_DELETEDEVINFO, "is illegal"},
      {"deletion of an overlong MAC", std::nullopt, "aabbccddeeff00112233", UDS_TYPE_DELETEDEVINFO, "is illegal"},
      {"timer text not JSON", std::nullopt, "{", UDS_TYPE_TIMERINFO, "the broadcast text cjson parse fail!!!!!!!!!!!!!"},
      {"a text kind given a record", rec(dev, DEV_TYPE_CAN), nullptr, UDS_TYPE_TIMERINFO, "isn't a device publication"},
      {"a record kind given a text", std::nullopt, "{}", UDS_TYPE_STATUS, "isn't a text publication"},
      {"no record", std::nullopt, nullptr, UDS_TYPE_STATUS, "dev is null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    int rc = c.dev ? even_dev_ctrl_publish(&*c.dev, c.kind) : even_dev_ctrl_publish(c.text, c.kind);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    EXPECT_EQ(next(), "<none>");
  }
  // A null record pointer is refused too, with nothing queued.
  EXPECT_EQ(even_dev_ctrl_publish(static_cast<const kavo_subdev_list_t*>(nullptr), UDS_TYPE_CTRL), -1);
  EXPECT_EQ(next(), "<none>");
}

// Every hub event is sent as the hub with an empty sub and the hub's mid. Only soUpdateRes uses i
// 1. The room lists and appInsInfo are retained. appInsInfo is built from the backup and restart
// settings above.
TEST_F(DevicePublishTest, HubEventsAndTheirKeySelector) {
  product_set_cloud_backup_sw(1);
  product_set_cloud_backup_timer("2026-01-02 03");
  product_set_restart_sw(1);
  product_set_restart_time("month", 5);
  product_set_restart_time("day", 6);
  product_set_restart_time("hour", 7);
  product_set_restart_time("minutes", 8);
  product_set_restart_interval(9);
  JsonPtr bind(cJSON_Parse(R"({"t":"switchBindRes","requestId":"q1","bindRes":[]})"));
  JsonPtr rooms(cJSON_Parse(R"({"t":"updateRoomId","list":[{"mac":"a","roomId":2}]})"));
  struct Case {
    std::function<int()> call;
    std::string topic;
    int i, retain;
    const char* plaintext;
  } cases[] = {
      {[] { return event_soUpdateRes_publish(3); }, "soUpdateRes", 1, 0, R"({"r":3})"},
      {[] { return event_type_0_publish("soUpdate", static_cast<const char*>(nullptr), "", nullptr, "{}", 0); },
       "soUpdate", 0, 0, "{}"},
      {[] { return event_activationResHttp_send("Gk123456", 1); }, "activationResHttp", 0, 0,
       R"({"t":"activationResHttp","GnetKey":"Gk123456","r":1})"},
      {[] { return event_activationResHttp_send(nullptr, 0); }, "activationResHttp", 0, 0,
       R"({"t":"activationPush","r":0})"},
      {[] { return event_activationResHttp_send("", 2); }, "activationResHttp", 0, 0, R"({"t":"activationPush","r":2})"},
      {[] { return event_activationResHttp_send(nullptr, -1); }, "activationResHttp", 0, 0, "{}"},
      {[] { return cloud_backup_result(500, "8812"); }, "restore/cloud/result", 0, 0,
       R"({"r":500,"fileId":"8812","t":"cloudReplaceRes"})"},
      {[] { return publish_groupCtrl_event(R"({"sub":"x", "opt":["Pow"],"p":[0]})"); }, "/GroupCtrl", 0, 0,
       R"({"sub":"x","opt":["Pow"],"p":[0]})"},
      {[&] { return event_switch_bind_publish(bind.get()); }, "switchBindRes", 0, 0,
       R"({"t":"switchBindRes","requestId":"q1","bindRes":[]})"},
      {[&] { return event_update_roomId_publish(rooms.get()); }, "/updateRoomId", 0, 0,
       R"({"t":"updateRoomId","list":[{"mac":"a","roomId":2}]})"},
      {[] { return event_roomListInfo_publish(R"([{"id":1,"name":"Hall"}])"); }, std::string("roominfo/") + kHome, 0, 1,
       R"({"t":"roomList","roomList":[{"id":1,"name":"Hall"}]})"},
      {[] { return event_roomInfoHttp_publish(R"([])"); }, std::string("roomInfoHttp/") + kHome, 0, 1,
       R"({"t":"roomList","roomList":[]})"},
      {[] { return publish_cbackup_restart_event(); }, "/appInsInfo", 0, 1,
       R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1,"cloud_backup_time":"2026-01-02 03"},)"
       R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":5,"restart_day":6,"restart_hour":7,)"
       R"("restart_min":8,"restart_interval":9}}})"},
      {[] { return event_host_publish("matching", "fail", 0); }, "/host", 0, 0,
       R"({"cols":["matching"],"dat":["fail"]})"},
      {[] { return event_host_publish("matching", nullptr, 2); }, "/host", 0, 0, R"({"cols":["matching"],"dat":[2]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.plaintext);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(next(), line(c.topic, c.retain, hub, "", c.i, payload(hub, "", "70502", c.plaintext)));
  }
  std::function<int()> refused[] = {
      [] { return event_switch_bind_publish(nullptr); },
      [] { return event_update_roomId_publish(nullptr); },
      [] { return publish_groupCtrl_event(nullptr); },
      [] { return publish_groupCtrl_event("Pow=1"); },
      [] { return cloud_backup_result(500, nullptr); },
      [] { return event_roomListInfo_publish("[{"); },
      [] { return event_roomInfoHttp_publish(nullptr); },
      [] { return event_failDevHttp_publish(0, nullptr); },
  };
  // Null input, text that is not JSON and a missing file id are all refused, with nothing queued.
  for (auto& call : refused) {
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(next(), "<none>");
  }
}

TEST_F(DevicePublishTest, OnlineListAndCheckAnswersLeaveOutTheMiniAppUntypedAndHome) {
  ASSERT_EQ(event_host_onlinesub_publish(), 0);
  // With an empty registry the online list is the empty string.
  EXPECT_EQ(next(), line("/onlineSub", 0, hub, "", 0, payload(hub, "", "70502", R"("")")));
  ASSERT_TRUE(add("udp000000001", DEV_TYPE_UDP, 1));
  ASSERT_TRUE(add("udp000000002", DEV_TYPE_UDP, 0));
  ASSERT_TRUE(add("mini00000001", DEV_TYPE_MINIPRO, 1));
  ASSERT_TRUE(add("fc0000000001", DEV_TYPE_FASTCON, 1));
  ASSERT_TRUE(add("none00000001", DEV_TYPE_NONE, 1));
  ASSERT_TRUE(add(kHome, DEV_TYPE_HOST, 1));
  ASSERT_TRUE(add("can000000001", DEV_TYPE_CAN, 0));
  ASSERT_TRUE(add("cc0000000001", DEV_TYPE_CENTCTRL, 1));

  ASSERT_EQ(event_host_onlinesub_publish(), 0);
  // Only online devices are listed, joined by "|" in the order they were added. The mini-app, the
  // untyped record and the home host are left out even though they are online.
  EXPECT_EQ(next(), line("/onlineSub", 0, hub, "", 0,
                         payload(hub, "", "70502", R"("udp000000001|fc0000000001|cc0000000001")")));
  struct Case {
    int kind;
    const char* body;
  } cases[] = {
      {0, R"({"t":"CheckRes","online":["udp000000001","fc0000000001","cc0000000001"],)"
          R"("offline":["udp000000002","can000000001"],"requestId":"req-9"})"},
      {1, R"({"t":"CheckRes","failDev":["udp000000002","can000000001"],"requestId":"req-9"})"},
  };
  // Kind 0 answers with online and offline arrays, kind 1 with the offline devices as failDev;
  // both echo the request id.
  for (auto& c : cases) {
    ASSERT_EQ(event_failDevHttp_publish(c.kind, "req-9"), 0);
    EXPECT_EQ(next(), line("checkDevAckHttp", 0, hub, "", 0, payload(hub, "", "70502", c.body))) << c.kind;
  }
  // What a "connect" from the mini-app runs once the daemon is wired.
  app::install_hooks();
  ASSERT_TRUE(dispatcher::hooks().onlinesub_publish);
  dispatcher::hooks().onlinesub_publish();
  EXPECT_EQ(next(), line("/onlineSub", 0, hub, "", 0,
                         payload(hub, "", "70502", R"("udp000000001|fc0000000001|cc0000000001")")));
  registry::set_publisher({});
}

TEST_F(DevicePublishTest, DeviceRecordsOnTheirTopics) {
  kavo_subdev_list_t d = rec("aabbccddeeff", DEV_TYPE_UDP);
  d.macId = 5;
  d.roomId = 3;
  snprintf(d.hid, sizeof d.hid, "H1");
  snprintf(d.ver, sizeof d.ver, "1.0");
  snprintf(d.vender, sizeof d.vender, "V");
  snprintf(d.name, sizeof d.name, "Lamp");
  d.f_register = SERVER_REGISTERED;
  kavo_subdev_list_t gw = rec("gw0000000001", DEV_TYPE_OPGATEWAY);
  kavo_subdev_info_t info{};
  snprintf(info.mac, sizeof info.mac, "aabbccddeeff");
  snprintf(info.mid, sizeof info.mid, "820101");
  info.macId = 5;
  info.dev_type = DEV_TYPE_UDP;
  info.roomId = 3;
  snprintf(info.hid, sizeof info.hid, "H1");
  snprintf(info.ver, sizeof info.ver, "1.0");
  snprintf(info.vender, sizeof info.vender, "V");
  snprintf(info.key, sizeof info.key, "%s", kDevKey);
  snprintf(info.name, sizeof info.name, "Lamp");
  // The last infolist entry is the registration flag: 1 from d's SERVER_REGISTERED, 0 from the
  // info struct, which carries no flag. newly follows each call's second argument.
  auto record = [](int newly, int reg) {
    return std::string(R"({"t":"devinfo","newly":)") + std::to_string(newly) +
           R"(,"infolist":["aabbccddeeff","820101",5,3,3,"H1","1.0","V","DevKey0123456789","Lamp","","",)" +
           std::to_string(reg) + "]}";
  };
  const std::string m = "aabbccddeeff";
  struct Case {
    std::function<int()> call;
    std::string want;
  } cases[] = {
      {[&] { return event_sub_devinfo_publish(&d, 0); },
       line("devinfo/" + home + "/" + m, 1, hub, m, 1, payload(home, m, "820101", record(0, 1)))},
      {[&] { return event_pub_http_devinfo_publish(&d, 1); },
       line("devInfoHttp/" + home + "/" + m, 1, hub, m, 0, payload(home, m, "820101", record(1, 1)))},
      {[&] { return event_virtual_devinfo_publish(&d); },
       line("devinfo/" + home + "/" + m, 0, hub, m, 1, payload(home, m, "820101", record(1, 1)))},
      {[&] { return event_opDevices_info_publish(&gw, &d, DEV_TYPE_OPGATEWAY, 1); },
       line("opGateway/subInfo", 1, hub, m, 0, payload("gw0000000001", m, "820101", record(1, 1)))},
      {[&] { return event_opDevices_info_publish(nullptr, &d, DEV_TYPE_OPDEV, 0); },
       line("opDevices/subInfo/" + m, 1, hub, m, 0, payload(home, m, "820101", record(0, 1)))},
      {[&] { return event_syncAckHttp_devListPush_publish(&d, 1); },
       line("syncAckHttp/" + m, 0, hub, m, 0, payload(home, m, "820101", record(1, 1)))},
      {[&] { return event_syncAckHttp_subdev_info_publish(&info, 1); },
       line("syncAckHttp/" + m, 0, hub, m, 0, payload(home, m, "820101", record(1, 0)))},
  };
  // devinfo packs use i 1, the default key; the others use i 0. A gateway parent's MAC replaces
  // the home MAC in the opGateway payload.
  for (auto& c : cases) {
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(next(), c.want);
  }
  // Only the gateway and opDevices types have a subInfo topic; other types return -1 and queue
  // nothing.
  for (int t : {DEV_TYPE_UDP, DEV_TYPE_FASTCON}) {
    EXPECT_EQ(event_opDevices_info_publish(nullptr, &d, t, 1), -1);
    EXPECT_EQ(next(), "<none>");
  }
  EXPECT_EQ(event_sub_devinfo_publish(nullptr, 1), -1);
  EXPECT_EQ(next(), "<none>");

  // The hub's own record.
  ASSERT_EQ(event_host_devinfo_publish(), 0);
  // Built from the identity getters so the expected record follows whatever identity SetUp stored;
  // the key in it is the random key.
  std::string hub_record = R"({"t":"devinfo","newly":1,"infolist":[")" + hub + R"(","70502",0,7,0,")" +
                           product_get_hid() + R"(",")" + product_get_protocol_ver() + R"(",")" +
                           product_get_hidver() + R"(",")" + kRandom + R"(",")" + product_get_product_name() +
                           R"(","","",0]})";
  EXPECT_EQ(next(), line("devinfo/" + home + "/" + hub, 0, hub, hub, 1, payload(home, hub, "70502", hub_record)));
}

TEST_F(DevicePublishTest, ChildStatusEventAndSceneAnswer) {
  kavo_subdev_list_t parent = rec("aabbccddeeff", DEV_TYPE_UDP);
  kavo_subdev_list_t child = rec("lock00000001", DEV_TYPE_NONE, R"({"t":"dat","opt":["lock"],"p":[1]})");
  snprintf(child.mid, sizeof child.mid, "6001");
  // A child's status goes out with the parent as cid and mac, and the child's own mid.
  ASSERT_EQ(event_sub_subdev_status_publish(&parent, &child), 0);
  EXPECT_EQ(next(), line("lock/status", 0, "aabbccddeeff", "lock00000001", 0,
                         payload("aabbccddeeff", "lock00000001", "6001", R"({"t":"dat","opt":["lock"],"p":[1]})")));
  // Device events are retained, and their JSON is compacted; text that is not JSON is refused with
  // a log line.
  ASSERT_EQ(event_device_event_publish(&parent, &child, R"({"e":"open", "n":2})"), 0);
  EXPECT_EQ(next(), line("device/event/lock00000001", 1, "aabbccddeeff", "lock00000001", 0,
                         payload("aabbccddeeff", "lock00000001", "6001", R"({"e":"open","n":2})")));
  EXPECT_EQ(event_device_event_publish(&parent, &child, "open"), -1);
  EXPECT_TRUE(cap.contains("event_cjson is null"));
  EXPECT_EQ(next(), "<none>");

  struct Case {
    const char* cmd;
    int isfail, rc;
    const char* plaintext;
  } cases[] = {
      {R"({"reqId":"r-17","opt":["Pow"],"p":[1]})", 1, 0, R"({"reqId":"r-17","r":500})"},
      {R"({"reqId":42,"opt":["Pow"],"p":[1]})", 0, 0, R"({"reqId":42,"r":200})"},
      {R"({"opt":["Pow"],"p":[1]})", 0, -1, nullptr},
      {"", 0, -1, nullptr},
  };
  // The scene answer echoes reqId, text or number, with r 500 when isfail is set and 200
  // otherwise. A command without reqId, or an empty one, is refused.
  for (auto& c : cases) {
    kavo_subdev_list_t d = rec("aabbccddeeff", DEV_TYPE_UDP, "", c.cmd);
    EXPECT_EQ(event_scene_rsp_publish(&d, c.isfail), c.rc) << c.cmd;
    EXPECT_EQ(next(), c.plaintext ? line("scene/resp", 0, hub, "aabbccddeeff", 0,
                                         payload(hub, "aabbccddeeff", "820101", c.plaintext))
                                  : "<none>")
        << c.cmd;
  }
}

TEST_F(DevicePublishTest, RoomChanges) {
  // room/set carries mac, subMac, mid and roomid directly, with no plaintext wrapper.
  ASSERT_EQ(event_room_set_publish("820101", "aabbccddeeff", 4), 0);
  EXPECT_EQ(next(), line("room/set", 0, hub, "aabbccddeeff", 0,
                         R"({"mac":")" + home + R"(","subMac":"aabbccddeeff","mid":"820101","roomid":4})"));
  ASSERT_EQ(event_room_set_mqtt_event("aabbccddeeff", 9), 0);
  EXPECT_EQ(next(), line("/notice/aabbccddeeff", 0, hub, "aabbccddeeff", 0,
                         R"({"type":1,"action":0,"detail":{"subMac":"aabbccddeeff","roomid":9}})"));
  EXPECT_EQ(event_room_set_publish(nullptr, "aabbccddeeff", 4), -1);
  EXPECT_TRUE(cap.contains("submid or  submac is null"));
  EXPECT_EQ(event_room_set_mqtt_event("aa/bb", 1), -1);
  EXPECT_EQ(event_room_set_mqtt_event(nullptr, 1), -1);
  EXPECT_EQ(next(), "<none>");

  // Collected now, sent later with the room each device has by then.
  ASSERT_TRUE(add("udp000000001", DEV_TYPE_UDP));
  ASSERT_TRUE(add("udp000000002", DEV_TYPE_UDP));
  // A collect call (last argument 0) queues nothing at once, and it refuses a device the registry
  // does not have.
  EXPECT_EQ(event_room_set_delay_publish("udp000000001", 0), 0);
  EXPECT_EQ(event_room_set_delay_publish("udp000000002", 0), 0);
  EXPECT_EQ(event_room_set_delay_publish("udp000000001", 0), 0);
  EXPECT_EQ(event_room_set_delay_publish("unknown00001", 0), -1);
  EXPECT_EQ(next(), "<none>");
  registry::update("udp000000001", [](kavo_subdev_list_t& r) { r.roomId = 6; });
  ASSERT_EQ(product_delete_subdev_form_host("udp000000002"), 0);
  // The flush reads each device's room as it is now (6, not the room at collect time), skips the
  // deleted device and sends a device collected twice once.
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);
  EXPECT_EQ(next(), line("room/set", 0, hub, "udp000000001", 0,
                         R"({"mac":")" + home + R"(","subMac":"udp000000001","mid":"820101","roomid":6})"));
  EXPECT_EQ(next(), "<none>") << "a device collected twice is sent once; a deleted one not at all";
  cap.clear();
  // A flush with nothing collected returns -1 and logs it.
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), -1);
  EXPECT_TRUE(cap.contains("nothing data to send!"));
}

TEST_F(DevicePublishTest, RoomChangesCollectedFromManyThreads) {
  set_LOGLEVEL(0);  // 800 devices: keep the log quiet
  constexpr int kThreads = 4, kEach = 200;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k) ASSERT_TRUE(add(("dev" + std::to_string(t * 1000 + k)).c_str(), DEV_TYPE_UDP));
  std::atomic<int> adders{kThreads};
  std::vector<std::thread> threads;
  // Four threads collect 200 devices each while a fifth flushes until they finish; the last flush
  // after the joins sends whatever remains.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &adders] {
      for (int k = 0; k < kEach; ++k) event_room_set_delay_publish(("dev" + std::to_string(t * 1000 + k)).c_str(), 0);
      --adders;
    });
  threads.emplace_back([&adders] {
    while (adders > 0) event_room_set_delay_publish(nullptr, 1);
  });
  for (auto& th : threads) th.join();
  event_room_set_delay_publish(nullptr, 1);
  std::multiset<std::string> sent;
  local_pub_msg_t m;
  while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) {
    JsonPtr p(cJSON_Parse(m.payload.c_str()));
    sent.insert(cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "tcid")));
  }
  // Across all flushes the 800 devices must each be sent exactly once, with none lost or repeated.
  EXPECT_EQ(sent.size(), size_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k) EXPECT_EQ(sent.count("dev" + std::to_string(t * 1000 + k)), 1u);
}

TEST_F(DevicePublishTest, HeartbeatAnsweredForLanDevicesAndCentralControllersOnly) {
  ASSERT_TRUE(add("udp000000001", DEV_TYPE_UDP));
  ASSERT_TRUE(add("cc0000000001", DEV_TYPE_CENTCTRL));
  ASSERT_TRUE(add("fc0000000001", DEV_TYPE_FASTCON));
  for (const char* mac : {"udp000000001", "cc0000000001"}) {
    SCOPED_TRACE(mac);
    long before = kavo_get_ticks();
    // The answer goes on /hbok as i 2 under the device key. RSSI is stored and hb_ticks is set to
    // a tick between the reads before and after.
    ASSERT_EQ(event_hb_handle((std::string(R"({"cid":")") + mac + R"(","RSSI":-61})").c_str()), 0);
    long after = kavo_get_ticks();
    auto d = registry::get(mac);
    EXPECT_EQ(d->RSSI, -61);
    EXPECT_GE(long(d->hb_ticks), before);
    EXPECT_LE(long(d->hb_ticks), after);
    EXPECT_EQ(next(), line("/hbok/" + home + "/" + mac, 0, hub, mac, 2, R"({"t":"hbok"})"));
  }
  // No RSSI: the tick is still stored and the last level kept.
  registry::update("udp000000001", [](kavo_subdev_list_t& r) { r.hb_ticks = 0; });
  ASSERT_EQ(event_hb_handle(R"({"cid":"udp000000001"})"), 0);
  EXPECT_NE(registry::get("udp000000001")->hb_ticks, 0u);
  EXPECT_EQ(registry::get("udp000000001")->RSSI, -61);
  EXPECT_EQ(next(), line("/hbok/" + home + "/udp000000001", 0, hub, "udp000000001", 2, R"({"t":"hbok"})"));

  const char* strangers[] = {R"({"cid":"fc0000000001","RSSI":-40})", R"({"cid":"nobody000001","RSSI":-40})",
                             R"({"RSSI":-40})", R"({"cid":7})", "not json", nullptr};
  // A mesh device, an unknown MAC, a missing or non-text cid, text that is not JSON and null input
  // each return -1 and queue nothing.
  for (const char* p : strangers) {
    EXPECT_EQ(event_hb_handle(p), -1) << (p ? p : "null");
    EXPECT_EQ(next(), "<none>");
  }
  // The refused heartbeat left the mesh device's tick and RSSI untouched.
  EXPECT_EQ(registry::get("fc0000000001")->hb_ticks, 0u);
  EXPECT_EQ(registry::get("fc0000000001")->RSSI, 0);
}

TEST_F(DevicePublishTest, UnpairedDevicesAnnounced) {
  auto reg = [](const char* mac, dev_type_t t, register_flag_t f) {
    ASSERT_TRUE(add(mac, t));
    registry::update(mac, [f](kavo_subdev_list_t& r) { r.f_register = f; });
  };
  reg("can000000001", DEV_TYPE_CAN, SERVER_UNREGISTER);
  reg("can000000002", DEV_TYPE_CAN, SERVER_REGISTERED);
  reg("rs4850000001", DEV_TYPE_485, SERVER_UNREGISTER);
  reg("udp000000001", DEV_TYPE_UDP, SERVER_UNREGISTER);
  auto topics = [&] {
    std::vector<std::string> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) out.push_back(m.topic);
    return out;
  };
  using V = std::vector<std::string>;
  // With no list, unregistered devices of the given type are announced; type 0 covers CAN and 485
  // but leaves the unregistered UDP device out.
  EXPECT_EQ(event_syncAckHttp_send(1, nullptr, DEV_TYPE_CAN), 0);
  EXPECT_EQ(topics(), V{"syncAckHttp/can000000001"});
  EXPECT_EQ(event_syncAckHttp_send(1, nullptr, 0), 0);
  EXPECT_EQ(topics(), (V{"syncAckHttp/can000000001", "syncAckHttp/rs4850000001"}));

  kavo_subdev_info_list_t* list = nullptr;
  ASSERT_EQ(product_subdev_info_list_init(&list, 10), 0);
  for (auto [mac, t] : {std::pair{"can000000002", DEV_TYPE_CAN}, std::pair{"can000000003", DEV_TYPE_CAN},
                        std::pair{"rs4850000002", DEV_TYPE_485}}) {
    kavo_subdev_info_t e{};
    snprintf(e.mac, sizeof e.mac, "%s", mac);
    snprintf(e.key, sizeof e.key, "%s", kDevKey);
    e.dev_type = t;
    ASSERT_GE(product_subdev_info_list_add(list, &e), 0);
  }
  // From a list, entries already registered in the registry are left out, and entries it does not
  // hold are announced.
  EXPECT_EQ(event_syncAckHttp_send(0, list, 0), 0);
  EXPECT_EQ(topics(), (V{"syncAckHttp/can000000003", "syncAckHttp/rs4850000002"}))
      << "an entry the cloud already has is left out";
  EXPECT_EQ(event_syncAckHttp_send(0, nullptr, 0), -1);
  product_subdev_info_list_free(list);
}

TEST_F(DevicePublishTest, DeletionGoesOnTheEventBus) {
  auto& list = bus::publish_list();
  queueMsgListInit(&list);
  ASSERT_EQ(event_pub_http_deldevinfo_publish("aabbccddeeff", 1), 0);
  std::string sent;
  ASSERT_TRUE(bus::pop_front(&list, &sent));
  // Deletion goes on the event bus as a JSON envelope. The payload is unsealed, with an empty mid
  // and plaintext, source "host" and retain false.
  EXPECT_EQ(sent, R"({"type":0,"topic":"delDevInfoHttp/)" + home + R"(/aabbccddeeff","payload":{"mac":")" + home +
                      R"(","sub":"aabbccddeeff","mid":"","plaintext":{}},"source":"host","cmd":"data","retain":false})");
  // A wildcard, a path, an empty string and null are refused before anything reaches the bus.
  for (const char* bad : {"aa+bb", "a/b", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(event_pub_http_deldevinfo_publish(bad, 1), -1);
    EXPECT_FALSE(bus::pop_front(&list, &sent));
  }
  EXPECT_EQ(next(), "<none>") << "nothing on the local broker";
}

TEST_F(DevicePublishTest, RetainedEventPayloads) {
  auto element = [](const char* topic, const std::string& payload_json, bool base64) {
    JsonPtr e(cJSON_CreateObject());
    cJSON_AddStringToObject(e.get(), "topic", topic);
    if (base64)
      cJSON_AddStringToObject(e.get(), "payload", codec::base64_encode(payload_json).c_str());
    else
      cJSON_AddItemToObject(e.get(), "payload", cJSON_Parse(payload_json.c_str()));
    return e;
  };
  const std::string good = R"({"mac":"m1","sub":"s1","mid":"70502","plaintext":{"t":"roomList","roomList":[]}})";
  // The payload may be base64 text or an embedded object; both give the same mac, sub, mid and
  // plaintext.
  for (bool b64 : {true, false}) {
    auto e = element("roominfo/a1b2c3d4e5f60001", good, b64);
    std::string mac, sub, mid;
    JsonPtr plain;
    ASSERT_EQ(kavo_event_Message_payload_parse(e.get(), "roominfo", &mac, &sub, &mid, &plain), 0) << b64;
    EXPECT_EQ(mac + "|" + sub + "|" + mid + "|" + json_print(plain.get(), false),
              R"(m1|s1|70502|{"t":"roomList","roomList":[]})");
  }
  struct Case {
    JsonPtr e;
    const char* log;
  } cases[] = {
      {element("TimerInfo/x", good, true), "topic unmatched !!! the message topic is TimerInfo/x , which is't target toppic:roominfo"},
      {element("roominfo/x", R"({"mac":"m1","sub":"s1","plaintext":{}})", true),
       "mac_json or sub_json or plaintext_json or mid is null!"},
      {element("roominfo/x", R"({"mac":"m1","sub":"s1","mid":"7"})", true),
       "mac_json or sub_json or plaintext_json or mid is null!"},
      {element("roominfo/x", R"(["mac"])", false), "mac_json or sub_json or plaintext_json or mid is null!"},
      {JsonPtr(cJSON_Parse(R"({"topic":"roominfo/x","payload":"not*base64"})")),
       "mac_json or sub_json or plaintext_json or mid is null!"},
      {JsonPtr(cJSON_Parse(R"({"payload":"e30="})")), "topic unmatched"},
  };
  // On every failure the call returns -1, logs why and leaves the output strings unchanged; null
  // output pointers are accepted on these paths.
  for (auto& c : cases) {
    cap.clear();
    std::string mac = "kept";
    EXPECT_EQ(kavo_event_Message_payload_parse(c.e.get(), "roominfo", &mac, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    EXPECT_EQ(mac, "kept");
  }
}
