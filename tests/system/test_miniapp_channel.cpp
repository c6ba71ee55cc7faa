// The mini-app's side channels in the sandbox: answers resent once a second
// until acknowledged, and the TCP channel on 13140 (a package upload that
// lands whole, one that stalls and leaves nothing, names that would leave
// their directory, the configuration status and a scene too large for UDP).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MiniAppChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_pub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
  }
  std::string log(const char* name) const { return test::read_text(sb.dir() + "/" + name); }
  // The mini-app on the LAN, run to its end.
  std::string miniapp(const std::string& args) {
    return test::run_capture(test::source_dir() + "/scripts/sandbox lan '" + sb.dir() + "' timeout 90 " +
                             test::binary_dir() + "/bin/kavo-lan-device --hub 192.168.77.1 --miniapp --port 5005 " +
                             args + " 2>&1");
  }
  void wait_ready() {
    ASSERT_TRUE(test::wait_for_text([&] { return log("lan-device.log"); }, "got {\"t\":\"hbok\"}", 60s)) << sb.output();
  }
  // A package of n bytes that no two offsets share a pattern in.
  std::string package(const char* name, size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += char((i * 131 + i / 256) & 0xff);
    std::ofstream(sb.dir() + "/" + name, std::ios::binary) << data;
    return data;
  }

  test::Sandbox sb;
};

}  // namespace

TEST_F(MiniAppChannel, AnAnswerIsResentElevenTimesUnlessAcknowledged) {
  const std::string app_log = sb.dir() + "/miniapp.log";
  // The first resent answer is never acknowledged, the second at its third copy;
  // after each, a time request is the sentinel behind any late copy.
  const std::string args =
      "--miniapp --port 5005 --ack 0,3"
      " --send '{\"t\":\"485Configure\",\"configure\":{\"baud\":9600}}'"
      " --send '@" + sb.dir() + "/go1 {\"t\":\"Utm\"}'"
      " --send '{\"t\":\"updownFlag\",\"requestId\":\"u-1\",\"config\":[{\"sub\":\"0a0b0c0d0e0f\",\"reqId\":\"x1\"}]}'"
      " --send '@" + sb.dir() + "/go2 {\"t\":\"Utm\"}'";
  sb.start_script("50-miniapp", "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\n"
                                "exec nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net " +
                                    test::binary_dir() + "/bin/kavo-lan-device --hub 192.168.77.1 " + args + " > " +
                                    app_log + " 2>&1\n");
  sb.start();
  auto app = [&] { return test::read_text(app_log); };
  auto resends_ended = [&](size_t n) {
    return test::wait_for([&] { return sb.output(); },
                          [n](const std::string& out) { return count_of(out, "miniAppRes_repeat is 10\n") >= n; }, 60s);
  };
  ASSERT_TRUE(resends_ended(1)) << app();
  std::ofstream(sb.dir() + "/go1") << "";
  ASSERT_TRUE(test::wait_for_text(app, "got {\"t\":\"resUtm\"", 20s));
  ASSERT_TRUE(resends_ended(2)) << app();
  std::ofstream(sb.dir() + "/go2") << "";
  ASSERT_TRUE(test::wait_for_text(app, "\ndone\n", 20s)) << app();
  const std::string text = app();
  EXPECT_EQ(count_of(text, "got {\"t\":\"485ConfigureAck\",\"r\":200}"), 11u) << text;
  EXPECT_EQ(count_of(text, "got {\"t\":\"updownFlagRes\""), 3u) << text;
  EXPECT_EQ(count_of(text, "sent {\"t\":\"ret\",\"r\":200}"), 1u) << text;
  sb.stop();
}

