// Runs inside its own IPC namespace (tests/ns-run): the queues are private.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/timer.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Guards g_events, which the handler fills on the loop's own thread while the test body reads it.
std::mutex g_mu;
std::vector<std::pair<uint32_t, void*>> g_events;
// Records each event together with its context pointer. It returns -1 for 0xdead so the loop's
// failure path can be checked, and 0 for every other event.
int record_handler(kavo_event_loop_t ev, void* ctx) {
  std::lock_guard lk(g_mu);
  g_events.push_back({ev, ctx});
  return ev == 0xdead ? -1 : 0;
}
size_t event_count() {
  std::lock_guard lk(g_mu);
  return g_events.size();
}

// Each test starts with a reset timer and no recorded events, and ends with the loop
// deinitialised, because a second init while the loop is initialised is refused with -1.
class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kavo_log_level_set(KAVO_LOG_DEBUG);
    timer::reset(false);
    root.write("/tmp/.keep", "");  // the system's /tmp
    std::lock_guard lk(g_mu);
    g_events.clear();
  }
  void TearDown() override {
    kavo_event_loop_deinit();
    timer::reset(false);
    log::reset_filters();
  }
  test::ScratchRoot root;
  test::LogCapture cap;
};

}  // namespace

// Before init, both a send and a direct call return -1. A null handler is refused with -2, and
// only the first successful init counts.
TEST_F(EventLoopTest, RefusesBeforeInitAndBadHandlers) {
  EXPECT_EQ(kavo_event_loop_send(4097, nullptr), -1);
  EXPECT_TRUE(cap.contains("<-1> The event loop isn't initialized\n"));
  EXPECT_EQ(kavo_event_loop(4097, nullptr), -1);
  EXPECT_EQ(kavo_event_loop_init(nullptr), -2);
  EXPECT_TRUE(cap.contains("<KAVO_ERR_INVALID_ARG> !(cb)"));
  ASSERT_EQ(kavo_event_loop_init(record_handler), 0);
  EXPECT_EQ(kavo_event_loop_init(record_handler), -1);
  EXPECT_TRUE(cap.contains("<-1> The event loop has been initialized\n"));
}

// Events must arrive in the order they were sent, each with the exact pointer that was passed to
// send.
TEST_F(EventLoopTest, DeliversEventsInOrderWithTheirContext) {
  ASSERT_EQ(kavo_event_loop_init(record_handler), 0);
  int a = 1, b = 2;
  ASSERT_EQ(kavo_event_loop_send(4097, &a), 0);
  ASSERT_EQ(kavo_event_loop_send(4098, &b), 0);
  ASSERT_EQ(kavo_event_loop_send(0xdead, nullptr), 0);
  ASSERT_TRUE(test::wait_until([] { return event_count() == 3; }));
  {
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_events[0], (std::pair<uint32_t, void*>{4097, &a}));
    EXPECT_EQ(g_events[1], (std::pair<uint32_t, void*>{4098, &b}));
  }
  // The loop thread logs the handler's -1 for 0xdead as a failure, so the test waits for that line
  // rather than checking for it at once.
  EXPECT_TRUE(test::wait_until([&] { return cap.contains("Event handling failed\n"); }));
  EXPECT_TRUE(cap.contains("event_data.event ->4097\n"));
  EXPECT_EQ(kavo_event_loop(7, nullptr), 0);  // direct call on this thread
}

