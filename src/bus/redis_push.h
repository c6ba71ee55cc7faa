#pragma once
// The status push through Redis. The scene service keeps the home's rooms and
// scenes in the local Redis server; its scan script ("/data/larovan/host.lua")
// returns them page by page. A scene touch predicts the state of every mesh
// light the scene drives and publishes it on "/fakeStatus" three seconds
// later (a newer touch for the same light takes its place); a room-list
// notice reloads the room table from there.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

struct redisContext;

// An authenticated connection (AUTH with the hub's Redis password, then
// PING), or null. Free it with redisFree.
redisContext* connect_local_redis_service(const char* server_ip, int port);
// A scene touch: the "/linkpad2/scenebroadcast" plaintext or the whole
// "scene/broadcast" payload. The scan runs on the push service's own worker,
// so a slow or restarting Redis never holds up the bus. 0, or -1 when nothing
// can come of it.
int scene_touch_status_push_handle(const cJSON* payload);
// Reloads the room table from Redis and posts the list for publication
// (event 4124); 0 or -1. Runs on the caller's thread, so events after it see
// the new table.
int get_roomlist_from_reids(void);
// Start-up: the predicted-status queue with its push thread, and the worker
// that scans for scene touches.
int false_status_push_thread(void);

namespace kavo::redis_push {

// Delays of the push; the defaults are the field's, tests shorten some.
struct Timing {
  int64_t fake_delay_ms = 3000;      // from a touch to its predicted status
  int64_t scan_retry_ms = 50;        // before a failed scan step is sent once more
  int64_t reconnect_min_ms = 100;    // back-off after a lost connection, doubling ...
  int64_t reconnect_max_ms = 10000;  // ... up to this
  int64_t reload_window_ms = 3000;   // how long a room reload tries to reach Redis
  int64_t io_timeout_ms = 2000;      // connect and reply time-out
};
void set_timing(const Timing& t);
Timing timing();

// Queues a prediction for the light, replacing one already queued for it.
// opt and p are copied. due_in_ms counts from now. 0 or -1.
int false_status_list_insert(const char* mac, const cJSON* opt, const cJSON* p, int64_t due_in_ms);

struct Stats {
  size_t queued = 0;           // predictions waiting for their time
  size_t touches_waiting = 0;  // touches not scanned yet
  size_t touches_done = 0;     // touches whose scan has ended
  size_t published = 0;        // predictions published
  size_t reconnects = 0;       // connections the worker opened again after losing one
};
Stats stats();

// Stops the threads and empties both queues; timings back to the defaults (tests).
void reset();

}  // namespace kavo::redis_push
