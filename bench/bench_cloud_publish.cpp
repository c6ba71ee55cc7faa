// The cloud publisher's sustained rate through a real broker, against its
// designed limit of one node per millisecond, and a burst of statuses for
// the same devices collapsing to one pending status per device.
// Run through tests/ns-run: bench_cloud_publish [N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bus/local_mqtt.h"
#include "bus/mqtt_client.h"
#include "cloud/cloud_mqtt.h"
#include "core/identity.h"
#include "core/log.h"
#include "platform/config.h"
#include "platform/runner.h"
#include "support/mosquitto.h"
#include "support/support.h"

using namespace kavo;
using Clock = std::chrono::steady_clock;

// Measures the cloud publisher's sustained rate through a real broker, then how far its pending
// status list grows. It starts a local and a cloud Mosquitto broker, forks a distribution server,
// writes identity and params files into a scratch root, starts the local and cloud MQTT services
// and waits up to 60 s for the cloud session to subscribe. A separate client on the cloud broker
// counts every message under bench/#. n publishes of a 200-byte payload are timed until all arrive
// or 120 s pass, and the rate is printed against 1000 per second. A second loop sends 20000
// statuses over 50 topics and records the largest pending status list seen.
int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 3000;
  log::set_sink([](std::string_view) {});
  test::ScratchRoot root;
  root.write("/data/larovan/data/MACFile.config", "a1b2c3d4e5f60042");
  root.write("/data/larovan/data/kavo_params.json",
             R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"bench","mqttPsw":"benchpass"})");
  platform::RecordingRunner runner;
  runner.on("HWaddr", "A1:B2:C3:D4:E5:F6\n");
  platform::set_runner(&runner);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  product_set_home_key("HomeKey123456789");
  test::Mosquitto local(root.path("/local"), 1883, "bench", "benchpass");
  test::Mosquitto cloud(root.path("/cloud"), 18840, "cloud", "cloudpass");
  if (!local.start() || !cloud.start()) return 1;
  // The child becomes the distribution server on port 18121, fed by the cloud broker on 18840; if
  // execl fails it leaves with _exit(127) instead of running the parent's code.
  pid_t dis = fork();
  if (dis == 0) {
    std::string bin = test::binary_dir() + "/bin/kavo-dist-server";
    execl(bin.c_str(), bin.c_str(), "--port", "18121", "--mqtt-port", "18840", nullptr);
    _exit(127);
  }
  platform::config_set("local_mqtt_uri", local.uri());
  local_mqtt_service();
  product_set_dis_server_info("127.0.0.1", 18121);
  product_set_mac_str("9f8e7d6c5b4a3928");
  service_mqtt();
  // On failure the forked server is killed before returning so it does not outlive the run.
  if (!test::wait_until([] { return cloud::flags().subscribed == 1; }, std::chrono::seconds(60))) {
    fprintf(stderr, "no cloud session\n");
    kill(dis, SIGKILL);
    return 1;
  }
  std::atomic<int> got{0};
  bus::MqttSettings s;
  s.uri = cloud.uri();
  s.user = "cloud";
  s.password = "cloudpass";
  s.clean_session = true;
  bus::MqttClient sub("bench_sub", s, [&](const std::string&, const std::string&) { got++; });
  sub.start_connect();
  sub.wait_connected(5000);
  sub.subscribe_many({"bench/#"}, 1);
  sub.wait_subscribed(5000);

  std::string payload(200, 'p');
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) mqtt_publish_api("bench/control", 1, 0, payload.c_str(), int(payload.size()));
  // The wait's result is not checked: after a timeout the rate uses the count received, so 2400 of
  // 3000 in 4 s gives 600 nodes/s and ratio 0.60.
  test::wait_until([&] { return got.load() >= n; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double rate = got.load() / secs;
  printf("cloud publisher: %d of %d nodes in %.2f s = %.0f nodes/s (designed limit 1000/s): ratio %.2f\n", got.load(),
         n, secs, rate, rate / 1000.0);

  // A burst of 20000 statuses for 50 devices leaves at most one pending per device.
  std::string own = "jsonStatus/9f8e7d6c5b4a3928/";
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string topic = own + "dev" + std::to_string(i % 50);
    mqtt_publish_api(topic.c_str(), 1, 0, payload.c_str(), int(payload.size()));
    // The size is read under the list's own mutex after each publish; topics cycle dev0 to dev49
    // through i % 50.
    std::lock_guard lk(bus::cloud_lists().mu);
    most = std::max(most, bus::cloud_lists().status.size());
  }
  printf("status burst: 20000 statuses for 50 devices, at most %zu pending at any time\n", most);
  kill(dis, SIGKILL);
  waitpid(dis, nullptr, 0);
  // _exit ends the process without destructors or exit handlers, so stdout is flushed first.
  fflush(stdout);
  _exit(0);
}
