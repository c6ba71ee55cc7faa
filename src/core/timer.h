#pragma once
// Fixed table of 50 named software timers on a 100 ms tick. The tick runs on
// its own thread (never in a signal handler) and callbacks run on it in slot
// order, so they may log and post events; they must still be short.
#include <cstdint>

typedef uint64_t kavo_ticktype_t;
typedef int kavo_timer_t;
typedef void (*kavo_timer_cb_t)(void* ctx);

typedef enum { TIMER_NULL = 0, TIMER_START = 1, TIMER_STOP = 2 } kavo_timer_state_t;

#define KAVO_TIMER_MAX 50
#define KAVO_TICK_MS 100

typedef struct {
  char name[32];
  kavo_ticktype_t fov;
  kavo_ticktype_t period;
  uint8_t flag;  // 1 periodic, 0 one-shot
  uint32_t state;
  kavo_timer_cb_t cb;
  void* ctx;
} kavo_timer_info_t;

typedef struct {
  uint8_t num;
  kavo_timer_info_t list[KAVO_TIMER_MAX];
} kavo_timer_list_t;

int kavo_timer_init(void);
kavo_timer_t kavo_timer_create(const char* name, kavo_timer_cb_t cb, long msperiod, void* ctx, uint8_t flag);
int kavo_timer_start(kavo_timer_t id);
int kavo_timer_stop(kavo_timer_t id);
int kavo_timer_change(kavo_timer_t id, long msperiod);
long kavo_timer_get_period(kavo_timer_t id);
int kavo_timer_get_state(kavo_timer_t id);
// Returns only after a callback of this timer already running on the tick
// thread has finished (at once when called from that callback), so the caller
// may then free the context. Do not call it holding a lock that the callback takes.
int kavo_timer_delete(kavo_timer_t* id);
long kavo_get_ticks(void);

namespace kavo::timer {

// One tick of the table: what the tick thread does every 100 ms. Tests call it
// by hand after reset(false).
void timer_handle_bc();
// Frees every slot and stops the tick thread; with start_thread the tick runs
// again on its thread (as after kavo_timer_init).
void reset(bool start_thread);
int live_count();
kavo_timer_t find(const char* name);

}  // namespace kavo::timer
