/*
 * Schedules the delayed online and status syncs, steps the series that ends a device-list sync,
 * and sends the default on/off scene. A sync_delay call stores the family and creates or restarts
 * its timer; fire then posts that timer's event with the family. S().mu guards the shared state
 * and arm_mu only the timer ids, which the timer callback never takes.
 */
#include "devices/device_sync.h"

#include <mutex>
#include <string>

#include "bus/publish.h"
#include "core/events.h"
#include "core/log.h"
#include "core/timer.h"
#include "devices/command_path.h"
#include "model/registry.h"
#include "platform/immortal.h"

using namespace kavo;

namespace kavo::devsync {
namespace {

// id is -1 until the timer is first created; type is the family of the latest arm, read when the
// timer fires.
struct SyncTimer {
  const char* name;
  kavo_event_t event;
  kavo_timer_t id = -1;
  int type = 0;
};

struct State {
  std::mutex mu;
  SyncTimer online{"t_dev_online_check", KAVO_EVENT_ONLINE_SYNC_AGAIN};
  SyncTimer status{"t_dev_status_check", KAVO_EVENT_STATUS_SYNC_AGAIN};
  bool can_marked = false, rs485_marked = false;
  // Steps of the current sync-done series; 0 means the next step starts a new one.
  int repeat = 0;
  std::function<void()> fastcon_refresh;
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

void fire(void* ctx) {
  auto* t = static_cast<SyncTimer*>(ctx);
  int type;
  {
    std::lock_guard lk(S().mu);
    type = t->type;
  }
  event_post(t->event, event_context(type));
}

// Guards the timer ids; never taken by the timer callback, so the timer
// table can be called under it.
std::mutex arm_mu;

// The type is stored first, so a timer already running fires with the new family; restarting
// pushes the firing back instead of adding one, and a failed create leaves id at -1 so the next
// call retries.
int arm(SyncTimer& t, int ms, int type) {
  {
    std::lock_guard lk(S().mu);
    t.type = type;
  }
  std::lock_guard lk(arm_mu);
  if (t.id < 0) {
    t.id = kavo_timer_create(t.name, fire, ms, &t, 0);
    if (t.id < 0) {
      KAVO_LOGW("%s timer create fail!\n", t.name);
      return -1;
    }
  } else {
    kavo_timer_stop(t.id);
    kavo_timer_change(t.id, ms);
  }
  return kavo_timer_start(t.id);
}

// The CAN and RS485 group publishes to both buses and returns the RS485 result; other families
// above DEV_TYPE_MJGATEWAY publish nothing and return 0.
int check_type(int type, const char* cols) {
  if (type == DEV_TYPE_GROUP_CAN_485) {
    uds_subdev_status_check_publish(DEV_TYPE_CAN, cols, "0");
    return uds_subdev_status_check_publish(DEV_TYPE_485, cols, "0");
  }
  if (type > DEV_TYPE_MJGATEWAY) return 0;
  return uds_subdev_status_check_publish(type, cols, "0");
}

// E.g. word 1 with scene, short form and v 1 gives {"t":"cmd","sceneId":1,"opt":["Pow"],"p":[1]};
// the full form puts v in all three power fields.
std::string cmd_text(uint32_t word, bool with_scene, bool full, int v) {
  std::string s = R"({"t":"cmd",)";
  if (with_scene) s += "\"sceneId\":" + std::to_string(word) + ",";
  if (full) {
    std::string n = std::to_string(v);
    s += R"("opt":["Pow","WPow","FPow"],"p":[)" + n + "," + n + "," + n + "]}";
  } else {
    s += R"("opt":["Pow"],"p":[)" + std::to_string(v) + "]}";
  }
  return s;
}

void to_every(dev_type_t type, const std::string& cmd) {
  int i = 0;
  while (subdev_ref d = product_get_dev_by_type(&i, type)) product_subdev_ctrl_handle(d.get(), cmd.c_str(), int(cmd.size()));
}

}  // namespace

int status_sync_again(int type) { return check_type(type, "status"); }

// A status check of the same family follows five seconds later.
int online_sync_again(int type) {
  int rc = check_type(type, "online");
  sub_dev_status_sync_delay(5000, type);
  return rc;
}

void mark_bus(int type) {
  std::lock_guard lk(S().mu);
  if (type == DEV_TYPE_CAN) S().can_marked = true;
  if (type == DEV_TYPE_485) S().rs485_marked = true;
}

// Only the first step of a series does work: it takes and clears the marks, calls the refresh
// outside the lock and schedules one status sync for the marked buses. Steps one to nine return
// true; the tenth resets repeat and returns false.
bool sync_done_step() {
  bool first, can = false, rs485 = false;
  std::function<void()> refresh;
  {
    std::lock_guard lk(S().mu);
    first = S().repeat == 0;
    if (first) {
      can = S().can_marked;
      rs485 = S().rs485_marked;
      S().can_marked = S().rs485_marked = false;
      refresh = S().fastcon_refresh;
    }
  }
  if (first) {
    if (refresh) refresh();
    else KAVO_LOGI("mesh lists: the mesh service is not built yet\n");
    event_room_set_delay_publish(nullptr, 1);
    event_subDevList_publish("upgrade", nullptr, 1);
    if (can && rs485) sub_dev_status_sync_delay(5000, DEV_TYPE_GROUP_CAN_485);
    else if (can) sub_dev_status_sync_delay(5000, DEV_TYPE_CAN);
    else if (rs485) sub_dev_status_sync_delay(5000, DEV_TYPE_485);
  }
  std::lock_guard lk(S().mu);
  if (++S().repeat > 9) {
    S().repeat = 0;
    return false;
  }
  return true;
}

int default_scene(uint32_t word) {
  // E.g. 0x030001 is action 1, class 0, room 3: switch room 3 on.
  uint32_t action = word & 0xff, cls = (word >> 8) & 0xff, room = (word >> 16) & 0xff;
  if (cls != 0) {
    KAVO_LOGW("classId control\n");
    return -1;
  }
  int v;
  if (action == 1) v = 1;
  else if (action == 2) v = 0;
  else {
    KAVO_LOGW("sceneId is err, %d!\n", int(word));
    return -1;
  }
  const std::string shortc = cmd_text(word, room == 0, false, v), full = cmd_text(word, false, true, v);
  // Room 0 is the whole house; Wi-Fi and gateway devices are sent the command one by one.
  if (room == 0) {
    subdev_ctrl_batch_by_type(DEV_TYPE_CAN, full.c_str());
    subdev_ctrl_batch_by_type(DEV_TYPE_485, shortc.c_str());
    for (dev_type_t t : {DEV_TYPE_WIFI, DEV_TYPE_OPGATEWAY, DEV_TYPE_MJGATEWAY}) to_every(t, shortc);
    return 0;
  }
  // The word carries the room's short number; records keep the room's id.
  uint32_t id = product_get_roomId_form_rooomlist(uint8_t(room));
  // A number missing from the room list is used as the id itself.
  if (id == 0) id = room;
  for (int t : {DEV_TYPE_485, DEV_TYPE_WIFI, DEV_TYPE_OPDEV, DEV_TYPE_MJGATEWAY})
    subdev_ctrl_batch_by_roomid_devType(id, t, shortc.c_str());
  subdev_ctrl_batch_by_roomid_devType(id, DEV_TYPE_CAN, full.c_str());
  return 0;
}

void set_fastcon_refresh(std::function<void()> fn) {
  std::lock_guard lk(S().mu);
  S().fastcon_refresh = std::move(fn);
}

bool fastcon_refresh_set() {
  std::lock_guard lk(S().mu);
  return bool(S().fastcon_refresh);
}

// Ids are cleared under arm_mu so the next arm creates new timers; the mesh refresh callback stays
// set.
void reset() {
  {
    std::lock_guard lk(arm_mu);
    for (SyncTimer* t : {&S().online, &S().status})
      if (t->id >= 0) {
        kavo_timer_t id = t->id;
        t->id = -1;
        kavo_timer_delete(&id);
      }
  }
  std::lock_guard lk(S().mu);
  S().can_marked = S().rs485_marked = false;
  S().repeat = 0;
}

}  // namespace kavo::devsync

int sub_dev_online_sync_delay(int ms, int type) { return kavo::devsync::arm(kavo::devsync::S().online, ms, type); }
int sub_dev_status_sync_delay(int ms, int type) { return kavo::devsync::arm(kavo::devsync::S().status, ms, type); }
