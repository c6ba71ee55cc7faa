// The mesh service's bus side without threads: events decoded and turned into
// queued frames, the events published back, the status query cycle and the
// online bookkeeping with the tick stepped by hand, against the example mesh
// plug-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "devices/command_path.h"
#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "mesh/payload.h"
#include "model/registry.h"
#include "platform/bytelink.h"
#include "support/support.h"

using namespace kavo;

namespace {

using Bytes = std::vector<uint8_t>;

// The hub's id. It is written to MACFile.config and used as "cid" in every event this test sends,
// and published packs whose "cid" equals it are opened with kRandom.
const char* kHub = "0242ac1100029055";
// The home's MAC, set with product_set_mac_str. It is the middle segment of each "/jsonStatus/"
// topic.
const char* kHome = "a1b2c3d4e5f60001";
// Also the default key of device(), so it seals device requests and opens device statuses.
const char* kHomeKey = "HomeKey123456789";
// Written into kavo_params.json as "randomkey", and SetUp checks that the identity reads it back.
// Events sealed without an explicit key use it.
const char* kRandom = "URdDDzrNUgzq2mCk";

// Two lowercase hex digits per byte; x has room for the two digits and the terminator.
std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// The word's bytes without its terminating zero, followed by the tail, as the module link carries
// them.
Bytes frame(const char* word, Bytes tail = {}) {
  Bytes b(word, word + strlen(word));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

bool starts(const Bytes& f, const char* word) { return f.size() >= strlen(word) && !memcmp(f.data(), word, strlen(word)); }

// A module status report for an address below 256.
Bytes mdata(int addr, Bytes status) {
  // The eight bytes of "AT+MDATA", five zeros, the address in one byte and a zero, followed by the
  // status bytes.
  Bytes f = frame("AT+MDATA", {0x00, 0x00, 0x00, 0x00, 0x00, uint8_t(addr), 0x00});
  f.insert(f.end(), status.begin(), status.end());
  return f;
}

struct Published {
  std::string topic;
  std::string plain;  // the opened pack
  // Owned through a shared_ptr with cJSON_Delete as its deleter, so copies of Published share one
  // tree and it is freed once.
  std::shared_ptr<cJSON> pkg;
};

class MeshEvents : public ::testing::Test {
 protected:
  // Every module is reset first so no state carries over between tests. The identity, params,
  // plug-ins and the four tables are ready before the link and hooks are wired.
  void SetUp() override {
    fastcon::reset();
    mesh::reset();
    log::reset_filters();
    registry::reset();
    registry::set_publisher({});
    command::reset();
    identity::reset();
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom + R"(","mqttUser":"u","mqttPsw":"p"})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    snprintf(d.Gnetkey, sizeof d.Gnetkey, "1a2b3c4d");
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    // product_get_random_key must read kRandom from the params file written above, because every
    // event sealed without a key depends on it.
    ASSERT_EQ(product_get_random_key(), kRandom);
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    // Only these four plug-ins are copied into the scratch root's library directory, each named
    // lib<mid>.so.
    for (const char* mid : {"70314", "70711", "80401", "70725"}) {
      std::string so = std::string("/lib") + mid + ".so";
      std::filesystem::create_directories(root.path("/data/larovan/data/lib"));
      std::filesystem::copy_file(test::binary_dir() + "/plugins" + so, root.path("/data/larovan/data/lib" + so));
    }
    // Each create returns 1 on success, and a failure stops the test before any handler runs.
    ASSERT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_scene_info_sql_table_create(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_delete_sql_table_create(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE), 1);
    // a becomes the service's module link. peer, the other end, is where written() reads the
    // frames the service writes.
    auto [a, b] = platform::make_memory_link_pair();
    fastcon::set_link(std::shared_ptr<platform::ByteLink>(std::move(a)));
    peer = std::move(b);
    app::install_hooks();  // the daemon's wiring of the mesh hooks
    // Cleared again after install_hooks, so the registry's publisher is empty whatever the hooks
    // set.
    registry::set_publisher({});
  }
  void TearDown() override {
    fastcon::reset();
    registry::reset();
    command::reset();
    identity::reset();
    log::reset_filters();
  }

