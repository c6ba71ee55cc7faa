// Device registration and room events as they come off the bus (sealed and
// dispatched through the receivers' table): records checked before they reach
// the registry, registration by the web service and the mini-app, deletion
// and release, room lists, room moves with the LAN default scenes, and the
// cloud's notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/receiver.h"
#include "bus/redis_push.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/bus_events.h"
#include "devices/command_path.h"
#include "devices/registration.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* kHub = "0242ac1100029055";
const char* kHome = "a1b2c3d4e5f60001";
const char* kRandom = "URdDDzrNUgzq2mCk";
const char* kLan = "0123456789ab";
const char* kMesh = "a4c1380f0e01";
const char* kNew = "a4c1380f0e77";

struct Pub {
  std::string topic, plain;
};

std::string seal(const std::string& payload) {
  return R"({"cid":")" + std::string(kHub) + R"(","tcid":"","uid":0,"t":"pack","i":0,"pack":")" +
         *codec::packet_encrypt(kRandom, payload) + "\"}";
}
std::string envelope(const std::string& plaintext, const std::string& sub = "") {
  return std::string(R"({"mac":")") + kHome + R"(","sub":")" + sub + R"(","mid":"70502","plaintext":)" + plaintext +
         "}";
}
std::string devinfo(const std::string& infolist, const std::string& extra = "") {
  return R"({"t":"devinfo","newly":1,)" + extra + R"("infolist":)" + infolist + "}";
}
// A record as the web service lists it: mac, mid, macId, type, room, hid,
// ver, vender, key, name, ext, note, flag.
std::string record(const std::string& mac, const std::string& mid, int macId, int type, long room,
                   const std::string& name = "Lamp", int flag = 0) {
  return R"([")" + mac + R"(",")" + mid + R"(",)" + std::to_string(macId) + "," + std::to_string(type) + "," +
         std::to_string(room) + R"(,"","1.0.0","v1","Key0123456789abc",")" + name + R"(","",")" + name + R"(",)" +
         std::to_string(flag) + "]";
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    bus::receiver_reset();
    bus_events::reset();
    registration::reset();
    redis_push::reset();
    command::reset();
    timer::reset(false);
    kavo_log_level_set(KAVO_LOG_INFO);
    set_LOGLEVEL(LOGLEVEL_MQTT | LOGLEVEL_EVENT);
    root.write("/tmp/.keep", "");
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u","mqttPsw":"p","redisPsw":"p","activation":0})");
    root.write("/data/larovan/data/mid_config.json",
               R"({"820101":{"type_value":3,"class_value":3},"830101":{"type_value":4,"class_value":8},)"
               R"("840101":{"type_value":1,"class_value":3},"850101":{"type_value":13,"class_value":3}})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    ASSERT_EQ(product_get_host_mac_str(), kHub);
    product_set_mac_str(kHome);
    kavo_mid_config_init();
    registry::host_init("");
    add(kLan, "820101", DEV_TYPE_UDP, 3);
    add(kMesh, "830101", DEV_TYPE_FASTCON, 1);
    dev_roomlist_t rooms[3] = {{1001, 1, "Kitchen"}, {1003, 3, "Bedroom"}, {1005, 5, "Hall"}};
    registry::set_rooms({rooms, rooms + 3});
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    app::install_hooks();
    auto r = registration::hooks();
    r.udp_scene_set = [this](const kavo_subdev_list_t& dev, uint32_t scene, int oper, const char* cmd) {
      std::lock_guard lk(mu);
      scenes.push_back(std::string(dev.mac) + " " + std::to_string(scene) + " " + std::to_string(oper) +
                       (cmd ? std::string(" ") + cmd : ""));
      return 0;
    };
    r.udp_room_write = [this](const kavo_subdev_list_t& dev) {
      std::lock_guard lk(mu);
      calls.push_back(std::string("room ") + dev.mac + " " + std::to_string(dev.roomId));
      return 0;
    };
    r.mesh_room_set = [this](const char* mac, const char* mid, uint32_t room) {
      std::lock_guard lk(mu);
      calls.push_back(std::string("mesh room ") + mac + " " + mid + " " + std::to_string(room));
      return 0;
    };
    r.mesh_delete = [this](const char* mac) {
      std::lock_guard lk(mu);
      calls.push_back(std::string("mesh delete ") + mac);
      return 0;
    };
    r.timers_remove = [this](const char* mac) {
      std::lock_guard lk(mu);
      calls.push_back(std::string("timers ") + mac);
      return 0;
    };
    registration::set_hooks(r);
    ASSERT_EQ(kavo_event_loop_init(kavo_event_loop_cb), 0);
  }
  void TearDown() override {
    kavo_event_loop_deinit();
    registration::reset();
    bus_events::reset();
    bus::receiver_reset();
    command::reset();
    timer::reset(false);
    registry::reset();
    identity::reset();
    platform::config_reset();
  }
  static void add(const char* mac, const char* mid, dev_type_t type, uint32_t room) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.name, sizeof d.name, "%s", "Old name");
    d.dev_type = type;
    d.roomId = room;
    d.macId = type == DEV_TYPE_UDP ? 7 : 8;
    d.f_register = SERVER_REGISTERED;
    ASSERT_TRUE(product_add_subdev_to_host(&d));
  }
  // An event as the hub's sibling services put it on the bus.
  static void event(const std::string& topic, const std::string& payload) {
    bus::handle_message(topic, seal(payload));
  }
  // Everything published on the local broker since the last call, opened.
  static std::vector<Pub> published() {
    std::vector<Pub> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0) {
      JsonPtr pkg(cJSON_Parse(m.payload.c_str()));
      auto p = codec::packet_decrypt(kRandom, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")) ?: "");
      out.push_back({m.topic, p ? p->substr(0, p->size() - 1) : m.payload});
    }
    return out;
  }
  static std::vector<std::string> topics(const std::vector<Pub>& pubs) {
    std::vector<std::string> out;
    for (auto& p : pubs) out.push_back(p.topic);
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  std::vector<std::string> take_scenes() {
    std::lock_guard lk(mu);
    return std::move(scenes);
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu);
    return std::move(calls);
  }
  // Waits until what the event loop publishes (after the handler) includes topic.
  std::vector<Pub> published_until(const std::string& topic) {
    std::vector<Pub> all;
    test::wait_until([&] {
      auto more = published();
      all.insert(all.end(), more.begin(), more.end());
      return has(topics(all), topic);
    });
    return all;
  }

  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
  std::mutex mu;
  std::vector<std::string> scenes, calls;
};

}  // namespace

