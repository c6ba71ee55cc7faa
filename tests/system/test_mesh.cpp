// The mesh home of the sandbox: cloud commands reach the simulated lights as
// frames on the pseudo-terminal and their status reaches the cloud broker; a
// light that falls silent is reported offline once and online again when it
// reports; panel binds and events on the local broker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/codec.h"
#include "core/util.h"
#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHome = "9f8e7d6c5b4a3928";
const char* kHomeKey = "HomeKey123456789";
const char* kLight = "a0b1c2d3e405";

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_pub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
    sb.start();
    // Joined to the cloud, the mesh devices registered by the app and in the
    // mesh table (the first "/online" lists them).
    ASSERT_TRUE(test::wait_for_text([&] { return cloud_log(); }, std::string("request/") + kHome + "/# (QoS 2)", 60s))
        << sb.output();
    ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(sb.dir() + "/mesh-register.log"); }, "done 8", 30s));
    ASSERT_TRUE(test::wait_for([&] { return join(local_events("/online")); },
                               [](const std::string& s) { return s.find(kLight) != std::string::npos; }, 30s))
        << sb.output();
  }
  std::string cloud_log() const { return test::read_text(sb.dir() + "/cloud-mosquitto.log"); }
  std::string radio_log() const { return test::read_text(sb.dir() + "/radio.log"); }
  std::string params(const char* key) const {
    JsonPtr p(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
    const char* v = cJSON_GetStringValue(cJSON_GetObjectItem(p.get(), key));
    return v ? v : "";
  }
  // The plaintexts of the local broker's messages on a topic (sealed with the
  // hub's random key, device statuses with the home key).
  std::vector<std::string> local_events(const std::string& topic) const {
    std::vector<std::string> out;
    std::istringstream in(test::read_text(sb.dir() + "/local-bus.log"));
    std::string random = params("randomkey");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(topic + " ", 0) != 0) continue;
      JsonPtr pkg(cJSON_Parse(line.substr(topic.size() + 1).c_str()));
      const char* pack = cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack"));
      auto plain = pack ? codec::packet_decrypt(random, pack) : std::nullopt;
      if (!plain && pack) plain = codec::packet_decrypt(kHomeKey, pack);
      if (plain) out.push_back(*plain);
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x;
    return s;
  }
  std::vector<std::string> radio_lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(radio_log());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  void radio(const std::string& cmd) const { std::ofstream(sb.dir() + "/radio.ctl") << cmd << "\n"; }
  void in_hub(const std::string& cmd) const {
    int st = 0;
    std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() + "' " + cmd + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
  }
  // A request from the phone app through the cloud broker.
  void cloud_request(const std::string& target, const std::string& plain) const {
    std::string msg = std::string(R"({"t":"pack","i":0,"cid":"app1","tcid":"","msgId":7,"pack":")") +
                      *codec::packet_encrypt(kHomeKey, plain) + "\"}";
    in_hub("mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t 'request/" + std::string(kHome) + "/" + target + "' -m '" +
           msg + "'");
  }
  // An event of a service on the local broker, sealed with the hub's random key.
  void local_event(const std::string& topic, const std::string& plain) const {
    std::string msg = R"({"cid":"x","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
                      *codec::packet_encrypt(params("randomkey"), plain) + "\"}";
    in_hub("mosquitto_pub -h 127.0.0.1 -p 1883 -q 1 -u '" + params("mqttUser") + "' -P '" + params("mqttPsw") +
           "' -t '" + topic + "' -m '" + msg + "'");
  }
  // The retained status the cloud broker holds for a device, opened with the home key.
  std::string cloud_status(const std::string& dev) const {
    std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() +
                                        "' mosquitto_sub -h 127.0.0.1 -p 1884 -C 1 -W 2 -t 'jsonStatus/" + kHome +
                                        "/" + dev + "' 2>/dev/null");
    JsonPtr pkg(cJSON_Parse(out.c_str()));
    const char* pack = cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack"));
    auto plain = pack ? codec::packet_decrypt(kHomeKey, pack) : std::nullopt;
    return plain ? *plain : "";
  }

  test::Sandbox sb;
};

}  // namespace

