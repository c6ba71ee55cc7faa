// Registry lookup by MAC and add-or-update with 999 devices, against a plain
// linear scan over the same records. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "model/registry.h"
#include "ratio_reporter.h"

namespace {

std::string mac_of(int i) {
  char m[13];
  snprintf(m, sizeof m, "a0b0c0%06x", i);
  return m;
}

std::vector<subdev_ref> g_plain;  // the same records, scanned in order

void fill() {
  static bool done = false;
  if (done) return;
  done = true;
  kavo::registry::reset();
  for (int i = 0; i < KAVO_SUBDEV_MAX; ++i) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac_of(i).c_str());
    d.dev_type = DEV_TYPE_FASTCON;
    g_plain.push_back(product_add_subdev_to_host(&d));
  }
}

subdev_ref linear_find(const char* mac) {
  size_t n = strlen(mac);
  for (auto& r : g_plain) {
    if (strcmp(r->mac, mac) == 0) return r;
    if (n == 12 && strlen(r->mac) == 14 && strncmp(r->mac, mac, 12) == 0) return r;
  }
  return nullptr;
}

// Lookups spread over the whole list, as the request task sees them.
std::vector<std::string> queries() {
  std::vector<std::string> q;
  for (int i = 0; i < 64; ++i) q.push_back(mac_of((i * 331) % KAVO_SUBDEV_MAX));
  return q;
}

void BM_RegistryLookup(benchmark::State& st) {
  fill();
  auto q = queries();
  size_t k = 0;
  for (auto _ : st) benchmark::DoNotOptimize(product_get_subdev_form_host(q[k++ % q.size()].c_str()));
}

void BM_LinearLookup(benchmark::State& st) {
  fill();
  auto q = queries();
  size_t k = 0;
  for (auto _ : st) benchmark::DoNotOptimize(linear_find(q[k++ % q.size()].c_str()));
}

void BM_RegistryAddOrUpdate(benchmark::State& st) {
  fill();
  auto q = queries();
  std::vector<kavo_subdev_list_t> recs(q.size());
  for (size_t i = 0; i < q.size(); ++i) snprintf(recs[i].mac, sizeof recs[i].mac, "%s", q[i].c_str());
  size_t k = 0;
  for (auto _ : st) benchmark::DoNotOptimize(product_add_subdev_to_host(&recs[k++ % recs.size()]));
}

// The same update done by scanning: find, then make the new snapshot with the
// fields an unnamed update copies and put it in the found record's place.
void BM_LinearAddOrUpdate(benchmark::State& st) {
  fill();
  auto q = queries();
  std::vector<kavo_subdev_list_t> recs(q.size());
  for (size_t i = 0; i < q.size(); ++i) snprintf(recs[i].mac, sizeof recs[i].mac, "%s", q[i].c_str());
  size_t k = 0;
  for (auto _ : st) {
    auto& r = recs[k++ % recs.size()];
    size_t i = 0;
    while (i < g_plain.size() && strcmp(g_plain[i]->mac, r.mac) != 0) ++i;
    auto next = std::make_shared<kavo_subdev_list_t>(*g_plain[i]);
    memcpy(next->hid, r.hid, sizeof r.hid);
    next->scene = r.scene;
    g_plain[i] = next;
    benchmark::DoNotOptimize(next);
  }
}

BENCHMARK(BM_RegistryLookup);
BENCHMARK(BM_LinearLookup);
BENCHMARK(BM_RegistryAddOrUpdate);
BENCHMARK(BM_LinearAddOrUpdate);

}  // namespace

int main(int argc, char** argv) {
  // An update logs that the device exists: formatted as in the field, not printed.
  kavo::log::set_sink([](std::string_view) {});
  return kavo::bench::run_with_ratios(
      argc, argv,
      {{"registry lookup / linear scan", "BM_RegistryLookup", "BM_LinearLookup"},
       {"registry add-or-update / linear scan", "BM_RegistryAddOrUpdate", "BM_LinearAddOrUpdate"}});
}