// The web service registers a mesh light: it gets a short id, is marked
// registered and online, its record is published for the HTTP side and the
// mesh service is asked about it; the bus can then reach it by its key.
TEST_F(Registration, DevInfoHttpRegistersADevice) {
  event(std::string("devInfoHttp/") + kHome + "/" + kNew, envelope(devinfo(record(kNew, "830101", -1, 4, 0))));
  auto dev = registry::get(kNew);
  ASSERT_TRUE(dev) << cap.text();
  EXPECT_GE(dev->macId, 2);
  EXPECT_EQ(dev->f_register, SERVER_REGISTERED);
  EXPECT_EQ(dev->online, 1);
  EXPECT_EQ(dev->dev_type, DEV_TYPE_FASTCON);
  EXPECT_STREQ(dev->key, "Key0123456789abc");
  EXPECT_TRUE(cap.contains(std::string(kNew) + " dev online"));
  auto pubs = published();
  const std::string rec_topic = std::string("devInfoHttp/") + kHome + "/" + kNew;
  ASSERT_TRUE(has(topics(pubs), rec_topic)) << cap.text();
  for (auto& p : pubs) {
    if (p.topic != rec_topic) continue;
    EXPECT_NE(p.plain.find(std::string(R"("infolist":[")") + kNew + R"(","830101",)" + std::to_string(dev->macId)),
              std::string::npos)
        << p.plain;
  }
  const auto sent = topics(pubs);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "fastcon/check"), 2);
  // The bus opens what it sends with its key.
  auto k = bus::choose_key("/online", kNew, "", true);
  EXPECT_EQ(k.source, bus::KeyChoice::kDevice);
  EXPECT_STREQ(k.key, "Key0123456789abc");
  // The same record again (the hub's own retained copy coming back) changes nothing more.
  const int32_t id = dev->macId;
  event(rec_topic, envelope(devinfo(record(kNew, "830101", id, 4, 0, "Lamp", 1))));
  EXPECT_EQ(registry::get(kNew)->macId, id);
  EXPECT_FALSE(has(topics(published()), rec_topic));
}

