#pragma once
// The hub's own status records for the cloud: the hub's record and the home
// host's, published as status messages on the local broker (the status
// bridge takes them up), on event 4105 and from the refresh thread.
#include <cstdint>
#include <functional>
#include <string>

// Posts event 4105 with the upload mode (records only, no bulk upload).
int kavo_host_status_upload_mqtt(void);
// Event 4105: state 0 stops; 2 also uploads the LAN connection state and
// every device's status; any non-zero state publishes both records.
int kavo_send_hoststatus_to_mqtt(const int* state);
int update_host_mqtt_status(int download, const char* addFileId);
int update_homeHost_mqtt_status(void);
// The refresh thread (10 s until the first status was sent, then 30 s).
int update_host_jsonstatus_timer_pthread(void);

namespace kavo::host_status {

// The hub's run information as the records carry it.
struct RunInfo {
  std::string ipv4;
  std::string soVer;
  int can = 0;
  int unit = 0;
  int net = 0;
  int systemStatus = 1;
};

// What the records ask of the run-information service; empty hooks give the
// identity record's address and network state and nothing else.
struct Hooks {
  std::function<void()> run_info_refresh;
  std::function<bool()> run_info_changed;  // true (and refreshed) when it changed
  std::function<RunInfo()> run_info;
};
void set_hooks(Hooks h);
Hooks hooks();

// The {"opt":[...],"p":[...]} text of each record.
std::string host_record(int download, const char* addFileId);
std::string home_host_record();

bool first_sent();
// The refresh thread's periods (tests shorten them).
void set_refresh_periods(int64_t before_first_ms, int64_t after_ms);
// Passes of the refresh thread so far.
uint64_t refresh_passes();
// Stops the refresh thread and forgets the mark and the hooks (tests).
void reset();

}  // namespace kavo::host_status
