/*
 * Checks the platform layer. It covers path prefixing under a root, the JSON config with defaults
 * and overrides, the real shell runner, memory and pseudo-terminal byte links, the tick thread,
 * the fake clock, and the thread wrapper's names, stack sizes, stop requests and handle lifetimes.
 * until_stopped is the body shared by threads that must stay alive until their stop token is
 * requested.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "platform/bytelink.h"
#include "platform/config.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "support/support.h"

using namespace kavo;

TEST(Paths, RootPrefix) {
  struct Case {
    const char* root;
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/data/larovan/data/kavo_params.json", "/data/larovan/data/kavo_params.json"},
      {"/tmp/sb", "/data/larovan/x", "/tmp/sb/data/larovan/x"},
      {"/tmp/sb/", "/tmp/queue", "/tmp/sb/tmp/queue"},
      {"", "/etc/redis.conf", "/etc/redis.conf"},
      {"/tmp/sb", "relative/x", "relative/x"},
  };
  // The root is prefixed only to absolute paths. A trailing slash on the root is not doubled, and
  // "/" or an empty root leaves the path as it is.
  for (auto& c : cases) {
    platform::set_root(c.root);
    EXPECT_EQ(kavo_path(c.in), c.out) << c.root << " " << c.in;
  }
  // Puts the default root back so later tests see unprefixed paths.
  platform::set_root("/");
}

TEST(Config, DefaultsOverridesAndBadFiles) {
  platform::config_reset();
  EXPECT_EQ(platform::config_get("local_mqtt_uri"), "tcp://127.0.0.1:1883");
  EXPECT_EQ(platform::config_get_int("redis_port"), 6379);
  test::ScratchRoot root;
  // An unknown key and an array value do not fail the load; the recognised keys still take effect,
  // and keys the file lacks keep their defaults.
  root.write("/c.json", R"({"redis_port": 16379, "ntp_server": "127.0.0.1", "future_key": "x", "bad": [1]})");
  ASSERT_EQ(platform::config_load(root.path("/c.json")), 0);
  EXPECT_EQ(platform::config_get_int("redis_port"), 16379);
  EXPECT_EQ(platform::config_get("ntp_server"), "127.0.0.1");
  EXPECT_EQ(platform::config_get("local_mqtt_uri"), "tcp://127.0.0.1:1883");
  root.write("/broken.json", "{not json");
  // A parse error and a missing file both return -1.
  EXPECT_EQ(platform::config_load(root.path("/broken.json")), -1);
  EXPECT_EQ(platform::config_load(root.path("/missing.json")), -1);
  platform::config_reset();
  EXPECT_EQ(platform::config_get_int("redis_port"), 6379);
}

TEST(Runner, RealShellStatusAndOutput) {
  platform::ShellRunner sh;
  // The output is exactly what the command printed, with no newline added, and the status is the
  // shell's exit code 3.
  auto r = sh.run("printf 'a\\nb'; exit 3");
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(r.status, 3);
  std::string big = sh.run("head -c 100000 /dev/zero | tr '\\0' x").output;
  EXPECT_EQ(big.size(), 100000u);
}

TEST(ByteLink, MemoryPairCarriesBytesBothWaysAndTimesOut) {
  auto [a, b] = platform::make_memory_link_pair();
  uint8_t buf[8];
  // Nothing written yet: the 20 ms read times out with 0, not -1.
  EXPECT_EQ(b->read(buf, sizeof buf, 20), 0);  // time-out
  const uint8_t msg[] = {0x41, 0x54, 0x0d, 0x0a};
  ASSERT_EQ(a->write(msg, 4), 4);
  ASSERT_EQ(b->read(buf, sizeof buf, 100), 4);
  EXPECT_EQ(memcmp(buf, msg, 4), 0);
  ASSERT_EQ(b->write(msg, 2), 2);
  // b wrote two bytes. A one-byte read takes one, and the next read returns the single remaining
  // byte though eight were asked for.
  EXPECT_EQ(a->read(buf, 1, 100), 1);
  EXPECT_EQ(a->read(buf, 8, 100), 1);
  a.reset();
  // Once a's end is released, b's read returns -1 instead of timing out.
  EXPECT_EQ(b->read(buf, sizeof buf, 100), -1);  // closed
}

TEST(ByteLink, PseudoTerminalIsRawBothWays) {
  platform::PtyPair pty;
  ASSERT_TRUE(platform::open_pty(&pty));
  auto link = platform::open_tty_link(pty.slave_path, 115200);
  ASSERT_TRUE(link);
  auto sim = platform::fd_link(pty.master_fd);
  // Bytes a cooked tty would change: CR, LF, ^C, ^D, 0xff, NUL.
  const uint8_t frame[] = {0x0d, 0x0a, 0x03, 0x04, 0xff, 0x00, 0x11, 0x13};
  // These bytes would be changed or swallowed by a cooked terminal, so the link must be raw in
  // both directions. Reads are collected in a loop because the pty may hand them over in pieces.
  ASSERT_EQ(link->write(frame, sizeof frame), ssize_t(sizeof frame));
  uint8_t got[16];
  size_t n = 0;
  ASSERT_TRUE(test::wait_until([&] {
    ssize_t r = sim->read(got + n, sizeof got - n, 10);
    if (r > 0) n += size_t(r);
    return n >= sizeof frame;
  }));
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
  ASSERT_EQ(sim->write(frame, sizeof frame), ssize_t(sizeof frame));
  n = 0;
  ASSERT_TRUE(test::wait_until([&] {
    ssize_t r = link->read(got + n, sizeof got - n, 10);
    if (r > 0) n += size_t(r);
    return n >= sizeof frame;
  }));
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
  // Nothing extra arrives: a 30 ms read times out with 0, so no byte was echoed back.
  EXPECT_EQ(link->read(got, sizeof got, 30), 0);
  EXPECT_FALSE(platform::open_tty_link("/nonexistent/tty", 115200));
}

TEST(Tick, StopsPromptlyAndDoesNotDrift) {
  platform::TickThread t;
  std::atomic<int> n{0};
  ASSERT_TRUE(t.start(20, [&] { n++; }, "t"));
  // A second start while the first is running is refused.
  EXPECT_FALSE(t.start(20, [] {}, "t"));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return n.load() >= 20; }, std::chrono::seconds(10)));
  // periods counts whole 20 ms intervals since the start; more than two ticks beyond that means a
  // tick fired ahead of its schedule.
  auto periods = (std::chrono::steady_clock::now() - begin) / std::chrono::milliseconds(20);
  EXPECT_LE(n.load(), periods + 2) << "a tick came early";
  auto t0 = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST(Clock, FakeClockAndUtcPlus8) {
  test::ScopedClock clk(0);
  struct tm t = platform::local_now();
  EXPECT_EQ(t.tm_year, 70);
  // ScopedClock(0) puts the clock at epoch 0. local_now then reports hour 8 and tm_year 70, so
  // local time is UTC+8.
  EXPECT_EQ(t.tm_hour, 8);
  platform::sleep_ms(2500);
  // sleep_ms moves the fake clock forward: 2500 ms shows as wall second 2, truncated, and as 2500
  // on the monotonic clock.
  EXPECT_EQ(platform::wall_now(), 2);
  EXPECT_EQ(platform::mono_ms(), 2500);
}

namespace {

// Blocks until stop is requested, as a service loop does.
void until_stopped(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait returns only when stop is requested on the token.
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

TEST(Thread, NamedWithTheStackAskedForAndStoppedWhenItsHandleGoes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    size_t stack;
    const char* seen_name;
    size_t seen_stack;
  } cases[] = {
      {"kavo_event_loop_task", 256 * 1024, "kavo_event_loop", 256 * 1024},
      {"short", 100000, "short", (100000 + page - 1) / page * page},
      {"default", 0, "default", platform::kDefaultStackBytes},
  };
  // The name is cut to the 15 characters the OS keeps ("kavo_event_loop"). A stack of 100000 is
  // rounded up to whole pages: with 4096-byte pages that is 25 pages, 102400 bytes. A stack of 0
  // means kDefaultStackBytes.
  for (auto& c : cases) {
    char name[16] = {};
    size_t stack = 0;
    bool ended = false;
    {
      auto t = platform::start_thread(
          c.name, c.stack,
          [&](std::stop_token stop) {
            pthread_getname_np(pthread_self(), name, sizeof name);
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            until_stopped(stop);
            ended = true;
          },
          false);
      ASSERT_TRUE(t.started()) << c.name;
      EXPECT_EQ(t.error(), 0);
      EXPECT_TRUE(t.joinable());
    }  // asks the thread to stop and joins it
    // ended is true only because leaving the block requested stop and joined the thread.
    EXPECT_TRUE(ended) << c.name;
    EXPECT_STREQ(name, c.seen_name);
    // A cached stack a little larger may be handed over; never the 8 MiB
    // default.
    EXPECT_GE(stack, c.seen_stack) << c.name;
    EXPECT_LE(stack, size_t(2) << 20) << c.name;
  }
}

TEST(Thread, DetachedThreadOutlivesItsHandleAndCanStillBeStopped) {
  std::atomic<bool> ended{false};
  std::stop_source stop;
  {
    auto t = platform::start_thread(
        "detached",
        64 * 1024,
        [&](std::stop_token st) {
          until_stopped(st);
          ended = true;
        },
        true);
    ASSERT_TRUE(t.started());
    EXPECT_FALSE(t.joinable());
    // The stop source is kept so the detached thread can still be stopped after its handle is
    // gone.
    stop = t.stop_source();
  }  // neither a stop request nor a wait
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_FALSE(ended.load());
  stop.request_stop();
  EXPECT_TRUE(test::wait_until([&] { return ended.load(); }));
}

TEST(Thread, HandleMovedOrJoinedFromItsOwnThread) {
  std::atomic<int> runs{0};
  platform::Thread a = platform::start_thread("a", 0, [&](std::stop_token st) { until_stopped(st); runs++; }, false);
  platform::Thread b = std::move(a);
  EXPECT_FALSE(a.started());
  EXPECT_TRUE(b.joinable());
  // Assigning over a running handle stops and joins the old thread first.
  b = platform::start_thread("b", 0, [&](std::stop_token st) { until_stopped(st); runs++; }, false);
  // runs is already 1 because the assignment stopped and joined the old thread before taking the
  // new one.
  EXPECT_EQ(runs.load(), 1);
  b.request_stop();
  b.join();
  EXPECT_EQ(runs.load(), 2);

  // A thread that ends its own handle detaches rather than waiting on itself.
  static platform::Thread self;
  static std::atomic<bool> handed{false}, done{false};
  self = platform::start_thread("self", 0, [](std::stop_token) {
    while (!handed.load()) std::this_thread::yield();
    self = platform::Thread();
    done = true;
  }, false);
  handed = true;
  EXPECT_TRUE(test::wait_until([] { return done.load(); }));
}

TEST(Thread, SleepEndsEarlyOnStop) {
  std::stop_source src;
  std::atomic<bool> slept_whole{true};
  auto t = platform::start_thread("sleeper", 0, [&](std::stop_token st) {
    // Returns false when stop cuts the 60 s sleep short.
    slept_whole = platform::sleep_unless_stopped(st, 60000);
  }, false);
  auto t0 = std::chrono::steady_clock::now();
  t.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(slept_whole.load());
}
