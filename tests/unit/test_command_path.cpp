/*
 * Drives the hub's command path to sub-devices end to end: routing a command by device family,
 * batch and group control, hub commands, status helpers, the end-of-command step, the resend queue
 * worked by bincmd_retry_thread, the self-check timer, the bus monitor and bulk upload. The
 * CommandPath fixture builds a scratch root with the hub MAC and params files, copies the 820101
 * model plug-in, sets the identity, empties both local publish lists, resets the registry and
 * command state, and starts the event loop with record_event, which appends every posted event to
 * g_posted. Publishes are drained with publishes() and opened with the device key or the hub's
 * random key, while posted() and sends() read back what the event loop received. GroupControl and
 * SelfCheck install command hooks that record their calls under their own mutex, and SelfCheck
 * steps the timers by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "devices/command_path.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// kHub is what MACFile.config holds and comes back as "cid"; kHome is set as the hub's MAC and
// appears in topics; kRandom is written as "randomkey" and opens payloads the hub sends as itself;
// kDevKey is every added device's key and opens its "pack".
const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kDevKey = "DevKey0123456789";

// What the event loop was asked to do: the event, the record's identifier and
// command (or the text it carried), and when.
struct Posted {
  uint32_t event;
  std::string mac, cmd;
  // The record's binCmd_size when the event was posted, so the room used for a send can be checked
  // after the record changes.
  int bincmd_size;
  // Monotonic milliseconds at posting, used for the spacing checks between sends.
  int64_t at_ms;
};
// g_mu guards g_posted, which record_event fills from the event loop's side while test bodies read
// it through posted().
std::mutex g_mu;
std::vector<Posted> g_posted;

// Event handler given to kavo_event_loop_init: a context holding a non-empty subdev_ref gives the
// record's MAC, binCmd text and room; otherwise a string context is kept as the mac field. The
// copy is taken when the event arrives and always answers 0.
int record_event(kavo_event_loop_t ev, void* ctx) {
  Posted p{ev, "", "", 0, platform::mono_ms()};
  if (const subdev_ref* r = ctx ? event_value<subdev_ref>(ctx) : nullptr; r && *r) {
    p.mac = (*r)->mac;
    p.cmd = (*r)->binCmd.str();
    p.bincmd_size = (*r)->binCmd_size;
  } else if (const std::string* t = ctx ? event_value<std::string>(ctx) : nullptr) {
    p.mac = *t;
  }
  std::lock_guard lk(g_mu);
  g_posted.push_back(p);
  return 0;
}

// An empty mac matches every record of the event; the result is a copy taken under the lock, in
// posting order.
std::vector<Posted> posted(uint32_t event, const std::string& mac = "") {
  std::lock_guard lk(g_mu);
  std::vector<Posted> out;
  for (auto& p : g_posted)
    if (p.event == event && (mac.empty() || p.mac == mac)) out.push_back(p);
  return out;
}

// Each KAVO_EVENT_BIN_CMD for the device is one send by the resend handler.
std::vector<Posted> sends(const std::string& mac) { return posted(KAVO_EVENT_BIN_CMD, mac); }

struct Pub {
  std::string topic;
  JsonPtr pkg;
  // Decrypts "pack" with the given key and drops the trailing newline the packet cipher appends;
  // "<undecryptable>" makes a wrong key show up as a readable mismatch.
  std::string open(const char* key) const {
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  int i() const { return cJSON_GetObjectItem(pkg.get(), "i")->valueint; }
  std::string field(const char* k) const { return cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), k)); }
};

// Everything published on the local broker since the last call.
std::vector<Pub> publishes() {
  std::vector<Pub> out;
  local_pub_msg_t m;
  while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0)
    out.push_back({m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))});
  while (getTheMqttMsgInList(&bus::status_pub_list(), &m) == 0)
    out.push_back({m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))});
  return out;
}

// The plaintext of a payload published with the hub as sender.
std::string hub_plaintext(const Pub& p) {
  // Payloads the hub sends as itself are opened with kRandom, and the "plaintext" member is
  // printed unformatted for exact comparison.
  JsonPtr payload(cJSON_Parse(p.open(kRandom).c_str()));
  return json_print(cJSON_GetObjectItem(payload.get(), "plaintext"), false);
}

// Builds a binParam text whose originLength is the Base64 length, not the raw one: the five bytes
// used by add() give 8 characters.
std::string bin_param(std::initializer_list<uint8_t> state) {
  std::string raw(state.begin(), state.end());
  std::string b64 = codec::base64_encode(raw);
  return R"({"base64Param":")" + b64 + R"(","originLength":)" + std::to_string(b64.size()) + "}";
}

class CommandPath : public ::testing::Test {
 public:
  void SetUp() override {
    // Identity is reset before the files it reads are written afresh in the scratch root.
    identity::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    root.write("/tmp/.keep", "");
    fs::create_directories(root.path("/data/larovan/data/lib"));
    // The plug-in lets model 820101 translate a "cmd" into a binCmd; model 820199 has none, which
    // the routing cases rely on.
    fs::copy_file(test::binary_dir() + "/plugins/lib820101.so", root.path("/data/larovan/data/lib/lib820101.so"));
    // Command output containing "HWaddr" is given the MAC 02:42:AC:11:00:02, the same digits that
    // begin kHub.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    // Both publish lists start empty so publishes() sees only what each case produces.
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    registry::reset();
    registry::host_init("gnetkey1");
    command::reset();
    {
      std::lock_guard lk(g_mu);
      // Events of an earlier test are dropped before the event loop starts posting new ones.
      g_posted.clear();
    }
    ASSERT_EQ(kavo_event_loop_init(record_event), 0);
    kavo_log_level_set(KAVO_LOG_INFO);
  }
  // Command work is stopped before the event loop it posts to is torn down, and the registry and
  // identity are reset last.
  void TearDown() override {
    command::reset();
    kavo_event_loop_deinit();
    kavo_log_level_set(KAVO_LOG_WARN);
    log::reset_filters();
    registry::reset();
    identity::reset();
  }
  // Registers one device with kDevKey; with_param gives it the binParam text from bin_param and a
  // binParam_size 64 above that text's length. The result of product_add_subdev_to_host is
  // returned as it is, and callers ASSERT on it.
  subdev_ref add(const char* mac, dev_type_t type, const char* mid = "820101", bool with_param = true,
                 uint8_t online = 1, uint32_t room = 0) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", kDevKey);
    d.dev_type = type;
    d.online = online;
    d.roomId = room;
    if (with_param) {
      d.binParam = bin_param({0xA5, 0x81, 0x00, 0x00, 0x26});
      d.binParam_size = int(d.binParam.size()) + 64;
    }
    return product_add_subdev_to_host(&d);
  }
  void set_data(const char* mac, const std::string& data) {
    // Asserts that the record exists and replaces its stored status text.
    ASSERT_TRUE(registry::update(mac, [&](kavo_subdev_list_t& d) { d.data = data; }));
  }
  size_t count_sends(const std::string& mac, const std::string& cmd) {
    size_t n = 0;
    for (auto& s : sends(mac)) n += s.cmd == cmd;
    return n;
  }
  // Waits until at least n sends of the device are recorded, five seconds by default.
  bool wait_sends(const std::string& mac, size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    return test::wait_until([&] { return sends(mac).size() >= n; }, deadline);
  }
  // Members are built in this order and destroyed in reverse, so the log capture outlives the
  // runner and the scratch root.
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

// Voluntary context switches of this process's thread with that name, or -1.
long voluntary_switches(const std::string& comm) {
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream c(task.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm) continue;
    std::ifstream st(task.path() / "status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace

// ---- routing ----

TEST_F(CommandPath, RoutingByFamily) {
  const std::string cmd = R"({"t":"cmd","cols":["power"],"dat":[1]})";
  struct Case {
    dev_type_t type;
    const char* mid;
    bool with_param;
    std::string command;
    int rc;
    const char* topic;  // published on /<topic>/<home>/<mac>, or nothing
    const char* pack;   // what the device key opens
    int queued;
    const char* log;
  } cases[] = {
      {DEV_TYPE_CAN, "6001", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_485, "6400", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_FASTCON, "80101", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_CENTCTRL, "70601", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_OPGATEWAY, "90001", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_OPDEV, "90002", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      {DEV_TYPE_MJGATEWAY, "90003", false, cmd, 0, "jsonRequest", R"({"t":"cmd","cols":["power"],"dat":[1]})", 0, nullptr},
      // LAN: translated by the model's plug-in, or queued as it is when it is no "cmd".
      {DEV_TYPE_UDP, "820101", true, cmd, 0, "binRequest", R"({"t":"binCmd","binCmd":"A5010001A7"})", 1, nullptr},
      {DEV_TYPE_UDP, "820101", true, R"({"t":"scan","allRange":0})", 0, "binRequest", R"({"t":"scan","allRange":0})", 1, nullptr},
      {DEV_TYPE_UDP, "820101", true, "not json", -1, nullptr, nullptr, 0, "j_cmd is NULL"},
      {DEV_TYPE_UDP, "820101", false, cmd, -1, nullptr, nullptr, 0, "subdev type is UDP,but binParam is NULL"},
      {DEV_TYPE_UDP, "820199", true, cmd, -1, nullptr, nullptr, 0,
       "It's not binCmd,kavo_json_to_hex_handle failed:mid:820199"},
      {DEV_TYPE_WIFI, "110001", false, cmd, 0, nullptr, nullptr, 1, nullptr},
      {DEV_TYPE_PWRGATEWAY, "80405", false, cmd, 0, nullptr, nullptr, 0, nullptr},
      {DEV_TYPE_GATEWAY, "90009", false, cmd, 0, nullptr, nullptr, 0, nullptr},
      {DEV_TYPE_BLE, "100001", false, cmd, 0, nullptr, nullptr, 0, nullptr},
      {DEV_TYPE_NONE, "1", false, cmd, -1, nullptr, nullptr, 0, "device type error,type:NONE!"},
      {DEV_TYPE_MINIPRO, "70205", false, cmd, -1, nullptr, nullptr, 0, "device type error,type:MINIPRO!"},
  };
  // Each case gets its own MAC, dev000000000 upwards, so records of earlier cases do not collide.
  int k = 0;
  for (auto& c : cases) {
    char mac[17];
    snprintf(mac, sizeof mac, "dev0000000%02d", k++);
    auto d = add(mac, c.type, c.mid, c.with_param);
    ASSERT_TRUE(d);
    // Clearing the capture limits each log check to the current case.
    cap.clear();
    EXPECT_EQ(product_subdev_ctrl_handle(d.get(), c.command.c_str(), int(c.command.size())), c.rc) << mac;
    auto pubs = publishes();
    // A routed request is one publish on /<topic>/<home>/<mac> with "i" 2, the device as "tcid",
    // the hub as "cid" and a pack the device key opens; a LAN "cmd" is translated to binCmd
    // A5010001A7 and queued as well, while a "scan" goes out unchanged.
    if (c.topic) {
      ASSERT_EQ(pubs.size(), 1u) << mac;
      EXPECT_EQ(pubs[0].topic, std::string("/") + c.topic + "/" + kHome + "/" + mac);
      EXPECT_EQ(pubs[0].i(), 2) << mac;
      EXPECT_EQ(pubs[0].field("tcid"), mac);
      EXPECT_EQ(pubs[0].field("cid"), kHub);
      EXPECT_EQ(pubs[0].open(kDevKey), c.pack) << mac;
    } else {
      // WIFI queues without publishing; PWRGATEWAY, GATEWAY and BLE answer 0 with nothing sent;
      // the error cases publish nothing.
      EXPECT_EQ(pubs.size(), 0u) << mac;
    }
    // queued_commands counts the device's entries in the resend queue.
    EXPECT_EQ(command::queued_commands(mac), c.queued) << mac;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << mac << ": " << cap.text();
    }
  }
  // A null record is refused with -1 and a log line.
  EXPECT_EQ(product_subdev_ctrl_handle(nullptr, "{}", 2), -1);
  EXPECT_TRUE(cap.contains("subdev or command is null"));
}

// Room is grown to fit the command plus its terminator: with no parameters max(1024, length+256),
// so 40 gives 1024 and 1000 gives 1256; with parameters max(4*binParam_size, length+256), so 100
// gives 400 and 300 gives 556. An existing room is kept when length+1 fits (61 for 60) and
// otherwise becomes length+512, so 60 in 60 gives 572 and 200 in 50 gives 712.
TEST_F(CommandPath, BusFamiliesKeepTheCommandInARoomThatHoldsIt) {
  struct Case {
    bool with_param;
    int param_size;     // binParam_size
    int room;           // binCmd_size already made, 0: none yet
    int length;         // of the command
    int expect_room;
    bool expanded_log;
  } cases[] = {
      {false, 0, 0, 40, 1024, false},    // no parameters: 1 KiB
      {false, 0, 0, 1000, 1256, false},  // unless the command needs more
      {true, 100, 0, 40, 400, false},    // four times the parameter room
      {true, 100, 0, 300, 556, false},
      {false, 0, 61, 60, 61, false},     // fits with its terminator
      {false, 0, 60, 60, 572, true},     // no room for the terminator
      {false, 0, 50, 200, 712, true},
  };
  int k = 0;
  for (auto& c : cases) {
    char mac[17];
    snprintf(mac, sizeof mac, "can0000000%02d", k++);
    add(mac, DEV_TYPE_CAN, "6001", false);
    // Overrides the record after add(): a parameter text with the chosen size, and an empty binCmd
    // with the chosen room.
    registry::update(mac, [&](kavo_subdev_list_t& d) {
      if (c.with_param) {
        d.binParam = "{}";
        d.binParam_size = c.param_size;
      }
      if (c.room) {
        d.binCmd = std::string();
        d.binCmd_size = c.room;
      }
    });
    // The prefix is 16 characters and the closing quote and brace two more, so c.length-18 filler
    // characters make the command exactly c.length long.
    std::string command = R"({"t":"cmd","x":")" + std::string(size_t(c.length - 18), 'a') + "\"}";
    ASSERT_EQ(int(command.size()), c.length);
    cap.clear();
    EXPECT_EQ(product_subdev_ctrl_handle(registry::get(mac).get(), command.c_str(), int(command.size())), 0);
    auto d = registry::get(mac);
    EXPECT_EQ(d->binCmd_size, c.expect_room) << mac;
    EXPECT_EQ(d->binCmd.str(), command) << mac;
    // The expansion message appears only when an existing room is too small, naming both sizes.
    EXPECT_EQ(cap.contains("command size [" + std::to_string(c.length) + "] is more than bincmd_size [" +
                           std::to_string(c.room) + "],expanded it"),
              c.expanded_log)
        << mac;
  }
  // Discards the requests published by the loop above.
  publishes();
  // A caller's length beyond the text stops at its terminator; a text longer
  // than any request is refused before it reaches a record.
  auto d = registry::get("can000000000");
  const char* text = R"({"t":"cmd","n":1})";
  // A length of 100000 for a 17-character text is accepted, and only the text up to its terminator
  // is stored.
  EXPECT_EQ(product_subdev_ctrl_handle(d.get(), text, 100000), 0);
  EXPECT_EQ(registry::get("can000000000")->binCmd.str(), text);
  std::string huge = R"({"t":"cmd","x":")" + std::string(30000, 'a') + "\"}";
  // Thirty thousand filler characters exceed the 20480 limit, so the command is refused and the
  // stored text stays as before.
  EXPECT_EQ(product_subdev_ctrl_handle(d.get(), huge.c_str(), int(huge.size())), -1);
  EXPECT_TRUE(cap.contains("is more than 20480,refused"));
  EXPECT_EQ(registry::get("can000000000")->binCmd.str(), text);
}

// Devices sit in rooms 5, 6 and 7, one of each family in room 5 plus two CAN devices and two
// open-protocol gateways.
TEST_F(CommandPath, BatchControl) {
  add("can000000001", DEV_TYPE_CAN, "6001", false, 1, 5);
  add("can000000002", DEV_TYPE_CAN, "6001", false, 1, 6);
  add("fc0000000001", DEV_TYPE_FASTCON, "80101", false, 1, 5);
  add("cc0000000001", DEV_TYPE_CENTCTRL, "70601", false, 1, 5);
  add("lan000000001", DEV_TYPE_UDP, "820101", true, 1, 5);
  add("opg000000001", DEV_TYPE_OPGATEWAY, "90001", false, 1, 7);
  add("opg000000002", DEV_TYPE_OPGATEWAY, "90001", false, 1, 7);
  const char* cmd = R"({"t":"cmd","cols":["power"],"dat":[1]})";
  // Drains the publishes and keeps the last topic segment, the target MAC, in publish order.
  auto targets = [] {
    std::vector<std::string> out;
    for (auto& p : publishes()) out.push_back(p.topic.substr(p.topic.rfind('/') + 1));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_CAN, cmd), 0);
  EXPECT_EQ(targets(), (V{"can000000001", "can000000002"}));
  EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_OPGATEWAY, cmd), 0);
  // Of two gateways of the type, only the first receives the command.
  EXPECT_EQ(targets(), (V{"opg000000001"})) << "only the first gateway";
  EXPECT_EQ(subdev_ctrl_batch_by_roomid(5, cmd), 0);
  // Room 5 reaches every family there, the LAN device included.
  EXPECT_EQ(targets(), (V{"can000000001", "fc0000000001", "cc0000000001", "lan000000001"}));
  EXPECT_EQ(subdev_ctrl_batch_by_roomid_devType(5, DEV_TYPE_FASTCON, cmd), 0);
  EXPECT_EQ(targets(), (V{"fc0000000001"}));
  EXPECT_EQ(subdev_nonFast_ctrl_batch_by_roomid(5, cmd), 0);
  // The non-FastCon room call reaches only the CAN device of room 5.
  EXPECT_EQ(targets(), (V{"can000000001"}));
  cap.clear();
  // Type 0, DEV_TYPE_MAX and a null command are each refused by the type call with the same
  // message, counted three times.
  EXPECT_EQ(subdev_ctrl_batch_by_type(0, cmd), -1);
  EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_MAX, cmd), -1);
  EXPECT_EQ(subdev_ctrl_batch_by_type(DEV_TYPE_CAN, nullptr), -1);
  EXPECT_EQ(cap.count("type or command or host is error;"), 3u);
  EXPECT_EQ(subdev_ctrl_batch_by_roomid(0, cmd), -1);
  EXPECT_EQ(subdev_ctrl_batch_by_roomid_devType(5, 0, cmd), -1);
  EXPECT_EQ(subdev_nonFast_ctrl_batch_by_roomid(5, nullptr), -1);
  // The substring is counted across the three refusals of the room-based calls: room 0, device
  // type 0 and a null command.
  EXPECT_EQ(cap.count("oomid or command or host is error;"), 3u);
  // Refused calls publish nothing.
  EXPECT_TRUE(targets().empty());
}

// ---- group control and hub commands ----

class GroupControl : public CommandPath {
 protected:
  void SetUp() override {
    CommandPath::SetUp();
    // Cloud room ids map to local room numbers: 1001 to 3, 1002 to 1 and 1003 to 256.
    registry::set_rooms({{1001, 3, "living"}, {1002, 1, "bed"}, {1003, 256, "attic"}});
    command::Hooks h;
    // Each hook records its call under mu and answers 0; test bodies take mu too when reading.
    h.fastcon_scene_broadcast = [this](uint32_t id) {
      std::lock_guard lk(mu);
      scenes.push_back(id);
      return 0;
    };
    h.fastcon_device_all_ctrl = [this](uint32_t room, int oper, int type, int lum, int ct, int pct) {
      std::lock_guard lk(mu);
      all_ctrl.push_back({int(room), oper, type, lum, ct, pct});
      return 0;
    };
    h.web_backup_restore = [this](const cJSON* opt, const cJSON* p) {
      std::lock_guard lk(mu);
      backups.push_back(json_print(opt, false) + json_print(p, false));
      return 0;
    };
    command::set_hooks(h);
  }
  // Builds a hub command addressed by "sub", the home MAC unless given, with the raw opt and p
  // JSON inserted as they are.
  std::string host_cmd(const std::string& opt, const std::string& p, const char* sub = kHome) {
    return std::string(R"({"t":"cmd","sub":")") + sub + R"(","opt":)" + opt + R"(,"p":)" + p + "}";
  }
  // The hub's own record, as the request handlers hand it over.
  int to_hub(const std::string& command) {
    kavo_subdev_list_t hub;
    snprintf(hub.mac, sizeof hub.mac, "%s", kHome);
    hub.dev_type = DEV_TYPE_HOST;
    return product_subdev_ctrl_handle(&hub, command.c_str(), int(command.size()));
  }
  std::mutex mu;
  std::vector<uint32_t> scenes;
  std::vector<std::array<int, 6>> all_ctrl;
  std::vector<std::string> backups;
};

// The scene id puts the local room at bit 16, the type at bit 8 and a value in the low byte: 3<<16
// | 8<<8 | 1 is 198657. Power on gives 1 and off gives 2, except type 7, whose on is 100 and off
// 0. For room 256 and type 300, 256<<16 falls outside 24 bits and 300<<8, 0x12C00, keeps only its
// low 16 bits, 0x2C00, so the id is 0x2C01.
TEST_F(GroupControl, PowerSceneIds) {
  add("opg000000001", DEV_TYPE_OPGATEWAY, "90001", false);
  struct Case {
    const char* room;
    int type, pow;
    uint32_t scene;
    int short_room;
  } cases[] = {
      {"1001", 8, 1, 198657, 3},   // 0x30801
      {"1001", 8, 0, 0x30802, 3},
      {"1001", 7, 1, 0x30764, 3},  // lights: 100 on
      {"1001", 7, 0, 0x30700, 3},
      {"1002", 2, 1, 0x10201, 1},
      {"1002", 2, 0, 0x10202, 1},
      {"1003", 300, 1, 0x2C01, 256},  // room kept to 24 bits, type to 16
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu);
      scenes.clear();
      all_ctrl.clear();
    }
    std::string cmd = host_cmd(R"(["RoomID","DevType","Pow"])",
                               std::string("[\"") + c.room + "\"," + std::to_string(c.type) + "," +
                                   std::to_string(c.pow) + "]");
    cap.clear();
    EXPECT_EQ(to_hub(cmd), 0);
    std::lock_guard lk(mu);
    EXPECT_EQ(scenes, std::vector<uint32_t>{c.scene}) << c.room << " " << c.type << " " << c.pow;
    ASSERT_EQ(all_ctrl.size(), 1u);
    // The all-device call gets the local room, the power value as operation and the type, with
    // level, colour temperature and percent left at 0.
    EXPECT_EQ(all_ctrl[0], (std::array<int, 6>{c.short_room, c.pow, c.type, 0, 0, 0}));
    char hex[32];
    snprintf(hex, sizeof hex, "sceneid broadcast:0x%x", c.scene);
    EXPECT_TRUE(cap.contains(hex));
    auto pubs = publishes();
    ASSERT_GE(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "/GroupCtrl");
    // The unchanged command also goes out on "/GroupCtrl" as the hub's own plaintext.
    EXPECT_EQ(hub_plaintext(pubs[0]), cmd);
    if (c.type == 8) {
      // Also handed to the gateway that controls this kind.
      ASSERT_EQ(pubs.size(), 2u);
      EXPECT_EQ(pubs[1].topic, std::string("/jsonRequest/") + kHome + "/opg000000001");
      EXPECT_EQ(pubs[1].open(kDevKey),
                std::string(R"({"t":"cmd","opt":["RoomID","DevType","Pow"],"p":[")") + c.room + R"(",8,)" +
                    std::to_string(c.pow) + R"(],"sub":"opg000000001","mid":"90001"})");
    } else {
      EXPECT_EQ(pubs.size(), 1u);
    }
  }
}

// Levels use operation 2 with the level in its slot: CurPercent in the last and Lum in the fourth;
// ColorTemp uses operation 3 with the temperature in the fifth.
TEST_F(GroupControl, LevelsAndRefusals) {
  struct Case {
    const char* opt;
    const char* p;
    std::vector<std::array<int, 6>> calls;
    const char* log;
  } cases[] = {
      {R"(["RoomID","DevType","CurPercent"])", R"(["1001",3,40])", {{3, 2, 3, 0, 0, 40}}, nullptr},
      {R"(["RoomID","DevType","Lum"])", R"(["1001",7,80])", {{3, 2, 7, 80, 0, 0}}, nullptr},
      {R"(["RoomID","DevType","ColorTemp"])", R"(["1002",7,4000])", {{1, 3, 7, 0, 4000, 0}}, nullptr},
      {R"(["RoomID","Pow"])", R"(["1001",1])", {}, "The opt array doesn't have roomid and devtype fields. "},
      {R"(["RoomID","DevType","Pow"])", R"([1001,7,1])", {},
       "The roomid  type isn't string or the devtype  type isn't number. "},
      {R"(["RoomID","DevType","Pow"])", R"(["1001","7",1])", {},
       "The roomid  type isn't string or the devtype  type isn't number. "},
      // A room the hub does not know is refused rather than sent as room 0.
      {R"(["RoomID","DevType","Pow"])", R"(["9999",7,1])", {}, "cloud room 9999 has no local room number"},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu);
      scenes.clear();
      all_ctrl.clear();
    }
    cap.clear();
    to_hub(host_cmd(c.opt, c.p));
    auto pubs = publishes();
    std::lock_guard lk(mu);
    EXPECT_EQ(all_ctrl, c.calls) << c.opt << c.p;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.opt << c.p;
      // A refused command broadcasts no scene and publishes nothing.
      EXPECT_TRUE(scenes.empty());
      EXPECT_TRUE(pubs.empty()) << "nothing goes out";
    }
  }
  cap.clear();
  // With no hooks installed, the scene id is still worked out and logged, but neither the
  // broadcast nor the group control is made.
  command::set_hooks({});
  to_hub(host_cmd(R"(["RoomID","DevType","Pow"])", R"(["1001",7,1])"));
  EXPECT_TRUE(cap.contains("mesh scene broadcast is not built yet: scene 0x30764 not sent"));
  EXPECT_TRUE(cap.contains("mesh group control is not built yet"));
}

// host_cloud_cmd_handle answers -1 in every case. "restart_interval" is taken from a string or a
// number, a command whose "sub" is another MAC is ignored, one addressed to kHub is also accepted,
// and opt and p arrays that disagree or are empty are refused.
TEST_F(GroupControl, HubCommands) {
  struct Case {
    std::string command;
    int restart_interval;  // as stored afterwards
    size_t scenes, backups;
    const char* log;
  } cases[] = {
      {"not json", 0, 0, 0, "cmd parse failed:cmd:not json"},
      {host_cmd(R"(["restart_interval"])", R"(["5"])", "someoneelse0"), 0, 0, 0, nullptr},
      {host_cmd(R"(["restart_interval","x"])", R"(["5"])"), 0, 0, 0, "sub, opt or p of the host command"},
      {host_cmd("[]", "[]"), 0, 0, 0, "sub, opt or p of the host command"},
      {host_cmd(R"(["restart_interval"])", R"(["5"])"), 5, 0, 0, nullptr},
      {host_cmd(R"(["restart_interval"])", R"([6])", kHub), 6, 0, 0, nullptr},
      {host_cmd(R"(["cloud_backup_sw","restore_id"])", R"([1,"f1"])"), 0, 0, 1, nullptr},
      {host_cmd(R"(["RoomID","DevType","Pow","restart_interval","restore_id"])", R"(["1001",7,1,"9","f2"])"), 9,
       1, 1, nullptr},
  };
  for (auto& c : cases) {
    // The interval is set to 0 before each case, so an expected 0 means the command left it alone.
    product_set_restart_interval(0);
    {
      std::lock_guard lk(mu);
      scenes.clear();
      backups.clear();
    }
    cap.clear();
    EXPECT_EQ(host_cloud_cmd_handle(c.command.c_str()), -1) << "the hub's handler answers -1 whatever it did";
    EXPECT_EQ(product_get_restart_interval(), c.restart_interval) << c.command;
    std::lock_guard lk(mu);
    EXPECT_EQ(scenes.size(), c.scenes) << c.command;
    EXPECT_EQ(backups.size(), c.backups) << c.command;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.command;
    }
  }
  // Hook records are cleared in each case, so backups[0] is the last case's call, which got the
  // whole opt and p arrays.
  EXPECT_EQ(backups[0], R"(["RoomID","DevType","Pow","restart_interval","restore_id"]["1001",7,1,"9","f2"])");
  publishes();

  // The restart time text is read as month 3, day 4, hour 5 and minute 6, and the interval from
  // the string "7".
  EXPECT_EQ(to_hub(host_cmd(R"(["restart_timer_sw","restart_timer_time","restart_interval"])",
                            R"([1,"3月4日5时6分","7"])")),
            0);
  EXPECT_EQ(product_get_restart_sw(), 1);
  EXPECT_EQ(product_get_restart_time_info("month"), 3);
  EXPECT_EQ(product_get_restart_time_info("day"), 4);
  EXPECT_EQ(product_get_restart_time_info("hour"), 5);
  EXPECT_EQ(product_get_restart_time_info("minutes"), 6);
  EXPECT_EQ(product_get_restart_interval(), 7);
  // Restart settings publish nothing, unlike the group commands.
  EXPECT_TRUE(publishes().empty());
}

// ---- status helpers ----

TEST_F(CommandPath, MultiSwitchFilter) {
  // The last two MAC digits choose the switch: 00 gives Sw1, 01 Sw2 and 03 Sw4, and only that
  // column and its value are returned. A switch missing from cols, a MAC without the two digits,
  // and cols and dat of different or zero sizes give -1, the size mismatches with a log line.
  struct Case {
    const char* mac;
    const char* cols;
    const char* dat;
    const char* expect;  // out cols + out dat, or nullptr for -1
  } cases[] = {
      {"aabbccddeeff00", R"(["Sw1","Sw2"])", "[1,0]", R"(["Sw1"][1])"},
      {"aabbccddeeff01", R"(["Sw1","Sw2"])", "[1,0]", R"(["Sw2"][0])"},
      {"aabbccddeeff03", R"(["Pow","Sw4"])", "[1,1]", R"(["Sw4"][1])"},
      {"aabbccddeeff00", R"(["Sw1","Sw1"])", R"(["on",1])", R"(["Sw1"][1])"},  // first numeric value
      {"aabbccddeeff02", R"(["Sw1","Sw2"])", "[1,0]", nullptr},                // no Sw3
      {"aabbccddeeff04", R"(["Sw1"])", "[1]", nullptr},
      {"aabbccddeeff10", R"(["Sw1"])", "[1]", nullptr},
      {"aabbccddeeff", R"(["Sw1"])", "[1]", nullptr},
      {"aabbccddeeff00", R"(["Sw1"])", "[]", nullptr},
      {"aabbccddeeff00", "[]", "[]", nullptr},
  };
  for (auto& c : cases) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", c.mac);
    JsonPtr cols(cJSON_Parse(c.cols)), dat(cJSON_Parse(c.dat));
    cJSON *oc = nullptr, *od = nullptr;
    int rc = multi_switch_status_filter(&d, cols.get(), dat.get(), &oc, &od);
    // The outputs are owned here so they are freed whether or not the call succeeded.
    JsonPtr a(oc), b(od);
    if (!c.expect) {
      EXPECT_EQ(rc, -1) << c.mac << c.cols << c.dat;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.mac << c.cols << c.dat;
    EXPECT_EQ(json_print(oc, false) + json_print(od, false), c.expect);
  }
  EXPECT_TRUE(cap.contains("cols_size is 1,dat_size is 0"));
  EXPECT_TRUE(cap.contains("cols_size is 0,dat_size is 0"));
}

// The hid is looked for in opt/p, in cols/dat (also when opt holds no hid) and inside a nested
// jsonStatus, and a new value is published on devInfoHttp. Holding the same value returns 0
// without publishing; a missing, non-string or 40-character hid returns -1 and keeps H1.
TEST_F(CommandPath, HidFromStatus) {
  struct Case {
    std::string data;
    int rc;
    const char* hid;  // stored afterwards
    bool published;
  } cases[] = {
      {R"({"opt":["hid","Pow"],"p":["H2",1]})", 0, "H2", true},
      {R"({"cols":["hid"],"dat":["H3"]})", 0, "H3", true},
      {R"({"jsonStatus":{"opt":["hid"],"p":["H4"]}})", 0, "H4", true},
      {R"({"opt":["Pow"],"p":[1],"cols":["hid"],"dat":["H5"]})", 0, "H5", true},
      {R"({"opt":["hid"],"p":["H1"]})", 0, "H1", false},  // unchanged
      {R"({"opt":["Pow"],"p":[1]})", -1, "H1", false},
      {R"({"opt":["hid"],"p":[7]})", -1, "H1", false},
      {R"({"opt":["hid"],"p":[")" + std::string(40, 'x') + "\"]}", -1, "H1", false},
      {"garbage", -1, "H1", false},
  };
  add("fc0000000001", DEV_TYPE_FASTCON, "80101", false);
  for (auto& c : cases) {
    registry::update("fc0000000001", [&](kavo_subdev_list_t& d) {
      // Each case starts from hid H1, so an unchanged value is judged against it.
      snprintf(d.hid, sizeof d.hid, "H1");
      d.data = c.data;
    });
    EXPECT_EQ(update_hid_from_dat(registry::get("fc0000000001").get()), c.rc) << c.data;
    EXPECT_STREQ(registry::get("fc0000000001")->hid, c.hid) << c.data;
    auto pubs = publishes();
    EXPECT_EQ(pubs.size(), c.published ? 1u : 0u) << c.data;
    if (c.published) {
      EXPECT_EQ(pubs[0].topic, std::string("devInfoHttp/") + kHome + "/fc0000000001");
    }
  }
  EXPECT_TRUE(cap.contains("'fc0000000001' hid of 40 characters is too long"));
}

// The whole status and its hid are copied to the other channels, the records whose MACs differ
// only in the last two digits, 00 to 03; a missing channel is logged, and the source is never
// looked up as a sibling.
TEST_F(CommandPath, ChannelStatusReachesItsSiblings) {
  add("aabbccddeeff00", DEV_TYPE_FASTCON, "80101", false);
  add("aabbccddeeff01", DEV_TYPE_FASTCON, "80101", false);
  add("aabbccddeeff03", DEV_TYPE_FASTCON, "80101", false);
  const std::string status = R"({"opt":["Sw1","Sw2","Sw3","Sw4","hid"],"p":[1,0,1,0,"H9"]})";
  set_data("aabbccddeeff01", status);
  EXPECT_EQ(fastcon_switch_status_sync(registry::get("aabbccddeeff01").get()), 0);
  EXPECT_EQ(registry::get("aabbccddeeff00")->data.str(), status);
  EXPECT_EQ(registry::get("aabbccddeeff03")->data.str(), status);
  EXPECT_STREQ(registry::get("aabbccddeeff00")->hid, "H9");
  EXPECT_TRUE(cap.contains("have no this device,mac is aabbccddeeff02"));
  EXPECT_FALSE(cap.contains("mac is aabbccddeeff01")) << "the device itself is no sibling";
}

// A LAN or power-gateway device republishes its status on /jsonStatus. A "PVPwtGen" value adds a
// calculationstatus publish, a hid adds devInfoHttp for FastCon and central control, and a CAN
// device publishes nothing.
TEST_F(CommandPath, StoredJsonStatusGoesWhereTheFamilyNeedsIt) {
  struct Case {
    const char* mac;
    dev_type_t type;
    const char* data;
    std::vector<std::string> topics;  // {home} stands for the home MAC
  } cases[] = {
      {"lan000000001", DEV_TYPE_UDP, R"({"opt":["power"],"p":[1]})", {"/jsonStatus/{home}/lan000000001"}},
      {"pwr000000001", DEV_TYPE_PWRGATEWAY, R"({"opt":["PVPwtGen"],"p":[5]})",
       {"calculationstatus/pwr000000001", "/jsonStatus/{home}/pwr000000001"}},
      {"fc0000000001", DEV_TYPE_FASTCON, R"({"opt":["PVPwtGen","hid"],"p":[5,"H7"]})",
       {"calculationstatus/fc0000000001", "devInfoHttp/{home}/fc0000000001"}},
      {"cc0000000001", DEV_TYPE_CENTCTRL, R"({"opt":["hid"],"p":["H8"]})", {"devInfoHttp/{home}/cc0000000001"}},
      {"can000000001", DEV_TYPE_CAN, R"({"opt":["hid"],"p":["H9"]})", {}},
  };
  for (auto& c : cases) {
    add(c.mac, c.type, "x", false);
    set_data(c.mac, c.data);
    EXPECT_EQ(kavo_jsonStatus_handle(registry::get(c.mac).get()), 0);
    std::vector<std::string> topics;
    for (auto& p : publishes()) {
      std::string t = p.topic;
      // The home MAC is replaced by "{home}" so topics compare against the table.
      if (auto at = t.find(kHome); at != std::string::npos) t.replace(at, strlen(kHome), "{home}");
      topics.push_back(t);
    }
    EXPECT_EQ(topics, c.topics) << c.mac;
  }
}

// ---- end of a command ----

TEST_F(CommandPath, EndOfCommandStep) {
  // A sceneSet is answered on "scene/resp" with 200 on success and 500 on failure or time-out. A
  // timed-out statusCheck queues a scan, a successful reset returns 1 and deletes the device, and
  // other ends change nothing.
  struct Case {
    const char* command;
    bincmd_res_t res;
    int rc;
    const char* scene_answer;  // plaintext on "scene/resp", or nothing
    bool deleted;
    int queued_after;          // a scan follows a status check that timed out
  } cases[] = {
      {R"({"t":"sceneSet","reqId":"r1"})", FLAG_RES_SUCCESS, 0, R"({"reqId":"r1","r":200})", false, 0},
      {R"({"t":"sceneSet","reqId":"r2"})", FLAG_RES_FAILURE, 0, R"({"reqId":"r2","r":500})", false, 0},
      {R"({"t":"sceneSet","reqId":"r3"})", FLAG_RES_TIMEOUT, 0, R"({"reqId":"r3","r":500})", false, 0},
      {R"({"t":"reset","mac":"x","timestamp":1})", FLAG_RES_FAILURE, 0, nullptr, false, 0},
      {R"({"t":"reset","mac":"x","timestamp":1})", FLAG_RES_TIMEOUT, 0, nullptr, false, 0},
      {R"({"t":"statusCheck","timestamp":"1"})", FLAG_RES_SUCCESS, 0, nullptr, false, 0},
      {R"({"t":"statusCheck","timestamp":"1"})", FLAG_RES_TIMEOUT, 0, nullptr, false, 1},
      {"A5010001A7", FLAG_RES_TIMEOUT, 0, nullptr, false, 0},
      {R"({"t":"reset","mac":"x","timestamp":1})", FLAG_RES_SUCCESS, 1, nullptr, true, 0},
  };
  int k = 0;
  for (auto& c : cases) {
    char mac[17];
    snprintf(mac, sizeof mac, "lan0000000%02d", k++);
    // Each case gets a fresh LAN device, so only the ninth, lan000000008, is reset successfully.
    auto d = add(mac, DEV_TYPE_UDP);
    EXPECT_EQ(kavo_udp_respone_handle(d.get(), c.command, c.res), c.rc) << c.command;
    auto pubs = publishes();
    if (c.scene_answer) {
      ASSERT_EQ(pubs.size(), 1u);
      EXPECT_EQ(pubs[0].topic, "scene/resp");
      EXPECT_EQ(hub_plaintext(pubs[0]), c.scene_answer);
    } else {
      EXPECT_TRUE(pubs.empty()) << c.command;
    }
    EXPECT_EQ(registry::get(mac) == nullptr, c.deleted) << c.command;
    EXPECT_EQ(command::queued_commands(mac), c.queued_after) << c.command;
  }
  // The deletion of the reset device is published from the event loop.
  ASSERT_TRUE(test::wait_until([] { return !posted(KAVO_EVENT_DEVINFO_HTTP_CLEAR).empty(); }));
  EXPECT_EQ(posted(KAVO_EVENT_DEVINFO_HTTP_CLEAR)[0].mac, "lan000000008");
  EXPECT_EQ(posted(KAVO_EVENT_DEVINFO_HTTP_CLEAR).size(), 1u);
}

// ---- the resend queue ----

TEST_F(CommandPath, UnansweredCommandIsSentThreeTimesTwoSecondsApartThenTimesOut) {
  auto d = add("lan000000001", DEV_TYPE_UDP);
  // With default timing a command is resent every two seconds.
  ASSERT_EQ(bincmd_retry_thread(), 0);
  const int64_t queued_at = platform::mono_ms();
  ASSERT_EQ(subdev_udp_statusCheck_send(d.get()), 0);
  // The status check that times out is followed by a scan.
  ASSERT_TRUE(test::wait_until(
      [] {
        for (auto& s : sends("lan000000001"))
          if (s.cmd == R"({"t":"scan","allRange":1})") return true;
        return false;
      },
      std::chrono::seconds(15)));
  auto s = sends("lan000000001");
  // Exactly four sends: three statusChecks, then the scan.
  ASSERT_EQ(s.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].cmd.rfind(R"({"t":"statusCheck","timestamp":")", 0), 0u) << s[i].cmd;
  // The resends carry the first send's text, timestamp included.
  EXPECT_EQ(s[0].cmd, s[2].cmd);
  EXPECT_LT(s[0].at_ms - queued_at, 500) << "the first send goes out at once";
  for (int i = 1; i < 3; ++i) {
    // Each resend comes two seconds after the last, allowing 1900 to 2400 ms.
    EXPECT_GE(s[i].at_ms - s[i - 1].at_ms, 1900);
    EXPECT_LE(s[i].at_ms - s[i - 1].at_ms, 2400);
  }
  // Time-out 2 s after the third send; what it queued waits one more period.
  EXPECT_GE(s[3].at_ms - s[2].at_ms, 3900);
  EXPECT_LE(s[3].at_ms - s[2].at_ms, 4500);
  EXPECT_EQ(cap.count("timeout ,delete at retry done"), 1u);
  // The scan stays queued while it awaits its own answer.
  EXPECT_EQ(command::queued_commands("lan000000001"), 1) << "the scan is being sent";
}

TEST_F(CommandPath, AnswerAfterTheFirstSendStopsTheResends) {
  // Only resend_ms is set; the other timing fields take their defaults.
  command::set_timing({.resend_ms = 1000});
  struct Case {
    bincmd_res_t res;
    const char* answer;
  } cases[] = {{FLAG_RES_SUCCESS, R"({"reqId":"s1","r":200})"}, {FLAG_RES_FAILURE, R"({"reqId":"s1","r":500})"}};
  ASSERT_EQ(bincmd_retry_thread(), 0);
  int k = 0;
  for (auto& c : cases) {
    char mac[17];
    snprintf(mac, sizeof mac, "lan0000000%02d", k++);
    auto d = add(mac, DEV_TYPE_UDP);
    const std::string cmd = R"({"t":"sceneSet","reqId":"s1"})", sentinel = R"({"t":"sentinel"})";
    subdev_udp_bincmd_ctrl(d.get(), cmd.c_str());
    ASSERT_TRUE(wait_sends(mac, 1));
    // Success and failure both remove the command at its answer, and the scene answer says 200 or
    // 500.
    EXPECT_EQ(bincmd_res_handle(mac, c.res), 0);
    ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "delete at response"));
    cap.clear();
    // The sentinel going out shows the queue moved on, and the command itself was sent only once.
    subdev_udp_bincmd_ctrl(d.get(), sentinel.c_str());
    ASSERT_TRUE(test::wait_until([&] { return count_sends(mac, sentinel) == 1; }));
    EXPECT_EQ(count_sends(mac, cmd), 1u);
    auto pubs = publishes();
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, "scene/resp");
    EXPECT_EQ(hub_plaintext(pubs[0]), c.answer);
  }
  // An answer for a device with no queued command is refused with -1.
  EXPECT_EQ(bincmd_res_handle("nobody000001", FLAG_RES_SUCCESS), -1);
}

TEST_F(CommandPath, EleventhQueuedCommandDropsTheOldest) {
  auto d = add("lan000000001", DEV_TYPE_UDP);
  auto cmd = [](int i) { return R"({"t":"c","n":)" + std::to_string(i) + "}"; };
  // Eleven commands are queued before the handler starts.
  for (int i = 0; i < 11; ++i) subdev_udp_bincmd_ctrl(d.get(), cmd(i).c_str());
  EXPECT_EQ(command::queued_commands("lan000000001"), 11);
  ASSERT_EQ(bincmd_retry_thread(), 0);
  ASSERT_TRUE(wait_sends("lan000000001", 1));
  // At the first turn the oldest, n 0, is dropped, leaving ten, and n 1 goes out first.
  EXPECT_EQ(sends("lan000000001")[0].cmd, cmd(1));
  EXPECT_EQ(command::queued_commands("lan000000001"), 10);
  EXPECT_TRUE(cap.contains("lan000000001 device send bincmd is " + cmd(1)));
  // Only the first insert found an empty list.
  EXPECT_EQ(cap.count("insert cmd node in lan000000001,it has 0 node now "), 1u);
}

// A burst between two turns is held to the same bound as it arrives: the
// oldest go first, the newest ten and one stay.
TEST_F(CommandPath, ABurstBetweenTurnsIsBoundedAsItArrives) {
  auto d = add("lan000000001", DEV_TYPE_UDP);
  auto cmd = [](int i) { return R"({"t":"c","n":)" + std::to_string(i) + "}"; };
  // The bound holds on each insert, so 5000 commands leave the newest eleven, n 4989 to 4999; the
  // first turn then drops 4989, and 4990 is sent.
  for (int i = 0; i < 5000; ++i) subdev_udp_bincmd_ctrl(d.get(), cmd(i).c_str());
  EXPECT_EQ(command::queued_commands("lan000000001"), 11);
  ASSERT_EQ(bincmd_retry_thread(), 0);
  ASSERT_TRUE(wait_sends("lan000000001", 1));
  EXPECT_EQ(sends("lan000000001")[0].cmd, cmd(4990));
}

TEST_F(CommandPath, SuccessfulResetRemovesTheDevice) {
  // A 500 ms resend period shortens the waits below.
  command::set_timing({.resend_ms = 500});
  auto d = add("lan000000001", DEV_TYPE_UDP);
  subdev_udp_bincmd_ctrl(d.get(), R"({"t":"c","n":0})");
  ASSERT_EQ(subdev_udp_reset_command_send(d.get()), 0);
  // The reset request is published at once, while the command queued before it is not.
  auto pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, std::string("/binRequest/") + kHome + "/lan000000001");
  std::string reset = pubs[0].open(kDevKey);
  EXPECT_EQ(reset.rfind(R"({"t":"reset","mac":"lan000000001","timestamp":)", 0), 0u) << reset;

  ASSERT_EQ(bincmd_retry_thread(), 0);
  ASSERT_TRUE(wait_sends("lan000000001", 1));
  // The earlier command is skipped with a log line, so the reset is the first send.
  EXPECT_EQ(sends("lan000000001")[0].cmd, reset) << "the command queued before the reset is dropped";
  EXPECT_TRUE(cap.contains("this node is ignore....."));
  // A successful reset answer deletes the device, posts its clear event and drops its queue entry,
  // so no further sends happen.
  EXPECT_EQ(bincmd_res_handle("lan000000001", FLAG_RES_SUCCESS), 0);
  ASSERT_TRUE(test::wait_until([] { return !posted(KAVO_EVENT_DEVINFO_HTTP_CLEAR).empty(); }));
  EXPECT_EQ(posted(KAVO_EVENT_DEVINFO_HTTP_CLEAR)[0].mac, "lan000000001");
  EXPECT_EQ(registry::get("lan000000001"), nullptr);
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "lan000000001 haven't this device,clear the retry list node"));
  EXPECT_EQ(command::queued_commands("lan000000001"), 0);
  EXPECT_EQ(sends("lan000000001").size(), 1u);
}

TEST_F(CommandPath, DeviceGoneFromTheRegistryDropsItsNode) {
  command::set_timing({.resend_ms = 300});
  auto a = add("lan000000001", DEV_TYPE_UDP);
  // A record that was never registered, made only to queue a command for it.
  kavo_subdev_list_t ghost;
  snprintf(ghost.mac, sizeof ghost.mac, "ghost0000001");
  ASSERT_EQ(bincmd_retry_thread(), 0);
  subdev_udp_bincmd_ctrl(a.get(), R"({"t":"c","n":1})");
  ASSERT_TRUE(wait_sends("lan000000001", 1));
  subdev_udp_bincmd_ctrl(&ghost, R"({"t":"c","n":2})");
  // A queued command for a device missing from the registry is dropped with a log line.
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "ghost0000001 haven't this device,clear the retry list node"));
  // Deleting a registered device drops its entries too.
  ASSERT_EQ(product_delete_subdev_form_host("lan000000001"), 0);
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "lan000000001 haven't this device,clear the retry list node"));
  EXPECT_EQ(command::queued_commands("lan000000001"), 0);
  EXPECT_EQ(command::queued_commands("ghost0000001"), 0);
  // Sentinel: a later command of another device goes out, and nothing more of these.
  auto b = add("lan000000002", DEV_TYPE_UDP);
  subdev_udp_bincmd_ctrl(b.get(), R"({"t":"c","n":3})");
  ASSERT_TRUE(wait_sends("lan000000002", 1));
  EXPECT_EQ(sends("lan000000001").size(), 1u);
  EXPECT_EQ(sends("ghost0000001").size(), 0u);
}

// The room starts at 4*binParam_size, or 1024 with no parameters, and grows to length+256 when the
// command does not fit with its terminator: 20 fits in 40, 100 gives 356, and 40 exactly in 40
// gives 296.
TEST_F(CommandPath, ResendKeepsTheCommandInARoomThatHoldsIt) {
  struct Case {
    const char* mac;
    bool with_param;
    int param_size;
    int length;
    int expect_room;
    const char* log;
  } cases[] = {
      {"lan000000001", true, 10, 20, 40, nullptr},
      {"lan000000002", true, 10, 100, 356, "dev_list->binCmd_size 40 less than cmd length 100 ,expand to 356"},
      {"lan000000003", false, 0, 20, 1024, nullptr},
      {"lan000000004", true, 10, 40, 296, "dev_list->binCmd_size 40 less than cmd length 40 ,expand to 296"},
  };
  for (auto& c : cases) {
    add(c.mac, DEV_TYPE_UDP, "820101", c.with_param);
    // Replaces the binParam_size that add() set, so the 4x rule works from 10.
    registry::update(c.mac, [&](kavo_subdev_list_t& d) { d.binParam_size = c.param_size; });
    // The prefix is 14 characters and the closing quote and brace two more, so c.length-16 filler
    // makes the command exactly c.length long.
    std::string cmd = R"({"t":"c","x":")" + std::string(size_t(c.length - 16), 'a') + "\"}";
    ASSERT_EQ(int(cmd.size()), c.length);
    subdev_udp_bincmd_ctrl(registry::get(c.mac).get(), cmd.c_str());
  }
  ASSERT_EQ(bincmd_retry_thread(), 0);
  for (auto& c : cases) {
    ASSERT_TRUE(wait_sends(c.mac, 1));
    auto s = sends(c.mac)[0];
    // The room is the one the record had when this send was posted.
    EXPECT_EQ(s.bincmd_size, c.expect_room) << c.mac;
    EXPECT_EQ(int(s.cmd.size()), c.length) << c.mac;
    EXPECT_EQ(registry::get(c.mac)->binCmd.str(), s.cmd);
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.mac;
    }
  }
}

TEST_F(CommandPath, IdleHandlerDoesNotWakeUp) {
  auto d = add("lan000000001", DEV_TYPE_UDP);
  ASSERT_EQ(bincmd_retry_thread(), 0);
  // The handler thread may not exist yet, so the test waits for its name to appear.
  ASSERT_TRUE(test::wait_until([] { return voluntary_switches("bincmd_retry_ha") >= 0; }));
  // Measurement windows: a handler that polled would wake a hundred times in each.
  long before = voluntary_switches("bincmd_retry_ha");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // With nothing queued a waiting handler barely switches, while polling would show many switches.
  EXPECT_LE(voluntary_switches("bincmd_retry_ha") - before, 1) << "nothing queued";
  subdev_udp_bincmd_ctrl(d.get(), R"({"t":"c"})");
  ASSERT_TRUE(wait_sends("lan000000001", 1));
  before = voluntary_switches("bincmd_retry_ha");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // After a send, the next resend is two seconds away, so a one-second window allows at most two
  // switches.
  EXPECT_LE(voluntary_switches("bincmd_retry_ha") - before, 2) << "waiting for the next send 2 s on";
}

// ---- self-check ----

class SelfCheck : public CommandPath {
 protected:
  void SetUp() override {
    CommandPath::SetUp();
    // Timers are stepped by hand through ticks(), and TearDown restores automatic running after
    // the common teardown.
    timer::reset(false);  // stepped by hand
    command::Hooks h;
    h.fastcon_scene_broadcast = [this](uint32_t id) {
      std::lock_guard lk(mu);
      scenes.push_back(id);
      return 0;
    };
    // Counts host status uploads made during a check.
    h.host_status_upload = [this] {
      std::lock_guard lk(mu);
      ++uploads;
      return 0;
    };
    command::set_hooks(h);
  }
  void TearDown() override {
    CommandPath::TearDown();
    timer::reset(true);
  }
  void ticks(int n) {
    // Each call runs one step of the timers.
    for (int i = 0; i < n; ++i) timer::timer_handle_bc();
  }
  // Period of the self-check timer, found by name.
  long period() { return kavo_timer_get_period(timer::find("t_dev_checking")); }
  std::vector<uint32_t> seen_scenes() {
    std::lock_guard lk(mu);
    return scenes;
  }
  std::mutex mu;
  std::vector<uint32_t> scenes;
  int uploads = 0;
};

// The wait is 300 ms per device, bounded to 10000 and 30000 ms: 34 devices give 10200, 50 give
// 15000 and 101 reach the 30000 ceiling.
TEST_F(SelfCheck, WaitGrowsWithTheDevicesWithinItsBounds) {
  struct Case {
    int devices;
    long half_ms;
  } cases[] = {{0, 10000}, {10, 10000}, {34, 10200}, {50, 15000}, {100, 30000}, {101, 30000}, {200, 30000}};
  for (auto& c : cases) {
    registry::reset();
    for (int i = 0; i < c.devices; ++i) {
      char mac[17];
      // Three-digit suffixes keep each MAC at 12 characters and distinct up to 1000 devices.
      snprintf(mac, sizeof mac, "can000000%03d", i % 1000);
      add(mac, DEV_TYPE_CAN, "6001", false);
    }
    ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"q"})"), 0);
    EXPECT_EQ(period(), c.half_ms) << c.devices << " devices";
    // "oper" 0 ends the check and stops its timer.
    ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":0})"), 0);
    EXPECT_EQ(kavo_timer_get_state(timer::find("t_dev_checking")), TIMER_STOP);
  }
  publishes();
}

// Devices pass when their status reads off after the off phase and on after the on phase.
// can000000002 stays on, fc0000000003 has no status and the central-control device is not checked.
TEST_F(SelfCheck, OffThenOnReportsTheDevicesThatDidNotFollow) {
  const char* off_ok[] = {"fc0000000001", "fc0000000002", "lan000000001", "lan000000002", "can000000001"};
  for (auto m : off_ok) add(m, m[0] == 'f' ? DEV_TYPE_FASTCON : m[0] == 'l' ? DEV_TYPE_UDP : DEV_TYPE_CAN, "x", false);
  add("can000000002", DEV_TYPE_CAN, "6001", false);  // stays on
  add("fc0000000003", DEV_TYPE_FASTCON, "80101", false);  // no status at all
  add("cc0000000001", DEV_TYPE_CENTCTRL, "70601", false);  // not checked
  set_data("fc0000000001", R"({"opt":["Pow"],"p":[0]})");
  set_data("fc0000000002", R"({"jsonStatus":{"opt":["Pow"],"p":[0]}})");
  set_data("lan000000001", R"({"cols":["SW1","SW2"],"dat":[0,0]})");
  set_data("lan000000002", R"({"cols":["Pow"],"dat":[0]})");
  set_data("can000000001", R"({"cols":["SW1"],"dat":[0]})");
  set_data("can000000002", R"({"cols":["SW1"],"dat":[1]})");

  ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"req-7"})"), 0);
  auto pubs = publishes();
  std::vector<std::string> topics;
  for (auto& p : pubs) topics.push_back(p.topic);
  // Starting a check answers on checkDevAckHttp and sends the check to the CAN and FastCon sides,
  // and the scene broadcast gets 2.
  EXPECT_EQ(topics, (std::vector<std::string>{"checkDevAckHttp", "can/check", "fastcon/check"}));
  EXPECT_EQ(seen_scenes(), std::vector<uint32_t>{2});
  EXPECT_EQ(period(), 10000);
  cap.clear();
  // A second start during a check is ignored with a log line.
  EXPECT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"again"})"), 0);
  EXPECT_TRUE(cap.contains("Device checking now.Repeate enter  ,ignore!!!"));

  ticks(99);
  // The hundredth tick ends the off phase and broadcasts scene 1.
  ticks(1);  // end of the off phase
  ASSERT_TRUE(test::wait_until([&] { return seen_scenes().size() == 2; }));
  EXPECT_EQ(seen_scenes()[1], 1u);
  EXPECT_EQ(period(), 10000);
  // The devices switch on, all but one.
  for (auto m : off_ok) {
    auto d = registry::get(m);
    std::string on = d->data.str();
    // Switches every value to on by turning each '0' into '1'; the status texts hold no other zero
    // digit.
    for (auto& ch : on)
      if (ch == '0') ch = '1';
    set_data(m, on);
  }
  // lan000000002 keeps reading off, so it fails the on phase.
  set_data("lan000000002", R"({"cols":["Pow"],"dat":[0]})");
  ticks(100);
  ASSERT_TRUE(test::wait_until([] { return !posted(KAVO_EVENT_CONNECTION_UPLOAD).empty(); }));
  pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "checkDevAckHttp");
  // The report lists each device that failed either phase, with the request id of the check.
  EXPECT_EQ(hub_plaintext(pubs[0]),
            R"({"t":"CheckRes","failDev":["lan000000002","can000000002","fc0000000003"],"requestId":"req-7"})");
  {
    std::lock_guard lk(mu);
    // The host status is uploaded twice during the check.
    EXPECT_EQ(uploads, 2);
  }
  // The report names them; their online state stays what the links say.
  EXPECT_EQ(registry::get("lan000000002")->online, 1);

  // Over: a new check may start, and "oper" 0 ends it.
  cap.clear();
  // After the report a new check is accepted, and "oper" 0 ends it.
  ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":1})"), 0);
  EXPECT_FALSE(cap.contains("Repeate enter"));
  ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":0})"), 0);
  EXPECT_TRUE(cap.contains("exit the self checking !!!"));
  // A "t" other than DevCheck is refused with -1, while a DevCheck without "oper" answers 0.
  EXPECT_EQ(kavo_dev_checking_handle(R"({"t":"Other","oper":1})"), -1);
  EXPECT_TRUE(cap.contains("t value isn't DevCheck"));
  EXPECT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck"})"), 0);
}

TEST_F(SelfCheck, WorkerWaitsWithoutPolling) {
  add("can000000001", DEV_TYPE_CAN, "6001", false);
  ASSERT_EQ(kavo_dev_checking_handle(R"({"t":"DevCheck","oper":1,"requestId":"q"})"), 0);
  ASSERT_TRUE(test::wait_until([] { return voluntary_switches("dev_checking_op") >= 0; }));
  long before = voluntary_switches("dev_checking_op");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // measurement window
  // Between timer steps the worker waits without switching more than once in 2.5 seconds.
  EXPECT_LE(voluntary_switches("dev_checking_op") - before, 1);
  ticks(100);
  // A timer step still wakes it to broadcast the second scene.
  ASSERT_TRUE(test::wait_until([&] { return seen_scenes().size() == 2; })) << "the timer still wakes it";
}

// ---- line-bus monitor and bulk upload ----

class BusMonitor : public CommandPath {
 protected:
  // The "/host" states published, as "column=state".
  static std::vector<std::string> host_states() {
    // Parses each "/host" publish as the hub's plaintext and keeps its first column and value.
    std::vector<std::string> out;
    for (auto& p : publishes()) {
      if (p.topic != "/host") continue;
      JsonPtr t(cJSON_Parse(hub_plaintext(p).c_str()));
      out.push_back(std::string(cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "cols"), 0))) +
                    "=" + cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(t.get(), "dat"), 0)));
    }
    return out;
  }
  // Each "off485Cnt:" log line marks one completed check.
  bool checks(size_t n) {
    return test::wait_until([&] { return cap.count("off485Cnt:") >= n; }, std::chrono::seconds(10));
  }
};

TEST_F(BusMonitor, FaultIsPublishedOnlyWhenSeenTwice) {
  // The first check comes after 20 ms and then one every 100 ms.
  command::set_timing({.monitor_first_ms = 20, .monitor_period_ms = 100});
  // Raising the log level lets publishes appear as "-->/host" lines in the captured writes.
  set_LOGLEVEL(LOGLEVEL_MQTT);
  // Two offline CAN devices make every check count two of two offline.
  add("can000000001", DEV_TYPE_CAN, "6001", false, 0);
  add("can000000002", DEV_TYPE_CAN, "6001", false, 0);
  ASSERT_EQ(local_device_monitor_thread(), 0);
  ASSERT_TRUE(checks(3));
  // Stopping the monitor first keeps later lines out of the captured writes.
  command::reset();
  // In order: the start states, a first fault held back, the second one published.
  auto lines = cap.writes();
  std::vector<std::string> seen;
  for (auto& l : lines) {
    if (l.find("-->/host") != std::string::npos) seen.push_back("publish");
    if (l.find("canCnt:2 ;  offcanCnt:2 ; status :2") != std::string::npos) seen.push_back("check");
    if (l.find("can bus fault need to confirm again!") != std::string::npos) seen.push_back("confirm");
  }
  ASSERT_GE(seen.size(), 7u);
  // The two start states are published, the first fault is held for confirmation, and only the
  // second check publishes the fault.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7),
            (std::vector<std::string>{"publish", "publish", "check", "confirm", "check", "publish", "check"}));
  // The start states are both idle, and the fault is published once.
  EXPECT_EQ(host_states(), (std::vector<std::string>{"cannet=idle", "485net=idle", "cannet=fault"}));
}

TEST_F(BusMonitor, States) {
  struct Case {
    std::function<void(BusMonitor*)> setup;
    // One online CAN device gives normal; a reported CAN device that is not registered gives
    // unpair; an offline MJ gateway with its 485 device gives a 485 fault; online devices on both
    // give normal for both.
    std::vector<std::string> states;  // after the start states, over two checks
  } cases[] = {
      {[](BusMonitor*) {}, {}},
      {[](BusMonitor* t) {
         t->add("can000000001", DEV_TYPE_CAN, "6001", false, 1);
         t->add("can000000002", DEV_TYPE_CAN, "6001", false, 0);
       },
       {"cannet=normal"}},
      {[](BusMonitor* t) {
         t->add("can000000001", DEV_TYPE_CAN, "6001", false, 1);
         product_linkinglist_candev_add("can0000000ff", "6001");  // reported, not registered
       },
       {"cannet=unpair"}},
      {[](BusMonitor* t) {
         t->add("mj0000000001", DEV_TYPE_MJGATEWAY, "90003", false, 0);
         t->add("rs0000000001", DEV_TYPE_485, "6400", false, 0);
       },
       {"485net=fault"}},
      {[](BusMonitor* t) {
         t->add("mj0000000001", DEV_TYPE_MJGATEWAY, "90003", false, 1);
         t->add("rs0000000001", DEV_TYPE_485, "6400", false, 0);
         t->add("can000000001", DEV_TYPE_CAN, "6001", false, 1);
       },
       {"cannet=normal", "485net=normal"}},
  };
  for (auto& c : cases) {
    registry::reset();
    // The hub record is set up again after the reset, as in SetUp.
    registry::host_init("gnetkey1");
    c.setup(this);
    command::set_timing({.monitor_first_ms = 10, .monitor_period_ms = 50});
    cap.clear();
    ASSERT_EQ(local_device_monitor_thread(), 0);
    ASSERT_TRUE(checks(2));
    command::reset();
    auto states = host_states();
    ASSERT_GE(states.size(), 2u);
    // The first two states are the start states and are skipped.
    EXPECT_EQ(std::vector<std::string>(states.begin() + 2, states.end()), c.states);
  }
}

TEST_F(BusMonitor, BulkUploadPostsOnlineDevicesApart) {
  // A 200 ms gap between posts, checked against 180 ms to allow for timing.
  command::set_timing({.upload_gap_ms = 200});
  // Of these only the online LAN and FastCon devices are posted; the offline CAN device, the
  // MINIPRO and NONE devices and the record with the home MAC are not.
  add("lan000000001", DEV_TYPE_UDP, "820101", true, 1);
  add("can000000001", DEV_TYPE_CAN, "6001", false, 0);
  add("mini00000001", DEV_TYPE_MINIPRO, "70205", false, 1);
  add("none00000001", DEV_TYPE_NONE, "1", false, 1);
  add(kHome, DEV_TYPE_UDP, "820101", true, 1);
  add("fc0000000001", DEV_TYPE_FASTCON, "80101", false, 1);
  ASSERT_EQ(mqtt_upload_all_devices_status_thread(), 0);
  // A second start while the first upload runs is refused with -1 and a log line.
  EXPECT_EQ(mqtt_upload_all_devices_status_thread(), -1);
  EXPECT_TRUE(cap.contains("the tid is exiting!!!return"));
  ASSERT_TRUE(test::wait_until([] { return posted(KAVO_EVENT_JSON_STATUS_MQTT).size() >= 2; }));
  auto p = posted(KAVO_EVENT_JSON_STATUS_MQTT);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].mac, "lan000000001");
  EXPECT_EQ(p[1].mac, "fc0000000001");
  EXPECT_GE(p[1].at_ms - p[0].at_ms, 180);
}
