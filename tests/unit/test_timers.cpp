// Device timers through the clock seam: the next-run arithmetic, the check
// pass and what it sends, run-once timers, the per-device and per-switch
// limits, the retained copy checked item by item and restored (also for
// devices that register after it came), clock jumps and the first
// calibration, the pass woken by its named timer, the scheduled restart and
// the run-time record.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "devices/dispatcher.h"
#include "devices/timers.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kLan = "0123456789ab";      // model without "timers_max"
const char* kMesh = "a4c1380f0e0101";   // a mesh device's channel: 14 characters
const char* kCentral = "cc0000000001";  // central controller
const char* kAction = R"({"opt":["Pow"],"p":[1]})";

// Wall-clock seconds whose hub time (+8 h) reads as the given date.
time_t hub_time(int y, int mon, int d, int h, int m, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t) - 28800;
}

std::string date_of(const struct tm& t) {
  char b[80];
  snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  return b;
}

struct Posted {
  uint32_t event;
  std::string text;
};
std::mutex g_mu;
std::vector<Posted> g_posted;

int record_event(kavo_event_loop_t ev, void* ctx) {
  Posted p{ev, ""};
  if (const std::string* t = ctx ? event_value<std::string>(ctx) : nullptr) p.text = *t;
  std::lock_guard lk(g_mu);
  g_posted.push_back(p);
  return 0;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    timers::reset();
    bus_events::reset();
    bus::receiver_reset();
    timer::reset(false);
    kavo_log_level_set(KAVO_LOG_INFO);
    root.write("/tmp/.keep", "");
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    root.write("/data/larovan/data/mid_config.json",
               R"({"820101":{"type_value":3,"class_value":3},"830101":{"type_value":4,"class_value":8,"timers_max":2},)"
               R"("70601":{"type_value":6,"timers_max":5}})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    ASSERT_EQ(kavo_mid_config_init(), 0);
    registry::host_init("");
    add(kLan, "820101", DEV_TYPE_UDP);
    add(kMesh, "830101", DEV_TYPE_FASTCON);
    add(kCentral, "70601", DEV_TYPE_CENTCTRL);
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    app::install_hooks();
    {
      std::lock_guard lk(g_mu);
      g_posted.clear();
    }
    ASSERT_EQ(kavo_event_loop_init(record_event), 0);
  }
  void TearDown() override {
    events();  // what the last pass posted runs (and is freed) before the loop goes
    kavo_event_loop_deinit();
    timers::reset();
    bus_events::reset();
    dispatcher::set_hooks({});
    timer::reset(false);
    registry::reset();
    identity::reset();
    kavo_mid_config_refresh();
  }
  static void add(const char* mac, const char* mid, dev_type_t type) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", "DevKey0123456789");
    d.dev_type = type;
    d.online = 1;
    ASSERT_TRUE(product_add_subdev_to_host(&d)) << mac;
  }
  // A timer request as the dispatcher hands it to the timer list.
  static int request(const char* t, const char* mac, int tid, int mday, int hour, int min, int enable = 1,
                     const char* action = kAction) {
    char head[256];
    snprintf(head, sizeof head, R"({"t":"%s","mac":"%s","timeid":%d,"mday":%d,"hour":%d,"min":%d,"enable":%d,"action":)",
             t, mac, tid, mday, hour, min, enable);
    std::string text = std::string(head) + action + "}";
    kavo_subdev_list_t app;
    snprintf(app.mac, sizeof app.mac, "%s", "miniApp");
    app.dev_type = DEV_TYPE_MINIPRO;
    request_data_t req;
    req.req_data = text;
    request_handle(&req, 2, &app);
    JsonPtr j(cJSON_Parse(req.rsp_data.c_str()));
    cJSON* r = cJSON_GetObjectItem(j.get(), "r");
    return cJSON_IsNumber(r) ? r->valueint : -100;
  }
  // The command a bus-family device was last sent.
  static std::string sent_to(const char* mac) {
    auto d = registry::get(mac);
    return d ? d->binCmd.str() : "";
  }
  static void clear_sent(const char* mac) {
    registry::update(mac, [](kavo_subdev_list_t& d) { d.binCmd = SharedText(); });
  }
  // Events run since the last call, once a sentinel posted now has run. A
  // test that filled the list leaves dozens of large lists to seal first,
  // which takes seconds under the thread sanitizer on a busy machine.
  static std::vector<Posted> events() {
    EXPECT_EQ(kavo_event_loop_send(KAVO_EVENT_FACTORY_ERASE, nullptr), 0);
    EXPECT_TRUE(test::wait_until(
        [] {
          std::lock_guard lk(g_mu);
          return !g_posted.empty() && g_posted.back().event == KAVO_EVENT_FACTORY_ERASE;
        },
        std::chrono::seconds(60)));
    std::lock_guard lk(g_mu);
    std::vector<Posted> out(g_posted.begin(), g_posted.end() - 1);
    g_posted.clear();
    return out;
  }
  static std::string timedat() { return timer_app_list_get_Timedat(&timers::app_list()); }
  int run_pass() { return timer_node_refresh(&timers::app_list()); }

  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clk{hub_time(2024, 1, 1, 7, 0)};  // 2024-01-01 is a Monday
  test::LogCapture cap;
};

}  // namespace

