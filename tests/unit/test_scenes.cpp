// Scenes and switch bindings between the mini-app and the scene service:
// requests out on the bus, answers matched to the pending request id (and
// held back until their subscription stands), request ids bounded to their
// fields, switch-bind pushes answered at once or after the last item's
// answer, default scenes on LAN devices and central controllers, room on/off
// by FastCon scene id, and the scene tag of cloud replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/event_broker.h"
#include "bus/local_mqtt.h"
#include "bus/msg_list.h"
#include "bus/receiver.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "devices/command_path.h"
#include "devices/dispatcher.h"
#include "devices/scenes.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// Fixed identities for the fixture: the hub MAC, the home id set as the product's MAC string, the
// random key written to the params file, the key every added device and the mini-app share, and
// the MACs of a LAN device, a central controller and a FastCon device.
const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kDevKey = "DevKey0123456789";
const char* kLan = "0123456789ab";
const char* kCentral = "cc0000000001";
const char* kMesh = "a4c1380f0e01";

// Wraps a payload as the scene service's envelope to the hub: "cid" is "scene", "tcid" is the hub,
// and "pack" holds the payload encrypted with the given key under the given "i".
std::string seal(int i, const std::string& key, const std::string& payload) {
  return R"({"cid":"scene","tcid":")" + std::string(kHub) + R"(","uid":0,"t":"pack","i":)" + std::to_string(i) +
         R"(,"pack":")" + *codec::packet_encrypt(key, payload) + "\"}";
}

// An answer of the scene service: its payload to the hub, sealed.
std::string answer(const std::string& plaintext, int i = 1, const std::string& mac = kHub) {
  // The "i" decides the key, as the receiver expects: any nonzero "i" seals with the default key
  // from the identity defaults, and 0 seals with the random key from the params file.
  std::string key = i ? identity::defaults().default_key : std::string(kRandom);
  return seal(i, key, R"({"mac":")" + mac + R"(","sub":"","mid":"","plaintext":)" + plaintext + "}");
}

// One call of the send_packet hook: the word sent, the target's MAC (empty when no device was
// given) and the link it would go over.
struct Sent {
  std::string word, target;
  connect_type_t link;
};

