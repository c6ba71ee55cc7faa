// The network monitor's passes against canned command output, the debounced
// connection upload on a hand-stepped timer table, the hub's status records
// and the Wi-Fi confirmation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/connect_upload.h"
#include "cloud/host_status.h"
#include "cloud/net_monitor.h"
#include "cloud/request_task.h"
#include "core/identity.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/log.h"
#include "core/timer.h"
#include "devices/bus_events.h"
#include "model/registry.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;

namespace {

const char* kLost = "100%\n";
const char* kAnswered = "0%\n";

class MonitorPass : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    platform::config_reset();
    kavo_log_level_set(KAVO_LOG_INFO);
    run.fake.on("carrier", "1\n");
    run.fake.on("inet addr", "192.168.1.20\n");
    reachable(false);
  }
  void TearDown() override {
    net::set_hooks({});
    identity::reset();
  }
  void reachable(bool yes) { run.fake.on("ping -w 3 ", yes ? kAnswered : kLost); }
  // Runs one pass; what it published and whether it restarted DHCP.
  struct Seen {
    std::vector<std::string> published;
    bool dhcp = false;
  };
  Seen pass() {
    run.fake.clear();
    size_t before = published.size();
    m.pass();
    Seen s;
    s.published.assign(published.begin() + long(before), published.end());
    s.dhcp = run.fake.ran("killall udhcpc");
    return s;
  }

  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clock;  // DHCP's waits return at once
  std::vector<std::string> published;
  net::Monitor m{[this](const char* v) {
    published.push_back(v);
    return 0;
  }};
};

}  // namespace

// Pass by pass from a hub that starts connected: one lost pass is tolerated,
// the second reports the loss; lost passes after it restart DHCP without a
// second report; the return is reported once, with DHCP and the address.
TEST_F(MonitorPass, LossCounterAndOneReportEachWay) {
  product_set_net_status(1);
  struct Step {
    bool reachable;
    std::vector<std::string> published;
    bool dhcp;
    int state;
  } steps[] = {
      {true, {}, false, 1},               // first pass, already connected: nothing to say
      {false, {}, false, 1},              // one lost pass is tolerated
      {true, {}, false, 1},               // and forgotten when the next answers
      {false, {}, false, 1},              //
      {false, {"unconnect"}, false, 0},   // two in a row: lost
      {false, {}, true, 0},               // still lost: DHCP again, no second report
      {false, {}, true, 0},               //
      {true, {"connected"}, true, 1},     // back: reported once, DHCP, address
      {true, {}, false, 1},               //
  };
  int n = 0;
  for (const auto& s : steps) {
    reachable(s.reachable);
    Seen seen = pass();
    EXPECT_EQ(seen.published, s.published) << "pass " << n;
    EXPECT_EQ(seen.dhcp, s.dhcp) << "pass " << n;
    EXPECT_EQ(product_get_net_status(), s.state) << "pass " << n;
    ++n;
  }
  EXPECT_EQ(product_get_LwIP_ip(), "192.168.1.20");
}

// The cloud link comes back first and records the network as connected:
// the return is still reported, with DHCP and the address.
TEST_F(MonitorPass, ReturnIsReportedWhenTheCloudLinkCameBackFirst) {
  product_set_net_status(1);
  pass();
  pass();
  ASSERT_EQ(published, std::vector<std::string>{"unconnect"});
  product_set_net_status(1);  // "mqtt/connect" with connect 1
  reachable(true);
  Seen back = pass();
  EXPECT_EQ(back.published, std::vector<std::string>{"connected"});
  EXPECT_TRUE(back.dhcp);
  EXPECT_TRUE(pass().published.empty());
}

// A hub that starts without network reports it on its first pass, and the
// network's return after it.
TEST_F(MonitorPass, FirstPassReportsEitherWay) {
  Seen first = pass();
  EXPECT_EQ(first.published, std::vector<std::string>{"unconnect"});
  EXPECT_TRUE(first.dhcp);
  EXPECT_TRUE(pass().published.empty());
  reachable(true);
  EXPECT_EQ(pass().published, std::vector<std::string>{"connected"});

  net::Monitor fresh([this](const char* v) {
    published.push_back(v);
    return 0;
  });
  identity::reset();
  published.clear();
  fresh.pass();
  EXPECT_EQ(published, std::vector<std::string>{"connected"}) << "first pass, reachable";
}

