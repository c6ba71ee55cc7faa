// A whole-mesh status cycle over simulated devices (kavo-radio on a
// pseudo-terminal), timed against the pacing the query cycle is built on: one
// query of up to 8 devices at a time, each followed by its answer window
// (0.5 s plus 15 ms per unit of the bitmap mask, 3 s for a single device),
// none while the main or scene queue holds frames. Prints the ratio of the
// measured cycle time to that, and the memory the query lists take.
// Run through tests/ns-run: bench_mesh_cycle [DEVICES] [SILENT]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "platform/config.h"
#include "platform/runner.h"
#include "support/mosquitto.h"
#include "support/radio_sim.h"
#include "support/support.h"

using namespace kavo;
using Clock = std::chrono::steady_clock;

namespace {

// The answer window of a query of k devices, in 100 ms ticks.
int window_ticks(int k) {
  if (k <= 1) return 30;
  int mask = k >= 8 ? 0xFF : (1 << k) - 1;
  return 5 + mask * 15 / 100;
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 200;
  int silent = argc > 2 ? atoi(argv[2]) : 0;
  if (n < 1 || n > 999 || silent < 0 || silent > n) return 2;
  log::set_sink([](std::string_view) {});
  test::ScratchRoot root;
  root.write("/data/larovan/data/.keep", "");
  root.write("/dev/.keep", "");
  platform::RecordingRunner runner;
  platform::set_runner(&runner);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  app::install_hooks();
  test::Mosquitto broker(root.path("/broker"), 1883, "test", "507381");
  if (!broker.start()) return 1;
  platform::config_set("local_mqtt_uri", broker.uri());
  test::RadioSim sim;
  sim.start({test::binary_dir() + "/bin/kavo-radio", "--link", root.path("/dev/ttyS5"), "--devices",
             "2:" + std::to_string(n) + ":70314"});
  if (!sim.wait_count("ready ", 1)) return 1;
  for (int a = 2; a < 2 + n; ++a) {
    host_fastcon_devcie_info_t r{};
    r.addr = a;
    snprintf(r.mac, sizeof r.mac, "a1b2%08x", unsigned(a));
    snprintf(r.mid, sizeof r.mid, "70314");
    r.online = 1;
    snprintf(r.status, sizeof r.status, "0");
    r.rowid = -1;
    fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
    fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r);
  }
  for (int a = 2; a < 2 + silent; ++a) sim.send("silent " + std::to_string(a));
  kavo_timer_init();
  if (fastcon_thread_main_init() != 1) return 1;
  // The table rebuild five seconds after the start must not be running.
  if (!test::wait_until([] { return fastcon::timers_1s().Sublist_Refresh_Time == 0; }, std::chrono::seconds(20)))
    return 1;
  test::wait_until([] { return fastcon::queue_count(0) == 0; }, std::chrono::seconds(10));

  size_t heap0 = heap_in_use();
  auto t0 = Clock::now();
  fastcon_whole_device_query(1);
  size_t heap1 = heap_in_use();
  if (!test::wait_until([] { return fastcon::cycle_view().counts == 0; }, std::chrono::minutes(30))) {
    fprintf(stderr, "the cycle did not end\n");
    return 1;
  }
  double measured = std::chrono::duration<double>(Clock::now() - t0).count();

  // The pacing's own time, by the cycle's rules: each step walks the entries
  // once from where the last stopped and takes up to eight; an answering
  // device leaves after its query, a silent one after six; each batch waits
  // out its answer window.
  struct Entry {
    int addr, repeat;
    bool answers;
  };
  std::vector<Entry> entries;
  for (int a = 2; a < 2 + n; ++a) entries.push_back({a, 6, a >= 2 + silent});
  double ticks = 0;
  size_t index = 0;
  for (;;) {
    int k = 0;
    size_t visited = 0;
    std::vector<size_t> taken;
    while (visited < entries.size() && k < 8) {
      size_t i = (index + visited) % entries.size();
      ++visited;
      if (entries[i].repeat > 0) {
        entries[i].repeat--;
        taken.push_back(i);
        ++k;
      }
    }
    if (k == 0) break;
    ticks += window_ticks(k);
    size_t next = (index + visited) % entries.size();
    int next_addr = entries[next].addr;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
      if (entries[*it].answers) entries.erase(entries.begin() + long(*it));
    if (entries.empty()) break;
    index = 0;
    while (index < entries.size() && entries[index].addr < next_addr) ++index;
    index %= entries.size();
  }
  double paced = ticks / 10.0;
  printf("status cycle over %d devices (%d silent): %.1f s measured, %.1f s by the pacing (ratio %.3f)\n", n, silent,
         measured, paced, measured / paced);
  printf("query lists: %zu bytes of heap for %d entries (%.0f per device)\n", heap1 - heap0, n,
         double(heap1 - heap0) / n);
  int offline = 0;
  for (int a = 2; a < 2 + silent; ++a) {
    host_fastcon_devcie_info_t r{};
    if (fastcon::device_by_addr(a, &r) && r.online == 0) ++offline;
  }
  printf("offline after the cycle: %d of %d silent\n", offline, silent);
  fflush(stdout);
  _exit(0);  // the service's threads run until the process ends
}