// Stands up a hub with a mid config, a plugin for mid 820909, a central controller, a FastCon
// device and the mini-app. It captures scene traffic instead of sending it: packets through the
// send_packet hook, bus requests on the publish list, local broker messages on the event list, and
// subscriptions as callbacks the test invokes by hand.
class Scenes : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    scenes::reset();
    bus_events::reset();
    bus::receiver_reset();
    timer::reset(false);
    // Info level so the capture sees the scene code's refusal and warning lines that the tests
    // look for.
    kavo_log_level_set(KAVO_LOG_INFO);
    set_LOGLEVEL(LOGLEVEL_MQTT);
    root.write("/tmp/.keep", "");
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    // Three mids: 820909 with type and class 3, 70601 with type 6 and 830101 with type 4, the mids
    // given to the LAN device, the central controller and the FastCon device below.
    root.write("/data/larovan/data/mid_config.json",
               R"({"820909":{"type_value":3,"class_value":3},"70601":{"type_value":6},"830101":{"type_value":4}})");
    fs::create_directories(root.path("/data/larovan/data/lib"));
    // The LAN device's mid needs its plugin library under the data lib directory; the
    // default-scene and scene-set tests turn its commands into frames.
    fs::copy_file(test::binary_dir() + "/test-plugins/lib820909.so", root.path("/data/larovan/data/lib/lib820909.so"));
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_mac_str(kHome);
    ASSERT_EQ(kavo_mid_config_init(), 0);
    registry::host_init("");
    // Both share room 7, which the central controller's scene writes report as its "roomId".
    add(kCentral, "70601", DEV_TYPE_CENTCTRL, 7);
    add(kMesh, "830101", DEV_TYPE_FASTCON, 7);
    kavo_subdev_list_t app;
    snprintf(app.mac, sizeof app.mac, "%s", "miniApp");
    snprintf(app.key, sizeof app.key, "%s", kDevKey);
    app.dev_type = DEV_TYPE_MINIPRO;
    // The mini-app is a device record too; its dev key and record are what from_app passes to the
    // dispatcher and where its replies are stored.
    ASSERT_TRUE(product_add_subdev_to_host(&app));
    // The lists must be initialized before any request is made, since the helpers below drain them
    // to see what was published.
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    queueMsgListInit(&bus::publish_list());
    app::install_hooks();
    scenes::Hooks h;
    // sent is guarded by mu because the scene side can call this hook from another thread while
    // the test reads it through take_sent.
    h.send_packet = [this](const char* word, connect_type_t link, subdev_ref ctx) {
      std::lock_guard lk(mu);
      sent.push_back({word, ctx ? ctx->mac : "", link});
      return 0;
    };
    scenes::set_hooks(h);
    // Records each subscription by topic, then runs the optional gate outside the lock; holding mu
    // through the gate would keep subscription() from seeing the topic while the gate blocks,
    // which the waiting test relies on.
    scenes::set_subscriber([this](const std::string& topic, local_map_cb_t cb) {
      std::function<void()> gate;
      {
        std::lock_guard lk(mu);
        subscribed[topic] = std::move(cb);
        gate = hold_subscription;
      }
      if (gate) gate();
      return 0;
    });
  }
  // Clears the scene, bus-event, dispatcher and command hooks and state so no callback from this
  // test points into a destroyed fixture.
  void TearDown() override {
    scenes::reset();
    bus_events::reset();
    dispatcher::set_hooks({});
    command::set_hooks({});
    registry::reset();
    identity::reset();
    kavo_mid_config_refresh();
  }
  // Registers an online device with the shared dev key; room and scene default to 0, and a refused
  // add fails the test at once.
  static void add(const char* mac, const char* mid, dev_type_t type, uint32_t room = 0, uint8_t scene = 0) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", kDevKey);
    d.dev_type = type;
    d.roomId = room;
    d.scene = scene;
    d.online = 1;
    ASSERT_TRUE(product_add_subdev_to_host(&d)) << mac;
  }
  // A request from the mini-app through the dispatcher: its reply, or "<none>".
  std::string from_app(const std::string& text, int* rc = nullptr) {
    auto app = registry::copy_of("miniApp");
    request_data_t req;
    req.req_data = text;
    int r = request_handle(&req, 0, &*app);
    if (rc) *rc = r;
    return req.rsp_size ? req.rsp_data : "<none>";
  }
  // Bus events published since the last call: topic and payload "plaintext".
  static std::vector<std::pair<std::string, std::string>> bus_events_out() {
    // Drains the bus publish list, checking that every event names the hub in its payload and
    // "host" as its source, and keeps the topic with the compact "plaintext".
    std::vector<std::pair<std::string, std::string>> out;
    std::string m;
    while (bus::pop_front(&bus::publish_list(), &m)) {
      JsonPtr j(cJSON_Parse(m.c_str()));
      cJSON* payload = cJSON_GetObjectItem(j.get(), "payload");
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(payload, "mac")), kHub);
      EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "source")), "host");
      out.emplace_back(cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "topic")),
                       json_print(cJSON_GetObjectItem(payload, "plaintext"), false));
    }
    // Requests overtake each other on the bus list: oldest first here.
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Local broker publications since the last call, opened with key.
  static std::vector<std::pair<std::string, std::string>> local_out(const std::string& key = kRandom) {
    // Drains the local broker list and decrypts each "pack" with the key; the last character of
    // the decrypted text is cut off, and anything that does not open gives "<sealed otherwise>".
    std::vector<std::pair<std::string, std::string>> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) {
      JsonPtr pkg(cJSON_Parse(m.payload.c_str()));
      auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
      out.emplace_back(m.topic, p ? p->substr(0, p->size() - 1) : "<sealed otherwise>");
    }
    return out;
  }
  // The "plaintext" of the switchBindRes results published since the last call.
  static std::vector<std::string> bind_results() {
    // Keeps only the switchBindRes publications, reduced to their "plaintext", so item
    // publications to devices don't count.
    std::vector<std::string> out;
    for (auto& [topic, text] : local_out())
      if (topic == "switchBindRes") {
        JsonPtr j(cJSON_Parse(text.c_str()));
        out.push_back(json_print(cJSON_GetObjectItem(j.get(), "plaintext"), false));
      }
    return out;
  }
  // Returns an empty callback when nothing has subscribed to the topic yet.
  local_map_cb_t subscription(const std::string& topic) {
    std::lock_guard lk(mu);
    auto it = subscribed.find(topic);
    return it == subscribed.end() ? nullptr : it->second;
  }
  // Plays the bus: hands the message to the subscriber callback, and fails the test if the scene
  // side never subscribed to that topic.
  void deliver(const std::string& topic, const std::string& msg) {
    auto cb = subscription(topic);
    ASSERT_TRUE(cb) << "no subscription to " << topic;
    cb(topic, msg);
  }
  // The mini-app record's data field, where scene answers meant for it are stored before they are
  // sent.
  static std::string miniapp_data() { return registry::get("miniApp")->data.str(); }
  std::vector<Sent> take_sent() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  // The id goes in unquoted, so callers pass string ids with their quotes and numeric ids bare;
  // type 1 is the default and 0 is the interactive kind.
  static std::string create(const std::string& id, int type = 1) {
    return R"({"t":"sceneSinglepush","oper":0,"type":)" + std::to_string(type) + R"(,"requestId":)" + id +
           R"(,"scene":{"name":"Night","actions":[1,2]}})";
  }

  // The scratch root holds every file the fixture writes under /data.
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
  std::mutex mu;
  std::map<std::string, local_map_cb_t> subscribed;
  // When set, every subscription blocks in this function before returning; it lets a test hold a
  // subscription open.
  std::function<void()> hold_subscription;
  std::vector<Sent> sent;
};

}  // namespace

