// kavo_init's start order. A row without a function is a service that is not
// built yet; it is named once at start so nobody mistakes it for a failure.
#include <string>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
#include "bus/redis_push.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/net_monitor.h"
#include "cloud/request_task.h"
#include "core/log.h"
#include "devices/command_path.h"
#include "devices/links.h"
#include "devices/timers.h"
#include "fastcon/fastcon.h"

namespace kavo::app {

namespace {
// Adapts server_log_module to the int(void) shape of a step and always reports 0.
int log_module_start() {
  server_log_module();
  return 0;
}
}  // namespace

const std::vector<ServiceStep>& service_steps() {
  // Built once on the first call. The vector's order, not the step numbers, is the run order.
  static const std::vector<ServiceStep> steps = {
      {1, "local_mqtt_service", local_mqtt_service},
      {2, "server_log_module", log_module_start},
      {3, "kavo_sd_service_init", nullptr},
      {4, "server_timer_app", server_timer_app},
      {5, "kavo_uds_init", kavo_uds_init},
      {6, "server_key", nullptr},
      {7, "server_leds", nullptr},
      {8, "bincmd_retry_thread", bincmd_retry_thread},
      {9, "kavo_socket_handle", kavo_socket_handle},
      {10, "device_handle_create", device_handle_create},
      {11, "service_mqtt", service_mqtt},
      {12, "kavo_so_refresh_server", nullptr},
      {13, "kavo_local_mqtt_sub", kavo_local_mqtt_sub},
      {14, "net_monitor_server", net_monitor_server},
      {15, "fastcon_thread_main_init", fastcon_thread_main_init},
      {16, "local_device_monitor_thread", local_device_monitor_thread},
      {17, "http_so_and_host_pthread", nullptr},
      {18, "backup_service_func", nullptr},
      {19, "app_info_server", app_info_server},
      {20, "false_status_push_thread", false_status_push_thread},
      {21, "kavo_combo_server", nullptr},
  };
  return steps;
}

}  // namespace kavo::app

// Steps run in table order whatever the earlier results, and each built step overwrites rc. The
// return is therefore that of the last built step, false_status_push_thread (step 20), or 0 when
// no step is built.
int kavo_init(void) {
  int rc = 0;
  std::string missing;
  for (const auto& step : kavo::app::service_steps()) {
    if (step.start) {
      rc = step.start();
    } else {
      // Names are joined with ", ", giving a line such as "kavo_sd_service_init, server_key,
      // server_leds".
      missing += missing.empty() ? "" : ", ";
      missing += step.name;
    }
  }
  // Logged once per call, and only when at least one step has no function.
  if (!missing.empty()) KAVO_LOGI("services not built yet: %s\n", missing.c_str());
  return rc;
}
