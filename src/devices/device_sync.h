#pragma once
// Status and online syncs of the line and mesh services, the end of a
// mini-app device-list sync, and the default scene.
#include <cstdint>
#include <functional>

// One timer each, created on first use and restarted afterwards; the type
// given last is the one synced when it fires.
int sub_dev_online_sync_delay(int ms, int type);
int sub_dev_status_sync_delay(int ms, int type);

namespace kavo::devsync {

// What the timers' events do: ask the services of a family (or of the CAN
// and RS485 group) for their devices' status or online state.
int status_sync_again(int type);
int online_sync_again(int type);
// A line device was announced: its bus is synced at the next sync-done.
void mark_bus(int type);
// One step of a sync-done series (the first does the series' work); true
// while the series goes on.
bool sync_done_step();
// The default scene of a scene word (action, class, room).
int default_scene(uint32_t word);
// The mesh service's list refresh, called at the start of a series.
void set_fastcon_refresh(std::function<void()> fn);
bool fastcon_refresh_set();
// Forgets the timers and marks (tests).
void reset();

}  // namespace kavo::devsync
