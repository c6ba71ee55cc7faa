// A burst of events through mqtt_event_publish (queues + ten publishing
// clients) to a real broker, against one bare Paho async client publishing
// the same burst at QoS 2. Both are timed until a subscriber has every
// message. Prints events per second and the ratio.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bus/local_mqtt.h"
#include "bus/mqtt_client.h"
#include "core/log.h"
#include "platform/config.h"
#include "support/mosquitto.h"
#include "support/support.h"

using namespace kavo;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  int port = 18830 + getpid() % 1000;
  test::ScratchRoot root;
  test::Mosquitto broker(root.path("/broker"), port, "bench", "benchpass");
  if (!broker.start()) {
    fprintf(stderr, "mosquitto did not start\n");
    return 1;
  }
  log::set_sink([](std::string_view) {});
  root.write("/data/larovan/data/kavo_params.json",
             R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"bench","mqttPsw":"benchpass"})");
  platform::config_set("local_mqtt_uri", broker.uri());
  local_mqtt_service();
  test::wait_until([] { return bus::publishers_connected() == 10; }, std::chrono::seconds(30));

  std::atomic<int> got_pool{0}, got_bare{0};
  local_sub_topic_3("bench_sub", {"bench/pool", "bench/bare"}, 2, [&](const char* t, const char*) {
    (std::string(t) == "bench/pool" ? got_pool : got_bare)++;
  });
  // Same-length neighbours cost each publishing client a 50 ms pause (the
  // hub's own rule); "same" measures that case, the default varies lengths.
  bool same = argc > 2 && std::string(argv[2]) == "same";
  auto payload_of = [same](int i) { return std::string(same ? 200 : 100 + i % 97, 'p'); };

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) mqtt_event_publish("bench/pool", payload_of(i).c_str(), 0, 0);
  test::wait_until([&] { return got_pool.load() >= n; }, std::chrono::seconds(120));
  double pool_s = std::chrono::duration<double>(Clock::now() - t0).count();

  bus::MqttSettings st;
  st.uri = broker.uri();
  st.user = "bench";
  st.password = "benchpass";
  bus::MqttClient bare("bench_bare", st);
  bare.start_connect();
  bare.wait_connected(10000);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    bare.publish("bench/bare", payload_of(i), 2, false, 3000);
  }
  test::wait_until([&] { return got_bare.load() >= n; }, std::chrono::seconds(120));
  double bare_s = std::chrono::duration<double>(Clock::now() - t0).count();

  printf("events: %d (%s payload lengths)\n", n, same ? "equal" : "varied");
  printf("pool  (mqtt_event_publish, 10 clients): %.0f events/s (%d received)\n", n / pool_s, got_pool.load());
  printf("bare  (one Paho client, QoS 2, waited): %.0f events/s (%d received)\n", n / bare_s, got_bare.load());
  printf("ratio pool / bare events per second: %.2f\n", (n / pool_s) / (n / bare_s));
  fflush(stdout);
  _exit(0);
}
