// The request task on the links that need no socket: key choice, target
// resolution, reply topics and envelopes for the cloud, BLE and plain
// packets, and a queue that refuses rather than grows.
#include <gtest/gtest.h>

#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/dispatcher.h"
#include "devices/links.h"
#include "support/support.h"

using namespace kavo;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f6";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";

struct Sent {
  std::string topic, text;
  int retain = -1;
};

class RequestTask : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    request::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json", std::string(R"({"t":"params","randomkey":")") + kRandom + "\"}");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    links::Writers w;
    w.mqtt = [this](const char* topic, const char* data, size_t size, int retain) {
      sent.push_back({topic, std::string(data, size), retain});
      return 0;
    };
    w.ble = [this](const char* data, size_t size) {
      sent.push_back({"ble", std::string(data, size), 0});
      return 0;
    };
    links::set_writers(w);
    // A handler that echoes what it got and where from.
    request_set_handle("echo", [](cJSON* root, request_data_t* r, kavo_subdev_list_t* dev) {
      const char* key = cJSON_GetStringValue(cJSON_GetObjectItem(root, "rsp"));
      int k = key ? atoi(key) : 0;
      dispatcher::reply(r, std::string(R"({"t":"echoed","dev":")") + dev->mac + "\"}", aes_key_t(k));
      return 0;
    });
  }
  void TearDown() override {
    links::set_writers({});
    dispatcher::reset_tables();
    registry::reset();
    identity::reset();
    request::reset();
  }
  void handle(const std::string& data, connect_type_t link, const std::string& ctx_mac = "") {
    request_type_t r;
    r.data = data;
    r.sockinfo.fd = -1;
    r.sockinfo.type = link;
    r.ctx_mac = ctx_mac;
    request::handle_one(r);
  }
  static std::string pkt(const char* key, int i, const std::string& body, const char* cid = "app1") {
    return std::string(R"({"t":"pack","i":)") + std::to_string(i) + R"(,"cid":")" + cid + R"(","tcid":"","pack":")" +
           *codec::packet_encrypt(key, body) + "\"}";
  }
  static std::string open(const std::string& env_text, const char* key) {
    JsonPtr env(cJSON_Parse(env_text.c_str()));
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack")));
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  std::vector<Sent> sent;
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

}  // namespace

TEST_F(RequestTask, CloudRequestsAndTheirReplyTopics) {
  kavo_subdev_list_t lamp;
  snprintf(lamp.mac, sizeof lamp.mac, "%s", "80a0b0c0d0e0f1");
  snprintf(lamp.key, sizeof lamp.key, "%s", "LampKey012345678");
  lamp.dev_type = DEV_TYPE_FASTCON;
  product_add_subdev_to_host(&lamp);

  struct Case {
    std::string data;
    std::string ctx;
    std::string topic;
    const char* reply_key;
    std::string tcid;
    int retain;
  } cases[] = {
      // "i" 0 over MQTT is the home key; the home host answers on response/<home>.
      {pkt(kHomeKey, 0, R"({"t":"echo"})"), "", std::string("response/") + kHome, kHomeKey, "app1", 0},
      // A FastCon channel's reply topic names its 12-character device.
      {pkt(kHomeKey, 0, R"({"t":"echo"})"), "80a0b0c0d0e0f1", std::string("response/") + kHome + "/80a0b0c0d0e0",
       "LampKey012345678", "app1", 0},
      // The hub itself.
      {pkt(kDefault, 1, R"({"t":"echo"})"), kHub, std::string("response/") + kHome + "/" + kHub, kHomeKey, "app1", 0},
      // A default-key reply.
      {pkt(kHomeKey, 0, R"({"t":"echo","rsp":"1"})"), "", std::string("response/") + kHome, kDefault, "app1", 0},
  };
  for (auto& c : cases) {
    sent.clear();
    handle(c.data, SOCKET_CONNECT_TYPE_MQTT, c.ctx);
    ASSERT_EQ(sent.size(), 1u) << c.topic << cap.text();
    EXPECT_EQ(sent[0].topic, c.topic);
    EXPECT_EQ(sent[0].retain, c.retain);
    EXPECT_NE(open(sent[0].text, c.reply_key).find("\"t\":\"echoed\""), std::string::npos) << c.topic;
    JsonPtr env(cJSON_Parse(sent[0].text.c_str()));
    EXPECT_EQ(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "tcid"))), c.tcid);
    EXPECT_FALSE(cJSON_GetObjectItem(env.get(), "enNet"));
  }

  // A scene tag rides along as "extras", after "pack".
  request::set_scene_tag([](const std::string& rsp) {
    return rsp.find("echoed") != std::string::npos ? std::string(R"({"sceneId":3})") : std::string();
  });
  sent.clear();
  handle(pkt(kHomeKey, 0, R"({"t":"echo"})"), SOCKET_CONNECT_TYPE_MQTT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].text.find(R"(","extras":{"sceneId":3}})"), std::string::npos) << sent[0].text;
  request::set_scene_tag(nullptr);

  // A "connect" report answers on connect/<home>, "tcid" "0", retained.
  sent.clear();
  handle(pkt(kHomeKey, 0, R"({"t":"connect","onlineSub":[],"offlineSub":[]})"), SOCKET_CONNECT_TYPE_MQTT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, std::string("connect/") + kHome);
  EXPECT_EQ(sent[0].retain, 1);
  EXPECT_NE(sent[0].text.find(R"("tcid":"0")"), std::string::npos);

  // An unregistered device can't be reached over the cloud.
  sent.clear();
  handle(pkt(kDefault, 1, R"({"t":"echo"})"), SOCKET_CONNECT_TYPE_MQTT, "ffffffffffff");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(cap.contains("Unbound device cannot be controlled through mqtt!"));
}