  // A registered mesh device with its table row.
  void device(int addr, const char* mid, uint8_t online = 1, const char* key = "HomeKey123456789") {
    // The sub-device is always stored online, while the table row takes the given flag, so a
    // device can be in the host list yet offline in the table.
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac(addr).c_str());
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", key);
    d.macId = addr;
    d.dev_type = DEV_TYPE_FASTCON;
    d.online = 1;
    ASSERT_TRUE(product_add_subdev_to_host(&d));
    host_fastcon_devcie_info_t r{};
    r.addr = addr;
    // Only the first 12 characters of the MAC go into the row.
    snprintf(r.mac, sizeof r.mac, "%.12s", d.mac);
    snprintf(r.mid, sizeof r.mid, "%s", mid);
    r.online = online;
    snprintf(r.status, sizeof r.status, "0");
    // rowid starts at -1, the value the presence countdown stops at.
    r.rowid = -1;
    ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  }
  // "a0b1c2d3" followed by the address as four hex digits: 5 gives a0b1c2d30005 and 300 gives
  // a0b1c2d3012c.
  static std::string mac(int addr) {
    char m[13];
    snprintf(m, sizeof m, "a0b1c2d3%04x", addr);
    return m;
  }
  // EXPECT rather than ASSERT, so a missing row is reported and a zeroed row is returned instead.
  host_fastcon_devcie_info_t row(int addr) {
    host_fastcon_devcie_info_t r{};
    EXPECT_TRUE(fastcon::device_by_addr(addr, &r)) << addr;
    return r;
  }

  // An event as a service on the bus sends it: sealed with the hub's random
  // key (or, for device requests, the given key with "i" 2).
  static std::string event(const std::string& plain, const char* key = nullptr, const std::string& tcid = "") {
    auto pack = codec::packet_encrypt(key ? key : kRandom, plain);
    // "i" is 2 when an explicit key sealed the pack and 0 for the random key; "uid" is always 0.
    return std::string(R"({"cid":")") + kHub + R"(","tcid":")" + tcid + R"(","uid":0,"t":"pack","i":)" +
           (key ? "2" : "0") + R"(,"pack":")" + *pack + "\"}";
  }
  static std::string request(int addr, const std::string& body, const char* key = kHomeKey) {
    // The target device is named by its MAC in "tcid".
    return event(body, key, mac(addr));
  }
  // A table event {"plaintext":{"cols":[..],"dat":[..]}} as the core sends it.
  static std::string table_event(const std::string& cols, const std::string& dat) {
    // Always sent from the hub, with mid 70502 and an empty "sub".
    return event(std::string(R"({"mac":")") + kHub + R"(","sub":"","mid":"70502","plaintext":{"cols":)" + cols +
                 R"(,"dat":)" + dat + "}}");
  }

  // Everything published since the last call, packs opened.
  std::vector<Published> published() {
    // Reads both lists until each is empty, event list before status list, so each call returns
    // only what was published since the previous call.
    std::vector<Published> out;
    for (auto* list : {&bus::event_pub_list(), &bus::status_pub_list()}) {
      local_pub_msg_t m;
      while (getTheMqttMsgInList(list, &m) == 0) {
        Published p;
        p.topic = m.topic;
        p.pkg.reset(cJSON_Parse(m.payload.c_str()), cJSON_Delete);
        const char* pack = cJSON_GetStringValue(cJSON_GetObjectItem(p.pkg.get(), "pack"));
        const char* cid = cJSON_GetStringValue(cJSON_GetObjectItem(p.pkg.get(), "cid"));
        // Device statuses are sealed with the device's key, the rest with the hub's.
        std::string key = cid && strcmp(cid, kHub) != 0 ? kHomeKey : kRandom;
        auto plain = pack ? codec::packet_decrypt(key, pack) : std::nullopt;
        // The decrypted text loses its last character; a pack that cannot be opened appears as
        // "<sealed>".
        p.plain = plain ? plain->substr(0, plain->size() - 1) : "<sealed>";
        out.push_back(std::move(p));
      }
    }
    return out;
  }
  static std::vector<Published> on(std::vector<Published> all, const std::string& topic) {
    // Keeps the order of publication.
    std::vector<Published> out;
    for (auto& p : all)
      if (p.topic == topic) out.push_back(std::move(p));
    return out;
  }

  // Every frame the sender writes until the queues are empty, one per write,
  // with the tick stepped as the daemon's threads would.
  std::vector<Bytes> drain(int max_ticks = 5000) {
    // Idleness is checked after the write, so the last frame is still collected. Only then is the
    // tick advanced through the timer and the timeout handler, and max_ticks bounds a queue that
    // never empties.
    std::vector<Bytes> out;
    for (int i = 0; i < max_ticks; ++i) {
      fastcon_msg_queue_check();
      Bytes w = written();
      if (!w.empty()) out.push_back(w);
      bool idle = true;
      for (int q = 0; q < 4; ++q) idle = idle && fastcon::queue_count(q) == 0;
      if (idle) break;
      fastcon_timer_cb();
      fastcon_event_timeout_handle();
    }
    return out;
  }
  Bytes written() {
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = peer->read(buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void receive(const Bytes& f) {
    // The flush runs right after the check, so the frame has been processed when receive returns.
    fastcon_uart_data_check(f.data(), f.size());
    fastcon_uart_data_flush();
  }
  // The record at the head of a queue, or an empty one.
  fastcon_msg_t head(int queue) {
    fastcon_msg_t m{};
    fastcon::queue_head(queue, &m);
    return m;
  }
  // The device command inside a device-control or group-control payload.
  static Bytes command_of(const fastcon_msg_t& m) {
    if (m.atlen < 2) return {};
    // The length byte sits at index 7 in a group-control payload and at index 4 otherwise. The
    // command is that many bytes after it, cut short so the payload's last byte is never included;
    // a length of 1 yields a single byte, such as 00 for "light off".
    size_t at = m.atdata[0] == mesh::kOpGroupControl ? 7 : 4;  // the length byte
    // A payload that ends at or before the length byte yields no command.
    if (m.atlen <= at) return {};
    return Bytes(m.atdata + at + 1, m.atdata + std::min<size_t>(m.atlen - 1, at + 1 + m.atdata[at]));
  }

  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clk;
  test::LogCapture cap;
  std::unique_ptr<platform::ByteLink> peer;
};

// ---- event bodies ----

TEST_F(MeshEvents, GluedObjectsAreFoundWhereTheyLie) {
  // The cases show braces and escaped quotes inside strings are ignored. Text outside objects and
  // an unbalanced tail are skipped.
  struct Case {
    std::string text;
    std::vector<std::string> objects;
  } cases[] = {
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {R"( x{"a":"}{"}  {"b":{"c":[1,{}]}}tail)", {R"({"a":"}{"})", R"({"b":{"c":[1,{}]}})"}},
      {R"({"a":"\"}"}{"b":2})", {R"({"a":"\"}"})", R"({"b":2})"}},
      {R"({"a":1}{"b":)", {R"({"a":1})"}},  // an unbalanced tail is no object
      {"no object at all", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Returns views into c.text rather than copies, as the pointer check below confirms.
    auto views = get_adhesion_json(c.text);
    std::vector<std::string> got(views.begin(), views.end());
    EXPECT_EQ(got, c.objects) << c.text;
    for (auto v : views) EXPECT_TRUE(v.data() >= c.text.data() && v.data() < c.text.data() + c.text.size());
  }
  std::string many;
  for (int i = 0; i < 300; ++i) many += "{}";
  // At most 256 objects are returned, here from 300 glued "{}".
  EXPECT_EQ(get_adhesion_json(many).size(), 256u);
}

TEST_F(MeshEvents, PacksOpenWithTheirKeysAndResponsesAreIgnored) {
  device(5, "70314");
  // A pack sealed with the hub's random key opens, and a response carrying "r" is ignored.
  EXPECT_TRUE(fastcon_event_pack_get(event(R"({"x":1})").c_str()));
  EXPECT_FALSE(fastcon_event_pack_get(R"({"r":200,"pack":"x"})"));
  EXPECT_FALSE(fastcon_event_pack_get(event(R"({"x":1})", kHomeKey).c_str()));  // not the hub's key
  EXPECT_FALSE(fastcon_event_pack_get("not json"));
  EXPECT_TRUE(cap.contains("[FA_CJSON][fastcon_event_pack_get]cJSON_Parse error!"));
  EXPECT_FALSE(fastcon_event_pack_get(R"({"cid":"x"})"));
  EXPECT_TRUE(cap.contains("[FA_CJSON][fastcon_event_pack_get]get [pack] string error!"));
  // A device request opens with the home key, or the device's own.
  EXPECT_TRUE(fastcon_request_event_pack_get(request(5, "{}").c_str()));
  device(6, "70314", 1, "OwnKey0123456789");
  EXPECT_TRUE(fastcon_request_event_pack_get(request(6, "{}", "OwnKey0123456789").c_str()));
  EXPECT_FALSE(fastcon_request_event_pack_get(request(6, "{}", "Wrong0123456789x").c_str()));
  EXPECT_TRUE(cap.contains("cjson request parse [pack] error!"));
  // Not a device of the table: another link's request.
  EXPECT_FALSE(fastcon_request_event_pack_get(request(7, "{}").c_str()));
}

// ---- dispatch ----

TEST_F(MeshEvents, TopicsReachEveryHandlerWhosePrefixTheyStartWith) {
  device(5, "70314");
  device(9, "70725");
  struct Case {
    const char* topic;
    bool matched;
  } cases[] = {
      {"/jsonRequest/a1b2c3d4e5f60001/a0b1c2d30005", true}, {"scene/set/12", true},    {"scene/set", true},
      {"deletedev8app/a0b1c2d30005", true},               {"scene/bind/7", true},     {"device/bind", true},
      {"scene/bind", false},                              {"/unknown/topic", false}, {"scene/un", false},
  };
  // Matching is by prefix: "scene/bind/7" reaches a handler, but "scene/bind" and "scene/un" reach
  // none. Each miss returns -1 and logs.
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_EQ(fastcon_event_dispatch_handle(c.topic, "{}"), c.matched ? 0 : -1) << c.topic;
    EXPECT_EQ(cap.contains("[FASTCON]fastcon topic can't paired\n\r"), !c.matched) << c.topic;
  }
  // A null topic is refused before any matching.
  EXPECT_EQ(fastcon_event_dispatch_handle(nullptr, "{}"), -1);
  EXPECT_TRUE(cap.contains("[FASTCON]fastcon topic is null!"));
  // "scene/set" runs the deletion handler before the set handler: a device
  // struck from the pending deletions in the same event stays in the scene.
  std::string both = event(R"({"subSceneID":12,"mac":")" + mac(5) + R"(","type":"delete"})") +
                     event(R"({"subSceneID":12,"mac":")" + mac(5) +
                           R"(","reqId":"r1","cmd":"{\"opt\":[\"Pow\"],\"p\":[1]}"})");
  // Both events arrive glued in one body and become a single waiting event, which event_step then
  // runs.
  fastcon_env_receiver("scene/set/12", both.c_str());
  EXPECT_EQ(fastcon::events_waiting(), 1u);
  EXPECT_TRUE(fastcon::event_step());
  EXPECT_TRUE(cap.contains("[FASTCON]delete delete_scene_mac:a0b1c2d30005,num[0]"));
  EXPECT_TRUE(cap.contains("[FASTCON]fastcon json package analytic done!"));
  // The end of the update removes nobody, and locks the panels with the big scene.
  fastcon_scene_set_handle("scene/set/255", event(R"({"subSceneID":255})").c_str());
  auto frames = drain();
  size_t removes = 0, adds = 0, big = 0;
  for (const auto& f : frames) {
    // The exact frame AT+IHG 01 FF counts as the big-scene lock. In any other AT+IHG frame, byte 7
    // is the opcode, the same value the queued record holds in atdata[0].
    if (f == frame("AT+IHG", {0x01, 0xFF})) ++big;
    if (starts(f, "AT+IHG") && f.size() > 7 && f[7] == mesh::kOpSceneRemoveDevice) ++removes;
    if (starts(f, "AT+IHG") && f.size() > 7 && f[7] == mesh::kOpSceneAddDevice) ++adds;
  }
  EXPECT_EQ(big, 1u);
  EXPECT_EQ(removes, 0u);
  EXPECT_EQ(adds, 3u);  // three writes of the membership frame
}

