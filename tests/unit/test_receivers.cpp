// The bus receivers: splitting glued envelopes, the key each sender calls
// for, the dispatch table, the event handlers and the match state with its
// time-out driven tick by tick.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "devices/command_path.h"
#include "devices/timers.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Hub MAC that SetUp writes to MACFile.config and checks product_get_host_mac_str against; it is
// also the "cid" of every from_hub message and the "mac" that envelope_payload stamps.
const char* kHub = "0242ac1100029055";
// SetUp sets this as the product MAC after loading the host MAC, so the hub's own MAC and the home
// id differ; topics such as "TimerInfo/", "/hb/" and "/fakeStatus/" carry it.
const char* kHome = "a1b2c3d4e5f60001";
const char* kHomeKey = "HomeKey123456789";
// Written into kavo_params.json as "randomkey"; it seals every from_hub message and opens
// everything that published() drains.
const char* kRandom = "URdDDzrNUgzq2mCk";
// The key choose_key returns when "i" is nonzero and no command target matches, as the key-choice
// cases show.
const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";
// Registered in SetUp as a UDP subdevice under mid 820101 with kLanKey.
const char* kLan = "0123456789ab";
const char* kLanKey = "LanKey0123456789";
// Registered in SetUp as a FASTCON subdevice under mid 830101 with kMeshKey.
const char* kMesh = "a4c1380f0e01";
const char* kMeshKey = "MeshKey012345678";
// Not registered in SetUp; the tests bring it in as a CAN line device under mid 840101.
const char* kCan = "c0ffee000001";

// An envelope as the hub's peers seal it.
std::string seal(const std::string& cid, const std::string& tcid, int i, const std::string& key,
                 const std::string& payload) {
  // Builds a sealed envelope with a fixed "uid" 0 and the encrypted payload in "pack"; the encrypt
  // result is dereferenced unchecked, so a failed encryption ends the helper rather than returning
  // a value.
  return R"({"cid":")" + cid + R"(","tcid":")" + tcid + R"(","uid":0,"t":"pack","i":)" + std::to_string(i) +
         R"(,"pack":")" + *codec::packet_encrypt(key, payload) + "\"}";
}

std::string envelope_payload(const std::string& plaintext, const std::string& sub = "") {
  // The plaintext is spliced in unquoted, so it must itself be JSON text, an object or array.
  return std::string(R"({"mac":")") + kHub + R"(","sub":")" + sub + R"(","mid":"70502","plaintext":)" + plaintext +
         "}";
}

std::string table(const std::string& cols, const std::string& dat) {
  // For example, table(R"(["key"])", R"(["matching"])") yields
  // {"mac":<kHub>,"sub":"","mid":"70502","plaintext":{"cols":["key"],"dat":["matching"]}}, which
  // is the column table shape that the type one handlers read pairwise.
  return envelope_payload(R"({"cols":)" + cols + R"(,"dat":)" + dat + "}");
}

// One drained publication: its topic and its decrypted text, or the raw payload if decryption gave
// nothing.
struct Pub {
  std::string topic, plain;
};

// Each test starts from reset module state, a scratch filesystem, one hub with two registered
// subdevices, and hooks that record requests and cloud disconnects instead of acting on them.
class Receivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modules keep global state across tests in one process, so they are reset before any file
    // is written or any identity is loaded.
    identity::reset();
    registry::reset();
    bus::receiver_reset();
    bus_events::reset();
    timer::reset(false);
    kavo_log_level_set(KAVO_LOG_INFO);
    set_LOGLEVEL(LOGLEVEL_MQTT | LOGLEVEL_EVENT);
    root.write("/tmp/.keep", "");
    // These files must exist before product_set_info runs, because the identity is loaded from
    // them.
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    // Three mids with their type and class values; kavo_mid_config_init below reads this file, and
    // 840101 is the mid the CAN device reports with.
    root.write("/data/larovan/data/mid_config.json",
               R"({"820101":{"type_value":3,"class_value":3},"830101":{"type_value":4,"class_value":8},)"
               R"("840101":{"type_value":1,"class_value":3}})");
    // Any command run through the fake runner that matches "HWaddr" gets this interface-style
    // line; lowercased and without colons, it is the first twelve characters of kHub.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    ASSERT_EQ(product_get_host_mac_str(), kHub);
    // Done after the host-MAC check, so the host MAC stays kHub while the product MAC becomes
    // kHome.
    product_set_mac_str(kHome);
    product_set_home_key(kHomeKey);
    kavo_mid_config_init();
    registry::host_init("");
    add(kLan, "820101", kLanKey, DEV_TYPE_UDP);
    add(kMesh, "830101", kMeshKey, DEV_TYPE_FASTCON);
    // published() drains event_pub_list, and the status list is initialised so that handlers
    // publishing there have a list to use.
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    // The app wiring goes in first, so only the two hooks replaced below differ from it.
    app::install_hooks();
    auto h = bus_events::hooks();
    // Records each request and reports success with 0. The lock is needed because the worker test
    // fills this vector from its worker thread while take_queued reads it.
    h.queue_request = [this](bus_events::BusRequest&& r) {
      std::lock_guard lk(mu);
      queued.push_back(std::move(r));
      return 0;
    };
    // Counts drops of the cloud session; the "reset" key case expects exactly one.
    h.cloud_disconnect = [this] {
      ++disconnects;
      return 0;
    };
    bus_events::set_hooks(h);
  }
  // The reverse of SetUp, plus kavo_event_loop_deinit because the time-out test starts the event
  // loop.
  void TearDown() override {
    bus_events::reset();
    bus::receiver_reset();
    timer::reset(false);
    kavo_event_loop_deinit();
    registry::reset();
    identity::reset();
    platform::config_reset();
  }
  // snprintf truncates each field to its buffer. ASSERT_TRUE inside this static void helper
  // returns only from add, so a failed registration surfaces as a failure while SetUp keeps going.
  static void add(const char* mac, const char* mid, const char* key, dev_type_t type) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", key);
    d.dev_type = type;
    ASSERT_TRUE(product_add_subdev_to_host(&d));
  }
  // A message from the hub's own services ("i" 0, the hub's random key).
  static void from_hub(const std::string& topic, const std::string& payload) {
    // With cid kHub and "i" 0, choose_key picks the host source and kRandom, so these messages
    // always open.
    bus::handle_message(topic, seal(kHub, "", 0, kRandom, payload));
  }
  // Everything published on the local broker since the last call, opened.
  static std::vector<Pub> published() {
    // Drains the list until getTheMqttMsgInList stops returning 0. Each payload's "pack" is
    // decrypted with kRandom, and the last character of the result is cut off before it is stored.
    std::vector<Pub> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) {
      JsonPtr pkg(cJSON_Parse(m.payload.c_str()));
      auto p = codec::packet_decrypt(kRandom, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
      out.push_back({m.topic, p ? p->substr(0, p->size() - 1) : m.payload});
    }
    return out;
  }
  // The "matching" values published on "/host", in order.
  static std::vector<std::string> host_matching(const std::vector<Pub>& pubs) {
    // Keeps only "/host" messages whose first column is "matching" and returns their first data
    // values; the GNU "?:" turns a missing string into "".
    std::vector<std::string> out;
    for (auto& p : pubs) {
      if (p.topic != "/host") continue;
      JsonPtr j(cJSON_Parse(p.plain.c_str()));
      const cJSON* pt = cJSON_GetObjectItem(j.get(), "plaintext");
      if (std::string(cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "cols"), 0)) ?: "") ==
          "matching")
        out.push_back(cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItem(pt, "dat"), 0)) ?: "");
    }
    return out;
  }
  // A number as the parameter file holds it, or -1.
  int stored(const char* key) const {
    // Reads the parameter file back from disk, so a value here shows that a handler persisted it,
    // not only that it holds it in memory; absent or non-numeric keys give -1.
    JsonPtr j(cJSON_Parse(root.read("/data/larovan/data/kavo_params.json").c_str()));
    const cJSON* v = cJSON_GetObjectItem(j.get(), key);
    return cJSON_IsNumber(v) ? v->valueint : -1;
  }
  std::vector<bus_events::BusRequest> take_queued() {
    // Moves the recorded requests out under the same lock the hook uses.
    std::lock_guard lk(mu);
    return std::move(queued);
  }

  // Scratch filesystem for the /data paths, a fake command runner, and a capture of log text that
  // the tests search.
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
  std::mutex mu;
  std::vector<bus_events::BusRequest> queued;
  int disconnects = 0;
};

}  // namespace

