// The request handlers beyond binding and commands: device reports, timers,
// rooms, the mini-app's pushes and acknowledgements, hub settings and
// activation, scenes and the provisioning requests. Each group checks the
// replies, the records kept, the events posted, what goes on the local bus
// and the values refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/event_loop.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/dispatcher.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// The hub's identifier as written to MACFile.config. It appears in topics, in the bind and sync
// replies and in the upgrade request's mac.
const char* kHub = "0242ac1100029055";
// The home MAC set through product_set_mac_str; the status and device-info topics carry it.
const char* kHome = "a1b2c3d4e5f6";
// The random key stored in kavo_params.json. Pub::open uses it by default, and the bind and
// home-bind replies return it.
const char* kRandom = "URdDDzrNUgzq2mCk";
// The home key given both to the product and to the mini-app's record.
const char* kHomeKey = "HomeKey123456789";
// MAC of the UDP device that several tests register with model 820101.
const char* kLan = "0123456789ab";
// The example plug-in's state frame A5 81 00 01 27 and what it decodes to.
const char* kStateOn = "pYEAASc=";
const char* kStatusOn = R"({"cols":["power"],"dat":[1]})";

// What the event loop was asked to run: the event and the record's
// identifier or the text it carried.
struct Posted {
  // The event as the loop received it; what holds the device's MAC or the carried text, or stays
  // empty.
  uint32_t event;
  std::string what;
};
// record_event runs on the event loop's side while events() reads on the test's side, so both go
// through g_mu.
std::mutex g_mu;
std::vector<Posted> g_posted;

// Handler given to the event loop. The context is read first as a device reference, whose MAC
// becomes what, and then as a string. A null context, or one that is neither, leaves what empty.
// Every event returns 0.
int record_event(kavo_event_loop_t ev, void* ctx) {
  Posted p{ev, ""};
  if (const subdev_ref* r = ctx ? event_value<subdev_ref>(ctx) : nullptr; r && *r)
    p.what = (*r)->mac;
  else if (const std::string* t = ctx ? event_value<std::string>(ctx) : nullptr)
    p.what = *t;
  std::lock_guard lk(g_mu);
  g_posted.push_back(p);
  return 0;
}

// One message taken from the local bus lists: its topic and its parsed payload.
struct Pub {
  std::string topic;
  JsonPtr pkg;
  // Decrypts the payload's "pack" string with the given key, the hub's random key by default, and
  // drops the last character of the result. A failed decrypt gives "<undecryptable>", so the
  // comparison shows it.
  std::string open(const char* key = kRandom) const {
    auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(pkg.get(), "pack")));
    return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
  }
  // The "plaintext" of a payload sealed with the hub's random key.
  std::string plaintext() const {
    // The opened text is parsed and its "plaintext" member printed without formatting, so it can
    // be compared with compact JSON text.
    JsonPtr j(cJSON_Parse(open().c_str()));
    return json_print(cJSON_GetObjectItem(j.get(), "plaintext"), false);
  }
};

std::string s(const cJSON* j, const char* k) {
  const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, k));
  return v ? v : "<none>";
}

// Fixture for the request handlers. Each test gets a scratch root with the hub's identifier, its
// parameters and random key, a model table and the 820101 plug-in. It also gets a host record, the
// home key and MAC, empty bus lists, and an event loop that records into g_posted at info log
// level.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    dispatcher::reset_tables();
    dispatcher::set_hooks({});
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               std::string(R"({"t":"params","randomkey":")") + kRandom +
                   R"(","mqttUser":"u1","mqttPsw":"p1","redisPsw":"r1","activation":0})");
    // Three models. 820101's timers_max 3 is the limit the timer test expects the timer list to
    // receive; 70601 and 6001 are used for the central controller and CAN devices.
    root.write("/data/larovan/data/mid_config.json",
               R"({"820101":{"type_value":3,"class_value":3,"timers_max":3},"70601":{"type_value":6},)"
               R"("6001":{"type_value":1}})");
    root.write("/tmp/.keep", "");
    fs::create_directories(root.path("/data/larovan/data/lib"));
    // The example plug-in is copied into the library directory, so frames of model 820101 can be
    // decoded.
    fs::copy_file(test::binary_dir() + "/plugins/lib820101.so", root.path("/data/larovan/data/lib/lib820101.so"));
    // Any command containing "HWaddr" is answered with this interface line.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    // When identity loads its key, the hook creates the host record in the registry with it.
    identity::set_host_record_hook([](const std::string& k) { registry::host_init(k.c_str()); });
    // The publisher forwards the registry's child device-info and persistent-event changes to the
    // bus publishers, where publishes() can read them.
    registry::Publisher pub;
    pub.subsub_devinfo = [](const kavo_subdev_list_t& p, const kavo_subdev_list_t& c) {
      return event_subsub_devinfo_publish(&p, &c);
    };
    pub.event_persistent = [](const kavo_subdev_list_t& p, const kavo_subdev_list_t& c) {
      return event_event_persistent_publish(&p, &c);
    };
    registry::set_publisher(pub);
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_home_key(kHomeKey);
    product_set_mac_str(kHome);
    // The model table must load, since handlers look up model limits and families in it.
    ASSERT_EQ(kavo_mid_config_init(), 0);
    mqttQueueMsgListInit(&bus::event_pub_list());
    mqttQueueMsgListInit(&bus::status_pub_list());
    {
      std::lock_guard lk(g_mu);
      g_posted.clear();
    }
    ASSERT_EQ(kavo_event_loop_init(record_event), 0);
    // Info level, so the info lines the tests look for reach the capture.
    kavo_log_level_set(KAVO_LOG_INFO);
  }
  // The event loop stops first, so no handler runs while hooks, registry and identity are reset.
  // The log level goes back to warning.
  void TearDown() override {
    kavo_event_loop_deinit();
    kavo_log_level_set(KAVO_LOG_WARN);
    identity::set_host_record_hook(nullptr);
    registry::set_publisher({});
    dispatcher::set_hooks({});
    dispatcher::reset_tables();
    registry::reset();
    identity::reset();
    kavo_mid_config_refresh();
  }
  // Dispatches a request as the request task hands it over; the reply, or null.
  JsonPtr call(const std::string& text, int key, kavo_subdev_list_t* dev, int* rc = nullptr,
               dev_socket_t* sock = nullptr) {
    // req is reset first, so no reply of the previous call remains. The reply is parsed only when
    // rsp_size is non-zero, so a handler that answers nothing gives null. rc receives
    // request_handle's return code, and sock is the connection the request came in on, if any.
    req = request_data_t{};
    req.req_data = text;
    req.cid = dev->mac;
    req.sockinfo = sock;
    int r = request_handle(&req, key, dev);
    if (rc) *rc = r;
    return JsonPtr(req.rsp_size ? cJSON_Parse(req.rsp_data.c_str()) : nullptr);
  }
  std::string reply_of(const std::string& text, int key, kavo_subdev_list_t* dev) {
    call(text, key, dev);
    return req.rsp_size ? req.rsp_data : "<none>";
  }
  // Unregistered record with a fixed device key; the up/down test opens the device's package with
  // that key.
  static kavo_subdev_list_t device(const char* mac, const char* mid, dev_type_t t) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.key, sizeof d.key, "%s", "DevKey0123456789");
    d.dev_type = t;
    return d;
  }
  // Registers the device in the given room. On failure the test is marked failed with the MAC, and
  // the unregistered copy is returned so the test can go on.
  kavo_subdev_list_t add(const char* mac, const char* mid, dev_type_t t, uint32_t room = 0) {
    auto d = device(mac, mid, t);
    d.roomId = room;
    auto r = product_add_subdev_to_host(&d);
    EXPECT_TRUE(r) << mac;
    return r ? *r : d;
  }
  // The mini-app as the request task resolves it once it has bound.
  kavo_subdev_list_t miniapp() {
    // The mini-app record has the MAC "miniApp", no model and the home key. The add result is
    // dereferenced unchecked, so registration must succeed.
    auto d = device("miniApp", "", DEV_TYPE_MINIPRO);
    snprintf(d.key, sizeof d.key, "%s", kHomeKey);
    return *product_add_subdev_to_host(&d);
  }
  // Everything queued for the local broker since the last call.
  static std::vector<Pub> publishes() {
    // Drains the event list first and then the status list. Within one result, event messages
    // therefore come before status messages, whatever order they were queued in.
    std::vector<Pub> out;
    local_pub_msg_t m;
    while (getTheMqttMsgInList(&bus::event_pub_list(), &m) == 0)
      out.push_back({m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))});
    while (getTheMqttMsgInList(&bus::status_pub_list(), &m) == 0)
      out.push_back({m.topic, JsonPtr(cJSON_Parse(m.payload.c_str()))});
    return out;
  }
  static std::vector<std::string> topics() {
    std::vector<std::string> t;
    for (auto& p : publishes()) t.push_back(p.topic);
    return t;
  }
  // The events run since the last call, once a sentinel posted now has run.
  static std::vector<Posted> events() {
    // This relies on the loop running events in the order posted: once the factory-erase sentinel
    // has run, every earlier event has too. The sentinel is dropped and the record cleared, so
    // each call returns what ran since the previous call; tests also call it to discard events.
    EXPECT_EQ(kavo_event_loop_send(KAVO_EVENT_FACTORY_ERASE, nullptr), 0);
    EXPECT_TRUE(test::wait_until([] {
      std::lock_guard lk(g_mu);
      return !g_posted.empty() && g_posted.back().event == KAVO_EVENT_FACTORY_ERASE;
    }));
    std::lock_guard lk(g_mu);
    std::vector<Posted> out(g_posted.begin(), g_posted.end() - 1);
    g_posted.clear();
    return out;
  }
  // MACs of the host's sub-device list in order, skipping empty slots.
  static std::vector<std::string> registered() {
    std::vector<std::string> macs;
    for (auto& d : product_get_host_list().subList)
      if (d) macs.push_back(d->mac);
    return macs;
  }
  // Shared by every call; the reply and its key type stay readable until the next call.
  request_data_t req;
  test::ScratchRoot root;
  test::ScopedRunner run;
  // Captures the whole test; tests clear it before each case whose log they check.
  test::LogCapture cap;
};

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// ---- device reports ----