// Of 2000 events, 512 stay waiting and the rest are dropped, with a log line.
TEST_F(MeshEvents, AFloodOfEventsCostsBoundedMemory) {
  for (int i = 0; i < 2000; ++i) fastcon_env_receiver("/key", "{}");
  EXPECT_EQ(fastcon::events_waiting(), 512u);
  EXPECT_TRUE(cap.contains("event list full"));
}

// ---- control ----

TEST_F(MeshEvents, ALightCommandBecomesTwoControlFramesAndAQueryAfterIt) {
  device(5, "70314");
  // "jsonCmd" is accepted and rewritten to "cmd" before the command is built.
  ASSERT_EQ(fastcon_ctrl_handle("/jsonRequest", request(5, R"({"t":"jsonCmd","opt":["Pow","Lum"],"p":[1,80]})").c_str()),
            0);
  EXPECT_TRUE(cap.contains("[FASTCON]t field updated: jsonCmd -> cmd"));
  EXPECT_TRUE(cap.contains("[FASTCON]AT_CTRL addr is : 5"));
  // Two records, because the control frame is written twice, as the drain below confirms.
  ASSERT_EQ(fastcon::queue_count(0), 2);
  fastcon_msg_t m = head(0);
  EXPECT_STREQ(m.atcmd, "AT+IHG");
  EXPECT_EQ(m.addr, 5);
  EXPECT_EQ(m.atdata[0], mesh::kOpDeviceControl);
  // 80 × 127 / 100 = 101.6, which integer division cuts to 101, hex 65.
  EXPECT_EQ(hex(command_of(m)), "65");  // on at 80 %: 80 * 127 / 100
  // The device now awaits a status query, and the query timer is already expired, so the next
  // 1-second pass acts on it.
  EXPECT_EQ(fastcon::cycle_view().pending, std::vector<uint16_t>{5});
  EXPECT_EQ(fastcon::timers_1s().Ctrl_Query_Time, FASTCON_TIMER_EXPIRED);
  auto frames = drain();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

TEST_F(MeshEvents, ModelsGetTheirOwnFrames) {
  device(5, "70314");
  device(7, "70711");
  device(8, "80401");
  device(9, "70725");
  device(10, "70710");
  struct Case {
    const char* name;
    int addr;
    const char* body;
    int queue;
    size_t records;
    const char* cmd;  // device command bytes, or nullptr when the record is no device control
  } cases[] = {
      {"light off", 5, R"({"t":"cmd","opt":["Pow"],"p":[0]})", 0, 2, "00"},
      {"light 3850 K", 5, R"({"t":"cmd","opt":["ColorTemp"],"p":[3850]})", 0, 2, "80000000807f"},
      {"curtain", 7, R"({"t":"cmd","opt":["CurPercent"],"p":[40]})", 0, 2, "28"},
      {"switch channel 2", 8, R"({"t":"cmd","opt":["Sw2"],"p":[1]})", 0, 2, "0201"},
      {"switch by channel id", 8, R"({"t":"cmd","opt":["Pow"],"p":[1],"sub":"a0b1c2d3000803"})", 0, 2, "0401"},
      {"panel backlight", 9, R"({"t":"cmd","opt":["brightness"],"p":[60]})", 0, 2, nullptr},
      {"colour effect", 5, R"({"t":"cmd","opt":["Speed","ColorGradient"],"p":[3,2]})", 2, 1, nullptr},
  };
  // Each case starts from a reset service with a new link, so the queue counts and heads belong to
  // that case alone. The command bytes are checked only where the record is a device control.
  for (const auto& c : cases) {
    fastcon::reset();
    auto [a, b] = platform::make_memory_link_pair();
    fastcon::set_link(std::shared_ptr<platform::ByteLink>(std::move(a)));
    peer = std::move(b);
    app::install_hooks();
    fastcon_ctrl_handle("/jsonRequest", request(c.addr, c.body).c_str());
    EXPECT_EQ(fastcon::queue_count(c.queue), c.records) << c.name;
    fastcon_msg_t m = head(c.queue);
    EXPECT_EQ(m.addr, c.addr) << c.name;
    if (c.cmd) {
      EXPECT_EQ(hex(command_of(m)), c.cmd) << c.name;
    }
  }
  // The last case, the colour effect, left its record at the head of queue 2, with the colour-mode
  // opcode.
  EXPECT_EQ(head(2).atdata[0], mesh::kOpColorMode);
  // A roller shutter without both limit stops reports nothing for a percent;
  // with them it reports the position it was sent to.
  fastcon::reset();
  app::install_hooks();
  // Model 70710 at address 10 has no limit stops recorded yet, so a percent is only logged.
  fastcon_ctrl_handle("/jsonRequest", request(10, R"({"t":"cmd","opt":["CurPercent"],"p":[30]})").c_str());
  EXPECT_TRUE(cap.contains("not equipped with a limit stop"));
  // Setting both limits stores a row keyed by address 10, and both flags end up as 1.
  fastcon_ctrl_handle("/jsonRequest", request(10, R"({"t":"cmd","opt":["Limit","Limit"],"p":[1,2]})").c_str());
  std::vector<host_limit_set_info_t> limits;
  int key = 10;
  ASSERT_EQ(fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, "LIMITADDR",
                                               &key, &limits),
            1);
  EXPECT_EQ(limits[0].uplimitsetting, 1);
  EXPECT_EQ(limits[0].lowlimitsetting, 1);
}

