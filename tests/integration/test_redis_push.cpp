// The status push through a real redis-server (with the hub's own password
// and the scene service's scan script) and a real mosquitto: scene touches
// sent on the bus as the scene service sends them, predictions observed on
// "/fakeStatus", the room reload of a notice, replies of the wrong shape, and
// Redis restarted while touches wait.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
#include "bus/redis_push.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/config.h"
#include "platform/runner.h"
#include "support/mosquitto.h"
#include "support/redis.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kUser = "0242ac1100029055";
const char* kPsw = "D67355C9E8ECE8A39AEC79CDA024FD64";
const char* kRedisPsw = "9C1E07F3A1B24D66";
// Mesh devices of the home.
const char* kLight = "a0b1c2d3e405";    // 70314
const char* kLight2 = "a0b1c2d3e406";   // 70314
const char* kCurtain = "a0b1c2d3e407";  // 80501
const char* kSwitch = "a0b1c2d3e408";   // 80401, its second key a0b1c2d3e40802
const char* kSwitchKey = "a0b1c2d3e40802";
const char* kSensor = "a0b1c2d3e409";  // 70711: never predicted
const char* kLan = "0123456789ab";      // a LAN device: never predicted
const char* kGone = "a0b1c2d3e40a";     // removed before its prediction is due

struct Seen {
  SteadyClock::time_point at;
  std::string topic, payload;
};
std::mutex g_mu;
std::vector<Seen> g_seen;

std::string item(const std::string& sub, const std::string& opt, const std::string& p, const std::string& task = "") {
  return R"({"CmdPlaintext":{"sub":")" + sub + R"(","opt":)" + opt + R"(,"p":)" + p + "}" +
         (task.empty() ? "" : R"(,"task":{"subId":")" + task + "\"}") + "}";
}
std::string scene(int id, const std::vector<std::string>& items) {
  std::string list;
  for (auto& i : items) list += (list.empty() ? "" : ",") + i;
  return R"({"sub_scenes":[{"FakeId":)" + std::to_string(id) + R"(,"SceneItems":[)" + list + "]}]}";
}