TEST_F(RequestTask, BleAndPlainPackets) {
  sent.clear();
  handle(R"({"t":"pack","i":0,"pIn":1,"uid":0,"pack":")" + *codec::packet_encrypt(kRandom, R"({"t":"echo"})") + "\"}",
         SOCKET_CONNECT_TYPE_BLE);
  ASSERT_EQ(sent.size(), 1u) << cap.text();
  JsonPtr env(cJSON_Parse(sent[0].text.c_str()));
  EXPECT_EQ(json_print(env.get(), false).substr(0, 32), R"({"t":"pack","i":0,"pIn":1,"uid":)");
  EXPECT_FALSE(cJSON_GetObjectItem(env.get(), "cid"));
  EXPECT_FALSE(cJSON_GetObjectItem(env.get(), "msgId"));
  EXPECT_EQ(open(sent[0].text, kRandom), std::string(R"({"t":"echoed","dev":")") + kHub + "\"}");

  // "t" other than "pack": key type 2, answered without envelope or encryption.
  request_set_handle("plain", [](cJSON*, request_data_t* r, kavo_subdev_list_t*) {
    dispatcher::reply(r, R"({"t":"plainRes"})", AES_KEY_TYPE_NONE);
    return 0;
  });
  sent.clear();
  handle(R"({"t":"plain"})", SOCKET_CONNECT_TYPE_BLE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, R"({"t":"plainRes"})");

  // A random-key packet from nobody we know is dropped unread.
  handle(R"({"t":"pack","i":0,"cid":"stranger","tcid":"","msgId":1,"pack":"QUJD"})", SOCKET_CONNECT_TYPE_UDP);
  EXPECT_TRUE(cap.contains("Unbound device cannot be decrypted with private key!"));
}

TEST_F(RequestTask, TheQueueRefusesInsteadOfGrowing) {
  request::set_queue_capacity(4096);
  request_type_t r;
  r.data.assign(1000, 'x');
  int taken = 0;
  while (kavo_request_queue_send(&r) == 0) ++taken;
  EXPECT_EQ(taken, 3);
  EXPECT_TRUE(cap.contains("request_read_queue send is failed!"));
  r.data = "keep";
  request_type_t got;
  ASSERT_TRUE(request::recv_for(&got, 100));
  EXPECT_EQ(got.data.size(), 1000u);
  EXPECT_EQ(got.size, 1000u);
  EXPECT_EQ(kavo_request_queue_send(&r), 0) << "room again after a receive";
  // The producer's copy is its own.
  r.data = "changed";
  while (request::recv_for(&got, 10)) {
  }
  EXPECT_EQ(got.data, "keep");
  EXPECT_EQ(kavo_send_packet("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr), 0);
  ASSERT_TRUE(request::recv_for(&got, 100));
  EXPECT_EQ(got.data_type, DATA_TYPE_ONLY_SEND);
  EXPECT_EQ(got.sockinfo.fd, -1);
  request::set_queue_capacity(163840);
}