// A device the registry holds without a name or an id (a LAN device that
// announced itself) gets its id from a nameless record; the id sticks, so the
// hub's own published copy coming back ends the exchange instead of starting
// it again.
TEST_F(Registration, ANamelessRecordsNewIdSticksAndItsEchoEndsThere) {
  registry::update(kLan, [](kavo_subdev_list_t& d) {
    d.macId = -1;
    d.name[0] = 0;
    d.f_register = SERVER_UNREGISTER;
  });
  const std::string topic = std::string("devInfoHttp/") + kHome + "/" + kLan;
  event(topic, envelope(devinfo(record(kLan, "820101", -1, 3, 3, ""))));
  auto dev = registry::get(kLan);
  ASSERT_TRUE(dev);
  EXPECT_GE(dev->macId, 0);
  EXPECT_EQ(dev->f_register, SERVER_REGISTERED);
  auto pubs = published();
  const auto sent = topics(pubs);
  ASSERT_EQ(std::count(sent.begin(), sent.end(), topic), 1) << cap.text();
  for (auto& p : pubs) {
    if (p.topic != topic) continue;
    ASSERT_NE(p.plain.find("plaintext"), std::string::npos) << p.plain;
    event(topic, p.plain);  // the retained copy, back from the broker
  }
  EXPECT_EQ(registry::get(kLan)->macId, dev->macId);
  EXPECT_FALSE(has(topics(published()), topic)) << "published again";
}

// Every value of a record is checked for its type and size before anything
// reaches the registry.
TEST_F(Registration, RecordValuesAreCheckedBeforeTheRegistry) {
  const uint32_t count = product_get_host_subdev_count();
  struct Case {
    std::string infolist;
    int position;
  } cases[] = {
      {record("a4c1380f0e7777777", "830101", -1, 4, 0), 0},                // 17 characters
      {record("a4c1380f/e77", "830101", -1, 4, 0), 0},                     // not a topic segment
      {R"([7,"830101",-1,4,0])", 0},
      {record(kNew, "8301 01", -1, 4, 0), 1},
      {record(kNew, "8301010000000000", -1, 4, 0), 1},                     // 16 characters
      {R"(["a4c1380f0e77","830101","7",4,0])", 2},
      {record(kNew, "830101", 70000, 4, 0), 2},
      {record(kNew, "830101", -1, 99, 0), 3},
      {record(kNew, "830101", -1, 4, -3), 4},
      {R"(["a4c1380f0e77","830101",-1,4,1.5])", 4},
      {R"(["a4c1380f0e77","830101",-1,4,0,"0123456789012345678901234567890123456789"])", 5},
      {R"(["a4c1380f0e77","830101",-1,4,0,"","1.0.0\n"])", 6},
      {R"(["a4c1380f0e77","830101",-1,4,0,"","1","v","Key0123456789abcd"])", 8},
      {R"(["a4c1380f0e77","830101",-1,4,0,"","1","v","k",{"name":1}])", 9},
      {record(kNew, "830101", -1, 4, 0, "Lamp", 3), 12},
  };
  for (auto& c : cases) {
    cap.clear();
    event(std::string("devInfoHttp/") + kHome + "/" + kNew, envelope(devinfo(c.infolist)));
    EXPECT_TRUE(cap.contains("infolist[" + std::to_string(c.position) + "] is of a wrong type or size") ||
                (c.position == 0 && cap.contains("infolist invalid.")))
        << c.infolist << "\n"
        << cap.text();
    EXPECT_EQ(product_get_host_subdev_count(), count) << c.infolist;
  }
  // A long name is cut at a character boundary; a long extension is refused.
  std::string name;
  for (int i = 0; i < 60; ++i) name += "灯";
  event(std::string("devInfoHttp/") + kHome + "/" + kNew, envelope(devinfo(record(kNew, "830101", -1, 4, 0, name))));
  auto dev = registry::get(kNew);
  ASSERT_TRUE(dev);
  EXPECT_EQ(strlen(dev->name), 126u);  // 42 characters of 3 bytes
  const std::string ext(1100, 'x');
  cap.clear();
  event(std::string("devInfoHttp/") + kHome + "/" + kNew,
        envelope(devinfo(R"(["a4c1380f0e77","830101",-1,4,0,"","1","v","k","n",")" + ext + R"("])")));
  EXPECT_TRUE(cap.contains("infolist[10] is of a wrong type or size"));
}