// Ten events have nine gaps between them. If handlings are at least 50 ms apart, the tenth cannot
// arrive before 9 × 50 = 450 ms.
TEST_F(EventLoopTest, PacesAtFiftyMilliseconds) {
  ASSERT_EQ(kavo_event_loop_init(record_handler), 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(kavo_event_loop_send(4097 + i, nullptr), 0);
  ASSERT_TRUE(test::wait_until([] { return event_count() == 10; }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 9 * 50);
}

// The delay is 2000 ms and fires on the twentieth timer_handle_bc, so each tick here stands for
// 2000 / 20 = 100 ms. Only one delayed post may be pending at a time; a second one is refused with
// -1 and logged twice.
TEST_F(EventLoopTest, DelayedPostFiresAfterItsTicksAndOnlyOneIsPending) {
  ASSERT_EQ(kavo_event_loop_init(record_handler), 0);
  ASSERT_EQ(kavo_event_loop_delay_send(4098, nullptr, 2000), 0);
  EXPECT_TRUE(cap.contains("event_loop_delay timer is success, id : 0\n"));
  EXPECT_EQ(kavo_event_loop_delay_send(4099, nullptr, 1000), -1);
  EXPECT_TRUE(cap.contains("timer event_loop_delay is already exist!"));
  EXPECT_TRUE(cap.contains("event_loop_delay timer is fail!\n"));
  // Nineteen ticks, 1900 ms, one short of the delay.
  for (int i = 0; i < 19; ++i) timer::timer_handle_bc();
  // A sentinel posted now is handled after anything an early timer posted.
  ASSERT_EQ(kavo_event_loop_send(0x5e57, nullptr), 0);
  ASSERT_TRUE(test::wait_until([] { return event_count() == 1; }));
  {
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_events[0].first, 0x5e57u) << "the delayed post went early";
    g_events.clear();
  }
  // The twentieth tick fires the delayed post.
  timer::timer_handle_bc();
  ASSERT_TRUE(test::wait_until([] { return event_count() == 1; }));
  EXPECT_EQ(timer::find("event_loop_delay"), -1);  // slot freed: the next delayed post may go
  EXPECT_EQ(kavo_event_loop_delay_send(4099, nullptr, 100), 0);
  EXPECT_EQ(kavo_event_loop_delay_send(4100, nullptr, 0), 0);  // 0 posts at once
  ASSERT_TRUE(test::wait_until([] { return event_count() == 2; }));
}

// The handler sleeps 200 ms per event, so sends pile up in the queue. The loop stops at the first
// failed send, so the count only shows that a failure came within 2000 tries; a send that blocked
// would hang the test instead.
TEST_F(EventLoopTest, FullQueueFailsAtOnce) {
  ASSERT_EQ(kavo_event_loop_init([](kavo_event_loop_t, void*) {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              return 0;
            }),
            0);
  int failures = 0;
  for (int i = 0; i < 2000 && failures == 0; ++i)
    if (kavo_event_loop_send(4097, nullptr) != 0) ++failures;
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(cap.contains("g_event_queue_handle send is failed!"));
}

// Commands the code runs go to run.fake, which records them for ran(). After the queue is deleted,
// a failed receive both logs and runs the diagnostics: top, ipcs, a copy of /proc/meminfo, and an
// "Error type: " entry in error.log.
TEST_F(EventLoopTest, QueueCreationAndFailureDiagnostics) {
  test::ScopedRunner run;
  // Makes the data directory exist under the scratch root, because error.log is read back from it
  // below.
  root.write("/data/larovan/data/.keep", "");
  std::string dir = root.path("/tmp/queue");
  int q = kavo_queue_create(dir.c_str(), 10);
  ASSERT_GE(q, 0);
  EXPECT_TRUE(cap.contains("' is not exist!"));
  EXPECT_TRUE(cap.contains("queue is success! queue_id : "));
  EXPECT_EQ(kavo_queue_create(dir.c_str(), 10), q);  // same key, same queue

  kavo_msgbuf_t m{1, "hello"};
  // The size passed is that of mtext alone, not of the whole buffer with its type, and IPC_NOWAIT
  // keeps the send from waiting.
  ASSERT_EQ(kavo_queue_send(q, &m, sizeof m.mtext, IPC_NOWAIT), 0);
  kavo_msgbuf_t r{};
  // A successful receive returns the full mtext size, not the length of the string inside it.
  EXPECT_EQ(kavo_queue_recv(q, &r, sizeof r.mtext, 0), ssize_t(sizeof r.mtext));
  EXPECT_STREQ(r.mtext, "hello");

  // An id of -1 is refused with its own log line, before any system call.
  EXPECT_EQ(kavo_queue_recv(-1, &r, sizeof r.mtext, 0), -1);
  EXPECT_TRUE(cap.contains("kavo master control queue id is -1,maybe initialization is not complete\n"));

  ASSERT_EQ(kavo_queue_delete(q), 0);
  cap.clear();
  EXPECT_EQ(kavo_queue_recv(q, &r, sizeof r.mtext, 0), -1);
  EXPECT_TRUE(cap.contains("queue recv is fail!"));
  EXPECT_TRUE(cap.contains("kavo_queue_recv failed,maybe the queue is error."));
  EXPECT_TRUE(run.fake.ran("top -b -n 1 >> " + root.path("/data/larovan/logs/top.log")));
  EXPECT_TRUE(run.fake.ran("ipcs -q"));
  EXPECT_TRUE(run.fake.ran("cp /proc/meminfo  " + root.path("/home/root/mem_stat")));
  EXPECT_NE(root.read("/data/larovan/data/error.log").find("Error type: "), std::string::npos);
  // The queue is already gone, so the second delete fails.
  EXPECT_EQ(kavo_queue_delete(q), -1);
  EXPECT_TRUE(cap.contains("queue delete is fail!"));
}

// kavo_queue_init removes the whole queue directory, stale file and all, and sets the kernel's
// msgmnb. Both commands go through the fake runner, with paths under the scratch root.
TEST_F(EventLoopTest, QueueInitClearsTheStaleDirectory) {
  test::ScopedRunner run;
  root.write("/tmp/queue/stale", "x");
  kavo_queue_init();
  EXPECT_TRUE(run.fake.ran("rm -rf " + root.path("/tmp/queue")));
  EXPECT_TRUE(run.fake.ran("echo 163840 > " + root.path("/proc/sys/kernel/msgmnb")));
}
