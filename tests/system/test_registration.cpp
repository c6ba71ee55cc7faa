// Registration and the Redis status push in the sandbox: a device the web
// service registers on the bus answers the cloud's requests, and its deletion
// takes its retained record off the broker; a scene touch gives the light's
// predicted status through the sandbox's redis-server (which the hub reaches
// with the password it installed itself), and a room-list notice reloads the
// rooms from there. Events are sealed and published with kavo-hubctl.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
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

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mosquitto_pub", "ip", "redis-server"})
      if (test::run_capture(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
    sb.init();
  }
  std::string bus_log() const { return test::read_text(sb.dir() + "/local-bus.log"); }
  std::string param(const char* key) const {
    JsonPtr params(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
    const char* v = cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), key));
    return v ? v : "";
  }
  // Starts the hub and waits until its receivers are subscribed and it has
  // joined the cloud.
  void start() {
    sb.start();
    ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "clientid [master_control] sub 38 successfully", 60s))
        << sb.output();
    ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(sb.dir() + "/cloud-mosquitto.log"); },
                                    std::string("request/") + kHome + "/# (QoS 2)", 60s));
  }
  // Runs a command in the hub's network.
  std::string in_hub(const std::string& cmd, int* st = nullptr) const {
    return test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() + "' " + cmd + " 2>&1", st);
  }
  void publish(const std::string& args) {
    int st = 0;
    std::string out = in_hub(test::binary_dir() + "/bin/kavo-hubctl bus-publish --root '" + sb.dir() + "/root' " + args, &st);
    ASSERT_EQ(st, 0) << out;
  }
  // The retained message on topic, as a subscriber joining now gets it ("" when none).
  std::string retained(const std::string& topic) const {
    return in_hub("mosquitto_sub -h 127.0.0.1 -p 1883 -u '" + param("mqttUser") + "' -P '" + param("mqttPsw") +
                  "' -t '" + topic + "' --retained-only -W 2 -C 1");
  }
  void cloud_request(const std::string& target, const std::string& plain) {
    std::string msg = std::string(R"({"t":"pack","i":0,"cid":"app1","tcid":"","msgId":7,"pack":")") +
                      *codec::packet_encrypt(kHomeKey, plain) + "\"}";
    int st = 0;
    std::string out = in_hub("mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t 'request/" + std::string(kHome) + "/" +
                                 target + "' -m '" + msg + "'",
                             &st);
    ASSERT_EQ(st, 0) << out;
  }
  // Payloads the local bus carried on topic, in order.
  std::vector<std::string> on_bus(const std::string& topic) const {
    std::vector<std::string> out;
    std::istringstream in(bus_log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(topic + " ", 0) == 0) out.push_back(line.substr(topic.size() + 1));
    return out;
  }
  static std::string open(const std::string& key, const std::string& package) {
    JsonPtr pkg(cJSON_Parse(package.c_str()));
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
    return p ? p->substr(0, p->size() - 1) : "<unopened: " + package + ">";
  }
  // The web service registers a mesh device with its key.
  void register_light(const std::string& mac, const std::string& mid, const std::string& key) {
    publish("--topic devInfoHttp/" + std::string(kHome) + "/" + mac + " --wrap '" +
            R"({"t":"devinfo","newly":1,"infolist":[")" + mac + R"(",")" + mid + R"(",-1,4,0,"","1.0","v",")" + key +
            R"(","Lamp","","Lamp",0]})" + "'");
  }

  test::Sandbox sb;
};

}  // namespace