// The mini-app gets an immediate 200 while the bus publication happens asynchronously, hence the
// wait for one node before draining the list.
TEST_F(Scenes, ACreateGoesToTheSceneServiceAndItsAnswerToTheMiniApp) {
  EXPECT_EQ(from_app(create(R"("r-1")")), R"({"t":"sceneSinglepushRes","res":200})");
  ASSERT_TRUE(test::wait_until([] { return getTheQueMsgNodeNumInList(&bus::publish_list()) == 1; }));
  auto out = bus_events_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "scene/create/scene");
  EXPECT_EQ(out[0].second, R"({"reqId":"r-1","data":{"name":"Night","actions":[1,2]}})");
  EXPECT_EQ(scenes::reply_id_miniapp(), "r-1");

  // The answer's "sceneId" and "fastconId" are copied into the stored reply, its "reqId" becomes
  // "requestId", and one packet goes to the mini-app over UDP.
  deliver("scene/create/resp", answer(R"({"reqId":"r-1","r":200,"sceneId":17,"fastconId":3})"));
  EXPECT_EQ(miniapp_data(), R"({"t":"sceneSingleSetRes","oper":0,"sceneid":17,"res":200,"fastconId":3,"requestId":"r-1"})");
  auto s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].word, "sceneSingleSetRes");
  EXPECT_EQ(s[0].target, "miniApp");
  EXPECT_EQ(s[0].link, SOCKET_CONNECT_TYPE_UDP);

  // The interactive kind goes on its own topic; the subscription is made once.
  EXPECT_EQ(from_app(create("4711", 0)), R"({"t":"sceneSinglepushRes","res":200})");
  out = bus_events_out();
  ASSERT_EQ(out.size(), 1u) << "the subscription stands: sent at once";
  EXPECT_EQ(out[0].first, "scene/create/interactive");
  // A numeric id comes back as the string "4711", and a missing "fastconId" is reported as -1.
  deliver("scene/create/resp", answer(R"({"reqId":4711,"r":200,"sceneId":"s-9"})"));
  EXPECT_EQ(miniapp_data(), R"({"t":"sceneSingleSetRes","oper":0,"sceneid":"s-9","res":200,"fastconId":-1,"requestId":"4711"})");
}