TEST_F(Handlers, DatStoresTheStatusAndPublishesIt) {
  // A registered UDP device of model 820101. Its reports are never answered.
  auto lan = add(kLan, "820101", DEV_TYPE_UDP);
  // stored is the record's status expected afterwards; log is the line expected when the report is
  // refused.
  struct Case {
    const char* text;
    int rc;
    const char* stored;  // nullptr: unchanged
    const char* log;
  } cases[] = {
      {R"({"t":"dat","opt":["power"],"p":[1]})", 0, R"({"opt":["power"],"p":[1],"t":"dat"})", nullptr},
      {R"({"t":"dat","cols":["level"],"dat":[7]})", 0, R"({"opt":["level"],"p":[7],"t":"dat"})", nullptr},
      {R"({"t":"dat","opt":"power","p":[1]})", -1, nullptr, "dat packet have not 'opt' and 'p' arrays!"},
      {R"({"t":"dat"})", -1, nullptr, "dat packet have not 'opt' and 'p' arrays!"},
  };
  // Both spellings, opt/p and cols/dat, are stored in one form with the keys opt, p and t. A
  // stored report is published once, on /jsonStatus/<home>/<device>. A report without both arrays
  // returns -1, logs and publishes nothing.
  for (auto& c : cases) {
    cap.clear();
    int rc;
    EXPECT_FALSE(call(c.text, 2, &lan, &rc)) << "no reply";
    EXPECT_EQ(rc, c.rc) << c.text;
    if (c.stored) {
      EXPECT_EQ(registry::get(kLan)->data.str(), c.stored);
      auto pubs = publishes();
      ASSERT_EQ(pubs.size(), 1u) << c.text;
      EXPECT_EQ(pubs[0].topic, std::string("/jsonStatus/") + kHome + "/" + kLan);
    } else {
      EXPECT_TRUE(cap.contains(c.log)) << c.text;
      EXPECT_TRUE(publishes().empty());
    }
  }
  // A status larger than the record's buffer is refused whole.
  std::string big = R"({"t":"dat","opt":["x"],"p":[")" + std::string(KAVO_SUBDEV_DATA_SIZE, 'a') + "\"]}";
  // The filler alone is KAVO_SUBDEV_DATA_SIZE characters, so the whole report cannot fit the
  // record. It is refused with -1, and the previous status stays.
  std::string before = registry::get(kLan)->data.str();
  int rc;
  call(big, 2, &lan, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(registry::get(kLan)->data.str(), before);
  // A MAC that is not in the registry is refused before anything is stored.
  auto stranger = device("0123456789ff", "820101", DEV_TYPE_UDP);
  call(R"({"t":"dat","opt":[],"p":[]})", 2, &stranger, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(cap.contains("'0123456789ff' device is not bound!"));
}

TEST_F(Handlers, JsonStatusBecomesTheDeviceDataAndCentralControllersAreAnnounced) {
  // announced marks the families whose status is also posted to the event loop.
  struct Case {
    const char* mac;
    const char* mid;
    dev_type_t type;
    bool announced;
  } cases[] = {
      {"cc0000000001", "70601", DEV_TYPE_CENTCTRL, true},
      {"pg0000000001", "80405", DEV_TYPE_PWRGATEWAY, true},
      {"0123456789ab", "820101", DEV_TYPE_UDP, false},
  };
  // Every status is answered with {"t":"ret","r":200}, sealed with the random key, and stored
  // verbatim. A central controller or power gateway then posts JSON_STATUS_MQTT followed by
  // JSON_STATUS for its MAC. The UDP device posts neither, which the filter by MAC shows.
  for (auto& c : cases) {
    auto d = add(c.mac, c.mid, c.type);
    std::string text = R"({"t":"jsonStatus","opt":["Sw1"],"p":[1]})";
    EXPECT_EQ(reply_of(text, 0, &d), R"({"t":"ret","r":200})") << c.mac;
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    EXPECT_EQ(registry::get(c.mac)->data.str(), text) << c.mac;
    std::vector<uint32_t> evs;
    for (auto& e : events())
      if (e.what == c.mac) evs.push_back(e.event);
    if (c.announced)
      EXPECT_EQ(evs, (std::vector<uint32_t>{KAVO_EVENT_JSON_STATUS_MQTT, KAVO_EVENT_JSON_STATUS})) << c.mac;
    else
      EXPECT_TRUE(evs.empty()) << c.mac;
  }
  auto d = add("cc0000000002", "70601", DEV_TYPE_CENTCTRL);
  int rc;
  // A status too large for the record gets no reply and -1, and the new device's data stays empty.
  std::string big = R"({"t":"jsonStatus","x":")" + std::string(KAVO_SUBDEV_DATA_SIZE, 'a') + "\"}";
  EXPECT_FALSE(call(big, 0, &d, &rc));
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(registry::get("cc0000000002")->data.empty());
}

TEST_F(Handlers, ChildStatusAndEventsAreDecodedKeptAndPublished) {
  // A UDP parent reports its child c10000000001 of model 820101, whose frame the plug-in decodes
  // into the power status.
  auto parent = add("ab0000000001", "820101", DEV_TYPE_UDP);
  const std::string status = std::string(R"({"t":"binSubStatus","mac":"ab0000000001","binSubStatus":)") +
                             R"({"t":"binStatus","mac":"c10000000001","mid":"820101","binStatus":")" + kStateOn +
                             "\"}}";
  int rc;
  // No reply. rc 0 together with the lookup below shows the child was created and its decoded
  // status kept.
  EXPECT_FALSE(call(status, 1, &parent, &rc));
  ASSERT_EQ(rc, 0) << cap.text();
  auto child = product_get_subsubdev_form_host("ab0000000001", "c10000000001");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->data.str(), kStatusOn);
  // A new child's record goes out on the event list and its status on the status list. publishes()
  // drains the event list first, so the record comes first and the status last.
  auto pubs = publishes();
  ASSERT_FALSE(pubs.empty());
  // The child's record first (a new child), then its status.
  EXPECT_EQ(pubs.back().topic, "lock/status");
  EXPECT_EQ(pubs.back().plaintext(), kStatusOn);
  EXPECT_EQ(pubs.front().topic, std::string("devInfoHttp/") + kHome + "/c10000000001");

  // An event of that child: published, and kept on the child for the next start.
  const std::string event = std::string(R"({"t":"binSubEvent","mac":"ab0000000001","binSubEvent":)") +
                            R"({"t":"binEvent","mac":"c10000000001","mid":"820101","binEvent":")" + kStateOn + "\"}}";
  // An event of the same child is decoded the same way. It is published on device/event and
  // store4massage/event and appended to the child's event list.
  call(event, 1, &parent, &rc);
  ASSERT_EQ(rc, 0) << cap.text();
  auto tops = topics();
  EXPECT_TRUE(has(tops, "device/event/c10000000001"));
  EXPECT_TRUE(has(tops, "store4massage/event/c10000000001"));
  child = product_get_subsubdev_form_host("ab0000000001", "c10000000001");
  ASSERT_TRUE(child->event_list);
  EXPECT_EQ(child->event_list->back(), kStatusOn);

  // Each refusal returns -1, logs its reason and publishes nothing. The refused inputs are child
  // MACs with topic characters or more than 15 characters, a child report that is no object, an
  // unknown parent, an event of an unknown child, and a frame the plug-in cannot decode.
  struct Refusal {
    std::string text;
    const char* log;
  } refusals[] = {
      {R"({"t":"binSubStatus","mac":"ab0000000001","binSubStatus":{"t":"binStatus","mac":"c1/+#","mid":"820101","binStatus":"x"}})",
       "json_mac valuestring length bigger than 15!"},
      {R"({"t":"binSubStatus","mac":"ab0000000001","binSubStatus":{"t":"binStatus","mac":"c1000000000000001","mid":"820101","binStatus":"x"}})",
       "json_mac valuestring length bigger than 15!"},
      {R"({"t":"binSubStatus","mac":"ab0000000001","binSubStatus":"text"})",
       "binSubStatus packet have not 'mac' or 'binSubStatus' key!"},
      {R"({"t":"binSubStatus","mac":"ffffffffffff","binSubStatus":{"t":"binStatus","mac":"c2","mid":"820101","binStatus":"x"}})",
       "'ffffffffffff' device is not bound!"},
      {R"({"t":"binSubEvent","mac":"ab0000000001","binSubEvent":{"t":"binEvent","mac":"c9","mid":"820101","binEvent":"x"}})",
       "the sub-subdevice dose not exist!"},
      {R"({"t":"binSubEvent","mac":"ab0000000001","binSubEvent":{"t":"binEvent","mac":"c10000000001","mid":"820101","binEvent":"AAAA"}})",
       "hex_to_json failed!,mid:820101"},
  };
  for (auto& r : refusals) {
    cap.clear();
    call(r.text, 1, &parent, &rc);
    EXPECT_EQ(rc, -1) << r.text;
    EXPECT_TRUE(cap.contains(r.log)) << r.text << "\n" << cap.text();
    EXPECT_TRUE(publishes().empty()) << r.text;
  }
  // The child with topic characters was never recorded under the parent.
  EXPECT_FALSE(product_get_subsubdev_form_host("ab0000000001", "c1/+#"));
}

