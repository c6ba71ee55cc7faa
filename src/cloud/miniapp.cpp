// Mini-app pushes. The resend state is shared by the request task (which
// starts and cancels a resend) and the timer tick (which repeats it), so it
// lives under one lock; the tick runs its callbacks outside the timer table's
// lock, so stopping the timer from here cannot deadlock.
#include "cloud/miniapp.h"

#include <mutex>

#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "platform/immortal.h"

using namespace kavo;

namespace kavo::miniapp {
namespace {

// Everything here is read and written only under mu. The timer stays -1 until the first resend
// creates it, and reset sets it back to -1 without deleting the timer.
struct State {
  std::mutex mu;
  Hooks hooks;
  kavo_timer_t timer = -1;
  int repeat = 0;
  std::string target;  // the record whose pending text is resent
  // check_id rises by one on each start of either check, so both pushes share one sequence.
  // online_start and check_start hold the index of the last page each check sent.
  int check_id = 0;
  int online_start = 0;
  int check_start = 0;
  std::vector<std::string> failed;  // offline devices of the current check
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// A hook, when set, replaces the event post. Callers hold mu, so a hook that calls this module's
// locking functions would block on the same std::mutex.
int send_once(State& s, const subdev_ref& rec) {
  if (s.hooks.send) return s.hooks.send(rec);
  return event_post(KAVO_EVENT_MINIAPP_RES, event_context(rec));
}

// Each tick while repeat is below kResendLast bumps it and sends once more. The record is looked
// up again by its key, so a removed device is only logged. With the first send in resend_locked
// that makes 1 + 10 = 11 sends. The tick that finds repeat at kResendLast zeroes it and stops the
// timer.
void resend_tick(void*) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  KAVO_LOGI("miniAppRes_repeat is %d\n", s.repeat);
  if (s.repeat < kResendLast) {
    ++s.repeat;
    if (subdev_ref rec = registry::get(s.target.c_str()))
      send_once(s, rec);
    else
      KAVO_LOGW("'%s' is gone, nothing to resend\n", s.target.c_str());
    return;
  }
  s.repeat = 0;
  if (s.timer >= 0) kavo_timer_stop(s.timer);
}

// Called with mu held. Stopping the timer first lets a new text replace any resend in progress.
// The text goes into the record's data field, repeat restarts at 0 and one send goes out at once.
// The timer is then restarted, or created on first use, to drive the further sends.
int resend_locked(State& s, const kavo_subdev_list_t* target, const std::string& text) {
  if (s.timer >= 0) kavo_timer_stop(s.timer);
  // The text must be strictly shorter than KAVO_SUBDEV_DATA_SIZE, so a text of exactly that size
  // is refused too.
  if (text.size() >= KAVO_SUBDEV_DATA_SIZE) {
    KAVO_LOGW("mini app text of %zu bytes does not fit the device data\n", text.size());
    return -1;
  }
  if (!registry::update(target->mac, [&](kavo_subdev_list_t& d) { d.data = text; })) {
    KAVO_LOGW("'%s' device is not exist!\n", target->mac);
    return -1;
  }
  s.target = target->mac;
  s.repeat = 0;
  send_once(s, registry::get(target->mac));
  // An existing timer is reused; a new one is created only when none is known or restarting it
  // fails.
  if (s.timer >= 0 && kavo_timer_start(s.timer) == 0) return 0;
  s.timer = kavo_timer_create("miniApp_resend_timer", resend_tick, kResendMs, nullptr, 1);
  if (s.timer < 0) {
    // A timer of that name may be left from before a reset of this state.
    s.timer = timer::find("miniApp_resend_timer");
    if (s.timer < 0 || kavo_timer_start(s.timer) != 0) {
      KAVO_LOGW("miniApp_resend_timer create fail!\n");
      return -1;
    }
  }
  return 0;
}

// What both checks count: a registered device other than the mini-app, an
// untyped record or the home itself.
bool checked(const subdev_ref& d, const std::string& home) {
  if (!d || d->dev_type == DEV_TYPE_MINIPRO || d->dev_type == DEV_TYPE_NONE) return false;
  if (home == d->mac) {
    KAVO_LOGW("why the subList have host info %s??????\n", d->mac);
    return false;
  }
  return true;
}

// Holds at most n strings from index from, clipped to the vector's end. With 250 entries, from 200
// and n 100, the array holds entries 200 to 249. A from past the end gives an empty array.
cJSON* mac_array(const std::vector<std::string>& macs, size_t from, size_t n) {
  cJSON* a = cJSON_CreateArray();
  for (size_t k = from; k < macs.size() && k < from + n; ++k) cJSON_AddItemToArray(a, cJSON_CreateString(macs[k].c_str()));
  return a;
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(S().mu);
  S().hooks = std::move(h);
}

int repeat() {
  std::lock_guard lk(S().mu);
  return S().repeat;
}

int check_id() {
  std::lock_guard lk(S().mu);
  return S().check_id;
}

void reset() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.timer >= 0) kavo_timer_stop(s.timer);
  // The handle is forgotten but the timer is not deleted, which is why resend_locked falls back to
  // finding the timer by name.
  s.timer = -1;
  s.hooks = {};
  s.repeat = 0;
  s.target.clear();
  s.check_id = 0;
  s.online_start = 0;
  s.check_start = 0;
  s.failed.clear();
}

}  // namespace kavo::miniapp