// Registration refusals by what the event names.
TEST_F(Registration, RegistrationRefusals) {
  struct Case {
    std::string topic, plaintext, log;
  } cases[] = {
      {"devInfoHttp", devinfo(record(kNew, "830101", -1, 4, 0)), "match failed!"},
      {std::string("devInfoHttp/") + kHome, devinfo(record(kNew, "830101", -1, 4, 0)), "match failed!"},
      {std::string("devInfoHttp/") + kHome + "/x", R"({"t":"other","infolist":[]})",
       "jinfo_arry is null or jinfo_arry type is error"},
      {std::string("devInfoHttp/") + kHome + "/x", R"({"t":"devinfo","infolist":{}})",
       "jinfo_arry is null or jinfo_arry type is error"},
      {std::string("devInfoHttp/") + kHome + "/x", devinfo(R"(["",""])"), "infolist invalid."},
      // A child of a parent that is not registered.
      {"devInfoHttp/ffffffffffff/x", devinfo(record(kNew, "830101", -1, 4, 0)),
       "This device does not belong to the devices under this home host."},
      // The mini-app's virtual devices.
      {std::string("devInfoHttp/") + kHome + "/x", devinfo(record(kNew, "830_101", -1, 4, 0), R"("pairMode":1,)"),
       "There is an _ in the mid, indicating a virtual device."},
  };
  const uint32_t count = product_get_host_subdev_count();
  for (auto& c : cases) {
    cap.clear();
    event(c.topic, envelope(c.plaintext));
    EXPECT_TRUE(cap.contains(c.log)) << c.topic << " " << c.plaintext << "\n" << cap.text();
    EXPECT_EQ(product_get_host_subdev_count(), count);
  }
  // A child of a registered device joins it.
  event(std::string("devInfoHttp/") + kMesh + "/x", envelope(devinfo(record("c0c0c0c0c001", "830101", 1, 4, 0))));
  EXPECT_TRUE(cap.contains(std::string("add subdev[c0c0c0c0c001] in sub[") + kMesh + "] list success"));
  EXPECT_TRUE(product_get_subsubdev_form_host(kMesh, "c0c0c0c0c001"));
}

// The mini-app registers a LAN device it moved: the cloud room becomes the
// local one, the room is announced and written to the device, and the default
// scenes of the old room give way to the new room's.
TEST_F(Registration, MiniAppRegistrationMovesALanDevice) {
  event(std::string("devInfoHttp/") + kHome + "/" + kLan,
        envelope(devinfo(record(kLan, "820101", 7, 3, 1005, "Desk"), R"("pairMode":1,)")));
  auto dev = registry::get(kLan);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->roomId, 5u);
  EXPECT_STREQ(dev->name, "Desk");
  EXPECT_EQ(dev->online, 1);
  EXPECT_EQ(take_scenes(), (std::vector<std::string>{
                               std::string(kLan) + " 196609 2", std::string(kLan) + " 196610 2",
                               std::string(kLan) + R"( 327681 1 {"t":"cmd","opt":["Pow"],"p":[1]})",
                               std::string(kLan) + R"( 327682 1 {"t":"cmd","opt":["Pow"],"p":[0]})"}));
  EXPECT_EQ(take_calls(), std::vector<std::string>{std::string("room ") + kLan + " 5"});
  auto t = topics(published());
  EXPECT_TRUE(has(t, "room/set"));
  EXPECT_TRUE(has(t, std::string("devInfoHttp/") + kHome + "/" + kLan));
  // A cloud room the table does not know: the whole home.
  event(std::string("devInfoHttp/") + kHome + "/" + kLan,
        envelope(devinfo(record(kLan, "820101", 7, 3, 4242, "Desk"), R"("pairMode":1,)")));
  EXPECT_TRUE(cap.contains("cloud id 4242 change to 0 failed"));
  EXPECT_EQ(registry::get(kLan)->roomId, 0u);
}

