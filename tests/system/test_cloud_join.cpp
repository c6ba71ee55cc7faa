// A fresh sandbox hub is bound to a home: it asks the distribution server,
// joins the simulated cloud broker and subscribes its four topics.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

TEST(CloudJoin, BoundHubJoinsTheSimulatedCloud) {
  if (test::run_capture("command -v mosquitto").empty()) GTEST_SKIP() << "mosquitto is not installed";
  test::Sandbox sb;
  sb.init();
  sb.start();
  auto cloud_log = [&] { return test::read_text(sb.dir() + "/cloud-mosquitto.log"); };
  // Waits up to 60 s for the cloud broker to log the thirdRoomMap subscription; on a timeout both
  // the broker log and the hub output are printed.
  ASSERT_TRUE(test::wait_until([&] { return cloud_log().find("thirdRoomMap/9f8e7d6c5b4a3928/opple (QoS 2)") !=
                                            std::string::npos; },
                               60s))
      << cloud_log() << sb.output();
  sb.stop();
  EXPECT_NE(test::read_text(sb.dir() + "/dist-server.log")
                .find(R"(got {"t":"dis","mac":"9f8e7d6c5b4a3928","needMqtt":1,"nlu":1})"),
            std::string::npos);
  std::string log = cloud_log();
  // The cloud client id must begin with the home id and a hyphen; what follows the hyphen is not
  // checked.
  EXPECT_NE(log.find("as 9f8e7d6c5b4a3928-"), std::string::npos);
  // In the broker's connect line, c1 means a clean session and k60 a 60-second keepalive.
  EXPECT_NE(log.find("(p2, c1, k60, u'cloud')"), std::string::npos) << "a clean session the first time";
  // The other three subscriptions; the fourth, thirdRoomMap, was already awaited above.
  for (const char* sub : {"request/9f8e7d6c5b4a3928/# (QoS 2)", "time (QoS 0)", "airManageDevice/9f8e7d6c5b4a3928 (QoS 2)"})
    EXPECT_NE(log.find(sub), std::string::npos) << sub;
  EXPECT_EQ(sb.read("/data/larovan/data/kavo_params.json").find("\"nluhost\":\t\"127.0.0.1\"") == std::string::npos,
            false)
      << sb.read("/data/larovan/data/kavo_params.json");
}