class RedisPush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::ScratchRoot();
    broker_ = new test::Mosquitto(root_->path("/broker"), 1883, kUser, kPsw);
    ASSERT_TRUE(broker_->start());
    redis_ = new test::Redis(root_->path("/redis"), 6379, kRedisPsw);
    ASSERT_TRUE(redis_->start());
    load_fixture();
    root_->write("/data/larovan/host.lua", test::Redis::scan_script());
    root_->write("/tmp/.keep", "");
    root_->write("/data/larovan/data/MACFile.config", kHub);
    root_->write("/data/larovan/data/kavo_params.json",
                 std::string(R"({"t":"params","randomkey":")") + kRandom + R"(","mqttUser":")" + kUser +
                     R"(","mqttPsw":")" + kPsw + R"(","redisPsw":")" + kRedisPsw + R"(","homeMac":")" + kHome +
                     R"(","homeKey":")" + kHomeKey + R"(","activation":0})");
    root_->write("/data/larovan/data/mid_config.json", R"({"70314":{"type_value":4,"class_value":8}})");
    static platform::RecordingRunner runner;
    runner.on("HWaddr", "02:42:AC:11:00:02\n");
    platform::set_runner(&runner);
    kavo_log_level_set(KAVO_LOG_INFO);
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    ASSERT_EQ(product_get_mac_str(), kHome);
    product_set_home_key(kHomeKey);
    ASSERT_EQ(product_get_redispsw(), kRedisPsw);
    kavo_mid_config_init();
    registry::host_init("");
    for (auto [mac, mid, type] : {std::tuple{kLight, "70314", DEV_TYPE_FASTCON}, {kLight2, "70314", DEV_TYPE_FASTCON},
                                  {kCurtain, "80501", DEV_TYPE_FASTCON}, {kSwitch, "80401", DEV_TYPE_FASTCON},
                                  {kSwitchKey, "80401", DEV_TYPE_FASTCON}, {kSensor, "70711", DEV_TYPE_FASTCON},
                                  {kLan, "820101", DEV_TYPE_UDP}, {kGone, "70314", DEV_TYPE_FASTCON}}) {
      kavo_subdev_list_t dev;
      snprintf(dev.mac, sizeof dev.mac, "%s", mac);
      snprintf(dev.mid, sizeof dev.mid, "%s", mid);
      dev.dev_type = type;
      ASSERT_TRUE(product_add_subdev_to_host(&dev));
    }
    platform::config_set("local_mqtt_uri", broker_->uri());
    app::install_hooks();
    auto h = bus_events::hooks();
    h.queue_request = [](bus_events::BusRequest&&) { return 0; };
    bus_events::set_hooks(h);
    kavo_timer_init();
    ASSERT_EQ(kavo_event_loop_init(kavo_event_loop_cb), 0);
    ASSERT_EQ(local_mqtt_service(), 0);
    ASSERT_EQ(kavo_uds_init(), 0);
    ASSERT_EQ(local_sub_topic_3("observer", {"/fakeStatus/#", "roomInfoHttp/#"}, 2,
                                [](const char* t, const char* p) {
                                  std::lock_guard lk(g_mu);
                                  g_seen.push_back({SteadyClock::now(), t, p});
                                }),
              2);
    ASSERT_EQ(kavo_local_mqtt_sub(), 0);
    ASSERT_EQ(false_status_push_thread(), 0);
  }
  static void load_fixture() {
    ASSERT_TRUE(redis_->set_all({
        {"scene:3", scene(3, {item(kLight, R"(["Pow","Lum"])", "[1,80]"), item(kCurtain, R"(["CurPercent"])", "[40]"),
                              item(kSensor, R"(["Pow"])", "[1]"), item(kLan, R"(["Pow"])", "[1]")})},
        {"scene:4", scene(4, {item(kLight, R"(["Pow"])", "[0]")})},
        {"scene:5", scene(5, {item(kLight2, R"(["Pow"])", "[1]")})},
        {"scene:6", scene(6, {item(kSwitch, R"(["Pow2"])", "[1]", kSwitchKey), item(kGone, R"(["Pow"])", "[1]")})},
        {"scene:7", scene(7, {item(kLight2, R"(["Pow"])", "[0]")})},
        {"scene:8", scene(8, {item(kCurtain, R"(["CurPercent"])", "[10]")})},
        // What the service may keep beside the scenes: objects of another shape.
        {"scene:broken", R"({"name":"no sub-scenes"})"},
        {"scene:empty", R"({"sub_scenes":[]})"},
        {"room:1", R"({"room_name":"Kitchen","fake_id":1,"room_id":101})"},
    }));
  }
  void SetUp() override {
    redis_push::Timing t;
    t.reconnect_min_ms = 50;
    t.reconnect_max_ms = 400;
    redis_push::set_timing(t);
  }
  // kavo-hubctl bus-publish with the hub's files and this broker.
  static void publish(const std::string& args) {
    int st = 0;
    std::string out = test::run_capture(test::binary_dir() + "/bin/kavo-hubctl bus-publish --root " + root_->dir() +
                                            " --uri " + broker_->uri() + " " + args + " 2>&1",
                                        &st);
    ASSERT_EQ(st, 0) << out;
  }
  static void touch(int scene_id) {
    publish("--topic scene/broadcast '{\"subSceneID\":" + std::to_string(scene_id) + "}'");
  }
  static std::vector<Seen> seen(const std::string& topic_part) {
    std::lock_guard lk(g_mu);
    std::vector<Seen> out;
    for (auto& s : g_seen)
      if (s.topic.find(topic_part) != std::string::npos) out.push_back(s);
    return out;
  }
  static size_t count(const std::string& topic) {
    std::lock_guard lk(g_mu);
    size_t n = 0;
    for (auto& s : g_seen) n += s.topic == topic ? 1 : 0;
    return n;
  }
  static std::string fake_topic(const char* mac) { return std::string("/fakeStatus/") + kHome + "/" + mac; }
  // The plaintext of a prediction, opened with the home key.
  static std::string plain(const Seen& s) {
    JsonPtr pkg(cJSON_Parse(s.payload.c_str()));
    auto p = codec::packet_decrypt(kHomeKey, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  static ::testing::AssertionResult wait_seen(const std::string& topic, size_t n, std::chrono::milliseconds d = 10s) {
    return test::wait_for([&] { return std::to_string(count(topic)); },
                          [&](const std::string& s) { return s == std::to_string(n); }, d);
  }

  static test::ScratchRoot* root_;
  static test::Mosquitto* broker_;
  static test::Redis* redis_;
};
test::ScratchRoot* RedisPush::root_;
test::Mosquitto* RedisPush::broker_;
test::Redis* RedisPush::redis_;

}  // namespace

