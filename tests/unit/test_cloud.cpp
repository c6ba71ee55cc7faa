// The cloud link's pieces that need no broker: the distribution lookup
// against a scripted server, the client id, what the receiver keeps and how
// cloud messages are dispatched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bus/local_mqtt.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHub = "a1b2c3d4e5f60042";
const char* kHome = "9f8e7d6c5b4a3928";
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";

// A distribution server that answers each connection with the next scripted reply.
class ScriptedDis {
 public:
  explicit ScriptedDis(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    th_ = std::thread([this] {
      for (size_t i = 0; !stop_; ) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        char buf[1024];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) lines_.push_back(std::string(buf, size_t(n)));
        std::string r = i < replies_.size() ? replies_[i++] : replies_.back();
        if (!r.empty()) send(c, r.data(), r.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~ScriptedDis() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines_;

 private:
  std::vector<std::string> replies_;
  int fd_, port_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::string good_reply() {
  return "{\"pack\":\"" +
         *codec::packet_encrypt(kDefault, R"({"mqttInfo":{"host":"127.0.0.1","port":1884,"username":"u","password":"p"},)"
                                          R"("nluInfo":{"nluHost":"nlu.example","nluPort":7788}})") +
         "\"}";
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json", R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk"})");
    run.fake.on("HWaddr", "A1:B2:C3:D4:E5:F6\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_home_key("HomeKey123456789");
    mqttQueueMsgListInit(&bus::event_pub_list());
    request::reset();
  }
  void TearDown() override {
    identity::reset();
    request::reset();
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

}  // namespace

TEST_F(Cloud, ClientId) {
  product_set_mac_str(kHome);
  std::string id;
  ASSERT_EQ(get_mqtt_client_id(&id), 0);
  EXPECT_EQ(id, "9f8e7d6c5b4a3928-f60042");
}

TEST_F(Cloud, LookupWaitsForBindingThenAsksOnce) {
  ScriptedDis dis({good_reply()});
  set_LOGLEVEL(LOGLEVEL_MQTT);
  std::atomic<int> rc{1};
  std::thread t([&] { rc = MQTT_Init(); });
  // Not bound yet: it waits, saying so every 5 seconds.
  ASSERT_TRUE(test::wait_until([&] { return cap.contains("[Parameters]:Getting dis region"); }, 10s));
  EXPECT_EQ(rc, 1);
  product_set_mac_str(kHome);
  product_set_dis_server_info("127.0.0.1", uint16_t(dis.port()));
  t.join();
  log::reset_filters();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(dis.lines_.size(), 1u);
  EXPECT_EQ(dis.lines_[0], std::string(R"({"t":"dis","mac":")") + kHome + R"(","needMqtt":1,"nlu":1})" + "\n");
  EXPECT_STREQ(cloud::info().host, "tcp://127.0.0.1:1884");
  EXPECT_STREQ(cloud::info().username, "u");
  EXPECT_EQ(product_get_nlu_host(), "nlu.example");
}

TEST_F(Cloud, BadRepliesFailTheAttemptAndThePausesGrow) {
  product_set_mac_str(kHome);
  set_LOGLEVEL(LOGLEVEL_MQTT);
  for (const std::string& bad : {std::string(R"({"nopack":1})"), std::string("garbage"),
                                 std::string(R"({"pack":"QUJD"})")}) {
    ScriptedDis dis({bad});
    product_set_dis_server_info("127.0.0.1", uint16_t(dis.port()));
    EXPECT_EQ(MQTT_Init(), -1) << bad;
  }
  EXPECT_TRUE(cap.contains("[Parameters]:MQTT_Info is NULL"));
  // Two bad answers, then a good one: waits of 3 s and 6 s between the attempts.
  ScriptedDis dis({"garbage", "garbage", good_reply()});
  product_set_dis_server_info("127.0.0.1", uint16_t(dis.port()));
  test::ScopedClock clock;
  int before = cloud::lookup_attempts();
  EXPECT_EQ(get_paras_from_dis(), 0);
  EXPECT_EQ(cloud::lookup_attempts() - before, 3);
  EXPECT_EQ(clock.clock.slept_ms(), 9000);
  log::reset_filters();
}

TEST_F(Cloud, ReceiverKeepsAtMost1984Characters) {
  size_t before = cloud::rx_pending();
  cloud::receive("somewhere", std::string(1984, 'x'));
  EXPECT_EQ(cloud::rx_pending(), before + 1);
  cloud::receive("somewhere", std::string(1985, 'x'));
  EXPECT_EQ(cloud::rx_pending(), before + 1);
  EXPECT_TRUE(cap.contains("payload is too long --> somewhere"));
  // Firmware notices go straight to the local broker.
  cloud::receive("firmware/x", "{\"v\":2}");
  local_pub_msg_t m;
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_STREQ(m.topic, "firmware/x");
  EXPECT_EQ(m.payload, "{\"v\":2}");
}

TEST_F(Cloud, RequestsReachTheTaskWithTheirDevice) {
  product_set_mac_str(kHome);
  const std::string req = R"({"t":"pack","i":0,"cid":"app1","tcid":"","pack":"QUJD"})";
  // The home's own topic: forwarded locally with the home's cid, no device.
  cloud::dispatch(std::string("request/") + kHome, req);
  local_pub_msg_t m;
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_EQ(std::string(m.topic), std::string("/jsonRequest/") + kHome);
  EXPECT_NE(m.payload.find(std::string("\"cid\":\"") + kHome + "\""), std::string::npos);
  request_type_t got;
  ASSERT_TRUE(request::recv_for(&got, 100));
  EXPECT_EQ(got.ctx_mac, "");
  EXPECT_EQ(got.sockinfo.type, SOCKET_CONNECT_TYPE_MQTT);
  EXPECT_EQ(got.data, req);
  // A sub-device's topic: the task gets the device; nothing local.
  cloud::dispatch(std::string("request/") + kHome + "/0123456789ab", req);
  EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  ASSERT_TRUE(request::recv_for(&got, 100));
  EXPECT_EQ(got.ctx_mac, "0123456789ab");
  // No "pack": forwarded locally only.
  cloud::dispatch(std::string("request/") + kHome, R"({"t":"x","cid":"app1"})");
  EXPECT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_FALSE(request::recv_for(&got, 50));
  // The clock from the cloud.
  cloud::dispatch("time", R"({"time":"2026-12-12 10:00:00"})");
  EXPECT_TRUE(run.fake.ran("2026-12-12 10:00:00"));
}

TEST_F(Cloud, AirAndRoomMapMessagesGoToTheLocalBus) {
  product_set_mac_str(kHome);
  cloud::dispatch(std::string("airManageDevice/") + kHome, R"({"air":1})");
  local_pub_msg_t m;
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_STREQ(m.topic, "/AirEvent");
  JsonPtr pkg(cJSON_Parse(m.payload.c_str()));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "cid")), kHub);
  auto plain = codec::packet_decrypt("URdDDzrNUgzq2mCk", cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->substr(0, plain->size() - 1), R"({"air":1})");

  std::string sealed = *codec::packet_encrypt("HomeKey123456789", R"({"rooms":[1,2]})");
  cloud::dispatch(std::string("thirdRoomMap/") + kHome + "/opple", "{\"pack\":\"" + sealed + "\"}");
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_STREQ(m.topic, "roomMap/opple");
  pkg.reset(cJSON_Parse(m.payload.c_str()));
  plain = codec::packet_decrypt("URdDDzrNUgzq2mCk", cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(R"("plaintext":{"rooms":[1,2]})"), std::string::npos) << *plain;
  // Undecryptable room maps are dropped.
  set_LOGLEVEL(LOGLEVEL_MQTT);
  cloud::dispatch(std::string("thirdRoomMap/") + kHome + "/opple", R"({"pack":"QUJD"})");
  EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_TRUE(cap.contains("json_plain is NULL"));
  log::reset_filters();
}
