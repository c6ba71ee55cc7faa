// Commands from the simulated cloud reach devices: a LAN device across the
// veth pair through the resend queue, a mesh light as a control message on the
// local broker, and the hub's own group command.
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
const char* kLanDevice = "0123456789ab";

class CommandPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_pub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
  }
  // How the sandbox's LAN device answers the next commands.
  void set_answer(const std::string& mode) const { std::ofstream(sb.dir() + "/lan-device.answer") << mode << "\n"; }
  std::string lan_log() const { return test::read_text(sb.dir() + "/lan-device.log"); }
  std::string bus_log() const { return test::read_text(sb.dir() + "/local-bus.log"); }
  std::string cloud_log() const { return test::read_text(sb.dir() + "/cloud-mosquitto.log"); }

  // Starts the hub and waits until it has joined the cloud and the LAN
  // device is bound with its state known.
  void start_and_bind() {
    sb.start();
    ASSERT_TRUE(test::wait_for_text([&] { return cloud_log(); }, std::string("request/") + kHome + "/# (QoS 2)", 60s))
        << sb.output();
    ASSERT_TRUE(test::wait_for_text([&] { return lan_log(); }, "got {\"t\":\"hbok\"}", 20s)) << sb.output();
    ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "\"binStatus\":\"pYEAACY=\"}", 10s));
  }

  // A request from the phone app through the cloud broker, for the device
  // (or the hub) that the topic names.
  void cloud_request(const std::string& target, const std::string& plain) {
    std::string msg = std::string(R"({"t":"pack","i":0,"cid":"app1","tcid":"","msgId":7,"pack":")") +
                      *codec::packet_encrypt(kHomeKey, plain) + "\"}";
    int st = 0;
    std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() +
                                            "' mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t 'request/" + kHome + "/" +
                                            target + "' -m '" + msg + "' 2>&1",
                                        &st);
    ASSERT_EQ(st, 0) << out;
  }

  // The command lines the LAN device printed, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    std::istringstream in(lan_log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("command ", 0) == 0) out.push_back(line.substr(8));
    return out;
  }

  test::Sandbox sb;
};

const char* kPowerOn = R"({"t":"cmd","opt":["power"],"p":[1],"sub":"0123456789ab"})";
const char* kPowerOff = R"({"t":"cmd","opt":["power"],"p":[0],"sub":"0123456789ab"})";
const char* kFrameOn = R"({"t":"binCmd","binCmd":"A5010001A7"})";
const char* kFrameOff = R"({"t":"binCmd","binCmd":"A5010000A6"})";

}  // namespace

// A device that never answers gets the same frame three times about two
// seconds apart, and the hub gives the command up about two seconds later.
TEST_F(CommandPath, UnansweredCommandIsSentThreeTimesThenGivenUp) {
  set_answer("silent");
  start_and_bind();
  cloud_request(kLanDevice, kPowerOn);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(test::wait_for([&] { return std::to_string(commands().size()); },
                               [&](const std::string& s) { return std::stoul(s) >= n; }, 10s))
        << lan_log();
    at.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "timeout ,delete at retry done", 10s));
  auto given_up = std::chrono::steady_clock::now();
  for (const auto& c : commands()) EXPECT_EQ(c, kFrameOn);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GT(ms(at[i] - at[i - 1]), 1500) << "send " << i;
    EXPECT_LT(ms(at[i] - at[i - 1]), 3000) << "send " << i;
  }
  EXPECT_GT(ms(given_up - at[2]), 1500);
  EXPECT_LT(ms(given_up - at[2]), 3000);
  // The cloud was answered at once, with the device online.
  EXPECT_TRUE(test::wait_for_text([&] { return sb.output(); }, R"({"t":"res","r":200,"mac":"0123456789ab")", 5s));
  // A sentinel: the next command is the only other one the device sees.
  set_answer("success");
  cloud_request(kLanDevice, kPowerOff);
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(commands().size()); },
                             [](const std::string& s) { return s == "4"; }, 10s));
  EXPECT_EQ(commands().back(), kFrameOff);
}

