// Fatal paths end the running daemon with their own exit status, not with an
// abort from objects torn down under live threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

TEST(DaemonExit, EventBusPublisherGivesUpWithStatusOne) {
  test::Sandbox sb;
  sb.init();
  // No broker: a start script that is not executable is kept but not run.
  chmod((sb.dir() + "/start.d/10-event-broker").c_str(), 0644);
  // The tries keep their number; only their pause is shortened.
  sb.write("/etc/kavo-test.json", "{\"event_broker_retry_ms\": 40}");
  sb.start("--config " + sb.root_path("/etc/kavo-test.json"));
  ASSERT_TRUE(test::wait_until([&] { return sb.output().find("randomkey -> ") != std::string::npos; }, 20s))
      << sb.output();
  // 21 failed connections, each five tries apart and a pause.
  int st = sb.wait_exit(60s);
  std::string out = sb.output();
  ASSERT_NE(st, -1) << "still running after the give-up time";
  std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << "\n" << tail;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(out.find("uds_client_build create failed more than 20 times, exit"), std::string::npos);
  EXPECT_NE(out.find("device_handle_create is success!"), std::string::npos) << "the services were running";
}
