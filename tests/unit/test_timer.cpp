/*
 * Tests of the tick-driven timer table: periods rounded to whole 100 ms ticks, one-shot and
 * periodic expiry, firing order, the table's size and name rules, the periodic tick log, deletion
 * from callbacks and concurrent creation and deletion. Most tests step the table by hand after
 * timer::reset(false), each ticks() step being one call to timer_handle_bc; the TimerThread tests
 * and the concurrency test switch to the real tick thread with reset(true) and return to
 * reset(false). record_cb appends each callback's context, cast to an int, to g_fired, so tests
 * can read which timers fired and in what order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/timer.h"
#include "support/support.h"

using namespace kavo;

namespace {

std::vector<int> g_fired;
void record_cb(void* ctx) { g_fired.push_back(int(reinterpret_cast<intptr_t>(ctx))); }
void noop_cb(void*) {}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timer::reset(false);  // stepped by hand
    g_fired.clear();
    kavo_log_level_set(KAVO_LOG_INFO);
  }
  void TearDown() override {
    timer::reset(false);
    log::reset_filters();
  }
  // One call is one 100 ms tick.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) timer::timer_handle_bc();
  }
  test::LogCapture cap;
};

}  // namespace

TEST_F(TimerTest, PeriodsAreWholeTicks) {
  struct Case {
    long ms;
    long period;  // -1: refused
  } cases[] = {{99, -1}, {0, -1}, {-100, -1}, {100, 100}, {150, 100}, {250, 200}, {50000, 50000}};
  int n = 0;
  for (auto& c : cases) {
    std::string name = "t" + std::to_string(n++);
    // Names must be unique, so each case gets its own name.
    kavo_timer_t id = kavo_timer_create(name.c_str(), noop_cb, c.ms, nullptr, 1);
    if (c.period < 0) {
      EXPECT_EQ(id, -1) << c.ms;
    } else {
      ASSERT_GE(id, 0) << c.ms;
      EXPECT_EQ(kavo_timer_get_period(id), c.period);
    }
  }
  EXPECT_TRUE(cap.contains("99 msperiod is too small!\n"));
}

TEST_F(TimerTest, OneShotAndPeriodicExpiry) {
  // 300 ms is three ticks for the one-shot, and 200 ms is two ticks for the periodic timer.
  kavo_timer_t one = kavo_timer_create("one", record_cb, 300, reinterpret_cast<void*>(1), 0);
  kavo_timer_t per = kavo_timer_create("per", record_cb, 200, reinterpret_cast<void*>(2), 1);
  ticks(2);
  EXPECT_EQ(g_fired, (std::vector<int>{2}));
  ticks(1);
  EXPECT_EQ(g_fired, (std::vector<int>{2, 1}));
  EXPECT_EQ(kavo_timer_get_state(one), TIMER_STOP);
  // By tick 9 the periodic timer has fired at ticks 2, 4, 6 and 8: four times.
  ticks(6);
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 1), 1);  // one-shot stays stopped
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 2), 4);
  g_fired.clear();
  ASSERT_EQ(kavo_timer_start(one), 0);  // runs again for a full period
  ticks(2);
  EXPECT_TRUE(std::count(g_fired.begin(), g_fired.end(), 1) == 0);
  ticks(1);
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 1), 1);
  ASSERT_EQ(kavo_timer_stop(per), 0);
  g_fired.clear();
  ticks(10);
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 2), 0);
  // 500 ms is five ticks, so after four more ticks it has not fired and on the fifth it has.
  ASSERT_EQ(kavo_timer_change(per, 500), 0);  // restarts with the new period
  EXPECT_EQ(kavo_timer_get_state(per), TIMER_START);
  ticks(4);
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 2), 0);
  ticks(1);
  EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 2), 1);
  // The change refuses a period below 100 ms, just as creation does.
  EXPECT_EQ(kavo_timer_change(per, 99), -1);
}

TEST_F(TimerTest, CallbacksRunInSlotOrder) {
  for (int i = 0; i < 5; ++i) {
    std::string name = "s" + std::to_string(i);
    kavo_timer_create(name.c_str(), record_cb, 100, reinterpret_cast<void*>(intptr_t(i)), 1);
  }
  ticks(1);
  // All five are due on the same tick and fire in slot order, which here is creation order.
  EXPECT_EQ(g_fired, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(TimerTest, TableLimitsAndNames) {
  for (int i = 0; i < KAVO_TIMER_MAX; ++i) {
    std::string name = "timer" + std::to_string(i);
    // Ids are slot indices, handed out from 0 upward.
    ASSERT_EQ(kavo_timer_create(name.c_str(), noop_cb, 1000, nullptr, 1), i);
  }
  EXPECT_EQ(kavo_timer_create("fifty-first", noop_cb, 1000, nullptr, 1), -1);
  EXPECT_TRUE(cap.contains("timer list is full!\n"));
  kavo_timer_t id = 7;
  ASSERT_EQ(kavo_timer_stop(id), 0);
  // A stopped timer keeps its name, so no other timer can take it.
  EXPECT_EQ(kavo_timer_create("timer7", noop_cb, 1000, nullptr, 1), -1);  // stopped still owns its name
  EXPECT_TRUE(cap.contains("timer timer7 is already exist!\n"));
  ASSERT_EQ(kavo_timer_delete(&id), 0);
  // Delete also sets the caller's id to -1.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(timer::live_count(), KAVO_TIMER_MAX - 1);
  cap.clear();
  EXPECT_EQ(kavo_timer_get_state(7), -1);
  EXPECT_TRUE(cap.contains("id 7 timer is not exist!\n"));
  // Creation takes the lowest free slot, here the one freed by deleting 7.
  EXPECT_EQ(kavo_timer_create("again", noop_cb, 1000, nullptr, 1), 7);  // first free slot
  for (int bad : {-1, 50, 1000}) {
    EXPECT_EQ(kavo_timer_start(bad), -1);
    EXPECT_EQ(kavo_timer_get_period(bad), -1);
    kavo_timer_t b = bad;
    EXPECT_EQ(kavo_timer_delete(&b), -1);
  }
}

TEST_F(TimerTest, FiveSecondLogEvery51Ticks) {
  // No tick log through 50 ticks; it appears on the 51st and then once every 51 ticks.
  ticks(50);
  EXPECT_FALSE(cap.contains("tick tock"));
  ticks(1);
  EXPECT_EQ(cap.count("[timer_handle_bc]"), 1u);
  EXPECT_TRUE(cap.contains("this's tick tock at 5 seconds\n"));
  ticks(51);
  EXPECT_EQ(cap.count("this's tick tock at 5 seconds"), 2u);
}

namespace {
kavo_timer_t g_self = -1;
// Deletes through the global id, so the test can see it set to -1.
void delete_self_cb(void*) { kavo_timer_delete(&g_self); }
}  // namespace

TEST_F(TimerTest, CallbackMayDeleteItsOwnTimer) {
  g_self = kavo_timer_create("self", delete_self_cb, 100, nullptr, 1);
  ASSERT_GE(g_self, 0);
  ticks(1);
  EXPECT_EQ(g_self, -1);
  EXPECT_EQ(timer::live_count(), 0);
}

TEST_F(TimerTest, ConcurrentCreateAndDeleteNeverShareASlot) {
  timer::reset(true);  // the real tick thread runs alongside
  std::atomic<int> fired{0};
  // Static, because the captureless callback lambda can reach only statics.
  static std::atomic<int>* counter;
  counter = &fired;
  std::vector<std::thread> ts;
  std::vector<std::vector<int>> got(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t, &got] {
      for (int round = 0; round < 200; ++round) {
        std::vector<kavo_timer_t> mine;
        for (int i = 0; i < 12; ++i) {
          std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
          // Thread-specific names keep the threads from colliding on name uniqueness.
          kavo_timer_t id = kavo_timer_create(name.c_str(), [](void*) { counter->fetch_add(1); }, 100, nullptr, 1);
          if (id >= 0) mine.push_back(id);
        }
        for (auto id : mine) got[t].push_back(id);
        // Every id a thread got must delete with 0, including while the tick thread is firing
        // them.
        for (auto& id : mine) EXPECT_EQ(kavo_timer_delete(&id), 0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(timer::live_count(), 0);
  // 4 x 12 = 48 live at most, below 50: every creation succeeded.
  for (auto& g : got) EXPECT_EQ(g.size(), 2400u);
}

TEST(TimerThread, TicksOnItsOwnThreadAt100ms) {
  timer::reset(true);
  // Ten firings at 100 ms take at least about 900 ms; 2500 ms is the margin allowed for a loaded
  // machine.
  static std::atomic<int> n{0};
  kavo_timer_create("rt", [](void*) { n.fetch_add(1); }, 100, nullptr, 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([] { return n.load() >= 10; }, std::chrono::seconds(5)));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 900);
  EXPECT_LE(ms, 2500);
  timer::reset(false);
}

TEST(TimerThread, DeleteWaitsForTheRunningCallbackButNotFromItself) {
  timer::reset(true);
  struct Ctx {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
  };
  // On the heap and freed right after the delete, so the delete must not return while the callback
  // still uses it.
  auto* ctx = new Ctx;
  kavo_timer_t slow = kavo_timer_create(
      "slow",
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->entered = true;
        // The callback takes 300 ms, so the delete is issued while it is running.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow work itself
        c->finished = true;
      },
      100, ctx, 0);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(test::wait_until([&] { return ctx->entered.load(); }));
  ASSERT_EQ(kavo_timer_delete(&slow), 0);
  EXPECT_EQ(slow, -1);
  EXPECT_TRUE(ctx->finished.load()) << "delete returned while the callback still used its context";
  delete ctx;

  // A callback deleting its own timer on the tick thread returns at once, and
  // the tick goes on.
  static kavo_timer_t self = -1;
  static std::atomic<int> others{0};
  // A callback deleting its own timer runs on the tick thread, so the delete must not wait for
  // that same callback.
  self = kavo_timer_create("self", [](void*) { kavo_timer_delete(&self); }, 100, nullptr, 1);
  kavo_timer_create("other", [](void*) { others.fetch_add(1); }, 100, nullptr, 1);
  // The tick must keep going: the other timer keeps firing after self is gone.
  ASSERT_TRUE(test::wait_until([] { return timer::find("self") == -1 && others.load() >= 3; }));
  timer::reset(false);
  EXPECT_EQ(self, -1);
}