TEST_F(MiniAppChannel, AStalledUploadLeavesNothingBehind) {
  sb.start();
  wait_ready();
  package("pkg.tar.gz", 5000);
  const std::string out = miniapp("--upload " + sb.dir() + "/pkg.tar.gz:70502.tar.gz:1500");
  EXPECT_NE(out.find("tcp got {\"t\":\"SoUpdateRet\",\"ret\":200}"), std::string::npos) << out << sb.output();
  EXPECT_NE(out.find("tcp got {\"t\":\"finish\",\"filename\":\"70502.tar.gz\",\"finish\":0}"), std::string::npos) << out;
  EXPECT_NE(sb.output().find("so file accept failed from mini app,f_name is 70502.tar.gz@@@@"), std::string::npos);
  EXPECT_FALSE(sb.exists("/data/larovan/data/so_file/70502.tar.gz"));
  sb.stop();
}

TEST_F(MiniAppChannel, UploadsLandWholeAndNamesStayInTheirDirectory) {
  sb.start();
  wait_ready();
  ASSERT_TRUE(test::wait_for_text([&] { return log("scene-service.log"); }, "ready\n", 60s)) << sb.output();
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "clientid [master_control] sub 38 successfully", 60s));
  const std::string data = package("pkg.tar.gz", 70000);
  std::string big_scene = "{\"t\":\"sceneSinglepush\",\"oper\":0,\"type\":1,\"requestId\":\"t-1\",\"scene\":{\"name\":\"";
  big_scene += std::string(3000, 'N') + "\"}}";
  const std::string pkg = sb.dir() + "/pkg.tar.gz";
  const std::string out = miniapp(
      "--upload " + pkg + ":70502.tar.gz --upload " + pkg + ":../70502.tar.gz --upload " + pkg + ":other.tar.gz"
      " --tcp-send '!{\"t\":\"configStatus\",\"oper\":\"w\",\"data\":\"evil\",\"orderID\":\"../../../etc/x\"}'"
      " --tcp-send '!{\"t\":\"configStatus\",\"oper\":\"w\",\"data\":\"evil\",\"orderID\":\"a/b\"}'"
      " --tcp-send '{\"t\":\"configStatus\",\"oper\":\"w\",\"data\":\"hello\",\"orderID\":\"A-1\"}'"
      " --tcp-send '{\"t\":\"configStatus\",\"oper\":\"r\",\"orderID\":\"A-1\"}'"
      " --tcp-scene '" + big_scene + "'");
  // The package whole, the other names refused.
  EXPECT_NE(out.find("tcp got {\"t\":\"finish\",\"filename\":\"70502.tar.gz\",\"finish\":1}"), std::string::npos)
      << out << sb.output();
  EXPECT_EQ(sb.read("/data/larovan/data/so_file/70502.tar.gz"), data);
  EXPECT_EQ(count_of(out, "tcp got {\"t\":\"SoUpdateRet\",\"ret\":403}"), 2u) << out;
  EXPECT_FALSE(sb.exists("/data/larovan/data/70502.tar.gz"));
  EXPECT_FALSE(sb.exists("/data/larovan/data/so_file/other.tar.gz"));
  // The hostile order ids wrote nothing; the answers behind them came.
  EXPECT_NE(sb.output().find("configStatus orderID [../../../etc/x] is refused"), std::string::npos);
  EXPECT_NE(sb.output().find("configStatus orderID [a/b] is refused"), std::string::npos);
  EXPECT_FALSE(sb.exists("/etc/x"));
  EXPECT_FALSE(sb.exists("/data/larovan/data/configStatus_a"));
  EXPECT_NE(out.find("tcp got {\"t\":\"configStatusAck\",\"data\":\"hello\"}"), std::string::npos) << out;
  EXPECT_EQ(sb.read("/data/larovan/data/configStatus_A-1"), "hello");
  // The scene went to the scene service whole and its result came back on the link.
  EXPECT_NE(out.find("tcp got {\"t\":\"sceneSinglepushLenRet\",\"ret\":200,\"requestId\":\"t-1\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("tcp got {\"t\":\"sceneSingleSetRes\",\"oper\":0,\"sceneid\":1,\"res\":200"), std::string::npos)
      << out << log("scene-service.log");
  EXPECT_NE(log("scene-service.log").find(std::string(3000, 'N')), std::string::npos);
  sb.stop();
}