TEST_F(Handlers, ChecksubAsksTheServicesOfTheFamilies) {
  // The cases share state, so the CAN device added in the second case is still registered in the
  // third.
  auto app = miniapp();
  struct Case {
    std::function<void()> setup;
    const char* text;
    std::vector<std::string> topics;
  } cases[] = {
      {[] {}, R"({"t":"checksub","mac":"x"})", {"fastcon/check", "fastcon/check"}},
      {[this] { add("ca0000000001", "6001", DEV_TYPE_CAN); },
       R"({"t":"checksub","mac":"x"})",
       {"fastcon/check", "fastcon/check", "can/check", "can/check"}},
      {[] {}, R"({"t":"checksub","sub":"ca0000000001"})", {"can/check", "can/check"}},
  };
  // Every family checked gets two messages on its check topic, the first carrying status 1 and the
  // second online 1. Fastcon is always asked, CAN only once a CAN device is registered, and "sub"
  // limits the check to that device's family.
  for (auto& c : cases) {
    c.setup();
    int rc;
    call(c.text, 2, &app, &rc);
    EXPECT_EQ(rc, 0);
    auto pubs = publishes();
    std::vector<std::string> got;
    for (auto& p : pubs) got.push_back(p.topic);
    EXPECT_EQ(got, c.topics) << c.text;
    if (pubs.size() >= 2) {
      EXPECT_NE(pubs[0].plaintext().find(R"({"cols":["status"],"dat":[1]})"), std::string::npos);
      EXPECT_NE(pubs[1].plaintext().find(R"({"cols":["online"],"dat":[1]})"), std::string::npos);
    }
  }
  // The hub's own status upload has no service here, and the check logs that.
  EXPECT_TRUE(cap.contains("host status upload is not built yet"));
  int rc;
  // A sub with topic characters, or a request with neither mac nor sub, returns -1 and publishes
  // nothing.
  call(R"({"t":"checksub","sub":"ca/#"})", 2, &app, &rc);
  EXPECT_EQ(rc, -1);
  call(R"({"t":"checksub"})", 2, &app, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(publishes().empty());
}

// ---- device timers ----

TEST_F(Handlers, TimersAreAnsweredAndTheListRepublished) {
  // Each hook call is kept with its arguments; op names the hook that ran.
  struct Call {
    std::string mac;
    int tid, pday, hour, min, enable, multi, max;
    std::string action, op;
  };
  std::vector<Call> calls;
  dispatcher::Hooks h;
  // Adding timer 2 fails with -2, and the reply passes that on as r.
  h.timer_node_add = [&](const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                         int multi, int max) {
    calls.push_back({mac, tid, pday, hour, min, enable, multi, max, action, "add"});
    return tid == 2 ? -2 : 0;
  };
  h.timer_node_modify = [&](const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                            int multi) {
    calls.push_back({mac, tid, pday, hour, min, enable, multi, 0, action, "modify"});
    return 0;
  };
  h.timer_app_delete = [&](const char* mac, int tid, int multi) {
    calls.push_back({mac, tid, 0, 0, 0, 0, multi, 0, "", "delete"});
    return 0;
  };
  // The list hook returns a fixed list, which is posted as TIMER_INFO after each change.
  h.timer_app_list = [] { return std::string(R"({"t":"Timedat","list":[]})"); };
  dispatcher::set_hooks(h);
  auto lan = add(kLan, "820101", DEV_TYPE_UDP);
  add("cc0000000001", "70601", DEV_TYPE_CENTCTRL);
  auto app = miniapp();
  // Timer 1 for the UDP device, at 7:30 with mday 2.
  const std::string add1 =
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":1,"mday":2,"hour":7,"min":30,"enable":1,"action":{"opt":["power"],"p":[1]}})";
  // Answered with r 0 under the random key. The add hook gets the action as compact text, the
  // model's timers_max 3, multi 0 for this device, and mday as pday.
  EXPECT_EQ(reply_of(add1, 2, &app), R"({"t":"tres","r":0,"timeid":1,"mac":"0123456789ab"})");
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].action, R"({"opt":["power"],"p":[1]})");
  EXPECT_EQ(calls[0].max, 3) << "the model's limit";
  EXPECT_EQ(calls[0].multi, 0);
  EXPECT_EQ(calls[0].pday, 2);
  // A change posts the request text as TIMER_BROADCAST and then the fixed list as TIMER_INFO, in
  // that order.
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].event, KAVO_EVENT_TIMER_BROADCAST);
  EXPECT_EQ(ev[0].what, add1);
  EXPECT_EQ(ev[1].event, KAVO_EVENT_TIMER_INFO);
  EXPECT_EQ(ev[1].what, R"({"t":"Timedat","list":[]})");

  // Asked on the bus: answered on TimerRsp/<hub>/<device>, sealed as a bus event.
  dev_socket_t bus{};
  // A request from the local socket is answered as a bus event. The request task leaves it
  // unsealed (key type NONE), the handler fills the socket's topic, and the payload opens with the
  // random key.
  bus.type = SOCKET_CONNECT_TYPE_UDS;
  call(R"({"t":"AddTiming","mac":"0123456789ab","timeid":2,"mday":0,"hour":0,"min":0,"enable":0,"action":{"opt":[],"p":[]}})",
       2, &app, nullptr, &bus);
  ASSERT_GT(req.rsp_size, 0u);
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_NONE);
  EXPECT_EQ(std::string(bus.topic), std::string("TimerRsp/") + kHub + "/0123456789ab");
  Pub pkg{"", JsonPtr(cJSON_Parse(req.rsp_data.c_str()))};
  // r -2 is the add hook's failure for timer 2.
  EXPECT_EQ(pkg.plaintext(), R"({"t":"tres","r":-2,"timeid":2,"mac":"0123456789ab"})");

  // A central controller keeps its timers per switch.
  call(R"({"t":"UpdateTiming","mac":"cc0000000001","timeid":1,"mday":127,"hour":23,"min":59,"enable":1,"action":{"opt":["SwA1"],"p":[0]}})",
       2, &app);
  // For the central controller the modify hook gets multi 1. mday 127, hour 23 and minute 59 are
  // accepted as upper ends.
  EXPECT_EQ(calls.back().op, "modify");
  EXPECT_EQ(calls.back().multi, 1);
  EXPECT_EQ(reply_of(R"({"t":"DeleteTiming","mac":"cc0000000001","timeid":1})", 2, &app),
            R"({"t":"tres","r":0,"timeid":1,"mac":"cc0000000001"})");
  EXPECT_EQ(calls.back().op, "delete");
  events();

  // Values the timer list could not hold are refused before it sees them:
  // out of range with an answer, of the wrong shape without one.
  const size_t before = calls.size();
  // Out of range: mday 128, hour 24, minute 60 and enable 2 are each answered with r -1 for timer
  // 3, without a hook call.
  const char* answered[] = {
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3,"mday":128,"hour":7,"min":30,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3,"mday":1,"hour":24,"min":30,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3,"mday":1,"hour":7,"min":60,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"UpdateTiming","mac":"0123456789ab","timeid":3,"mday":1,"hour":7,"min":30,"enable":2,"action":{"opt":[],"p":[]}})",
  };
  for (const char* r : answered)
    EXPECT_EQ(reply_of(r, 2, &app), R"({"t":"tres","r":-1,"timeid":3,"mac":"0123456789ab"})") << r;
  // Wrong types or shapes get no reply and -1. These are a fractional timer id, a string mday, an
  // action that is no object, a mac holding path characters and a delete without a timeid.
  const char* refused[] = {
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3.5,"mday":1,"hour":7,"min":30,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3,"mday":"1","hour":7,"min":30,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"AddTiming","mac":"0123456789ab","timeid":3,"mday":1,"hour":7,"min":30,"enable":1,"action":"on"})",
      R"({"t":"AddTiming","mac":"../../x","timeid":3,"mday":1,"hour":7,"min":30,"enable":1,"action":{"opt":[],"p":[]}})",
      R"({"t":"DeleteTiming","mac":"0123456789ab"})",
  };
  for (const char* r : refused) {
    int rc;
    EXPECT_FALSE(call(r, 2, &lan, &rc)) << r;
    EXPECT_EQ(rc, -1) << r;
  }
  // Neither group reached a hook or posted an event.
  EXPECT_EQ(calls.size(), before);
  EXPECT_TRUE(events().empty());

  // Without the timer list the request is still answered, with a failure.
  dispatcher::set_hooks({});
  // With no hooks at all, the add is still answered, with r -1, and a log line.
  cap.clear();
  EXPECT_EQ(reply_of(add1, 2, &app), R"({"t":"tres","r":-1,"timeid":1,"mac":"0123456789ab"})");
  EXPECT_TRUE(cap.contains("device timer list is not built yet"));
  events();
}

