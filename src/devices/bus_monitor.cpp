// The line-bus monitor (CAN and RS485 health on the bus as "cannet" and
// "485net") and the bulk status upload of every online device.
#include <cstring>
#include <string>
#include <vector>

#include "bus/publish.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "devices/command_internal.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::command {
namespace {

// The values index kStatusText, so the order of both must stay the same.
enum BusStatus { kIdle = 0, kNormal = 1, kFault = 2, kUnpair = 3 };
const char* const kStatusText[] = {"idle", "normal", "fault", "unpair"};

struct Bus {
  // This is the state last sent on the bus for this line bus.
  BusStatus published = kIdle;
  int faults_seen = 0;  // fault checks since the last publication
};

struct Monitor {
  Bus can, rs485;  // touched by the monitor thread only
  detail::Service thread;
};

Monitor& M() {
  static platform::Immortal<Monitor> m;
  return m.get();
}

bool on_can(dev_type_t t) { return t == DEV_TYPE_CAN; }
// MJGATEWAY devices count toward the 485 bus.
bool on_485(dev_type_t t) { return t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY; }

// A device a bus process reports that the registry does not know.
bool has_unregistered(kavo_subdev_info_list_t* list) {
  // The macs are copied under the list lock and looked up only after it is released, so no
  // registry call runs under that lock; the index is bounded by both subdev_count and the vector
  // size.
  if (!list) return false;
  std::vector<std::string> macs;
  {
    std::lock_guard lk(list->lock);
    for (uint32_t i = 0; i < list->subdev_count && i < list->subdev_info.size(); ++i)
      if (auto& e = list->subdev_info[i]) macs.emplace_back(e->mac);
  }
  for (auto& mac : macs)
    if (!registry::get(mac.c_str())) return true;
  return false;
}

// Precedence is unregistered, then empty, then online: an unknown device gives unpair even with a
// count of 0, count 3 with 2 offline gives normal, and count 3 with 3 offline gives fault.
BusStatus status_of(uint32_t count, uint32_t offline, bool unregistered) {
  if (unregistered) return kUnpair;
  if (count == 0) return kIdle;
  return offline < count ? kNormal : kFault;
}

// Publishes a change; a fault only once it was seen on two checks.
void settle(Bus& bus, BusStatus now, const char* col, bool is_can) {
  // A check equal to the published state returns before faults_seen is touched, so the count
  // carries over: with normal published, fault, normal, fault publishes on the second fault.
  if (now == bus.published) return;
  if (now == kFault && ++bus.faults_seen < 2) {
    if (is_can)
      KAVO_LOGI("can bus fault need to confirm again!\n");
    else
      KAVO_LOGI("485 bus fault need to confirm again!\n");
    return;
  }
  bus.published = now;
  bus.faults_seen = 0;
  event_host_publish(col, kStatusText[now], 0);
}

void check(Monitor& m) {
  kavo_host_info_t host = product_get_host_list();
  uint32_t off_can = 0, off_485 = 0;
  // Offline devices are counted from the main device list by family, while the linking lists only
  // decide unpair.
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    const subdev_ref& d = host.subList[i];
    if (!d || d->online) continue;
    if (on_can(d->dev_type)) ++off_can;
    if (on_485(d->dev_type)) ++off_485;
  }
  BusStatus can = status_of(host.canCnt, off_can, has_unregistered(host.list_can_linking));
  KAVO_LOGI("canCnt:%d ;  offcanCnt:%d ; status :%d\n", int(host.canCnt), int(off_can), int(can));
  settle(m.can, can, "cannet", true);
  BusStatus rs = status_of(host.d485Cnt, off_485, has_unregistered(host.list_485_linking));
  KAVO_LOGI("485Cnt:%d ;  off485Cnt:%d ;   status:%d;\n", int(host.d485Cnt), int(off_485), int(rs));
  settle(m.rs485, rs, "485net", false);
}

// Both buses start at idle and idle is published for both, so the published state matches Bus{};
// checks start after monitor_first_ms and then repeat every monitor_period_ms until a stop is
// requested during a sleep.
void monitor(std::stop_token stop) {
  auto& m = M();
  m.can = Bus{};
  m.rs485 = Bus{};
  event_host_publish("cannet", kStatusText[kIdle], 0);
  event_host_publish("485net", kStatusText[kIdle], 0);
  const Timing t = timing();
  if (!platform::sleep_unless_stopped(stop, t.monitor_first_ms)) return;
  do {
    check(m);
  } while (platform::sleep_unless_stopped(stop, t.monitor_period_ms));
}

struct Upload {
  detail::Service thread;
};

Upload& U() {
  static platform::Immortal<Upload> u;
  return u.get();
}

void upload(std::stop_token stop) {
  // The host list is copied once, so devices added during the upload are not visited.
  kavo_host_info_t host = product_get_host_list();
  const std::string home = product_get_mac_str(), hub = product_get_host_mac_str();
  const int64_t gap = timing().upload_gap_ms;
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    const subdev_ref& d = host.subList[i];
    // Entries that are null, MINIPRO or NONE are skipped, as are the home and hub macs themselves
    // and every offline device.
    if (!d || d->dev_type == DEV_TYPE_MINIPRO || d->dev_type == DEV_TYPE_NONE || home == d->mac || hub == d->mac)
      continue;
    if (!d->online) continue;
    event_post(KAVO_EVENT_JSON_STATUS_MQTT, event_context(d));
    // Each posted status is followed by upload_gap_ms of pause, and a stop request during that
    // pause ends the upload.
    if (!platform::sleep_unless_stopped(stop, gap)) return;
  }
}

}  // namespace

namespace detail {

// The Bus states are not cleared here; monitor clears them when it starts again.
void reset_monitor() { M().thread.stop(); }
void reset_upload() { U().thread.stop(); }

}  // namespace detail
}  // namespace kavo::command

using namespace kavo::command;

int local_device_monitor_thread(void) {
  // A second start while the monitor runs fails and returns -1.
  if (!M().thread.start("local_device_monitor", detail::kServiceStack, monitor)) {
    KAVO_LOGW("create %s thread failed!!!\n\n", "local_device_monitor");
    return -1;
  }
  return 0;
}

int mqtt_upload_all_devices_status_thread(void) {
  if (!U().thread.start("mqtt_upload_all_devices_status", detail::kServiceStack, upload)) {
    KAVO_LOGW("the tid is exiting!!!return\n");
    return -1;
  }
  return 0;
}