TEST_F(Timers, NextRunFollowsTheMaskAndTheTimeOfDay) {
  struct Case {
    time_t now;
    int mask, hour, min;
    const char* next;        // when it is set
    const char* after_run;   // when it has run at its next time ("" once disabled)
  } cases[] = {
      // In its own minute it is still to come; a minute later, a week away.
      {hub_time(2024, 1, 1, 7, 30, 0), MONDAY, 7, 30, "2024-01-01 07:30", "2024-01-08 07:30"},
      {hub_time(2024, 1, 1, 7, 30, 59), MONDAY, 7, 30, "2024-01-01 07:30", "2024-01-08 07:30"},
      {hub_time(2024, 1, 1, 7, 31, 0), MONDAY, 7, 30, "2024-01-08 07:30", "2024-01-15 07:30"},
      {hub_time(2024, 1, 1, 7, 31, 0), MONDAY | WEDNESDAY, 7, 30, "2024-01-03 07:30", "2024-01-08 07:30"},
      {hub_time(2024, 1, 1, 7, 29, 0), SINGLE, 7, 30, "2024-01-01 07:30", ""},
      {hub_time(2024, 1, 1, 7, 31, 0), SINGLE, 7, 30, "2024-01-02 07:30", ""},
      // Sunday to Thursday: from Friday evening the next is Sunday.
      {hub_time(2024, 1, 5, 20, 0), WORKDAY, 7, 0, "2024-01-07 07:00", "2024-01-08 07:00"},
      {hub_time(2024, 1, 6, 23, 59), SUNDAY | SATURDAY, 0, 0, "2024-01-07 00:00", "2024-01-13 00:00"},
      {hub_time(2023, 12, 31, 23, 0), EVERYDAY, 22, 0, "2024-01-01 22:00", "2024-01-02 22:00"},
  };
  for (auto& c : cases) {
    auto node = timer_node_create(1, c.mask, c.hour, c.min, 1, kAction);
    ASSERT_TRUE(node);
    timer_execute_time_set(node.get(), c.now);
    EXPECT_EQ(date_of(node->date_active_next), c.next) << date_of(platform::local_tm(c.now)) << " mask " << c.mask;
    const time_t due = hub_time(node->date_active_next.tm_year + 1900, node->date_active_next.tm_mon + 1,
                                node->date_active_next.tm_mday, c.hour, c.min, 20);
    timer_executed_time_update(node.get(), due);
    if (*c.after_run)
      EXPECT_EQ(date_of(node->date_active_next), c.after_run) << "mask " << c.mask;
    else
      EXPECT_EQ(node->enable, 0) << "a run-once timer is disabled";
  }
  // Values a timer cannot hold make none.
  for (auto bad : {std::tuple{128, 7, 30}, std::tuple{-1, 7, 30}, std::tuple{1, 24, 0}, std::tuple{1, 7, 60}}) {
    cap.clear();
    EXPECT_FALSE(timer_node_create(1, std::get<0>(bad), std::get<1>(bad), std::get<2>(bad), 1, kAction));
  }
  EXPECT_TRUE(cap.contains("min is illegal"));
  EXPECT_FALSE(timer_node_create(1, 1, 7, 30, 1, nullptr));
}