// The hub's own retained record comes back with the local room: the device
// stays in its room.
TEST_F(Registration, TheHubsOwnRecordLeavesTheRoomAlone) {
  event(std::string("devInfoHttp/") + kHome + "/" + kLan, envelope(devinfo(record(kLan, "820101", 7, 3, 3, "Desk", 1))));
  EXPECT_EQ(registry::get(kLan)->roomId, 3u);
  EXPECT_TRUE(take_scenes().empty());
  // A cloud id of the table moves it.
  event(std::string("devInfoHttp/") + kHome + "/" + kLan,
        envelope(devinfo(record(kLan, "820101", 7, 3, 1001, "Desk", 1))));
  EXPECT_EQ(registry::get(kLan)->roomId, 1u);
  EXPECT_TRUE(cap.contains(std::string(kLan) + " room is changing , from 3 to 1"));
}

// "delDevInfoHttp": the hub's own notice is ignored, a LAN device is released
// (and told to reset), any other device is removed with the retained copies
// of its records.
TEST_F(Registration, DelDevInfoHttpReleasesOrRemoves) {
  event(std::string("delDevInfoHttp/") + kHome + "/" + kMesh, envelope("{}", kMesh));
  EXPECT_TRUE(cap.contains("host send delete data,ignore"));
  EXPECT_TRUE(registry::get(kMesh));
  event(std::string("delDevInfoHttp/") + kHome + "/" + kMesh, envelope("[]", kMesh));
  EXPECT_FALSE(registry::get(kMesh));
  EXPECT_EQ(take_calls(), std::vector<std::string>{std::string("mesh delete ") + kMesh});
  auto pubs = published_until(std::string("//notice/") + kMesh);
  bool cleared = false, devinfo_cleared = false;
  for (auto& p : pubs) {
    cleared |= p.topic == std::string("devInfoHttp/") + kHome + "/" + kMesh && p.plain.empty();
    devinfo_cleared |= p.topic == std::string("devinfo/") + kHome + "/" + kMesh && p.plain.empty();
  }
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(devinfo_cleared);
  // A LAN device stays, free.
  event(std::string("delDevInfoHttp/") + kHome + "/" + kLan, envelope("\"x\"", kLan));
  auto lan = registry::get(kLan);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->f_register, SERVER_RELEASE);
  EXPECT_EQ(lan->macId, -1);
  EXPECT_STREQ(lan->name, "");
  EXPECT_EQ(command::queued_commands(kLan), 1);
  // Nobody by that id.
  event(std::string("delDevInfoHttp/") + kHome + "/ffffffffffff", envelope("[]"));
  EXPECT_TRUE(cap.contains("dev delete fail,find not dev --> ffffffffffff"));
}

// A room list from the web service: at most 200 rooms, incomplete ones skipped.
TEST_F(Registration, RoomListKeepsAtMost200) {
  auto list = [](int n, const std::string& extra) {
    std::string rooms;
    for (int i = 1; i <= n; ++i)
      rooms += (rooms.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(2000 + i) + R"(,"sId":)" +
               std::to_string(i) + R"(,"name":"R)" + std::to_string(i) + "\"}";
    return R"({"t":"roomList","roomList":[)" + extra + rooms + "]}";
  };
  struct Case {
    int rooms;
    std::string extra;
    int kept;
  } cases[] = {
      {201, "", 200},
      {250, "", 200},
      {3, R"({"id":1,"sId":"2","name":"A"},{"id":1,"name":"B"},{"id":1,"sId":2,"name":""},)", 3},
  };
  for (auto& c : cases) {
    event(std::string("roomInfoHttp/") + kHome, envelope(list(c.rooms, c.extra)));
    auto host = product_get_host_list();
    int filled = 0;
    for (auto& r : host.roomlist) filled += r.name[0] ? 1 : 0;
    EXPECT_EQ(filled, c.kept) << c.rooms;
    EXPECT_EQ(host.roomlist[0].id, 2001u);
    EXPECT_STREQ(host.roomlist[c.kept - 1].name, ("R" + std::to_string(c.kept)).c_str());
  }
  event(std::string("roomInfoHttp/") + kHome, envelope(R"({"t":"rooms","roomList":[]})"));
  EXPECT_TRUE(cap.contains("t isn't roomList!"));
}

