/*
 * Checks the logging layer by inspecting each write seen by a capture. It covers severity
 * filtering, the line layout with a UTC+8 time prefix, module and fastcon bit masks, hex dumps,
 * whole lines under concurrent writers, and the file watchers that set the masks. It also covers
 * LogCutter, which copies 5120-byte blocks of a log into a backup directory. Filters are reset
 * before and after each test so levels and masks do not leak. The cutter tests answer date and wc
 * -l through a fake runner.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/log.h"
#include "support/support.h"

using namespace kavo;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::reset_filters(); }
  void TearDown() override { log::reset_filters(); }
  test::LogCapture cap;
};

TEST_F(LogTest, SeverityFilter) {
  // Each row tells which severities print at that level: a level prints its own lines and all more
  // severe ones.
  struct Case {
    kavo_log_level_t level;
    bool e, w, i, d;
  } cases[] = {
      {KAVO_LOG_NONE, false, false, false, false}, {KAVO_LOG_ERROR, true, false, false, false},
      {KAVO_LOG_WARN, true, true, false, false},   {KAVO_LOG_INFO, true, true, true, false},
      {KAVO_LOG_DEBUG, true, true, true, true},
  };
  for (auto& c : cases) {
    kavo_log_level_set(c.level);
    cap.clear();
    KAVO_LOGE("e\n");
    KAVO_LOGW("w\n");
    KAVO_LOGI("i\n");
    KAVO_LOGD("d\n");
    EXPECT_EQ(cap.contains("[E]["), c.e) << c.level;
    EXPECT_EQ(cap.contains("[W]["), c.w) << c.level;
    EXPECT_EQ(cap.contains("[I]["), c.i) << c.level;
    EXPECT_EQ(cap.contains("[D]["), c.d) << c.level;
    // With false as the last argument, the pointer prints as (nil).
    log::no_mem("f", 1, 10, false);  // printed whatever the level
    EXPECT_TRUE(cap.contains("\n\r [W][f][1]:<KAVO_ERR_NO_MEM> Malloc size: 10, ptr: (nil)"));
  }
}

TEST_F(LogTest, LineShapesAndTimePrefixAtUtcPlus8) {
  test::ScopedClock clk(1700000000);  // 2023-11-14 22:13:20 UTC -> 2023-11-15 06:13:20 (+8)
  // The prefix uses the time read by kavo_time_refresh from the clock set above.
  kavo_time_refresh();
  kavo_log_level_set(KAVO_LOG_INFO);
  KAVO_LOGI("net is connected\n");
  KAVO_MLOG(LOGLEVEL_MQTT, "thread_mqtt thread is success!\n\n");
  FASTCON_LOG(FASTCON_LOG_ERROR, "fastcon_main create failed\n\r");
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 3u);
  std::smatch m;
  // The hour is padded with a space rather than a zero. The function name is TestBody because
  // gtest runs the test body in that method.
  ASSERT_TRUE(std::regex_match(w[0], m, std::regex(R"(\[2023-11-15  6:13:20\]\[I\]\[(\w+)\]\[\d+\]: net is connected\n)")))
      << w[0];
  EXPECT_EQ(m[1], "TestBody");
  EXPECT_TRUE(std::regex_match(w[1], std::regex(R"(\[2023-11-15  6:13:20\]\[TestBody \d+\]__func__\[TestBody\]:\nthread_mqtt thread is success!\n\n)")))
      << w[1];
  EXPECT_EQ(w[2], "[2023-11-15  6:13:20][TestBody]fastcon_main create failed\n\r");
  // The argument's expression text is logged negated, as !(cb).
  KAVO_INVALID_ARG(cb);
  EXPECT_TRUE(cap.contains("]: <KAVO_ERR_INVALID_ARG> !(cb)\n"));
}

TEST_F(LogTest, MasksFilterModuleAndMeshLines) {
  // Mask 0 turns every module line off.
  set_LOGLEVEL(0);
  EXPECT_TRUE(cap.contains("log_level is 0\n"));
  cap.clear();
  KAVO_MLOG(LOGLEVEL_MQTT, "m\n");
  KAVO_MLOG(LOGLEVEL_LED, "l\n");
  EXPECT_EQ(cap.text(), "");
  set_LOGLEVEL(LOGLEVEL_MQTT);
  cap.clear();
  KAVO_MLOG(LOGLEVEL_MQTT, "m\n");
  KAVO_MLOG(LOGLEVEL_LED, "l\n");
  EXPECT_EQ(cap.writes().size(), 1u);
  // Only the hex bit is set, so the error line below is dropped and only the hex line prints.
  fastcon_debug_set(FASTCON_LOG_HEX);
  EXPECT_TRUE(fastcon_debug_get().bits.hex);
  EXPECT_FALSE(fastcon_debug_get().bits.error);
  cap.clear();
  FASTCON_LOG(FASTCON_LOG_ERROR, "x\n");
  FASTCON_LOG(FASTCON_LOG_HEX, "y\n");
  EXPECT_EQ(cap.writes().size(), 1u);
}

TEST_F(LogTest, HexDump) {
  uint8_t b[] = {0x01, 0xab, 0xff};
  kavo_log_buffer_hex("tx", b, 3);
  EXPECT_EQ(cap.text(), "");  // below INFO nothing
  kavo_log_level_set(KAVO_LOG_INFO);
  kavo_log_buffer_hex("tx", b, 3);
  kavo_log_buffer_hex(nullptr, b, 2);
  // Length 0 still writes the line ending, and without a label no " -> " prefix appears.
  kavo_log_buffer_hex(nullptr, b, 0);
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "tx -> 01 ab ff \r\n");
  EXPECT_EQ(w[1], "01 ab \r\n");
  EXPECT_EQ(w[2], "\r\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  kavo_log_level_set(KAVO_LOG_INFO);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) KAVO_LOGI("thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
    });
  for (auto& t : ts) t.join();
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 1600u);
  // The backreference requires 100 identical letters, so a line split or mixed by another thread
  // fails the match. The function name is operator() because a lambda logs.
  std::regex whole(R"(\[[ 0-9:-]+\]\[I\]\[operator\(\)\]\[\d+\]: thread (\d) line \d+ ([a-h])\2{99}\n)");
  for (auto& line : w) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogTest, ModuleMaskWatcher) {
  test::ScratchRoot root;
  std::string path = root.path("/loglevel.config");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log::watch_module_mask_once(fd), -1);  // nothing written yet
  struct Case {
    const char* text;
    int mask;
  } cases[] = {{"32\n", 32}, {"0", 0}, {"abc", 0}, {"-5", 0}, {"48", 48}};
  set_LOGLEVEL(7);
  for (auto& c : cases) {
    root.write("/loglevel.config", c.text);  // as `echo N > file` does
    int before = get_LOGLEVEL();
    int v = log::watch_module_mask_once(fd);
    EXPECT_EQ(get_LOGLEVEL(), v >= 0 ? c.mask : before) << c.text;
    EXPECT_EQ(root.read("/loglevel.config"), "") << "the watcher empties the file";
  }
  EXPECT_TRUE(cap.contains("get char done read_ret:32\n"));
  EXPECT_TRUE(cap.contains("level :32\n"));
  EXPECT_TRUE(cap.contains("log level: 32\n"));
  close(fd);

  std::string fpath = root.path("/fastconlog.config");
  fd = open(fpath.c_str(), O_RDWR | O_CREAT, 0644);
  root.write("/fastconlog.config", "3");
  log::watch_fastcon_mask_once(fd);
  EXPECT_EQ(fastcon_debug_get().word, 3);
  EXPECT_TRUE(cap.contains("[FASCTON_LOG]level :3\n"));
  close(fd);
}

TEST_F(LogTest, LogCutterCopiesWholeBlocks) {
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clk;
  int stamp = 0;
  // Each date call yields a new stamp, naming the backups ...-00 and ...-01.
  run.fake.on("date", [&](const std::string&) {
    return platform::CommandResult{"2024-05-01T08-30-0" + std::to_string(stamp++) + "\n", 0};
  });
  // A low file count keeps the backup directory below its limit.
  run.fake.on("wc -l", "3\n");
  kavo_log_level_set(KAVO_LOG_INFO);
  std::string text;
  // 10340 bytes: two full 5120-byte blocks plus 100 bytes that stay uncut.
  for (int i = 0; i < 5120 * 2 + 100; ++i) text += char('a' + i % 26);
  root.write("/data/larovan/logs/kavo_hc_ota.log", text);
  root.write("/data/larovan/logs/backup/.keep", "");
  log::LogCutter cut;
  EXPECT_EQ(cut.cut_file(2), 2);
  // offsets holds, per file index, how far that file has been cut.
  EXPECT_EQ(cut.offsets[2], 10240);
  EXPECT_EQ(root.read("/data/larovan/logs/backup/kavo_hc_ota-2024-05-01T08-30-00.log"), text.substr(0, 5120));
  EXPECT_EQ(root.read("/data/larovan/logs/backup/kavo_hc_ota-2024-05-01T08-30-01.log"), text.substr(5120, 5120));
  EXPECT_EQ(cut.cut_file(2), 0);
  EXPECT_TRUE(cap.contains("is not enough for 5KB;file size is [10340],last cut size is [10240]"));
  // A rewritten (shorter) file is cut again from its start.
  root.write("/data/larovan/logs/kavo_hc_ota.log", text.substr(0, 6000));
  EXPECT_EQ(cut.cut_file(2), 1);
  EXPECT_TRUE(cap.contains("rewriting..."));
  EXPECT_EQ(cut.offsets[2], 5120);
  EXPECT_EQ(cut.cut_file(2), 0);
  // The size now equals the last offset of 5120, which is reported apart from the too-small case.
  root.write("/data/larovan/logs/kavo_hc_ota.log", text.substr(0, 5120));
  cap.clear();
  EXPECT_EQ(cut.cut_file(2), 0);
  EXPECT_TRUE(cap.contains("size is equal to last size"));
}

TEST_F(LogTest, LogCutterWaitsWhileTheBackupDirectoryIsFull) {
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clk;
  int calls = 0;
  // The first two counts report 50 files, so the cutter waits twice for 10000 ms in all. The third
  // count of 49 lets it cut one block from the 6000 bytes.
  run.fake.on("wc -l", [&](const std::string&) { return platform::CommandResult{++calls < 3 ? "50\n" : "49\n", 0}; });
  run.fake.on("date", "2024-05-01T08-30-00\n");
  kavo_log_level_set(KAVO_LOG_INFO);
  root.write("/data/larovan/logs/kavo_hc_test.log", std::string(6000, 'z'));
  root.write("/data/larovan/logs/backup/.keep", "");
  log::LogCutter cut;
  EXPECT_EQ(cut.cut_file(3), 1);
  EXPECT_EQ(cap.count("path  file number is more than 50 characters"), 2u);
  EXPECT_EQ(clk.clock.slept_ms(), 10000);
}
