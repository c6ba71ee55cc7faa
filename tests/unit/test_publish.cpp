#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "support/support.h"

using namespace kavo;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
  }
  void TearDown() override {
    identity::reset();
    bus::set_device_lookup(nullptr);
  }
  // The next queued local event: topic and package.
  std::pair<std::string, JsonPtr> next_event() {
    local_pub_msg_t m;
    if (getTheMqttMsgInList(&bus::event_pub_list(), &m) != 0) return {"", nullptr};
    return {m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))};
  }
  static std::string open_pack(const cJSON* pkg, const char* key) {
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg, "pack")));
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

}  // namespace

TEST_F(PublishTest, PackageKeySelector) {
  struct Case {
    const char* cid;
    int i;
    const char* key;  // nullptr: the pack is copied
  } cases[] = {
      {kHome, 0, kHomeKey}, {kHub, 0, kRandom}, {"other", 0, kRandom}, {kHome, 1, kDefault}, {"x", 2, nullptr},
  };
  for (auto& c : cases) {
    JsonPtr p(event_msg_package_aseemble(c.cid, c.i, "tc", 0, c.i == 2 ? "ALREADYENCRYPTED" : "{\"k\":1}"));
    ASSERT_TRUE(p) << c.cid << " " << c.i;
    if (c.key)
      EXPECT_EQ(open_pack(p.get(), c.key), "{\"k\":1}") << c.cid << " " << c.i;
    else
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), "pack")), "ALREADYENCRYPTED");
    cJSON_DeleteItemFromObject(p.get(), "pack");
    EXPECT_EQ(json_print(p.get(), false),
              std::string(R"({"cid":")") + c.cid + R"(","tcid":"tc","uid":0,"t":"pack","i":)" + std::to_string(c.i) + "}");
  }
  set_LOGLEVEL(LOGLEVEL_MQTT);
  EXPECT_EQ(event_msg_package_aseemble("x", 3, "", 0, "{}"), nullptr);
  EXPECT_TRUE(cap.contains("i value input is error 3"));
  log::reset_filters();
}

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
    EXPECT_EQ(open_pack(pkg.get(), kRandom),
              std::string(R"({"mac":")") + kHub + R"(","sub":"","mid":"70502","plaintext":)" + c.plaintext + "}");
  }
  EXPECT_EQ(event_parameter_publish(nullptr, "x", 0), -1);
  ASSERT_EQ(send_mqtt_domain(kHome, "mqtt.example"), 0);
  auto [topic, pkg] = next_event();
  EXPECT_EQ(topic, "/parameter");
  EXPECT_EQ(open_pack(pkg.get(), kHomeKey),
            std::string(R"({"mac":")") + kHome +
                R"(","sub":"","mid":"70502","plaintext":{"cols":["domain-mqtt"],"dat":["mqtt.example"]}})");
  auto plain = local_mqtt_get_pack_str(json_print(pkg.get(), false).c_str(), kHomeKey, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(json_print(plain.get(), false), R"({"cols":["domain-mqtt"],"dat":["mqtt.example"]})");
  EXPECT_FALSE(local_mqtt_get_pack_str(json_print(pkg.get(), false).c_str(), kRandom, 1));
}

TEST_F(PublishTest, StatusBridgeReencryptsForTheCloud) {
  bus::set_device_lookup([](const std::string& mac) -> std::optional<bus::DeviceKeyInfo> {
    if (mac == "can000000001") return bus::DeviceKeyInfo{"DevKey0123456789", false};
    if (mac == "lan000000001") return bus::DeviceKeyInfo{"LanKey0123456789", true};
    return std::nullopt;
  });
  auto& cl = bus::cloud_lists();
  {
    std::lock_guard lk(cl.mu);
    cl.status.clear();
    cl.control.clear();
  }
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
  mqtt_event_callback(("/jsonStatus/" + home + "/can000000001").c_str(), package("can000000001", 0, "DevKey0123456789", body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/lan000000001").c_str(), package("lan000000001", 0, "LanKey0123456789", body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/unknown00001").c_str(), package("unknown00001", 1, kDefault, body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home + "/" + hub).c_str(), package(kHub, 0, kRandom, body).c_str());
  mqtt_event_callback(("/jsonStatus/" + home).c_str(), package(kHome, 0, kHomeKey, body).c_str());
  mqtt_event_callback(("/fakeStatus/" + home + "/can000000001").c_str(), package("can000000001", 1, kDefault, body).c_str());
  std::lock_guard lk(cl.mu);
  ASSERT_EQ(cl.status.size(), 2u) << "LAN and unknown devices are dropped; one pending status per device";
  EXPECT_STREQ(cl.status[0].topic, ("jsonStatus/" + home + "/" + hub).c_str());
  EXPECT_STREQ(cl.status[1].topic, ("jsonStatus/" + home + "/can000000001").c_str());
  ASSERT_EQ(cl.control.size(), 1u);
  EXPECT_STREQ(cl.control[0].topic, ("jsonStatus/" + home).c_str());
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
  std::string deep_array = std::string(900, '[') + std::string(900, ']');
  std::string deep_object;
  for (int i = 0; i < 900; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(900, '}');
  const std::string bodies[] = {
      "[1,2]", R"(["opt","p"])", R"([{"opt":["sw"],"p":[1]}])", R"("text")", "42", "null", "true", deep_array,
      R"({"opt":"sw","p":[1]})", R"({"opt":["sw"],"p":1})", R"({"opt":{"a":1},"p":null})",
  };
  const std::string topic = std::string("/jsonStatus/") + kHome + "/can000000001";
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
  for (auto& b : bodies)
    EXPECT_EQ(local_mqtt_get_pack_str(sealed(b).c_str(), kDefault, 0) != nullptr, b[0] == '{') << b.substr(0, 40);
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
  EXPECT_FALSE(bus::start_client([&] { ++calls; return MQTTASYNC_FAILURE; }, "c1", false));
  EXPECT_EQ(calls, 19);
  // Waits of 6, 9, ... 57 s between the 19 attempts.
  EXPECT_EQ(clock.clock.slept_ms(), int64_t(3 * (18 * 19 / 2) + 3 * 18) * 1000);
  EXPECT_NE(log.text().find("[LOCAL]:MQTT Connecting --> c1"), std::string::npos);
  EXPECT_NE(log.text().find("[LOCAL]:Failed to start connect, return code -1"), std::string::npos);
  calls = 0;
  EXPECT_TRUE(bus::start_client([&] { return ++calls < 3 ? MQTTASYNC_FAILURE : MQTTASYNC_SUCCESS; }, "c2", true));
  EXPECT_EQ(calls, 3);
  EXPECT_NE(log.text().find("[LOCAL]:MQTT Connecting callback"), std::string::npos);
}

TEST_F(PublishTest, RegistryPublishersThroughTheHooks) {
  registry::reset();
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
  registry::set_publisher({});
  registry::reset();
}
