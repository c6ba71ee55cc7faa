#pragma once
// One thread that takes numbered events from a System V queue and hands each
// to one handler, 50 ms apart, so timer-driven and cross-thread work runs
// serially.
#include <cstdint>

typedef uint32_t kavo_event_loop_t;

typedef struct {
  kavo_event_loop_t event;
  void* ctx;  // owned by the poster; passed on, never freed by the loop
} kavo_event_loop_data_t;

typedef int (*kavo_event_loop_cb_t)(kavo_event_loop_t event, void* ctx);

int kavo_event_loop_init(kavo_event_loop_cb_t cb);
int kavo_event_loop_send(kavo_event_loop_t event, void* ctx);
int kavo_event_loop_delay_send(kavo_event_loop_t event, void* ctx, long delay_ms);
int kavo_event_loop_set(kavo_event_loop_cb_t cb);
int kavo_event_loop(kavo_event_loop_t event, void* ctx);
int kavo_event_loop_deinit(void);