// ---- splitter ----

TEST(GluedSplit, ObjectsByBalancedBraces) {
  // split_glued takes each balanced top-level brace span and skips text between spans. It does not
  // know about strings, so a brace inside quotes counts: {"a":"{"} ends one level deep and yields
  // nothing, while {"a":"{"}} closes and yields the whole span.
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {R"(xx{"a":1} yy {"b":{"c":3}}zz)", {R"({"a":1})", R"({"b":{"c":3}})"}},
      {"", {}},
      {"no braces", {}},
      {R"({"a":1)", {}},                          // unbalanced: nothing
      {R"({"a":1}{"b":)", {R"({"a":1})"}},       // unbalanced tail dropped
      {"}}}{}", {"{}"}},                          // stray closers skipped
      // Braces inside strings are counted like any other.
      {R"({"a":"}"})", {R"({"a":"})"}},
      {R"({"a":"{"})", {}},
      {R"({"a":"{"}})", {R"({"a":"{"}})"}},
  };
  for (auto& c : cases) {
    auto got = bus::split_glued(c.in);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(GluedSplit, BoundedByTheViewAndTheObjectCount) {
  // The view ends inside the second object: nothing past it is read.
  const std::string text = R"({"a":1}{"b":2}{"c":3})";
  // Ten characters cover {"a":1} (seven) plus {"b, so the second object is cut off at the view's
  // end and dropped like any unbalanced tail.
  auto got = bus::split_glued(std::string_view(text).substr(0, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"a":1})");
  std::string many;
  // Three hundred empty objects: the default cap is kGluedObjectsMax, and the second argument
  // lowers it to 3.
  for (int i = 0; i < 300; ++i) many += "{}";
  EXPECT_EQ(bus::split_glued(many).size(), bus::kGluedObjectsMax);
  EXPECT_EQ(bus::split_glued(many, 3).size(), 3u);
  // Every result is a view into the input buffer, so the input must outlive the results.
  for (auto v : bus::split_glued(many)) {
    EXPECT_GE(v.data(), many.data());
    EXPECT_LE(v.data() + v.size(), many.data() + many.size());
  }
}

// ---- keys ----

TEST_F(Receivers, KeyFollowsTheSenderTheTopicAndI) {
  using K = bus::KeyChoice;
  // Traced: kHub with i 0 gives the host source and kRandom; kHome gives the home key; a
  // registered device on "/online" gives its own key. An unknown cid gives the host key on "/key"
  // but the home key on "/jsonStatus". A nonzero i gives the default key, except that a
  // "/jsonRequest" to a known tcid uses that device's key; an unknown tcid falls back to the
  // choice made by i.
  struct Case {
    const char* topic;
    std::string cid, tcid;
    bool i_zero;
    K::Source source;
    std::string key;
  } cases[] = {
      {"/key", kHub, "", true, K::kHost, kRandom},
      {"/key", kHome, "", true, K::kHome, kHomeKey},
      {"/online", kMesh, "", true, K::kDevice, kMeshKey},
      {"/key", "stranger", "", true, K::kHost, kRandom},
      {"/jsonStatus/x/y", "stranger", "", true, K::kHome, kHomeKey},
      {"/key", kHub, "", false, K::kDefault, kDefault},
      {"/key", kMesh, "", false, K::kDefault, kDefault},
      // Commands to a device: the target's key, whatever "i" says.
      {"/jsonRequest/h/d", kHub, kLan, false, K::kDevice, kLanKey},
      {"/jsonRequest/h/d", kHub, "nobody", true, K::kHost, kRandom},
      {"/jsonRequest/h/d", kHub, "nobody", false, K::kDefault, kDefault},
  };
  for (auto& c : cases) {
    auto k = bus::choose_key(c.topic, c.cid.c_str(), c.tcid.c_str(), c.i_zero);
    EXPECT_EQ(k.source, c.source) << c.topic << " " << c.cid;
    EXPECT_EQ(k.key, c.key) << c.topic << " " << c.cid;
  }
  // A stranger's status with no home key is the hub's.
  identity::reset();
  // Rewritten without any home key; after the identity reset and reload, product_get_home_key is
  // "", and a stranger's status then falls to the host source.
  root.write("/data/larovan/data/kavo_params.json",
             std::string(R"({"t":"params","randomkey":")") + kRandom + R"(","activation":0})");
  kavo_dev_info_t d = identity::defaults();
  ASSERT_EQ(product_set_info(&d), 0);
  ASSERT_EQ(product_get_home_key(), "");
  EXPECT_EQ(bus::choose_key("/jsonStatus/x/y", "stranger", "", true).source, K::kHost);
}

TEST_F(Receivers, MalformedEnvelopesAreDroppedWithTheirReason) {
  // A valid pack made with kRandom, so the cases below that carry it fail only on their envelope
  // fields, never on the payload.
  const std::string good_pack = *codec::packet_encrypt(kRandom, table(R"(["active"])", "[1]"));
  struct Case {
    std::string msg, log;
  } cases[] = {
      {R"({"a":})", "message sub push json is null!"},
      {R"({"cid":"x","tcid":"","i":0})", "cid_json or tcid_json or pack_json or i_json is null!"},
      {R"({"cid":1,"tcid":"","i":0,"pack":"x"})", "cid_json or tcid_json or pack_json or i_json is null!"},
      {std::string(R"({"cid":")") + kHub + R"(","tcid":"","i":"0","pack":")" + good_pack + "\"}", " i type is error!"},
      {std::string(R"({"cid":")") + kHub + R"(","tcid":"","i":1,"pack":")" + good_pack + "\"}", " aes decrypt error!"},
      {seal(kHub, "", 0, kRandom, "[1]"), "payload_json is null!"},
      {seal(std::string(40, 'a'), "", 0, kRandom, "{}"), "cid or tcid is too long!"},
  };
  // Each case logs its own reason and then the closing "analytic done" line, which appears even
  // for dropped input. The i=1 case fails to decrypt because i nonzero selects the default key,
  // not kRandom. The final check shows that no case reached the "active" column.
  for (auto& c : cases) {
    cap.clear();
    bus::handle_message("/key", c.msg);
    EXPECT_TRUE(cap.contains(c.log)) << c.msg << "\n" << cap.text();
    EXPECT_TRUE(cap.contains("json package analytic done!"));
  }
  EXPECT_EQ(product_get_active_status(), 0);
}

// ---- dispatch table ----

TEST_F(Receivers, TableHasTheThirtySevenPrefixesAndNoneIsShadowed) {
  // The order is checked entry by entry, because dispatch takes the first prefix that matches.
  size_t n = 0;
  const event_handle_map_t* t = app::event_handle_map(&n);
  ASSERT_EQ(n, 37u);
  const char* order[] = {"/online", "/key", "/parameter", "mqtt/connect", "/jsonStatus", "/fakeStatus", "Timer/set",
                         "/jsonRequest", "/host", "/fastcon/pair", "/check", "opGateway/info", "opGateway/tokens",
                         "opDevices/update", "/binStatus", "/jsonResponse", "/linkpad2/scenebroadcast",
                         "store4massage/event/", "TimerInfo", "devInfoHttp", "roomInfoHttp", "delDevInfoHttp",
                         "checkDevHttp", "syncPersistentHttp", "activationHttp", "switchBindPush", "room/set",
                         "scene/set/", "soUpdate", "/hb", "scene/broadcast", "/notice", "scene/bind/resp",
                         "scene/unbind/resp", "/appInsInfo", "restore/cloud/touch", "host/info/request"};
  for (size_t i = 0; i < n; ++i) {
    EXPECT_STREQ(t[i].topic, order[i]) << i;
    // The first entry a topic under this prefix meets is this one.
    std::string topic = std::string(t[i].topic) + "x/y";
    // rfind(prefix, 0) == 0 is a starts-with test. If any earlier entry were a prefix of this one,
    // a topic under this prefix would meet the earlier entry first and this one would never run.
    for (size_t j = 0; j < i; ++j)
      EXPECT_NE(topic.rfind(t[j].topic, 0), 0u) << t[i].topic << " is shadowed by " << t[j].topic;
  }
}

TEST_F(Receivers, DispatchIsByPrefixAndAnUnknownTopicFails) {
  // A status for the registered mesh device; each successful dispatch below queues one request,
  // which gives the count of three.
  JsonPtr status(cJSON_Parse(R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat","cols":["Pow"],"dat":[1]})"));
  // Anything that begins "/jsonStatus" is a status, and so is "/fakeStatus".
  for (const char* topic : {"/jsonStatus", "/jsonStatusExtra/1", "/fakeStatus/a1b2c3d4e5f60001/a4c1380f0e01"})
    EXPECT_EQ(event_dispatch_handle(topic, status.get()), 0) << topic;
  EXPECT_EQ(take_queued().size(), 3u);
  // Without the leading slash no prefix matches, so dispatch returns -1 and logs the miss.
  EXPECT_EQ(event_dispatch_handle("jsonStatus", status.get()), -1);
  EXPECT_TRUE(cap.contains("topic can't paired"));
  EXPECT_EQ(event_dispatch_handle(nullptr, status.get()), -1);
  EXPECT_TRUE(cap.contains("topic  is null!"));
  // A failing handler is named with its topic.
  cap.clear();
  // The payload lacks "mac", so the status handler fails, and handle_message adds a line naming
  // the topic.
  bus::handle_message("/jsonStatus/x", seal(kHub, "", 0, kRandom, R"({"mid":"830101"})"));
  EXPECT_TRUE(cap.contains("mac_json or mid_json is NULL"));
  EXPECT_TRUE(cap.contains("topic :/jsonStatus/x ,handle result is failed"));
}

TEST_F(Receivers, GluedEnvelopesAreDispatchedInOrder) {
  // Two envelopes concatenated into one message, told apart only by their "n" field.
  std::string two = seal(kHub, "", 0, kRandom, R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":1})") +
                    seal(kHub, "", 0, kRandom, R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":2})");
  bus::handle_message("/jsonStatus/a1b2c3d4e5f60001/a4c1380f0e01", two);
  auto q = take_queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].text.find("\"n\":1"), std::string::npos);
  EXPECT_NE(q[1].text.find("\"n\":2"), std::string::npos);
  // The closing log line is written once per message, not once per envelope.
  EXPECT_EQ(cap.count("json package analytic done!"), 1u);
}

// ---- status, requests and acknowledgements ----

TEST_F(Receivers, StatusAndRequestsReachTheRequestQueueOnTheirLink) {
  // A mesh status: queued with its record, no link to answer on.
  from_hub("/jsonStatus/a1b2c3d4e5f60001/a4c1380f0e01", R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat"})");
  // A LAN device reports to the cloud itself: nothing queued.
  from_hub("/jsonStatus/a1b2c3d4e5f60001/0123456789ab", R"({"mac":"0123456789ab","mid":"820101","t":"dat"})");
  // A timer command and a switch binding: their plaintext, answered on the bus.
  from_hub("Timer/set/1", envelope_payload(R"({"t":"AddTiming","mac":"0123456789ab"})", kLan));
  // switchBindPush carries no "sub", so its request is queued on the UDS link with no device
  // attached.
  from_hub("switchBindPush", envelope_payload(R"({"t":"switchBindPush","key":1})"));
  // A LAN device's JSON request and bin status, and a mesh one's (ignored).
  from_hub("/jsonRequest/a1b2c3d4e5f60001/0123456789ab", R"({"sub":"0123456789ab","t":"cmd"})");
  from_hub("/binStatus/0123456789ab", R"({"mac":"0123456789ab","t":"binStatus"})");
  // Requests to the mesh device are ignored, and the one to an unregistered id logs "dev is NULL";
  // neither is queued.
  from_hub("/jsonRequest/a1b2c3d4e5f60001/a4c1380f0e01", R"({"sub":"a4c1380f0e01","t":"cmd"})");
  from_hub("/jsonRequest/a1b2c3d4e5f60001/ffffffffffff", R"({"sub":"ffffffffffff","t":"cmd"})");
  EXPECT_TRUE(cap.contains("dev is NULL"));
  // Five of the seven messages are queued, in arrival order: the mesh status, the timer command,
  // the switch binding, the LAN JSON request and the LAN bin status. The LAN status is not queued.
  auto q = take_queued();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].link, SOCKET_CONNECT_TYPE_NONE);
  ASSERT_TRUE(q[0].dev);
  EXPECT_STREQ(q[0].dev->mac, kMesh);
  EXPECT_EQ(q[1].link, SOCKET_CONNECT_TYPE_UDS);
  EXPECT_EQ(q[1].text, R"({"t":"AddTiming","mac":"0123456789ab"})");
  ASSERT_TRUE(q[1].dev);
  EXPECT_STREQ(q[1].dev->mac, kLan);
  EXPECT_EQ(q[2].link, SOCKET_CONNECT_TYPE_UDS);
  EXPECT_FALSE(q[2].dev);
  EXPECT_EQ(q[3].text, R"({"sub":"0123456789ab","t":"cmd"})");
  EXPECT_TRUE(cap.contains("jsonrequest switch to binrequest"));
  EXPECT_EQ(q[4].text, R"({"mac":"0123456789ab","t":"binStatus"})");
  EXPECT_TRUE(cap.contains("binstatus switch to jsonstatus"));
  // A full request queue is named.
  auto h = bus_events::hooks();
  h.queue_request = [](bus_events::BusRequest&&) { return -1; };
  bus_events::set_hooks(h);
  from_hub("/jsonStatus/x", R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat"})");
  EXPECT_TRUE(cap.contains("kavo_request_queue_send is fail!"));
}