TEST_F(MeshEvents, CommandFieldsAreCheckedBeforeTheyPickAnythingTable) {
  device(5, "70314");
  device(6, "70726");
  struct Case {
    const char* cmd;
    int addr;
    int rc;
    int queue;  // where a record lands, -1 none
    const char* atcmd;
  } cases[] = {
      {R"({"bin":"0265","atcmd":"AT+CTRL"})", 5, 0, 0, "AT+IHG"},
      {R"({"bin":"0965","atcmd":"AT+CTRL"})", 5, -1, -1, nullptr},   // length beyond the bytes
      {R"({"bin":"01","atcmd":"AT+CTRL"})", 5, -1, -1, nullptr},     // no command byte
      {R"({"bin":"026","atcmd":"AT+CTRL"})", 5, -1, -1, nullptr},    // odd digits
      {R"({"bin":"02zz","atcmd":"AT+CTRL"})", 5, -1, -1, nullptr},   // not hex
      {R"({"bin":"0265","atcmd":"AT+SCENE","fasceneid":255,"reqId":"r"})", 5, -1, -1, nullptr},
      {R"({"bin":"0265","atcmd":"AT+SCENE","fasceneid":0,"reqId":"r"})", 5, -1, -1, nullptr},
      {R"({"bin":"0265","atcmd":"AT+SCENE","fasceneid":70000,"reqId":"r"})", 5, -1, -1, nullptr},
      {R"({"bin":"0265","atcmd":"AT+SCENE","fasceneid":12,"reqId":"r"})", 5, 0, 2, "AT+IHG"},
      {R"({"roomid":3,"keyid":2})", 5, 0, 3, "AT+CTRL"},
      {R"({"roomid":300})", 5, -1, -1, nullptr},
      {R"({"roomid":3})", 5, 0, 3, "AT+IHG"},
      {R"({"keyid":1,"type":"bind","fasceneid":12,"reqId":"r"})", 6, 0, 1, "AT+IHG"},
      {R"({"keyid":1,"type":"bind","fasceneid":12,"reqId":"r"})", 5, 0, 1, "AT+IHG"},
      {R"({"keyid":1,"type":"other","fasceneid":12,"reqId":"r"})", 5, -1, -1, nullptr},
      {R"({"keyid":1,"type":"bind","addr":7,"devicetype":8})", 5, 0, 0, "AT+IHG"},
      {R"({"keyid":1,"type":"bind","addr":7,"devicetype":99})", 5, -1, -1, nullptr},
      {R"({"type":"delete","fasceneid":12})", 5, 0, 2, "AT+IHG"},
      {R"({"nothing":1})", 5, -1, -1, nullptr},
  };
  // A refused command must queue nothing in any of the four queues. fasceneid 12 is accepted, but
  // 0, 255 and 70000 are refused, as are roomid 300, an unknown "type" and devicetype 99.
  for (const auto& c : cases) {
    fastcon::reset();
    // A fresh row for each case, read from the device table rather than built by hand.
    host_fastcon_devcie_info_t r = row(c.addr);
    EXPECT_EQ(fastcon_cmd_to_at(c.cmd, &r), c.rc) << c.cmd;
    int total = 0;
    for (int q = 0; q < 4; ++q) total += fastcon::queue_count(q);
    if (c.queue < 0) {
      EXPECT_EQ(total, 0) << c.cmd;
      continue;
    }
    EXPECT_GT(fastcon::queue_count(c.queue), 0) << c.cmd;
    EXPECT_STREQ(head(c.queue).atcmd, c.atcmd) << c.cmd;
  }
  // The room frame with a key, byte for byte; the panel with a backlight
  // binds through the super-panel payload.
  fastcon::reset();
  auto r5 = row(5);
  fastcon_cmd_to_at(R"({"roomid":3,"keyid":2})", &r5);
  fastcon_msg_t room = head(3);
  // The room frame for key 2 must match byte for byte.
  EXPECT_EQ(hex(Bytes(room.atdata, room.atdata + room.atlen)), "050205800203");
  fastcon::reset();
  auto r6 = row(6);
  fastcon_cmd_to_at(R"({"keyid":1,"type":"bind","fasceneid":12,"reqId":"req-9"})", &r6);
  // Device 6 (70726) binds with the super-panel opcode, and the request id is kept in its record.
  EXPECT_EQ(head(1).atdata[0], mesh::kOpSuperPanelBind);
  EXPECT_STREQ(head(1).scene_reqId, "req-9");
  host_fastcon_devcie_info_t far = r5;
  far.addr = 70000;
  // A row whose address is 70000 is refused for a room command.
  EXPECT_EQ(fastcon_cmd_to_at(R"({"roomid":3})", &far), -1);
}

TEST_F(MeshEvents, AMeshDeviceTheRegistryLearnsJoinsTheTableAndIsAsked) {
  app::install_hooks();  // with the registry's listener
  kavo_subdev_list_t lan;
  snprintf(lan.mac, sizeof lan.mac, "0123456789ab");
  lan.dev_type = DEV_TYPE_UDP;
  ASSERT_TRUE(product_add_subdev_to_host(&lan));
  // Adding a LAN device leaves the mesh refresh timer alone.
  EXPECT_EQ(fastcon::timers_1s().Sublist_Single_Refresh_Time, 0) << "not a mesh device";
  kavo_subdev_list_t d;
  snprintf(d.mac, sizeof d.mac, "%s", mac(5).c_str());
  snprintf(d.mid, sizeof d.mid, "70314");
  snprintf(d.key, sizeof d.key, "%s", kHomeKey);
  d.macId = 5;
  d.dev_type = DEV_TYPE_FASTCON;
  ASSERT_TRUE(product_add_subdev_to_host(&d));
  EXPECT_TRUE(cap.contains("[FASTCON]new_online_device_list: a0b1c2d30005"));
  // The first add of a mesh device announces it and starts the refresh timer.
  EXPECT_EQ(fastcon::timers_1s().Sublist_Single_Refresh_Time, 0x4000 + 2);
  // Stored again (a bind repeated): no second announcement.
  cap.clear();
  ASSERT_TRUE(product_add_subdev_to_host(&d));
  // Storing the same device again is not announced a second time.
  EXPECT_FALSE(cap.contains("new_online_device_list"));
  // Its refresh two seconds later puts it in the table and asks it.
  for (int i = 0; i < 20; ++i) fastcon_timer_cb();
  // Twenty fastcon_timer_cb calls carry the two-second wait to expiry.
  ASSERT_EQ(fastcon::timers_1s().Sublist_Single_Refresh_Time, FASTCON_TIMER_EXPIRED);
  // The refresh writes the row with its model and puts the device into the query cycle.
  fastcon_single_refresh_sublist();
  EXPECT_EQ(row(5).mid, std::string("70314"));
  auto v = fastcon::cycle_view();
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].addr, 5);
}

TEST_F(MeshEvents, SceneRunsOfTheCommandPathGoOnTheMeshAndTheBus) {
  device(5, "70314");
  app::install_hooks();
  // Scene 1: every light on, composed at once for the app.
  ASSERT_EQ(command::hooks().fastcon_scene_broadcast(1), 0);
  fastcon_msg_t m = head(0);
  EXPECT_EQ(m.atdata[0], mesh::kOpSceneRun);
  EXPECT_EQ(fastcon::queue_count(0), 3);
  EXPECT_EQ(fastcon::scene_linkpad2_status(), 1);
  auto all = published();
  ASSERT_EQ(on(all, "/linkpad2/scenebroadcast").size(), 1u);
  auto st = on(all, std::string("/jsonStatus/") + kHome + "/" + mac(5));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].plain.find(R"("p":[1,100,5000])"), std::string::npos) << st[0].plain;
  // A room scene id is wider than the mesh's scene field: told to the bus only.
  fastcon::reset();
  app::install_hooks();
  // 0x30801 does not fit the mesh's scene field, so nothing is queued, yet the broadcast is still
  // published.
  ASSERT_EQ(command::hooks().fastcon_scene_broadcast(0x30801), 0);
  EXPECT_EQ(fastcon::queue_count(0), 0);
  EXPECT_EQ(on(published(), "/linkpad2/scenebroadcast").size(), 1u);
}

// ---- group control ----

TEST_F(MeshEvents, GroupColourTemperatureClampsAndSplitsWarmAndCold) {
  device(5, "70314");
  struct Case {
    int kelvin;
    const char* cmd;
    int reported;  // the light's composed status, as its plug-in reads it
  } cases[] = {
      {2000, "80000000ff00", 2700}, {2700, "80000000ff00", 2700}, {3850, "80000000807f", 3845},
      {5000, "8000000000ff", 5000}, {6500, "8000000000ff", 5000},
  };
  for (const auto& c : cases) {
    fastcon::reset();
    app::install_hooks();
    // Empties the lists, so only this case's status is compared.
    published();
    // The arguments follow the order the log line names: room 0, Pow 3, DevType 8, Lum 0, the
    // temperature, and CurPercent 0.
    ASSERT_EQ(fastcon_device_all_ctrl(0, 3, 8, 0, c.kelvin, 0), 0);
    EXPECT_TRUE(cap.contains("[FASTCON]fastcon_device_all_ctrl: Room_ID 0,  Pow 3, DevType 8, Lum 0, ColorTemp " +
                             std::to_string(c.kelvin) + ", CurPercent 0"));
    fastcon_msg_t m = head(2);
    EXPECT_EQ(m.atdata[0], mesh::kOpGroupControl) << c.kelvin;
    // Group controls land in queue 2 with three repeats.
    EXPECT_EQ(m.repeat_times, 3);
    EXPECT_EQ(hex(command_of(m)), c.cmd) << c.kelvin;
    auto st = on(published(), std::string("/jsonStatus/") + kHome + "/" + mac(5));
    ASSERT_EQ(st.size(), 1u) << c.kelvin;
    EXPECT_NE(st[0].plain.find("\"ColorTemp\"],\"p\":[1,100," + std::to_string(c.reported) + "]"), std::string::npos)
        << st[0].plain;
  }
  fastcon::reset();
  EXPECT_EQ(fastcon_device_all_ctrl(0, 2, 8, 50, 0, 0), 0);
  // 50 × 127 / 100 = 63.5, which is cut to 63, hex 3f.
  EXPECT_EQ(hex(command_of(head(2))), "3f");  // 50 * 127 / 100
  // DevType 5 is refused with a log line, and room 300 is refused too.
  EXPECT_EQ(fastcon_device_all_ctrl(0, 1, 5, 0, 0, 0), -1);
  EXPECT_TRUE(cap.contains("[FASTCON]fastcon_device_all_ctrl DevType is error: 5"));
  EXPECT_EQ(fastcon_device_all_ctrl(300, 1, 8, 0, 0, 0), -1);
}

