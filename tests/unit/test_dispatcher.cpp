// The dispatcher: table lookup without case, key levels, and the binding,
// heartbeat, login, status, connect, configuration and line-list handlers.
#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/dispatcher.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Hub identity written to the MAC file in SetUp; the UBindok, status and connect replies must echo
// this exact string as the hub's "mac".
const char* kHub = "0242ac1100029055";

// Each test starts with identity, registry and dispatcher tables reset, files under a scratch root
// and canned command output. TearDown undoes hooks and tables, so a handler swapped in or a device
// added by one test is gone before the next one.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is cleared before anything is written, so setup below starts from nothing left by an
    // earlier test.
    identity::reset();
    registry::reset();
    dispatcher::reset_tables();
    // Info level, so the log lines the tests look for through cap.contains can be captured;
    // TearDown lowers it to WARN again.
    kavo_log_level_set(KAVO_LOG_INFO);
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json",
               R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk","mqttUser":"u1","mqttPsw":"p1","redisPsw":"r1"})");
    // Model table used by the tests: 820101 and 820301 serve as LAN device models, 70601 as a
    // central controller and 6001 for line devices. A mid missing here, such as 999999, gets no
    // device type.
    root.write("/data/larovan/data/mid_config.json",
               R"({"820101":{"type_value":3,"class_value":3},"820301":{"type_value":3},"70601":{"type_value":6},)"
               R"("6001":{"type_value":1}})");
    // Canned answers for commands containing these words; the date line is what the utm reply
    // returns as "time".
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    run.fake.on("date", "2026-12-12 10:00:00\n");
    // Routes each host key recorded by identity into registry::host_init.
    identity::set_host_record_hook([](const std::string& k) { registry::host_init(k.c_str()); });
    kavo_dev_info_t d = identity::defaults();
    // The home key set below comes back as "key" in the mini app's bind reply.
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_home_key("HomeKey123456789");
    product_set_mac_str("a1b2c3d4e5f6");
    // Loads the mid_config.json written above, so it must come after that write.
    ASSERT_EQ(kavo_mid_config_init(), 0);
  }
  // Restored in reverse, with the model table refreshed last.
  void TearDown() override {
    kavo_log_level_set(KAVO_LOG_WARN);
    identity::set_host_record_hook(nullptr);
    dispatcher::set_hooks({});
    dispatcher::reset_tables();
    registry::reset();
    identity::reset();
    kavo_mid_config_refresh();
  }
  // Dispatches a request text as a device would send it.
  JsonPtr call(const std::string& text, int key, kavo_subdev_list_t* dev, int* rc = nullptr,
               const std::string& cid = "") {
    // A fresh request each time, so rsp_size and rsp_data from a previous call cannot pass for
    // this call's reply; tests read req afterwards for rsp_key and raw rsp_data.
    req = request_data_t{};
    req.req_data = text;
    // The sender id defaults to the device's own mac; passing another cid simulates a packet whose
    // cid does not match its sender.
    req.cid = cid.empty() ? dev->mac : cid;
    int r = request_handle(&req, key, dev);
    if (rc) *rc = r;
    // Null when the handler set no reply (rsp_size 0), which tests assert with EXPECT_FALSE; a
    // reply that is not JSON would also give null.
    return JsonPtr(req.rsp_size ? cJSON_Parse(req.rsp_data.c_str()) : nullptr);
  }
  // snprintf truncates to each field's size and always ends with a NUL.
  static kavo_subdev_list_t device(const char* mac, const char* mid = "", dev_type_t t = DEV_TYPE_NONE) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", mac);
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    d.dev_type = t;
    return d;
  }
  request_data_t req;
  test::ScratchRoot root;
  test::ScopedRunner run;
  test::LogCapture cap;
};

std::string s(const cJSON* j, const char* k) {
  const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, k));
  return v ? v : "<none>";
}
// cJSON_GetNumberValue gives NaN for a missing or non-number member, and NaN never equals an
// expected number.
double n(const cJSON* j, const char* k) { return cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(j, k)); }

}  // namespace

