// The local MQTT layer against a real mosquitto with a password file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "bus/local_map.h"
#include "bus/local_mqtt.h"
#include "core/log.h"
#include "core/params.h"
#include "platform/config.h"
#include "support/mosquitto.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> msgs;
  void add(const char* t, const char* p) {
    std::lock_guard lk(mu);
    msgs.push_back({t, p});
  }
  bool has(const std::string& topic, const std::string& payload) {
    std::lock_guard lk(mu);
    for (auto& m : msgs)
      if (m.first == topic && m.second == payload) return true;
    return false;
  }
};

// One broker and one publisher pool for the whole suite: the pool lives for
// the life of the process, as on the hub.
class LocalMqtt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::ScratchRoot();
    broker_ = new test::Mosquitto(root_->path("/broker"), 1883, "0242ac1100029055", "D67355C9E8ECE8A39AEC79CDA024FD64");
    ASSERT_TRUE(broker_->start());
    root_->write("/data/larovan/data/kavo_params.json",
                 R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"0242ac1100029055",)"
                 R"("mqttPsw":"D67355C9E8ECE8A39AEC79CDA024FD64"})");
    platform::config_set("local_mqtt_uri", broker_->uri());
    ASSERT_EQ(local_mqtt_service(), 0);
  }
  static void TearDownTestSuite() { broker_->stop(); }
  static test::ScratchRoot* root_;
  static test::Mosquitto* broker_;
};
test::ScratchRoot* LocalMqtt::root_;
test::Mosquitto* LocalMqtt::broker_;

}  // namespace

TEST_F(LocalMqtt, TenPublishersConnectWithTheFileCredentials) {
  ASSERT_TRUE(test::wait_until([] { return bus::publishers_connected() == 10; }, 20s));
  EXPECT_EQ(bus::host_randomkey(), "URdDDzrNUgzq2mCk");
  std::string log = broker_->log();
  for (int i = 1; i <= 10; ++i) {
    std::regex line("as LocalPub_" + std::to_string(i) + R"( \(p2, c0, k60, u'0242ac1100029055'\))");
    EXPECT_TRUE(std::regex_search(log, line)) << "LocalPub_" << i;
  }
}

TEST_F(LocalMqtt, Model3SubscriberReceivesWhatThePoolPublishes) {
  // Subscriptions live for the process, so what they write to must too.
  Received& got = *new Received;
  ASSERT_EQ(local_sub_topic_3("master_control", {"/host", "udpdev/ctrl/#", "#"}, 2,
                              [&](const char* t, const char* p) { got.add(t, p); }),
            2);
  EXPECT_TRUE(std::regex_search(broker_->log(), std::regex(R"(as master_control \(p2, c0, k60)")));
  EXPECT_EQ(mqtt_event_publish("/host", "{\"a\":1}", 7, 0), 0);
  EXPECT_EQ(mqtt_event_publish("udpdev/ctrl/0242ac110002", "{\"b\":2}", 7, 0), 0);
  EXPECT_EQ(mqtt_event_publish("/jsonStatus/x/y", "{\"s\":3}", 7, 0), 0);
  EXPECT_EQ(mqtt_event_publish("unsubscribed", "{}", 2, 0), 0);
  ASSERT_TRUE(test::wait_until([&] { return got.has("/host", "{\"a\":1}") && got.has("udpdev/ctrl/0242ac110002", "{\"b\":2}"); }, 10s));
  // Once the broker has the unwanted message, a sentinel published after it
  // reaches the subscriber after anything the broker sent it before.
  ASSERT_TRUE(test::wait_for_text([&] { return broker_->log(); }, "'unsubscribed'", 10s));
  EXPECT_EQ(mqtt_event_publish("/host", "{\"sentinel\":1}", 14, 0), 0);
  ASSERT_TRUE(test::wait_until([&] { return got.has("/host", "{\"sentinel\":1}"); }, 10s));
  EXPECT_FALSE(got.has("unsubscribed", "{}")) << "only the first 2 of the filters were subscribed";
  EXPECT_EQ(mqtt_event_publish("", "x", 1, 0), -1);
  EXPECT_EQ(mqtt_event_publish(nullptr, "x", 1, 0), -1);
}