// Two touches of scenes that drive the same light, 1 s apart: one prediction,
// the second scene's, 3 s after the second touch. The first scene's other
// device keeps its own prediction, due 3 s after the first touch.
TEST_F(RedisPush, TwoTouchesOneSecondApartGiveOnePredictionThreeSecondsAfterTheSecond) {
  ASSERT_EQ(redis_push::timing().fake_delay_ms, 3000);
  const size_t lights = count(fake_topic(kLight)), curtains = count(fake_topic(kCurtain)),
               sentinels = count(fake_topic(kLight2)), done = redis_push::stats().touches_done;
  const auto t0 = SteadyClock::now();
  touch(3);
  ASSERT_TRUE(test::wait_until([&] { return redis_push::stats().touches_done > done; }));
  // The second touch comes a second after the first (the scenario, not a wait for the hub).
  std::this_thread::sleep_until(t0 + 1s);
  const auto t1 = SteadyClock::now();
  touch(4);
  ASSERT_TRUE(wait_seen(fake_topic(kLight), lights + 1));
  const Seen first = seen(fake_topic(kLight))[lights];
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(first.at - t1).count();
  EXPECT_GE(after, 3000);
  EXPECT_LT(after, 4000);
  EXPECT_EQ(plain(first), std::string(R"({"cols":["Pow"],"dat":[0],"mac":")") + kLight +
                                 R"(","mid":"70314","r":200,"t":"dat","fakeStatus":1})");
  // The package as the status bridge expects it, key order included.
  JsonPtr pkg(cJSON_Parse(first.payload.c_str()));
  std::string keys;
  for (cJSON* k = pkg ? pkg->child : nullptr; k; k = k->next) keys += std::string(k->string) + ",";
  EXPECT_EQ(keys, "cid,i,uid,pack,t,tcid,");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "cid")), kHome);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "tcid")), "0");
  // The curtain of the first scene: its own prediction, 3 s after the first touch.
  ASSERT_TRUE(wait_seen(fake_topic(kCurtain), curtains + 1));
  auto curtain = seen(fake_topic(kCurtain)).back();
  EXPECT_GE(curtain.at - t0, 3000ms);
  EXPECT_LT(curtain.at, first.at);
  // A sentinel: after it nothing more came for the light.
  touch(5);
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), sentinels + 1));
  EXPECT_EQ(count(fake_topic(kLight)), lights + 1);
}

// What a scene's items become, by model; default scenes and devices that left
// the registry publish nothing.
TEST_F(RedisPush, PredictionsFollowTheModelRules) {
  auto t = redis_push::timing();
  t.fake_delay_ms = 1000;
  redis_push::set_timing(t);
  const size_t curtains = count(fake_topic(kCurtain)), keys = count(fake_topic(kSwitchKey)),
               sentinels = count(fake_topic(kLight2)), done = redis_push::stats().touches_done;
  test::LogCapture cap;
  touch(1);
  touch(2);
  touch(3);
  touch(6);
  ASSERT_TRUE(test::wait_until([&] { return redis_push::stats().touches_done >= done + 2; }));
  product_delete_subdev_form_host(kGone);
  ASSERT_FALSE(registry::get(kGone));
  touch(5);  // the sentinel
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), sentinels + 1));
  EXPECT_EQ(cap.count("default scene need ignore"), 2u);
  // The curtain's "CurPercent" is its "OpenPercent".
  ASSERT_EQ(count(fake_topic(kCurtain)), curtains + 1);
  EXPECT_NE(plain(seen(fake_topic(kCurtain)).back()).find(R"("cols":["OpenPercent"],"dat":[40])"), std::string::npos);
  // The 80401 switch's prediction names its key.
  EXPECT_EQ(count(fake_topic(kSwitch)), 0u);
  ASSERT_EQ(count(fake_topic(kSwitchKey)), keys + 1);
  EXPECT_TRUE(cap.contains(std::string("switch [") + kSwitch + "] change to [" + kSwitchKey + "]"));
  // The 70711 sensor and the LAN device are left alone; the removed light is logged.
  EXPECT_EQ(count(fake_topic(kSensor)), 0u);
  EXPECT_EQ(count(fake_topic(kLan)), 0u);
  EXPECT_EQ(count(fake_topic(kGone)), 0u);
  EXPECT_TRUE(cap.contains("dev_list is null"));
  // Objects of another shape among the scenes are logged and passed over: a
  // scene no object names makes the scan read them all, whatever Redis's order.
  touch(99);
  EXPECT_TRUE(test::wait_until(
      [&] { return cap.contains("json_sub_array_scenes is null") || cap.contains("json_sub_scenes_data is null"); }));
}

