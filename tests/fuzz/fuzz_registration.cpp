// Registration and room events from the bus, whose sibling services may send
// anything: the first byte picks the topic, the rest is the decrypted
// payload. The registry starts each run with the hub's home, a LAN device, a
// mesh device and three rooms.
#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <string>

#include "bus/local_mqtt.h"
#include "bus/redis_push.h"
#include "core/identity.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "devices/registration.h"
#include "model/registry.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "quiet.h"

using namespace kavo;

namespace {

const char* kHome = "a1b2c3d4e5f60001";

// The static initialiser runs the lambda once per process, so the runner, the clock and the
// scratch root are installed only once across all runs. They are statics because set_runner and
// set_clock receive their addresses.
void setup_once() {
  static bool done = [] {
    static platform::RecordingRunner runner;
    runner.on("HWaddr", "02:42:AC:11:00:02\n");
    platform::set_runner(&runner);
    // Reboots and pauses take no time.
    static platform::FakeClock clock;
    platform::set_clock(&clock);
    char tmpl[] = "/tmp/fuzz_registration.XXXXXX";
    // mkdtemp fills tmpl in place with a fresh directory; the parameter and MAC files are written
    // under it before set_root makes it the root.
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/data/larovan/data");
    std::ofstream(root + "/data/larovan/data/MACFile.config") << "0242ac1100029055";
    std::ofstream(root + "/data/larovan/data/kavo_params.json")
        << R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","homeMac":")" << kHome << R"(","activation":0})";
    platform::set_root(root);
    kavo_dev_info_t d = identity::defaults();
    product_set_info(&d);
    // No Redis here: a room reload gives up at once.
    redis_push::Timing t;
    t.reload_window_ms = 0;
    redis_push::set_timing(t);
    return true;
  }();
  (void)done;
}

// Rebuilds the same starting registry on every run, so the edits one input makes never carry into
// the next run.
void fresh_registry() {
  registry::reset();
  registry::host_init("");
  for (auto [mac, mid, type] : {std::tuple{"0123456789ab", "820101", DEV_TYPE_UDP},
                                std::tuple{"a4c1380f0e01", "830101", DEV_TYPE_FASTCON}}) {
    kavo_subdev_list_t dev;
    snprintf(dev.mac, sizeof dev.mac, "%s", mac);
    snprintf(dev.mid, sizeof dev.mid, "%s", mid);
    dev.dev_type = type;
    dev.roomId = 3;
    dev.macId = 7;
    product_add_subdev_to_host(&dev);
  }
  dev_roomlist_t rooms[3] = {{1001, 1, "Kitchen"}, {1003, 3, "Bedroom"}, {1005, 5, "Hall"}};
  // The three-element array is passed as the range rooms to rooms + 3.
  registry::set_rooms({rooms, rooms + 3});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  setup_once();
  // An empty input has no topic byte, so the run returns before any state is reset.
  if (size == 0) return 0;
  fresh_registry();
  command::reset();
  // Both publish queues are re-initialised each run, so messages queued by earlier inputs do not
  // accumulate.
  mqttQueueMsgListInit(&bus::event_pub_list());
  mqttQueueMsgListInit(&bus::status_pub_list());
  // The payload after the topic byte is parsed with its explicit length, so no terminator is
  // needed; input that is not JSON ends the run here, and JsonPtr frees the tree on return.
  kavo::JsonPtr j(cJSON_ParseWithLength(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!j) return 0;
  const std::string home = kHome;
  // The first byte modulo 8 picks the handler; for example, a first byte of 13 gives 5, the
  // room-set handler. Cases 1 and 2 name the mesh device added in fresh_registry, and cases 0 and
  // 2 name the hub's home.
  switch (data[0] % 8) {
    case 0: env_type_7_handle(j.get(), "", ("devInfoHttp/" + home + "/x").c_str()); break;
    case 1: env_type_7_handle(j.get(), "", "devInfoHttp/a4c1380f0e01/x"); break;
    case 2: env_type_7_handle(j.get(), "", ("delDevInfoHttp/" + home + "/a4c1380f0e01").c_str()); break;
    case 3: env_type_7_handle(j.get(), "", "opDevices/update/x"); break;
    case 4: env_type_7_handle(j.get(), "", "opGateway/info"); break;
    case 5: env_device_room_set_handle(j.get(), "room/set"); break;
    case 6: registration::notice("/notice", j.get()); break;
    case 7: registration::room_list_update(j.get()); break;
  }
  return 0;
}
