// One check pass of the device timers with 1000 timers over 200 devices (a
// fifth of them central controllers with two switches), nothing due, against
// a plain scan of the same list. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>

#include "core/log.h"
#include "devices/timers.h"
#include "platform/clock.h"
#include "ratio_reporter.h"

namespace {

constexpr int kDevices = 200, kPerDevice = 5;

kavo::platform::FakeClock g_clock;

timer_app_list_t& list() {
  static timer_app_list_t l;
  static bool filled = false;
  if (filled) return l;
  filled = true;
  std::set<int> used;
  for (int d = 0; d < kDevices; ++d) {
    char mac[17];
    snprintf(mac, sizeof mac, "a0b0c0%06x", d);
    const bool central = d % 5 == 0;
    for (int t = 0; t < kPerDevice; ++t) {
      const char* action = !central ? R"({"opt":["Pow"],"p":[1]})"
                                    : t % 2 ? R"({"opt":["SwB1"],"p":[1]})" : R"({"opt":["SwA1"],"p":[0]})";
      const int hour = (d + t) % 24, min = (7 * t + d) % 60;
      used.insert(hour * 60 + min);
      timer_node_Add(&l, timer_node_create(t, EVERYDAY, hour, min, 1, action), mac, central ? 1 : 0, kPerDevice);
    }
  }
  // The pass runs at a minute no timer has, so it sends nothing.
  int free_minute = 0;
  while (used.count(free_minute)) ++free_minute;
  struct tm now = kavo::platform::local_tm(g_clock.wall_now());
  g_clock.set_wall(g_clock.wall_now() + ((free_minute - (now.tm_hour * 60 + now.tm_min) + 1440) % 1440) * 60);
  timer_execute_time_refresh_all(&l);
  return l;
}

void BM_TimerPass(benchmark::State& st) {
  auto& l = list();
  for (auto _ : st) benchmark::DoNotOptimize(timer_node_refresh(&l));
}

// The bare walk: every timer of every device and switch, compared with a minute.
void BM_PlainScan(benchmark::State& st) {
  auto& l = list();
  const int64_t minute = l.dev_timer_list[0].node.empty() ? 0 : l.dev_timer_list[1].node[0].next_minute + 1;
  for (auto _ : st) {
    int due = 0;
    for (auto& d : l.dev_timer_list) {
      for (auto& n : d.node) due += n.enable && n.next_minute == minute;
      for (auto& g : d.multi_node)
        for (auto& n : g.node) due += n.enable && n.next_minute == minute;
    }
    benchmark::DoNotOptimize(due);
  }
}

BENCHMARK(BM_TimerPass);
BENCHMARK(BM_PlainScan);

}  // namespace

int main(int argc, char** argv) {
  kavo::platform::set_clock(&g_clock);
  kavo::log::set_sink([](std::string_view) {});
  return kavo::bench::run_with_ratios(argc, argv, {{"timer pass / plain scan", "BM_TimerPass", "BM_PlainScan"}});
}