// Each case resets the mini-app's data to "-" so a case that reaches nothing leaves it visibly
// unchanged; a result always comes with exactly one packet.
TEST_F(Scenes, DeleteAnswersAreMatchedToThePendingRequest) {
  EXPECT_EQ(from_app(R"({"t":"sceneSinglepush","oper":1,"type":1,"requestId":"d-1","scene":{},"sceneid":17})"),
            R"({"t":"sceneSinglepushRes","res":200})");
  ASSERT_TRUE(test::wait_until([] { return getTheQueMsgNodeNumInList(&bus::publish_list()) == 1; }));
  auto out = bus_events_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "scene/delete/scene");
  EXPECT_EQ(out[0].second, R"({"reqId":"d-1","sceneId":17})");
  // The failure reply: "sceneid" -1 and "res" 500; both an answer for another request id and an
  // answer with "r" 500 produce it.
  const std::string fail = R"({"t":"sceneSingleSetRes","oper":1,"sceneid":-1,"res":500,"fastconId":-1,"requestId":"d-1"})";
  // Cases in order: a foreign id and r 500 give the failure, r 200 without "sceneId" gives 200
  // with "sceneid" -1, a "fastconId" is ignored for deletes, and a non-hub target, a wrong key, a
  // missing "i" and non-JSON reach nothing.
  struct Case {
    std::string msg;
    const char* result;  // nullptr: nothing reaches the mini-app
    const char* log;
  } cases[] = {
      {answer(R"({"reqId":"d-2","r":200,"sceneId":17})"), fail.c_str(), "scene/create/resp data is error , reqId:[d-2]"},
      {answer(R"({"reqId":"d-1","r":500,"sceneId":17})"), fail.c_str(), nullptr},
      {answer(R"({"reqId":"d-1","r":200})"),
       R"({"t":"sceneSingleSetRes","oper":1,"sceneid":-1,"res":200,"fastconId":-1,"requestId":"d-1"})",
       "r=200,but sceneId_json is null"},
      {answer(R"({"reqId":"d-1","r":200,"sceneId":17,"fastconId":4})"),
       R"({"t":"sceneSingleSetRes","oper":1,"sceneid":17,"res":200,"fastconId":-1,"requestId":"d-1"})", nullptr},
      {answer(R"({"reqId":"d-1","r":200,"sceneId":17})", 1, "0000000000ff"), nullptr, "target device isn't host!!"},
      {seal(1, kRandom, R"({"mac":"x","plaintext":{}})"), nullptr, "the answer cannot be decrypted"},
      {R"({"pack":"x"})", nullptr, "pack_json or i_json is null"},
      {"not json", nullptr, "evt_json is NULL"},
  };
  for (auto& c : cases) {
    // Also tests that the sealed packet with "i" 1 but the random key is rejected because 1
    // selects the default key.
    registry::update("miniApp", [](kavo_subdev_list_t& d) { d.data = std::string("-"); });
    take_sent();
    cap.clear();
    deliver("scene/delete/resp", c.msg);
    EXPECT_EQ(miniapp_data(), c.result ? c.result : "-") << c.msg;
    EXPECT_EQ(take_sent().size(), c.result ? 1u : 0u) << c.msg;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.log;
    }
  }
}

TEST_F(Scenes, RequestIdsAreBoundedToTheirFields) {
  // Scene request ids hold at most 30 characters: 30 passes and 31 is refused with a nonzero
  // result and no reply.
  const std::string fits(30, 'a'), too_long(31, 'a');
  int rc = 0;
  EXPECT_EQ(from_app(create("\"" + too_long + "\""), &rc), "<none>");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(from_app(create("\"" + fits + "\"")), R"({"t":"sceneSinglepushRes","res":200})");
  EXPECT_EQ(scenes::reply_id_miniapp(), fits);
  // Called directly, the scene side refuses them as well.
  JsonPtr direct(cJSON_Parse(create("\"" + too_long + "\"").c_str()));
  // The refused direct call leaves the stored mini-app id as the accepted 30-character one.
  EXPECT_EQ(scene_single_push(direct.get()), -1);
  EXPECT_EQ(scenes::reply_id_miniapp(), fits);
  // A kind other than 0 or 1 publishes nothing.
  EXPECT_EQ(from_app(create("\"t-2\"", 2), &rc), "<none>");
  EXPECT_TRUE(cap.contains("scene_type is error"));
  // Of the three scene requests only the 30-character one is published; the too-long one and the
  // type-2 one publish nothing.
  ASSERT_TRUE(test::wait_until([] { return getTheQueMsgNodeNumInList(&bus::publish_list()) == 1; }));
  EXPECT_EQ(bus_events_out().size(), 1u) << "only the request whose id fits";
  // Switch bindings keep 63 characters.
  const std::string item = R"({"type":"bind","subMac":"0123456789ab","reqId":"i1"})";
  // Builds a waiting switch-bind push with the given request id and items; waiting means only item
  // publications appear, no result.
  auto bind = [&](const std::string& id, const std::string& it) {
    return R"({"t":"switchBindPush","type":"key","isWaitReq":1,"requestId":")" + id + R"(","config":[)" + it + "]}";
  };
  // A 64-character id is refused whether it is the push's "requestId" or an item's "reqId", and
  // neither refusal publishes anything.
  from_app(bind(std::string(64, 'b'), item), &rc);
  EXPECT_NE(rc, 0);
  from_app(bind("b-1", R"({"type":"bind","subMac":"0123456789ab","reqId":")" + std::string(64, 'c') + "\"}"), &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(local_out().empty());
  // At 63 characters the push goes out: one item publication and, since it waits, no result yet.
  from_app(bind(std::string(63, 'b'), item), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(local_out().size(), 1u);
}

TEST_F(Scenes, TheFirstRequestWaitsForItsAnswerSubscription) {
  // The gate holds the first subscription until set_value; both requests still get their 200
  // replies meanwhile.
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  {
    std::lock_guard lk(mu);
    hold_subscription = [gate] { gate.wait(); };
  }
  EXPECT_EQ(from_app(create(R"("w-1")")), R"({"t":"sceneSinglepushRes","res":200})");
  EXPECT_EQ(from_app(create(R"("w-2")")), R"({"t":"sceneSinglepushRes","res":200})");
  // The subscription is recorded before the gate blocks, so the topic shows up even while nothing
  // has been published.
  ASSERT_TRUE(test::wait_until([&] { return bool(subscription("scene/create/resp")); }));
  EXPECT_EQ(getTheQueMsgNodeNumInList(&bus::publish_list()), 0) << "nothing goes out before the subscription stands";
  open.set_value();
  // Opening the gate releases both queued requests, and they come out in the order the mini-app
  // sent them.
  ASSERT_TRUE(test::wait_until([] { return getTheQueMsgNodeNumInList(&bus::publish_list()) == 2; }));
  auto out = bus_events_out();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second.find(R"({"reqId":"w-1")"), 0u);
  EXPECT_EQ(out[1].second.find(R"({"reqId":"w-2")"), 0u);
}

