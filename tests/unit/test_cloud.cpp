// The cloud link's pieces that need no broker: the distribution lookup
// against a scripted server, the client id, what the receiver keeps and how
// cloud messages are dispatched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

// The hub's own id: SetUp writes it to the MAC file, and it comes back as the "cid" of local
// /AirEvent packages and, through its last six characters, as the client id's suffix.
const char* kHub = "a1b2c3d4e5f60042";
const char* kHome = "9f8e7d6c5b4a3928";
// good_reply seals the distribution answer with this key, so a lookup that accepts good_reply
// opens replies with the same key.
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";

// A distribution server that answers each connection with the next scripted reply.
class ScriptedDis {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free loopback port; getsockname
  // then reads back the port tests pass to product_set_dis_server_info.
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
    // Each accepted connection is served in turn: one recv of up to 1024 bytes is stored in
    // lines_, then the i-th reply is sent, or the last reply again once the script runs out, and
    // the connection is closed.
    th_ = std::thread([this] {
      // The 100 ms poll timeout lets the loop see stop_ without a pending connection, so the
      // destructor's join returns within about that long.
      for (size_t i = 0; !stop_; ) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        char buf[1024];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) lines_.push_back(std::string(buf, size_t(n)));
        std::string r = i < replies_.size() ? replies_[i++] : replies_.back();
        // An empty scripted reply closes the connection without answering; MSG_NOSIGNAL keeps a
        // client that already hung up from raising SIGPIPE.
        if (!r.empty()) send(c, r.data(), r.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  // stop_ is set before join so the accept loop leaves at its next poll; the listening socket is
  // closed only after the thread can no longer use it.
  ~ScriptedDis() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // One entry per connection, holding what the client sent; tests read it after the lookup has
  // finished.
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
  // Each test starts from a fresh identity: the hub id file, local params whose "randomkey" seals
  // local bus packages, a faked "HWaddr" answer for interface queries, default product info, a
  // home key, an empty event publish list and an empty request queue.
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

// Worked example: home MAC "9f8e7d6c5b4a3928", plus "-", plus "f60042", the last six characters of
// kHub, gives "9f8e7d6c5b4a3928-f60042".
TEST_F(Cloud, ClientId) {
  product_set_mac_str(kHome);
  std::string id;
  ASSERT_EQ(get_mqtt_client_id(&id), 0);
  EXPECT_EQ(id, "9f8e7d6c5b4a3928-f60042");
}

// MQTT_Init runs on its own thread because it blocks until the home MAC and the distribution
// server are set; rc starts at 1 so the check below shows it has not returned yet.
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
  // Once both are set the lookup completes; exactly one request line proves it asked once, not
  // once per waiting pass.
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
  // Three ways a reply fails: no "pack", text that is not JSON, and a "pack" that does not open;
  // each makes MQTT_Init return -1.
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
  // The scoped clock records the pauses asked for: 3000 ms after the first bad answer plus 6000 ms
  // after the second makes 9000, the pause doubling each time, across three attempts.
  test::ScopedClock clock;
  int before = cloud::lookup_attempts();
  EXPECT_EQ(get_paras_from_dis(), 0);
  EXPECT_EQ(cloud::lookup_attempts() - before, 3);
  EXPECT_EQ(clock.clock.slept_ms(), 9000);
  log::reset_filters();
}

// A payload of exactly 1984 characters is queued; 1985 is dropped with a log line and leaves the
// count unchanged.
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

// dispatch splits by topic: the home's own request topic both goes to the local bus, with "cid"
// set to the home MAC, and reaches the request task with an empty device; a sub-device's topic
// only reaches the task, with the device taken from the topic's last part.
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

// Air messages go out on /AirEvent sealed with the local "randomkey" and carrying the hub id as
// "cid"; the decrypted text has one trailing character that the comparison strips.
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

  // Room maps arrive sealed with the home key and are resealed with "randomkey" under a
  // "plaintext" member on roomMap/ plus the topic's last part.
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

namespace {

// Empties the receive queue (the receiver thread does not run in this suite).
void drain_rx() {
  std::string t, p;
  while (cloud::rx_take(&t, &p)) {
  }
}

}  // namespace

// A firmware notice of 1985 characters is dropped like any other message, while one of 1984 is
// forwarded in full.
TEST_F(Cloud, ReceiveQueueIsBoundedInBytesAndFirmwareIsCapped) {
  // Firmware notices are capped like every other message.
  cloud::receive("firmware/x", std::string(1985, 'f'));
  local_pub_msg_t m;
  EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0) << "a 1985-character firmware notice is dropped";
  EXPECT_TRUE(cap.contains("payload is too long --> firmware/x"));
  cloud::receive("firmware/x", std::string(1984, 'f'));
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_EQ(m.payload.size(), 1984u);

  // A flood: memory stays bounded, the oldest give way, the newest wait.
  drain_rx();
  cloud::receive("request/flood", "the oldest");
  const int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) {
    std::string p = std::to_string(i);
    // Each payload starts with its index and is padded with dots to 1984 characters; the index is
    // later recovered as the text before the first dot.
    p.resize(1984, '.');
    cloud::receive("request/flood", p);
  }
  // 5000 messages of 1984 characters come to about 9.9 MB, so staying under 1 MiB means older
  // entries were evicted as new ones came in.
  EXPECT_LT(cloud::rx_bytes(), size_t(1) << 20) << "5000 messages of 2 KB must not all be kept";
  EXPECT_LT(cloud::rx_pending(), size_t(kFlood));
  EXPECT_TRUE(cap.contains("oldest message dropped"));
  std::string t, p, last;
  ASSERT_TRUE(cloud::rx_take(&t, &p));
  EXPECT_NE(p, "the oldest");
  // Draining to the end leaves the last message taken, which must be number 4999, and zero bytes
  // held.
  do last = p;
  while (cloud::rx_take(&t, &p));
  EXPECT_EQ(last.substr(0, last.find('.')), std::to_string(kFlood - 1)) << "the newest is kept";
  EXPECT_EQ(cloud::rx_bytes(), 0u);
}

