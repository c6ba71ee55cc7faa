// The bus receivers against a real mosquitto: events sealed and published by
// kavo-hubctl arrive through the "master_control" subscription, the worker
// splits glued envelopes and dispatches them in order, and a matching window
// run on the real tick publishes its end on "/host".
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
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
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kUser = "0242ac1100029055";
const char* kPsw = "D67355C9E8ECE8A39AEC79CDA024FD64";
const char* kMesh = "a4c1380f0e01";

// Guards both vectors: the queue hook and the /host observer run on bus threads while test bodies
// read them.
std::mutex g_mu;
std::vector<std::string> g_queued;      // what the handlers handed to the request task
std::vector<std::string> g_host_events;  // "/host" plaintexts the hub published

class BusReceivers : public ::testing::Test {
 protected:
  // Runs once for the suite: the files are written first so product_set_info can read them, then
  // the mesh subdevice, config, hooks, the timer and event loop, and the hub's own subscriptions
  // last, so no message arrives before the queue hook is replaced.
  static void SetUpTestSuite() {
    // Both objects are created once and kept for the whole suite; every test shares the one broker
    // and the hub's state.
    root_ = new test::ScratchRoot();
    broker_ = new test::Mosquitto(root_->path("/broker"), 1883, kUser, kPsw);
    ASSERT_TRUE(broker_->start());
    root_->write("/tmp/.keep", "");
    // The hub MAC file holds kHub, which product_get_host_mac_str must return after
    // product_set_info.
    root_->write("/data/larovan/data/MACFile.config", kHub);
    root_->write("/data/larovan/data/kavo_params.json",
                 std::string(R"({"t":"params","randomkey":")") + kRandom + R"(","mqttUser":")" + kUser +
                     R"(","mqttPsw":")" + kPsw + R"(","homeMac":")" + kHome + R"(","activation":0})");
    root_->write("/data/larovan/data/mid_config.json", R"({"830101":{"type_value":4,"class_value":8}})");
    // Static so the runner outlives this function, as set_runner is handed only its address.
    static platform::RecordingRunner runner;
    runner.on("HWaddr", "02:42:AC:11:00:02\n");
    platform::set_runner(&runner);
    kavo_log_level_set(KAVO_LOG_INFO);
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    ASSERT_EQ(product_get_host_mac_str(), kHub);
    ASSERT_EQ(product_get_mac_str(), kHome);
    kavo_mid_config_init();
    registry::host_init("");
    // One mesh subdevice with kMesh and mid 830101, the pair the envelopes in the first test
    // carry.
    kavo_subdev_list_t mesh;
    snprintf(mesh.mac, sizeof mesh.mac, "%s", kMesh);
    snprintf(mesh.mid, sizeof mesh.mid, "%s", "830101");
    mesh.dev_type = DEV_TYPE_FASTCON;
    ASSERT_TRUE(product_add_subdev_to_host(&mesh));
    platform::config_set("local_mqtt_uri", broker_->uri());
    // A 1500 ms matching window, so the window opened by the key test ends well inside its 10 s
    // waits.
    platform::config_set("matching_timeout_ms", "1500");
    app::install_hooks();
    // Copies the hooks app::install_hooks set and replaces only queue_request, so every handled
    // request lands in g_queued and returns 0 instead of reaching the request task.
    auto h = bus_events::hooks();
    h.queue_request = [](bus_events::BusRequest&& r) {
      std::lock_guard lk(g_mu);
      g_queued.push_back(std::move(r.text));
      return 0;
    };
    bus_events::set_hooks(h);
    kavo_timer_init();
    ASSERT_EQ(kavo_event_loop_init(kavo_event_loop_cb), 0);
    ASSERT_EQ(local_mqtt_service(), 0);
    ASSERT_EQ(kavo_uds_init(), 0);
    // The observer subscribes to /host at QoS 1 and the call must return 1; a missing "pack"
    // decrypts an empty string, and a failed decryption is kept as "<undecryptable>" so it still
    // shows in host_events.
    ASSERT_EQ(local_sub_topic_3("observer", {"/host"}, 1,
                                [](const char*, const char* p) {
                                  JsonPtr pkg(cJSON_Parse(p));
                                  auto plain = codec::packet_decrypt(
                                      kRandom, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
                                  std::lock_guard lk(g_mu);
                                  g_host_events.push_back(plain.value_or("<undecryptable>"));
                                }),
              1);
    ASSERT_EQ(kavo_local_mqtt_sub(), 0);
  }
  // Returns a copy taken under the lock, so callers may index it while handlers keep appending.
  static std::vector<std::string> queued() {
    std::lock_guard lk(g_mu);
    return g_queued;
  }
  // Joins every /host plaintext into one string, so wait_for_text finds an event whatever order
  // the events arrived in.
  static std::string host_events() {
    std::lock_guard lk(g_mu);
    std::string all;
    for (auto& e : g_host_events) all += e;
    return all;
  }
  // kavo-hubctl bus-publish with the hub's files and this broker.
  static void publish(const std::string& args) {
    int st = 0;
    // Stderr is merged into the captured output, so a failing tool run prints its message in the
    // assertion.
    std::string out = test::run_capture(test::binary_dir() + "/bin/kavo-hubctl bus-publish --root " + root_->dir() +
                                            " --uri " + broker_->uri() + " " + args + " 2>&1",
                                        &st);
    ASSERT_EQ(st, 0) << out;
  }
  static test::ScratchRoot* root_;
  static test::Mosquitto* broker_;
};
test::ScratchRoot* BusReceivers::root_;
test::Mosquitto* BusReceivers::broker_;

}  // namespace

