// Bus events reach the daemon's receivers in the sandbox: a "/key" matching
// event opens the matching window and its end is published on "/host", two
// envelopes glued in one message are both handled in order, and a
// "/jsonResponse" topic names its device by a last segment of 12 to 16
// characters. Events are sealed and published with kavo-hubctl, as a person
// would.
#include <gtest/gtest.h>

#include <algorithm>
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

class BusReceivers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_pub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
  }
  std::string bus_log() const { return test::read_text(sb.dir() + "/local-bus.log"); }
  std::string lan_log() const { return test::read_text(sb.dir() + "/lan-device.log"); }

  // Starts the hub (the matching window shortened to 3 s) and waits until its
  // receivers are subscribed.
  void start() {
    std::ofstream(sb.dir() + "/config.json") << R"({"matching_timeout_ms": 3000})";
    sb.start("--config '" + sb.dir() + "/config.json'");
    ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "clientid [master_control] sub 38 successfully", 60s))
        << sb.output();
  }
  // kavo-hubctl bus-publish in the hub's network, with the hub's files.
  void publish(const std::string& args) {
    int st = 0;
    std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() + "' " +
                                            test::binary_dir() + "/bin/kavo-hubctl bus-publish --root '" + sb.dir() +
                                            "/root' " + args + " 2>&1",
                                        &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::string random_key() const {
    JsonPtr params(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
    const char* k = cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "randomkey"));
    return k ? k : "";
  }
  // The "matching" values the hub published on "/host", in order.
  std::vector<std::string> host_matching() const {
    std::vector<std::string> out;
    const std::string key = random_key();
    std::istringstream in(bus_log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("/host ", 0) != 0) continue;
      JsonPtr pkg(cJSON_Parse(line.c_str() + 6));
      auto plain = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
      JsonPtr body(plain ? cJSON_Parse(plain->c_str()) : nullptr);
      const cJSON* pt = cJSON_GetObjectItem(body.get(), "plaintext");
      const char* col = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "cols"), 0));
      const char* val = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "dat"), 0));
      if (col && val && std::string(col) == "matching") out.push_back(val);
    }
    return out;
  }
  size_t count(const std::string& s) const {
    std::string out = sb.output();
    size_t n = 0;
    for (size_t at = 0; (at = out.find(s, at)) != std::string::npos; at += s.size()) ++n;
    return n;
  }

  test::Sandbox sb;
};

}  // namespace

// At start the hub publishes its match state; "/key" matching moves it to
// "matching while not matched", and when the window ends the hub publishes
// "fail" and the state it fell back to.
TEST_F(BusReceivers, KeyMatchingAndTheEndOfItsWindow) {
  start();
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(host_matching().size()); },
                             [](const std::string& s) { return s != "0"; }, 20s));
  EXPECT_EQ(host_matching(), std::vector<std::string>{"unmatch"});
  publish(R"(--topic /key --wrap '{"cols":["key"],"dat":["matching"]}')");
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "host match status change to 3", 10s)) << sb.output();
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(host_matching().size()); },
                             [](const std::string& s) { return s == "3"; }, 20s))
      << bus_log();
  // Ten publishing clients share the queue, so the two may reach the broker
  // in either order.
  auto seen = host_matching();
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"unmatch", "fail", "unmatch"}));
  EXPECT_TRUE(sb.output().find("host match status change to 0") != std::string::npos);
}

// Two envelopes in one MQTT message: both reach the request task, in order.
TEST_F(BusReceivers, TwoGluedEnvelopesAreBothHandledInOrder) {
  start();
  publish(std::string("--topic /jsonStatus/") + kHome + "/aaaaaaaaaaa1 " +
          R"('{"mac":"aaaaaaaaaaa1","mid":"999999","t":"dat","n":"first"}' )" +
          R"('{"mac":"aaaaaaaaaaa1","mid":"999999","t":"dat","n":"second"}')");
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, R"("n":"second"})", 10s)) << sb.output();
  std::string out = sb.output();
  size_t first = out.find(R"(Root receive, data_type: 1, conn_type: 0, size: )");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(out.find(R"("n":"first"})", first), out.find(R"("n":"second"})", first));
}

// The LAN device stays silent, so its command waits for an answer: a
// "/jsonResponse" whose last segment has 11 characters is refused, one with
// the device's 12 acknowledges the command.
TEST_F(BusReceivers, JsonResponseLastSegmentOfElevenIsRefusedTwelveAccepted) {
  std::ofstream(sb.dir() + "/lan-device.answer") << "silent\n";
  start();
  ASSERT_TRUE(test::wait_for_text([&] { return std::string(test::read_text(sb.dir() + "/cloud-mosquitto.log")); },
                                  std::string("request/") + kHome + "/# (QoS 2)", 60s));
  ASSERT_TRUE(test::wait_for_text([&] { return lan_log(); }, "got {\"t\":\"hbok\"}", 20s)) << sb.output();
  std::string plain = R"({"t":"cmd","opt":["power"],"p":[1],"sub":"0123456789ab"})";
  std::string msg = std::string(R"({"t":"pack","i":0,"cid":"app1","tcid":"","msgId":7,"pack":")") +
                    *codec::packet_encrypt(kHomeKey, plain) + "\"}";
  int st = 0;
  std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() +
                                          "' mosquitto_pub -h 127.0.0.1 -p 1884 -q 1 -t 'request/" + kHome + "/" +
                                          kLanDevice + "' -m '" + msg + "' 2>&1",
                                      &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(test::wait_for_text([&] { return lan_log(); }, "command ", 10s)) << lan_log();
  publish(std::string("--topic /jsonResponse/") + kHome + "/0123456789a '{}'");
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); },
                                  "mac extra fail , length isn't between 12 and 16 , 0123456789a", 10s));
  EXPECT_EQ(count("delete at response"), 0u);
  publish(std::string("--topic /jsonResponse/") + kHome + "/" + kLanDevice + " '{}'");
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "delete at response", 10s)) << sb.output();
  EXPECT_EQ(count("timeout ,delete at retry done"), 0u);
}
