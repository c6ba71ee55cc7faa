// The daemon binary in its sandbox: start-up order, log forms, heartbeat,
// start-up repairs, and nothing outside the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "core/codec.h"
#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

TEST(DaemonStart, BannerLogsHeartbeatAndStartupRepairs) {
  test::Sandbox sb;
  sb.init();
  // An equal pending kernel image, an update package without its checksum,
  // a damaged Redis journal that the repair tool fixes.
  sb.write("/data/larovan/uImage", "kernel");
  sb.write("/run/media/mmcblk1p1/uImage", "kernel");
  sb.write("/data/larovan/compress/517204093318+QRM52K7.tar.gz", "pkg");
  sb.write("/data/larovan/data/appendonlydir/host.aof.manifest", "file host.aof.1.base.rdb seq 1 type b\n");
  sb.stub_output("redis-check-aof",
                 "#!/bin/sh\nif [ \"$1\" = --fix ]; then echo 'Successfully truncated AOF'; "
                 "else echo 'AOF host.aof.1.incr.aof has an error'; fi\n",
                 true);
  time_t t0 = time(nullptr);
  sb.start();

  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("feed watchdog") != std::string::npos; }, 15s))
      << sb.output();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("tick tock at 5 seconds") != std::string::npos; }, 8s));
  ASSERT_TRUE(test::wait_until([&] { return sb.exists("/data/larovan/SoftWDT/kavo_hc_zelta.hb"); }, 2s));
  EXPECT_EQ(sb.read("/data/larovan/SoftWDT/kavo_hc_zelta.hb"), "1\n");
  std::string out = sb.output();

  // Unbuffered start: two line breaks, eight banner lines, the firmware line.
  EXPECT_EQ(out.substr(0, 2), "\n\n");
  size_t fw = out.find("----------------------517204093318+QRM52K7V1.108.img---------------------\n\n");
  ASSERT_NE(fw, std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.begin() + long(fw), '\n'), 2 + 8);

  // Time prefix at UTC+8.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\[(\d{4})-([ \d]\d)-([ \d]\d) ([ \d]\d):([ \d]\d):([ \d]\d)\]\[I\])")));
  struct tm want {};
  time_t shifted = t0 + 8 * 3600;
  gmtime_r(&shifted, &want);
  EXPECT_EQ(std::stoi(m[1]), want.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[4]), want.tm_hour) << "prefix must be UTC+8: " << m[0];
  EXPECT_TRUE(out.find("[I][kavo_pthread_create_detach][") != std::string::npos);
  EXPECT_TRUE(out.find("create log_level_update thread success,pid is [") != std::string::npos);
  EXPECT_TRUE(out.find("create kavo_basictimer_create thread success!!!") != std::string::npos);

  // Start-up repairs.
  EXPECT_TRUE(out.find("uImage is same ,delete it!") != std::string::npos);
  EXPECT_FALSE(sb.exists("/data/larovan/uImage"));
  EXPECT_TRUE(sb.exists("/run/media/mmcblk1p1/uImage"));
  EXPECT_FALSE(sb.exists("/data/larovan/compress/517204093318+QRM52K7.tar.gz"));
  EXPECT_NE(sb.stub_log("redis-check-aof").find("--fix " + sb.root_path("/data/larovan/data/appendonlydir/host.aof.manifest")),
            std::string::npos);
  EXPECT_TRUE(out.find("fix successful") != std::string::npos);
  EXPECT_EQ(sb.read("/proc/sys/kernel/msgmnb"), "163840\n");

  // The tick is quiet between its 5-second lines and the heartbeat repeats.
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::string o = sb.output();
        size_t first = o.find("feed watchdog");
        return first != std::string::npos && o.find("feed watchdog", first + 1) != std::string::npos;
      },
      12s));
  sb.stop();
  EXPECT_EQ(sb.stub_log("reboot"), "");  // nothing asked for a reboot
  EXPECT_NE(access("/data/larovan/SoftWDT/kavo_hc_zelta.hb", F_OK), 0);
}

