#pragma once
// Device timers run by the hub itself: the timer list with its per-device and
// per-switch limits, the day mask and next-run arithmetic in the hub's time
// base (epoch + 8 h, broken down as local time), the check pass that sends
// each due command down the command path, the retained "Timedat" copy, and
// the scheduled restart and run-time record kept beside them.
#include <cjson/cJSON.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/registry.h"

typedef enum {
  SINGLE = 0,
  SUNDAY = 1,
  MONDAY = 2,
  TUESDAY = 4,
  WEDNESDAY = 8,
  THURSDAY = 16,
  FRIDAY = 32,
  SATURDAY = 64,
  EVERYDAY = 127,
  WORKDAY = 31,
  PDAY_MAX = 128,
} timer_valid_pday_t;

typedef struct {
  int pday;  // day mask, bit n = weekday n (0 Sunday); 0 runs once
  int hour;
  int min;
} kavo_date_t;

typedef struct timer_node_s {
  int timer_id;
  kavo_date_t date_config;
  struct tm date_actived;      // carried, never read
  struct tm date_active_next;  // the next run
  int enable;
  std::string cmd;  // the action, compact JSON with "opt" and "p"
  int64_t next_minute;  // date_active_next as a minute count (the pass compares it)
} timer_node_t;

typedef struct timer_multi_node_s {
  char switch_name[64];
  int node_count;
  int timers_max;
  std::vector<timer_node_t> node;
} timer_multi_node_t;

typedef struct dev_timer_s {
  char mac[17];
  int timer_count;  // every timer of the device
  int timers_max;
  char isMultiSwitchNode;
  std::vector<timer_node_t> node;               // plain devices
  std::vector<timer_multi_node_t> multi_node;   // central controllers, by switch
} dev_timer_t;

// A timer of the retained copy whose device is not registered yet.
struct timer_held_t {
  std::string mac;
  int tid, pday, hour, min, enable;
  std::string cmd;
};

struct timer_app_list_t {
  std::mutex oper_lock;  // every change and every check pass
  int dev_timer_count = 0;
  std::vector<dev_timer_t> dev_timer_list;
  std::vector<timer_held_t> held;  // added once their devices register
};

// Results: 0 success, -1 bad arguments or not found, -2 id already present, -3 limit reached.
std::unique_ptr<timer_node_t> timer_node_create(int tid, int pday, int hour, int min, int enable, const char* action);
int timer_node_Add(timer_app_list_t* list, std::unique_ptr<timer_node_t> node, const char* mac, int isMultiSwitch,
                   int timers_max);
int timer_node_Modify(timer_app_list_t* list, const char* mac, int tid, int pday, int hour, int min, int enable,
                      const char* action, int isMultiSwitch);
int timer_app_delete(timer_app_list_t* list, const char* mac, int tid, int isMultiSwitch);
// Every timer of the device goes (its entry stays); the new list is posted as event 4115.
int kavo_timer_app_empty(const char* mac);
int kavo_timer_max_quantity_get(const char* mid);
// {"t":"Timedat","list":[...]}, or "" when the list has no device entries.
std::string timer_app_list_get_Timedat(timer_app_list_t* list);
int timer_execute_time_refresh_all(timer_app_list_t* list);
// One check pass at the current time: runs what is due; the number run.
int timer_node_refresh(timer_app_list_t* list);
// Next run of one timer from now, and after it has run at now.
void timer_execute_time_set(timer_node_t* node, time_t now);
void timer_executed_time_update(timer_node_t* node, time_t now);

// Start-up row 4: the timer thread, woken every 20 s by a named timer.
int server_timer_app(void);
// Start-up row 19: the scheduled restart and the run-time record.
int app_info_server(void);
long get_host_run_minutes(void);

namespace kavo::timers {

// The process-wide list.
timer_app_list_t& app_list();

// The switch a central controller's action addresses: the compact "opt" text
// from the first "Sw" to the next "," or "]" (63 characters at most); "" when none.
std::string switch_name_of(const char* action);

// The retained copy, item by item: an item naming a registered device is
// added within its model's limit, one naming a device not registered yet is
// held until it registers. -1 for an item that is not a well-formed timer.
int restore_item(const kavo_subdev_list_t& dev, const cJSON* item);
int hold_item(const cJSON* item);
// Adds the held timers whose devices have registered since; the number added.
int resolve_held(timer_app_list_t* list);
int device_entries();
// Check passes run by the timer thread so far (counters, tests).
uint64_t pass_count();

// What the restart and run-time record ask of services not in this layer.
struct Hooks {
  std::function<int()> backup_state;                                      // 2 while a backup runs
  std::function<void(time_t t, int is_start)> host_run_time_set;          // the hub's start time
  std::function<void(int wday, int hour, int min)> backup_upload_slot;    // the periodic upload slot
  std::function<void(time_t start)> cloud_backup_time_refresh;            // from the start time
  std::function<void()> host_status_timers_start;                         // the hub status timers
  std::function<void()> home_hub_status_start;                            // the home-hub MQTT status
};
void set_hooks(Hooks h);
Hooks hooks();

// One step of the scheduled restart at now: 1 when it rebooted the hub, else
// 0; *sleep_ms is the pause before the next step.
int restart_step(time_t now, int64_t* sleep_ms);
// The run-time record once the clock is calibrated: minutes counted before it.
void record_start_time(time_t now, long minutes);

// Empties the list and the held timers, forgets the hooks and the minutes (tests).
void reset();

}  // namespace kavo::timers
