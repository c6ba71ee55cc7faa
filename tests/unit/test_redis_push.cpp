// The predicted-status queue and its push thread without any server: one
// prediction per light, published in order of their time, the thread asleep
// while it waits; touches queued and merged before any scan; the connection
// and the room reload when Redis is not there.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "bus/local_mqtt.h"
#include "bus/redis_push.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "model/registry.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
const char* kLight = "a0b1c2d3e405";
const char* kLight2 = "a0b1c2d3e406";

struct Pub {
  std::string topic, plain;
};

class RedisPushQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    redis_push::reset();
    kavo_log_level_set(KAVO_LOG_INFO);
    root.write("/tmp/.keep", "");
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"u","mqttPsw":"p","redisPsw":"r","activation":0})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    registry::host_init("");
    for (const char* mac : {kLight, kLight2}) {
      kavo_subdev_list_t dev;
      snprintf(dev.mac, sizeof dev.mac, "%s", mac);
      snprintf(dev.mid, sizeof dev.mid, "%s", "70314");
      dev.dev_type = DEV_TYPE_FASTCON;
      ASSERT_TRUE(product_add_subdev_to_host(&dev));
    }
    mqttQueueMsgListInit(&bus::event_pub_list());
    // No server listens here.
    platform::config_set("redis_port", "6390");
  }
  void TearDown() override {
    redis_push::reset();
    registry::reset();
    identity::reset();
    platform::config_reset();
  }
  static std::vector<Pub> published() {
    std::vector<Pub> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) {
      JsonPtr pkg(cJSON_Parse(m.payload.c_str()));
      auto p = codec::packet_decrypt(kHomeKey, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
      out.push_back({m.topic, p ? p->substr(0, p->size() - 1) : m.payload});
    }
    return out;
  }
  static void insert(const char* mac, const char* opt, const char* p, int64_t due_in_ms) {
    JsonPtr o(cJSON_Parse(opt)), v(cJSON_Parse(p));
    ASSERT_EQ(redis_push::false_status_list_insert(mac, o.get(), v.get(), due_in_ms), 0);
  }
  // Voluntary context switches of the thread with this name so far, or -1.
  static long switches_of(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    long found = -1;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = test::read_text(base + "/comm");
      if (comm != name + "\n") continue;
      std::ifstream status(base + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) found = std::stol(line.substr(24));
    }
    if (dir) closedir(dir);
    return found;
  }

  test::ScratchRoot root;
  test::ScopedRunner run;
};

}  // namespace

// A newer prediction for a light takes the place of the queued one; each is
// published at its time, the earliest first, as the status bridge reads it.
TEST_F(RedisPushQueue, OnePredictionPerLightPublishedInOrderOfItsTime) {
  test::LogCapture cap;
  insert(kLight, R"(["Pow"])", "[1]", 200);
  insert(kLight2, R"(["Pow","Lum"])", "[1,50]", 300);
  insert(kLight, R"(["Pow"])", "[0]", 400);
  EXPECT_TRUE(cap.contains(std::string("device ") + kLight + " status isreplaced"));
  EXPECT_EQ(redis_push::stats().queued, 2u);
  ASSERT_EQ(false_status_push_thread(), 0);
  ASSERT_TRUE(test::wait_until([] { return redis_push::stats().published == 2; }));
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].topic, std::string("/fakeStatus/") + kHome + "/" + kLight2);
  EXPECT_EQ(pubs[0].plain, std::string(R"({"cols":["Pow","Lum"],"dat":[1,50],"mac":")") + kLight2 +
                               R"(","mid":"70314","r":200,"t":"dat","fakeStatus":1})");
  EXPECT_EQ(pubs[1].topic, std::string("/fakeStatus/") + kHome + "/" + kLight);
  EXPECT_NE(pubs[1].plain.find(R"("cols":["Pow"],"dat":[0])"), std::string::npos);
  EXPECT_TRUE(cap.contains("fasle status remaining num is 0"));
}