// ---- rooms ----

TEST_F(Handlers, RoomTableFromTheApp) {
  // No upRoomInfo is answered. An accepted list is posted once as ROOMINFO_HTTP, with the
  // resulting table as text.
  auto app = miniapp();
  // table is the text of the table posted, in the order the handler writes it.
  struct Case {
    const char* list;
    const char* table;  // the posted room list, or nullptr when refused
  } cases[] = {
      {R"([{"id":11,"sId":1,"name":"Kitchen"},{"id":12,"sId":2,"name":"Hall"}])",
       R"([{"id":11,"sId":1,"name":"Kitchen"},{"id":12,"sId":2,"name":"Hall"},{"id":0,"sId":0,"name":"全屋"}])"},
      // The whole home given: not added again; an incomplete entry skipped;
      // quotes and control characters never reach the table.
      {R"([{"id":0,"sId":0,"name":"All"},{"id":5,"name":"NoShort"},{"id":6,"sId":3,"name":"Ba\"th\n"}])",
       R"([{"id":0,"sId":0,"name":"All"},{"id":6,"sId":3,"name":"Bath"}])"},
      {R"([])", nullptr},
      {R"("rooms")", nullptr},
  };
  // Each list goes inside an upRoomInfo request. A refused list returns -1 and posts nothing.
  for (auto& c : cases) {
    int rc;
    call(std::string(R"({"t":"upRoomInfo","roomList":)") + c.list + "}", 2, &app, &rc);
    EXPECT_FALSE(req.rsp_size);
    auto ev = events();
    if (!c.table) {
      EXPECT_EQ(rc, -1) << c.list;
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 1u) << c.list;
    EXPECT_EQ(ev[0].event, KAVO_EVENT_ROOMINFO_HTTP);
    EXPECT_EQ(ev[0].what, c.table);
  }
  // The three log lines come from the empty list, the list that is no array, and the entry without
  // sId.
  EXPECT_TRUE(cap.contains("json_roomlist is null"));
  EXPECT_TRUE(cap.contains("roomlist_size less than 0"));
  EXPECT_TRUE(cap.contains("json_id or json_sid or json_name  is NULL"));
  // The second case's table is in place, so short id 3 resolves to room 6.
  EXPECT_EQ(product_get_roomId_form_rooomlist(3), 6u);
  // At most 200 rooms, and then no whole-home room.
  std::string many = R"({"t":"upRoomInfo","roomList":[)";
  // 250 rooms with short ids i % 256. The table keeps the first 200, so entry 199 is room 200.
  for (int i = 1; i <= 250; ++i) many += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"sId":)" +
                                        std::to_string(i % 256) + R"(,"name":"r)" + std::to_string(i) + "\"}";
  call(many + "]}", 2, &app);
  auto host = product_get_host_list();
  EXPECT_STREQ(host.roomlist[199].name, "r200");
  events();
}

TEST_F(Handlers, RoomListPushedPageByPage) {
  // "i" is the page number and "sum" the page count. A page is taken only when it is the next page
  // expected, and the reply gives the number of rooms it took.
  auto app = miniapp();
  // The reply to the last page: syncRoomListDone with the page count and the hub's identifier.
  const std::string done = std::string(R"({"t":"syncRoomListDone","sum":3,"mac":")") + kHub + "\"}";
  struct Step {
    const char* text;
    std::string reply;  // "<none>" for none
  } steps[] = {
      {R"({"t":"roomListPush","i":0,"sum":3,"roomList":[{"id":1,"sId":1,"name":"A"},{"sId":2,"name":"B"}]})",
       R"({"t":"roomListPushRes","i":0,"num":2,"sum":3})"},
      // Out of turn: nothing taken.
      {R"({"t":"roomListPush","i":2,"sum":3,"roomList":[{"sId":9,"name":"Z"}]})",
       R"({"t":"roomListPushRes","i":2,"num":0,"sum":3})"},
      {R"({"t":"roomListPush","i":1,"sum":3,"roomList":[{"sId":3,"name":"C"}]})",
       R"({"t":"roomListPushRes","i":1,"num":1,"sum":3})"},
      {R"({"t":"roomListPush","i":3,"sum":3,"roomList":[]})", "<none>"},
      {R"({"t":"roomListPush","i":"2","sum":3,"roomList":[]})", "<none>"},
      {R"({"t":"roomlistpush","i":2,"sum":3,"roomList":[]})", "<none>"},
      {R"({"t":"roomListPush","i":2,"sum":3,"roomList":[{"sId":4,"name":"D"}]})", done},
  };
  // The steps run in order on one table. Page 0 takes 2 rooms, page 2 out of turn takes none, and
  // page 1 takes 1. i 3 (not below sum 3), a string i and a lowercase type get no reply. Page 2 is
  // then taken and ends the sync.
  for (auto& st : steps) EXPECT_EQ(reply_of(st.text, 0, &app), st.reply) << st.text;
  EXPECT_TRUE(cap.contains("i:3 bigger than sum:3!"));
  EXPECT_TRUE(cap.contains("type illegal!"));
  EXPECT_TRUE(cap.contains("this package isn't roomListPush!"));
  // Only the finished table is posted, once, as ROOMLIST_PUBLISH. Rooms sent without an id get id
  // 0.
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, KAVO_EVENT_ROOMLIST_PUBLISH);
  EXPECT_EQ(ev[0].what, R"([{"id":1,"sId":1,"name":"A"},{"id":0,"sId":2,"name":"B"},{"id":0,"sId":3,"name":"C"},)"
                        R"({"id":0,"sId":4,"name":"D"}])");
  // Page 0 starts the table again; only the mini-app pushes.
  EXPECT_EQ(reply_of(R"({"t":"roomListPush","i":0,"sum":1,"roomList":[{"sId":7,"name":"Only"}]})", 0, &app),
            std::string(R"({"t":"syncRoomListDone","sum":1,"mac":")") + kHub + "\"}");
  // A one-page push from page 0 ends at once, and entry 1 is empty, so the four earlier rooms were
  // cleared.
  EXPECT_STREQ(product_get_host_list().roomlist[1].name, "");
  auto lan = add(kLan, "820101", DEV_TYPE_UDP);
  // A UDP device's push is not answered.
  EXPECT_EQ(reply_of(R"({"t":"roomListPush","i":0,"sum":1,"roomList":[]})", 0, &lan), "<none>");
  events();
}

// ---- the mini-app's device list ----