TEST_F(Receivers, NewLineDeviceJoinsItsLinkingListIsAnnouncedAndChecked) {
  // Mid 840101 is known but the device is not registered, so its first status adds it to the
  // linking list as DEV_TYPE_CAN, publishes "syncAckHttp/<mac>", starts the online-check timer,
  // and still queues the status.
  from_hub("/jsonStatus/a1b2c3d4e5f60001/c0ffee000001", R"({"mac":"c0ffee000001","mid":"840101","t":"dat"})");
  auto e = product_linkinglist_dev_get(kCan, DEV_TYPE_CAN, 0);
  ASSERT_TRUE(e);
  bool announced = false;
  for (auto& p : published()) announced |= p.topic == std::string("syncAckHttp/") + kCan;
  EXPECT_TRUE(announced);
  EXPECT_GE(timer::find("t_dev_online_check"), 0);
  EXPECT_EQ(take_queued().size(), 1u);  // and its status goes on to the request task
  // The second report of the same device is only a status.
  from_hub("/jsonStatus/a1b2c3d4e5f60001/c0ffee000001", R"({"mac":"c0ffee000001","mid":"840101","t":"dat"})");
  // The device is now on the list, so a repeated report publishes no further announcement.
  for (auto& p : published()) EXPECT_NE(p.topic, std::string("syncAckHttp/") + kCan);
  // A malformed id never reaches the list (nor a topic).
  from_hub("/jsonStatus/x", R"({"mac":"c0ffee/0#+","mid":"840101","t":"dat"})");
  EXPECT_FALSE(product_linkinglist_dev_get("c0ffee/0#+", DEV_TYPE_CAN, 0));
}

TEST_F(Receivers, JsonResponseNamesTheDeviceInItsLastSegment) {
  struct Case {
    std::string topic;
    int rc;
    const char* log;
  } cases[] = {
      {"/jsonResponse/a1b2c3d4e5f60001/0123456789a", -1, "mac extra fail , length isn't between 12 and 16 , 0123456789a"},
      {"/jsonResponse/a1b2c3d4e5f60001/0123456789ab", 0, nullptr},
      {"/jsonResponse/a1b2c3d4e5f60001/0123456789abcdef", 0, nullptr},
      {"/jsonResponse/a1b2c3d4e5f60001/0123456789abcdef0", -1, "length isn't between 12 and 16"},
      {"/jsonResponse/", -1, "length isn't between 12 and 16"},
  };
  JsonPtr payload(cJSON_Parse("{}"));
  for (auto& c : cases) {
    cap.clear();
    EXPECT_EQ(evnt_handler_cb_jsonResp(c.topic.c_str(), payload.get()), c.rc) << c.topic;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.topic;
    }
  }
  // Without any "/" the extraction fails with a different log line.
  EXPECT_EQ(evnt_handler_cb_jsonResp("noslash", payload.get()), -1);
  EXPECT_TRUE(cap.contains("mac extra fail,noslash"));
  // The 12-character one acknowledges the device's pending command.
  auto lan = registry::get(kLan);
  // Queues one bin command for the LAN device, so the response below has a pending command to
  // acknowledge.
  ASSERT_EQ(subdev_udp_bincmd_ctrl(lan.get(), "A5010001A7"), 0);
  ASSERT_EQ(command::queued_commands(kLan), 1);
  cap.clear();
  from_hub(std::string("/jsonResponse/") + kHome + "/" + kLan, "{}");
  EXPECT_FALSE(cap.contains("handle result is failed"));
  // The command queue is global and SetUp does not reset it, so it is cleared here.
  command::reset();
}