TEST_F(Timers, AMondayTimerRunsInItsMinuteOrNextWeek) {
  // Created on Monday at 07:30: it runs that minute, once, with the mesh
  // device's own MAC cut to its 12 characters and the channel as "sub".
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 30, 10));
  ASSERT_EQ(request("AddTiming", kMesh, 7, MONDAY, 7, 30), 0);
  EXPECT_EQ(run_pass(), 1);
  EXPECT_EQ(sent_to(kMesh),
            R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":"a4c1380f0e01","sub":"a4c1380f0e0101","mid":"830101"})");
  EXPECT_TRUE(cap.contains("************timer running*******************"));
  clear_sent(kMesh);
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 30, 50));
  EXPECT_EQ(run_pass(), 0) << "two or three passes fall in its minute";
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().event, KAVO_EVENT_TIMER_INFO);

  // Created at 07:31: nothing this week, next Monday it runs.
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 31));
  ASSERT_EQ(request("AddTiming", kCentral, 1, MONDAY, 7, 30, 1, R"({"opt":["SwA1"],"p":[1]})"), 0);
  for (time_t t : {hub_time(2024, 1, 1, 7, 31, 50), hub_time(2024, 1, 3, 7, 30), hub_time(2024, 1, 7, 7, 30)}) {
    clk.clock.set_wall(t);
    EXPECT_EQ(run_pass(), 0);
  }
  EXPECT_EQ(sent_to(kCentral), "");
  clk.clock.set_wall(hub_time(2024, 1, 8, 7, 30, 5));
  EXPECT_EQ(run_pass(), 2) << "both Monday timers";
  EXPECT_NE(sent_to(kCentral).find(R"("opt":["SwA1"])"), std::string::npos);
}

TEST_F(Timers, ARunOnceTimerRunsTomorrowThenDisablesItselfAndSaysSo) {
  clk.clock.set_wall(hub_time(2024, 1, 1, 8, 0));
  ASSERT_EQ(request("AddTiming", kMesh, 3, SINGLE, 7, 30), 0);
  EXPECT_EQ(run_pass(), 0);
  events();
  clk.clock.set_wall(hub_time(2024, 1, 2, 7, 30, 5));
  EXPECT_EQ(run_pass(), 1);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, KAVO_EVENT_TIMER_BROADCAST);
  EXPECT_EQ(ev[0].text, R"({"t":"UpdateTiming","mac":"a4c1380f0e0101","timeid":3,"mday":0,"hour":7,"min":30,)"
                        R"("enable":0,"action":{"opt":["Pow"],"p":[1]}})");
  EXPECT_EQ(ev[1].event, KAVO_EVENT_TIMER_INFO);
  EXPECT_EQ(ev[1].text, R"({"t":"Timedat","list":[{"mac":"a4c1380f0e0101","timeid":3,"action":{"opt":["Pow"],"p":[1]},)"
                        R"("mday":0,"hour":7,"min":30,"enable":0}]})");
  // Disabled, not deleted: it stays in the list and runs no more.
  for (time_t t : {hub_time(2024, 1, 2, 7, 30, 45), hub_time(2024, 1, 3, 7, 30)}) {
    clk.clock.set_wall(t);
    EXPECT_EQ(run_pass(), 0);
  }
  // Enabled again by a change, it runs once more.
  ASSERT_EQ(request("UpdateTiming", kMesh, 3, SINGLE, 7, 31), 0);
  clk.clock.set_wall(hub_time(2024, 1, 3, 7, 31));
  EXPECT_EQ(run_pass(), 1);
}