TEST_F(Cloud, CloudTimeIsRangeCheckedBeforeTheShell) {
  product_set_mac_str(kHome);
  // Every one of these would reach timedatectl as some date after the
  // conversion rolled it over, or carries text that is not a date.
  const char* refused[] = {
      R"({"time":"2026-13-01 00:00:00"})", R"({"time":"2026-00-10 00:00:00"})", R"({"time":"2026-02-30 00:00:00"})",
      R"({"time":"2025-02-29 00:00:00"})", R"({"time":"2026-04-31 00:00:00"})", R"({"time":"2026-12-00 00:00:00"})",
      R"({"time":"2026-12-12 24:00:00"})", R"({"time":"2026-12-12 10:60:00"})", R"({"time":"2026-12-12 10:00:60"})",
      R"({"time":"2026-1.5-12 10:00:00"})", R"({"time":"2026-+1-12 10:00:00"})", R"({"time":"2026--1-12 10:00:00"})",
      R"({"time":"2026-12-12 10:00:00; reboot"})", R"({"time":"2026-12-12T10:00:00"})", R"({"time":" 2026-12-12 10:00:00"})",
      R"({"time":"20266-12-12 10:00:00"})", R"({"time":"2026-012-12 10:00:00"})", R"({"time":"1999-12-31 23:59:59"})",
      R"({"time":"2100-01-01 00:00:00"})", R"({"time":""})", R"({"time":20261212})", R"({"time":null})",
      R"(["2026-12-12 10:00:00"])", R"("2026-12-12 10:00:00")", "garbage",
  };
  // The fake runner must never see "set-time" for any of these, whether an out-of-range field, a
  // malformed number, trailing text, a year outside the accepted range, or a body that is not an
  // object with a text "time".
  for (const char* body : refused) {
    cloud::dispatch("time", body);
    EXPECT_FALSE(run.fake.ran("set-time")) << body;
  }
  EXPECT_TRUE(cap.contains("cloud time refused: 2026-13-01 00:00:00"));
  EXPECT_TRUE(cap.contains("cloud time message without a time text"));
  // A leap day, one digit fields: a real date passes.
  cloud::dispatch("time", R"({"time":"2028-2-29 7:05:09"})");
  EXPECT_TRUE(run.fake.ran("2028-02-29 07:05:09"));
}