// ---- type 0, 1, 4, 5, 7 ----

TEST_F(Receivers, TypeZeroGoesToTheDeviceCheckOrItsService) {
  // checkDevHttp accepts only t "DevCheck"; "oper" 0 takes the path that logs the self-check exit.
  from_hub("checkDevHttp", envelope_payload(R"({"t":"nope"})"));
  EXPECT_TRUE(cap.contains("t value isn't DevCheck"));
  from_hub("checkDevHttp", envelope_payload(R"({"t":"DevCheck","oper":0})"));
  EXPECT_TRUE(cap.contains("exit the self checking !!!"));
  cap.clear();
  // An empty hook is named; the wiring installs the registration's.
  auto h = bus_events::hooks();
  // install_hooks supplies room_list_update; emptying it shows that the handler logs the missing
  // service instead of calling it.
  EXPECT_TRUE(h.room_list_update);
  h.room_list_update = nullptr;
  bus_events::set_hooks(h);
  from_hub("roomInfoHttp/a1b2c3d4e5f60001", envelope_payload(R"({"t":"roomList","roomList":[]})"));
  EXPECT_TRUE(cap.contains("room list update is not built yet"));
  std::string seen;
  // The replacement hook receives the plaintext object unchanged, printed compactly.
  h.room_list_update = [&](const cJSON* p) {
    seen = json_print(p, false);
    return 0;
  };
  bus_events::set_hooks(h);
  from_hub("roomInfoHttp/a1b2c3d4e5f60001", envelope_payload(R"({"t":"roomList","roomList":[]})"));
  EXPECT_EQ(seen, R"({"t":"roomList","roomList":[]})");
  cap.clear();
  // Sent with "plaintext" but no "sub", which the type zero handler requires.
  from_hub("checkDevHttp", R"({"mac":"x","plaintext":{}})");
  EXPECT_TRUE(cap.contains("plaintext_json or sub_json is null"));
}

