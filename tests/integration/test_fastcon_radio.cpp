// The mesh service as the daemon starts it, against the radio-module
// simulator on a pseudo-terminal that the service finds as /dev/ttyS5 under
// its root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "platform/config.h"
#include "platform/runner.h"
#include "platform/paths.h"
#include "support/mosquitto.h"
#include "support/support.h"

using namespace kavo;

namespace {

// The simulator as a child process: commands on its standard input, its
// lines collected from its standard output.
class Sim {
 public:
  void start(const std::vector<std::string>& args) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      std::string part;
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        part.append(buf, size_t(n));
        size_t nl;
        while ((nl = part.find('\n')) != std::string::npos) {
          std::lock_guard lk(mu_);
          lines_.push_back(part.substr(0, nl));
          part.erase(0, nl + 1);
        }
      }
    });
    reader_.detach();
  }
  void send(const std::string& cmd) {
    std::string line = cmd + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), ssize_t(line.size()));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // Lines from index `from` whose text contains needle.
  std::vector<std::string> find(const std::string& needle, size_t from = 0) const {
    std::vector<std::string> out;
    auto all = lines();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find(needle) != std::string::npos) out.push_back(all[i]);
    return out;
  }
  bool wait_count(const std::string& needle, size_t n, size_t from = 0, std::chrono::milliseconds d = std::chrono::seconds(10)) const {
    return test::wait_until([&] { return find(needle, from).size() >= n; }, d);
  }
  std::string tail() const {
    auto all = lines();
    std::string s;
    for (size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i) s += all[i] + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The millisecond stamp of a trace line "T <ms> ...".
long long stamp(const std::string& line) { return atoll(line.c_str() + 2); }

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

test::ScratchRoot* g_root;
Sim* g_sim;
Recorder* g_rec;

class RadioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_sim) return;
    g_root = new test::ScratchRoot;  // kept: the service lives as long as the process
    g_root->write("/data/larovan/data/.keep", "");
    g_root->write("/dev/.keep", "");
    // No shell command of the identity record reaches the system (a hub
    // without its MAC file reboots).
    g_root->write("/data/larovan/data/MACFile.config", "0242ac1100029055");
    auto* runner = new platform::RecordingRunner;
    runner->on("HWaddr", "02:42:AC:11:00:02\n");
    platform::set_runner(runner);
    identity::reset();
    kavo_dev_info_t d = identity::defaults();
    snprintf(d.Gnetkey, sizeof d.Gnetkey, "1a2b3c4d");
    product_set_info(&d);
    g_rec = new Recorder;
    fastcon::Hooks h;
    h.pair_send = [](int n) { g_rec->add("pair " + std::to_string(n)); };
    h.linkpad_sceneid_send = [](uint32_t id) { g_rec->add("linkpad " + std::to_string(id)); };
    h.host_status_event_send = [](const host_fastcon_devcie_info_t& r, const uint8_t*, int n, int) {
      g_rec->add("status " + std::to_string(r.addr) + " " + std::to_string(n));
    };
    fastcon::set_hooks(h);
    g_sim = new Sim;
    g_sim->start({test::binary_dir() + "/bin/kavo-radio", "--link", g_root->path("/dev/ttyS5"), "--trace",
                  "--pair-ms", "300", "--key", "1a2b3c4d", "--device", "5:a0b1c2d3e405:70314", "--device", "6:a0b1c2d3e406:70701"});
    ASSERT_TRUE(g_sim->wait_count("ready ", 1)) << g_sim->tail();
    kavo_timer_init();
    // The service subscribes on the local broker before its start returns.
    auto* broker = new test::Mosquitto(g_root->path("/broker"), 1883, "test", "507381");
    ASSERT_TRUE(broker->start());
    platform::config_set("local_mqtt_uri", broker->uri());
    ASSERT_EQ(fastcon_thread_main_init(), 1);
    ASSERT_TRUE(g_sim->wait_count(" rx MONITOR ", 1)) << g_sim->tail();
    host_fastcon_devcie_info_t r{5, "a0b1c2d3e405", 1, "70314", 1, "0", -1};
    fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r);
  }

  // The main queue has gone out and the module has nothing pending.
  static void settle() {
    ASSERT_TRUE(test::wait_until([] { return fastcon::queue_count(0) == 0 && fastcon::queue_count(1) == 0; },
                                 std::chrono::seconds(60)));
  }
};

