// The home's routines in the sandbox: scenes created and deleted by the
// mini-app through the scene-service simulator (and an answer naming another
// request), a switch binding answered by the service, and a device timer that
// survives a restart of the daemon through the retained timer list and then
// switches the LAN device on at its minute.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <fstream>

#include "platform/clock.h"
#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHome = "9f8e7d6c5b4a3928";
const char* kLanDevice = "0123456789ab";

class Routines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::run_capture("command -v mosquitto_pub").empty() || test::run_capture("command -v ip").empty())
      GTEST_SKIP() << "mosquitto-clients or iproute2 is not installed";
    sb.init();
  }
  std::string log(const char* name) const { return test::read_text(sb.dir() + "/" + name); }
  // Waits until the hub is up with the scene service and the LAN device bound.
  void wait_ready() {
    ASSERT_TRUE(test::wait_for_text([&] { return log("scene-service.log"); }, "ready\n", 60s)) << sb.output();
    ASSERT_TRUE(test::wait_for_text([&] { return log("lan-device.log"); }, "got {\"t\":\"hbok\"}", 30s)) << sb.output();
    // Events sent before the hub's receivers subscribed would be lost.
    ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "clientid [master_control] sub 38 successfully", 60s));
  }
  // The mini-app on the LAN sends one request and waits for the pushed result.
  std::string miniapp(const std::string& request, const char* awaited) {
    return test::run_capture(test::source_dir() + "/scripts/sandbox lan '" + sb.dir() + "' timeout 60 " +
                             test::binary_dir() + "/bin/kavo-lan-device --hub 192.168.77.1 --miniapp --port 5005 --send '" +
                             request + "' --await " + awaited + " 2>&1");
  }
  // An event from one of the hub's services, sealed as they seal them.
  void bus_publish(const std::string& topic, const std::string& tcid, const std::string& plaintext) {
    int st = 0;
    std::string out = test::run_capture(test::source_dir() + "/scripts/sandbox hub '" + sb.dir() + "' " +
                                            test::binary_dir() + "/bin/kavo-hubctl bus-publish --root '" + sb.dir() +
                                            "/root' --topic " + topic + " --tcid '" + tcid + "' --wrap '" + plaintext +
                                            "' 2>&1",
                                        &st);
    ASSERT_EQ(st, 0) << out;
  }
  void answer_mode(const char* mode) const { std::ofstream(sb.dir() + "/scene-service.answer") << mode << "\n"; }

  test::Sandbox sb;
};

}  // namespace

TEST_F(Routines, ScenesGoThroughTheSceneServiceAndComeBackToTheMiniApp) {
  sb.start();
  wait_ready();
  std::string out = miniapp(R"({"t":"sceneSinglepush","oper":0,"type":1,"requestId":"r-1","scene":{"name":"Night"}})",
                            "sceneSingleSetRes");
  EXPECT_NE(out.find(R"(got {"t":"sceneSinglepushRes","res":200})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(got {"t":"sceneSingleSetRes","oper":0,"sceneid":1,"res":200,"fastconId":257,"requestId":"r-1"})"),
            std::string::npos)
      << out << sb.output();
  EXPECT_NE(log("scene-service.log").find(R"(request scene/create/scene {"reqId":"r-1","data":{"name":"Night"}})"),
            std::string::npos);

  // The service answers the deletion naming another request: the mini-app hears it failed.
  answer_mode("wrong-id");
  out = miniapp(R"({"t":"sceneSinglepush","oper":1,"type":1,"requestId":"d-1","scene":{},"sceneid":1})",
                "sceneSingleSetRes");
  EXPECT_NE(out.find(R"(got {"t":"sceneSingleSetRes","oper":1,"sceneid":-1,"res":500,"fastconId":-1,"requestId":"d-1"})"),
            std::string::npos)
      << out;

  // A switch binding that waits: the result goes out once the service answered the last item.
  answer_mode("success");
  bus_publish("switchBindPush", "", R"({"t":"switchBindPush","type":"key","isWaitReq":1,"requestId":"b-1","config":[)"
                                    R"({"type":"bind","subMac":"0a0b0c0d0e01","reqId":"k1"},)"
                                    R"({"type":"bind","subMac":"0a0b0c0d0e02","reqId":"k2"}]})");
  ASSERT_TRUE(test::wait_for_text([&] { return log("local-bus.log"); }, "switchBindRes ", 20s)) << log("scene-service.log");
  const std::string svc = log("scene-service.log");
  EXPECT_NE(svc.find(R"(answer scene/bind/resp {"reqId":"k1","r":200})"), std::string::npos) << svc;
  EXPECT_NE(svc.find(R"(answer scene/bind/resp {"reqId":"k2","r":200})"), std::string::npos) << svc;
  sb.stop();
}

TEST_F(Routines, ATimerSurvivesADaemonRestartThroughTheRetainedList) {
  // The board's supervisor: the daemon is started again when it ends.
  const std::string supervisor = sb.dir() + "/hubd-supervised";
  std::ofstream(supervisor) << "#!/bin/sh\n\"" << test::binary_dir() << "/bin/kavo-hubd\" \"$@\"\n"
                            << "echo daemon restarted\nexec \"" << test::binary_dir() << "/bin/kavo-hubd\" \"$@\"\n";
  ASSERT_EQ(chmod(supervisor.c_str(), 0755), 0);
  sb.set_daemon(supervisor);
  sb.start();
  wait_ready();
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "\"binStatus\":\"pYEAACY=\"}", 20s));

  // Every day, two minutes from now in the hub's time: the restart and the
  // restore fall well before it.
  struct tm at = platform::local_tm(time(nullptr) + 120);
  char add[256];
  snprintf(add, sizeof add,
           R"({"t":"AddTiming","mac":"%s","timeid":1,"mday":127,"hour":%d,"min":%d,"enable":1,"action":{"opt":["power"],"p":[1]}})",
           kLanDevice, at.tm_hour, at.tm_min);
  bus_publish(std::string("Timer/set/") + kLanDevice, kLanDevice, add);
  ASSERT_TRUE(test::wait_for_text([&] { return log("local-bus.log"); }, std::string("TimerInfo/") + kHome + " ", 20s));
  EXPECT_EQ(log("lan-device.log").find("command "), std::string::npos) << "nothing sent before its minute";

  ASSERT_TRUE(sb.signal_daemon(SIGKILL));
  ASSERT_TRUE(test::wait_for_text([&] { return sb.output(); }, "daemon restarted\n", 20s));
  auto after = [&] {
    std::string o = sb.output();
    size_t p = o.find("daemon restarted\n");
    return p == std::string::npos ? std::string() : o.substr(p);
  };
  // The copy arrives before the device has bound again; its timer goes in once it has.
  ASSERT_TRUE(test::wait_for_text(after, "timer 1 of 0123456789ab is restored", 60s)) << after();
  ASSERT_TRUE(test::wait_for_text([&] { return log("lan-device.log"); },
                                  R"(command {"t":"binCmd","binCmd":"A5010001A7"})", 200s))
      << after();
  EXPECT_NE(after().find("************timer running*******************"), std::string::npos);
  sb.stop();
}