using namespace kavo::miniapp;

// Null arguments give -2, apart from the -1 of resend_locked. mu is held through the whole setup,
// so no tick runs between storing the text and starting the timer.
int miniApp_retry_response_send(const kavo_subdev_list_t* target, const char* text) {
  if (!target || !text) {
    KAVO_INVALID_ARG(target && text);
    return -2;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  return resend_locked(s, target, text);
}

// Only moves the counter to its end value, so the next tick sends nothing and stops the timer.
void checkRes_send_retry_cansle(void) {
  std::lock_guard lk(S().mu);
  S().repeat = kResendLast;
}

int checkRes_devOnlinePush_send(const kavo_subdev_list_t* target, int index, int start) {
  if (!target) {
    KAVO_INVALID_ARG(target);
    return -2;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  // A start ignores the passed index and begins at 0 under a new check_id. Later calls may repeat
  // a page or move forward, but may not go below the last page's index.
  if (start) {
    ++s.check_id;
    s.online_start = 0;
    index = 0;
  } else if (index < s.online_start) {
    KAVO_LOGW("send device index is error,old:%d,new:%d\n", s.online_start, index);
    return -1;
  }
  const kavo_host_info_t host = product_get_host_list();
  const int cnt = int(host.devCnt);
  // sum is reported as cnt - 1, and an index of cnt - 1 or more is refused. With cnt 5, sum is 4
  // and indexes 0 to 3 are accepted.
  if (index >= cnt - 1) {
    KAVO_LOGI("index_start:%d more than devCnt %d\n", index, cnt);
    return -1;
  }
  s.online_start = index;
  const std::string home = product_get_mac_str();
  std::vector<std::string> on, off;
  // Walks from index until kOnlinePage devices are collected. Skipped records advance i without
  // counting, so one page can span more than 100 list entries.
  for (int i = index; i < cnt && size_t(i) < host.subList.size() && int(on.size() + off.size()) < kOnlinePage; ++i) {
    const subdev_ref& d = host.subList[size_t(i)];
    if (!checked(d, home)) continue;
    (d->online ? on : off).push_back(d->mac);
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "DevOnlinePush");
  cJSON_AddItemToObject(j.get(), "online", mac_array(on, 0, on.size()));
  cJSON_AddItemToObject(j.get(), "offline", mac_array(off, 0, off.size()));
  cJSON_AddNumberToObject(j.get(), "sum", cnt - 1);
  cJSON_AddNumberToObject(j.get(), "i", index);
  return resend_locked(s, target, json_print(j.get(), false));
}

int checkRes_checkResPush_send(const kavo_subdev_list_t* target, int index, int start) {
  if (!target) {
    KAVO_INVALID_ARG(target);
    return -2;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  // A start snapshots the offline devices once, and later pages are cut from that snapshot rather
  // than the live list. Devices that come online mid-check therefore do not shift the page
  // boundaries.
  if (start) {
    ++s.check_id;
    s.check_start = 0;
    index = 0;
    s.failed.clear();
    const kavo_host_info_t host = product_get_host_list();
    const std::string home = product_get_mac_str();
    for (size_t i = 0; i < host.devCnt && i < host.subList.size(); ++i)
      if (checked(host.subList[i], home) && !host.subList[i]->online) s.failed.push_back(host.subList[i]->mac);
  } else if (index < s.check_start) {
    KAVO_LOGW("send device index is error,old:%d,new:%d\n", s.check_start, index);
    return -1;
  }
  const int sum = int(s.failed.size());
  // An empty list is still reported, once, as page 0.
  if (index > 0 && index >= sum) {
    KAVO_LOGI("index_start:%d more than devCnt %d\n", index, sum);
    return -1;
  }
  s.check_start = index;
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "CheckResPush");
  // With 250 failed devices, index 200 gives entries 200 to 249 while sum stays 250.
  cJSON_AddItemToObject(j.get(), "failDev", mac_array(s.failed, size_t(index), kCheckPage));
  cJSON_AddNumberToObject(j.get(), "i", index);
  cJSON_AddNumberToObject(j.get(), "sum", sum);
  cJSON_AddNumberToObject(j.get(), "checkId", s.check_id);
  return resend_locked(s, target, json_print(j.get(), false));
}

int kavo_miniApp_devListPush_send(const kavo_subdev_list_t* target, int isRegisterList, int index,
                                  kavo_subdev_info_list_t* list, int devType) {
  // A negative index gives -2, as does a missing list when the registry list is not asked for.
  if (index < 0 || (!isRegisterList && !list)) {
    KAVO_INVALID_ARG(index >= 0 && (isRegisterList || list));
    return -2;
  }
  int sum;
  cJSON* page;
  if (isRegisterList) {
    const kavo_host_info_t host = product_get_host_list();
    sum = product_subDevList_devType_count(host.subList, int(host.devCnt), devType);
    page = product_devList_subdev_jsonArry_get(&host, index, kDevListPage, devType);
  } else {
    {
      // The list's lock is held only to read the count; the page builder is called without it.
      std::lock_guard lk(list->lock);
      sum = int(list->subdev_count);
    }
    page = product_devList_info_jsonArry_get(list, index, kDevListPage, devType);
  }
  // A null page, as for an index past the end, sends nothing.
  if (!page) {
    KAVO_LOGI("no device from index %d of %d to push\n", index, sum);
    return -1;
  }
  // Ownership of page passes to the package sender.
  return miniApp_devListPush_Package_send(target, index, sum, page);
}

int miniApp_devListPush_Package_send(const kavo_subdev_list_t* target, int index, int sum, cJSON* devList) {
  // Taking devList into a JsonPtr first frees it on every return, including the early one when no
  // target is found.
  JsonPtr list(devList);
  subdev_ref app;
  // app keeps the looked-up record alive while target points into it.
  if (!target) {
    app = registry::get("miniApp");
    if (!app) {
      KAVO_LOGW("miniApp device is not exist!\n");
      return -1;
    }
    target = app.get();
  }
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "devListPush");
  cJSON_AddNumberToObject(j.get(), "i", index);
  cJSON_AddNumberToObject(j.get(), "sum", sum);
  cJSON_AddItemToObject(j.get(), "devList", list ? list.release() : cJSON_CreateArray());
  // This goes through the locking entry point, so this function must not be called with mu held.
  return miniApp_retry_response_send(target, json_print(j.get(), false).c_str());
}