// A room-list notice reloads the table from Redis: 201 rooms there, 200 kept,
// published as the HTTP room information.
TEST_F(RedisPush, RoomReloadOf201RoomsKeeps200) {
  std::vector<std::pair<std::string, std::string>> rooms;
  for (int i = 1; i <= 201; ++i)
    rooms.push_back({"room:" + std::to_string(1000 + i), R"({"room_name":"Room )" + std::to_string(i) +
                                                             R"(","fake_id":)" + std::to_string(i) +
                                                             R"(,"room_id":)" + std::to_string(1000 + i) + "}"});
  // Of the wrong shape: skipped, not counted.
  rooms.push_back({"room:bad1", R"({"room_name":"","fake_id":300,"room_id":1300})"});
  rooms.push_back({"room:bad2", R"({"room_name":"Attic","fake_id":"301","room_id":1301})"});
  ASSERT_TRUE(redis_->del("room:1"));
  ASSERT_TRUE(redis_->set_all(rooms));
  const size_t lists = count(std::string("roomInfoHttp/") + kHome);
  publish(R"(--topic /notice '{"type":1,"action":0,"detail":{}}')");
  ASSERT_TRUE(wait_seen(std::string("roomInfoHttp/") + kHome, lists + 1));
  auto host = product_get_host_list();
  int filled = 0;
  for (auto& r : host.roomlist) filled += r.name[0] ? 1 : 0;
  EXPECT_EQ(filled, 200);
  for (auto& r : host.roomlist) EXPECT_EQ(r.id, r.sId + 1000) << r.name;
  JsonPtr pkg(cJSON_Parse(seen("roomInfoHttp/").back().payload.c_str()));
  auto p = codec::packet_decrypt(kRandom, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
  ASSERT_TRUE(p);
  JsonPtr body(cJSON_Parse(p->c_str()));
  const cJSON* list = cJSON_GetObjectItem(cJSON_GetObjectItem(body.get(), "plaintext"), "roomList");
  EXPECT_EQ(cJSON_GetArraySize(list), 200);
}

// Touches that come while Redis is down wait for it; a prediction already
// queued is published meanwhile; once Redis is back (the scene service
// stores its data again) every waiting touch is scanned.
TEST_F(RedisPush, RedisRestartedWhileTouchesWaitLosesNothing) {
  auto t = redis_push::timing();
  t.fake_delay_ms = 1500;
  redis_push::set_timing(t);
  const size_t lights = count(fake_topic(kLight)), sentinels = count(fake_topic(kLight2)),
               keys = count(fake_topic(kSwitchKey)), done = redis_push::stats().touches_done;
  test::LogCapture cap;
  touch(3);
  ASSERT_TRUE(test::wait_until([&] { return redis_push::stats().touches_done > done; }));
  redis_->stop();
  touch(5);
  touch(6);
  touch(5);  // the same scene again: one scan
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "the scan is tried again in", 10s));
  // The prediction queued before Redis went away comes at its time.
  ASSERT_TRUE(wait_seen(fake_topic(kLight), lights + 1));
  EXPECT_EQ(redis_push::stats().touches_waiting, 2u);
  ASSERT_TRUE(redis_->start());
  load_fixture();
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), sentinels + 1));
  ASSERT_TRUE(wait_seen(fake_topic(kSwitchKey), keys + 1));
  EXPECT_EQ(redis_push::stats().touches_waiting, 0u);
  EXPECT_GE(redis_push::stats().reconnects, 1u);
  // The connection the worker keeps is used again for the next touch.
  const size_t reconnects = redis_push::stats().reconnects;
  touch(7);
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), sentinels + 2));
  EXPECT_EQ(redis_push::stats().reconnects, reconnects);
}