TEST_F(Receivers, TypeOneColumnsChangeTheHubState) {
  // Table shape first.
  for (auto* bad : {R"({"cols":["active"],"dat":[1,2]})", R"({"cols":"active","dat":[1]})"}) {
    cap.clear();
    from_hub("/parameter", envelope_payload(bad));
    EXPECT_TRUE(cap.contains("cols_num and dat_num are not equal!") || cap.contains("cols_json or dat_json is NULL!"));
  }
  int uploads = 0;
  auto h = bus_events::hooks();
  h.host_status_upload = [&] { return ++uploads, 0; };
  bus_events::set_hooks(h);
  // Four columns in one table, each applied by name. host_status_upload is counted through the
  // hook: three calls for this table.
  from_hub("/parameter", table(R"(["active","BindResult","opToken","connect"])", R"([1,7,{"k":"v"},0])"));
  EXPECT_EQ(product_get_active_status(), 1);
  EXPECT_EQ(bus_events::hub_state().bind_result, 7);
  EXPECT_EQ(bus_events::hub_state().op_token, R"({"k":"v"})");
  EXPECT_EQ(product_get_net_status(), 0);
  EXPECT_EQ(uploads, 3);
  EXPECT_EQ(stored("active"), 1);
  // Values of the wrong type change nothing.
  from_hub("/parameter", table(R"(["active","BindResult",5])", R"(["0",true,1])"));
  EXPECT_EQ(product_get_active_status(), 1);
  EXPECT_EQ(bus_events::hub_state().bind_result, 7);
  EXPECT_TRUE(cap.contains("active value type is error"));
  // Scene lock counts only in deep standby; standby climbs, 2 is ignored.
  from_hub("/parameter", table(R"(["scenelock"])", "[1]"));
  EXPECT_EQ(bus_events::hub_state().scene_lock, 0);
  struct Step {
    int value, flag;
  } steps[] = {{2, 0}, {1, 1}, {2, 1}, {3, 3}, {1, 3}, {5, 5}};
  for (auto& s : steps) {
    from_hub("/parameter", table(R"(["standby"])", "[" + std::to_string(s.value) + "]"));
    EXPECT_EQ(kavo_get_standby_flag(), s.flag) << s.value;
  }
  from_hub("/parameter", table(R"(["scenelock"])", "[1]"));
  EXPECT_EQ(bus_events::hub_state().scene_lock, 1);
  // The standby flag is global and SetUp does not reset it.
  kavo_set_standby_flag(0);
  // "reset": inactive, and the cloud session dropped.
  from_hub("/key", table(R"(["key"])", R"(["reset"])"));
  EXPECT_EQ(product_get_active_status(), 0);
  EXPECT_EQ(disconnects, 1);
  // A firmware check with no update service answers "fail".
  published();
  from_hub("/host", table(R"(["type"])", R"(["updateHid"])"));
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "/checkRes");
  EXPECT_NE(pubs[0].plain.find(R"("plaintext":{"cols":["updateHid"],"dat":["fail"]})"), std::string::npos);
  h = bus_events::hooks();
  // Once a version check hook reports a version, the answer's data carries that version instead of
  // "fail".
  h.ota_version_check = [](std::string* v) { return *v = "1.2.3", 0; };
  bus_events::set_hooks(h);
  from_hub("/host", table(R"(["type"])", R"(["updateHid"])"));
  pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_NE(pubs[0].plain.find(R"("dat":["1.2.3"])"), std::string::npos);
}

