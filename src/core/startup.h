#pragma once
// Start-up checks, service wiring and the process-wide helpers every service
// uses to start threads and to end the process.
#include <pthread.h>

#include <functional>

#define KAVO_FIRMWARE_ID "517204093318+QRM52K7V1.108.img"

int kavo_pthread_create_detach(pthread_t* tid, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                               const char* name);
[[noreturn]] void kavo_progress_exit(const char* last_words);
void kavo_reboot(void);
void kavo_set_standby_flag(int flag);
int kavo_get_standby_flag(void);
int uImage_Verify(void);
int ota_package_verify(void);
int redis_checking(void);
// The periodic "scan_timeout" (50 s, event 4098) and "second_timer" (1 s,
// the log clock) of the basic-timer thread.
int scan_period_timer_start(void);
int second_period_timer_start(void);
void* kavo_basictimer_create(void* arg);

namespace kavo::startup {

void install_new_handler();
void print_banner();
// The model-configuration layer installs a pending configuration package
// before the update package is checked.
void set_pending_config_installer(std::function<void()> installer);
bool pending_config_installer_set();
// Where kavo_progress_exit goes (tests replace exit to observe it).
void set_exit_function(void (*fn)(int));

}  // namespace kavo::startup
