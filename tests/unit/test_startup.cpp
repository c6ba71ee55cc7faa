/*
 * Unit tests for the startup routines: replacing the kernel image, checking a pending update
 * package, repairing the Redis append-only journal, the process-exit path, rebooting, named
 * detached threads, the standby flag and the out-of-memory handler. Fixture tests run in a scratch
 * root with a log capture and a fake clock, and the commands they trigger go to a fake runner that
 * records each one and answers with canned output. The ProcessExit tests run each scenario in a
 * child process through test::run_in_child, because kavo_progress_exit ends the process; they
 * check the child's exit status and its output.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/timer.h"
#include "support/support.h"

using namespace kavo;

// Each test gets a fresh scratch root, log capture and fake clock; sleeps advance the fake clock
// instead of waiting.
class StartupTest : public ::testing::Test {
 protected:
  // INFO level, so the info lines the tests search for reach the capture.
  void SetUp() override { kavo_log_level_set(KAVO_LOG_INFO); }
  // Undoes any per-module filters a test left behind.
  void TearDown() override { log::reset_filters(); }
  test::ScratchRoot root;
  test::LogCapture cap;
  test::ScopedClock clk;
};

TEST_F(StartupTest, KernelImage) {
  test::ScopedRunner run;
  // Nothing exists at /data/larovan/uImage yet, so no md5sum or other command is run.
  EXPECT_EQ(uImage_Verify(), 0);  // no image: nothing at all
  EXPECT_TRUE(run.fake.commands().empty());

  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  root.write("/data/larovan/uImage", "k");
  // The md5sum answers for the new and the installed image, and which of mv (with reboot) or rm is
  // expected.
  struct Case {
    std::string sum_new, sum_old;
    bool moved, removed;
  } cases[] = {
      {a, a, false, true},   // same: delete it
      {a, b, true, false},   // different: move, count down, reboot
      {a, "", false, false}, // a sum missing: leave it
  };
  // A runner per case keeps each case's recorded commands apart.
  for (auto& c : cases) {
    test::ScopedRunner r;
    r.fake.on("md5sum " + root.path("/data/larovan/uImage"), c.sum_new + "  x\n");
    // Empty output makes md5sum yield no sum for the installed image.
    r.fake.on("md5sum " + root.path("/run/media/mmcblk1p1/uImage"), c.sum_old.empty() ? "" : c.sum_old + "  y\n");
    cap.clear();
    // Taken before the call, so only this case's sleeping is measured.
    int64_t slept = clk.clock.slept_ms();
    EXPECT_EQ(uImage_Verify(), 0);
    EXPECT_EQ(r.fake.ran("mv " + root.path("/data/larovan/uImage") + " " + root.path("/run/media/mmcblk1p1/")), c.moved);
    EXPECT_EQ(r.fake.ran("reboot"), c.moved);
    EXPECT_EQ(r.fake.ran("rm " + root.path("/data/larovan/uImage")), c.removed);
    // The countdown logs one line per second: 30 lines and 30 × 1000 = 30000 ms of fake sleep, and
    // none when the image is not moved.
    EXPECT_EQ(cap.count("seconds  left on the sync done !\n"), c.moved ? 30u : 0u);
    EXPECT_EQ(clk.clock.slept_ms() - slept, c.moved ? 30000 : 0);
  }
  // The capture is cleared per case, so this line comes from the last case: a missing checksum
  // still announces the image.
  EXPECT_TRUE(cap.contains("Have uImage in /data/larovan,need to update it!"));
}

TEST_F(StartupTest, UpdatePackageKeptOnlyWithAMatchingChecksum) {
  const std::string pkg = "/data/larovan/compress/517204093318+QRM52K7.tar.gz";
  bool hook_ran = false;
  // The installer hook runs even when no package is pending.
  startup::set_pending_config_installer([&] { hook_ran = true; });
  EXPECT_EQ(ota_package_verify(), -1);  // nothing pending
  EXPECT_TRUE(hook_ran);
  // Cleared so later calls do not invoke a lambda that refers to this test's local flag.
  startup::set_pending_config_installer(nullptr);

  root.write(pkg, "package");
  // A package without its .md5 file is deleted and the call fails.
  EXPECT_EQ(ota_package_verify(), -1);  // no checksum file: deleted
  EXPECT_FALSE(root.exists(pkg));

  root.write(pkg, "package");
  // Written in md5sum's "hash, two spaces, name" layout, so the real md5sum result can be compared
  // with it.
  root.write(pkg + ".md5", codec::md5_hex("package", false) + "  517204093318+QRM52K7.tar.gz\n");
  EXPECT_EQ(ota_package_verify(), 0);  // real md5sum agrees: both stay
  EXPECT_TRUE(root.exists(pkg));
  EXPECT_TRUE(root.exists(pkg + ".md5"));

  // New contents no longer match the stored sum, so both the package and its .md5 are removed.
  root.write(pkg, "tampered");
  EXPECT_EQ(ota_package_verify(), -1);
  EXPECT_FALSE(root.exists(pkg));
  EXPECT_FALSE(root.exists(pkg + ".md5"));
}

TEST_F(StartupTest, RedisJournalRepair) {
  const std::string manifest = "/data/larovan/data/appendonlydir/host.aof.manifest";
  {
    test::ScopedRunner run;
    // Without the manifest no check command runs at all.
    EXPECT_EQ(redis_checking(), 0);
    EXPECT_TRUE(run.fake.commands().empty());
  }
  root.write(manifest, "x");
  // check and fix are the canned outputs of redis-check-aof and of its --fix run; fixed says
  // whether the fix command must run.
  struct Case {
    const char* check;
    const char* fix;
    int result;
    bool fixed;
  } cases[] = {
      {"AOF analyzed: ok\n", "", 0, false},
      {"0x  12: Expected prefix '*', got: 'x'\nAOF has an error\n", "Successfully truncated AOF\n", 0, true},
      {"AOF has an error\n", "Failed\n", -1, true},
  };
  for (auto& c : cases) {
    test::ScopedRunner run;
    run.fake.on("redis-check-aof", c.check);
    run.fake.on("--fix", c.fix);
    cap.clear();
    EXPECT_EQ(redis_checking(), c.result) << c.check;
    // The exact command, including the here-document that answers "y" to the tool's prompt.
    std::string fix_cmd = "redis-check-aof --fix " + root.path(manifest) + " <<EOF\ny \n EOF";
    EXPECT_EQ(run.fake.ran(fix_cmd), c.fixed);
    if (c.fixed) {
      EXPECT_TRUE(cap.contains("redis  aof  file is error!!!\n"));
      EXPECT_TRUE(cap.contains(c.result == 0 ? "fix successful\n" : "fix failure\n"));
    }
  }
}

namespace {
int g_exit_code = -1;
// Records the status and throws, so control returns to the test instead of ending the process.
void fake_exit(int code) {
  g_exit_code = code;
  throw code;  // leave kavo_progress_exit without ending the test process
}
}  // namespace

TEST_F(StartupTest, ProgressExitRebootAndThreads) {
  startup::set_exit_function(fake_exit);
  try {
    kavo_progress_exit("malloc failed!!!");
  } catch (int) {
  }
  startup::set_exit_function(nullptr);
  // An allocation failure exits with status 1.
  EXPECT_EQ(g_exit_code, 1);
  EXPECT_TRUE(cap.contains("]: >>>>>>>>>malloc failed!!!<<<<<<<<<<<<\n"));

  test::ScopedRunner run;
  // kavo_reboot runs sync then reboot and sleeps 8000 ms on the fake clock.
  kavo_reboot();
  EXPECT_EQ(run.fake.commands(), (std::vector<std::string>{"sync", "reboot"}));
  EXPECT_EQ(clk.clock.slept_ms(), 8000);

  // Static, because the thread function is a captureless lambda that can only reach statics.
  static std::atomic<bool> ran{false};
  static char name[16];
  pthread_t tid;
  EXPECT_EQ(kavo_pthread_create_detach(&tid, nullptr,
                                       [](void*) -> void* {
                                         pthread_getname_np(pthread_self(), name, sizeof name);
                                         ran = true;
                                         return nullptr;
                                       },
                                       nullptr, "unit_thread_with_a_long_name"),
            0);
  EXPECT_TRUE(test::wait_until([] { return ran.load(); }));
  EXPECT_STREQ(name, "unit_thread_wit");  // the kernel keeps 15 characters
  // The success line carries the thread id printed as a long.
  EXPECT_TRUE(cap.contains("create unit_thread_with_a_long_name thread success,pid is [" + std::to_string(long(tid)) + "]\n"));

  // Put back to 0 afterwards so later tests start without standby.
  kavo_set_standby_flag(1);
  EXPECT_EQ(kavo_get_standby_flag(), 1);
  kavo_set_standby_flag(0);
}

// EXPECT_EXIT runs the block in a forked child; 2^62 bytes cannot be allocated, so the installed
// new-handler must end the child with status 1.
TEST(StartupDeath, OutOfMemoryEndsThroughTheExitPath) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer aborts on huge allocations before the new-handler runs";
#endif
  EXPECT_EXIT(
      {
        startup::install_new_handler();
        kavo_log_level_set(KAVO_LOG_INFO);
        volatile size_t huge = size_t(1) << 62;
        auto* p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(1), "");
}

namespace {

// An event id exiting_handler turns into a kavo_progress_exit call.
constexpr kavo_event_loop_t kExitEvent = 4200;
// Counts every handled event except the exit one; start_services waits on it.
std::atomic<int> g_handled{0};

int exiting_handler(kavo_event_loop_t event, void*) {
  if (event == kExitEvent) kavo_progress_exit("from the event loop");
  g_handled.fetch_add(1);
  return 0;
}

// What runs in the daemon once kavo_init is done: the tick thread and its
// timers, the event loop fed by a timer, a detached watcher thread.
void start_services() {
  kavo_log_level_set(KAVO_LOG_INFO);
  kavo_timer_init();
  ASSERT_EQ(kavo_event_loop_init(exiting_handler), 0);
  // Periodic 100 ms timer posting KAVO_EVENT_SCAN, so the loop receives events only while the tick
  // thread runs.
  kavo_timer_create("scan_timeout", [](void*) { kavo_event_loop_send(KAVO_EVENT_SCAN, nullptr); }, 100, nullptr, 1);
  server_log_module();
  // Two handled events show that the tick thread, the timer and the event loop all work before the
  // trigger fires.
  ASSERT_TRUE(test::wait_until([] { return g_handled.load() >= 2; }));
}

// Parks the calling thread, so the child can end only through the exit path under test; the loop
// resumes after any signal wakes pause.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

}  // namespace

TEST(ProcessExit, EndsWithItsStatusFromAnyThreadWhileServicesRun) {
  test::ScratchRoot root;
  root.write("/tmp/.keep", "");
  // The backup folder exists but no log file does, so the cutter reports a failed file and exits.
  root.write("/data/larovan/logs/backup/.keep", "");  // the log cutter finds no log file
  struct Case {
    const char* where;
    void (*trigger)();
    const char* last_line;
  } cases[] = {
      {"main thread", [] { kavo_progress_exit("from the main thread"); }, ">>>>>>>>>from the main thread<<<<<<<<<<<<\n"},
      {"event loop",
       [] {
         kavo_event_loop_send(kExitEvent, nullptr);
         wait_for_the_end();
       },
       ">>>>>>>>>from the event loop<<<<<<<<<<<<\n"},
      {"timer callback",
       [] {
         kavo_timer_create("exit_timer", [](void*) { kavo_progress_exit("from a timer"); }, 100, nullptr, 0);
         wait_for_the_end();
       },
       ">>>>>>>>>from a timer<<<<<<<<<<<<\n"},
      {"service thread",
       [] {
         kavo_pthread_create_detach(
             nullptr, nullptr, [](void*) -> void* { kavo_progress_exit("from a service thread"); }, nullptr,
             "exit_thread");
         wait_for_the_end();
       },
       ">>>>>>>>>from a service thread<<<<<<<<<<<<\n"},
      {"log cutter",
       [] {
         log_cut_service();
         wait_for_the_end();
       },
       "kavo_hc_demo_kavo.log] file failed!\n"},
  };
  for (auto& c : cases) {
    auto r = test::run_in_child([&] {
      start_services();
      c.trigger();
    });
    // Each trigger must end the whole child with status 1, whichever thread calls the exit.
    EXPECT_EQ(r.describe(), "exit 1") << c.where << "\n" << r.output;
    EXPECT_NE(r.output.find(c.last_line), std::string::npos) << c.where << "\n" << r.output;
  }
}

namespace {

// One GiB, far above the room limit_address_space leaves.
constexpr size_t kHuge = size_t(1) << 30;
// Volatile, so the allocation is not dropped as unused.
char* volatile g_block;

// Leaves room for what the process already maps, not for the huge block.
void limit_address_space() {
  // The first field of /proc/self/statm is the process's total mapped size in pages; a failed read
  // leaves 0.
  long pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  // Mapped bytes plus 256 MiB: with 50000 pages of 4096 bytes, about 195 MiB + 256 MiB = 451 MiB,
  // so a 1 GiB request fails.
  rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
  struct rlimit rl {limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
}

}  // namespace

TEST(ProcessExit, OutOfMemoryPrintsTheRequestedSizeAndEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports exhaustion itself and needs more address space";
#endif
  // qemu-user ignores a guest's address-space limit: it would bind the emulator itself.
  if (getenv("KAVO_EMULATED")) GTEST_SKIP() << "no address-space limit under the emulator";
  test::ScratchRoot root;
  root.write("/tmp/.keep", "");
  struct Case {
    const char* where;
    bool on_service_thread;
  } cases[] = {{"main thread", false}, {"service thread", true}};
  for (auto& c : cases) {
    auto r = test::run_in_child([&] {
      startup::install_new_handler();
      if (c.on_service_thread) start_services();
      limit_address_space();
      // On the main thread the allocation fails here, so the process exits before the helper
      // thread is created.
      if (!c.on_service_thread) g_block = new char[kHuge];
      kavo_pthread_create_detach(
          nullptr, nullptr, [](void*) -> void* { g_block = new char[kHuge]; return nullptr; }, nullptr, "oom_thread");
      wait_for_the_end();
    });
    EXPECT_EQ(r.describe(), "exit 1") << c.where << "\n" << r.output;
    // The new-handler's warning header, then the size it failed to get and a null pointer.
    EXPECT_NE(r.output.find("\n\r [W][operator new]["), std::string::npos) << c.where << "\n" << r.output;
    EXPECT_NE(r.output.find("]:<KAVO_ERR_NO_MEM> Malloc size: " + std::to_string(kHuge) + ", ptr: (nil)"),
              std::string::npos)
        << c.where << "\n" << r.output;
    EXPECT_NE(r.output.find("]: >>>>>>>>>malloc failed!!!<<<<<<<<<<<<\n"), std::string::npos) << c.where;
  }
}