// The exact commands: targets in order until one answers, DHCP restart, address.
TEST_F(MonitorPass, CommandsAndTargets) {
  platform::config_set("reachability_target_2", "bad host;reboot");
  Seen s = pass();
  auto cmds = run.fake.commands();
  std::vector<std::string> pings;
  for (const auto& c : cmds)
    if (c.rfind("ping", 0) == 0) pings.push_back(c);
  EXPECT_EQ(pings, (std::vector<std::string>{"ping -w 3 223.5.5.5| grep 'loss' | awk '{print $7}'",
                                            "ping -w 3 www.baidu.com| grep 'loss' | awk '{print $7}'",
                                            "ping -w 3 www.qq.com| grep 'loss' | awk '{print $7}'"}));
  EXPECT_EQ(cmds.front(), "cat " + root.path("/sys/class/net/eth0/carrier"));
  EXPECT_TRUE(run.fake.ran("udhcpc -i eth0 -x hostname:KAVO-HC-RM07 2>&1 &"));
  // Killed first, then restarted after a second; five more seconds for the lease.
  EXPECT_EQ(clock.clock.slept_ms(), 6000);
  // Only the first target is asked when it answers.
  reachable(true);
  pass();
  EXPECT_EQ(run.fake.commands().size(), 2u + 3u) << "carrier, ping, killall, udhcpc, ifconfig";
}

// No answer from the carrier counts as a cable; without one, stored
// credentials switch the hub to Wi-Fi, and back when the cable returns.
TEST_F(MonitorPass, CableAndWifiSwitchOver) {
  std::vector<std::string> calls;
  net::Hooks h;
  h.wifi_off = [&] { return calls.push_back("off"), 0; };
  h.wifi_on = [&] { return calls.push_back("on"), 0; };
  h.wifi_connect = [&](const std::string& ssid, const std::string& psw) {
    return calls.push_back("connect " + ssid + " " + psw), 0;
  };
  int wifi = 0;
  h.wifi_state = [&] { return wifi; };
  net::set_hooks(h);
  product_set_ssid("home");
  product_set_wifiPsw("secret");
  run.fake.on("carrier", "");
  pass();
  EXPECT_EQ(calls, std::vector<std::string>{"off"});
  EXPECT_TRUE(m.eth_mode());
  calls.clear();
  run.fake.on("carrier", "0\n");
  pass();
  EXPECT_EQ(calls, (std::vector<std::string>{"on", "connect home secret"}));
  EXPECT_FALSE(m.eth_mode());
  calls.clear();
  pass();
  EXPECT_EQ(calls, std::vector<std::string>{"connect home secret"}) << "not connected yet: again";
  calls.clear();
  wifi = 2;
  pass();
  EXPECT_TRUE(calls.empty());
  run.fake.on("carrier", "1\n");
  pass();
  EXPECT_EQ(calls, std::vector<std::string>{"off"});
}

// Every pass counts 10 s; past a day a reachable pass makes the clock ask
// for calibration again.
TEST_F(MonitorPass, DailyCalibrationReset) {
  reachable(true);
  product_set_time_calibration(2);
  m.set_seconds(86390);
  pass();
  EXPECT_EQ(product_get_time_calibration(), 2);
  test::LogCapture cap;
  pass();
  EXPECT_EQ(product_get_time_calibration(), 0);
  EXPECT_TRUE(cap.contains("Triggering 24-hour periodic synchronization of system time."));
  EXPECT_EQ(m.seconds(), 0);
}

namespace {

class ConnectUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    timer::reset(false);
    request::reset();
    connect_upload::reset();
  }
  void TearDown() override {
    timer::reset(false);
    connect_upload::reset();
    request::reset();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) timer::timer_handle_bc();
  }
};

}  // namespace