TEST_F(Scenes, ARunCheckIsAskedAndItsAnswerPushedToTheMiniApp) {
  // Asks whether scene 5 can run; the request goes to scene/checkExe with its reqId and sceneId as
  // given.
  from_app(R"({"t":"CheckSceneExe","reqId":"c-1","sceneId":5})");
  ASSERT_TRUE(test::wait_until([] { return getTheQueMsgNodeNumInList(&bus::publish_list()) == 1; }));
  auto out = bus_events_out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "scene/checkExe");
  EXPECT_EQ(out[0].second, R"({"reqId":"c-1","sceneId":5})");
  // Without the mini-app's resend it goes once through its record.
  auto none = dispatcher::hooks();
  none.miniapp_retry_send = nullptr;
  dispatcher::set_hooks(none);
  // This answer is sealed with "i" 0 and the random key, and is accepted just like the default-key
  // one below.
  deliver("scene/checkExe/resp", answer(R"({"reqId":"c-1","sceneId":5,"canExe":1})", 0));
  EXPECT_EQ(miniapp_data(), R"({"t":"CheckSceneExeRes","reqId":"c-1","sceneId":5,"canExe":1})");
  auto s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].word, "miniAppRes");
  // With it, the resend carries it.
  std::vector<std::string> resent;
  auto d = dispatcher::hooks();
  // With a resend hook set, the answer is handed to it with the mini-app's record instead of going
  // out as a packet.
  d.miniapp_retry_send = [&](const kavo_subdev_list_t& t, const std::string& text) { resent.push_back(std::string(t.mac) + " " + text); };
  dispatcher::set_hooks(d);
  deliver("scene/checkExe/resp", answer(R"({"reqId":"c-2","sceneId":6,"canExe":0})", 1));
  EXPECT_EQ(resent, (std::vector<std::string>{R"(miniApp {"t":"CheckSceneExeRes","reqId":"c-2","sceneId":6,"canExe":0})"}));
  // A 31-character reqId can't belong to any request, so no resend follows.
  deliver("scene/checkExe/resp", answer(R"({"reqId":")" + std::string(31, 'x') + R"(","sceneId":6,"canExe":0})"));
  EXPECT_EQ(resent.size(), 1u) << "an answer naming an id no request could have";
}