// "room/set": the LAN default scenes follow the room, the mesh is told of a
// mesh device's room, and the record is published.
TEST_F(Registration, RoomSetMovesDefaultScenes) {
  auto room_set = [](const char* mac, long room) {
    event("room/set", std::string(R"({"mac":")") + kHome + R"(","subMac":")" + mac + R"(","roomid":)" +
                          std::to_string(room) + "}");
  };
  struct Case {
    const char* mac;
    long room;
    std::vector<std::string> scenes;
    std::vector<std::string> calls;
  } cases[] = {
      // From room 3 to the whole home: the old scenes go, none are written.
      {kLan, 0, {"0123456789ab 196609 2", "0123456789ab 196610 2"}, {}},
      {kLan, 0, {}, {}},
      {kLan,
       4,
       {R"(0123456789ab 262145 1 {"t":"cmd","opt":["Pow"],"p":[1]})",
        R"(0123456789ab 262146 1 {"t":"cmd","opt":["Pow"],"p":[0]})"},
       {}},
      {kMesh, 2, {}, {"mesh room a4c1380f0e01 830101 2"}},
  };
  for (auto& c : cases) {
    room_set(c.mac, c.room);
    EXPECT_EQ(registry::get(c.mac)->roomId, uint32_t(c.room));
    EXPECT_EQ(take_scenes(), c.scenes) << c.mac << " " << c.room;
    EXPECT_EQ(take_calls(), c.calls) << c.mac << " " << c.room;
    EXPECT_TRUE(has(topics(published()), std::string("devInfoHttp/") + kHome + "/" + c.mac));
  }
  cap.clear();
  room_set(kLan, 65536);
  EXPECT_TRUE(cap.contains("roomid 65536 is out of range"));
  EXPECT_EQ(registry::get(kLan)->roomId, 4u);
  // A channel of a switch found by the 12 characters of its device is not it.
  add("a4c1380f0e0202", "830101", DEV_TYPE_FASTCON, 0);
  room_set("a4c1380f0e02", 3);
  EXPECT_TRUE(cap.contains("a4c1380f0e02 isn't pair compelete with a4c1380f0e0202!"));
  EXPECT_EQ(registry::get("a4c1380f0e0202")->roomId, 0u);
  event("room/set", R"({"subMac":"a4c1380f0e02"})");
  EXPECT_TRUE(cap.contains("json_sub or json_roomid  is null!"));
}

// Cloud notices: unbinding with action 1 releases a LAN device, with action 2
// removes it; room moves by cloud room id; a room-list notice reloads from
// Redis.
TEST_F(Registration, NoticesUnbindAndMove) {
  auto notice = [](int type, int action, const std::string& detail) {
    event("/notice", R"({"type":)" + std::to_string(type) + R"(,"action":)" + std::to_string(action) +
                         R"(,"detail":)" + detail + "}");
  };
  notice(0, 1, std::string(R"({"mac":")") + kLan + "\"}");
  auto lan = registry::get(kLan);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->f_register, SERVER_RELEASE);
  EXPECT_EQ(lan->macId, -1);
  EXPECT_EQ(take_calls(), std::vector<std::string>{std::string("timers ") + kLan});
  EXPECT_TRUE(has(topics(published()), std::string("devInfoHttp/") + kHome + "/" + kLan));
  notice(0, 2, std::string(R"({"mac":")") + kLan + "\"}");
  EXPECT_FALSE(registry::get(kLan));
  EXPECT_TRUE(has(topics(published_until(std::string("//notice/") + kLan)), std::string("//notice/") + kLan));
  // A mesh device with action 1 is removed, from the mesh too.
  notice(0, 1, std::string(R"({"mac":")") + kMesh + "\"}");
  EXPECT_FALSE(registry::get(kMesh));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{std::string("timers ") + kLan, std::string("timers ") + kMesh,
                                                    std::string("mesh delete ") + kMesh}));
  EXPECT_TRUE(has(topics(published_until(std::string("//notice/") + kMesh)), std::string("//notice/") + kMesh));
  // Room moves: by the cloud's room id.
  add(kLan, "820101", DEV_TYPE_UDP, 3);
  notice(0, 0, std::string(R"({"detail":{"mac":")") + kLan + R"(","roomId":1005}})");
  EXPECT_EQ(registry::get(kLan)->roomId, 5u);
  EXPECT_EQ(take_calls(), std::vector<std::string>{std::string("room ") + kLan + " 5"});
  notice(0, 0, std::string(R"({"detail":{"mac":")") + kLan + R"(","roomId":1005}})");
  EXPECT_TRUE(cap.contains(std::string(kLan) + " dev roomid is equal -->5"));
  // A room the table does not know leaves the device where it is.
  notice(0, 0, std::string(R"({"detail":{"mac":")") + kLan + R"(","roomId":777}})");
  EXPECT_EQ(registry::get(kLan)->roomId, 5u);
  struct Case {
    std::string payload, log;
  } refused[] = {
      {R"({"type":0,"action":1})", "type_json or action_json or detail_json is null"},
      {R"({"type":0,"action":1,"detail":{"mac":5}})", "json_mac is null or type is error"},
      {R"({"type":0,"action":0,"detail":{}})", "jdetail is null"},
      {R"({"type":0,"action":0,"detail":{"detail":{"mac":"0123456789ab"}}})", "json_submac or json_roomid is null"},
      {R"({"type":0,"action":2,"detail":{"mac":"ffffffffffff"}})", "ffffffffffff isn't registered, ignored"},
  };
  for (auto& c : refused) {
    cap.clear();
    event("/notice", c.payload);
    EXPECT_TRUE(cap.contains(c.log)) << c.payload << "\n" << cap.text();
  }
  // A room-list notice reaches for Redis (none here: the table stays).
  auto t = redis_push::timing();
  t.reload_window_ms = 100;
  redis_push::set_timing(t);
  root.write("/data/larovan/host.lua", "return {'0','[]'}");
  platform::config_set("redis_port", "6390");
  cap.clear();
  notice(1, 0, "{}");
  EXPECT_TRUE(cap.contains("redis_handle is null"));
  EXPECT_STREQ(product_get_host_list().roomlist[0].name, "Kitchen");
}

// A notice that unbinds the hub itself: factory state, "BeDelete" in the
// operation log, the pause, the reboot.
TEST_F(Registration, UnbindingTheHubResetsAndReboots) {
  test::ScopedClock clock;
  int resets = 0;
  auto r = registration::hooks();
  r.factory_reset = [&] { return ++resets, 0; };
  registration::set_hooks(r);
  event("/notice", std::string(R"({"type":0,"action":2,"detail":{"mac":")") + kHub + "\"}}");
  EXPECT_EQ(resets, 1);
  EXPECT_NE(root.read("/data/larovan/data/system_oper.log").find("BeDelete"), std::string::npos);
  EXPECT_TRUE(run.fake.ran("sync"));
  EXPECT_TRUE(run.fake.ran("reboot"));
  EXPECT_GE(clock.clock.slept_ms(), registration::kHubDeletedPauseMs);
  // Its retained record is cleared too.
  EXPECT_TRUE(has(topics(published_until(std::string("//notice/") + kHub)), std::string("//notice/") + kHub));
}

// The gateway services' own records.
TEST_F(Registration, GatewayRecords) {
  event("opDevices/update/x", envelope(devinfo(R"(["c0ffee000013","850101",120,13,0,"","1","v","k","Op"])")));
  auto dev = registry::get("c0ffee000013");
  ASSERT_TRUE(dev) << cap.text();
  EXPECT_EQ(dev->dev_type, DEV_TYPE_OPDEV);
  EXPECT_EQ(dev->online, 1);
  EXPECT_EQ(dev->f_register, SERVER_REGISTERED);
  EXPECT_GE(macId_get(), 120);
  EXPECT_TRUE(cap.contains("index '11' key is not exist"));
  auto t = topics(published());
  EXPECT_TRUE(has(t, "devInfoHttp/" + std::string(kHome) + "/c0ffee000013"));
  EXPECT_TRUE(has(t, "opDevices/subInfo/c0ffee000013"));
  // No id: the counter stays.
  registry::reset();
  registry::host_init("");
  const int now = macId_get();
  event("opDevices/update/x", envelope(devinfo(R"(["c0ffee000014","850101",-1,13,0])")));
  EXPECT_EQ(macId_get(), now);
  // The gateway's own information goes back to the web service only.
  event("opGateway/info", envelope(devinfo(R"(["c0ffee000012","850101",3,99,0])")));
  EXPECT_FALSE(registry::get("c0ffee000012"));
  EXPECT_TRUE(has(topics(published()), "syncAckHttp/c0ffee000012"));
  event("opGateway/info", envelope(R"({"t":"devinfo"})"));
  EXPECT_TRUE(cap.contains("haven't infolist"));
}