TEST_F(LocalMqtt, LongTopicsAreCutTo64Characters) {
  // Subscriptions live for the process, so what they write to must too.
  Received& got = *new Received;
  ASSERT_EQ(local_sub_topic_3("long_topics", {"#"}, 1, [&](const char* t, const char* p) { got.add(t, p); }), 1);
  std::string topic65(65, 't');
  ASSERT_EQ(mqtt_event_publish(topic65.c_str(), "cut", 3, 0), 0);
  ASSERT_TRUE(test::wait_until([&] { return got.has(std::string(64, 't'), "cut"); }, 10s));
  EXPECT_FALSE(got.has(topic65, "cut"));
}

TEST_F(LocalMqtt, BrokerRestartInTheMiddleOfAFlow) {
  // Subscriptions live for the process, so what they write to must too.
  Received& got = *new Received;
  ASSERT_EQ(local_sub_topic_3("restart_sub", {"flow/#"}, 1, [&](const char* t, const char* p) { got.add(t, p); }), 1);
  for (int i = 0; i < 20; ++i) mqtt_event_publish("flow/a", ("before" + std::to_string(i)).c_str(), 7, 0);
  broker_->stop();  // QoS 2 flows cut off half way
  ASSERT_TRUE(broker_->start());
  ASSERT_TRUE(test::wait_until([] { return bus::publishers_connected() == 10; }, 90s));
  // Publishers and the subscriber came back on their own: new messages flow.
  ASSERT_TRUE(test::wait_until(
      [&] {
        mqtt_event_publish("flow/b", "after", 5, 0);
        return test::wait_until([&] { return got.has("flow/b", "after"); }, 1s);
      },
      90s));
}

TEST_F(LocalMqtt, EventsGoOutBeforeStatuses) {
  // Subscriptions live for the process, so what they write to must too.
  Received& got = *new Received;
  ASSERT_EQ(local_sub_topic_3("order_sub", {"order/#"}, 1, [&](const char* t, const char* p) { got.add(t, p); }), 1);
  ASSERT_TRUE(test::wait_until([] { return bus::publishers_connected() == 10; }, 30s));
  bus::hold_publishers(true);
  for (int i = 0; i < 30; ++i) mqtt_event_publish("order/jsonStatus/dev", ("s" + std::to_string(i)).c_str(), 3, 0);
  for (int i = 0; i < 30; ++i) mqtt_event_publish("order/event", ("e" + std::to_string(i)).c_str(), 3, 0);
  bus::hold_publishers(false);
  ASSERT_TRUE(test::wait_until([&] { std::lock_guard lk(got.mu); return got.msgs.size() >= 60; }, 30s));
  std::lock_guard lk(got.mu);
  // Ten publishers run side by side: a status is taken only when no event is
  // left, so at most the nine events still in flight can land after it.
  size_t first_status = 0;
  while (first_status < got.msgs.size() && got.msgs[first_status].first == "order/event") ++first_status;
  EXPECT_GE(first_status, 21u);
}

TEST_F(LocalMqtt, AClientIdRebuiltWhileItsResubscriberRuns) {
  // Subscriptions live for the process, so what they write to must too.
  Received& got = *new Received;
  auto cb = [&](const char* t, const char* p) { got.add(t, p); };
  ASSERT_EQ(local_sub_topic_3("reused_id", {"reuse/a"}, 1, cb), 1);
  ASSERT_TRUE(test::wait_until(
      [&] {
        mqtt_event_publish("reuse/a", "up", 2, 0);
        return test::wait_until([&] { return got.has("reuse/a", "up"); }, 1s);
      },
      30s));
  test::LogCapture cap;
  set_LOGLEVEL(LOGLEVEL_MQTT);
  broker_->stop();
  ASSERT_TRUE(test::wait_until([&] { return cap.contains("[reused_id]Local mqtt connection lost"); }, 30s));
  // The same id again while the broker is away: its client is rebuilt while
  // the first subscription's re-subscription thread keeps looking at it.
  std::atomic<bool> done{false};
  std::thread second([&] {
    local_sub_topic_3("reused_id", {"reuse/b"}, 1, cb);
    done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return cap.count("local client is connecting......") >= 2; }, 60s))
      << cap.text().substr(cap.text().size() > 4000 ? cap.text().size() - 4000 : 0);
  ASSERT_TRUE(broker_->start());
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 90s));
  second.join();
  log::reset_filters();
  // The broker kept no session: both filters live on the rebuilt client.
  ASSERT_TRUE(test::wait_until(
      [&] {
        mqtt_event_publish("reuse/a", "A", 1, 0);
        mqtt_event_publish("reuse/b", "B", 1, 0);
        return test::wait_until([&] { return got.has("reuse/a", "A") && got.has("reuse/b", "B"); }, 1s);
      },
      60s));
}