TEST_F(MeshEvents, GroupCurtainsRunTheirSceneAndEachMotorItsFrame) {
  device(7, "70711");
  device(11, "70713");
  // Curtains at 40 % give three scene-run frames, whose bytes 9–10 hold 1792 + 40 big-endian, and
  // two AT+CTRL frames for each motor.
  ASSERT_EQ(fastcon_device_all_ctrl(0, 2, 7, 0, 0, 40), 0);
  std::vector<std::string> ctrl;
  size_t scene_runs = 0;
  for (const auto& f : drain()) {
    // The AT+CTRL payload starts after the seven bytes of "AT+CTRL".
    if (starts(f, "AT+CTRL")) ctrl.push_back(hex(Bytes(f.begin() + 7, f.end())));
    if (starts(f, "AT+IHG") && f[7] == mesh::kOpSceneRun) {
      ++scene_runs;
      EXPECT_EQ((f[9] << 8 | f[10]), 1792 + 40);
    }
  }
  EXPECT_EQ(scene_runs, 3u);
  // Twice each; the motor that runs the other way is told so.
  EXPECT_EQ(ctrl, (std::vector<std::string>{"080207002800000000", "080207002800000000", "08020b002800ff0000",
                                            "08020b002800ff0000"}));
  // A power command opens or closes them.
  fastcon::reset();
  ASSERT_EQ(fastcon_device_all_ctrl(0, 1, 7, 0, 0, 0), 0);
  fastcon_msg_t m = head(0);
  uint8_t want[50];
  // A power command queues exactly the payload that fastcon_scene_control builds for 1792 + 100.
  int n = fastcon_scene_control(1792 + 100, want, 50, 0);
  EXPECT_EQ(hex(Bytes(m.atdata, m.atdata + m.atlen)), hex(Bytes(want, want + n)));
}

// ---- outbound events ----

TEST_F(MeshEvents, StatusReportsGoUpOnTheirTopicsSealedForTheDevice) {
  device(5, "70314");
  device(8, "80401");
  receive(mdata(5, {0x60, 0xE5, 0x00, 0x00, 0x00, 0x00, 0xFF}));
  auto all = published();
  // A light's report is published on /jsonStatus/<home>/<mac> and sealed with the device's key,
  // with "i" 0 and the device MAC as "cid".
  auto st = on(all, std::string("/jsonStatus/") + kHome + "/" + mac(5));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].plain,
            R"({"opt":["Pow","Lum","ColorTemp"],"p":[1,80,5000],"t":"dat","cols":["Pow","Lum","ColorTemp"],)"
            R"("dat":[1,80,5000],"mid":"70314","mac":"a0b1c2d30005","r":200})");
  EXPECT_EQ(cJSON_GetObjectItem(st[0].pkg.get(), "i")->valueint, 0);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(st[0].pkg.get(), "cid")), "a0b1c2d30005");
  // The registry keeps the status text.
  EXPECT_EQ(registry::get(mac(5).c_str())->data.str(), R"({"opt":["Pow","Lum","ColorTemp"],"p":[1,80,5000],"t":"dat"})");
  // A four-channel switch reports each channel under its own id.
  receive(mdata(8, {0x40, 0x01, 0x00, 0x01, 0x00}));
  all = published();
  // Each of the four channels gets its own id, the MAC plus "00" to "03", with "num" 4 and a
  // "currentIndex" from 1 to 4.
  for (int k = 0; k < 4; ++k) {
    std::string id = mac(8) + "0" + std::to_string(k);
    auto ch = on(all, std::string("/jsonStatus/") + kHome + "/" + id);
    ASSERT_EQ(ch.size(), 1u) << id;
    EXPECT_EQ(ch[0].plain, R"({"t":"dat","cols":["Sw1","Sw2","Sw3","Sw4","num","currentIndex"],"dat":[1,0,1,0,4,)" +
                                std::to_string(k + 1) + R"(],"mid":"80401","mac":")" + id + R"(","r":200})");
  }
  // A report the model cannot read sends nothing.
  receive(mdata(5, {0x61, 0x00}));
  EXPECT_TRUE(on(published(), std::string("/jsonStatus/") + kHome + "/" + mac(5)).empty());
}

// Statuses the hub composes itself (here a panel's part query) reach the
// device they are for, also past the frame's one address byte.
TEST_F(MeshEvents, ComposedStatusesReachDevicesAboveAddress255) {
  // 300 − 256 = 44, so if the address were cut to its low byte, the status for 300 would go to 44.
  // Device 44 must therefore get nothing.
  device(44, "70314");
  device(300, "70725");
  auto rows = std::vector<host_fastcon_devcie_info_t>(1);
  ASSERT_TRUE(fastcon::device_by_addr(300, &rows[0]));
  fastcon_part_device_query(rows.data(), 1);
  auto all = published();
  EXPECT_EQ(on(all, std::string("/jsonStatus/") + kHome + "/" + mac(300)).size(), 1u);
  EXPECT_TRUE(on(all, std::string("/jsonStatus/") + kHome + "/" + mac(44)).empty());
}

TEST_F(MeshEvents, PairingLocksAndSceneResultsHaveTheirTopicsAndBodies) {
  device(9, "70725");
  auto r9 = row(9);
  // Pair result 1 publishes "success" and 0 publishes "fail"; 5 publishes empty lists and logs an
  // error.
  fastcon_pair_send(1);
  fastcon_pair_send(0);
  fastcon_pair_send(5);
  // 0x20301 is published as its decimal value, 131841.
  fastcon_linkpad_sceneid_send(0x20301);
  fastcon_scene_set_status_event_send(&r9, "q1", 500);
  fastcon_scene_bind_status_event_send(&r9, "q2", 200);
  // A bind status of 300 is published without its reqId.
  fastcon_scene_bind_status_event_send(&r9, "q3", 300);
  fastcon_scene_unbind_status_event_send(&r9, "q4", 200);
  // "/parameter" once both locks are clear after lock 1 was passed set; lock 3
  // once per set.
  fastcon_scene_lock_send(1, 1);
  // Of these five lock calls, only one publishes "/parameter", as the expected list shows.
  fastcon_scene_lock_send(0, 1);
  fastcon_scene_lock_send(1, 0);
  fastcon_scene_lock_send(0, 0);
  fastcon_scene_lock_send(0, 0);
  fastcon::set_scene_lock(3, 1);
  fastcon_scene_lock3_send(1);
  // Sent twice after a single set, but published only once.
  fastcon_scene_lock3_send(1);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : published()) got.emplace_back(p.topic, p.plain);
  auto payload = [](const char* sub, const char* mid, const std::string& obj) {
    return std::string(R"({"mac":")") + kHub + R"(","sub":")" + sub + R"(","mid":")" + mid + R"(","plaintext":)" + obj +
           "}";
  };
  std::string m9 = mac(9);
  std::vector<std::pair<std::string, std::string>> want = {
      {"/fastcon/pair", payload("", "", R"({"opt":["pair"],"p":["success"]})")},
      {"/fastcon/pair", payload("", "", R"({"opt":["pair"],"p":["fail"]})")},
      {"/fastcon/pair", payload("", "", R"({"opt":[],"p":[]})")},
      {"/linkpad/scenebroadcast", payload("", "", R"({"linksceneid":131841})")},
      {"scene/resp", payload(m9.c_str(), "70725", R"({"reqId":"q1","r":500})")},
      {"scene/bind/resp", payload(m9.c_str(), "70725", R"({"reqId":"q2","r":200})")},
      {"scene/bind/resp", payload(m9.c_str(), "70725", R"({"r":300})")},
      {"scene/unbind/resp", payload(m9.c_str(), "70725", R"({"reqId":"q4","r":200})")},
      {"/parameter", payload("", "", R"({"cols":["scenelock"],"dat":[0]})")},
      {"/scene/lock3", payload("", "", R"({"cols":["scenelock3"],"dat":[1]})")},
  };
  // The order of want is the order of publication across both lists.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cap.contains("[FASTCON]Pair number is error!"));
  EXPECT_TRUE(cap.contains("[FASTCON]SCENE_LOCK is lock!"));
}