TEST_F(RadioTest, StartUpOpensThePortAndGreetsTheModule) {
  for (const char* db : {FASTCON_INFO_DB, FASTCON_SCENE_INFO_DB, FASTCON_LIMIT_SET_INFO_DB, FASTCON_DELETE_INFO_DB})
    EXPECT_TRUE(g_root->exists(db)) << db;
  auto lines = g_sim->lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    for (const char* w : {" rx TYPE ", " tx ACKTYPE ", " tx RSPC ", " rx MONITOR "})
      if (l.find(w) != std::string::npos) order.push_back(w);
  }
  ASSERT_GE(order.size(), 4u) << g_sim->tail();
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{" rx TYPE ", " tx ACKTYPE ", " tx RSPC ", " rx MONITOR "}));
  EXPECT_TRUE(test::wait_until([] { return std::string(fastcon_get_fastcon_mac()) == "a4c1380de57f"; }));
}

TEST_F(RadioTest, TwoHundredQueuedFramesLeaveAtThePace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A 40-second measurement of pace: the default build takes it; the
  // sanitizer builds run the same sender in the other radio tests.
  GTEST_SKIP() << "the pace is measured in the default build";
#endif
  settle();
  size_t from = g_sim->size();
  const uint8_t cmd[] = {0x01, 0x01};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(at_ctrl_msg_add_queue(5, cmd, 2), 0);  // two copies each
  ASSERT_TRUE(g_sim->wait_count(" rx IHG ", 200, from, std::chrono::seconds(90))) << g_sim->tail();
  auto ihg = g_sim->find(" rx IHG ", from);
  double seconds = double(stamp(ihg[199]) - stamp(ihg[0])) / 1000.0;
  double rate = 199 / seconds;
  double pace = 1000.0 / 200.0;  // one main-queue frame per 200 ms
  printf("200 frames: %.2f frames/s against a pace of %.2f (ratio %.3f)\n", rate, pace, rate / pace);
  EXPECT_GE(rate / pace, 0.95);
  EXPECT_LE(rate / pace, 1.05);  // and never faster than the module is paced
  // Every control reached the simulated light and its status came back up.
  EXPECT_TRUE(test::wait_until([] { return g_rec->count("status 5 17") >= 200; })) << g_rec->count("status 5 17");
}

// The pace is timed from each write, wherever in the 100 ms tick a control
// arrives: a light's two frames are 200 ms apart, not 100 to 200.
TEST_F(RadioTest, EachControlsTwoFramesLeaveTwoHundredMillisecondsApart) {
  const uint8_t cmd[] = {0x01, 0x01};
  std::string gaps;
  for (int i = 0; i < 6; ++i) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * i));  // another phase of the tick
    size_t from = g_sim->size();
    ASSERT_EQ(at_ctrl_msg_add_queue(5, cmd, 2), 0);
    ASSERT_TRUE(g_sim->wait_count(" rx IHG ", 2, from, std::chrono::seconds(5))) << g_sim->tail();
    auto ihg = g_sim->find(" rx IHG ", from);
    long long gap = stamp(ihg[1]) - stamp(ihg[0]);
    gaps += " " + std::to_string(gap);
    EXPECT_GE(gap, 185) << i << "\n" << g_sim->tail();
    EXPECT_LE(gap, 300) << i << "\n" << g_sim->tail();
  }
  printf("gaps between a control's two frames, ms:%s\n", gaps.c_str());
  settle();
}

TEST_F(RadioTest, AnUnansweredPanelBindGoesThreeTimesASecondApart) {
  settle();
  g_sim->send("mode noack on");
  ASSERT_TRUE(g_sim->wait_count("mode noack on", 1));
  size_t from = g_sim->size();
  ASSERT_EQ(at_scene_msg_bind_queue(100, 1, 7, "req"), 0);
  ASSERT_TRUE(g_sim->wait_count("panel-bind 100 7", 3, from, std::chrono::seconds(10))) << g_sim->tail();
  // Sentinel: a main-queue frame after the bind has been retired.
  ASSERT_TRUE(test::wait_until([] { return fastcon::queue_count(1) == 0; }));
  at_monitor_msg_add_queue();
  ASSERT_TRUE(g_sim->wait_count(" rx MONITOR ", 1, from)) << g_sim->tail();
  auto binds = g_sim->find(" rx IHG ", from);
  ASSERT_EQ(binds.size(), 3u) << g_sim->tail();
  for (int i = 1; i < 3; ++i) {
    long long gap = stamp(binds[i]) - stamp(binds[i - 1]);
    EXPECT_GE(gap, 900) << i;
    EXPECT_LE(gap, 1300) << i;
  }
  g_sim->send("mode noack off");
  ASSERT_TRUE(g_sim->wait_count("mode noack off", 1));
}