TEST_F(Receivers, TypeFourListsSetOnlineAndTakeLineDevicesOffline) {
  int uploads = 0;
  auto h = bus_events::hooks();
  h.connect_upload_delay = [&] { ++uploads; };
  bus_events::set_hooks(h);
  // The CAN device is placed on the linking list and the mesh device is marked online, so the
  // offline list below has something to change.
  ASSERT_EQ(product_linkinglist_candev_add(kCan, "840101"), 0);
  registry::update(kMesh, [](kavo_subdev_list_t& d) { d.online = 1; });
  // The lists mix valid ids with a number and a malformed id, which are skipped. The mesh device
  // goes offline, the CAN line device is removed from the linking list, and the LAN device comes
  // online.
  from_hub("/online", envelope_payload(
                          R"({"offlineSub":["a4c1380f0e01","c0ffee000001",7],"onlineSub":["0123456789ab","bad/id"]})"));
  EXPECT_EQ(registry::get(kMesh)->online, 0);
  EXPECT_EQ(registry::get(kLan)->online, 1);
  EXPECT_FALSE(product_linkinglist_dev_get(kCan, DEV_TYPE_CAN, 0));
  EXPECT_TRUE(cap.contains("delete success"));
  EXPECT_EQ(uploads, 1) << "the connection state goes up, debounced";
  cap.clear();
  // Without "offlineSub" the whole message is refused, and no further upload is scheduled.
  from_hub("/online", envelope_payload(R"({"onlineSub":[]})"));
  EXPECT_EQ(uploads, 1);
  EXPECT_TRUE(cap.contains("online_json or offline_json  is NULL"));
}

TEST_F(Receivers, TypeFivePairSuccessEndsMatching) {
  // "matching" from state 0 moves to 3 and starts the "matching_timeout" timer.
  from_hub("/key", table(R"(["key"])", R"(["matching"])"));
  ASSERT_EQ(product_get_match_status(), 3);
  ASSERT_GE(timer::find("matching_timeout"), 0);
  // Not while activation is not under way.
  from_hub("/fastcon/pair", envelope_payload(R"({"opt":["pair"],"p":["success"]})"));
  EXPECT_EQ(product_get_match_status(), 3);
  // Sets activation to 2; before this, the same success message left the match state unchanged.
  product_set_activation(2, 0);
  published();
  // "opt" and "p" pair by index, so "pair" at index 1 matches "success" at index 1.
  from_hub("/fastcon/pair", envelope_payload(R"({"opt":["other","pair"],"p":["x","success"]})"));
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(product_get_activation(), 1);
  EXPECT_EQ(stored("activation"), 1);
  EXPECT_EQ(host_matching(published()), std::vector<std::string>{"success"});
  EXPECT_LT(timer::find("matching_timeout"), 0);
  cap.clear();
  from_hub("/fastcon/pair", envelope_payload(R"({"opt":["pair"],"p":[]})"));
  EXPECT_TRUE(cap.contains("opt_num and p_json are not equal!"));
}

TEST_F(Receivers, TypeSevenGoesToRegistrationWithItsParts) {
  std::string got;
  auto h = bus_events::hooks();
  // The hook receives the plaintext, the envelope's "sub" and the full topic; all three are joined
  // with "|" for one comparison.
  h.registration_event = [&](const cJSON* p, const char* sub, const char* topic) {
    got = json_print(p, false) + "|" + sub + "|" + topic;
    return 0;
  };
  bus_events::set_hooks(h);
  from_hub("devInfoHttp/a1b2c3d4e5f60001/0123456789ab", envelope_payload(R"({"k":1})", kLan));
  EXPECT_EQ(got, R"({"k":1}|0123456789ab|devInfoHttp/a1b2c3d4e5f60001/0123456789ab)");
}

// ---- match state ----

TEST_F(Receivers, MatchingMovesTheStateByWhereItStarts) {
  struct Case {
    uint8_t from, to;
  } cases[] = {{0, 3}, {1, 2}, {2, 2}, {3, 3}, {4, 3}, {5, 2}};
  for (auto& c : cases) {
    product_set_match_status(c.from);
    from_hub("/key", table(R"(["key"])", R"(["matching"])"));
    EXPECT_EQ(product_get_match_status(), c.to) << int(c.from);
  }
  EXPECT_TRUE(cap.contains("matching_timeout_timer  is alive"));
  EXPECT_TRUE(cap.contains("BLE provisioning state is not built yet"));
}

TEST_F(Receivers, TheThirtyMinuteTimeOutPublishesFailThenTheMatchState) {
  ASSERT_EQ(kavo_event_loop_init(kavo_event_loop_cb), 0);
  // 1,800,000 ms is 30 minutes. The test treats 6,000 ticks as 10 minutes, i.e. 100 ms per tick,
  // so the full window is 18,000 ticks.
  EXPECT_EQ(bus_events::matching_timeout_ms(), 1800000);
  auto tick = [](int n) {
    for (int i = 0; i < n; ++i) timer::timer_handle_bc();
  };
  from_hub("/key", table(R"(["key"])", R"(["matching"])"));
  ASSERT_EQ(product_get_match_status(), 3);
  published();
  // Matching again at 10 minutes restarts the window.
  tick(6000);
  // A second "matching" at tick 6000 restarts the window, so 17,999 more ticks leave it one tick
  // short of expiry.
  from_hub("/key", table(R"(["key"])", R"(["matching"])"));
  tick(18000 - 1);
  // A sentinel through the loop: whatever the window posted would run first.
  ASSERT_EQ(kavo_event_loop_send(KAVO_EVENT_FACTORY_ERASE, nullptr), 0);
  ASSERT_TRUE(test::wait_for_text([&] { return cap.text(); }, "Erase information saved in flash"));
  EXPECT_EQ(product_get_match_status(), 3);
  EXPECT_TRUE(host_matching(published()).empty());
  product_set_activation(2, 0);
  // The last tick expires the window: "fail" is published and then "unmatch", and state and
  // activation return to 0.
  tick(1);
  std::vector<Pub> pubs;
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& p : published()) pubs.push_back(p);
    return host_matching(pubs).size() >= 2;
  }));
  EXPECT_EQ(host_matching(pubs), (std::vector<std::string>{"fail", "unmatch"}));
  // The handler goes on after its publishes: a sentinel behind it in the loop.
  ASSERT_EQ(kavo_event_loop_send(KAVO_EVENT_FACTORY_ERASE, nullptr), 0);
  ASSERT_TRUE(test::wait_until([&] { return cap.count("Erase information saved in flash") >= 2; }));
  EXPECT_EQ(product_get_match_status(), 0);
  EXPECT_EQ(product_get_activation(), 0);
  EXPECT_LT(timer::find("matching_timeout"), 0);
  // From "matching while matched" the hub stays matched.
  from_hub("/key", table(R"(["key"])", R"(["matching"])"));  // 0 -> 3
  // Expiry from state 2 publishes "matched" after "fail" and leaves state 1.
  product_set_match_status(2);
  published();
  tick(18000);
  pubs.clear();
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& p : published()) pubs.push_back(p);
    return host_matching(pubs).size() >= 2;
  }));
  EXPECT_EQ(host_matching(pubs), (std::vector<std::string>{"fail", "matched"}));
  EXPECT_EQ(product_get_match_status(), 1);
}

