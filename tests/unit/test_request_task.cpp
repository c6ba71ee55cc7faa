// The request task on the links that need no socket: key choice, target
// resolution, reply topics and envelopes for the cloud, BLE and plain
// packets, and a queue that refuses rather than grows.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/dispatcher.h"
#include "devices/links.h"
#include "model/mid_config.h"
#include "support/support.h"

using namespace kavo;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f6";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";
const char* kDevKey = "DevKey0123456789";
const char* kDev = "0123456789ab";

// An envelope as each link carries it, with "i" written as given.
std::string envelope(connect_type_t link, const std::string& i, const char* key, const std::string& body,
                     const char* cid = kDev, int msgId = 1) {
  std::string pack = *codec::packet_encrypt(key, body);
  if (link == SOCKET_CONNECT_TYPE_BLE) return R"({"t":"pack","i":)" + i + R"(,"pIn":1,"uid":0,"pack":")" + pack + "\"}";
  std::string e = R"({"t":"pack","i":)" + i + R"(,"cid":")" + cid + R"(","tcid":"",)";
  if (link != SOCKET_CONNECT_TYPE_MQTT) e += R"("msgId":)" + std::to_string(msgId) + ",";
  return e + R"("pack":")" + pack + "\"}";
}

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

// How high a packet reaches follows the key that opened it: only the peer's
// own key gets to level-0 handlers, whatever else "i" holds.
TEST_F(RequestTask, KeyLevelComesFromTheKeyThatOpenedThePacket) {
  kavo_log_level_set(KAVO_LOG_INFO);
  kavo_subdev_list_t d;
  snprintf(d.mac, sizeof d.mac, "%s", kDev);
  snprintf(d.mid, sizeof d.mid, "%s", "820101");
  snprintf(d.key, sizeof d.key, "%s", kDevKey);
  d.dev_type = DEV_TYPE_UDP;
  product_add_subdev_to_host(&d);
  struct Link {
    connect_type_t link;
    const char* own_key;
  } links[] = {
      {SOCKET_CONNECT_TYPE_UDP, kDevKey},
      {SOCKET_CONNECT_TYPE_TCP, kDevKey},
      {SOCKET_CONNECT_TYPE_MQTT, kHomeKey},
      {SOCKET_CONNECT_TYPE_BLE, kRandom},
  };
  const char* values[] = {"1", "-1", "0.5", "1.5", "3", "1e300", "-1e300", R"("0")", "true", "null"};
  for (auto& l : links) {
    // The peer's own key does reach level 0, so a refusal below means something.
    cap.clear();
    handle(envelope(l.link, "0", l.own_key, R"({"t":"Utm"})"), l.link);
    EXPECT_TRUE(cap.contains(R"("t":"resUtm")")) << "link " << l.link << cap.text();
    for (const char* i : values) {
      cap.clear();
      handle(envelope(l.link, i, kDefault, R"({"t":"Utm"})"), l.link);
      EXPECT_FALSE(cap.contains("resUtm")) << "i " << i << " link " << l.link << " reached level 0";
      EXPECT_TRUE(cap.contains("<-1> request_handle")) << "i " << i << " link " << l.link;
      // Opened with the default key all the same.
      cap.clear();
      handle(envelope(l.link, i, kDefault, R"({"t":"echo"})"), l.link);
      EXPECT_TRUE(cap.contains(R"("t":"echoed")")) << "i " << i << " link " << l.link << cap.text();
    }
  }
  kavo_log_level_set(KAVO_LOG_WARN);
}

// A device reset in the field binds again with a new key: the reply is
// sealed with it, and what the device sends under it next is understood.
TEST_F(RequestTask, ARebindWithANewKeyIsAnsweredUnderIt) {
  root.write("/data/larovan/data/mid_config.json", R"({"820101":{"type_value":3}})");
  ASSERT_EQ(kavo_mid_config_init(), 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Replies go only to a descriptor the link table holds.
  sockaddr_in nowhere{};
  auto& table = links::tcp_links();
  ASSERT_EQ(kavo_subdev_tcp_link_insert(&table, kavo_subdev_tcp_link_create(&table, sv[0], &nowhere)), 0);
  int msgId = 0;
  // One request over the TCP link; the reply line opened with the key its "i" names.
  auto exchange = [&](const std::string& i, const char* key, const std::string& body, const char* reply_key) {
    request_type_t r;
    r.data = envelope(SOCKET_CONNECT_TYPE_TCP, i, key, body, kDev, ++msgId);
    r.sockinfo.fd = sv[0];
    r.sockinfo.type = SOCKET_CONNECT_TYPE_TCP;
    request::handle_one(r);
    std::string line;
    char c;
    pollfd p{sv[1], POLLIN, 0};
    while (poll(&p, 1, 1000) > 0 && read(sv[1], &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? std::string("<no reply>") : open(line, reply_key);
  };
  auto ubind = [](const char* devkey) {
    return std::string(R"({"t":"UBind","mid":"820101","ver":"1.0","devkey":")") + devkey + "\"}";
  };
  EXPECT_NE(exchange("1", kDefault, ubind("OldKey0123456789"), "OldKey0123456789").find(R"("t":"UBindok")"),
            std::string::npos);
  EXPECT_NE(exchange("1", kDefault, ubind("NewKey0123456789"), "NewKey0123456789").find(R"("t":"UBindok")"),
            std::string::npos)
      << cap.text();
  EXPECT_EQ(exchange("0", "NewKey0123456789", R"({"t":"hb"})", kDefault), R"({"t":"hbok"})") << cap.text();
  EXPECT_STREQ(registry::copy_of(kDev)->key, "NewKey0123456789");
  kavo_subdev_tcp_link_delete(&table, sv[0]);
  close(sv[0]);
  close(sv[1]);
  std::filesystem::remove(root.path("/data/larovan/data/mid_config.json"));
  kavo_mid_config_refresh();
}
