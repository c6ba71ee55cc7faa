// One command through product_subdev_ctrl_handle with 999 devices registered,
// against the bare work it cannot avoid:
//  - a LAN device: the plug-in translation of the command and one publish of
//    the frame (encrypt, package, print, queue) on the local broker;
//  - a mesh device: one control publish of the command (even_dev_ctrl_publish).
// Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "ratio_reporter.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

const char* kKey = "DevKey0123456789";
const std::string kCommand = R"({"t":"cmd","cols":["power"],"dat":[1]})";
constexpr int kDevices = KAVO_SUBDEV_MAX;

std::vector<subdev_ref> g_lan, g_mesh;
std::string g_root;  // scratch root holding the plug-in

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_sink([](std::string_view) {});
  static platform::RecordingRunner runner;
  runner.on("HWaddr", "02:42:AC:11:00:02\n");
  platform::set_runner(&runner);
  char tmpl[] = "/tmp/bench_command_path.XXXXXX";
  std::string root = g_root = mkdtemp(tmpl);
  fs::create_directories(root + "/data/larovan/data/lib");
  fs::copy_file(KAVO_PLUGIN_DIR "/lib820101.so", root + "/data/larovan/data/lib/lib820101.so");
  platform::set_root(root);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  product_set_mac_str("a1b2c3d4e5f60001");
  registry::reset();
  mqttQueueMsgListInit(&bus::event_pub_list());
  std::string raw("\xA5\x81\x00\x00\x26", 5);
  std::string b64 = codec::base64_encode(raw);
  std::string param = R"({"base64Param":")" + b64 + R"(","originLength":)" + std::to_string(b64.size()) + "}";
  // Half LAN devices, half mesh lights: 999 in all.
  for (int i = 0; i < kDevices; ++i) {
    kavo_subdev_list_t dev;
    snprintf(dev.mac, sizeof dev.mac, "a0b0c0%06x", i);
    snprintf(dev.key, sizeof dev.key, "%s", kKey);
    if (i % 2 == 0) {
      snprintf(dev.mid, sizeof dev.mid, "%s", "820101");
      dev.dev_type = DEV_TYPE_UDP;
      dev.binParam = param;
      dev.binParam_size = int(param.size()) + 64;
      g_lan.push_back(product_add_subdev_to_host(&dev));
    } else {
      snprintf(dev.mid, sizeof dev.mid, "%s", "80101");
      dev.dev_type = DEV_TYPE_FASTCON;
      g_mesh.push_back(product_add_subdev_to_host(&dev));
    }
  }
}

// The queue and the broker list are emptied once per round of the devices,
// outside the timing, so they stay the size they have in the field.
void end_of_round(benchmark::State& st, size_t k, size_t n) {
  if (k % n != 0) return;
  st.PauseTiming();
  command::reset();
  mqttQueueMsgListInit(&bus::event_pub_list());
  st.ResumeTiming();
}

void BM_RouteLanCommand(benchmark::State& st) {
  setup();
  size_t k = 0;
  for (auto _ : st) {
    const subdev_ref& d = g_lan[k % g_lan.size()];
    benchmark::DoNotOptimize(product_subdev_ctrl_handle(d.get(), kCommand.c_str(), int(kCommand.size())));
    end_of_round(st, ++k, g_lan.size());
  }
}

void BM_BareLanCommand(benchmark::State& st) {
  setup();
  size_t k = 0;
  std::string frame(5120, '\0');
  for (auto _ : st) {
    const subdev_ref& d = g_lan[k % g_lan.size()];
    kavo_json_to_hex_to_buffer(d.get(), kCommand.c_str(), frame.data(), int(frame.size()));
    auto enc = codec::packet_encrypt(d->key, frame.c_str());
    JsonPtr pkg(event_msg_package_aseemble("0242ac1100029055", 2, d->mac, 0, enc->c_str()));
    std::string text = json_print(pkg.get(), false);
    std::string topic = std::string("/binRequest/a1b2c3d4e5f60001/") + d->mac;
    benchmark::DoNotOptimize(mqtt_event_publish(topic.c_str(), text.c_str(), int(text.size()), 0));
    end_of_round(st, ++k, g_lan.size());
  }
}

void BM_RouteMeshCommand(benchmark::State& st) {
  setup();
  size_t k = 0;
  for (auto _ : st) {
    const subdev_ref& d = g_mesh[k % g_mesh.size()];
    benchmark::DoNotOptimize(product_subdev_ctrl_handle(d.get(), kCommand.c_str(), int(kCommand.size())));
    end_of_round(st, ++k, g_mesh.size());
  }
}

void BM_BareMeshPublish(benchmark::State& st) {
  setup();
  std::vector<kavo_subdev_list_t> recs;
  for (auto& d : g_mesh) {
    recs.push_back(*d);
    recs.back().binCmd = kCommand;
  }
  size_t k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(even_dev_ctrl_publish(&recs[k % recs.size()], UDS_TYPE_CTRL));
    end_of_round(st, ++k, recs.size());
  }
}

BENCHMARK(BM_RouteLanCommand);
BENCHMARK(BM_BareLanCommand);
BENCHMARK(BM_RouteMeshCommand);
BENCHMARK(BM_BareMeshPublish);

}  // namespace

int main(int argc, char** argv) {
  int rc = kavo::bench::run_with_ratios(
      argc, argv,
      {{"LAN command routed / translation + publish", "BM_RouteLanCommand", "BM_BareLanCommand"},
       {"mesh command routed / one control publish", "BM_RouteMeshCommand", "BM_BareMeshPublish"}});
  if (!g_root.empty()) fs::remove_all(g_root);
  return rc;
}