// "Utm" and "utm" both succeed at key type 0, so lookup ignores case, yet "UTM" at key type 1 and
// status at key type 1 fail: each entry also checks the key type it arrived under.
TEST_F(Dispatcher, TableLookupAndKeyLevels) {
  auto dev = device("0123456789ab");
  struct Case {
    const char* text;
    int key;
    int rc;
  } cases[] = {
      {R"({"t":"Utm"})", 0, 0},       {R"({"t":"utm"})", 0, 0},          {R"({"t":"UTM"})", 1, -1},
      {R"({"t":"status","cols":["ver"]})", 1, -1},                        {R"({"t":"nosuch"})", 0, -1},
      {R"({"t":"binStatus"})", 0, -1} /* in the table, built elsewhere */, {"not json", 0, -1},
      {R"({"x":1})", 0, -1},
      // A key type that names no key lifts nothing.
      {R"({"t":"Utm"})", -1, -1},     {R"({"t":"Utm"})", 3, -1},
  };
  // rc is always set, because call is given a place to store it.
  for (auto& c : cases) {
    int rc;
    call(c.text, c.key, &dev, &rc);
    EXPECT_EQ(rc, c.rc) << c.text << " key " << c.key;
  }
  // A packet without "t" is logged with its whole text.
  EXPECT_TRUE(cap.contains("packet have not 't' key! string -> {\"x\":1}"));
  auto utm = call(R"({"t":"utm"})", 0, &dev);
  EXPECT_EQ(s(utm.get(), "t"), "resUtm");
  EXPECT_EQ(s(utm.get(), "time"), "2026-12-12 10:00:00");

  // Replacing and adding entries; 64 at most.
  auto mine = [](cJSON*, request_data_t* r, kavo_subdev_list_t*) {
    dispatcher::reply(r, "{\"t\":\"mine\"}", AES_KEY_TYPE_DEFAULT);
    return 0;
  };
  // Registering under "BINSTATUS" replaces the existing binStatus entry instead of adding one, and
  // afterwards it answers at key type 2.
  EXPECT_EQ(request_set_handle("BINSTATUS", mine), 0);
  EXPECT_EQ(s(call(R"({"t":"binStatus"})", 2, &dev).get(), "t"), "mine");
  int added = 0;
  while (request_set_handle(("extra" + std::to_string(added)).c_str(), mine) == 0) ++added;
  // With 43 entries already in the table and room for 64, exactly 21 extras fit; the 22nd is
  // refused and "full" is logged.
  EXPECT_EQ(added, 64 - 43);
  EXPECT_TRUE(cap.contains("Mlink handles list is full"));
  // A null name and a null request are both rejected with -2, distinct from the -1 of a failed
  // lookup.
  EXPECT_EQ(request_set_handle(nullptr, mine), -2);
  EXPECT_EQ(request_handle(nullptr, 0, &dev), -2);

  // Send words.
  request_data_t send;
  send.data_type = DATA_TYPE_ONLY_SEND;
  send.req_data = "SCAN";
  ASSERT_EQ(request_handle(&send, 2, nullptr), 0);
  EXPECT_EQ(send.rsp_data, R"({"t":"scan","allRange":1})");
  EXPECT_EQ(send.rsp_key, AES_KEY_TYPE_DEFAULT);
  // The same send word on a second call gives allRange 0 instead of 1.
  request_handle(&send, 2, nullptr);
  EXPECT_EQ(send.rsp_data, R"({"t":"scan","allRange":0})");
  send.req_data = "binCmd";
  EXPECT_EQ(request_handle(&send, 2, nullptr), -1) << "built by a later part";
}

// A LAN device binds under key type 1, is stored, and gets the hub's description sealed under the
// random key.
TEST_F(Dispatcher, UBindRegistersALanDevice) {
  auto dev = device("0123456789ab");
  int rc;
  auto r = call(R"({"t":"UBind","mid":"820101","ver":"1.0","devkey":"DevKey0123456789","hid":"h1","GnetID":70000})",
                1, &dev, &rc);
  ASSERT_EQ(rc, 0) << cap.text();
  ASSERT_TRUE(r);
  EXPECT_EQ(json_print(r.get(), false),
            std::string(R"({"t":"UBindok","mac":")") + kHub +
                R"(","mid":"70502_01","ver":"V3.2.MF","hid":"517204093318+QRM52K7V1.108.img","roomId":0,"udpVer":1})");
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
  auto stored = registry::copy_of("0123456789ab");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->dev_type, DEV_TYPE_UDP);
  EXPECT_STREQ(stored->key, "DevKey0123456789");
  // GnetID is masked to 16 bits: 70000 & 0xFFFF = 4464.
  EXPECT_EQ(stored->macId, 70000 & 0xFFFF);
  EXPECT_EQ(stored->online, 1);

  // An unknown model has no family: refused.
  auto other = device("0123456789ac");
  call(R"({"t":"UBind","mid":"999999"})", 1, &other, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(cap.contains("device type is none,ignore"));
  EXPECT_FALSE(registry::copy_of("0123456789ac"));
}

