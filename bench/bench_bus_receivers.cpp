// Bus events through the receive worker (queue, split, envelope check, key
// choice, decrypt, parse, dispatch to the status handler, hand-over to the
// request task) against the bare decrypt and parse of the same events, in
// batches of 512. Prints the worker's rate as a share of the bare rate at the
// end (at least 0.5 is the budget).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/receiver.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "ratio_reporter.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

constexpr int kBatch = 512;
const char* kTopic = "/jsonStatus/a1b2c3d4e5f60001/a4c1380f0e01";

std::string g_root, g_message, g_pack, g_key;
std::mutex g_mu;
std::condition_variable g_cv;
long g_handed = 0, g_target = 0;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_sink([](std::string_view) {});
  static platform::RecordingRunner runner;
  runner.on("HWaddr", "02:42:AC:11:00:02\n");
  platform::set_runner(&runner);
  char tmpl[] = "/tmp/bench_bus_receivers.XXXXXX";
  g_root = mkdtemp(tmpl);
  fs::create_directories(g_root + "/data/larovan/data");
  std::ofstream(g_root + "/data/larovan/data/MACFile.config") << "0242ac1100029055";
  std::ofstream(g_root + "/data/larovan/data/kavo_params.json")
      << R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","activation":0})";
  std::ofstream(g_root + "/data/larovan/data/mid_config.json") << R"({"830101":{"type_value":4,"class_value":8}})";
  platform::set_root(g_root);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  product_set_mac_str("a1b2c3d4e5f60001");
  kavo_mid_config_init();
  registry::reset();
  for (int i = 0; i < 999; ++i) {
    kavo_subdev_list_t dev;
    snprintf(dev.mac, sizeof dev.mac, "a4c138%06x", i);
    snprintf(dev.mid, sizeof dev.mid, "%s", "830101");
    dev.dev_type = DEV_TYPE_FASTCON;
    product_add_subdev_to_host(&dev);
  }
  size_t n = 0;
  const event_handle_map_t* table = app::event_handle_map(&n);
  bus::set_event_handle_map(table, n);
  bus_events::Hooks h;
  h.queue_request = [](bus_events::BusRequest&& r) {
    benchmark::DoNotOptimize(r.text.data());
    std::lock_guard lk(g_mu);
    if (++g_handed == g_target) g_cv.notify_one();
    return 0;
  };
  bus_events::set_hooks(h);
  kavo_uds_init();
  // What the mesh service publishes for one light: its status, sealed with
  // the hub's random key.
  g_key = product_get_random_key();
  const std::string status =
      R"({"cols":["Pow","Lum","CT"],"dat":[1,80,4000],"r":200,"t":"dat","mid":"830101","mac":"a4c138000010"})";
  g_pack = *codec::packet_encrypt(g_key, status);
  g_message = R"({"cid":"0242ac1100029055","tcid":"a4c138000010","uid":0,"t":"pack","i":0,"pack":")" + g_pack + "\"}";
}

void BM_ReceiveWorker(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    long target;
    {
      std::lock_guard lk(g_mu);
      target = g_target = g_handed + kBatch;
    }
    for (int i = 0; i < kBatch; ++i) local_env_receiver(kTopic, g_message.c_str());
    std::unique_lock lk(g_mu);
    g_cv.wait(lk, [&] { return g_handed >= target; });
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_BareDecryptParse(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) {
      auto plain = codec::packet_decrypt(g_key, g_pack);
      JsonPtr j(cJSON_ParseWithLength(plain->data(), plain->size()));
      benchmark::DoNotOptimize(j.get());
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}

// The same work on the caller's thread, without the queue and the worker.
void BM_HandleInline(benchmark::State& st) {
  setup();
  const std::string topic = kTopic;
  for (auto _ : st)
    for (int i = 0; i < kBatch; ++i) bus::handle_message(topic, g_message);
  st.SetItemsProcessed(st.iterations() * kBatch);
}

BENCHMARK(BM_ReceiveWorker)->UseRealTime();
BENCHMARK(BM_HandleInline);
BENCHMARK(BM_BareDecryptParse);

}  // namespace

int main(int argc, char** argv) {
  // The ratio printed is time(bare) / time(worker): the worker's events per
  // second as a share of the bare decrypt and parse.
  int rc = kavo::bench::run_with_ratios(
      argc, argv,
      {{"receive worker events/s / bare decrypt+parse events/s", "BM_BareDecryptParse", "BM_ReceiveWorker/real_time"},
       {"inline handling events/s / bare decrypt+parse events/s", "BM_BareDecryptParse", "BM_HandleInline"}});
  if (!g_root.empty()) fs::remove_all(g_root);
  return rc;
}
