/*
 * Start-up checks and process-wide helpers. It prints the banner, starts detached service threads,
 * ends or reboots the process and keeps the standby flag. Before services start it can apply a
 * kernel image update, verify the OTA package checksum and repair the redis AOF file.
 * ota_package_verify first runs the pending-configuration installer registered through
 * set_pending_config_installer, copied under the Hooks mutex. kavo_basictimer_create is a thread
 * body that arms the scan, second and watchdog timers and then sleeps forever.
 */
#include "core/startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/event_loop.h"
#include "core/events.h"
#include "core/files.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/thread.h"

using kavo::platform::shell_quote;

namespace kavo::startup {
namespace {

std::atomic<int> g_standby{0};
// Atomic so set_exit_function and kavo_progress_exit may run on different threads. A null
// replacement restores ::exit.
std::atomic<void (*)(int)> g_exit{&::exit};

struct Hooks {
  std::mutex mu;
  std::function<void()> pending_config;
};

Hooks& hooks() {
  static platform::Immortal<Hooks> h;
  return h.get();
}

// True only when the command produced output containing needle. out receives that output, or ""
// when there was none.
bool run_contains(const std::string& cmd, const char* needle, std::string* out = nullptr) {
  auto r = kavo_executeCommand(cmd.c_str());
  if (out) *out = r.value_or("");
  return r && r->find(needle) != std::string::npos;
}

void scan_timer_cb(void*) { kavo_event_loop_send(KAVO_EVENT_SCAN, nullptr); }
void second_timer_cb(void*) { kavo_time_refresh(); }
// Runs every 10 s from kavo_basictimer_create. Each run writes 1 into the heartbeat file.
void wdt_timer_cb(void*) {
  std::string cmd = "echo 1 > " + shell_quote(kavo_path("/data/larovan/SoftWDT/kavo_hc_zelta.hb"));
  platform::runner().run(cmd);
  KAVO_LOGI("feed watchdog\n");
}

}  // namespace

void print_banner() {
  log::raw("\n\n");
  log::raw("  ##   ##     ###     ##     ##   #######       ##   ##  ##   ##  #######  \n");
  log::raw("  ##  ##     ## ##    ##     ##  ##     ##      ##   ##  ##   ##  ##    ## \n");
  log::raw("  ## ##     ##   ##   ##     ##  ##     ##      ##   ##  ##   ##  ##    ## \n");
  log::raw("  ####     ##     ##  ##     ##  ##     ##      #######  ##   ##  #######  \n");
  log::raw("  ## ##    #########   ##   ##   ##     ##      ##   ##  ##   ##  ##    ## \n");
  log::raw("  ##  ##   ##     ##    ## ##    ##     ##      ##   ##  ##   ##  ##    ## \n");
  log::raw("  ##   ##  ##     ##     ###      #######       ##   ##   #####   #######  \n");
  log::raw("                                                                           \n");
  log::raw("----------------------%s---------------------\n\n", KAVO_FIRMWARE_ID);
}

void set_pending_config_installer(std::function<void()> installer) {
  std::lock_guard lk(hooks().mu);
  hooks().pending_config = std::move(installer);
}

bool pending_config_installer_set() {
  std::lock_guard lk(hooks().mu);
  return bool(hooks().pending_config);
}

void set_exit_function(void (*fn)(int)) { g_exit = fn ? fn : &::exit; }

}  // namespace kavo::startup

using namespace kavo;

// Of attr only a non-zero stack size is used; any other attribute is ignored. On failure it
// returns the error from start_thread and leaves tid unchanged.
int kavo_pthread_create_detach(pthread_t* tid, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                               const char* name) {
  const char* shown = name ? name : "";
  // Service threads are shallow; a bounded stack keeps forty of them small.
  // A caller's attributes keep their own stack size.
  size_t stack = platform::kDefaultStackBytes;
  size_t given = 0;
  if (attr && pthread_attr_getstacksize(attr, &given) == 0 && given > 0) stack = given;
  auto t = platform::start_thread(shown, stack, [start, arg](std::stop_token) { start(arg); }, true);
  if (!t.started()) {
    KAVO_LOGW("create %s thread failed!!!\n\n", shown);
    return t.error();
  }
  if (tid) *tid = t.native_handle();
  KAVO_LOGI("create %s thread success,pid is [%ld]\n", shown, long(t.native_handle()));
  return 0;
}

void kavo_progress_exit(const char* last_words) {
  KAVO_LOGW(">>>>>>>>>%s<<<<<<<<<<<<\n", last_words ? last_words : "");
  startup::g_exit.load()(1);
  ::_exit(1);  // a replaced exit function that returns still ends here
}

// The 8 s pause after sync comes before the reboot command runs.
void kavo_reboot(void) {
  platform::runner().run("sync");
  platform::sleep_ms(8000);
  platform::runner().run("reboot");
}

void kavo_set_standby_flag(int flag) { startup::g_standby = flag; }
int kavo_get_standby_flag(void) { return startup::g_standby.load(); }