// 25 calls 100 ms apart: one upload at the 20th call, another 2 s after the last.
TEST_F(ConnectUpload, TwentyChangesOrTwoQuietSeconds) {
  std::vector<int> uploaded_at;
  for (int call = 1; call <= 25; ++call) {
    kavo_connect_upload_delay();
    if (request::queued()) uploaded_at.push_back(call);
    request::reset();
    ticks(1);
  }
  EXPECT_EQ(uploaded_at, std::vector<int>{20});
  ticks(18);
  EXPECT_EQ(request::queued(), 0u) << "1.9 s after the last call";
  ticks(1);
  ASSERT_EQ(request::queued(), 1u);
  request_type_t r;
  ASSERT_TRUE(request::recv_for(&r, 0));
  EXPECT_EQ(r.data, R"({"t":"connect","onlineSub":[],"offlineSub":[]})");
  EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_MQTT);
  // A later single change starts a new burst: one upload 2 s after it.
  kavo_connect_upload_delay();
  ticks(20);
  EXPECT_EQ(request::queued(), 1u);
  EXPECT_EQ(timer::live_count(), 1) << "one timer, reused";
}

namespace {

class HostStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    bus_events::reset();
    host_status::reset();
    root.write("/data/larovan/data/MACFile.config", "0242ac1100029055");
    root.write("/data/larovan/data/kavo_params.json",
               R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"u","mqttPsw":"p","redisPsw":"p"})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str("9f8e7d6c5b4a3928");
  }
  void TearDown() override {
    host_status::reset();
    identity::reset();
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
};

}  // namespace

TEST_F(HostStatus, RecordPairsInOrder) {
  host_status::Hooks h;
  h.run_info = [] {
    host_status::RunInfo r;
    r.ipv4 = "192.168.1.20\n";
    r.soVer = "V1.00.16";
    r.can = 1;
    r.net = 1;
    return r;
  };
  host_status::set_hooks(h);
  product_set_restart_time("month", 3);
  product_set_restart_time("day", 4);
  product_set_restart_time("hour", 5);
  product_set_restart_time("minutes", 6);
  product_set_restart_interval(7);
  EXPECT_EQ(host_status::host_record(1, nullptr),
            R"({"opt":["mac","hid","ver","mid","vender","active","scenelock","BindResult","ipv4","soVer","can","unit",)"
            R"("net","systemStatus","cloud_backup_sw","cloud_backup_time","restart_timer_sw","restart_timer_time",)"
            R"("restart_interval","restore_download"],"p":["9f8e7d6c5b4a3928","517204093318+QRM52K7V1.108.img",)"
            R"("V3.2.MF","70502","1",0,0,0,"192.168.1.20","V1.00.16",1,0,1,1,0,"",0,"3月4日5时6分","7",1]})");
  EXPECT_NE(host_status::host_record(0, "file9").find(R"("restore_download","restore_id"],)"), std::string::npos);
  EXPECT_EQ(host_status::home_host_record(),
            R"({"opt":["mac","hid","ver","mid","vender","active","scenelock","BindResult"],)"
            R"("p":["9f8e7d6c5b4a3928","517204093318+QRM52K7V1.108.img","V3.2.MF","70502_01","1",0,0,0]})");
}

TEST_F(HostStatus, UploadByCloudState) {
  kavo_log_level_set(KAVO_LOG_INFO);
  const int down = 0, records = 1;
  test::LogCapture cap;
  EXPECT_EQ(kavo_send_hoststatus_to_mqtt(&down), 0);
  EXPECT_TRUE(cap.contains("The mqtt server is disconnected!"));
  EXPECT_FALSE(cap.contains("dev_info.data"));
  EXPECT_FALSE(host_status::first_sent());
  kavo_send_hoststatus_to_mqtt(&records);
  EXPECT_FALSE(cap.contains("The mqtt server is connected."));
  EXPECT_EQ(cap.count("dev_info.data -> "), 2u) << "the hub's record and the home host's";
  EXPECT_TRUE(host_status::first_sent());
}

// The refresh thread waits for the first status, then republishes the hub's
// record whenever the run information changed.
TEST_F(HostStatus, RefreshAfterTheFirstStatus) {
  kavo_log_level_set(KAVO_LOG_INFO);
  std::atomic<int> checks{0};
  std::atomic<bool> change{false};
  host_status::Hooks h;
  h.run_info_changed = [&] { return ++checks, change.exchange(false); };
  host_status::set_hooks(h);
  host_status::set_refresh_periods(10, 10);
  test::LogCapture cap;
  ASSERT_EQ(update_host_jsonstatus_timer_pthread(), 0);
  ASSERT_TRUE(test::wait_until([] { return host_status::refresh_passes() >= 3; }));
  EXPECT_EQ(checks, 0) << "nothing to compare before the first status";
  const int records = 1;
  kavo_send_hoststatus_to_mqtt(&records);
  change = true;
  ASSERT_TRUE(test::wait_until([&] { return cap.contains("host mqtt jsonstatus will be pushed"); }));
  ASSERT_TRUE(test::wait_until([&] { return checks >= 3; }));
  EXPECT_EQ(cap.count("host mqtt jsonstatus will be pushed"), 1u);
}