TEST(CloudLists, OnePendingStatusPerDeviceAndACap) {
  auto& c = bus::cloud_lists();
  {
    std::lock_guard lk(c.mu);
    c.status.clear();
  }
  auto rec = [](const char* topic, const char* payload) {
    mqtt_pub_msg_t m{};
    snprintf(m.topic, sizeof m.topic, "%s", topic);
    m.qos = 2;
    m.retain_flag = 1;
    m.payload = payload;
    return m;
  };
  bus::cloud_queue_status(rec("jsonStatus/home/dev1", "old"));
  bus::cloud_queue_status(rec("jsonStatus/home/dev2", "x"));
  bus::cloud_queue_status(rec("jsonStatus/home/dev1", "new"));
  {
    std::lock_guard lk(c.mu);
    ASSERT_EQ(c.status.size(), 2u);
    EXPECT_EQ(c.status[0].payload, "x");
    EXPECT_EQ(c.status[1].payload, "new");
    c.status.clear();
  }
  for (int i = 0; i < 5000; ++i) bus::cloud_queue_status(rec(("jsonStatus/home/d" + std::to_string(i)).c_str(), "p"));
  bus::cloud_queue_status(rec("jsonStatus/home/newest", "p"));
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.status.size(), 5000u);
  EXPECT_STREQ(c.status.back().topic, "jsonStatus/home/newest");
  EXPECT_STREQ(c.status[4998].topic, "jsonStatus/home/d4998") << "the last queued record gave way";
}

TEST_F(LocalMqtt, MapModelFiltersAndSharedHandlers) {
  Received &a = *new Received, &b = *new Received, &exact = *new Received, &wide = *new Received;
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "devices/#", [&](const std::string& t, const std::string& p) {
              a.add(t.c_str(), p.c_str());
            }),
            0);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "devices/#", [&](const std::string& t, const std::string& p) {
              b.add(t.c_str(), p.c_str());
            }),
            0);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/create/resp", [&](const std::string& t, const std::string& p) {
              exact.add(t.c_str(), p.c_str());
            }),
            0);
  // A wider filter on the same client makes the broker deliver the longer
  // topic, so it is the client's own matcher that must keep it from `exact`.
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/#", [&](const std::string& t, const std::string& p) {
              wide.add(t.c_str(), p.c_str());
            }),
            0);
  mqtt_event_publish("devices/a", "1", 1, 0);
  mqtt_event_publish("scene/create/resp", "2", 1, 0);
  mqtt_event_publish("scene/create/resp/extra", "3", 1, 0);
  ASSERT_TRUE(test::wait_until([&] { return a.has("devices/a", "1") && b.has("devices/a", "1"); }, 10s));
  ASSERT_TRUE(test::wait_until([&] { return wide.has("scene/create/resp/extra", "3"); }, 10s))
      << "the longer topic reached the client";
  // Handlers of one client run in arrival order: once the sentinel is in,
  // anything `exact` was handed before it has run.
  mqtt_event_publish("scene/create/resp", "sentinel", 8, 0);
  ASSERT_TRUE(test::wait_until([&] { return exact.has("scene/create/resp", "sentinel"); }, 10s));
  ASSERT_TRUE(test::wait_until([&] { return exact.has("scene/create/resp", "2"); }, 10s));
  EXPECT_FALSE(exact.has("scene/create/resp/extra", "3")) << "a filter without # takes only its own topic";
}

TEST(MapModel, FilterMatching) {
  struct Case {
    const char *filter, *topic;
    bool match;
  } cases[] = {
      {"devices/#", "devices/a", true}, {"devices/#", "devicesX", true}, {"devices/#", "device", false},
      {"scene/create/resp", "scene/create/resp", true}, {"scene/create/resp", "scene/create/resp/x", false},
      {"#", "anything", true},
  };
  for (auto& c : cases) EXPECT_EQ(bus::map_filter_matches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}