TEST_F(MeshEvents, KeyAndHostEventsStartAndStopPairing) {
  // A key "matching" event queues AT+PAIRSTART and publishes "fail" at once, before any result
  // arrives.
  fastcon_key_handle("/key", table_event(R"(["key"])", R"(["matching"])").c_str());
  EXPECT_STREQ(head(0).atcmd, "AT+PAIRSTART");
  auto pair = on(published(), "/fastcon/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_NE(pair[0].plain.find(R"({"opt":["pair"],"p":["fail"]})"), std::string::npos);
  // The module's success publishes "success" and saves.
  receive(frame("AT+PAIRSUCC"));
  // PAIRSUCC from the module publishes "success".
  pair = on(published(), "/fastcon/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_NE(pair[0].plain.find("success"), std::string::npos);
  fastcon::reset();
  app::install_hooks();
  struct Case {
    const char* topic;
    std::string body;
    const char* atcmd;  // nullptr: nothing queued
    const char* line;
  } cases[] = {
      {"/host", table_event(R"(["matching"])", R"(["success"])"), "AT+PAIRSTOP", nullptr},
      {"/host", table_event(R"(["matching"])", R"(["fail"])"), "AT+PAIRSTOP", nullptr},
      {"/host", table_event(R"(["matching"])", R"(["later"])"), nullptr, "[fastcon_status_handle]not a success status value"},
      {"/host", table_event(R"(["led"])", R"(["x"])"), nullptr, "[fastcon_status_handle]not a status event"},
      {"/key", table_event(R"(["key"])", R"(["hold"])"), nullptr, "[fastcon_key_handle]not a success value"},
      {"/key", table_event(R"(["led"])", R"(["x"])"), nullptr, "[fastcon_key_handle]not a key event"},
      {"/key", event(R"({"mac":"x"})"), nullptr, "[fastcon_key_handle]get plaintex error!"},
      {"/key", event(R"({"plaintext":{"cols":1}})"), nullptr, "[fastcon_key_handle]get cols or dat error!"},
  };
  // A "success" or "fail" value for "matching" stops pairing. Any other value, column or missing
  // member queues nothing and logs why.
  for (const auto& c : cases) {
    fastcon::reset();
    cap.clear();
    fastcon_event_dispatch_handle(c.topic, c.body.c_str());
    if (c.atcmd) {
      EXPECT_STREQ(head(0).atcmd, c.atcmd) << c.body;
    } else {
      EXPECT_EQ(fastcon::queue_count(0), 0) << c.line;
    }
    if (c.line) {
      EXPECT_TRUE(cap.contains(c.line)) << c.line;
    }
  }
}

TEST_F(MeshEvents, DeletedDevicesAreRecordedToldToResetAndDropped) {
  device(5, "70314");
  device(6, "80205");
  device(7, "80601");
  struct Case {
    int addr;
    const char* line;
    size_t frames;
  } cases[] = {{5, "[FASTCON]delete device is not scene switch", 10},
               {6, "[FASTCON]delete device is cube", 6},
               {7, "[FASTCON]delete device is scene switch", 6}};
  for (const auto& c : cases) {
    cap.clear();
    // The bus's own payload form names the device in its "sub", beside an empty body.
    fastcon_event_dispatch_handle("deletedev8app/x",
                                  event(std::string(R"({"mac":")") + kHub + R"(","sub":")" + mac(c.addr) +
                                        R"(00","mid":"70701","plaintext":{}})")
                                      .c_str());
    // The log names the kind of device. The drain counts 10 frames for the light and 6 for each of
    // the other two.
    EXPECT_TRUE(cap.contains(c.line)) << c.addr;
    EXPECT_EQ(drain().size(), c.frames) << c.addr;
    host_fastcon_devcie_info_t r{};
    // Afterwards the device is gone from the table, and its MAC is stored in the delete table
    // under its address.
    EXPECT_FALSE(fastcon::device_by_addr(c.addr, &r));
    std::vector<host_delete_info_t> del;
    int key = c.addr;
    ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, "DELETEADDR", &key, &del),
              1);
    EXPECT_EQ(std::string(del[0].mac), mac(c.addr));
  }
  cap.clear();
  // The event above already removed device 5 from the sublist, so the applet delete finds nothing.
  EXPECT_EQ(fastcon_device_applet_delete_handle(mac(5).c_str()), -1);
  EXPECT_TRUE(cap.contains("sublist do not have this mac!"));
}

TEST_F(MeshEvents, PanelBindRecordsTheKeyQueuesTheBindAndAnswersWithTheRequestId) {
  device(9, "70725");
  std::string body = R"({"subSceneID":21,"subMac":")" + mac(9) + R"(","keyid":2,"type":"bind","reqId":"bind-77"})";
  ASSERT_EQ(fastcon_scene_bind_handle("scene/bind/x", event(body).c_str()), 0);
  std::vector<host_fastcon_scene_devcie_info_t> rows;
  ASSERT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, nullptr, nullptr, &rows),
            1);
  // Address and key are stored together as address × 10 plus the key counted from 0: 9 × 10 + (2 −
  // 1) = 91.
  EXPECT_EQ(rows[0].addrkeynum, 9 * 10 + 1);
  EXPECT_EQ(rows[0].sceneid, 21);
  fastcon_msg_t m = head(1);
  EXPECT_EQ(m.atdata[0], mesh::kOpPanelBind);
  EXPECT_EQ(m.atdata[6], 1);  // the key counts from 0 on the mesh
  EXPECT_STREQ(m.scene_reqId, "bind-77");
  size_t binds = 0;
  for (const auto& f : drain()) binds += starts(f, "AT+IHG") && f[7] == mesh::kOpPanelBind;
  // The bind payload is written three times.
  EXPECT_EQ(binds, 3u);
  auto resp = on(published(), "scene/bind/resp");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_NE(resp[0].plain.find(R"("plaintext":{"reqId":"bind-77","r":200})"), std::string::npos) << resp[0].plain;
  // Binding the key again changes the scene of the same row.
  body = R"({"subSceneID":22,"subMac":")" + mac(9) + R"(","keyid":2,"type":"bind","reqId":"bind-78"})";
  fastcon_scene_bind_handle("scene/bind/x", event(body).c_str());
  // The same address and key update the existing row instead of adding a second one.
  fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, nullptr, nullptr, &rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sceneid, 22);
  // An unbind, as the scene service sends it (and with its type left out),
  // writes the unbind payload three times and answers with its request id.
  for (const char* type : {R"("type":"unbind",)", ""}) {
    // The unbind body wraps its members in "plaintext"; the second pass leaves "type" out.
    body = R"({"plaintext":{"subSceneID":22,"subMac":")" + mac(9) + R"(","keyid":2,)" + type + R"("reqId":"unb-1"}})";
    ASSERT_EQ(fastcon_scene_unbind_handle("scene/unbind/x", event(body).c_str()), 0) << cap.text();
    size_t unbinds = 0;
    for (const auto& f : drain()) unbinds += starts(f, "AT+IHG") && f[7] == mesh::kOpPanelUnbind;
    EXPECT_EQ(unbinds, 3u) << type;
    resp = on(published(), "scene/unbind/resp");
    ASSERT_EQ(resp.size(), 1u) << type;
    EXPECT_NE(resp[0].plain.find(R"("plaintext":{"reqId":"unb-1","r":200})"), std::string::npos) << resp[0].plain;
  }
  // Out of range members pick nothing.
  for (const char* bad : {R"({"subSceneID":21,"subMac":"a0b1c2d30009","keyid":0,"type":"bind","reqId":"r"})",
                          R"({"subSceneID":0,"subMac":"a0b1c2d30009","keyid":1,"type":"bind","reqId":"r"})",
                          R"({"subSceneID":21,"subMac":"a0b1c2d30009","keyid":1,"type":"binds","reqId":"r"})",
                          R"({"subSceneID":21,"subMac":"a0b1c2d30009000","keyid":1,"type":"bind","reqId":"r"})"}) {
    fastcon::reset();
    // keyid 0, subSceneID 0, type "binds" and a 15-character subMac are each refused, with nothing
    // queued.
    EXPECT_EQ(fastcon_scene_bind_handle("scene/bind/x", event(bad).c_str()), -1) << bad;
    EXPECT_EQ(fastcon::queue_count(1), 0) << bad;
  }
}