TEST(DaemonStart, DifferentKernelImageIsMovedAndRebootsBeforeServices) {
  test::Sandbox sb;
  sb.init();
  sb.write("/data/larovan/uImage", "new kernel");
  sb.write("/run/media/mmcblk1p1/uImage", "old kernel");
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("28 seconds  left on the sync done !") != std::string::npos; },
                               10s));
  std::string out = sb.output();
  EXPECT_NE(out.find("different uImage update it "), std::string::npos);
  EXPECT_EQ(sb.read("/run/media/mmcblk1p1/uImage"), "new kernel");
  EXPECT_FALSE(sb.exists("/data/larovan/uImage"));
  // Two seconds into the countdown nothing after the kernel check has run:
  // the identity files are not made and the board has not been rebooted yet.
  EXPECT_FALSE(sb.exists("/data/larovan/data/MACFile.config")) << "the identity step ran during the countdown";
  EXPECT_EQ(sb.stub_log("reboot"), "");
  sb.stop();
}

TEST(DaemonStart, IdentityFilesOnFirstStartAndRestoreAfterTruncation) {
  test::Sandbox sb;
  sb.init();
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 10s))
      << sb.output();
  sb.stop();
  std::string mac = sb.read("/data/larovan/data/MACFile.config");
  EXPECT_TRUE(std::regex_match(mac, std::regex("0200004b5601[0-9]{4}"))) << mac;
  std::string params = sb.read("/data/larovan/data/kavo_params.json");
  for (const char* key : {"\"t\":\t\"params\"", "\"randomkey\":", "\"mqttUser\":\t\"" , "\"mqttPsw\":", "\"redisPsw\":",
                          "\"activation\":\t0", "\"ts\":"})
    EXPECT_NE(params.find(key), std::string::npos) << key << " in " << params;
  EXPECT_NE(params.find("\"mqttUser\":\t\"" + mac + "\""), std::string::npos);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sb.read("/data/larovan/data/params_file_bk_" + std::to_string(i)), params);
  EXPECT_EQ(sb.read("/usr/local/etc/kavo_params_bk.json"), params);
  std::string passwd_log = sb.stub_log("mosquitto_passwd");
  EXPECT_EQ(passwd_log.rfind("-b " + sb.root_path("/data/larovan/configs/mqtt_passwd") + " " + mac + " ", 0), 0u)
      << passwd_log;
  std::string systemctl = sb.stub_log("systemctl");
  EXPECT_NE(systemctl.find("restart mosquitto"), std::string::npos);
  EXPECT_NE(systemctl.find("restart redis"), std::string::npos);
  std::string key_line = sb.output().substr(sb.output().find("randomkey -> "));
  key_line = key_line.substr(0, key_line.find('\n'));

  // Truncated to 0 bytes: restored from backup 0 at the next start; keys stay.
  sb.write("/data/larovan/data/kavo_params.json", "");
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 10s));
  sb.stop();
  std::string out = sb.output();
  EXPECT_NE(out.find("file is error ,cover it by backup file!"), std::string::npos);
  EXPECT_NE(out.find(key_line), std::string::npos) << "the random key must not change";
  EXPECT_EQ(sb.read("/data/larovan/data/MACFile.config"), mac);
}

TEST(DaemonStart, EventBusClientConnectsFromItsThreadPathAfterRemovingStaleOnes) {
  test::Sandbox sb;
  sb.init();
  sb.write("/data/larovan/select.sock_999", "stale");
  sb.start();
  auto broker_log = [&] { return test::read_text(sb.dir() + "/event-broker.log"); };
  const std::string client = "connect " + sb.root_path("/data/larovan/select.sock_");
  ASSERT_TRUE(test::wait_until([&] { return broker_log().find(client) != std::string::npos; }, 10s))
      << sb.output() << broker_log();
  EXPECT_TRUE(std::regex_search(broker_log(), std::regex(client + "[0-9]+\n")));
  EXPECT_NE(sb.output().find("publish thread is success!"), std::string::npos);
  EXPECT_FALSE(sb.exists("/data/larovan/select.sock_999"));
  sb.stop();
}

