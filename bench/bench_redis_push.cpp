// A scene touch to its "/fakeStatus" publish (queue, the worker's scan through
// the scan script on a real redis-server, the prediction queued, the push
// thread woken, the package sealed and queued for the broker), with the
// predicted-status delay set to 0, against the bare Redis round trip the
// touch needs (the same EVAL over an open connection). Run it inside a
// namespace: tests/ns-run build/bin/bench_redis_push. Prints the ratio at the
// end.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bus/local_mqtt.h"
#include "bus/redis_push.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "model/registry.h"
#include "platform/config.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "ratio_reporter.h"
#include "support/redis.h"
#include "support/support.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

const char* kPsw = "9C1E07F3A1B24D66";
constexpr int kScenes = 50;

std::string g_root, g_script;
kavo::test::Redis* g_redis = nullptr;
redisContext* g_bare = nullptr;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_sink([](std::string_view) {});
  static platform::RecordingRunner runner;
  runner.on("HWaddr", "02:42:AC:11:00:02\n");
  platform::set_runner(&runner);
  char tmpl[] = "/tmp/bench_redis_push.XXXXXX";
  g_root = mkdtemp(tmpl);
  fs::create_directories(g_root + "/data/larovan/data");
  std::ofstream(g_root + "/data/larovan/data/MACFile.config") << "0242ac1100029055";
  std::ofstream(g_root + "/data/larovan/data/kavo_params.json")
      << R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","redisPsw":")" << kPsw
      << R"(","homeMac":"a1b2c3d4e5f60001","homeKey":"HomeKey123456789","activation":0})";
  g_script = kavo::test::Redis::scan_script();
  std::ofstream(g_root + "/data/larovan/host.lua") << g_script;
  platform::set_root(g_root);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  registry::reset();
  g_redis = new kavo::test::Redis(g_root + "/redis", 6379, kPsw);
  if (!g_redis->start()) {
    fprintf(stderr, "redis-server did not start (run inside tests/ns-run)\n");
    exit(1);
  }
  // The home's scenes, one light each; the touched one is among them.
  std::vector<std::pair<std::string, std::string>> scenes;
  for (int i = 0; i < kScenes; ++i) {
    char mac[17];
    snprintf(mac, sizeof mac, "a4c138%06x", i);
    kavo_subdev_list_t dev;
    snprintf(dev.mac, sizeof dev.mac, "%s", mac);
    snprintf(dev.mid, sizeof dev.mid, "%s", "70314");
    dev.dev_type = DEV_TYPE_FASTCON;
    product_add_subdev_to_host(&dev);
    scenes.push_back({"scene:" + std::to_string(10 + i),
                      R"({"sub_scenes":[{"FakeId":)" + std::to_string(10 + i) +
                          R"(,"SceneItems":[{"CmdPlaintext":{"sub":")" + mac +
                          R"(","opt":["Pow","Lum","CT"],"p":[1,80,4000]}}]}]})"});
  }
  g_redis->set_all(scenes);
  mqttQueueMsgListInit(&bus::event_pub_list());
  redis_push::Timing t;
  t.fake_delay_ms = 0;
  redis_push::set_timing(t);
  false_status_push_thread();
  g_bare = connect_local_redis_service("127.0.0.1", 6379);
}

void BM_TouchToPublish(benchmark::State& st) {
  setup();
  JsonPtr touch(cJSON_Parse(R"({"subSceneID":35})"));
  local_pub_msg_t m;
  for (auto _ : st) {
    const size_t before = redis_push::stats().published;
    scene_touch_status_push_handle(touch.get());
    while (redis_push::stats().published == before) std::this_thread::yield();
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) benchmark::DoNotOptimize(m.payload.data());
  }
}

void BM_BareEval(benchmark::State& st) {
  setup();
  for (auto _ : st) {
    auto* r = static_cast<redisReply*>(redisCommand(g_bare, "EVAL %s 0 %lu %lu %s", g_script.c_str(), 0UL, 0UL, "scene*"));
    benchmark::DoNotOptimize(r);
    freeReplyObject(r);
  }
}

BENCHMARK(BM_TouchToPublish)->UseRealTime();
BENCHMARK(BM_BareEval)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = kavo::bench::run_with_ratios(
      argc, argv, {{"scene touch to /fakeStatus / bare EVAL round trip", "BM_TouchToPublish/real_time", "BM_BareEval/real_time"}});
  if (g_bare) redisFree(g_bare);
  if (g_redis) g_redis->stop();
  if (!g_root.empty()) fs::remove_all(g_root);
  _exit(rc);  // the push service has no stop
}