// ---- the status query cycle ----

// The service with the tick stepped by hand: the handle thread's cycle step
// and sender, the tick, the check thread's expiries; the module answers for
// the devices that are not silent.
class MeshCycle : public MeshEvents {
 protected:
  // Addresses the fake module leaves unanswered.
  std::set<int> silent;
  std::map<int, int> queried;  // address -> queries seen
  // Returns how many of the ticks wrote a frame. Every written frame is answered before the tick
  // advances.
  int step(int ticks = 1) {
    int frames = 0;
    for (int i = 0; i < ticks; ++i) {
      fastcon_status_query_cycle_check();
      fastcon_msg_queue_check();
      Bytes w = written();
      if (!w.empty()) {
        ++frames;
        answer(w);
      }
      fastcon_timer_cb();
      fastcon_event_timeout_handle();
    }
    return frames;
  }
  void answer(const Bytes& f) {
    std::vector<int> addrs;
    // A BYPASS frame has its base address at byte 13 and a bitmap from byte 14. Bit b of byte i
    // asks for base + (i − 14) × 8 + b, so base 2 with 0x03 at byte 14 asks for 2 and 3.
    if (starts(f, "AT+BYPASS") && f.size() >= 15) {
      int m = f[13];
      for (size_t i = 14; i < f.size(); ++i)
        for (int b = 0; b < 8; ++b)
          if (f[i] & (1 << b)) addrs.push_back(m + int(i - 14) * 8 + b);
    } else if (starts(f, "AT+IHG") && f.size() > 11 && f[7] == mesh::kOpStatusQuery) {
      // A status-query IHG frame has its count at byte 10, followed by 16-bit big-endian addresses
      // from byte 11.
      for (int i = 0; i < f[10]; ++i) addrs.push_back(f[11 + 2 * i] << 8 | f[12 + 2 * i]);
    }
    for (int a : addrs) {
      queried[a]++;
      // Every address asked is counted, and those not in silent answer at once with a status
      // report.
      if (!silent.count(a)) receive(mdata(a, {0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    }
  }
  // The cycle counts as running while its count is non-zero.
  bool cycle_running() { return fastcon::cycle_view().counts != 0; }
  // The "/online" events published since the last call, as their plaintext.
  std::vector<std::string> online_events() {
    std::vector<std::string> out;
    for (const auto& p : on(published(), "/online")) out.push_back(p.plain);
    return out;
  }
  // The expected "/online" plaintext: the hub's MAC, an empty sub and mid, and the two lists in
  // the given order.
  static std::string online(const std::vector<std::string>& on, const std::vector<std::string>& off) {
    auto list = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& m : v) s += (s.empty() ? "\"" : ",\"") + m + "\"";
      return "[" + s + "]";
    };
    return std::string(R"({"mac":")") + kHub + R"(","sub":"","mid":"","plaintext":{"t":"connect","onlineSub":)" +
           list(on) + R"(,"offlineSub":)" + list(off) + "}}";
  }
};

TEST_F(MeshCycle, ASilentDeviceGoesOfflineAfterItsQueriesAndBackWhenItReports) {
  for (int a : {5, 6, 7}) device(a, "70314");
  device(20, "70701");  // sensors are never queried
  silent = {6};
  fastcon_whole_device_query(1);
  auto v = fastcon::cycle_view();
  EXPECT_EQ(v.entries.size(), 3u);
  EXPECT_EQ(v.counts, 3);
  for (int i = 0; i < 2000 && cycle_running(); ++i) step();
  ASSERT_FALSE(cycle_running());
  // Device 5 answered its first query and left the cycle.
  EXPECT_EQ(queried[6], 6);  // its six allowed queries
  EXPECT_EQ(queried[5], 1);  // answered at once, dropped from the cycle
  EXPECT_EQ(queried.count(20), 0u);
  EXPECT_EQ(row(6).online, 0);
  EXPECT_TRUE(cap.contains("[FASTCON]clear cycle_query"));
  // The online list includes sensor 20 even though it was never queried; only 6 is listed offline.
  EXPECT_EQ(online_events(), std::vector<std::string>{online({mac(5), mac(7), mac(20)}, {mac(6)})});
  EXPECT_EQ(fastcon::cycle_view().offline, std::vector<uint16_t>{6});
  // Re-checked once a minute, without marking it again.
  fastcon_offline_device_query();
  for (int i = 0; i < 200 && cycle_running(); ++i) step();
  EXPECT_EQ(queried[6], 7);
  EXPECT_TRUE(online_events().empty());
  // It reports: online again, one "/online", and out of the offline list.
  silent.clear();
  // One report is enough to bring it back.
  receive(mdata(6, {0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(row(6).online, 1);
  EXPECT_EQ(online_events(), std::vector<std::string>{online({mac(5), mac(6), mac(7), mac(20)}, {})});
  EXPECT_TRUE(fastcon::cycle_view().offline.empty());
}

TEST_F(MeshCycle, QueriesAskEightDevicesAtOnceAndOnlyWhileTheQueuesAreEmpty) {
  for (int a = 2; a <= 21; ++a) device(a, "70314");
  silent = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
  const uint8_t cmd[] = {0x80};
  // A control for address 30 is queued first. Queries go out only while the queues are empty, so
  // the first frame written is that control.
  at_ctrl_msg_add_queue(30, cmd, 1);  // something for the main queue first
  fastcon_whole_device_query(0);
  std::vector<Bytes> frames;
  for (int i = 0; i < 4000 && cycle_running(); ++i) {
    fastcon_status_query_cycle_check();
    fastcon_msg_queue_check();
    Bytes w = written();
    if (!w.empty()) frames.push_back(w);
    fastcon_timer_cb();
    fastcon_event_timeout_handle();
  }
  ASSERT_FALSE(cycle_running());
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(starts(frames[0], "AT+IHG") && frames[0][7] == mesh::kOpDeviceControl);
  size_t bypass = 0;
  for (const auto& f : frames) bypass += starts(f, "AT+BYPASS");
  // 20 devices asked six times: 120 queries in batches of 8, a batch running
  // on across the end of the address range.
  EXPECT_EQ(bypass, 15u);
  EXPECT_EQ(hex(Bytes(frames[2].begin() + 9, frames[2].end())), "0040ff0002ff");
  // Not checked for being online: nobody went offline.
  EXPECT_EQ(row(2).online, 1);
}

TEST_F(MeshCycle, AQueryFollowsTheLastControlAndAPartQueryAsksAlone) {
  device(5, "70314");
  auto r5 = row(5);
  struct Case {
    std::vector<int> controls;  // at these passes of the 1-second handler
    int query_pass;
  } cases[] = {{{0}, 6}, {{0, 1, 2, 3}, 9}};
  for (const auto& c : cases) {
    fastcon::reset();
    app::install_hooks();
    int queried_at = -1;
    for (int pass = 0; pass < 20 && queried_at < 0; ++pass) {
      for (int at : c.controls)
        if (at == pass) fastcon_cmd_to_at(R"({"bin":"0280","atcmd":"AT+CTRL"})", &r5);
      timer_1s_handle();
      if (!fastcon::cycle_view().entries.empty()) queried_at = pass;
    }
    EXPECT_EQ(queried_at, c.query_pass);
    auto v = fastcon::cycle_view();
    ASSERT_EQ(v.entries.size(), 1u);
    // The entry asks 10 times, alone, and checks whether the device is online.
    EXPECT_EQ(v.entries[0].repeat, 10);
    EXPECT_EQ(v.entries[0].single, 1);
    EXPECT_EQ(v.entries[0].check_online, 1);
    // Nothing pending: the 1-second word stops.
    timer_1s_handle();
    // With nothing pending, the next pass sets Ctrl_Query_Time to 0.
    EXPECT_EQ(fastcon::timers_1s().Ctrl_Query_Time, 0);
  }
  // A report before the query is due cancels it.
  fastcon::reset();
  app::install_hooks();
  fastcon_cmd_to_at(R"({"bin":"0280","atcmd":"AT+CTRL"})", &r5);
  receive(mdata(5, {0x60, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF}));
  // A report that arrives before the query is due removes the device from the pending list.
  EXPECT_TRUE(fastcon::cycle_view().pending.empty());
}

TEST_F(MeshCycle, OfflineChecksOnRequestAtMostEveryFiveMinutes) {
  device(5, "70314", 0);
  device(6, "70314");
  device(7, "70725");
  silent = {5};
  const std::string all = event(R"({"mac":"0"})");
  // "mac" "0" asks about every device, but only the offline one, 5, enters the cycle.
  fastcon_query_device_handle("fastcon/check", all.c_str());
  auto v = fastcon::cycle_view();
  ASSERT_EQ(v.entries.size(), 1u);  // only the offline one
  EXPECT_EQ(v.entries[0].addr, 5);
  for (int i = 0; i < 200 && cycle_running(); ++i) step();
  fastcon_query_device_handle("fastcon/check", all.c_str());
  EXPECT_FALSE(cycle_running()) << "a second request within five minutes";
  // 3000 ticks followed by the expiry handler open the five-minute window again.
  for (int i = 0; i < 3000; ++i) fastcon_timer_cb();
  fastcon_event_timeout_handle();
  fastcon_query_device_handle("fastcon/check", all.c_str());
  EXPECT_TRUE(cycle_running());
  // One device by its MAC; a panel answers with its composed status at once.
  fastcon::reset();
  app::install_hooks();
  // A single MAC puts just that device into the cycle and logs it.
  fastcon_query_device_handle("fastcon/check", event(R"({"mac":")" + mac(6) + "\"}").c_str());
  EXPECT_TRUE(cap.contains("[FASTCON]fastcon_single_device_query[a0b1c2d30006]"));
  EXPECT_EQ(fastcon::cycle_view().entries.size(), 1u);
  published();
  // For the panel (70725), its composed status is published at once.
  fastcon_query_device_handle("fastcon/check", event(R"({"mac":")" + mac(7) + "\"}").c_str());
  auto st = on(published(), std::string("/jsonStatus/") + kHome + "/" + mac(7));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_NE(st[0].plain.find(R"("opt":["KeyNum","Kind"],"p":[7,37])"), std::string::npos) << st[0].plain;
}

TEST_F(MeshCycle, TheTwiceDailyQueryRunsOnceAtNineAndAtTwentyTwo) {
  device(5, "70314");
  // 08:59:58 at UTC+8.
  clk.clock.set_wall(1700009998);
  int runs = 0;
  // Six simulated seconds, each ten timer calls, with the wall clock moved one second after each,
  // ending at 09:00:04.
  for (int second = 0; second < 6; ++second) {
    for (int t = 0; t < 10; ++t) fastcon_timer_cb();
    fastcon_event_timeout_handle();
    if (cycle_running()) {
      ++runs;
      // Marks the device as having answered, so the run ends within a few steps.
      fastcon_status_report_seen(5);
      for (int i = 0; i < 5 && cycle_running(); ++i) step();
    }
    clk.clock.set_wall(platform::wall_now() + 1);
  }
  struct tm lt = platform::local_tm(platform::wall_now());
  EXPECT_EQ(lt.tm_hour, 9) << lt.tm_min << ":" << lt.tm_sec;
  // Crossing nine o'clock starts exactly one run.
  EXPECT_EQ(runs, 1);
}

TEST_F(MeshCycle, NewDevicesAreAskedForTheirStatusAtTheNextRefresh) {
  device(5, "70314");
  new_online_device_list(mac(5).c_str());
  // A second announcement of the same MAC still leaves a single cycle entry after the refresh.
  new_online_device_list(mac(5).c_str());
  EXPECT_TRUE(cap.contains("[FASTCON]new_online_device_list: a0b1c2d30005"));
  // Nothing is queried until the refresh.
  EXPECT_FALSE(cycle_running());
  fastcon_single_refresh_sublist();
  auto v = fastcon::cycle_view();
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].addr, 5);
  new_online_device_status_list();
  // new_online_device_status_list gives the entry 10 queries.
  EXPECT_EQ(fastcon::cycle_view().entries[0].repeat, 10);
}

TEST_F(MeshCycle, PresenceCountdownReportsNoPresenceAtItsEnd) {
  device(12, "70727");
  int32_t one = 1;
  // rowid is set to 1, the start of the countdown.
  fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 12, "ROWID", &one);
  published();
  // Each call counts rowid down by one, logging when it reaches 0, and it stays at -1.
  body_sensor_long_time_send();
  EXPECT_EQ(row(12).rowid, 0);
  EXPECT_TRUE(cap.contains("[FASTCON]body_sensor_long_time_send device_info[12].rowid num is 0"));
  body_sensor_long_time_send();
  EXPECT_EQ(row(12).rowid, -1);
  body_sensor_long_time_send();
  EXPECT_EQ(row(12).rowid, -1);
}

TEST_F(MeshCycle, PendingStatusesGoOutOnePerTick) {
  for (int i = 0; i < 3; ++i) fastcon_status_msg_add((R"({"mac":"dev)" + std::to_string(i) + R"(","s":1})").c_str());
  // Of the four statuses, three are published; this one is taken off the waiting list without
  // being published.
  fastcon_status_msg_add(R"({"mac":"a/b","s":1})");  // no topic segment
  EXPECT_EQ(fastcon::status_msgs_waiting(), 4);
  // Two ticks publish two statuses, dev0 first.
  for (int i = 0; i < 2; ++i) fastcon_timer_cb();
  auto all = published();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].topic, std::string("/jsonStatus/") + kHome + "/dev0");
  // Five more ticks publish dev2 alone and empty the waiting list.
  for (int i = 0; i < 5; ++i) fastcon_timer_cb();
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(fastcon::status_msgs_waiting(), 0);
}

}  // namespace