TEST(DaemonStart, LocalPublishersConnectToTheSandboxBroker) {
  if (test::run_capture("command -v mosquitto").empty()) GTEST_SKIP() << "mosquitto is not installed";
  test::Sandbox sb;
  sb.init();
  sb.start();
  auto broker_log = [&] { return test::read_text(sb.dir() + "/mosquitto.log"); };
  ASSERT_TRUE(test::wait_until([&] { return sb.exists("/data/larovan/data/MACFile.config"); }, 10s));
  std::string mac;
  ASSERT_TRUE(test::wait_until([&] {
    mac = sb.read("/data/larovan/data/MACFile.config");
    std::string log = broker_log();
    for (int i = 1; i <= 10; ++i)
      if (log.find("as LocalPub_" + std::to_string(i) + " (p2, c0, k60, u'" + mac + "')") == std::string::npos)
        return false;
    return true;
  }, 30s)) << broker_log();
  sb.stop();
}

TEST(DaemonStart, ModelConfigurationIsReadAtStart) {
  test::Sandbox sb;
  sb.init();
  sb.write("/data/larovan/data/mid_config.json", R"({"820101":{"type_value":3,"class_value":3}})");
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 10s))
      << sb.output();
  sb.stop();
  EXPECT_EQ(sb.output().find("mid config"), std::string::npos) << "a valid file is read silently";

  sb.write("/data/larovan/data/mid_config.json", R"({"820101":{"type_value":3,)");
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 10s));
  sb.stop();
  EXPECT_NE(sb.output().find("!!!!mid config parse to json failed!!!!"), std::string::npos) << sb.output();
}

namespace {

// Voluntary context switches of each thread of pid, by thread id and name.
std::map<std::string, std::pair<std::string, long>> thread_wakes(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = test::read_text(task + "/" + e->d_name + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string status = test::read_text(task + "/" + e->d_name + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) out[e->d_name] = {name, atol(status.c_str() + at + 24)};
  }
  closedir(d);
  return out;
}

}  // namespace

TEST(DaemonStart, IdleThreadsWaitForWorkInsteadOfPolling) {
  // Every wake of an idle thread costs a small board CPU: only the 100 ms
  // timer tick runs on a fixed short period; everything else waits for work
  // or its next due time (the MQTT library's own threads wake about twice a second).
  test::Sandbox sb;
  sb.init();
  sb.start();
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 20s))
      << sb.output();
  std::this_thread::sleep_for(10s);  // the start-up's own work settles
  const pid_t pid = sb.daemon_pid();
  ASSERT_GT(pid, 0);
  // A poller wakes in every window; a burst of real work (late on a busy
  // machine) only in some: each thread is judged by its quietest window.
  std::map<std::string, std::pair<std::string, long>> fewest;
  auto before = thread_wakes(pid);
  for (int window = 0; window < 3; ++window) {
    std::this_thread::sleep_for(3s);
    auto after = thread_wakes(pid);
    for (auto& [tid, v] : after) {
      auto it = before.find(tid);
      if (it == before.end()) continue;
      const long wakes = v.second - it->second.second;
      auto f = fewest.find(tid);
      if (f == fewest.end())
        fewest[tid] = {v.first, wakes};
      else
        f->second.second = std::min(f->second.second, wakes);
    }
    before = std::move(after);
  }
  std::string table;
  bool tick_seen = false;
  for (auto& [tid, v] : fewest) {
    table += v.first + " " + std::to_string(v.second) + "\n";
    tick_seen = tick_seen || v.first == "kavo_tick";
  }
  std::cout << table;
  ASSERT_TRUE(tick_seen) << "not the daemon's threads";
  for (auto& [tid, v] : fewest) {
    // Ten ticks a second, and lock waits that a busy machine adds.
    const long limit = v.first == "kavo_tick" ? 45 : 12;
    EXPECT_LE(v.second, limit) << v.first << " woke " << v.second << " times in each 3 s";
  }
  sb.stop();
}