TEST_F(Registration, ARegisteredDeviceAnswersAndItsDeletionClearsItsRecord) {
  start();
  const std::string light = "a4c1380f0e77", key = "LightKey01234567";
  const std::string record = "devInfoHttp/" + std::string(kHome) + "/" + light;
  register_light(light, "830101", key);
  // The hub's own record of it stays on the broker for the other services.
  ASSERT_TRUE(test::wait_for_text([&] { return retained(record); }, "\"tcid\":\"" + light + "\"", 20s))
      << sb.output();
  // A command from the cloud reaches it as a control message sealed with its key.
  cloud_request(light, R"({"t":"cmd","opt":["Pow"],"p":[1],"sub":")" + light + "\"}");
  const std::string ctrl = "/jsonRequest/" + std::string(kHome) + "/" + light;
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(on_bus(ctrl).size()); },
                             [](const std::string& n) { return n == "1"; }, 10s))
      << sb.output();
  EXPECT_NE(open(key, on_bus(ctrl)[0]).find(R"("p":[1])"), std::string::npos);
  // The web service deletes it: the record leaves the broker, the deletion is announced.
  publish("--topic delDevInfoHttp/" + std::string(kHome) + "/" + light + " --wrap '[]'");
  ASSERT_TRUE(test::wait_for_text([&] { return bus_log(); }, "//notice/" + light + " ", 10s)) << sb.output();
  ASSERT_TRUE(test::wait_for([&] { return retained(record); },
                             [](const std::string& s) { return s.find("tcid") == std::string::npos; }, 20s));
  // The next command for it goes nowhere: a command for the LAN device after
  // it arrives, and nothing more went to the light.
  ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(sb.dir() + "/lan-device.log"); },
                                  "got {\"t\":\"hbok\"}", 20s));
  cloud_request(light, R"({"t":"cmd","opt":["Pow"],"p":[0],"sub":")" + light + "\"}");
  cloud_request(kLanDevice, R"({"t":"cmd","opt":["power"],"p":[1],"sub":"0123456789ab"})");
  ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(sb.dir() + "/lan-device.log"); }, "command ", 10s));
  EXPECT_EQ(on_bus(ctrl).size(), 1u);
}

TEST_F(Registration, SceneTouchAndRoomNoticeGoThroughRedis) {
  start();
  // The sandbox's fixture: scene 3 drives a0b1c2d3e405 (on, 80 %), three rooms.
  const std::string light = "a0b1c2d3e405";
  register_light(light, "70314", "LightKey01234567");
  // The sandbox's mesh home may have registered the same light already.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return sb.output().find(light + " dev online") != std::string::npos ||
               test::read_text(sb.dir() + "/mesh-register.log").find("registered " + light) != std::string::npos;
      },
      10s));
  const auto touched = std::chrono::steady_clock::now();
  publish(R"(--topic /linkpad2/scenebroadcast --wrap '{"linksceneid":3}')");
  const std::string fake = "/fakeStatus/" + std::string(kHome) + "/" + light;
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(on_bus(fake).size()); },
                             [](const std::string& n) { return n == "1"; }, 15s))
      << sb.output();
  EXPECT_GE(std::chrono::steady_clock::now() - touched, 3s);
  EXPECT_EQ(open(kHomeKey, on_bus(fake)[0]),
            R"({"cols":["Pow","Lum"],"dat":[1,80],"mac":")" + light + R"(","mid":"70314","r":200,"t":"dat","fakeStatus":1})");
  EXPECT_NE(sb.output().find("redis auth successful"), std::string::npos);
  // The room list from Redis, published for the HTTP side.
  publish(R"(--topic /notice '{"type":1,"action":0,"detail":{}}')");
  const std::string rooms = "roomInfoHttp/" + std::string(kHome);
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(on_bus(rooms).size()); },
                             [](const std::string& n) { return n != "0"; }, 10s))
      << sb.output();
  const std::string list = open(param("randomkey"), on_bus(rooms).back());
  for (const char* room : {R"({"id":101,"sId":1,"name":"Kitchen"})", R"({"id":102,"sId":2,"name":"Living room"})",
                           R"({"id":103,"sId":3,"name":"Bedroom"})"})
    EXPECT_NE(list.find(room), std::string::npos) << list;
}