// A device marked SERVER_RELEASE that binds again is treated by whether its key changed.
TEST_F(Dispatcher, UBindOfAReleasedDevice) {
  auto d = device("0123456789ab", "820101", DEV_TYPE_UDP);
  snprintf(d.key, sizeof d.key, "%s", "DevKey0123456789");
  d.f_register = SERVER_RELEASE;
  d.macId = 5;
  product_add_subdev_to_host(&d);
  std::vector<std::string> resets;
  dispatcher::Hooks h;
  // Records each device passed to the udp_reset hook.
  h.udp_reset = [&](const kavo_subdev_list_t& x) { resets.push_back(x.mac); };
  dispatcher::set_hooks(h);
  // Same key: reset, no reply.
  auto r = call(R"({"t":"UBind","devkey":"DevKey0123456789"})", 1, &d);
  EXPECT_FALSE(r);
  EXPECT_EQ(resets, std::vector<std::string>{"0123456789ab"});
  // Another key: unregistered, id dropped, then registered anew.
  r = call(R"({"t":"UBind","mid":"820101","devkey":"NewKey0123456789"})", 1, &d);
  ASSERT_TRUE(r);
  EXPECT_TRUE(cap.contains("key unpaired,0123456789ab devices change to unregister!"));
  auto stored = registry::copy_of("0123456789ab");
  EXPECT_EQ(stored->macId, -1);
  EXPECT_EQ(stored->f_register, SERVER_UNREGISTER);
}

// A device reset in the field binds again with a new key (and maybe a new
// model, firmware and short id): the registry must follow, or the hub keeps
// answering under a key the device no longer has.
TEST_F(Dispatcher, ReBindStoresTheNewValues) {
  struct Case {
    const char* what;
    const char* mac;
    const char* mid;
    const char* new_mid;
    bool marks_online;
  } cases[] = {
      {"LAN device", "0123456789ab", "820101", "820301", true},
      {"central controller", "0123456789cc", "70601", "70601", false},
  };
  for (auto& c : cases) {
    auto dev = device(c.mac);
    int rc;
    call(std::string(R"({"t":"UBind","mid":")") + c.mid + R"(","ver":"1.0","devkey":"OldKey0123456789","GnetID":5})",
         1, &dev, &rc);
    ASSERT_EQ(rc, 0) << c.what << cap.text();
    // online is cleared and hb_ticks set to a marker, so the test can tell whether the rebind
    // stamps a new time and sets online again.
    registry::update(c.mac, [](kavo_subdev_list_t& r) {
      r.online = 0;
      r.hb_ticks = 4242;
    });
    // The request task hands the handler a copy of the stored record.
    auto copy = *registry::copy_of(c.mac);
    // Read before the call, giving a lower bound for the stamp.
    const unsigned long before = (unsigned long)kavo_get_ticks();
    auto r = call(std::string(R"({"t":"UBind","mid":")") + c.new_mid +
                      R"(","ver":"2.0","devkey":"NewKey0123456789","GnetID":6})",
                  1, &copy, &rc);
    ASSERT_EQ(rc, 0) << c.what << cap.text();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_RANDOM);
    // The handler updates the copy it was given as well as the registry.
    EXPECT_STREQ(copy.key, "NewKey0123456789") << c.what << ": the reply is sealed with this key";
    auto stored = registry::copy_of(c.mac);
    EXPECT_STREQ(stored->key, "NewKey0123456789") << c.what;
    EXPECT_STREQ(stored->mid, c.new_mid) << c.what;
    EXPECT_STREQ(stored->ver, "2.0") << c.what;
    EXPECT_EQ(stored->macId, 6) << c.what;
    // Stamped during the call: a clock tick (10 ms) may pass before it returns.
    EXPECT_GE(stored->hb_ticks, before) << c.what;
    EXPECT_LE(stored->hb_ticks, (unsigned long)kavo_get_ticks()) << c.what;
    // Only the LAN device is marked online by a rebind; the 70601 controller keeps online at 0.
    EXPECT_EQ(stored->online, c.marks_online ? 1 : 0) << c.what;
  }
}

// The mini app binds under the default key and gets the home key, Gnetkey and the GnetID list
// back. The devCnt it sends, 4, is stored as miniproCnt, while the reply's devCnt is 0.
TEST_F(Dispatcher, UBindOfTheMiniApp) {
  product_set_Gnetkey("gk123456");
  product_set_GnetID(9);
  auto mini = device("miniApp");
  auto r = call(R"({"t":"UBind","devCnt":4,"idSync":1})", 1, &mini);
  ASSERT_TRUE(r);
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
  EXPECT_EQ(s(r.get(), "key"), "HomeKey123456789");
  EXPECT_EQ(s(r.get(), "Gnetkey"), "gk123456");
  EXPECT_EQ(n(r.get(), "devCnt"), 0);
  EXPECT_EQ(json_print(cJSON_GetObjectItem(r.get(), "fIdList"), false), "[9]");
  EXPECT_EQ(n(r.get(), "mappVer"), 2);
  EXPECT_FALSE(cJSON_GetObjectItem(r.get(), "roomId"));
  EXPECT_EQ(product_get_host_list().miniproCnt, 4u);
  EXPECT_EQ(registry::copy_of("miniApp")->dev_type, DEV_TYPE_MINIPRO);
}

