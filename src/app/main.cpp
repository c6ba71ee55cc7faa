// kavo-hubd: the hub's central daemon.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "bus/event_broker.h"
#include "core/identity.h"
#include "devices/bus_events.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/startup.h"
#include "core/timer.h"
#include "devices/links.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/config.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace {

void usage() {
  printf(
      "usage: kavo-hubd [--root DIR] [--config FILE]\n"
      "  --root DIR     resolve every system path under DIR (default /)\n"
      "  --config FILE  JSON object of endpoint settings (brokers, Redis, NTP, serial ports)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments take effect in the order given. A flag with no value after it falls through to the
  // unknown-argument branch and exits with 2, and --help exits before anything starts.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      kavo::platform::set_root(argv[++i]);
    } else if (a == "--config" && i + 1 < argc) {
      if (kavo::platform::config_load(argv[++i]) != 0) return 2;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      fprintf(stderr, "kavo-hubd: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // Stdout is unbuffered, so each log line appears at once.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // A write to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  kavo::startup::install_new_handler();
  kavo_time_refresh();  // so lines before the timer service starts carry the time too

  kavo::startup::print_banner();
  uImage_Verify();
  kavo_log_level_set(KAVO_LOG_INFO);
  kavo_flash_init();
  kavo_timer_init();
  kavo_queue_init();
  // Hooks go in before kavo_init starts any service, so the services find their hooks already in
  // place.
  kavo::app::install_hooks();
  kavo::app::log_pending_hooks();
  ota_package_verify();
  redis_checking();
  // The product info is set before the registry copies the host fields from the product getters.
  kavo_dev_info_t info = kavo::identity::defaults();
  product_set_info(&info);
  kavo::registry::set_host_fields(product_get_host_mac_str().c_str(), product_get_mid_str().c_str(),
                                  product_get_LwIP_ip().c_str(), product_get_hid().c_str(), product_get_homeId());
  kavo_mid_config_init();
  socket_connect_start(nullptr, 0);
  kavo_subdev_tcp_server_init();
  server_event_brocker();  // before any service publishes on the bus
  kavo_init();
  // The factory test (and its factory mode) is not built yet: the hub is never
  // in factory mode, so the match state is always published.
  evn_host_match_status_sync();

  // The basic timer runs on its own thread while main waits in join. If that thread cannot start,
  // the process exits with status 0.
  auto timer = kavo::platform::start_thread(
      "basictimer", 0, [](std::stop_token) { kavo_basictimer_create(nullptr); }, false);
  if (!timer.started()) {
    KAVO_LOGW("create kavo_basictimer_create thread failed!!!\n\n");
    exit(0);
  }
  KAVO_LOGI("create kavo_basictimer_create thread success!!!\n");
  KAVO_LOGI("randomkey -> %s\n", product_get_random_key().c_str());
  timer.join();
  // Reached only after the timer thread returns.
  exit(0);
}
