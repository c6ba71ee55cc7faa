/*
 * Formats diagnostic lines, filters them and writes each finished line in one piece, either to an
 * installed sink or to file descriptor 1. The severity level, module mask and mesh mask sit in one
 * process-wide State that is read without locks on every call. The time prefix comes from a cached
 * calendar time that only kavo_time_refresh updates, not from the clock at each line. Watcher
 * threads poll two config files to replace the masks at run time. A cutter thread copies each new
 * 5120-byte block of four log files into a backup directory, and pauses while that directory holds
 * 50 or more files.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/startup.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/thread.h"

namespace kavo::log {
namespace {

// The atomics are read with relaxed loads on the hot path. The cached time and the sink each have
// their own mutex so a refresh never waits on a slow sink. The starting values match
// reset_filters.
struct State {
  std::atomic<int> severity{KAVO_LOG_WARN};
  std::atomic<int> module_mask{0x30};
  std::atomic<uint8_t> fastcon_mask{0x0F};
  std::atomic<int> watch_period_ms{10000};
  std::mutex time_mu;
  struct tm real_time {};
  std::mutex sink_mu;
  Sink sink;
};

// One State shared by every caller, built on first use.
State& st() {
  static platform::Immortal<State> s;
  return s.get();
}

// The sink runs while sink_mu is held, so a sink that logs again would try to relock the same
// non-recursive mutex. The fallback retries writes cut short by EINTR and gives up silently on any
// other error or a zero-byte write.
void emit(std::string_view text) {
  auto& s = st();
  {
    std::lock_guard lk(s.sink_mu);
    if (s.sink) {
      s.sink(text);
      return;
    }
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

// Formats head + fmt into a stack buffer and emits it; only a line longer
// than the buffer goes to the heap. The out-of-memory path relies on this.
void emit_formatted(const char* head, const char* fmt, va_list ap) {
  // The head is cut to 1023 bytes so at least one byte is left for the terminator.
  char buf[1024];
  size_t used = 0;
  if (head) {
    used = strnlen(head, sizeof buf - 1);
    memcpy(buf, head, used);
  }
  // The first vsnprintf uses up ap, so the copy is what lets the long-line path format a second
  // time.
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(buf + used, sizeof buf - used, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  // Example: a 30-byte head and a 2000-byte message give n=2000; 2030 does not fit in 1024, so the
  // heap string grows to 2031 for the terminator and is then trimmed to 2030.
  if (used + size_t(n) < sizeof buf) {
    emit(std::string_view(buf, used + size_t(n)));
  } else {
    std::string out(buf, used);
    out.resize(used + size_t(n) + 1);
    vsnprintf(out.data() + used, size_t(n) + 1, fmt, ap2);
    out.resize(used + size_t(n));
    emit(out);
  }
  va_end(ap2);
}

void prefixed(const char* fmt, va_list ap) {
  char pre[48];
  time_prefix(pre, sizeof pre);
  emit_formatted(pre, fmt, ap);
}

}  // namespace

// Before the first kavo_time_refresh the cached tm is all zero, so the prefix reads year 1900,
// month 1, day 0. The fields are padded with spaces, not zeros.
void time_prefix(char* out, size_t cap) {
  auto& s = st();
  struct tm t;
  {
    std::lock_guard lk(s.time_mu);
    t = s.real_time;
  }
  snprintf(out, cap, "[%4d-%2d-%2d %2d:%2d:%2d]", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec);
}

void line(int severity, const char* fmt, ...) {
  // A line prints only when its severity is at or below the set level. At WARN (2), INFO (3) is
  // dropped because 2 <= 2, while ERROR (1) prints. At NONE every line is dropped.
  if (st().severity.load(std::memory_order_relaxed) <= severity - 1) return;
  va_list ap;
  va_start(ap, fmt);
  prefixed(fmt, ap);
  va_end(ap);
}

void module_line(int bit, const char* fmt, ...) {
  // With the default mask 0x30, only the LED (16) and MQTT (32) bits pass.
  if (!(st().module_mask.load(std::memory_order_relaxed) & bit)) return;
  va_list ap;
  va_start(ap, fmt);
  prefixed(fmt, ap);
  va_end(ap);
}

void fastcon_line(int bit, const char* fmt, ...) {
  if (!(st().fastcon_mask.load(std::memory_order_relaxed) & bit)) return;
  va_list ap;
  va_start(ap, fmt);
  prefixed(fmt, ap);
  va_end(ap);
}

void raw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit_formatted(nullptr, fmt, ap);
  va_end(ap);
}

// snprintf returns the length it wanted, so the write is capped at 191 bytes if the text was cut.
// The pointer field always prints as null.
void no_mem(const char* func, int line_no, long size, bool calloc_like) {
  // Runs inside the new-handler: a stack buffer, no allocation.
  char buf[192];
  int n = snprintf(buf, sizeof buf, "\n\r [W][%s][%d]:<KAVO_ERR_NO_MEM> %s size: %ld, ptr: %p", func ? func : "",
                   line_no, calloc_like ? "Calloc" : "Malloc", size, static_cast<void*>(nullptr));
  if (n > 0) emit(std::string_view(buf, std::min(size_t(n), sizeof buf - 1)));
}

// Swapping the sink under sink_mu means emit never sees a half-assigned std::function.
void set_sink(Sink sink) {
  std::lock_guard lk(st().sink_mu);
  st().sink = std::move(sink);
}

// The sink and the watch period are left as they are.
void reset_filters() {
  st().severity = KAVO_LOG_WARN;
  st().module_mask = 0x30;
  st().fastcon_mask = 0x0F;
}

void set_watch_period_ms(int ms) { st().watch_period_ms = ms; }

namespace {

// Reads what was written since the last pass; empties the file afterwards.
bool read_watched(int fd, char (&buf)[33]) {
  // Reads at most 32 bytes from the current offset, so the 33-byte buffer always keeps a
  // terminator.
  memset(buf, 0, sizeof buf);
  ssize_t n = ::read(fd, buf, 32);
  if (n <= 0) return false;
  buf[n] = 0;
  return true;
}

void empty_watched(int fd) {
  if (ftruncate(fd, 0) != 0) {
    // nothing to do: the next pass reads the same text again
  }
  // Rewinds so the next pass reads from the start of the emptied file.
  lseek(fd, 0, SEEK_SET);
}

}  // namespace

int watch_module_mask_once(int fd) {
  char buf[33];
  if (!read_watched(fd, buf)) return -1;
  raw("get char done read_ret:%s\n", buf);
  int value = 0;
  // Text that does not parse leaves value at 0, which then clears the module mask. A negative
  // value is printed and returned but not stored.
  sscanf(buf, "%d", &value);
  raw("level :%d\n", value);
  if (value >= 0) {
    st().module_mask = value;
    raw("log level: %d\n", value);
  }
  empty_watched(fd);
  return value;
}

int watch_fastcon_mask_once(int fd) {
  char buf[33];
  if (!read_watched(fd, buf)) return -1;
  raw("[FASCTON_LOG]get char done read_ret:%s\n", buf);
  int value = 0;
  sscanf(buf, "%d", &value);
  raw("[FASCTON_LOG]level :%d\n", value);
  // Only the low 8 bits are kept: 300 is stored as 44, and 44 is returned.
  st().fastcon_mask = static_cast<uint8_t>(value);
  empty_watched(fd);
  return value & 0xff;
}

namespace {

// Index order matches LogCutter::offsets and the loop in start_log_cut.
const char* const kCutNames[4] = {"kavo_hc_demo_kavo.log", "kavo_hc_cmd-linux-arm.log", "kavo_hc_ota.log",
                                  "kavo_hc_test.log"};
constexpr long kBlock = 5120;
constexpr int kMaxBackups = 50;

// Counts regular files (lines of ls -l that start with '-'). If there is no output, the directory
// is treated as full, so the caller keeps waiting.
int backup_file_count(const std::string& dir) {
  auto r = platform::runner().run("ls -l " + platform::shell_quote(dir) + " | grep '^-' | wc -l");
  if (r.output.empty()) return kMaxBackups;
  return atoi(r.output.c_str());
}

}  // namespace

// A file that cannot be opened ends the process. A file smaller than its mark is taken as
// rewritten and is cut from offset 0.
int LogCutter::cut_file(int index) {
  const std::string logs = kavo_path("/data/larovan/logs");
  const std::string backup = kavo_path("/data/larovan/logs/backup");
  const std::string name = kCutNames[index];
  const std::string path = logs + "/" + name;
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) {
    KAVO_LOGW("Open [%s] file failed!\n", path.c_str());
    exit(1);
  }
  struct stat sb {};
  fstat(fileno(fp), &sb);
  long size = long(sb.st_size);
  long& last = offsets[index];
  if (size < last) {
    KAVO_LOGI("log file---[%s][%ld] rewriting...\n\n", path.c_str(), size);
    last = 0;
  }
  if (size == last) {
    KAVO_LOGW("%s [%ld]size is equal to last size\n", path.c_str(), size);
    fclose(fp);
    return 0;
  }
  int written = 0;
  // Only whole blocks past the mark are copied, and only when strictly more than 5120 new bytes
  // exist. Example: mark 0, size 12000 gives 2 blocks, bytes 0 to 10239, and a new mark of 10240.
  // The last 1760 bytes wait for a later pass.
  if (size - last > kBlock) {
    int blocks = int((size - last) / kBlock);
    KAVO_LOGI(" block_count is %d,[%s] size is [%ld],last size is [%ld]\n\n", blocks, path.c_str(), size, last);
    std::string data(size_t(kBlock), '\0');
    for (int b = 0; b < blocks; ++b) {
      // This pass blocks, checking every 5 seconds, until the backup directory drops below 50
      // files.
      while (backup_file_count(backup) >= kMaxBackups) {
        KAVO_LOGW("%s path  file number is more than %d characters\n", backup.c_str(), kMaxBackups);
        platform::sleep_ms(5000);
      }
      std::string stamp = platform::runner().run("date +%Y-%m-%dT%H-%M-%S").output.substr(0, 19);
      // The block name is the log name without its 4-character ".log", a dash and the first 19
      // characters of the date output.
      std::string block_name = name.substr(0, name.size() - 4) + "-" + stamp;
      std::string block_path = backup + "/" + block_name + ".log";
      FILE* out = fopen(block_path.c_str(), "wb");
      if (!out) {
        KAVO_LOGW("Open [%s] file failed!\n\n", block_path.c_str());
        KAVO_LOGW("error is %s\n\n", strerror(errno));
        break;
      }
      fseek(fp, last + long(b) * kBlock, SEEK_SET);
      size_t got = fread(data.data(), 1, size_t(kBlock), fp);
      fwrite(data.data(), 1, got, out);
      fclose(out);
      KAVO_LOGI("@@@@@@@@logname is %s; block_filename is %s\n", name.c_str(), block_path.c_str());
      KAVO_LOGI("@@@@@@@@%s file upload completely\n", block_path.c_str());
      ++written;
    }
    // Only blocks actually copied move the mark, so a failed copy is retried.
    last += long(written) * kBlock;
  } else {
    KAVO_LOGW("[%s] is not enough for 5KB;file size is [%ld],last cut size is [%ld]\n", path.c_str(), size, last);
  }
  fclose(fp);
  return written;
}

}  // namespace kavo::log

using namespace kavo;

void kavo_log_level_set(kavo_log_level_t level) { log::st().severity = level; }
kavo_log_level_t kavo_log_level_get(void) { return kavo_log_level_t(log::st().severity.load()); }

// The local time is read outside the lock, so the lock is held only for the copy.
void kavo_time_refresh(void) {
  struct tm t = platform::local_now();
  std::lock_guard lk(log::st().time_mu);
  log::st().real_time = t;
}

void kavo_time_display(void) {
  char pre[48];
  log::time_prefix(pre, sizeof pre);
  log::emit(pre);
}

void kavo_log_buffer_hex(const char* key, const uint8_t* buffer, uint8_t length) {
  // Dumps only at INFO or above. length is 8 bits, so at most 255 bytes are shown. A null buffer
  // prints just the key and CRLF.
  if (kavo_log_level_get() < KAVO_LOG_INFO) return;
  std::string out;
  out.reserve(size_t(length) * 3 + 40);
  if (key) {
    out += key;
    out += " -> ";
  }
  // Holds two hex digits, a space and the terminator.
  char hex[4];
  for (int i = 0; buffer && i < length; ++i) {
    snprintf(hex, sizeof hex, "%02x ", buffer[i]);
    out += hex;
  }
  out += "\r\n";
  log::emit(out);
}

// Sets the module mask, not the severity level.
void set_LOGLEVEL(int level) {
  log::st().module_mask = level;
  log::raw("log_level is %d\n", level);
}
int get_LOGLEVEL(void) { return log::st().module_mask.load(); }

debug_t fastcon_debug_get(void) {
  debug_t d;
  d.word = log::st().fastcon_mask.load();
  return d;
}
void fastcon_debug_set(uint8_t word) { log::st().fastcon_mask = word; }

namespace {

int open_watched(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

// Shared body of the two mask watchers: a file polled every 10 seconds.
void watch_loop(const char* system_path, int (*step)(int fd), std::stop_token stop) {
  // The step runs once before the first wait. The period is reloaded at every wait, so
  // set_watch_period_ms takes effect from the next sleep.
  std::string path = kavo_path(system_path);
  int fd = open_watched(path);
  if (fd < 0) {
    log::raw("%s open failed!", path.c_str());
    return;
  }
  do step(fd);
  while (platform::sleep_unless_stopped(stop, log::st().watch_period_ms.load()));
  ::close(fd);
}

void* log_level_update(void*) {
  // A default stop_token has no stop state, so this watcher can never be asked to stop.
  watch_loop("/data/larovan/loglevel.config", log::watch_module_mask_once, {});
  return nullptr;
}

void start_log_cut(std::stop_token stop) {
  std::string backup = kavo_path("/data/larovan/logs/backup");
  struct stat sb {};
  // A missing backup directory is created with mkdir, followed by a one-second pause.
  if (stat(backup.c_str(), &sb) != 0) {
    KAVO_LOGW("%s path is not found\n\n", backup.c_str());
    KAVO_LOGW("%s\n", strerror(errno));
    platform::runner().run("mkdir " + platform::shell_quote(backup));
    KAVO_LOGI("Create backup directory %s\n", backup.c_str());
    platform::sleep_ms(1000);
  } else {
    KAVO_LOGI("backup directory exist --- %s\n", backup.c_str());
  }
  log::LogCutter cutter;
  while (!stop.stop_requested()) {
    for (int i = 0; i < 4; ++i) {
      struct stat fs {};
      std::string p = kavo_path("/data/larovan/logs/") + log::kCutNames[i];
      long before = cutter.offsets[i];
      // The 5-second pause follows only a file whose size differed from its mark before the cut.
      // Unchanged files are checked back to back with no pause. A stop request during a pause ends
      // the thread.
      bool same = stat(p.c_str(), &fs) == 0 && long(fs.st_size) == before;
      cutter.cut_file(i);
      if (!same && !platform::sleep_unless_stopped(stop, 5000)) return;
    }
  }
}

// Stack size shared by the mesh-mask watcher and the cutter thread.
constexpr size_t kWatcherStack = 256 * 1024;

}  // namespace

void server_log_module(void) {
  pthread_t tid;
  // Runs the module-mask watcher on a detached pthread.
  kavo_pthread_create_detach(&tid, nullptr, log_level_update, nullptr, "log_level_update");
}

int fastcon_log_thread_create(void) {
  auto t = platform::start_thread(
      "fastcon_log", kWatcherStack,
      [](std::stop_token stop) { watch_loop("/home/root/moduletest/fastconlog.config", log::watch_fastcon_mask_once, stop); },
      true);
  if (!t.started()) log::raw("[FASCTON_LOG][%s]create failed", __func__);
  return t.error();
}

int log_cut_service(void) {
  auto t = platform::start_thread("start_log_cut", kWatcherStack, start_log_cut, true);
  if (t.started())
    KAVO_LOGI("start_log_cut thread is success!\n\n");
  else
    KAVO_LOGW("start_log_cut thread is fail!\n\n");
  return t.error();
}
