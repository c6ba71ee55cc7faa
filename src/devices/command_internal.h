#pragma once
// Shared by the files of the command path only.
#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "devices/command_path.h"

namespace kavo::command::detail {

// A detached service thread that can be asked to stop and waited for, so a
// test can start the service again. Lives in process-wide state.
class Service {
 public:
  // False when it already runs or the thread could not be started.
  bool start(const char* name, size_t stack_bytes, std::function<void(std::stop_token)> fn);
  bool running();
  // Asks the thread to stop and waits (bounded) until it has returned.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::stop_source stop_{std::nostopstate};
};

constexpr size_t kServiceStack = 128 * 1024;

// The hooks, each called or named as not built yet in one log line.
int scene_broadcast(uint32_t scene_id);
int device_all_ctrl(uint32_t room, int oper, int dev_type, int lum, int color_temp, int percent);
int web_backup_restore(const cJSON* opt, const cJSON* p);
int host_status_upload();

// The stored status object of a record: the one under "jsonStatus" when
// present, else the whole text. Null when the text is not a JSON object.
const cJSON* status_object(const cJSON* root);

// Per file: stop the threads and forget the state (reset()).
void reset_queue();
void reset_self_check();
void reset_monitor();
void reset_upload();

}  // namespace kavo::command::detail