TEST_F(Receivers, BackupAndRestoreStatesAndTheirEvents) {
  struct Case {
    uint8_t from;
    int enter;
    uint8_t to;
    const char* topic;  // what is published, or null
  } cases[] = {
      {3, 1, 4, "/host"}, {2, 1, 5, "/host"}, {1, 1, 1, nullptr}, {0, 1, 0, nullptr},
      {4, 0, 0, "/key"},  {5, 0, 1, "/key"},  {3, 0, 3, nullptr}, {1, 0, 1, nullptr},
  };
  for (auto& c : cases) {
    product_set_match_status(c.from);
    // Drains before each case so that each drain afterwards holds only that case's publication.
    published();
    match_change_by_backup_restore(c.enter);
    EXPECT_EQ(product_get_match_status(), c.to) << int(c.from) << " " << c.enter;
    auto pubs = published();
    if (!c.topic) {
      EXPECT_TRUE(pubs.empty()) << int(c.from) << " " << c.enter;
      continue;
    }
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].topic, c.topic);
    const char* body = c.enter ? R"({"cols":["matching"],"dat":["fail"]})" : R"({"cols":["key"],"dat":["matching"]})";
    EXPECT_NE(pubs[0].plain.find(body), std::string::npos) << pubs[0].plain;
  }
  // A "/key" backup from "matching" enters the backup state.
  product_set_match_status(3);
  // A "backup" key from state 3 enters 4; the log shows that the backup service is not wired.
  from_hub("/key", table(R"(["key"])", R"(["backup"])"));
  EXPECT_EQ(product_get_match_status(), 4);
  EXPECT_TRUE(cap.contains("ready to backup"));
  EXPECT_TRUE(cap.contains("backup is not built yet"));
}

// ---- other handlers ----

TEST_F(Receivers, SceneSetWritesOnlyLanDevicesOfThisHubAndAnswersAFailure) {
  auto msg = [](const std::string& mac, const std::string& sub) {
    return R"({"mac":")" + mac + R"(","subMac":")" + sub + R"(","type":1,"cmd":"on","subSceneID":5,"reqId":"r-9"})";
  };
  // The "mac" must be this hub's host MAC, kHub, not the home id.
  from_hub("scene/set/1", msg("000000000000", kLan));
  EXPECT_TRUE(cap.contains("mac isn't this host:000000000000!"));
  from_hub("scene/set/1", msg(kHub, kMesh));
  EXPECT_TRUE(cap.contains("the target device isn't UDP,ignore!"));
  // subSceneID is checked before "mac", so a negative id is refused even with a foreign mac.
  from_hub("scene/set/1", R"({"mac":"x","subMac":"y","type":1,"cmd":"on","subSceneID":-1})");
  EXPECT_TRUE(cap.contains("subSceneID is null or of a wrong type"));
  published();
  // With no scene service the write fails: the answer says so.
  from_hub("scene/set/1", msg(kHub, kLan));
  EXPECT_EQ(registry::get(kLan)->binCmd.str(), R"({"reqId":"r-9"})");
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "scene/resp");
  EXPECT_NE(pubs[0].plain.find(R"({"reqId":"r-9","r":500})"), std::string::npos);
  // A write that succeeds answers nothing here.
  uint32_t scene = 0;
  auto h = bus_events::hooks();
  // This hook succeeds only for "on" and records the scene id, which must be the message's 5.
  h.udp_scene_write = [&](const kavo_subdev_list_t&, uint32_t id, int, const std::string& cmd, const char*) {
    scene = id;
    return cmd == "on" ? 0 : -1;
  };
  bus_events::set_hooks(h);
  from_hub("scene/set/1", msg(kHub, kLan));
  EXPECT_EQ(scene, 5u);
  EXPECT_TRUE(published().empty());
}

TEST_F(Receivers, AppSettingsArePartlyOrWhollyTaken) {
  from_hub("/appInsInfo", envelope_payload(R"({"t":"other"})"));
  EXPECT_TRUE(cap.contains("t isn't appInfo!"));
  // The cloud backup switch and the restart switch are taken, but the restart time is not, because
  // "restart_interval" is missing; the month stays 0.
  from_hub("/appInsInfo", envelope_payload(R"({"t":"appInfo","cloudBackup":{"cloud_backup_sw":1},)"
                                           R"("restart":{"restart_timer_sw":1,"restart_timer_info":{"restart_month":2}}})"));
  EXPECT_EQ(product_get_cloud_backup_sw(), 1);
  EXPECT_EQ(product_get_restart_sw(), 1);
  EXPECT_EQ(product_get_restart_time_info("month"), 0);
  EXPECT_TRUE(cap.contains("json_restart_interval is null"));
  // Without "cloudBackup" that part is logged and skipped, while the full restart block is taken;
  // "minutes" reads back restart_min.
  from_hub("/appInsInfo", envelope_payload(
                              R"({"t":"appInfo","restart":{"restart_timer_sw":0,"restart_timer_info":{"restart_month":2,)"
                              R"("restart_day":3,"restart_hour":4,"restart_min":5,"restart_interval":6}}})"));
  EXPECT_TRUE(cap.contains("jcloudBackup is null"));
  EXPECT_EQ(product_get_restart_sw(), 0);
  EXPECT_EQ(product_get_restart_time_info("month"), 2);
  EXPECT_EQ(product_get_restart_time_info("minutes"), 5);
  EXPECT_EQ(product_get_restart_interval(), 6);
}

