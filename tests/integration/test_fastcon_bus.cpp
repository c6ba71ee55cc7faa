// The mesh service as the daemon wires it, between a real local broker and the
// radio-module simulator on a pseudo-terminal: events published on the broker
// become frames on the line, and what the devices report comes back on the
// broker.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "devices/command_path.h"
#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "model/registry.h"
#include "platform/config.h"
#include "platform/runner.h"
#include "support/mosquitto.h"
#include "support/radio_sim.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";

// Everything said on the local broker.
struct Spy {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> msgs;
  void add(const char* t, const char* p) {
    std::lock_guard lk(mu);
    msgs.emplace_back(t, p);
  }
  // Plaintexts of the messages on a topic, opened with the key.
  std::vector<std::string> on(const std::string& topic, const char* key) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [t, p] : msgs) {
      if (t != topic) continue;
      JsonPtr pkg(cJSON_Parse(p.c_str()));
      auto plain = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
      out.push_back(plain ? plain->substr(0, plain->size() - 1) : "<sealed>");
    }
    return out;
  }
};

test::ScratchRoot* g_root;
test::RadioSim* g_sim;
Spy* g_spy;
test::LogCapture* g_log;

std::string mac(int addr) {
  char m[13];
  snprintf(m, sizeof m, "a0b1c2d3e4%02x", addr);
  return m;
}

class MeshBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_sim) return;
    g_log = new test::LogCapture;
    g_root = new test::ScratchRoot;  // kept: the service lives as long as the process
    g_root->write("/data/larovan/data/MACFile.config", kHub);
    g_root->write("/data/larovan/data/kavo_params.json",
                  std::string(R"({"t":"params","randomkey":")") + kRandom +
                      R"(","mqttUser":"0242ac1100029055","mqttPsw":"D67355C9E8ECE8A39AEC79CDA024FD64"})");
    g_root->write("/dev/.keep", "");
    // No shell command of the identity record reaches the system.
    auto* runner = new platform::RecordingRunner;
    runner->on("HWaddr", "02:42:AC:11:00:02\n");
    platform::set_runner(runner);
    for (const char* mid : {"70314", "70725"})
      g_root->write(std::string("/data/larovan/data/lib/lib") + mid + ".so",
                    test::read_text(test::binary_dir() + "/plugins/lib" + mid + ".so"));
    identity::reset();
    kavo_dev_info_t d = identity::defaults();
    snprintf(d.Gnetkey, sizeof d.Gnetkey, "1a2b3c4d");
    product_set_info(&d);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    // The home: two lights and a panel, registered before the service starts.
    for (auto [addr, mid] : {std::pair{5, "70314"}, {6, "70314"}, {9, "70725"}}) {
      kavo_subdev_list_t s;
      snprintf(s.mac, sizeof s.mac, "%s", mac(addr).c_str());
      snprintf(s.mid, sizeof s.mid, "%s", mid);
      snprintf(s.key, sizeof s.key, "%s", kHomeKey);
      s.macId = addr;
      s.dev_type = DEV_TYPE_FASTCON;
      s.online = 1;
      product_add_subdev_to_host(&s);
    }
    app::install_hooks();
    auto* broker = new test::Mosquitto(g_root->path("/broker"), 1883, "0242ac1100029055",
                                       "D67355C9E8ECE8A39AEC79CDA024FD64");
    ASSERT_TRUE(broker->start());
    platform::config_set("local_mqtt_uri", broker->uri());
    ASSERT_EQ(local_mqtt_service(), 0);
    g_spy = new Spy;
    ASSERT_EQ(local_sub_topic_3("mesh_spy", {"#"}, 1, [](const char* t, const char* p) { g_spy->add(t, p); }), 1);
    g_sim = new test::RadioSim;
    g_sim->start({test::binary_dir() + "/bin/kavo-radio", "--link", g_root->path("/dev/ttyS5"), "--trace", "--key",
                  "1a2b3c4d", "--device", "5:" + mac(5) + ":70314", "--device", "6:" + mac(6) + ":70314",
                  "--device", "9:" + mac(9) + ":70725"});
    ASSERT_TRUE(g_sim->wait_count("ready ", 1)) << g_sim->tail();
    kavo_timer_init();
    ASSERT_EQ(fastcon_thread_main_init(), 1);
    // The table is built from the registry five seconds after the start.
    ASSERT_TRUE(test::wait_until(
        [] {
          host_fastcon_devcie_info_t r{};
          auto t = fastcon::timers_1s();
          return t.Sublist_Refresh_Time == 0 && t.Sublist_Single_Refresh_Time == 0 && fastcon::device_by_addr(9, &r);
        },
        20s));
  }

  // An event from a service on the bus, sealed with the hub's random key, or
  // a device request sealed with the device's key ("i" 2).
  static void publish(const std::string& topic, const std::string& plain, const std::string& tcid = "") {
    auto pack = codec::packet_encrypt(tcid.empty() ? kRandom : kHomeKey, plain);
    std::string text = std::string(R"({"cid":")") + kHub + R"(","tcid":")" + tcid + R"(","uid":0,"t":"pack","i":)" +
                       (tcid.empty() ? "0" : "2") + R"(,"pack":")" + *pack + "\"}";
    ASSERT_EQ(mqtt_event_publish(topic.c_str(), text.c_str(), int(text.size()), 0), 0);
  }
  // The main queue has gone out and no query is running.
  static void settle() {
    ASSERT_TRUE(test::wait_until(
        [] {
          return fastcon::queue_count(0) == 0 && fastcon::queue_count(1) == 0 && fastcon::queue_count(2) == 0 &&
                 fastcon::cycle_view().counts == 0;
        },
        60s));
  }
};