TEST_F(Scenes, ASwitchBindPushThatDoesNotWaitIsAnsweredAtOnce) {
  // Three items with isWaitReq 0: each is published on scene/<type>/<subMac> with the item as
  // given, and the result follows at once.
  int rc = -1;
  from_app(R"({"t":"switchBindPush","type":"key","isWaitReq":0,"requestId":"p-1","config":[)"
           R"({"type":"bind","subMac":"0123456789a1","reqId":"i1","key":1},)"
           R"({"type":"unbind","subMac":"0123456789a2","reqId":"i2"},)"
           R"({"type":"bind","subMac":"0123456789a3","reqId":3}]})",
           &rc);
  EXPECT_EQ(rc, 0);
  auto out = local_out();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].first, "scene/bind/0123456789a1");
  EXPECT_EQ(out[0].second, R"({"type":"bind","subMac":"0123456789a1","reqId":"i1","key":1})");
  EXPECT_EQ(out[1].first, "scene/unbind/0123456789a2");
  EXPECT_EQ(out[2].first, "scene/bind/0123456789a3");
  EXPECT_EQ(out[3].first, "switchBindRes");
  JsonPtr res(cJSON_Parse(out[3].second.c_str()));
  // Every item is reported 200 without waiting, and the numeric reqId 3 stays a number in the
  // result.
  EXPECT_EQ(json_print(cJSON_GetObjectItem(res.get(), "plaintext"), false),
            R"({"t":"switchBindRes","requestId":"p-1","bindRes":[{"reqId":"i1","r":200},{"reqId":"i2","r":200},{"reqId":3,"r":200}]})");
  EXPECT_FALSE(scenes::bind_waiting());
  // The scene service's later answers are not a second result.
  bus::handle_message("scene/unbind/resp", answer(R"({"reqId":"i2","r":200})"));
  EXPECT_TRUE(bind_results().empty());
  EXPECT_TRUE(cap.contains("no switch binding waits for answers"));
}

TEST_F(Scenes, ASwitchBindPushThatWaitsIsAnsweredWhenTheLastItemsAnswerArrives) {
  // Three items under request id p-2, waiting for their answers.
  const std::string push = R"({"t":"switchBindPush","type":"key","isWaitReq":1,"requestId":"p-2","config":[)"
                           R"({"type":"bind","subMac":"0123456789a1","reqId":"i1"},)"
                           R"({"type":"bind","subMac":"0123456789a2","reqId":"i2"},)"
                           R"({"type":"bind","subMac":"0123456789a3","reqId":"i3"}]})";
  int rc = -1;
  from_app(push, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(local_out().size(), 3u) << "the items only";
  EXPECT_TRUE(scenes::bind_waiting());
  // Answers come through the bus receivers, sealed as the scene service seals them.
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i2","r":200})"));
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"zz","r":200})"));
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i1","r":500})"));
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i2","r":200})"));
  EXPECT_TRUE(bind_results().empty());
  EXPECT_TRUE(cap.contains("bind answer [i2] came again, ignored"));
  EXPECT_TRUE(cap.contains("bind answer [zz] is not of this push, ignored"));
  // The same push again while it waits is refused.
  from_app(push, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(cap.contains("json_reqId is same"));
  EXPECT_TRUE(local_out().empty());
  // i3 is the last item: its answer sends the result, listing answers in arrival order with their
  // own codes (i2, i1 with 500, i3), and ends the wait.
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i3","r":200})"));
  EXPECT_EQ(bind_results(), (std::vector<std::string>{
                                R"({"t":"switchBindRes","requestId":"p-2","bindRes":[{"reqId":"i2","r":200},)"
                                R"({"reqId":"i1","r":500},{"reqId":"i3","r":200}]})"}));
  EXPECT_FALSE(scenes::bind_waiting());
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i3","r":200})"));
  EXPECT_TRUE(bind_results().empty()) << "a late copy of the last answer";
  // A new push drops what the one before it left.
  from_app(push, &rc);
  EXPECT_EQ(rc, 0);
  local_out();
  bus::handle_message("scene/bind/resp", answer(R"({"reqId":"i3","r":200})"));
  EXPECT_EQ(bind_results(), (std::vector<std::string>{R"({"t":"switchBindRes","requestId":"p-2","bindRes":[{"reqId":"i3","r":200}]})"}));
}