TEST_F(RadioTest, AWaitingPanelBindLeavesAsSoonAsTheMainQueueDrains) {
  settle();
  size_t from = g_sim->size();
  ASSERT_EQ(at_scene_msg_bind_queue(101, 2, 7, "next"), 0);
  ASSERT_EQ(at_monitor_msg_add_queue(), 0);
  ASSERT_TRUE(g_sim->wait_count("panel-bind 101 7", 1, from, std::chrono::seconds(20))) << g_sim->tail();
  auto mon = g_sim->find(" rx MONITOR ", from);
  auto bind = g_sim->find(" rx IHG ", from);
  ASSERT_FALSE(mon.empty());
  ASSERT_FALSE(bind.empty());
  // The monitor frame's 200 ms, then the bind: no idle wait in between.
  EXPECT_LE(stamp(bind[0]) - stamp(mon[0]), 600) << g_sim->tail();
  settle();
}

TEST_F(RadioTest, SplitAndGluedRepliesStillReachTheService) {
  settle();
  auto mdata = [] {
    for (const auto& [w, n] : fastcon::link_stats().read)
      if (w == "AT+MDATA") return n;
    return uint64_t(0);
  };
  uint64_t before = mdata();
  g_sim->send("mode split on");
  g_sim->send("report 5");
  ASSERT_TRUE(test::wait_until([&] { return mdata() == before + 1; })) << g_sim->tail();
  g_sim->send("mode split off");
  g_sim->send("mode glue on");
  g_sim->send("scene 2 0x000301");
  g_sim->send("report 5");
  ASSERT_TRUE(test::wait_until([&] { return mdata() == before + 2 && g_rec->count("linkpad 769") == 1; }))
      << g_sim->tail();
  g_sim->send("mode glue off");
  EXPECT_EQ(fastcon::link_stats().dropped_bytes, 0u);
}

TEST_F(RadioTest, PairingRunsThroughSaveAndStop) {
  settle();
  size_t from = g_sim->size();
  g_sim->send("pair 9 a0b1c2d3e409 70701");
  ASSERT_TRUE(g_sim->wait_count("pairable 9", 1, from));
  ASSERT_EQ(at_pairstart_msg_add_queue(), 0);
  ASSERT_TRUE(g_sim->wait_count(" rx MONITOR ", 1, from)) << g_sim->tail();
  std::vector<std::string> order;
  for (const auto& l : g_sim->lines())
    for (const char* w : {" rx PAIRSTART ", " tx PAIRSUCC ", " rx PAIRSAVE ", " rx PAIRSTOP ", " rx MONITOR "})
      if (l.find(w) != std::string::npos) order.push_back(w);
  std::vector<std::string> want = {" rx PAIRSTART ", " tx PAIRSUCC ", " rx PAIRSAVE ", " rx PAIRSTOP ", " rx MONITOR "};
  ASSERT_GE(order.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(order.end() - long(want.size()), order.end()), want);
  EXPECT_EQ(g_rec->count("pair 1"), 1u);
}

// CPU time (ticks) and voluntary switches of the service's own threads.
struct ThreadUse {
  long ticks = 0;
  long switches = 0;
};
ThreadUse fastcon_thread_use() {
  ThreadUse u;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string base = entry.path().string();
    std::string comm = test::read_text(base + "/comm");
    if (comm.rfind("fastcon_", 0) != 0) continue;
    std::string stat = test::read_text(base + "/stat");
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; f >> field; ++i) {
      if (i == 14) utime = atol(field.c_str());
      if (i == 15) {
        stime = atol(field.c_str());
        break;
      }
    }
    u.ticks += utime + stime;
    std::string status = test::read_text(base + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) u.switches += atol(status.c_str() + at + 24);
  }
  return u;
}

TEST_F(RadioTest, IdleThreadsWaitInsteadOfPolling) {
  settle();
  // A measurement window, not a synchronisation: idle threads must not wake.
  ThreadUse a = fastcon_thread_use();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ThreadUse b = fastcon_thread_use();
  printf("idle 3 s: %ld ticks, %ld wake-ups in the service's threads\n", b.ticks - a.ticks, b.switches - a.switches);
  EXPECT_LE(b.ticks - a.ticks, 1);
  // The reader's 3 s guard and the log-level watcher's 10 s pass at most; a
  // 10 ms poll would be some 1200.
  EXPECT_LE(b.switches - a.switches, 10);
}

}  // namespace