// A heartbeat stores RSSI and replies hbok. The status check hook fires because the device has no
// status data yet.
TEST_F(Dispatcher, Heartbeat) {
  auto d = device("0123456789ab", "820101", DEV_TYPE_UDP);
  product_add_subdev_to_host(&d);
  std::vector<std::string> checks;
  dispatcher::Hooks h;
  h.udp_status_check = [&](const kavo_subdev_list_t& x) { checks.push_back(x.mac); };
  dispatcher::set_hooks(h);
  auto r = call(R"({"t":"hb","RSSI":-61})", 1, &d);
  ASSERT_TRUE(r);
  EXPECT_EQ(req.rsp_data, R"({"t":"hbok"})");
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
  EXPECT_EQ(registry::copy_of("0123456789ab")->RSSI, -61);
  EXPECT_EQ(checks.size(), 1u) << "no status yet: ask for one";
  // A cid that differs from the device's mac gets no reply and is logged.
  EXPECT_FALSE(call(R"({"t":"hb"})", 1, &d, nullptr, "ffffffffffff"));
  EXPECT_TRUE(cap.contains("hb packet cid is err!"));
  auto unbound = device("0123456789ac");
  // A device absent from the registry gets no heartbeat reply and is told to rebind in the log.
  EXPECT_FALSE(call(R"({"t":"hb"})", 1, &unbound));
  EXPECT_TRUE(cap.contains("'0123456789ac' device may not be bound. It Rebinding required."));
}

// Known login names are answered while unknown ones such as "other" are dropped with r 406. The
// GnetID handed out, 2, is also stored as the device's macId.
TEST_F(Dispatcher, LoginInfo) {
  auto d = device("0123456789ab", "820101", DEV_TYPE_UDP);
  d.f_register = SERVER_REGISTERED;
  d.macId = 0;
  product_add_subdev_to_host(&d);
  auto r = call(R"({"t":"getLoginInfo","loginInfo":["mqttUser","mqttPsw","redisPsw","mqttPort","GnetID","other"]})",
                0, &d);
  ASSERT_TRUE(r);
  EXPECT_EQ(n(r.get(), "r"), 406);
  EXPECT_EQ(json_print(cJSON_GetObjectItem(r.get(), "loginInfo"), false),
            R"({"mqttUser":"u1","mqttPsw":"p1","redisPsw":"r1","mqttPort":1883,"GnetID":2})");
  EXPECT_EQ(registry::copy_of("0123456789ab")->macId, 2);
  // No loginInfo list gives 500; an unknown device gives 404.
  EXPECT_EQ(n(call(R"({"t":"getLoginInfo"})", 0, &d).get(), "r"), 500);
  auto stranger = device("0123456789ac");
  EXPECT_EQ(n(call(R"({"t":"getLoginInfo","loginInfo":[]})", 0, &stranger).get(), "r"), 404);
}

// A status request without "list" reports the hub. Unknown columns are dropped and logged, and
// rssi here comes from the requesting device's record (-50).
TEST_F(Dispatcher, StatusOfTheHubAndOfDevices) {
  auto d = device("0123456789ab", "820101", DEV_TYPE_UDP);
  d.RSSI = -50;
  product_add_subdev_to_host(&d);
  registry::update("0123456789ab", [](kavo_subdev_list_t& r) {
    r.data = std::string(R"({"cols":["power","level"],"dat":[1,40]})");
  });
  auto r = call(R"({"t":"status","cols":["ver","mid","rssi","bogus"]})", 0, &d);
  ASSERT_TRUE(r);
  EXPECT_EQ(json_print(r.get(), false),
            std::string(R"({"mac":")") + kHub +
                R"(","cols":["ver","mid","rssi"],"dat":["V3.2.MF","70502",-50],"t":"dat","r":200})");
  EXPECT_TRUE(cap.contains("'bogus' is illegal!"));
  // For "list", each known mac's columns are read from its stored data by name (level gives 40);
  // macs not in the registry are left out.
  r = call(R"({"t":"status","list":[{"mac":"0123456789ab","cols":["level"]},{"mac":"absent"}]})", 0, &d);
  EXPECT_EQ(json_print(cJSON_GetObjectItem(r.get(), "list"), false),
            R"([{"mac":"0123456789ab","cols":["level"],"dat":[40]}])");
}