// An answer after the first send ends the command: the next command follows
// without a resend, and the state the device reports reaches the local bus.
TEST_F(CommandPath, AnAnswerStopsTheResendsAndTheNewStateIsPublished) {
  start_and_bind();
  cloud_request(kLanDevice, kPowerOn);
  ASSERT_TRUE(test::wait_for_text([&] { return lan_log(); }, "answer success", 10s)) << lan_log();
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "delete at response", 10s));
  cloud_request(kLanDevice, kPowerOff);
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(commands().size()); },
                             [](const std::string& s) { return s == "2"; }, 10s));
  EXPECT_EQ(commands(), (std::vector<std::string>{kFrameOn, kFrameOff})) << lan_log();
  // The reported state, decoded by the model's plug-in, on /jsonStatus.
  // Events from the hub's own services are sealed with its random key.
  JsonPtr params(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
  const char* random_key = cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "randomkey"));
  ASSERT_TRUE(random_key);
  const std::string topic = std::string("/jsonStatus/") + kHome + "/" + kLanDevice + " ";
  auto seen_on = [&](const std::string& log) {
    for (size_t at = 0; (at = log.find(topic, at)) != std::string::npos; at += topic.size()) {
      size_t from = at + topic.size();
      JsonPtr pkg(cJSON_Parse(log.substr(from, log.find('\n', from) - from).c_str()));
      auto plain = codec::packet_decrypt(random_key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
      if (plain && plain->find(R"("cols":["power"],"dat":[1])") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(test::wait_for([&] { return bus_log(); }, seen_on, 10s));
}

// A mesh light's command goes to the mesh service as a control message on the
// local broker, sealed with the device's own key ("i" 2).
TEST_F(CommandPath, MeshLightCommandIsAControlMessageOnTheLocalBroker) {
  // A second simulated device whose model is a mesh light.
  sb.write("/data/larovan/data/mid_config.json",
           R"({"820101":{"type_value":3,"class_value":3},"830101":{"type_value":4,"class_value":8}})");
  const std::string light = "a4c1380f0e01", light_key = "LightKey01234567";
  // It has an address of its own on the LAN side, and takes replies on 5001 there.
  const std::string lan = "nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net ";
  sb.start_script("31-light", "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\nsleep 1\n" +
                                  lan + "ip addr add 192.168.77.3/24 dev lan0\nexec " + lan + test::binary_dir() +
                                  "/bin/kavo-lan-device --hub 192.168.77.1 --bind 192.168.77.3 --mac " + light +
                                  " --mid 830101 --key " + light_key + " > " + sb.dir() + "/light.log 2>&1\n");
  start_and_bind();
  ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(sb.dir() + "/light.log"); }, "bound", 20s));
  const std::string cmd = R"({"t":"cmd","opt":["Pow","Lum"],"p":[1,80],"sub":")" + light + "\"}";
  cloud_request(light, cmd);
  const std::string topic = std::string("/jsonRequest/") + kHome + "/" + light + " ";
  ASSERT_TRUE(test::wait_for_text([&] { return bus_log(); }, topic, 10s)) << sb.output();
  std::string log = bus_log();
  size_t at = log.find(topic) + topic.size();
  JsonPtr pkg(cJSON_Parse(log.substr(at, log.find('\n', at) - at).c_str()));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(cJSON_GetObjectItem(pkg.get(), "i")->valueint, 2);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "tcid")), light.c_str());
  auto plain = codec::packet_decrypt(light_key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
  ASSERT_TRUE(plain) << "sealed with the device's key";
  JsonPtr body(cJSON_Parse(plain->c_str()));
  ASSERT_TRUE(body) << *plain;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(body.get(), "t")), "cmd");
  EXPECT_EQ(json_print(cJSON_GetObjectItem(body.get(), "p"), false), "[1,80]");
}

// The hub's own group command: the group message on the local broker and the
// scene id the mesh is asked to run.
TEST_F(CommandPath, GroupPowerCommandForTheWholeHomeGivesItsSceneId) {
  start_and_bind();
  const std::string hub = sb.read("/data/larovan/data/MACFile.config");
  ASSERT_EQ(hub.size(), 16u) << hub;
  cloud_request(hub, R"({"t":"cmd","sub":")" + hub + R"(","opt":["RoomID","DevType","Pow"],"p":["0",8,1]})");
  ASSERT_TRUE(test::wait_for_text([&] { return bus_log(); }, "/GroupCtrl ", 10s)) << sb.output();
  // No room table: room 0, DevType 8, switched on.
  EXPECT_TRUE(test::wait_for_text([&] { return sb.output(); }, "sceneid broadcast:0x801", 5s));
}

// A device that reports no state is asked for it; when the status checks go
// unanswered, the hub scans for the device once they have timed out.
TEST_F(CommandPath, UnansweredStatusCheckIsFollowedByAScan) {
  const std::string lan = "nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net ";
  const std::string log = sb.dir() + "/quiet.log";
  std::ofstream(sb.dir() + "/quiet.answer") << "silent\n";
  sb.start_script("31-quiet", "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\nsleep 1\n" +
                                  lan + "ip addr add 192.168.77.3/24 dev lan0\nexec " + lan + test::binary_dir() +
                                  "/bin/kavo-lan-device --hub 192.168.77.1 --bind 192.168.77.3 --mac 0123456789cc"
                                  " --no-state --hb 60 --control " + sb.dir() + "/quiet.answer > " + log + " 2>&1\n");
  sb.start();
  auto quiet = [&] { return test::read_text(log); };
  ASSERT_TRUE(test::wait_for_text(quiet, "bound", 20s)) << sb.output();
  auto checks = [&] {
    std::string text = quiet();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("command {\"t\":\"statusCheck\"", at)) != std::string::npos; ++at) ++n;
    return std::to_string(n);
  };
  ASSERT_TRUE(test::wait_for(checks, [](const std::string& n) { return std::stoul(n) >= 3; }, 20s)) << quiet();
  ASSERT_TRUE(test::wait_for_text(quiet, "got {\"t\":\"scan\",\"allRange\":", 10s)) << quiet();
  std::string text = quiet();
  EXPECT_LT(text.rfind("command {\"t\":\"statusCheck\"", text.find("got {\"t\":\"scan\"")), std::string::npos);
  EXPECT_NE(sb.output().find("timeout ,delete at retry done"), std::string::npos);
}