TEST_F(Timers, LimitsPerDeviceAndPerSwitch) {
  timer_app_list_t list;
  auto add = [&](const char* mac, int tid, const char* action, int multi, int max) {
    return timer_node_Add(&list, timer_node_create(tid, EVERYDAY, 7, 30, 1, action), mac, multi, max);
  };
  // A model without "timers_max" allows five.
  const int lan_max = kavo_timer_max_quantity_get("820101");
  EXPECT_EQ(lan_max, 5);
  for (int tid = 1; tid <= 5; ++tid) EXPECT_EQ(add(kLan, tid, kAction, 0, lan_max), 0);
  EXPECT_EQ(add(kLan, 6, kAction, 0, lan_max), -3);
  EXPECT_TRUE(cap.contains("the 0123456789ab dev timer count is 5"));
  EXPECT_EQ(add(kLan, 3, kAction, 0, lan_max), -2);
  EXPECT_TRUE(cap.contains("the 0123456789ab dev 3 timer is exist"));
  EXPECT_EQ(add(kLan, 9, kAction, 1, lan_max), -1) << "a plain device stays plain";
  EXPECT_EQ(kavo_timer_max_quantity_get("999999"), -1);
  EXPECT_EQ(add("0000000000aa", 1, kAction, 0, -1), -1) << "a model the configuration does not know";

  // A central controller counts per switch: a full SwA1 does not block SwB1.
  const char* a = R"({"opt":["SwA1"],"p":[1]})";
  const char* b = R"({"opt":["Pow","SwB1"],"p":[1,0]})";
  for (int tid = 1; tid <= 5; ++tid) EXPECT_EQ(add(kCentral, tid, a, 1, 5), 0);
  EXPECT_EQ(add(kCentral, 6, a, 1, 5), -3);
  EXPECT_EQ(add(kCentral, 1, b, 1, 5), 0) << "ids are per switch";
  EXPECT_EQ(add(kCentral, 2, b, 1, 5), 0);
  EXPECT_EQ(add(kCentral, 7, R"({"opt":["Pow"],"p":[1]})", 1, 5), -1);
  EXPECT_TRUE(cap.contains("the node haven't legal switch name"));
  ASSERT_EQ(list.dev_timer_list.size(), 2u);
  const dev_timer_t& c = list.dev_timer_list[1];
  ASSERT_EQ(c.multi_node.size(), 2u);
  EXPECT_STREQ(c.multi_node[0].switch_name, "SwA1\"");
  EXPECT_STREQ(c.multi_node[1].switch_name, "SwB1\"");
  EXPECT_EQ(c.multi_node[0].node_count, 5);
  EXPECT_EQ(c.multi_node[1].node_count, 2);
  EXPECT_EQ(c.timer_count, 7);

  // Deleting the second timer of a switch leaves the first and the third.
  EXPECT_EQ(timer_app_delete(&list, kCentral, 2, 1), 0);
  std::vector<int> ids;
  for (auto& n : list.dev_timer_list[1].multi_node[0].node) ids.push_back(n.timer_id);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(list.dev_timer_list[1].multi_node[0].node_count, 4);
  EXPECT_EQ(list.dev_timer_list[1].multi_node[1].node_count, 2);
  EXPECT_EQ(list.dev_timer_list[1].timer_count, 6);
  EXPECT_EQ(add(kCentral, 6, a, 1, 5), 0) << "room again on SwA1";
  EXPECT_EQ(timer_app_delete(&list, kCentral, 42, 1), 0) << "a timer that is not there";
  EXPECT_EQ(timer_app_delete(&list, "ffffffffffff", 1, 0), 0);

  // A change finds the timer in the switch its new action names.
  EXPECT_EQ(timer_node_Modify(&list, kCentral, 1, MONDAY, 6, 0, 1, b, 1), 0);
  EXPECT_EQ(list.dev_timer_list[1].multi_node[1].node[0].date_config.hour, 6);
  EXPECT_EQ(timer_node_Modify(&list, kCentral, 9, MONDAY, 6, 0, 1, b, 1), -1);
  EXPECT_EQ(timer_node_Modify(&list, kLan, 1, 128, 6, 0, 1, kAction, 0), -1);
  EXPECT_TRUE(cap.contains("pday is illegal"));
  EXPECT_EQ(timers::switch_name_of(R"({"opt":["Pow","SwA1"],"p":[1,1]})"), "SwA1\"");
}

TEST_F(Timers, TheTimerListTextAndEmptyingADevice) {
  EXPECT_EQ(timedat(), "") << "no device entries, no text";
  ASSERT_EQ(request("AddTiming", kMesh, 1, EVERYDAY, 6, 5), 0);
  ASSERT_EQ(request("AddTiming", kCentral, 4, MONDAY, 7, 0, 0, R"({"opt":["SwA1"],"p":[0]})"), 0);
  ASSERT_EQ(request("AddTiming", kMesh, 2, SINGLE, 23, 59), 0);
  EXPECT_EQ(timedat(), R"({"t":"Timedat","list":[)"
                       R"({"mac":"a4c1380f0e0101","timeid":1,"action":{"opt":["Pow"],"p":[1]},"mday":127,"hour":6,"min":5,"enable":1},)"
                       R"({"mac":"a4c1380f0e0101","timeid":2,"action":{"opt":["Pow"],"p":[1]},"mday":0,"hour":23,"min":59,"enable":1},)"
                       R"({"mac":"cc0000000001","timeid":4,"action":{"opt":["SwA1"],"p":[0]},"mday":2,"hour":7,"min":0,"enable":0}]})");
  events();
  // Unbinding the mesh device: its timers go and the list is published without them.
  EXPECT_EQ(kavo_timer_app_empty(kMesh), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, KAVO_EVENT_TIMER_INFO);
  EXPECT_EQ(ev[0].text, R"({"t":"Timedat","list":[{"mac":"cc0000000001","timeid":4,"action":{"opt":["SwA1"],"p":[0]},)"
                        R"("mday":2,"hour":7,"min":0,"enable":0}]})");
  EXPECT_EQ(timers::device_entries(), 2) << "the entry stays";
}