// The confirmation polls the Wi-Fi state once a second for a minute and
// answers the phone on the BLE link whatever came of it; one at a time.
// The heartbeat check: 9000 ticks since the last heartbeat is still online,
// 9001 is offline; only the LAN families are checked, and a record that is
// not tracked (-1) never changes.
TEST(HeartbeatCheck, NineThousandTicksStayOnlineNineThousandAndOneGoOff) {
  registry::reset();
  platform::config_reset();
  struct Dev {
    const char* mac;
    dev_type_t type;
    unsigned long hb;
  } devs[] = {
      {"0000000000a1", DEV_TYPE_UDP, 1000},         {"0000000000a2", DEV_TYPE_CENTCTRL, 999},
      {"0000000000a3", DEV_TYPE_WIFI, (unsigned long)-1}, {"0000000000a4", DEV_TYPE_FASTCON, 0},
  };
  for (const auto& d : devs) {
    kavo_subdev_list_t r;
    snprintf(r.mac, sizeof r.mac, "%s", d.mac);
    snprintf(r.mid, sizeof r.mid, "%s", "820101");
    r.dev_type = d.type;
    r.online = 1;
    r.hb_ticks = d.hb;
    ASSERT_TRUE(product_add_subdev_to_host(&r)) << d.mac;
  }
  auto online = [](const char* mac) { return registry::get(mac)->online; };
  EXPECT_EQ(request::hb_timeout_check(10000), 1) << "a2 is 9001 ticks old";
  EXPECT_EQ(online("0000000000a1"), 1);
  EXPECT_EQ(online("0000000000a2"), 0);
  EXPECT_EQ(online("0000000000a3"), 1);
  EXPECT_EQ(online("0000000000a4"), 1) << "mesh devices are not checked here";
  EXPECT_EQ(request::hb_timeout_check(10001), 1) << "a1 is 9001 ticks old";
  EXPECT_EQ(online("0000000000a1"), 0);
  registry::update("0000000000a1", [](kavo_subdev_list_t& r) { r.hb_ticks = 20000; });
  EXPECT_EQ(request::hb_timeout_check(29000), 1) << "a heartbeat brings it back";
  EXPECT_EQ(online("0000000000a1"), 1);
  EXPECT_EQ(request::hb_timeout_check(29000), 0);
  registry::reset();
}

TEST(WifiConfirm, OutcomesAndTheBleAnswer) {
  test::ScratchRoot root;
  test::ScopedRunner run;
  run.fake.on("carrier", "0\n");
  kavo_log_level_set(KAVO_LOG_INFO);
  struct Case {
    std::vector<int> states;
    const char* log;
    int polls;
  } cases[] = {
      {{0, 0, 2}, "wifi connected", 3},
      {{0, 3}, "wifi connect  failed !", 2},
      {{0}, "wifi connect  time-out!", 60},
  };
  for (const auto& c : cases) {
    test::ScopedClock clock;
    request::reset();
    std::atomic<int> polls{0};
    net::Hooks h;
    h.wifi_state = [&] {
      int i = polls++;
      return c.states[std::min<size_t>(size_t(i), c.states.size() - 1)];
    };
    net::set_hooks(h);
    test::LogCapture cap;
    ASSERT_EQ(kavo_wifi_connect_confirm(), 0);
    ASSERT_TRUE(test::wait_until([] { return request::queued() == 1; })) << c.log;
    net::stop();
    EXPECT_TRUE(cap.contains(c.log));
    EXPECT_EQ(polls, c.polls) << c.log;
    request_type_t r;
    ASSERT_TRUE(request::recv_for(&r, 0));
    EXPECT_EQ(r.data, "bleinfo");
    EXPECT_EQ(r.data_type, DATA_TYPE_ONLY_SEND);
    EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_BLE);
  }
  net::set_hooks({});
}