// Two line devices, one also in the linking list, and one LAN device, all with model 6001.
TEST_F(Dispatcher, ConnectReport) {
  for (auto [mac, t] : std::vector<std::pair<const char*, dev_type_t>>{
           {"ca0000000001", DEV_TYPE_CAN}, {"ca0000000002", DEV_TYPE_CAN}, {"0123456789ab", DEV_TYPE_UDP}}) {
    auto d = device(mac, "6001", t);
    product_add_subdev_to_host(&d);
  }
  product_linkinglist_candev_add("ca0000000001", "6001");
  int published = 0;
  dispatcher::Hooks h;
  h.onlinesub_publish = [&] { ++published; };
  dispatcher::set_hooks(h);
  auto src = device("line-service");
  // The reply appends the hub's own mac to onlineSub, drops the offline device from the linking
  // list and publishes once through the hook.
  auto r = call(R"({"t":"connect","onlineSub":["ca0000000002"],"offlineSub":["ca0000000001"]})", 2, &src);
  ASSERT_TRUE(r);
  EXPECT_EQ(json_print(r.get(), false),
            std::string(R"({"t":"connect","online":1,"mac":")") + kHub + R"(","onlineSub":["ca0000000002",")" + kHub +
                R"("],"offlineSub":["ca0000000001"]})");
  EXPECT_EQ(req.rsp_key, AES_KEY_TYPE_DEFAULT);
  EXPECT_FALSE(product_linkinglist_dev_get("ca0000000001", 1, 0));
  EXPECT_EQ(published, 1);
  // Without offlineSub there is no reply, and the log names the missing key as shown.
  EXPECT_FALSE(call(R"({"t":"connect","onlineSub":[]})", 2, &src));
  EXPECT_TRUE(cap.contains("connect packet have not 'joffline' key, or cjson type is err!"));
}

// configStatus reads and writes the config_buffer file: reading before any write gives empty data,
// and writing acks without data.
TEST_F(Dispatcher, ConfigBufferAndLineList) {
  auto app = device("miniApp", "", DEV_TYPE_MINIPRO);
  auto r = call(R"({"t":"configStatus","oper":"r"})", 0, &app);
  ASSERT_TRUE(r);
  EXPECT_EQ(req.rsp_data, R"({"t":"configStatusAck","data":""})") << "no file yet";
  auto w = call(R"({"t":"configStatus","oper":"w","data":"abc"})", 0, &app);
  ASSERT_TRUE(w);
  EXPECT_EQ(req.rsp_data, R"({"t":"configStatusAck"})");
  EXPECT_EQ(root.read("/data/larovan/data/config_buffer"), "abc");
  r = call(R"({"t":"configStatus","oper":"r"})", 0, &app);
  EXPECT_EQ(req.rsp_data, R"({"t":"configStatusAck","data":"abc"})");
  // An oper other than r or w gets no reply.
  EXPECT_FALSE(call(R"({"t":"configStatus","oper":"x"})", 0, &app));

  // 40 line devices go into the linking list; the even ones are also registered as online, so
  // entry 0 shows on 1.
  for (int i = 0; i < 40; ++i) {
    char mac[13];
    snprintf(mac, sizeof mac, "ca00000000%02d", i);
    product_linkinglist_candev_add(mac, "6001");
    if (i % 2 == 0) {
      auto d = device(mac, "6001", DEV_TYPE_CAN);
      d.online = 1;
      product_add_subdev_to_host(&d);
    }
  }
  auto page = call(R"({"t":"subDev","mac":"x","cid":"app1","i":0})", 0, &app);
  ASSERT_TRUE(page);
  // The first page (i 0) holds 20 of the 40 entries, and tcid echoes the request's cid.
  EXPECT_EQ(n(page.get(), "c"), 20);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(page.get(), "list")), 20);
  EXPECT_EQ(s(page.get(), "tcid"), "app1");
  EXPECT_EQ(json_print(cJSON_GetArrayItem(cJSON_GetObjectItem(page.get(), "list"), 0), false),
            R"({"mac":"ca0000000000","on":1,"mid":"6001"})");
  // Without a cid the page request is refused and logged.
  EXPECT_FALSE(call(R"({"t":"subDev","mac":"x","i":0})", 0, &app));
  EXPECT_TRUE(cap.contains("parameters invalid!"));
}