TEST_F(BusReceivers, GluedEnvelopesThroughTheSubscriptionAreDispatchedInOrder) {
  // Entries left by earlier tests stay in g_queued, so positions are counted from this baseline.
  const size_t before = queued().size();
  // Two envelopes, n 1 and n 2, in one publication on the home's jsonStatus topic for the mesh
  // MAC; each must be queued on its own and in order.
  publish(std::string("--topic /jsonStatus/") + kHome + "/" + kMesh + " " +
          R"('{"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":1}' '{"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":2}')");
  ASSERT_TRUE(test::wait_until([&] { return queued().size() >= before + 2; }, 10s));
  auto q = queued();
  EXPECT_NE(q[before].find("\"n\":1"), std::string::npos);
  EXPECT_NE(q[before + 1].find("\"n\":2"), std::string::npos);
  // A sentinel: nothing more came of that message.
  publish(R"(--topic /fakeStatus/a1b2c3d4e5f60001/x '{"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":3}')");
  ASSERT_TRUE(test::wait_until([&] { return queued().size() >= before + 3; }, 10s));
  q = queued();
  // Exactly three new entries, the third being the sentinel from the other topic, so the first
  // publication yielded two and no more.
  EXPECT_EQ(q.size(), before + 3);
  EXPECT_NE(q[before + 2].find("\"n\":3"), std::string::npos);
}

TEST_F(BusReceivers, KeyMatchingOpensAWindowWhoseEndIsPublished) {
  // Starts from status 0, so a move to 3 can only come from this key message and is logged anew.
  product_set_match_status(0);
  test::LogCapture cap;  // the state may move on before a poll would see it
  publish(R"(--topic /key --wrap '{"cols":["key"],"dat":["matching"]}')");
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "host match status change to 3", 10s));
  // The shortened window ends: "fail" and the match state (the publishing
  // clients share one queue, so either may reach the broker first).
  ASSERT_TRUE(test::wait_for_text([] { return host_events(); }, R"("dat":["unmatch"])", 10s));
  ASSERT_TRUE(test::wait_for_text([] { return host_events(); }, R"("dat":["fail"])", 10s));
  EXPECT_EQ(product_get_match_status(), 0);
  EXPECT_TRUE(cap.contains("host match status change to 0"));
}

TEST_F(BusReceivers, EnvelopesUnderTheWrongKeyAreDropped) {
  test::LogCapture cap;
  // The same kind of key message sealed with a different key; the hub fails to decrypt it, logs
  // the error and leaves the active status unchanged.
  publish(R"(--topic /key --wrap --key WrongKey01234567 '{"cols":["active"],"dat":[1]}')");
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, " aes decrypt error!", 10s));
  EXPECT_NE(product_get_active_status(), 1);
}