TEST_F(Scenes, TheDefaultSceneIsInstalledOnceOnALanDevice) {
  // A LAN device in room 12 with scene 1 set, which makes the default scene owed to it.
  add(kLan, "820909", DEV_TYPE_UDP, 12, 1);
  auto status = [&] {
    request_data_t req;
    // A binary status report from the device triggers the default scene; its content is not
    // interpreted here.
    req.req_data = R"({"t":"binStatus","mac":"0123456789ab","binStatus":"pYEAASc="})";
    kavo_subdev_list_t d = *registry::copy_of(kLan);
    return request_handle(&req, 0, &d);
  };
  ASSERT_EQ(status(), 0);
  auto out = local_out(kDevKey);
  std::vector<std::string> frames;
  for (auto& [topic, text] : out)
    if (topic == std::string("/binRequest/") + kHome + "/" + kLan) frames.push_back(text);
  // Two frames to /binRequest/<home>/<device>, sealed with the dev key: the default scene (Pow 1,
  // scene 1, operation 1, room 12) and a report frequency of 60.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"t":"binCmd","cmd":{"t":"cmd","cols":["Pow"],"dat":[1]},"sceneId":1,"operType":1,"roomId":12})");
  EXPECT_EQ(frames[1], R"({"t":"binCmd","cmd":{"t":"cmd","cols":["ReportFreq"],"dat":[60]}})");
  // The device's scene flag is cleared and both commands are queued, so a second status report
  // sends nothing and queues nothing more.
  EXPECT_EQ(registry::get(kLan)->scene, 0);
  EXPECT_EQ(command::queued_commands(kLan), 2);
  ASSERT_EQ(status(), 0);
  for (auto& [topic, text] : local_out(kDevKey)) EXPECT_NE(topic.rfind("/binRequest/", 0), 0u) << text;
  EXPECT_EQ(command::queued_commands(kLan), 2) << "not again";
  command::reset();
}

TEST_F(Scenes, ScenesWrittenToACentralControllerAndRefusals) {
  auto cc = *registry::copy_of(kCentral);
  // The command and request id are written into the controller's binCmd together with the scene
  // id, operation type and its room 7.
  EXPECT_EQ(kavo_udpdev_set_scene(&cc, 0, 7, 1, R"({"t":"cmd","opt":["SwA1"],"p":[1]})", "q-1"), 0);
  EXPECT_EQ(registry::get(kCentral)->binCmd.str(),
            R"({"t":"cmd","opt":["SwA1"],"p":[1],"sceneId":7,"operType":1,"reqId":"q-1","roomId":7})");
  // Operation type 2 needs no command: binCmd carries only the scene id, operation and room.
  EXPECT_EQ(kavo_udpdev_set_scene(&cc, 0, 7, 2, nullptr, nullptr), 0);
  EXPECT_EQ(registry::get(kCentral)->binCmd.str(), R"({"t":"cmd","sceneId":7,"operType":2,"roomId":7})");
  EXPECT_EQ(kavo_udpdev_set_scene(&cc, 0, 7, 1, nullptr, nullptr), -1) << "nothing to write";
  // The default-scene path is refused when the controller's scene is 0 and it has no binParam, as
  // the log line shows.
  EXPECT_EQ(kavo_udpdev_set_scene(&cc, 1, 1, 1, nullptr, nullptr), -1) << "its default scene is not owed";
  EXPECT_TRUE(cap.contains("dev_list->scene: 0,binParam:0"));
  EXPECT_EQ(kavo_udpdev_set_scene(&cc, 0, 7, 1, "not json", nullptr), -1);
  EXPECT_TRUE(cap.contains("joutbinCmd cjson prarse fail!"));
  auto mesh = *registry::copy_of(kMesh);
  // A FastCon device is refused by type, even with a valid command.
  EXPECT_EQ(kavo_udpdev_set_scene(&mesh, 0, 7, 1, "{}", nullptr), -1);
  EXPECT_TRUE(cap.contains("dev type:"));

  // A "scene/set/" event for a LAN device carries its operation type and request id.
  add(kLan, "820909", DEV_TYPE_UDP, 12);
  // The LAN device needs a binParam here for the scene-set event to produce a frame.
  registry::update(kLan, [](kavo_subdev_list_t& d) { d.binParam = std::string(R"({"base64Param":"pYEAASc=","originLength":8})"); });
  const std::string set = std::string(R"({"mac":")") + kHub + R"(","subMac":"0123456789ab","type":3,"cmd":"{\"t\":\"cmd\",\"opt\":[\"Pow\"],\"p\":[0]}","subSceneID":9,"reqId":"s-1"})";
  // Sealed with "i" 0 and the random key; "type" becomes "operType", "subSceneID" becomes
  // "sceneId", and the command string's opt/p arrive as cols/dat in a single frame.
  bus::handle_message("scene/set/x", seal(0, kRandom, set));
  std::vector<std::string> frames;
  for (auto& [topic, text] : local_out(kDevKey))
    if (topic.rfind("/binRequest/", 0) == 0) frames.push_back(text);
  ASSERT_EQ(frames.size(), 1u) << cap.text();
  EXPECT_EQ(frames[0], R"({"t":"binCmd","cmd":{"t":"cmd","cols":["Pow"],"dat":[0]},"sceneId":9,"operType":3,"reqId":"s-1","roomId":12})");
  command::reset();
}