TEST_F(Timers, TheRetainedCopyIsCheckedItemByItemAndWaitsForItsDevices) {
  auto timer_info = [&](const std::string& list) {
    const std::string payload = std::string(R"({"mac":")") + kHub + R"(","sub":"","mid":"","plaintext":{"t":"Timedat","list":[)" +
                                list + "]}}";
    bus::handle_message(std::string("TimerInfo/") + kHome,
                        R"({"cid":")" + std::string(kHub) + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
                            *codec::packet_encrypt(kRandom, payload) + "\"}");
  };
  auto item = [](const char* mac, const char* tid, const char* mday, const char* hour, const char* min,
                 const char* enable, const char* action) {
    return std::string(R"({"mac":")") + mac + R"(","timeid":)" + tid + R"(,"action":)" + action + R"(,"mday":)" + mday +
           R"(,"hour":)" + hour + R"(,"min":)" + min + R"(,"enable":)" + enable + "}";
  };
  std::vector<std::string> items = {
      item(kMesh, "1", "127", "6", "5", "1", kAction),
      item(kMesh, "2", "128", "6", "5", "1", kAction),
      item(kMesh, "3", "1", "24", "5", "1", kAction),
      item(kMesh, "4", "1", "6", "60", "1", kAction),
      item(kMesh, "5", "1", "6", "5", "2", kAction),
      item(kMesh, "6.5", "1", "6", "5", "1", kAction),
      item(kMesh, "7", "\"1\"", "6", "5", "1", kAction),
      item(kMesh, "8", "1", "6", "5", "1", "\"on\""),
      item(kMesh, "9", "1", "6", "5", "1", R"({"opt":"Pow","p":[1]})"),
      item("../x", "10", "1", "6", "5", "1", kAction),
      item(kMesh, "11", "2", "6", "5", "0", R"({"opt":["Pow"],"p":[0]})"),
      item(kMesh, "12", "2", "6", "5", "0", kAction),  // past the model's limit of two
      item(kMesh, "13", "1", "6", "5", "1e300", kAction),
      item(kMesh, "1e300", "1", "6", "5", "1", kAction),
      item(kMesh, "15", "1", "-1e300", "5", "1", kAction),
      item("0000000000bb", "1", "64", "22", "0", "1", kAction),  // not registered yet
      item("0000000000cc", "4", "64", "22", "0", "1", kAction),  // deleted while it waits
  };
  std::string list;
  for (auto& i : items) list += (list.empty() ? "" : ",") + i;
  timer_info(list);
  EXPECT_TRUE(cap.contains("a4c1380f0e0101 add 12 timer failed"));
  EXPECT_EQ(request("DeleteTiming", "0000000000cc", 4, 0, 0, 0), 0);
  EXPECT_EQ(timers::device_entries(), 1);
  EXPECT_EQ(timedat(), R"({"t":"Timedat","list":[)"
                       R"({"mac":"a4c1380f0e0101","timeid":1,"action":{"opt":["Pow"],"p":[1]},"mday":127,"hour":6,"min":5,"enable":1},)"
                       R"({"mac":"a4c1380f0e0101","timeid":11,"action":{"opt":["Pow"],"p":[0]},"mday":2,"hour":6,"min":5,"enable":0},)"
                       R"({"mac":"0000000000bb","timeid":1,"action":{"opt":["Pow"],"p":[1]},"mday":64,"hour":22,"min":0,"enable":1}]})")
      << "the waiting timer stays in the copy";

  // Once the list holds timers another copy changes nothing.
  timer_info(item(kMesh, "20", "1", "6", "5", "1", kAction));
  EXPECT_TRUE(cap.contains("timer_app_list node size is not equal to 0,ignore"));

  // The device registers: the next pass adds its timer with its model's limit.
  add("0000000000bb", "830101", DEV_TYPE_FASTCON);
  clk.clock.set_wall(hub_time(2024, 1, 6, 22, 0, 10));  // Saturday 22:00
  EXPECT_EQ(run_pass(), 1) << "restored, then due at once";
  EXPECT_TRUE(cap.contains("timer 1 of 0000000000bb is restored"));
  EXPECT_EQ(timers::device_entries(), 2);
  EXPECT_EQ(sent_to("0000000000bb"), R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":"0000000000bb","sub":"0000000000bb","mid":"830101"})");
  add("0000000000cc", "830101", DEV_TYPE_FASTCON);
  run_pass();
  EXPECT_EQ(timers::device_entries(), 2) << "the deleted timer did not come back";
}

TEST_F(Timers, TheListStopsGrowingBeforeTheStartCouldNotReadItBack) {
  // Long actions fill the list quickly; every timer it took must survive a
  // restart, so what it refuses is refused at the request.
  std::string action = R"({"opt":["Pow"],"p":[")" + std::string(4000, 'x') + R"("]})";
  int added = 0, r = 0;
  for (int i = 0; i < 200 && r == 0; ++i) {
    char mac[13];
    snprintf(mac, sizeof mac, "00000000%04x", i);
    add(mac, "70601", DEV_TYPE_UDP);
    r = request("AddTiming", mac, 1, EVERYDAY, 6, 0, 1, action.c_str());
    if (r == 0) ++added;
  }
  EXPECT_EQ(r, -3);
  EXPECT_GT(added, 30);
  EXPECT_TRUE(cap.contains("the timer list is full"));
  EXPECT_LE(timedat().size(), bus::kRxMessageMax * 3 / 4);
}

TEST_F(Timers, ClockJumpsNeitherRunMissedTimersNorStrandThem) {
  ASSERT_EQ(request("AddTiming", kMesh, 1, EVERYDAY, 7, 30), 0);  // Monday 07:00: next at 07:30
  // A pass that comes a minute late still runs it.
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 31, 10));
  EXPECT_EQ(run_pass(), 1);
  // Forward past its time: scheduled again, not run.
  clk.clock.set_wall(hub_time(2024, 1, 2, 9, 0));
  EXPECT_EQ(run_pass(), 0);
  EXPECT_TRUE(cap.contains("tid [1] of a4c1380f0e0101 missed its time, scheduled again"));
  clk.clock.set_wall(hub_time(2024, 1, 3, 7, 30));
  EXPECT_EQ(run_pass(), 1);
  // Far back (a clock set wrong, then right): it is not left waiting for next year.
  clk.clock.set_wall(hub_time(2023, 3, 1, 12, 0));
  EXPECT_EQ(run_pass(), 0);
  clk.clock.set_wall(hub_time(2023, 3, 2, 7, 30));
  EXPECT_EQ(run_pass(), 1);
}

