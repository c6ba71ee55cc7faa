#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/bytelink.h"
#include "platform/config.h"
#include "platform/paths.h"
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
  for (auto& c : cases) {
    platform::set_root(c.root);
    EXPECT_EQ(kavo_path(c.in), c.out) << c.root << " " << c.in;
  }
  platform::set_root("/");
}

TEST(Config, DefaultsOverridesAndBadFiles) {
  platform::config_reset();
  EXPECT_EQ(platform::config_get("local_mqtt_uri"), "tcp://127.0.0.1:1883");
  EXPECT_EQ(platform::config_get_int("redis_port"), 6379);
  test::ScratchRoot root;
  root.write("/c.json", R"({"redis_port": 16379, "ntp_server": "127.0.0.1", "future_key": "x", "bad": [1]})");
  ASSERT_EQ(platform::config_load(root.path("/c.json")), 0);
  EXPECT_EQ(platform::config_get_int("redis_port"), 16379);
  EXPECT_EQ(platform::config_get("ntp_server"), "127.0.0.1");
  EXPECT_EQ(platform::config_get("local_mqtt_uri"), "tcp://127.0.0.1:1883");
  root.write("/broken.json", "{not json");
  EXPECT_EQ(platform::config_load(root.path("/broken.json")), -1);
  EXPECT_EQ(platform::config_load(root.path("/missing.json")), -1);
  platform::config_reset();
  EXPECT_EQ(platform::config_get_int("redis_port"), 6379);
}

TEST(Runner, RealShellStatusAndOutput) {
  platform::ShellRunner sh;
  auto r = sh.run("printf 'a\\nb'; exit 3");
  EXPECT_EQ(r.output, "a\nb");
  EXPECT_EQ(r.status, 3);
  std::string big = sh.run("head -c 100000 /dev/zero | tr '\\0' x").output;
  EXPECT_EQ(big.size(), 100000u);
}

TEST(ByteLink, MemoryPairCarriesBytesBothWaysAndTimesOut) {
  auto [a, b] = platform::make_memory_link_pair();
  uint8_t buf[8];
  EXPECT_EQ(b->read(buf, sizeof buf, 20), 0);  // time-out
  const uint8_t msg[] = {0x41, 0x54, 0x0d, 0x0a};
  ASSERT_EQ(a->write(msg, 4), 4);
  ASSERT_EQ(b->read(buf, sizeof buf, 100), 4);
  EXPECT_EQ(memcmp(buf, msg, 4), 0);
  ASSERT_EQ(b->write(msg, 2), 2);
  EXPECT_EQ(a->read(buf, 1, 100), 1);
  EXPECT_EQ(a->read(buf, 8, 100), 1);
  a.reset();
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
  EXPECT_EQ(link->read(got, sizeof got, 30), 0);
  EXPECT_FALSE(platform::open_tty_link("/nonexistent/tty", 115200));
}

TEST(Tick, StopsPromptlyAndDoesNotDrift) {
  platform::TickThread t;
  std::atomic<int> n{0};
  ASSERT_TRUE(t.start(20, [&] { n++; }, "t"));
  EXPECT_FALSE(t.start(20, [] {}, "t"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_GE(n.load(), 20);
  EXPECT_LE(n.load(), 26);
}

TEST(Clock, FakeClockAndUtcPlus8) {
  test::ScopedClock clk(0);
  struct tm t = platform::local_now();
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_hour, 8);
  platform::sleep_ms(2500);
  EXPECT_EQ(platform::wall_now(), 2);
  EXPECT_EQ(platform::mono_ms(), 2500);
}