TEST_F(Cloud, HostileBodiesOnEveryCloudChannel) {
  product_set_mac_str(kHome);
  set_LOGLEVEL(LOGLEVEL_MQTT);
  // 900 levels of nesting for an array and for an object test the parsers on deep input without a
  // crash.
  std::string deep_array = std::string(900, '[') + std::string(900, ']');
  std::string deep_object;
  for (int i = 0; i < 900; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(900, '}');
  struct Body {
    std::string text;
    bool object;  // a JSON object, if one with the wrong member types
  } bodies[] = {
      {"[1,2]", false}, {R"(["pack","cid"])", false}, {R"("text")", false}, {"42", false}, {"null", false},
      {"true", false}, {R"([{"pack":"QUJD","cid":"x"}])", false}, {deep_array, false},
      {R"({"pack":5,"cid":[],"time":7,"rooms":"x"})", true}, {deep_object, true},
  };
  const std::string home(kHome);
  local_pub_msg_t m;
  request_type_t got;
  // For every body: a request is forwarded only if it is an object and never reaches the task,
  // since no body has a text "pack"; the clock is never set; an air message goes on only as an
  // object; a raw room map is always dropped; a sealed room map goes on only when its plaintext is
  // an object.
  for (auto& b : bodies) {
    SCOPED_TRACE(b.text.substr(0, 60));
    // Requests: only an object is forwarded, only a text "pack" reaches the task.
    cloud::dispatch("request/" + home, b.text);
    bool forwarded = getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0;
    EXPECT_EQ(forwarded, b.object);
    if (forwarded) {
      JsonPtr fwd(cJSON_Parse(m.payload.c_str()));
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(fwd.get(), "cid")), kHome);
    }
    EXPECT_FALSE(request::recv_for(&got, 10));
    // The clock.
    cloud::dispatch("time", b.text);
    EXPECT_FALSE(run.fake.ran("timedatectl"));
    // Air messages go on only as objects.
    cloud::dispatch("airManageDevice/" + home, b.text);
    EXPECT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0, b.object);
    // Room maps: the body itself, and a sealed plaintext of that shape.
    cloud::dispatch("thirdRoomMap/" + home + "/opple", b.text);
    EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
    std::string sealed = *codec::packet_encrypt("HomeKey123456789", b.text);
    cloud::dispatch("thirdRoomMap/" + home + "/opple", "{\"pack\":\"" + sealed + "\"}");
    EXPECT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0, b.object);
  }
  // A request without a "cid" still goes out locally with the home's.
  cloud::dispatch("request/" + home, R"({"t":"x"})");
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_EQ(m.payload, std::string(R"({"t":"x","cid":")") + kHome + "\"}");
  log::reset_filters();
}

TEST_F(Cloud, DomainPublishWaitsInTheBackgroundForTheHomeKey) {
  ScriptedDis dis({good_reply()});
  product_set_mac_str(kHome);
  product_set_dis_server_info("127.0.0.1", uint16_t(dis.port()));
  // With this home key the "/parameter" package cannot be sealed yet, so the lookup returns 0 at
  // once and the publish waits in the background.
  product_set_home_key("unbound");  // no home key to seal the "/parameter" package with yet
  EXPECT_EQ(MQTT_Init(), 0) << "the lookup does not wait for the publish";
  local_pub_msg_t m;
  EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  // Setting the real key lets the background publish go out within 10 s, sealed with the home key
  // and naming the broker host.
  product_set_home_key("HomeKey123456789");
  ASSERT_TRUE(test::wait_until([&] { return getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0; }, 10s));
  EXPECT_STREQ(m.topic, "/parameter");
  auto plain = local_mqtt_get_pack_str(m.payload.c_str(), "HomeKey123456789", 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(json_print(plain.get(), false), R"({"cols":["domain-mqtt"],"dat":["127.0.0.1"]})");
  // Published once: nothing follows (a second lookup is the sentinel).
  EXPECT_EQ(MQTT_Init(), 0);
  ASSERT_EQ(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
  EXPECT_STREQ(m.topic, "/parameter");
  EXPECT_NE(getTheMqttMsgInList(&bus::event_pub_list(), &m), 0);
}

namespace {
std::mutex g_ev_mu;
// Filled from the event loop's thread, so each access takes g_ev_mu.
std::vector<std::pair<uint32_t, int>> g_ev;  // event, the state it pointed to (-1: none)
// Copies the int ctx points to when the event is recorded, so the test compares values rather than
// pointers that may no longer be valid.
int record_event(kavo_event_loop_t ev, void* ctx) {
  std::lock_guard lk(g_ev_mu);
  g_ev.push_back({ev, ctx ? *static_cast<const int*>(ctx) : -1});
  return 0;
}
}  // namespace

TEST_F(Cloud, ConnectionStateEventPointsToTheState) {
  product_set_mac_str(kHome);
  root.write("/tmp/.keep", "");
  ASSERT_EQ(kavo_event_loop_init(record_event), 0);
  evn_mqtt_connect_publish(1);
  evn_mqtt_connect_publish(0);
  ASSERT_TRUE(test::wait_until([] {
    std::lock_guard lk(g_ev_mu);
    return g_ev.size() >= 2;
  }));
  // The loop is stopped before the final count, so exactly two entries mean no further events were
  // sent.
  kavo_event_loop_deinit();
  std::lock_guard lk(g_ev_mu);
  ASSERT_EQ(g_ev.size(), 2u);
  EXPECT_EQ(g_ev[0], std::make_pair(4105u, 2)) << "connected: state 2";
  EXPECT_EQ(g_ev[1], std::make_pair(4105u, 0)) << "disconnected: state 0";
  // Publishing state 0 yields an event for state 0, yet the stored connection state remains 2.
  EXPECT_EQ(cloud::flags().mqtt_connect_state, 2);
}