// Always returns 0. An update reboots the device after moving the image and waiting 30 s. A
// missing or short checksum output leaves the new image in place for the next start.
int uImage_Verify(void) {
  const std::string img = kavo_path("/data/larovan/uImage");
  const std::string boot_dir = kavo_path("/run/media/mmcblk1p1/");
  const std::string boot_img = kavo_path("/run/media/mmcblk1p1/uImage");
  if (!files::exists(img)) return 0;
  log::raw("Have uImage in /data/larovan,need to update it!!!!!!!!!!!!!!");
  auto new_sum = kavo_executeCommand(("md5sum " + shell_quote(img)).c_str());
  auto old_sum = kavo_executeCommand(("md5sum " + shell_quote(boot_img)).c_str());
  log::raw("%s md5sum is %s\n", img.c_str(), new_sum ? new_sum->c_str() : "");
  log::raw("%s md5sum is %s\n", boot_img.c_str(), old_sum ? old_sum->c_str() : "");
  if (!new_sum || !old_sum || new_sum->size() < 32 || old_sum->size() < 32) return 0;
  // Compares the first 32 characters of each md5sum output, which is the hex digest, so the
  // differing file paths that follow do not matter.
  if (new_sum->compare(0, 32, *old_sum, 0, 32) != 0) {
    log::raw("different uImage update it ");
    platform::runner().run("mv " + shell_quote(img) + " " + shell_quote(boot_dir));
    platform::runner().run("sync");
    for (int left = 30; left > 0; --left) {
      log::raw(" %d seconds  left on the sync done !\n", left);
      platform::sleep_ms(1000);
    }
    platform::runner().run("reboot");
  } else {
    log::raw("uImage is same ,delete it!");
    platform::runner().run("rm " + shell_quote(img));
  }
  return 0;
}

// Returns 0 only when the package and its .md5 file exist and md5sum -c reports OK. A package
// without a checksum file is deleted, and a mismatch deletes both files.
int ota_package_verify(void) {
  {
    std::function<void()> hook;
    {
      std::lock_guard lk(startup::hooks().mu);
      // The hook is copied under the lock and called after it is released, so the installer may
      // call set_pending_config_installer without deadlocking.
      hook = startup::hooks().pending_config;
    }
    if (hook) hook();
  }
  const std::string dir = kavo_path("/data/larovan/compress");
  const std::string pkg = dir + "/517204093318+QRM52K7.tar.gz";
  const std::string sum = pkg + ".md5";
  if (!files::exists(pkg)) return -1;
  if (!files::exists(sum)) {
    platform::runner().run("rm " + shell_quote(pkg));
    return -1;
  }
  // The checksum file names the package relative to its own directory.
  if (startup::run_contains("cd " + shell_quote(dir) + " && md5sum -c " + shell_quote(sum), "OK")) return 0;
  platform::runner().run("rm " + shell_quote(pkg));
  platform::runner().run("rm " + shell_quote(sum));
  return -1;
}

// Returns 0 when there is no manifest, when the check output has no "error", or when the fix
// reports success; -1 only when a repair was tried and failed.
int redis_checking(void) {
  const std::string manifest = kavo_path("/data/larovan/data/appendonlydir/host.aof.manifest");
  if (!files::exists(manifest)) return 0;
  if (!startup::run_contains("redis-check-aof " + shell_quote(manifest), "error")) return 0;
  KAVO_LOGW("redis  aof  file is error!!!\n");
  // The here-document answers the fix tool's confirmation prompt with "y".
  std::string cmd = "redis-check-aof --fix " + shell_quote(manifest) + " <<EOF\ny \n EOF";
  std::string out;
  bool fixed = startup::run_contains(cmd, "Successfully", &out);
  KAVO_LOGI("execute %s\n", cmd.c_str());
  KAVO_LOGI("execute  result %s\n", out.c_str());
  if (fixed) {
    KAVO_LOGI("fix successful\n");
    return 0;
  }
  KAVO_LOGW("fix failure\n");
  return -1;
}

int scan_period_timer_start(void) {
  // 50000 ms is 500 ticks of 100 ms; flag 1 reloads it after every expiry.
  return kavo_timer_create("scan_timeout", startup::scan_timer_cb, 50000, nullptr, 1) < 0 ? -1 : 0;
}

int second_period_timer_start(void) {
  return kavo_timer_create("second_timer", startup::second_timer_cb, 1000, nullptr, 1) < 0 ? -1 : 0;
}

void* kavo_basictimer_create(void*) {
  // The first scan comes 2 s after the thread starts. The periodic timer then repeats the scan
  // every 50 s.
  kavo_event_loop_delay_send(KAVO_EVENT_SCAN, nullptr, 2000);
  scan_period_timer_start();
  second_period_timer_start();
  // The supervisor only watches the file; make sure its directory is there.
  create_directories(kavo_path("/data/larovan/SoftWDT").c_str());
  kavo_timer_create("wdt_timer", startup::wdt_timer_cb, 10000, nullptr, 1);
  // The thread never returns; it only has to outlive the timers it created.
  for (;;) sleep(100);
  return nullptr;
}
