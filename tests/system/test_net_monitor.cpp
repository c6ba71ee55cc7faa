// The hub's own network and its LAN devices' liveness in the sandbox: the
// ping stub cuts the network off and gives it back, a LAN device falls silent.
#include <gtest/gtest.h>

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
const char* kLost = "4 packets transmitted, 0 packets received, 100% packet loss";
const char* kAnswered = "4 packets transmitted, 4 packets received, 0% packet loss";

class NetMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_sub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
  }
  // Monitor passes 0.5 s apart; the heartbeat check every second, offline
  // after 10 s of silence (the sandbox's device heartbeats every 5 s).
  void start() {
    std::ofstream(sb.dir() + "/config.json")
        << R"({"net_monitor_period_ms": 500, "hb_timeout_ms": 1000, "hb_timeout_ticks": 1000})";
    sb.start("--config '" + sb.dir() + "/config.json'");
  }
  std::string bus_log() const { return test::read_text(sb.dir() + "/local-bus.log"); }
  std::string cloud_log() const { return test::read_text(sb.dir() + "/cloud-mosquitto.log"); }
  size_t count(const std::string& text, const std::string& s, size_t from = 0) const {
    size_t n = 0;
    for (size_t at = text.find(s, from); at != std::string::npos; at = text.find(s, at + s.size())) ++n;
    return n;
  }
  // The "net" values the hub published on "/host", in order.
  std::vector<std::string> host_net() const {
    JsonPtr params(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
    const char* key = cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "randomkey"));
    std::vector<std::string> out;
    std::istringstream in(bus_log());
    for (std::string line; key && std::getline(in, line);) {
      if (line.rfind("/host ", 0) != 0) continue;
      JsonPtr pkg(cJSON_Parse(line.c_str() + 6));
      auto plain = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
      JsonPtr body(plain ? cJSON_Parse(plain->c_str()) : nullptr);
      const cJSON* pt = cJSON_GetObjectItem(body.get(), "plaintext");
      const char* col = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "cols"), 0));
      const char* val = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "dat"), 0));
      if (col && val && std::string(col) == "net") out.push_back(val);
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }

  test::Sandbox sb;
};

}  // namespace

// The network goes away once the hub is up and its cloud link has said so:
// "unconnect" once however many passes fail (the first lost pass is
// tolerated while the state is connected), DHCP restarted on each pass while
// it stays lost; reachable again: "connected" once, DHCP restarted and the
// address read again.
TEST_F(NetMonitor, LossAndReturnArePublishedOnceEach) {
  start();
  auto out = [&] { return sb.output(); };
  // The cloud link records the network as connected when it comes up; what
  // the monitor publishes before that depends on which came first.
  ASSERT_TRUE(test::wait_for_text(out, "MQTT firstly connect successfully", 60s));
  const size_t up = sb.output().find("MQTT firstly connect successfully");
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(count(sb.output(), "net is connected", up)); },
                             [](const std::string& n) { return std::stoi(n) >= 1; }, 30s));
  const size_t base = host_net().size();
  auto since = [&] {
    auto all = host_net();
    return joined(std::vector<std::string>(all.begin() + long(std::min(base, all.size())), all.end()));
  };

  const size_t pings0 = sb.stub_log("ping").size();
  const size_t dhcp0 = count(sb.stub_log("udhcpc"), "-i eth0");
  const size_t lost0 = sb.output().size();
  sb.stub_output("ping", std::string(kLost) + "\n");
  ASSERT_TRUE(test::wait_for([&] { return since(); }, [](const std::string& s) { return s == "unconnect"; }, 30s))
      << sb.output().substr(lost0);
  EXPECT_GE(count(sb.output(), "net is loss", lost0), 2u) << "one lost pass is tolerated";
  // Every target was tried, in order, with the whole command.
  std::string pings = sb.stub_log("ping").substr(pings0);
  size_t first = pings.find("-w 3 223.5.5.5");
  ASSERT_NE(first, std::string::npos) << pings;
  EXPECT_EQ(pings.substr(first, pings.find("www.qq.com", first) + 10 - first),
            "-w 3 223.5.5.5\n-w 3 114.114.114.114\n-w 3 www.baidu.com\n-w 3 www.qq.com");
  // While the network stays lost, each pass restarts DHCP.
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(count(sb.stub_log("udhcpc"), "-i eth0")); },
                             [&](const std::string& n) { return std::stoul(n) > dhcp0; }, 30s));
  EXPECT_NE(sb.stub_log("udhcpc").find("-i eth0 -x hostname:KAVO-HC-RM07"), std::string::npos);
  EXPECT_NE(sb.stub_log("killall").find("udhcpc"), std::string::npos);
  EXPECT_NE(sb.output().find("eth status is 1"), std::string::npos);
  EXPECT_NE(sb.output().find("change to eth connect"), std::string::npos);

  size_t ping_before = count(sb.stub_log("ping"), "-w 3");
  const size_t back0 = sb.output().size();
  // The last lost pass may still be restarting DHCP: counted once it is over.
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(count(sb.output(), "net is loss", back0)); },
                             [](const std::string& n) { return std::stoi(n) >= 1; }, 30s));
  const size_t dhcp_lost = count(sb.stub_log("udhcpc"), "-i eth0");
  sb.stub_output("ping", std::string(kAnswered) + "\n");
  ASSERT_TRUE(test::wait_for([&] { return since(); },
                             [](const std::string& s) { return s == "unconnect,connected"; }, 30s));
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(count(sb.output(), "net is connected", back0)); },
                             [](const std::string& n) { return std::stoi(n) >= 1; }, 30s));
  const size_t back = sb.output().find("net is connected", back0);
  EXPECT_GT(count(sb.stub_log("udhcpc"), "-i eth0"), dhcp_lost) << "DHCP restarted on the way back";
  // The address was read again on the way back, after a new DHCP lease.
  EXPECT_NE(sb.output().rfind("LwIP_ip ->127.0.0.1", back), std::string::npos);
  const size_t dhcp_back = count(sb.stub_log("udhcpc"), "-i eth0");
  // Passes go on: a sentinel of three more, each stopping at the first target.
  ASSERT_TRUE(test::wait_for([&] { return std::to_string(count(sb.output(), "net is connected", back)); },
                             [](const std::string& n) { return std::stoi(n) >= 4; }, 30s));
  EXPECT_EQ(count(sb.stub_log("udhcpc"), "-i eth0"), dhcp_back) << "no DHCP restart while connected";
  std::string late = sb.stub_log("ping");
  size_t at = 0;
  for (size_t k = 0; k < ping_before + 4; ++k) at = late.find("-w 3", at) + 4;
  EXPECT_EQ(count(late, "114.114.114.114", at), 0u) << "a pass stops at the first target that answers";
  EXPECT_EQ(since(), "unconnect,connected");
}