// A cloud "cmd" for a mesh light: the control frame twice on the line, paced
// by the main queue, the light on at 80 %, and its new status on the cloud
// broker; then the whole home's lights to 2000 K, which they take as 2700 K.
TEST_F(Mesh, ACloudCommandSwitchesTheLightAndItsStatusReachesTheCloud) {
  size_t before = radio_lines("control 5 ").size();
  cloud_request(kLight, R"({"t":"cmd","opt":["Pow","Lum"],"p":[1,80],"sub":")" + std::string(kLight) + "\"}");
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(radio_lines("control 5 65").size()); },
                             [](const std::string& n) { return n == "2"; }, 20s))
      << radio_log();
  EXPECT_EQ(radio_lines("control 5 ").size(), before + 2);
  auto writes = radio_lines(" rx IHG 41542b49484707010000050165");  // device control of 5: 65
  ASSERT_EQ(writes.size(), 2u) << radio_log();
  long long gap = atoll(writes[1].c_str() + 2) - atoll(writes[0].c_str() + 2);
  EXPECT_GE(gap, 185) << "paced 200 ms from the first write";
  EXPECT_LE(gap, 300);
  EXPECT_FALSE(radio_lines("state 5 light on 80% 5000K").empty());
  EXPECT_TRUE(test::wait_for([&] { return cloud_status(kLight); },
                             [](const std::string& s) {
                               return s.find(R"("cols":["Pow","Lum","ColorTemp"],"dat":[1,80,5000])") !=
                                      std::string::npos;
                             },
                             20s));
  // Group control of the whole home's lights at 2000 K.
  const std::string hub = sb.read("/data/larovan/data/MACFile.config");
  cloud_request(hub, R"({"t":"cmd","sub":")" + hub + R"(","opt":["RoomID","DevType","ColorTemp"],"p":["0",8,2000]})");
  ASSERT_TRUE(test::wait_for_text([&] { return radio_log(); }, "group 0 80000000ff00", 20s)) << sb.output();
  EXPECT_TRUE(test::wait_for_text([&] { return radio_log(); }, "state 5 light on 80% 2700K", 10s));
  EXPECT_TRUE(test::wait_for([&] { return cloud_status(kLight); },
                             [](const std::string& s) { return s.find("[1,80,2700]") != std::string::npos; }, 20s));
}

// A light that falls silent is asked ten times after the command it did not
// answer, then reported offline in one "/online"; when it comes back and
// reports, it is online again.
TEST_F(Mesh, ASilentLightIsReportedOfflineOnceAndOnlineWhenItReports) {
  radio("silent 5");
  ASSERT_TRUE(test::wait_for_text([&] { return radio_log(); }, "silent 5", 5s));
  cloud_request(kLight, R"({"t":"cmd","opt":["Pow"],"p":[0],"sub":")" + std::string(kLight) + "\"}");
  const std::string offline = R"("offlineSub":["a0b1c2d3e405"])";
  auto offline_events = [&] {
    size_t n = 0;
    for (const auto& e : local_events("/online")) n += e.find(offline) != std::string::npos;
    return std::to_string(n);
  };
  ASSERT_TRUE(test::wait_for(offline_events, [](const std::string& n) { return n == "1"; }, 90s)) << sb.output();
  EXPECT_TRUE(test::wait_for_text([&] { return sb.output(); }, "[FASTCON]addr 5 is offline", 5s));
  size_t all = local_events("/online").size();
  radio("back 5");
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(local_events("/online").size()); },
                             [&](const std::string& n) { return std::stoul(n) > all; }, 20s));
  EXPECT_NE(local_events("/online").back().find(R"("onlineSub":["a0b1c2d3e405")"), std::string::npos)
      << local_events("/online").back();
  EXPECT_EQ(offline_events(), "1");
}

// A panel bind from the scene service: the bind frame on the line, the panel's
// key bound, the result with the request id on the bus; an event on a topic
// the service does not handle is logged.
TEST_F(Mesh, APanelBindIsAnsweredWithItsRequestIdAndAStrayTopicIsLogged) {
  local_event("scene/bind/a0b1c2d3e409",
              R"({"plaintext":{"subSceneID":21,"subMac":"a0b1c2d3e409","keyid":2,"type":"bind","reqId":"bind-5"}})");
  ASSERT_TRUE(test::wait_for_text([&] { return radio_log(); }, "panel-bind 21 9 key 1", 20s)) << sb.output();
  EXPECT_TRUE(test::wait_for_text([&] { return radio_log(); }, "state 9 panel backlight 100 key1=21", 5s));
  EXPECT_TRUE(test::wait_for([&] { return join(local_events("scene/bind/resp")); },
                             [](const std::string& s) { return s.find(R"({"reqId":"bind-5","r":200})") != std::string::npos; },
                             20s));
  local_event("scene/bind", R"({"subSceneID":1})");
  EXPECT_TRUE(test::wait_for_text([&] { return sb.output(); }, "[FASTCON]fastcon topic can't paired", 10s));
}