TEST_F(Scenes, RoomsAreSwitchedByFastConSceneId) {
  // Room 101 has FastCon scene id 3 and room 102 has 4; rooms not in this list give scene id 0.
  registry::set_rooms({{101, 3, "Kitchen"}, {102, 4, "Hall"}});
  std::vector<uint32_t> broadcast;
  auto c = command::hooks();
  c.fastcon_scene_broadcast = [&](uint32_t id) {
    broadcast.push_back(id);
    return 0;
  };
  command::set_hooks(c);
  auto cmd = [](const std::string& sub, const std::string& opt, const std::string& p) {
    return R"({"sub":")" + sub + R"(","opt":)" + opt + R"(,"p":)" + p + "}";
  };
  const std::string opt = R"(["RoomID","DevType","Pow"])";
  EXPECT_EQ(room_default_scene_cmd_handle(cmd(kHub, opt, R"(["101",3,1])").c_str()), 0);
  EXPECT_EQ(room_default_scene_cmd_handle(cmd(kHub, opt, R"(["102",7,0])").c_str()), 0);
  // Each broadcast id joins the room's scene id, the DevType and a Pow code: room 101 (3), type 3,
  // Pow 1 gives 0x30301; room 102 (4), type 7, Pow 0 gives 0x40702.
  EXPECT_EQ(broadcast, (std::vector<uint32_t>{0x30301, 0x40702}));
  // Refusals: another target, opt and p of unequal or too-short length, a numeric room id, an
  // unknown room, Pow 5 and Pow 0.5; each returns -1 and broadcasts nothing.
  struct Case {
    std::string text;
    const char* log;
  } refused[] = {
      {cmd("0000000000000000", opt, R"(["101",3,1])"), "the target is not this"},
      {cmd(kHub, R"(["RoomID","Pow"])", R"(["101",1])"), "opt :2,p:2"},
      {cmd(kHub, opt, R"(["101",3])"), "opt :3,p:2"},
      {cmd(kHub, opt, R"([101,3,1])"), "index or type error"},
      {cmd(kHub, opt, R"(["999",3,1])"), "sceneid:0,pow:1"},
      {cmd(kHub, opt, R"(["101",3,5])"), "pow:5"},
      {cmd(kHub, opt, R"(["101",3,0.5])"), "pow:0"},
      {"not json", "the target is not this"},
  };
  for (auto& c : refused) {
    cap.clear();
    EXPECT_EQ(room_default_scene_cmd_handle(c.text.c_str()), -1) << c.text;
    EXPECT_TRUE(cap.contains(c.log)) << c.text;
  }
  EXPECT_EQ(broadcast.size(), 2u);
  cap.clear();
  // DevType 8 still returns 0 but only logs that no gateway was found; the broadcast count already
  // checked stays 2.
  EXPECT_EQ(room_default_scene_cmd_handle(cmd(kHub, opt, R"(["101",8,1])").c_str()), 0);
  EXPECT_TRUE(cap.contains("opGateway not found!"));
}

TEST_F(Scenes, CloudRepliesToASceneTagNameTheOfflineDevices) {
  // The FastCon device is marked offline so replies about it name it in "offline".
  registry::update(kMesh, [](kavo_subdev_list_t& d) { d.online = 0; });
  auto extras = [](const std::string& reply) {
    JsonPtr j(cJSON_Parse(reply.c_str()));
    return kavo_sceneTag_extras_res(j.get());
  };
  // A 405 reply whose opt carries "sceneTag" names the replying device and lists it as offline.
  EXPECT_EQ(extras(R"({"t":"res","r":405,"mac":"a4c1380f0e01","opt":["sceneTag","Pow"],"p":["t-1",1]})"),
            R"({"dev":"a4c1380f0e01","offline":["a4c1380f0e01"]})");
  // A 200 reply listing devices under "devs" reports the offline ones among them; replies without
  // "sceneTag" or of type "tres" give an empty string.
  EXPECT_EQ(extras(R"({"t":"res","r":200,"mac":"cc0000000001","opt":["sceneTag","devs"],"p":["t-1","a4c1380f0e01"]})"),
            R"({"dev":"cc0000000001","offline":["a4c1380f0e01"]})");
  EXPECT_EQ(extras(R"({"t":"res","r":200,"mac":"a4c1380f0e01","opt":["Pow"],"p":[1]})"), "");
  EXPECT_EQ(extras(R"({"t":"tres","r":0})"), "");
}