TEST_F(Handlers, DeviceListPushedPageByPage) {
  auto app = miniapp();
  // Known before the push, in room 4; the first page moves it to room 5.
  add("fc0000000001", "80101", DEV_TYPE_FASTCON, 4);  // known already, in room 4
  // Sets the registry's mini-app counters to 6 and 0 before the push, whose sum is 6 and which
  // starts at i 0.
  registry::set_minipro_counts(6, 0);
  // One devListPush page; pairMod and operType stay 0.
  auto page = [](int i, int sum, std::vector<std::string> items) {
    std::string t = R"({"t":"devListPush","pairMod":0,"operType":0,"i":)" + std::to_string(i) + R"(,"sum":)" +
                    std::to_string(sum) + R"(,"devList":[)";
    for (size_t k = 0; k < items.size(); ++k) t += (k ? "," : "") + items[k];
    return t + "]}";
  };
  // One device entry, with macId 7 and a 16-character key.
  auto dev = [](const char* mac, const char* mid, int room, const char* name = "Lamp") {
    return std::string(R"({"mac":")") + mac + R"(","macId":)" + "7" + R"(,"name":")" + name + R"(","roomId":)" +
           std::to_string(room) + R"(,"mid":")" + mid + R"(","hid":"h","key":"K0123456789abcde","ver":"1",)" +
           R"("vender":"v","devExt":"","devNoteName":"n"})";
  };
  // First page: two devices, one of them already known and moved to room 5.
  EXPECT_EQ(reply_of(page(0, 6, {dev("fc0000000001", "80101", 5), dev("fc0000000002", "80101", 5)}), 0, &app),
            R"({"t":"devListPushRes","i":0,"num":2})");
  // Here i counts devices already received, not pages: the first page took 2, so the next page
  // must start at 2.
  EXPECT_EQ(product_get_host_list().miniprocurCnt, 2u);
  // A page out of turn adds nothing.
  cap.clear();
  // A page starting at 4 when 2 were received is refused, and its device is not registered.
  EXPECT_EQ(reply_of(page(4, 6, {dev("0badbadbad00", "80101", 1)}), 0, &app), "<none>");
  EXPECT_TRUE(cap.contains("i value[4] is unequal to host_info->miniprocurCnt[2] !"));
  EXPECT_FALSE(registry::get("0badbadbad00"));
  // An identifier that cannot stand in a topic is skipped; a name is cleaned.
  EXPECT_EQ(reply_of(page(2, 6, {dev("ca/+#", "6001", 1), dev("ca0000000001", "6001", 1, "Fan\\\" 1"),
                                 dev("999999999999", "99999", 1)}),
                     0, &app),
            R"({"t":"devListPushRes","i":2,"num":3})");
  // The page at 2 reports num 3 for its three entries, although the first is skipped for topic
  // characters and the third is not registered, bringing the count to 5. The quote in the second
  // entry's name is removed.
  EXPECT_STREQ(registry::get("ca0000000001")->name, "Fan 1");
  EXPECT_EQ(registry::get("ca0000000001")->dev_type, DEV_TYPE_CAN);
  EXPECT_EQ(registry::get("ca0000000001")->f_register, SERVER_REGISTERED);
  // Model 99999 belongs to no family: the device is not registered but is announced as virtual on
  // devinfo.
  EXPECT_FALSE(registry::get("999999999999")) << "no family serves it";
  auto tops = topics();
  EXPECT_TRUE(has(tops, std::string("devinfo/") + kHome + "/999999999999")) << "announced as virtual";
  EXPECT_FALSE(has(tops, std::string("devinfo/") + kHome + "/ca/+#"));
  // The known device's move from room 4 to room 5 is published on /updateRoomId.
  EXPECT_TRUE(has(tops, "/updateRoomId")) << "a known device moved";
  // The last page ends the sync.
  EXPECT_EQ(reply_of(page(5, 6, {dev("fc0000000003", "80101", 2)}), 0, &app),
            std::string(R"({"t":"syncDone","mac":")") + kHub + "\"}");
  // The page at 5 takes one device, reaching 6, the sum, so the reply is syncDone.
  EXPECT_EQ(product_get_host_list().miniprocurCnt, 6u) << "kept for the repeated syncDone";
  EXPECT_EQ(reply_of(page(0, 6, {}), 0, &app), "<none>") << "a new push starts after the next bind";
  // The new devices are registered, the known one now has room 5, and miniApp remains the last
  // entry.
  std::vector<std::string> reg = registered();
  EXPECT_TRUE(has(reg, "fc0000000002") && has(reg, "ca0000000001"));
  EXPECT_EQ(registry::get("fc0000000001")->roomId, 5u);
  EXPECT_EQ(reg.back(), "miniApp") << "the mini-app stays last";

  // DEVINFO_PUBLISH is posted for each newly registered device in page order, then SYNC_DONE for
  // the mini-app. The known device and the virtual one post nothing.
  std::vector<std::pair<uint32_t, std::string>> ev;
  for (auto& e : events()) ev.push_back({e.event, e.what});
  EXPECT_EQ(ev, (std::vector<std::pair<uint32_t, std::string>>{{KAVO_EVENT_DEVINFO_PUBLISH, "fc0000000002"},
                                                               {KAVO_EVENT_DEVINFO_PUBLISH, "ca0000000001"},
                                                               {KAVO_EVENT_DEVINFO_PUBLISH, "fc0000000003"},
                                                               {KAVO_EVENT_SYNC_DONE, "miniApp"}}));
  // A room change, as it goes out (the mini-app bound again: a new push).
  publishes();
  // The counters are set again, and a one-page push moves fc0000000002 to room 8. The room update
  // lists just that device.
  registry::set_minipro_counts(1, 0);
  call(page(0, 1, {dev("fc0000000002", "80101", 8)}), 0, &app);
  bool room_update = false;
  for (auto& p : publishes())
    if (p.topic == "/updateRoomId") {
      EXPECT_EQ(p.plaintext(), R"({"t":"updateRoomId","list":[{"mac":"fc0000000002","roomId":8}]})");
      room_update = true;
    }
  EXPECT_TRUE(room_update);
  events();
  // Only the mini-app pushes its list.
  auto lan = add(kLan, "820101", DEV_TYPE_UDP);
  // A UDP device's push is refused; the log shows its type value.
  cap.clear();
  EXPECT_EQ(reply_of(page(0, 1, {}), 0, &lan), "<none>");
  EXPECT_TRUE(cap.contains("dev_type is err, -> 3"));
}

TEST_F(Handlers, AcknowledgementsOfTheHubsPushes) {
  auto app = miniapp();
  // One CAN device is registered, and two CAN devices are in the linking list that the persistent
  // sync goes through.
  add("ca0000000001", "6001", DEV_TYPE_CAN);
  product_linkinglist_candev_add("ca0000000001", "6001");
  product_linkinglist_candev_add("ca0000000002", "6001");
  std::vector<std::string> seen;
  dispatcher::Hooks h;
  // Hooks record each push as "kind mac index start" or "list mac reg index count type", and each
  // resend cancellation as "cancel".
  h.devonline_push = [&](const kavo_subdev_list_t& t, int index, int start) {
    seen.push_back(std::string("online ") + t.mac + " " + std::to_string(index) + " " + std::to_string(start));
  };
  h.checkres_push = [&](const kavo_subdev_list_t& t, int index, int start) {
    seen.push_back(std::string("check ") + t.mac + " " + std::to_string(index) + " " + std::to_string(start));
  };
  h.devlist_push = [&](const kavo_subdev_list_t& t, int reg, int index, kavo_subdev_info_list_t* list, int type) {
    seen.push_back(std::string("list ") + t.mac + " " + std::to_string(reg) + " " + std::to_string(index) + " " +
                   (list ? std::to_string(list->subdev_count) : "-") + " " + std::to_string(type));
    return 0;
  };
  h.miniapp_resend_cancel = [&] { seen.push_back("cancel"); };
  dispatcher::set_hooks(h);
  struct Step {
    const char* text;
    const char* reply;
    std::vector<std::string> seen;
  } steps[] = {
      {R"({"t":"DevOnlineRes","i":0,"num":100})", "<none>", {"online miniApp 100 0"}},
      {R"({"t":"DevOnlineRes","i":"0","num":100})", "<none>", {}},
      {R"({"t":"DevOnlineDone","sum":1})", "<none>", {"cancel"}},
      {R"({"t":"CheckResRes","i":100,"num":3})", "<none>", {"check miniApp 103 0"}},
      {R"({"t":"CheckResRes","i":-1,"num":3})", "<none>", {}},
      {R"({"t":"CheckResDone","sum":3})", "<none>", {"cancel"}},
      {R"({"t":"syncPersistent","oper":1,"type":1})",
       R"({"t":"syncPersistentAck","mac":"0242ac1100029055","sum":2})",
       {"list miniApp 0 0 2 1"}},
      {R"({"t":"devListPushRes","i":0,"num":1,"sum":2})", "<none>", {"list miniApp 0 1 2 1"}},
      // Never past the list's end.
      {R"({"t":"devListPushRes","i":1,"num":5,"sum":9})", "<none>", {"list miniApp 0 2 2 1"}},
      {R"({"t":"devListPushRes","i":1,"num":1,"sum":2})", "<none>", {"cancel"}},
      {R"({"t":"syncPersistent","oper":1,"type":3})",
       R"({"t":"syncPersistentAck","mac":"0242ac1100029055","sum":0})",
       {"list miniApp 1 0 - 3"}},
      {R"({"t":"syncPersistent","oper":1,"type":12})",
       R"({"t":"syncPersistentAck","mac":"0242ac1100029055","sum":0})",
       {}},
      {R"({"t":"syncPersistent","oper":0})", R"({"t":"syncPersistentAck","mac":"0242ac1100029055","sum":0})",
       {"cancel"}},
      {R"({"t":"syncPersistent","oper":2})", "<none>", {}},
  };
  // Only syncPersistent with oper 0 or 1 is answered, with the hub and the list's size. The next
  // index is i + num: 0+100, 100+3, then 0+1 for the device list. 1+5 = 6 is cut to the list's
  // size, 2. A string i or a negative i is ignored. i 1 with num 1 reaching sum 2 ends the sync
  // with a cancel. Type 3 pushes with reg 1 and no list, type 12 pushes nothing, and oper 2 is not
  // answered.
  for (auto& st : steps) {
    seen.clear();
    EXPECT_EQ(reply_of(st.text, 0, &app), st.reply) << st.text;
    EXPECT_EQ(seen, st.seen) << st.text;
  }
  // After the steps, the persistent sync type is DEV_TYPE_MAX and the linking list's synced index
  // is 2.
  EXPECT_EQ(product_get_host_list().t_syncPersistent, DEV_TYPE_MAX);
  EXPECT_EQ(product_get_host_list().list_can_linking->synced_index, 2u);
  EXPECT_TRUE(cap.contains("sync done!"));
  // The online push announced every device but the mini-app: no complaint.
  EXPECT_FALSE(cap.contains("devOnline push number failed!"));
  // DevOnlineDone sum 1 matched the one registered device besides the mini-app. sum 7 against that
  // count of 1 is logged as a failed push count.
  call(R"({"t":"DevOnlineDone","sum":7})", 0, &app);
  EXPECT_TRUE(cap.contains("devOnline push number failed!dev count is 1 ,push number is 7"));
  // One of the steps above published on opGateway/check.
  auto tops = topics();
  EXPECT_TRUE(has(tops, "opGateway/check"));
}

TEST_F(Handlers, UpDownRequestsGoToTheDevicesOnce) {
  // Two registered fastcon devices. The request also names one device with topic characters and
  // one that is not registered.
  auto app = miniapp();
  add("fc0000000001", "80101", DEV_TYPE_FASTCON);
  add("fc0000000002", "80101", DEV_TYPE_FASTCON);
  const char* text =
      R"({"t":"updownFlag","requestId":"r1","config":[{"sub":"fc0000000001","reqId":"a","oper":1},)"
      R"({"sub":"fc/+#","reqId":"b"},{"sub":"fc0000000002","reqId":7},{"sub":"fc0000000009","reqId":"c"}]})";
  // An unregistered device is answered 404 and nothing is sent for it.
  EXPECT_EQ(reply_of(text, 0, &app),
            R"({"t":"updownFlagRes","r":[{"mac":"fc0000000001","r":200,"reqId":"a"},)"
            R"({"mac":"fc0000000002","r":200,"reqId":7},{"mac":"fc0000000009","r":404,"reqId":"c"}]})");
  // Registered devices are answered 200 with their reqId kept as given, string or number, and the
  // unregistered one 404. The entry with topic characters is dropped without an answer. With no
  // resend hook the reply comes back directly, and the log says so.
  EXPECT_TRUE(cap.contains("mini-app resend is not built yet"));
  // Only the two registered devices get a request, each on /jsonRequest/<hub>/<device>.
  auto pubs = publishes();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].topic, std::string("/jsonRequest/") + kHub + "/fc0000000001");
  // Sealed with the device's key, as the receivers of "/jsonRequest" open it.
  EXPECT_EQ(pubs[0].open("DevKey0123456789"), R"({"sub":"fc0000000001","reqId":"a","oper":1})");
  // Besides the sealed config entry, the package carries i 2, the device as tcid and the hub as
  // cid.
  EXPECT_EQ(cJSON_GetObjectItem(pubs[0].pkg.get(), "i")->valueint, 2);
  EXPECT_EQ(s(pubs[0].pkg.get(), "tcid"), "fc0000000001");
  EXPECT_EQ(s(pubs[0].pkg.get(), "cid"), kHub);
  // The same request again is ignored; with the resend built the answer goes through it.
  EXPECT_EQ(reply_of(text, 0, &app), "<none>");
  // Repeating requestId r1 gives no reply and sends nothing.
  EXPECT_TRUE(publishes().empty());
  // With the retry hook set, the reply goes through it instead of back as rsp. An empty config
  // gives an empty result list.
  std::vector<std::string> sent;
  dispatcher::Hooks h;
  h.miniapp_retry_send = [&](const kavo_subdev_list_t& t, const std::string& s) { sent.push_back(std::string(t.mac) + " " + s); };
  dispatcher::set_hooks(h);
  EXPECT_EQ(reply_of(R"({"t":"updownFlag","requestId":"r2","config":[]})", 0, &app), "<none>");
  EXPECT_EQ(sent, std::vector<std::string>{R"(miniApp {"t":"updownFlagRes","r":[]})"});
}