// A LAN device that stops heartbeating goes offline once its last heartbeat
// is older than the limit, and the connection state goes up to the cloud.
TEST_F(NetMonitor, SilentLanDeviceGoesOfflineAndTheConnectionStateIsUploaded) {
  const std::string lan = "nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net ";
  const std::string quiet_log = sb.dir() + "/quiet.log";
  // Bound, one heartbeat, then silence.
  sb.start_script("31-quiet", "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\nsleep 1\n" +
                                  lan + "ip addr add 192.168.77.3/24 dev lan0\nexec " + lan + test::binary_dir() +
                                  "/bin/kavo-lan-device --hub 192.168.77.1 --bind 192.168.77.3 --mac 0123456789cd"
                                  " --hb 600 > " + quiet_log + " 2>&1\n");
  start();
  ASSERT_TRUE(test::wait_for_text([&] { return cloud_log(); }, std::string("request/") + kHome + "/# (QoS 2)", 60s))
      << sb.output();
  ASSERT_TRUE(test::wait_for_text([&] { return test::read_text(quiet_log); }, "got {\"t\":\"hbok\"}", 30s))
      << sb.output();
  const std::string offline = "dev '0123456789cd' is hb timeout, set off-line!";
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, offline, 30s));
  const std::string request = R"(data: {"t":"connect","onlineSub":[],"offlineSub":[]})";
  // The check that took it offline asked for the upload.
  ASSERT_TRUE(test::wait_for([&] { return sb.output().substr(sb.output().find(offline)); },
                             [&](const std::string& s) { return s.find(request) != std::string::npos; }, 10s));
  // Every upload asked for so far, this one included, reached the cloud on "connect/<home MAC>".
  const std::string topic = std::string("'connect/") + kHome + "'";
  size_t asked = count(sb.output(), "Root receive, data_type: 1, conn_type: 5, size: 47, " + request);
  EXPECT_TRUE(test::wait_for([&] { return std::to_string(count(cloud_log(), topic)); },
                             [&](const std::string& n) { return std::stoul(n) >= asked; }, 10s))
      << asked << " asked\n" << cloud_log();
  // The sandbox's own device heartbeats every 5 s and stays online.
  EXPECT_EQ(sb.output().find("dev '0123456789ab' is hb timeout"), std::string::npos);
}