TEST_F(Receivers, TimerListIsRestoredOnlyIntoAnEmptyList) {
  // The device timers behind the wiring: an empty copy restores nothing.
  from_hub(std::string("TimerInfo/") + kHome, envelope_payload(R"({"t":"Timedat","list":[]})"));
  EXPECT_FALSE(cap.contains("device timers is not built yet"));
  EXPECT_EQ(timers::device_entries(), 0);
  int count = 0;
  std::vector<std::string> added;
  auto h = bus_events::hooks();
  h.timer_count = [&] { return count; };
  h.timer_add = [&](const kavo_subdev_list_t& d, const cJSON* t) {
    added.push_back(std::string(d.mac) + ":" + std::to_string(cJSON_GetObjectItem(t, "timeid")->valueint));
    // Fails on the second add, so the second accepted entry (timeid 4) shows the failure log.
    return added.size() == 2 ? -1 : 0;
  };
  bus_events::set_hooks(h);
  const std::string list = R"({"t":"Timedat","list":[)"
                           R"({"mac":"0123456789ab","timeid":1,"action":"x","mday":"1","hour":1,"min":2,"enable":1},)"
                           R"({"mac":"0123456789ab","timeid":2,"action":"x","mday":"1","hour":1,"min":2},)"
                           R"({"mac":"ffffffffffff","timeid":3,"action":"x","mday":"1","hour":1,"min":2,"enable":1},)"
                           R"({"mac":"a4c1380f0e01","timeid":4,"action":"x","mday":"1","hour":1,"min":2,"enable":1}]})";
  // Timeid 2 has no "enable" and is not added; timeid 3 names an unregistered device and is not
  // added either.
  from_hub(std::string("TimerInfo/") + kHome, envelope_payload(list));
  EXPECT_EQ(added, (std::vector<std::string>{"0123456789ab:1", "a4c1380f0e01:4"}));
  EXPECT_TRUE(cap.contains("a4c1380f0e01 add 4 timer failed"));
  // A non-empty existing list makes the handler ignore the restore entirely.
  count = 2;
  from_hub(std::string("TimerInfo/") + kHome, envelope_payload(list));
  EXPECT_EQ(added.size(), 2u);
  EXPECT_TRUE(cap.contains("timer_app_list node size is not equal to 0,ignore"));
}

// ---- queue ----

TEST_F(Receivers, WorkerTakesMessagesInOrderAndAFullQueueRefusesWithOneLine) {
  // Starts the receive worker, which then handles messages from local_env_receiver off the calling
  // thread.
  ASSERT_EQ(kavo_uds_init(), 0);
  const std::string status = R"({"mac":"a4c1380f0e01","mid":"830101","t":"dat","n":%d})";
  for (int n = 0; n < 20; ++n) {
    char p[128];
    snprintf(p, sizeof p, status.c_str(), n);
    local_env_receiver("/jsonStatus/x/a4c1380f0e01", seal(kHub, "", 0, kRandom, p).c_str());
  }
  // Waits for the worker to handle all 20; the queued requests keep the order in which they were
  // sent.
  ASSERT_TRUE(test::wait_until([&] { return bus::rx_stats().handled == 20; }));
  auto q = take_queued();
  ASSERT_EQ(q.size(), 20u);
  for (int n = 0; n < 20; ++n) EXPECT_NE(q[n].text.find("\"n\":" + std::to_string(n) + "}"), std::string::npos);
  // Too long for one message: refused whole.
  local_env_receiver("/x", std::string(bus::kRxMessageMax + 1, '{').c_str());
  EXPECT_EQ(bus::rx_stats().dropped, 1u);
  EXPECT_TRUE(cap.contains("local_mqtt_msg_list takes no message this long"));
}

TEST_F(Receivers, QueueIsCappedAndLogsOncePerFlood) {
  // No worker: the queue fills up (one started by an earlier test in this
  // process would drain it).
  if (bus::rx_stats().worker) GTEST_SKIP() << "the worker runs in this process";
  const std::string big(200 * 1024, 'x');
  size_t taken = 0;
  for (int i = 0; i < 20; ++i) {
    local_env_receiver("/flood", big.c_str());
    // dropped never decreases, so taken counts only the leading run of accepted messages.
    if (bus::rx_stats().dropped == 0) ++taken;
  }
  auto s = bus::rx_stats();
  // Five 200 KiB messages fit within kRxQueueBytes and the sixth does not; s.queued of 5 shows
  // that nothing later was taken either.
  EXPECT_EQ(taken, 5u);
  EXPECT_EQ(s.queued, 5u);
  EXPECT_LE(s.bytes, bus::kRxQueueBytes);
  EXPECT_EQ(s.dropped, 15u);
  EXPECT_EQ(cap.count("local_mqtt_msg_list is full"), 1u);
  // The bus copies nobody reads keep a bounded tail.
  for (int i = 0; i < 300; ++i) env_receiver("abc", 3);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&bus::uds_rx_list()), 256);
}

TEST_F(Receivers, MasterControlFiltersAreTheThirtyEightInOrder) {
  auto f = bus::master_control_filters();
  ASSERT_EQ(f.size(), 38u);
  EXPECT_EQ(f[0], "devInfoHttp/#");
  EXPECT_EQ(f[19], "/jsonResponse/#");
  EXPECT_EQ(f[29], "/jsonResponse/#");
  EXPECT_EQ(f[34], "host/info/request");
  // The last three filters are built from kHome, the product MAC set in SetUp.
  EXPECT_EQ(f[35], std::string("TimerInfo/") + kHome);
  EXPECT_EQ(f[36], std::string("/hb/") + kHome + "/#");
  EXPECT_EQ(f[37], std::string("/fakeStatus/") + kHome + "/#");
}
