// The owner's mini-app on the LAN, across the veth pair: it binds, pushes its
// room and device lists page by page (one page out of turn among them), and
// binds the hub to a home of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/util.h"
#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHome = "9f8e7d6c5b4a3928";

// The replies the mini-app printed ("got ..."), parsed, in order.
std::vector<JsonPtr> replies(const std::string& log) {
  std::vector<JsonPtr> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("got ", 0) == 0) out.emplace_back(cJSON_Parse(line.c_str() + 4));
  return out;
}

std::string t_of(const JsonPtr& j) {
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
  return t ? t : "";
}

}  // namespace

TEST(MiniApp, PushesItsListsPageByPageAndBindsTheHubToAHome) {
  if (test::run_capture("command -v ip").empty() || test::run_capture("command -v mosquitto_sub").empty())
    GTEST_SKIP() << "iproute2 or mosquitto-clients is not installed";
  test::Sandbox sb;
  sb.init();
  std::string devs;
  for (int k = 1; k <= 5; ++k) devs += " --dev fc000000000" + std::to_string(k) + ":80101:Lamp" + std::to_string(k) + ":11";
  const std::string log = sb.dir() + "/miniapp.log";
  const std::string args =
      "--miniapp --port 5005 --page 2 --out-of-turn --room 1:Kitchen:11 --room 2:Hall:12" + devs +
      " --send '{\"t\":\"connect\",\"onlineSub\":[],\"offlineSub\":[]}'"
      " --send '{\"t\":\"homeBind\",\"homeId\":4321,\"homeMac\":\"\",\"homeKey\":\"\"}'";
  sb.start_script("50-miniapp", "#!/bin/sh\nwhile [ ! -s " + sb.dir() + "/lan.pid ]; do sleep 0.1; done\n"
                                "exec nsenter --net=/proc/$(cat " + sb.dir() + "/lan.pid)/ns/net " +
                                    test::binary_dir() + "/bin/kavo-lan-device --hub 192.168.77.1 " + args + " > " +
                                    log + " 2>&1\n");
  sb.start();
  auto app_log = [&] { return test::read_text(log); };
  ASSERT_TRUE(test::wait_for_text(app_log, "\ndone\n", 60s)) << sb.output();
  std::string text = app_log();
  EXPECT_NE(text.find("\nbound\n"), std::string::npos);
  EXPECT_NE(text.find("\nrooms pushed\n"), std::string::npos);
  EXPECT_NE(text.find("\ndevices pushed\n"), std::string::npos);

  // Three device pages acknowledged in turn; the stray page had no answer.
  std::vector<std::string> acks;
  JsonPtr connect, bound;
  for (auto& r : replies(text)) {
    std::string t = t_of(r);
    if (t == "devListPushRes")
      acks.push_back(json_print(r.get(), false));
    else if (t == "syncDone" && acks.size() == 2)
      acks.push_back("syncDone");
    else if (t == "connect")
      connect = std::move(r);
    else if (t == "homeBindOk")
      bound = std::move(r);
  }
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"t":"devListPushRes","i":0,"num":2})",
                                            R"({"t":"devListPushRes","i":2,"num":2})", "syncDone"}))
      << text;
  EXPECT_NE(sb.output().find("i value[3] is unequal to host_info->miniprocurCnt[2] !"), std::string::npos);

  // The hub's own list of line and mesh devices holds the five, not the stray one.
  ASSERT_TRUE(connect) << text;
  std::string listed = json_print(cJSON_GetObjectItem(connect.get(), "offlineSub"), false) +
                       json_print(cJSON_GetObjectItem(connect.get(), "onlineSub"), false);
  for (int k = 1; k <= 5; ++k) EXPECT_NE(listed.find("fc000000000" + std::to_string(k)), std::string::npos) << listed;
  EXPECT_EQ(listed.find("0badbadbad00"), std::string::npos) << listed;

  // Announced on the local bus, and the rooms too.
  auto bus = [&] { return test::read_text(sb.dir() + "/local-bus.log"); };
  EXPECT_TRUE(test::wait_for_text(bus, std::string("devinfo/") + kHome + "/fc0000000005 ", 10s));
  EXPECT_TRUE(test::wait_for_text(bus, std::string("roominfo/") + kHome + " ", 10s));
  EXPECT_EQ(bus().find("0badbadbad00"), std::string::npos);

  // First registration: the MAC text from the home id, the hub's random key.
  ASSERT_TRUE(bound) << text;
  JsonPtr params(cJSON_Parse(sb.read("/data/larovan/data/kavo_params.json").c_str()));
  const char* random_key = cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "randomkey"));
  ASSERT_TRUE(random_key);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(bound.get(), "homeMac")), "001AB60400004321");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(bound.get(), "homeKey")), random_key);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "homeMac")), "001AB60400004321");
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(params.get(), "homeKey")), random_key);
  sb.stop();
}
