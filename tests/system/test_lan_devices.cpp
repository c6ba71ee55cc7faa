// The hub and simulated LAN devices in two namespaces joined by a veth pair:
// binding, heartbeats and the scan broadcast cross a real link, over UDP and
// over TCP 1813.
#include <gtest/gtest.h>

#include <sstream>

#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

// A further device in the sandbox's LAN namespace (start.d/NAME), logging to DIR/NAME.log.
std::string start_lan_device(test::Sandbox& sb, const std::string& name, const std::string& args) {
  std::string log = sb.dir() + "/" + name + ".log";
  sb.start_script(name, "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\nsleep 1\n"
                        "exec nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net " + test::binary_dir() +
                            "/bin/kavo-lan-device --hub 192.168.77.1 " + args + " > " + log + " 2>&1\n");
  return log;
}

}  // namespace

TEST(LanDevices, BindHeartbeatAndScanAcrossTheVethPair) {
  if (test::run_capture("command -v ip").empty()) GTEST_SKIP() << "iproute2 is not installed";
  test::Sandbox sb;
  sb.init();
  // A second device in the LAN namespace, on a TCP link.
  std::string tcp_log = start_lan_device(sb, "31-tcp-device", "--tcp --mac 0123456789cd --port 5002 --hb 1");
  sb.start();
  // A fresh sandbox knows its simulated device's model: bound and its
  // heartbeat answered within 10 s, as a new user would see it.
  auto udp_log = [&] { return test::read_text(sb.dir() + "/lan-device.log"); };
  ASSERT_TRUE(test::wait_until([&] { return udp_log().find("got {\"t\":\"hbok\"}") != std::string::npos; }, 10s))
      << udp_log() << sb.output();
  std::string log = udp_log();
  EXPECT_NE(log.find("\nbound\n"), std::string::npos);
  EXPECT_NE(log.find("got {\"t\":\"UBindok\""), std::string::npos);
  EXPECT_NE(log.find("\"udpVer\":1}"), std::string::npos);
  EXPECT_EQ(sb.output().find("device type is none,ignore"), std::string::npos);
  EXPECT_TRUE(sb.exists("/data/larovan/data/lib/lib820101.so")) << "the model's plug-in is in place";
  // Its state report reached the hub.
  EXPECT_TRUE(test::wait_until(
      [&] { return sb.output().find(R"(data: {"t":"binStatus","mac":"0123456789ab","binStatus":"pYEAACY="})") !=
                   std::string::npos; },
      5s))
      << sb.output();
  // The start-up scan is a broadcast: it reached the other namespace.
  ASSERT_TRUE(test::wait_until([&] { return udp_log().find("got {\"t\":\"scan\",\"allRange\":1}") != std::string::npos; },
                               15s))
      << udp_log();
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(tcp_log).find("got {\"t\":\"hbok\"}") != std::string::npos; },
                               30s))
      << test::read_text(tcp_log) << sb.output();
  EXPECT_NE(test::read_text(tcp_log).find("bound"), std::string::npos);
  sb.stop();
  EXPECT_NE(sb.output().find("Root receive, data_type: 1, conn_type: 1"), std::string::npos) << "a TCP request";
  EXPECT_NE(sb.output().find("Root receive, data_type: 1, conn_type: 2"), std::string::npos) << "a UDP request";
}

// A TCP device that stops reading while the hub keeps answering it is dropped
// like a disconnect, and the other devices' replies never wait behind it.
TEST(LanDevices, DeviceThatStopsReadingIsDroppedWhileOthersAreAnswered) {
  if (test::run_capture("command -v ip").empty()) GTEST_SKIP() << "iproute2 is not installed";
  test::Sandbox sb;
  sb.init();
  sb.write("/data/larovan/data/mid_config.json", R"({"820101":{"type_value":3}})");
  std::string good_log = start_lan_device(sb, "31-tcp-device", "--tcp --mac 0123456789cd --port 5002 --hb 1");
  std::string stalled_log = start_lan_device(sb, "32-stalled-device", "--tcp --stall --mac 0123456789ce --port 5003");
  sb.start();
  auto dropped = [&] { return test::read_text(stalled_log).find("dropped by hub") != std::string::npos; };
  ASSERT_TRUE(test::wait_until(dropped, 60s)) << test::read_text(stalled_log);
  // The well-behaved device (a heartbeat a second) is answered after the drop too.
  size_t at_drop = test::read_text(good_log).size();
  ASSERT_TRUE(
      test::wait_until([&] { return test::read_text(good_log).find("rtt ", at_drop) != std::string::npos; }, 10s));
  sb.stop();
  // Each of its round trips, before, during and after the stall, took under a second.
  std::istringstream lines(test::read_text(good_log));
  int worst = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("rtt ", 0) == 0) worst = std::max(worst, std::stoi(line.substr(4)));
  EXPECT_LT(worst, 1000) << test::read_text(good_log);
  std::string out = sb.output();
  EXPECT_NE(out.find("device 0123456789ce takes no replies"), std::string::npos);
  EXPECT_NE(out.find("device 0123456789ce tcp disconnect"), std::string::npos);
}
