#pragma once
// Diagnostics: printf-style lines on standard output, filtered by the global
// severity, the module mask (bus, keys, LEDs, MQTT) and the mesh mask. Each
// line, time prefix included, is built in one buffer and written once so lines
// from different threads never interleave.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

typedef enum {
  KAVO_LOG_NONE = 0,
  KAVO_LOG_ERROR = 1,
  KAVO_LOG_WARN = 2,
  KAVO_LOG_INFO = 3,
  KAVO_LOG_DEBUG = 4,
  KAVO_LOG_VERBOSE = 5,
} kavo_log_level_t;

typedef enum {
  LOGLEVEL_485_INIT = 1,
  LOGLEVEL_485_RUN = 2,
  LOGLEVEL_KEY = 4,
  LOGLEVEL_EVENT = 8,
  LOGLEVEL_LED = 16,
  LOGLEVEL_MQTT = 32,
} log_level_t;

typedef union {
  uint8_t word;
  struct {
    uint8_t error : 1;
    uint8_t log : 1;
    uint8_t hex : 1;
    uint8_t json : 1;
    uint8_t rfu : 4;
  } bits;
} debug_t;

enum { FASTCON_LOG_ERROR = 1, FASTCON_LOG_LOG = 2, FASTCON_LOG_HEX = 4, FASTCON_LOG_JSON = 8 };

void kavo_log_level_set(kavo_log_level_t level);
kavo_log_level_t kavo_log_level_get(void);
void kavo_time_refresh(void);
void kavo_time_display(void);
void kavo_log_buffer_hex(const char* key, const uint8_t* buffer, uint8_t length);
void set_LOGLEVEL(int level);
int get_LOGLEVEL(void);
debug_t fastcon_debug_get(void);
void fastcon_debug_set(uint8_t word);

void server_log_module(void);
int fastcon_log_thread_create(void);
int log_cut_service(void);

namespace kavo::log {

void line(int severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void module_line(int bit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fastcon_line(int bit, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Unfiltered, no prefix (start-up, watchers, a few plain prints).
void raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Memory exhaustion: no filter, no time prefix.
void no_mem(const char* func, int line, long size, bool calloc_like);
void time_prefix(char* out, size_t cap);

// Where finished lines go (default: file descriptor 1). Tests capture here.
using Sink = std::function<void(std::string_view)>;
void set_sink(Sink sink);  // empty restores standard output
void reset_filters();      // WARN, 0x30, 0x0F

// One pass of a mask watcher over an open file: read what was written, parse
// it, store it, empty the file. Returns the parsed value or -1 if nothing was read.
int watch_module_mask_once(int fd);
int watch_fastcon_mask_once(int fd);

// Log cutting: one pass over one watched file (index 0..3). Exposed for tests.
struct LogCutter {
  long offsets[4] = {0, 0, 0, 0};
  // Returns the number of blocks written, -1 if the file could not be opened.
  int cut_file(int index);
};
void set_watch_period_ms(int ms);  // 10000 in the field

}  // namespace kavo::log

#define KAVO_LOGE(fmt, ...) ::kavo::log::line(KAVO_LOG_ERROR, "[E][%s][%d]: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_LOGW(fmt, ...) ::kavo::log::line(KAVO_LOG_WARN, "[W][%s][%d]: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_LOGI(fmt, ...) ::kavo::log::line(KAVO_LOG_INFO, "[I][%s][%d]: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_LOGD(fmt, ...) ::kavo::log::line(KAVO_LOG_DEBUG, "[D][%s][%d]: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_MLOG(bit, fmt, ...) \
  ::kavo::log::module_line(bit, "[%s %d]__func__[%s]:\n" fmt, __func__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define FASTCON_LOG(bit, fmt, ...) ::kavo::log::fastcon_line(bit, "[%s]" fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_INVALID_ARG(cond) KAVO_LOGE("<KAVO_ERR_INVALID_ARG> !(%s)\n", #cond)
#define KAVO_CHECK_ARG(cond)  \
  do {                        \
    if (!(cond)) {            \
      KAVO_INVALID_ARG(cond); \
      return -2;              \
    }                         \
  } while (0)
#define KAVO_NO_MEM(size) ::kavo::log::no_mem(__func__, __LINE__, (long)(size), false)