// A light that left the registry before its time gets nothing.
TEST_F(RedisPushQueue, ALightRemovedBeforeItsTimeIsSkipped) {
  test::LogCapture cap;
  ASSERT_EQ(false_status_push_thread(), 0);
  insert(kLight, R"(["Pow"])", "[1]", 300);
  ASSERT_EQ(product_delete_subdev_form_host(kLight), 0);
  insert(kLight2, R"(["Pow"])", "[1]", 400);  // the sentinel
  ASSERT_TRUE(test::wait_until([] { return redis_push::stats().published == 1; }));
  EXPECT_TRUE(cap.contains("dev_list is null"));
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, std::string("/fakeStatus/") + kHome + "/" + kLight2);
}

// While a prediction waits for its time the push thread sleeps: it is woken
// by the time or by the queue, not every 100 us.
TEST_F(RedisPushQueue, ThePushThreadSleepsWhileAPredictionWaits) {
  ASSERT_EQ(false_status_push_thread(), 0);
  ASSERT_TRUE(test::wait_until([] { return switches_of("false_status") >= 0; }));
  insert(kLight, R"(["Pow"])", "[1]", 1000);
  const long before = switches_of("false_status");
  ASSERT_TRUE(test::wait_until([] { return redis_push::stats().published == 1; }));
  const long after = switches_of("false_status");
  EXPECT_LT(after - before, 20) << "the push thread woke " << after - before << " times in a second";
  // Idle with an empty queue too.
  const long idle = switches_of("false_status");
  insert(kLight2, R"(["Pow"])", "[1]", 500);
  ASSERT_TRUE(test::wait_until([] { return redis_push::stats().published == 2; }));
  EXPECT_LT(switches_of("false_status") - idle, 20);
}

// Touches are checked and queued for the worker: no script, the default
// scenes and a touch without a scene id queue nothing; a scene touched again
// before its scan is scanned once.
TEST_F(RedisPushQueue, TouchesAreQueuedOncePerScene) {
  JsonPtr touch(cJSON_Parse(R"({"subSceneID":9})"));
  test::LogCapture cap;
  EXPECT_EQ(scene_touch_status_push_handle(touch.get()), -1);
  EXPECT_TRUE(cap.contains("Couldn't open file -->" + root.path("/data/larovan/host.lua")));
  root.write("/data/larovan/host.lua", "return {'0','[]'}");
  struct Case {
    const char* payload;
    int rc;
    size_t waiting;
  } cases[] = {
      {R"({"subSceneID":1})", 0, 0},  {R"({"linksceneid":2})", 0, 0},   {R"({"other":3})", 0, 0},
      {R"({"subSceneID":"9"})", 0, 0}, {R"({"subSceneID":9})", 0, 1},     {R"({"linksceneid":9})", 0, 1},
      {R"({"linksceneid":10})", 0, 2}, {R"({"subSceneID":-4})", 0, 2},   {"[]", -1, 2},
  };
  for (auto& c : cases) {
    JsonPtr p(cJSON_Parse(c.payload));
    EXPECT_EQ(scene_touch_status_push_handle(p.get()), c.rc) << c.payload;
    EXPECT_EQ(redis_push::stats().touches_waiting, c.waiting) << c.payload;
  }
  EXPECT_EQ(cap.count("default scene need ignore"), 2u);
}

// Without Redis: the connection is refused with its line, and a room reload
// gives up after its window, leaving the room table as it was.
TEST_F(RedisPushQueue, WithoutRedisTheRoomTableStays) {
  dev_roomlist_t kitchen{};
  kitchen.id = 101;
  kitchen.sId = 1;
  snprintf(kitchen.name, sizeof kitchen.name, "%s", "Kitchen");
  registry::set_rooms({kitchen});
  root.write("/data/larovan/host.lua", "return {'0','[]'}");
  auto t = redis_push::timing();
  t.reload_window_ms = 300;
  redis_push::set_timing(t);
  test::LogCapture cap;
  EXPECT_EQ(connect_local_redis_service("127.0.0.1", 6390), nullptr);
  EXPECT_TRUE(cap.contains("Connection error: "));
  EXPECT_EQ(get_roomlist_from_reids(), -1);
  EXPECT_TRUE(cap.contains("redis_handle is null"));
  EXPECT_STREQ(product_get_host_list().roomlist[0].name, "Kitchen");
}