// A server busy in a long script (or still loading its data) answers with an
// error for a while: the touch waits for it instead of being dropped.
TEST_F(RedisPush, ABusyRedisDelaysATouchWithoutLosingIt) {
  auto t = redis_push::timing();
  t.fake_delay_ms = 100;
  redis_push::set_timing(t);
  ASSERT_TRUE(redis_->run({"CONFIG", "SET", "lua-time-limit", "50"}));
  size_t light2 = count(fake_topic(kLight2));
  // The hub is connected before Redis gets busy.
  touch(5);
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), ++light2));
  test::LogCapture cap;
  std::jthread busy([&] {
    redis_->run({"EVAL", "local t0 = redis.call('TIME') repeat local t = redis.call('TIME') "
                         "until (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > 1500000 return 1", "0"});
  });
  ASSERT_TRUE(test::wait_until([&] { return !redis_->run({"PING"}); }));  // BUSY from now on
  touch(5);
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "redis is busy, the scan waits for it", 10s));
  busy.join();
  ASSERT_TRUE(wait_seen(fake_topic(kLight2), light2 + 1)) << cap.text();
  EXPECT_FALSE(cap.contains("sceneId  not found"));
}

// Replies of another shape than the script's are logged and end that scan;
// the next touch with the right script goes through.
TEST_F(RedisPush, RepliesOfTheWrongShapeEndTheScan) {
  auto t = redis_push::timing();
  t.fake_delay_ms = 100;
  redis_push::set_timing(t);
  struct Case {
    const char* script;
    const char* logged;
  } cases[] = {
      {"return 7", "Unexpected reply type: 3"},
      {"return {'0','[]','x'}", "Unexpected reply type: 2"},
      {"return {'next','[]'}", "the scan cursor isn't a number"},
      {"return {'-1','[]'}", "the scan cursor isn't a number"},
      {"return {'0',{1,2}}", "Unexpected reply type: 2"},
      {"return {'0','not json'}", "the scene page isn't a JSON array"},
      {"return redis.call('NOSUCHCOMMAND')", "Error: "},
      {"return {'1','[]'}", "did not end after 10000 steps"},
  };
  size_t done = redis_push::stats().touches_done;
  size_t light2 = count(fake_topic(kLight2));
  for (auto& c : cases) {
    test::LogCapture cap;
    root_->write("/data/larovan/host.lua", c.script);
    touch(5);
    ASSERT_TRUE(test::wait_until([&] { return redis_push::stats().touches_done > done; }, 20s)) << c.script;
    done = redis_push::stats().touches_done;
    EXPECT_TRUE(cap.contains(c.logged)) << c.script << "\n" << cap.text();
    root_->write("/data/larovan/host.lua", test::Redis::scan_script());
    touch(5);
    ASSERT_TRUE(wait_seen(fake_topic(kLight2), ++light2)) << c.script;
    done = redis_push::stats().touches_done;
  }
  // An error reply is sent once more before the scan gives up.
  test::LogCapture cap;
  root_->write("/data/larovan/host.lua", "return redis.call('NOSUCHCOMMAND')");
  touch(5);
  ASSERT_TRUE(test::wait_until([&] { return redis_push::stats().touches_done > done; }));
  EXPECT_EQ(cap.count("[W][scan]"), 2u) << cap.text();
  root_->write("/data/larovan/host.lua", test::Redis::scan_script());
}

// The connection: the hub's own password is what lets it in.
TEST_F(RedisPush, ConnectionNeedsTheHubsPassword) {
  test::LogCapture cap;
  redisContext* c = connect_local_redis_service("127.0.0.1", 6379);
  ASSERT_NE(c, nullptr);
  redisFree(c);
  EXPECT_TRUE(cap.contains("redis auth successful"));
  EXPECT_TRUE(cap.contains("PING: PONG"));
  test::Redis other(root_->path("/redis-other"), 6380, "SomeoneElse00001");
  ASSERT_TRUE(other.start());
  EXPECT_EQ(connect_local_redis_service("127.0.0.1", 6380), nullptr);
  EXPECT_TRUE(cap.contains("AUTH failed: "));
  other.stop();
  EXPECT_EQ(connect_local_redis_service("127.0.0.1", 6380), nullptr);
  EXPECT_TRUE(cap.contains("Connection error: "));
}