TEST_F(MeshBus, ARequestOnTheBrokerSwitchesTheLightAndItsStatusComesBack) {
  settle();
  size_t from = g_sim->size();
  publish(std::string("/jsonRequest/") + kHome + "/" + mac(5),
          R"({"t":"cmd","opt":["Pow","Lum"],"p":[1,80],"sub":")" + mac(5) + "\"}", mac(5));
  ASSERT_TRUE(g_sim->wait_count("control 5 65", 2, from)) << g_sim->tail();
  auto writes = g_sim->find(" rx IHG ", from);
  ASSERT_GE(writes.size(), 2u);
  long long gap = test::RadioSim::stamp(writes[1]) - test::RadioSim::stamp(writes[0]);
  EXPECT_GE(gap, 185);  // the main queue's pace, timed from the first write
  EXPECT_LE(gap, 300);
  EXPECT_EQ(g_sim->find("state 5 light on 80% 5000K", from).size(), 2u);
  const std::string topic = std::string("/jsonStatus/") + kHome + "/" + mac(5);
  ASSERT_TRUE(test::wait_until([&] { return !g_spy->on(topic, kHomeKey).empty(); }));
  EXPECT_NE(g_spy->on(topic, kHomeKey).back().find(R"("cols":["Pow","Lum","ColorTemp"],"dat":[1,80,5000])"),
            std::string::npos);
}

TEST_F(MeshBus, ASilentLightGoesOfflineOnceAndComesBackWhenItReports) {
  settle();
  g_sim->send("silent 6");
  ASSERT_TRUE(g_sim->wait_count("silent 6", 1));
  fastcon_whole_device_query(1);
  const char* offline = R"("offlineSub":["a0b1c2d3e406"])";
  auto offline_events = [&] {
    size_t n = 0;
    for (const auto& p : g_spy->on("/online", kRandom)) n += p.find(offline) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return offline_events() == 1; }, 30s)) << g_sim->tail();
  host_fastcon_devcie_info_t r{};
  ASSERT_TRUE(fastcon::device_by_addr(6, &r));
  EXPECT_EQ(r.online, 0);
  // It comes back and says so: online again, and the offline event was the only one.
  size_t before = g_spy->on("/online", kRandom).size();
  g_sim->send("back 6");
  ASSERT_TRUE(test::wait_until([&] { return g_spy->on("/online", kRandom).size() > before; }));
  EXPECT_NE(g_spy->on("/online", kRandom).back().find(R"("onlineSub":["a0b1c2d3e405","a0b1c2d3e406","a0b1c2d3e409"])"),
            std::string::npos);
  EXPECT_EQ(offline_events(), 1u);
  ASSERT_TRUE(fastcon::device_by_addr(6, &r));
  EXPECT_EQ(r.online, 1);
}

TEST_F(MeshBus, GroupColourTemperatureAt2000KelvinReachesTheLightsAsWarmWhite) {
  settle();
  size_t from = g_sim->size();
  // The command path's group control, as the daemon wires it.
  ASSERT_EQ(command::hooks().fastcon_device_all_ctrl(0, 3, 8, 0, 2000, 0), 0);
  ASSERT_TRUE(g_sim->wait_count("group 0 80000000ff00", 3, from, 20s)) << g_sim->tail();
  for (const char* light : {"state 5 light on ", "state 6 light on "}) {
    auto states = g_sim->find(light, from);
    ASSERT_EQ(states.size(), 3u) << light;  // one per write of the group frame
    for (const auto& s : states) EXPECT_TRUE(s.ends_with(" 2700K")) << s;
  }
}

TEST_F(MeshBus, APanelBindIsWrittenAndAnsweredWithItsRequestId) {
  settle();
  size_t from = g_sim->size();
  publish("scene/bind/" + mac(9),
          R"({"mac":")" + std::string(kHub) + R"(","sub":"","mid":"","plaintext":{"subSceneID":21,"subMac":")" +
              mac(9) + R"(","keyid":2,"type":"bind","reqId":"bind-5"}})");
  // Acknowledged by the module, it goes out once (unanswered, three times).
  ASSERT_TRUE(g_sim->wait_count("panel-bind 21 9 key 1", 1, from, 20s)) << g_sim->tail();
  ASSERT_TRUE(test::wait_until([] { return !g_spy->on("scene/bind/resp", kRandom).empty(); }, 10s));
  EXPECT_NE(g_spy->on("scene/bind/resp", kRandom)[0].find(R"("plaintext":{"reqId":"bind-5","r":200})"),
            std::string::npos);
  // The key now runs the scene.
  g_sim->send("press 9 1");
  ASSERT_TRUE(test::wait_until([] { return !g_spy->on("/linkpad2/scenebroadcast", kRandom).empty(); }));
  EXPECT_NE(g_spy->on("/linkpad2/scenebroadcast", kRandom)[0].find(R"({"linksceneid":21})"), std::string::npos);
}

TEST_F(MeshBus, AnEventOnATopicOutsideTheMapIsLoggedAndDropped) {
  settle();
  g_log->clear();
  publish("scene/bind", R"({"subSceneID":1})");
  // Sentinel: an event after it that the map does take.
  publish("fastcon/check", R"({"mac":")" + mac(5) + "\"}");
  ASSERT_TRUE(test::wait_until([] { return g_log->contains("[FASTCON]fastcon_single_device_query[a0b1c2d3e405]"); }));
  EXPECT_EQ(g_log->count("[FASTCON]fastcon topic can't paired\n\r"), 1u);
}

}  // namespace