TEST_F(Timers, ValuesOutOfRangeAreAnsweredWithAFailure) {
  struct Case {
    int mday, hour, min, enable;
    const char* log;
  } cases[] = {
      {128, 6, 0, 1, "pday is illegal"}, {-1, 6, 0, 1, "pday is illegal"},   {1, 24, 0, 1, "timer time is illegal"},
      {1, 6, 60, 1, "timer time is illegal"}, {1, 6, 0, 2, "timer time is illegal"},
  };
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_EQ(request("AddTiming", kMesh, 1, c.mday, c.hour, c.min, c.enable), -1) << c.log;
    EXPECT_TRUE(cap.contains(c.log)) << c.mday << " " << c.hour << " " << c.min;
  }
  EXPECT_EQ(timers::device_entries(), 0);
}

TEST_F(Timers, APassLateAcrossMidnightSkipsNoDay) {
  clk.clock.set_wall(hub_time(2024, 1, 1, 23, 0));
  ASSERT_EQ(request("AddTiming", kMesh, 1, EVERYDAY, 23, 59), 0);
  clk.clock.set_wall(hub_time(2024, 1, 2, 0, 0, 5));  // Monday's 23:59 run, a minute late
  EXPECT_EQ(run_pass(), 1);
  clk.clock.set_wall(hub_time(2024, 1, 2, 23, 59, 5));
  EXPECT_EQ(run_pass(), 1) << "Tuesday's run is not skipped";
}

