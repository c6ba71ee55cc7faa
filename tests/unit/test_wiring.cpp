// The wiring and the event-loop fan-in: every hook whose provider is built is
// installed, the start line names the rest, owned contexts never leak.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/app.h"
#include "cloud/request_task.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/log.h"
#include "core/timer.h"
#include "support/support.h"

using namespace kavo;

TEST(Wiring, EveryHookWithAProviderIsInstalled) {
  app::install_hooks();
  for (const auto& h : app::hook_states()) {
    if (h.waits_for)
      EXPECT_FALSE(h.installed) << h.name << " is installed now: drop what it waits for from the table";
    else
      EXPECT_TRUE(h.installed) << h.name << " has its function but is left empty";
  }
}

TEST(Wiring, StartLineNamesTheEmptyHooks) {
  app::install_hooks();
  kavo_log_level_set(KAVO_LOG_INFO);
  test::LogCapture cap;
  app::log_pending_hooks();
  ASSERT_EQ(cap.count("hooks still empty: "), 1u);
  for (const auto& h : app::hook_states())
    EXPECT_EQ(cap.contains(h.name), !h.installed) << h.name;
}

TEST(Wiring, ServiceStepsAreTheTwentyOneInOrder) {
  const auto& steps = app::service_steps();
  ASSERT_EQ(steps.size(), 21u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].number, int(i + 1));
  EXPECT_STREQ(steps[0].name, "local_mqtt_service");
  EXPECT_STREQ(steps[9].name, "device_handle_create");
  EXPECT_STREQ(steps[20].name, "kavo_combo_server");
}

namespace {

std::atomic<int> g_alive{0};
struct Probe {
  Probe() { ++g_alive; }
  Probe(const Probe&) { ++g_alive; }
  ~Probe() { --g_alive; }
};
std::atomic<int> g_seen{0};
int probe_handler(kavo_event_loop_t ev, void* ctx) {
  if (kavo::event_value<Probe>(ctx)) ++g_seen;
  return ev == KAVO_EVENT_DEVICE_CHECK ? -1 : 0;  // a failing handler still frees
}

}  // namespace

TEST(EventContexts, TheLoopDeletesWhatItOwns) {
  test::ScratchRoot root;
  root.write("/tmp/.keep", "");
  timer::reset(false);
  ASSERT_EQ(kavo_event_loop_init(probe_handler), 0);
  EXPECT_EQ(event_post(KAVO_EVENT_SYNC_DONE, event_context(Probe{})), 0);
  EXPECT_EQ(event_post(KAVO_EVENT_DEVICE_CHECK, event_context(Probe{})), 0);
  EXPECT_TRUE(test::wait_until([] { return g_seen == 2 && g_alive == 0; })) << g_seen << " " << g_alive;
  kavo_event_loop_deinit();
  // Before the loop runs, a post fails and frees its context at once.
  EXPECT_EQ(event_post(KAVO_EVENT_SYNC_DONE, event_context(Probe{})), -1);
  EXPECT_EQ(g_alive, 0);
  timer::reset(false);
}

TEST(EventHandler, EveryNamedEventIsHandledOrNamedAsNotBuilt) {
  kavo_log_level_set(KAVO_LOG_INFO);
  {
    test::LogCapture cap;
    EXPECT_EQ(kavo_event_loop_cb(KAVO_EVENT_DEVICE_CHECK, nullptr), 0);
    EXPECT_TRUE(cap.contains("is not built yet"));
  }
  test::LogCapture cap;
  EXPECT_EQ(kavo_event_loop_cb(4111, nullptr), -1);
  EXPECT_TRUE(cap.contains("event 4111 has no handler"));
}

// The connection upload queues the "connect" request for the cloud link; the
// host status upload with the cloud down does nothing but say so.
TEST(EventHandler, ConnectionAndHostStatusUploads) {
  kavo_log_level_set(KAVO_LOG_INFO);
  request::reset();
  ASSERT_EQ(kavo_event_loop_cb(KAVO_EVENT_CONNECTION_UPLOAD, nullptr), 0);
  request_type_t r;
  ASSERT_TRUE(request::recv_for(&r, 0));
  EXPECT_EQ(r.data, R"({"t":"connect","onlineSub":[],"offlineSub":[]})");
  EXPECT_EQ(r.data_type, DATA_TYPE_NEED_PARSE);
  EXPECT_EQ(r.sockinfo.type, SOCKET_CONNECT_TYPE_MQTT);
  test::LogCapture cap;
  const int down = 0;
  EXPECT_EQ(kavo_event_loop_cb(KAVO_EVENT_HOST_STATUS_UPLOAD, const_cast<int*>(&down)), 0);
  EXPECT_TRUE(cap.contains("The mqtt server is disconnected!"));
  EXPECT_FALSE(cap.contains("even_dev_ctrl_publish is ok"));
  EXPECT_EQ(request::queued(), 0u);
}