// ---- the hub itself ----

TEST_F(Handlers, FirmwareUpdateOfTheHub) {
  // The OTA hook records each URL it is started with.
  std::vector<std::string> urls;
  dispatcher::Hooks h;
  h.ota_start = [&](const std::string& u) {
    urls.push_back(u);
    return 0;
  };
  dispatcher::set_hooks(h);
  auto app = miniapp();
  struct Case {
    std::string text;
    bool accepted;
    const char* log;
  } cases[] = {
      {std::string(R"({"t":"upgrade","url":"https://fw.example.com/img/v2.bin?x=1","mac":")") + kHub + "\"}", true,
       nullptr},
      {R"({"t":"upgrade","url":"https://fw.example.com/v2.bin","mac":"0242ac1100029099"})", false,
       "the target host isn't this machine"},
      {std::string(R"({"t":"upgrade","url":"http://x","mac":")") + kHub + "\"}", false, "upgrade url is illegal"},
      {std::string(R"({"t":"upgrade","url":"http://a/b;reboot","mac":")") + kHub + "\"}", false,
       "upgrade url is illegal"},
      {std::string(R"x({"t":"upgrade","url":"http://a/$(reboot)","mac":")x") + kHub + "\"}", false,
       "upgrade url is illegal"},
      {std::string(R"({"t":"upgrade","url":"file:///etc/shadow","mac":")") + kHub + "\"}", false,
       "upgrade url is illegal"},
      {std::string(R"({"t":"upgrade","mac":")") + kHub + "\"}", false, "upgrade packet have not 'url' or 'mac' key!"},
  };
  // An upgrade is accepted only when its mac is this hub and its URL passes the check. The request
  // itself is then the reply, and the hook gets the URL. Otherwise there is no reply and no hook
  // call, and the reason is logged; a bare short URL, shell characters and the file scheme are all
  // refused.
  for (auto& c : cases) {
    cap.clear();
    urls.clear();
    std::string r = reply_of(c.text, 2, &app);
    if (c.accepted) {
      EXPECT_EQ(r, c.text) << "the request itself is the answer";
      EXPECT_EQ(urls, std::vector<std::string>{"https://fw.example.com/img/v2.bin?x=1"});
    } else {
      EXPECT_EQ(r, "<none>") << c.text;
      EXPECT_TRUE(urls.empty());
      EXPECT_TRUE(cap.contains(c.log)) << c.text;
    }
  }
}

TEST_F(Handlers, BusConfigurationIsWrittenAndAnnounced) {
  auto app = miniapp();
  // The configure object is written verbatim to 485Com.config, announced on /host and answered
  // with 200.
  EXPECT_EQ(reply_of(R"({"t":"485Configure","configure":{"baud":9600,"parity":"N"}})", 0, &app),
            R"({"t":"485ConfigureAck","r":200})")
      << "answered directly while the resend is not built";
  EXPECT_EQ(root.read("/data/larovan/data/485Com.config"), R"({"baud":9600,"parity":"N"})");
  auto pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "/host");
  EXPECT_NE(pubs[0].plaintext().find(R"({"cols":["485Config"],"dat":["upgrade"]})"), std::string::npos);
  // A string configure and a 5000-character object are both refused with -1. The file keeps the
  // first config, and nothing is published.
  int rc;
  call(R"({"t":"485Configure","configure":"baud=9600"})", 0, &app, &rc);
  EXPECT_EQ(rc, -1);
  std::string big = R"({"t":"485Configure","configure":{"x":")" + std::string(5000, 'a') + "\"}}";
  call(big, 0, &app, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(root.read("/data/larovan/data/485Com.config"), R"({"baud":9600,"parity":"N"})");
  EXPECT_TRUE(publishes().empty());
}

TEST_F(Handlers, ActivationByTheMiniApp) {
  auto app = miniapp();
  // The resend hook collects replies as "mac text", and the idle hook counts its calls.
  std::vector<std::string> sent;
  int idle = 0;
  dispatcher::Hooks h;
  h.miniapp_retry_send = [&](const kavo_subdev_list_t& t, const std::string& s) { sent.push_back(std::string(t.mac) + " " + s); };
  h.ble_state_idle = [&] { ++idle; };
  dispatcher::set_hooks(h);
  // No mesh key yet: refused.
  ASSERT_EQ(product_get_Gnetkey(), "");
  // With no mesh key, activation is refused with -1 and a log line.
  int rc;
  call(R"({"t":"activation"})", 0, &app, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(cap.contains("Gnetkey not found!"));
  product_set_Gnetkey("gk123456");
  // The type is compared case-sensitively, so "ACTIVATION" is refused even with the key set.
  call(R"({"t":"ACTIVATION"})", 0, &app, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(cap.contains("t is ACTIVATION , which isn't activation!"));
  EXPECT_TRUE(sent.empty());
  // With the key set: rc 0 and no direct reply. The key goes out through the resend hook, and the
  // activation status becomes 2.
  call(R"({"t":"activation"})", 0, &app, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(req.rsp_size, 0u) << "sent through the resend";
  EXPECT_EQ(sent, std::vector<std::string>{R"(miniApp {"t":"activationRes","Gnetkey":"gk123456"})"});
  EXPECT_EQ(product_get_activation(), 2);

  // The mesh reports the pairing while matching: match done.
  product_set_match_status(3);
  // With match status 3, a push of 1 sends 200, sets match status 1 and activation 1, calls the
  // idle hook once and publishes "matching success".
  sent.clear();
  EXPECT_EQ(miniApp_activation_res_push(1), 0);
  EXPECT_EQ(sent, std::vector<std::string>{R"(miniApp {"t":"activationPush","r":200})"});
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(product_get_activation(), 1);
  EXPECT_EQ(idle, 1);
  auto pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_NE(pubs[0].plaintext().find(R"({"cols":["matching"],"dat":["success"]})"), std::string::npos);
  // Activated: no second activation; a failure is pushed as 500.
  call(R"({"t":"activation"})", 0, &app, &rc);
  // Once activated, a second activation is refused. A push of 0 sends 500 and does not call the
  // idle hook.
  EXPECT_EQ(rc, -1);
  sent.clear();
  miniApp_activation_res_push(0);
  EXPECT_EQ(sent, std::vector<std::string>{R"(miniApp {"t":"activationPush","r":500})"});
  EXPECT_EQ(idle, 1);
}

// Without the resend service the push still reaches the mini-app, once: it is
// its pending answer and goes out as "miniAppRes".
TEST_F(Handlers, ActivationPushGoesOutOnceWithoutTheResend) {
  // The mini-app is registered and earlier events discarded, so only the push's own event is
  // counted.
  miniapp();
  events();
  // Without hooks, the push posts MINIAPP_RES for the mini-app, and the 500 push text becomes the
  // mini-app record's data.
  EXPECT_EQ(miniApp_activation_res_push(0), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].event, uint32_t(KAVO_EVENT_MINIAPP_RES));
  EXPECT_EQ(ev[0].what, "miniApp");
  EXPECT_EQ(registry::get("miniApp")->data.str(), R"({"t":"activationPush","r":500})");
}

// ---- scenes ----

TEST_F(Handlers, SceneRequestsAreCheckedBeforeTheSceneService) {
  auto app = miniapp();
  auto lan = add(kLan, "820101", DEV_TYPE_UDP);
  // Each hook records the JSON it was handed, prefixed with which service got it.
  std::vector<std::string> handed;
  dispatcher::Hooks h;
  h.scene_single_push = [&](const cJSON* j) {
    handed.push_back("single " + json_print(j, false));
    return 0;
  };
  h.scene_check_exe = [&](const cJSON* j) {
    handed.push_back("check " + json_print(j, false));
    return 0;
  };
  h.switch_bind_push = [&](const cJSON* j) {
    handed.push_back("bind " + json_print(j, false));
    return 0;
  };
  dispatcher::set_hooks(h);
  // handed says whether exactly one service got the request; log is the refusal line, if one is
  // checked.
  struct Case {
    const char* text;
    kavo_subdev_list_t* dev;
    const char* reply;
    bool handed;
    const char* log;
  } cases[] = {
      {R"({"t":"sceneSinglepush","scene":{"a":1},"oper":0,"type":1,"requestId":"q1"})", &app,
       R"({"t":"sceneSinglepushRes","res":200})", true, nullptr},
      {R"({"t":"sceneSinglepush","scene":{},"oper":1,"type":0,"requestId":"q2","sceneid":4})", &app,
       R"({"t":"sceneSinglepushRes","res":200})", true, nullptr},
      {R"({"t":"sceneSinglepush","scene":{},"oper":0,"type":2,"requestId":"q3"})", &app, "<none>", false,
       "scene_type is error"},
      {R"({"t":"sceneSinglepush","scene":{},"oper":3,"type":0,"requestId":"q3"})", &app, "<none>", false,
       "oper value is error"},
      {R"({"t":"sceneSinglepush","scene":{},"oper":0,"type":0})", &app, "<none>", false,
       "@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL"},
      {R"({"t":"sceneSinglepush","scene":{},"oper":0,"type":0,"requestId":"q3"})", &lan, "<none>", false, nullptr},
      {R"({"t":"CheckSceneExe","reqId":"c1","sceneId":9})", &app, "<none>", true, nullptr},
      {R"({"t":"CheckSceneExe","reqId":"c1"})", &app, "<none>", false, "json_reqid or json_sceneid is null"},
      {R"({"t":"switchBindPush","type":1,"requestId":"b1","isWaitReq":0,"config":[{"type":"bind","reqId":"x","subMac":"0123456789ab"}]})",
       &lan, "<none>", true, nullptr},
      {R"({"t":"switchBindPush","type":1,"requestId":"b1","isWaitReq":0,"config":[]})", &lan, "<none>", false,
       "json_config format is error"},
      // "type" and "subMac" make a topic: no level separators or wildcards.
      {R"({"t":"switchBindPush","type":1,"requestId":"b1","isWaitReq":0,"config":[{"type":"bind/#","reqId":"x","subMac":"0123456789ab"}]})",
       &lan, "<none>", false, "type valuestring of switchbindpush is failed format"},
      {R"({"t":"switchBindPush","type":1,"requestId":"b1","isWaitReq":0,"config":[{"type":"bind","reqId":"x","subMac":"ab/+"}]})",
       &lan, "<none>", false, "subMac or reqId of switchbindpush is failed format"},
      {R"({"t":"switchBindPush","type":1,"config":[]})", &lan, "<none>", false,
       "type  or config or json_reqId or  json_reqflag of switchbindpush is null"},
  };
  // Each case checks the reply and whether exactly one hook received the request; a hook's JSON
  // must contain the whole request, printed compactly. sceneSinglepush is taken from the mini-app
  // only, with type 0 or 1, oper 0 or 1 and a requestId. CheckSceneExe and switchBindPush are
  // never answered.
  for (auto& c : cases) {
    cap.clear();
    handed.clear();
    EXPECT_EQ(reply_of(c.text, 0, c.dev), c.reply) << c.text;
    EXPECT_EQ(handed.size(), c.handed ? 1u : 0u) << c.text;
    if (c.handed) {
      JsonPtr in(cJSON_Parse(c.text));
      EXPECT_NE(handed[0].find(json_print(in.get(), false)), std::string::npos);
    }
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.text;
    }
  }
  // Without hooks, a valid sceneSinglepush is still answered 200, and the log says the service is
  // absent.
  dispatcher::set_hooks({});
  cap.clear();
  EXPECT_EQ(reply_of(R"({"t":"sceneSinglepush","scene":{},"oper":0,"type":1,"requestId":"q9"})", 0, &app),
            R"({"t":"sceneSinglepushRes","res":200})");
  EXPECT_TRUE(cap.contains("scene service is not built yet"));
}

// ---- provisioning ----

TEST_F(Handlers, BindAndLineDevicesForThePhone) {
  // The hub's own record, with no model, makes the provisioning requests.
  auto hub = device(kHub, "", DEV_TYPE_HOST);
  // One CAN and one 485 device in the linking lists give subCnt 2 in the bind reply.
  product_linkinglist_candev_add("ca0000000001", "6001");
  product_linkinglist_485dev_add("d40000000001", "6400");
  EXPECT_EQ(reply_of(R"({"t":"bind"})", 2, &hub),
            std::string(R"({"t":"blekey","key":")") + kRandom + R"(","mac":")" + kHub +
                R"(","IsCP":1,"subCnt":2,"Gnet":2})");
  // The bind reply carries the random key and is sealed with the default key.
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
  // subBDev lists the entries from index i as "mac|mid" joined by "#", and the reply's i is always
  // 0. i 1 skips the first entry, and a negative i gets no reply.
  EXPECT_EQ(reply_of(R"({"t":"subBDev","i":0})", 2, &hub),
            R"({"t":"subBList","i":0,"list":"ca0000000001|6001#d40000000001|6400"})");
  EXPECT_EQ(reply_of(R"({"t":"subBDev","i":1})", 2, &hub), R"({"t":"subBList","i":0,"list":"d40000000001|6400"})");
  EXPECT_EQ(reply_of(R"({"t":"subBDev","i":-1})", 2, &hub), "<none>");
  cap.clear();
  // bleCheck is only logged, never answered.
  EXPECT_EQ(reply_of(R"({"t":"bleCheck","n":1})", 2, &hub), "<none>");
  EXPECT_TRUE(cap.contains(R"(ble check: {"t":"bleCheck","n":1})"));
}

TEST_F(Handlers, NetworkGroupAndWifiFromThePhone) {
  auto hub = device(kHub, "", DEV_TYPE_HOST);
  // Hooks record in call order: the mesh key, the Wi-Fi credentials, then the confirmation.
  std::vector<std::string> calls;
  dispatcher::Hooks h;
  h.radio_set_key = [&](const std::string& k) {
    calls.push_back("key " + k);
    return 0;
  };
  h.wifi_connect = [&](const std::string& ssid, const std::string& psw) {
    calls.push_back("wifi [" + ssid + "] [" + psw + "]");
    return 0;
  };
  h.wifi_connect_confirm = [&] { calls.push_back("confirm"); };
  dispatcher::set_hooks(h);
  // Credentials are kept exactly as given, whatever they hold; nothing runs them.
  const std::string ssid = R"(Home'; reboot; echo ")";
  // The text is passed verbatim, quotes and backslash included, so the recorded calls and stored
  // values must match it exactly.
  const std::string psw = R"($(reboot) `id` \"x)";
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "GnetDev");
  cJSON_AddNumberToObject(j.get(), "GnetID", 77);
  cJSON_AddStringToObject(j.get(), "GnetKey", "a1b2c3d4");
  cJSON_AddNumberToObject(j.get(), "BleinfoSend", 1);
  cJSON_AddStringToObject(j.get(), "ssid", ssid.c_str());
  cJSON_AddStringToObject(j.get(), "psw", psw.c_str());
  cJSON_AddStringToObject(j.get(), "host", "dist.example.com");
  // GnetOK echoes the group id with the hub's identifier, model and version. The hooks run key,
  // Wi-Fi, then confirm. The credentials, key, id and host are stored, and the port 1812 is set
  // although the request gives none.
  EXPECT_EQ(reply_of(json_print(j.get(), false), 2, &hub),
            std::string(R"({"t":"GnetOK","GNetID":77,"mac":")") + kHub + R"(","mid":"70502","ver":"V3.2.MF"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"key a1b2c3d4", "wifi [" + ssid + "] [" + psw + "]", "confirm"}));
  EXPECT_EQ(product_get_ssid(), ssid);
  EXPECT_EQ(product_get_wifiPsw(), psw);
  EXPECT_EQ(product_get_Gnetkey(), "a1b2c3d4");
  EXPECT_EQ(product_get_GnetID(), 77);
  EXPECT_EQ(product_get_dis_host(), "dist.example.com");
  EXPECT_EQ(product_get_dis_port(), 1812);
  EXPECT_TRUE(cap.contains("init fastcon key...."));
  // No command the code ran contains the text of the credentials' embedded command.
  for (auto& c : run.fake.commands()) EXPECT_EQ(c.find("reboot"), std::string::npos) << c;
  // The stored file holds them as JSON strings.
  JsonPtr params(cJSON_Parse(root.read("/data/larovan/data/kavo_params.json").c_str()));
  // The parameter file holds the SSID as a JSON string that parses back to the same text.
  EXPECT_EQ(s(params.get(), "ssid"), ssid);

  // A host that is no host name or address, a long SSID or a bad key: nothing stored.
  struct Refusal {
    // Each refusal copies the accepted request, replaces one field and sets GnetID 5. GnetID
    // staying 77 and the host staying unchanged show nothing was stored; there is also no reply
    // and no hook call.
    const char* field;
    const char* value;
    const char* log;
  } refusals[] = {
      {"host", "evil.com;reboot", "GnetDev host is not a host name or address!"},
      {"host", "$(reboot)", "GnetDev host is not a host name or address!"},
      {"host", "a-very-long-host-name.example.com", "GnetDev host is not a host name or address!"},
      {"ssid", "0123456789012345678901234567890123", "GnetDev ssid or psw is too long!"},
      {"GnetKey", "k;reboot", "GnetKey is illegal"},
      {"GnetKey", "123456789", "GnetKey is illegal"},
      {"GnetKey", "a1b2-c3d", "GnetKey is illegal"},
  };
  for (auto& r : refusals) {
    cap.clear();
    calls.clear();
    JsonPtr bad(cJSON_Duplicate(j.get(), 1));
    cJSON_ReplaceItemInObject(bad.get(), r.field, cJSON_CreateString(r.value));
    cJSON_ReplaceItemInObject(bad.get(), "GnetID", cJSON_CreateNumber(5));
    EXPECT_EQ(reply_of(json_print(bad.get(), false), 2, &hub), "<none>") << r.value;
    EXPECT_TRUE(cap.contains(r.log)) << r.value;
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(product_get_GnetID(), 77) << r.value;
    EXPECT_EQ(product_get_dis_host(), "dist.example.com");
  }
  // Without Wi-Fi credentials (a cable) only the group is set.
  calls.clear();
  // Without ssid and psw only the key hook runs, and the new group id 78 is stored.
  reply_of(R"({"t":"GnetDev","GnetID":78,"GnetKey":"b1b2c3d4"})", 2, &hub);
  EXPECT_EQ(calls, std::vector<std::string>{"key b1b2c3d4"});
  EXPECT_EQ(product_get_GnetID(), 78);
}

TEST_F(Handlers, HomeBindOfTheHub) {
  auto hub = device(kHub, "", DEV_TYPE_HOST);
  // reply is the exact text expected; mac is what product_get_mac_str returns afterwards.
  struct Case {
    const char* text;
    const char* reply;  // with %s for the random key where it answers
    const char* mac;    // the home MAC afterwards
  } cases[] = {
      // First registration: the MAC text from the home id, the random key.
      {R"({"t":"homeBind","homeId":4321,"homeMac":"","homeKey":""})",
       R"({"t":"homeBindOk","homeMac":"001AB60400004321","homeKey":"URdDDzrNUgzq2mCk","homeMid":"70502_01"})",
       "001AB60400004321"},
      {R"({"t":"homeBind","homeId":"12345678","homeMac":"","homeKey":"Abcdefghijklmnop"})",
       R"({"t":"homeBindOk","homeMac":"001AB60412345678","homeKey":"URdDDzrNUgzq2mCk","homeMid":"70502_01"})",
       "001AB60412345678"},
      {R"({"t":"homeBind","homeId":9,"homeMac":"9f8e7d6c5b4a3928","homeKey":"Abcdefghijklmnop"})",
       R"({"t":"homeBindOk","homeMac":"9f8e7d6c5b4a3928","homeKey":"Abcdefghijklmnop","homeMid":"70502_01"})",
       "9f8e7d6c5b4a3928"},
      // Values that would reach topics and files: refused, nothing changed.
      {R"({"t":"homeBind","homeId":9,"homeMac":"9f8e/#+c5b4a3928","homeKey":"Abcdefghijklmnop"})",
       R"({"t":"homeBindOk","r":500})", "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":9,"homeMac":"../../etc/passw","homeKey":"Abcdefghijklmnop"})",
       R"({"t":"homeBindOk","r":500})", "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":9,"homeMac":"9f8e7d6c5b4a39281","homeKey":"Abcdefghijklmnop"})",
       R"({"t":"homeBindOk","r":500})", "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":123456789,"homeMac":"","homeKey":""})", R"({"t":"homeBindOk","r":500})",
       "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":-1,"homeMac":"","homeKey":""})", R"({"t":"homeBindOk","r":500})",
       "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":"12/#","homeMac":"","homeKey":""})", R"({"t":"homeBindOk","r":500})",
       "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":1.5,"homeMac":"","homeKey":""})", R"({"t":"homeBindOk","r":500})",
       "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":9,"homeMac":"9f8e7d6c5b4a3928","homeKey":"short"})",
       R"({"t":"homeBindOk","r":500})", "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":9,"homeMac":""})", "<none>", "9f8e7d6c5b4a3928"},
      {R"({"t":"homeBind","homeId":9,"homeMac":"","homeKey":"","domain":"a.com;reboot"})",
       R"({"t":"homeBindOk","r":500})", "9f8e7d6c5b4a3928"},
  };
  // Cases run in order on one state, each reply sealed with the random key. An empty homeMac
  // builds the MAC from the fixed prefix and homeId padded to 8 digits, so 4321 gives ...00004321,
  // and a string id is accepted. Such a reply returns the random key even when homeKey is given. A
  // given MAC and key are both kept. Refusals answer r 500 and leave the MAC; no homeKey gets no
  // reply.
  for (auto& c : cases) {
    EXPECT_EQ(reply_of(c.text, 2, &hub), c.reply) << c.text;
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    EXPECT_EQ(product_get_mac_str(), c.mac) << c.text;
  }
  // The home key and id of the third case are still in place after the refusals.
  EXPECT_EQ(product_get_home_key(), "Abcdefghijklmnop");
  EXPECT_EQ(product_get_homeId(), 9);
  EXPECT_TRUE(cap.contains("it's not first host refister"));
  EXPECT_TRUE(cap.contains("first host register"));
  // Earlier messages are drained, so the announcement below is the only one.
  publishes();
  // The API domain is kept and announced; "isActive" sets the active status.
  reply_of(R"({"t":"homeBind","homeId":9,"homeMac":"","homeKey":"","domain":"api.example.com","isActive":1})", 2,
           &hub);
  // The domain is stored and announced on /parameter, and "isActive" 1 sets the active status. The
  // empty homeMac rebuilds the MAC from id 9 as ...00000009 in the parameter file.
  EXPECT_EQ(product_get_APIDomain(), "api.example.com");
  EXPECT_EQ(product_get_active_status(), 1);
  auto pubs = publishes();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "/parameter");
  EXPECT_NE(pubs[0].plaintext().find(R"({"cols":["domain"],"dat":["api.example.com"]})"), std::string::npos);
  JsonPtr params(cJSON_Parse(root.read("/data/larovan/data/kavo_params.json").c_str()));
  EXPECT_EQ(s(params.get(), "homeMac"), "001AB60400000009");
}