TEST_F(Timers, TheFirstCalibrationReschedulesFromTheRightTime) {
  // Made while the clock still read 1970.
  clk.clock.set_wall(hub_time(1970, 1, 2, 0, 0));
  ASSERT_EQ(request("AddTiming", kMesh, 1, EVERYDAY, 7, 30), 0);
  // The clock is set; the timer's minute has come.
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 30, 10));
  run.fake.on("ntpdate", "adjust time server 10.0.0.1 offset 0.000100 sec\n");
  ASSERT_EQ(product_systime_calibrate(1, nullptr), 0);
  EXPECT_EQ(run_pass(), 1);
}

TEST_F(Timers, ThePassWakesOnItsNamedTimerAndAfterAChange) {
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 29, 50));
  ASSERT_EQ(server_timer_app(), 0);
  ASSERT_GE(timer::find("timer_app_check"), 0);
  ASSERT_TRUE(test::wait_until([] { return timers::pass_count() >= 1; })) << "a first pass at start";
  ASSERT_EQ(request("AddTiming", kMesh, 1, MONDAY, 7, 30), 0);
  ASSERT_TRUE(test::wait_until([] { return timers::pass_count() >= 2; })) << "a pass after the change";
  EXPECT_EQ(sent_to(kMesh), "");
  clk.clock.set_wall(hub_time(2024, 1, 1, 7, 30, 0));
  const uint64_t before = timers::pass_count();
  for (int i = 0; i < 199; ++i) timer::timer_handle_bc();
  EXPECT_EQ(timers::pass_count(), before) << "no pass before its 20 s";
  timer::timer_handle_bc();
  ASSERT_TRUE(test::wait_until([&] { return timers::pass_count() > before; }));
  EXPECT_NE(sent_to(kMesh), "");
}

TEST_F(Timers, TheScheduledRestartAndTheRunTimeRecord) {
  int64_t pause = 0;
  product_set_restart_sw(1);
  product_set_restart_time("month", 1);
  product_set_restart_time("day", 2);
  product_set_restart_time("hour", 3);
  product_set_restart_time("minutes", 4);
  product_set_restart_interval(0);
  // No restart before the hub knows how long it has run.
  EXPECT_EQ(timers::restart_step(hub_time(2024, 1, 2, 3, 4), &pause), 0);
  EXPECT_EQ(pause, 5000);
  EXPECT_TRUE(cap.contains("restart switch : 1"));

  std::vector<std::string> seen;
  timers::Hooks h;
  h.host_run_time_set = [&](time_t t, int start) { seen.push_back(date_of(platform::local_tm(t)) + " " + std::to_string(start)); };
  h.backup_upload_slot = [&](int w, int hr, int m) { seen.push_back(std::to_string(w) + "/" + std::to_string(hr) + "/" + std::to_string(m)); };
  int backups = 2;
  h.backup_state = [&] { return backups-- > 0 ? 2 : 0; };
  timers::set_hooks(h);
  timers::record_start_time(hub_time(2024, 1, 6, 22, 47), 0);  // Saturday, calibrated at once
  EXPECT_EQ(get_host_run_minutes(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"2024-01-06 22:46 1", "0/4/46"}));

  EXPECT_EQ(timers::restart_step(hub_time(2024, 1, 2, 3, 5), &pause), 0);
  EXPECT_EQ(pause, 30000);
  EXPECT_FALSE(run.fake.ran("reboot"));
  // Its minute: the next time is stored (an interval below a day taken as one),
  // published, and the hub reboots once no backup runs.
  EXPECT_EQ(timers::restart_step(hub_time(2024, 1, 2, 3, 4, 30), &pause), 1);
  EXPECT_EQ(product_get_restart_time_info("day"), 3);
  EXPECT_EQ(product_get_restart_time_info("hour"), 3);
  EXPECT_EQ(product_get_restart_time_info("minutes"), 4);
  EXPECT_EQ(backups, -1) << "waited while the backup ran";
  EXPECT_TRUE(run.fake.ran("reboot"));
  bool published = false;
  local_pub_msg_t m;
  while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) published = published || std::string(m.topic) == "/appInsInfo";
  EXPECT_TRUE(published);
}
