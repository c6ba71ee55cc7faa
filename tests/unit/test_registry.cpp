// The device registry: update rules, limits, lookups, short ids, linking
// lists, children and family groups.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Host id, also written to MACFile.config in SetUp; the tests expect the registry to refuse this
// id as a subdevice.
const char* kHub = "0242ac1100029055";

// Builds a subdevice record with the given mac, type and name. The model id is fixed at "80101",
// which ModelIdFamilies maps to DEV_TYPE_FASTCON. snprintf truncates each string to its field and
// always terminates it. All other fields keep what kavo_subdev_list_t's default construction gives
// them.
kavo_subdev_list_t dev(const std::string& mac, dev_type_t type = DEV_TYPE_FASTCON, const std::string& name = "") {
  kavo_subdev_list_t d;
  snprintf(d.mac, sizeof d.mac, "%s", mac.c_str());
  snprintf(d.mid, sizeof d.mid, "%s", "80101");
  snprintf(d.name, sizeof d.name, "%s", name.c_str());
  d.dev_type = type;
  return d;
}

// Makes a 12-character lowercase hex id: "a0b0c0" followed by i in six hex digits. For example, i
// = 26 gives "a0b0c000001a". The 13th byte holds the terminator.
std::string mac_of(int i) {
  char m[13];
  snprintf(m, sizeof m, "a0b0c0%06x", i);
  return m;
}

// Returns the macs of the host list in slot order, reading only the first devCnt slots.
std::vector<std::string> order() {
  auto h = product_get_host_list();
  std::vector<std::string> out;
  for (uint32_t i = 0; i < h.devCnt; ++i) out.push_back(h.subList[i]->mac);
  return out;
}

// Each test starts from a reset identity and an empty registry. It has a scratch data directory, a
// faked HWaddr command output, and a host record whose home key is "HomeKey123456789".
// LinkingLists expects that key to appear on line devices.
class Registry : public ::testing::Test {
 protected:
  // Both resets run before the files are written, so no state from an earlier test reaches
  // product_set_info.
  void SetUp() override {
    identity::reset();
    registry::reset();
    kavo_log_level_set(KAVO_LOG_INFO);
    // An empty publisher means no callbacks run unless a test installs its own.
    registry::set_publisher({});
    root.write("/data/larovan/data/MACFile.config", kHub);
    root.write("/data/larovan/data/kavo_params.json", R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk"})");
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    // The hook is installed before product_set_info, so a host record built during that call goes
    // through registry::host_init.
    identity::set_host_record_hook([](const std::string& k) { registry::host_init(k.c_str()); });
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    product_set_home_key("HomeKey123456789");
  }
  // TearDown undoes SetUp roughly in reverse and restores the quieter WARN level. The hook is
  // cleared before the registry reset, so the reset cannot call back into it.
  void TearDown() override {
    kavo_log_level_set(KAVO_LOG_WARN);
    identity::set_host_record_hook(nullptr);
    registry::set_publisher({});
    registry::reset();
    identity::reset();
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
  // Captures log output; the tests check messages with cap.contains and drop earlier output with
  // cap.clear.
  test::LogCapture cap;
};

}  // namespace

TEST_F(Registry, TheHubItselfIsRefused) {
  auto d = dev(kHub);
  EXPECT_EQ(product_add_subdev_to_host(&d), nullptr);
  EXPECT_EQ(product_get_host_subdev_count(), 0u);
  EXPECT_TRUE(cap.contains("is host,so it doesn't need to add to subdev!"));
}

// One device is updated twice. The first update has no name and the second has one. The test
// checks which fields each path replaces and that snapshots already handed out stay as they were.
TEST_F(Registry, UpdateRules) {
  auto first = dev("aabbccddeeff", DEV_TYPE_FASTCON);
  snprintf(first.hid, sizeof first.hid, "hid-1");
  first.roomId = 3;
  first.online = 1;
  auto stored = product_add_subdev_to_host(&first);
  ASSERT_TRUE(stored);
  auto child = dev("c0c0c0c0c0c0");
  ASSERT_TRUE(product_add_subsubdev_to_host(&first, &child));

  // No name: only hid and scene move.
  auto again = dev("aabbccddeeff", DEV_TYPE_FASTCON);
  snprintf(again.hid, sizeof again.hid, "hid-2");
  again.scene = 1;
  again.roomId = 9;
  // roomId 9 is ignored on this path: only hid and scene are taken, so roomId stays 3.
  auto updated = product_add_subdev_to_host(&again);
  ASSERT_TRUE(updated);
  EXPECT_NE(updated, stored) << "a change stores a new snapshot";
  EXPECT_EQ(registry::get("aabbccddeeff"), updated);
  EXPECT_STREQ(stored->hid, "hid-1") << "a holder's snapshot never changes under it";
  EXPECT_EQ(product_get_host_subdev_count(), 1u);
  EXPECT_STREQ(updated->hid, "hid-2");
  EXPECT_EQ(updated->scene, 1);
  EXPECT_EQ(updated->roomId, 3u);
  EXPECT_TRUE(updated->sub_subdev_list[0]) << "children stay";

  // With a name: the listed fields move; online, family and children stay.
  auto named = dev("aabbccddeeff", DEV_TYPE_UDP, "Lamp");
  named.roomId = 9;
  named.macId = 42;
  named.online = 0;
  named.devExt = "ext";
  snprintf(named.key, sizeof named.key, "%s", "K123456789abcdef");
  product_add_subdev_to_host(&named);
  // copy_of is used here instead of the pointer returned by the add; the record is read back
  // through this copy.
  auto c = registry::copy_of("aabbccddeeff");
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->name, "Lamp");
  EXPECT_EQ(c->roomId, 9u);
  EXPECT_EQ(c->macId, 42);
  EXPECT_STREQ(c->key, "K123456789abcdef");
  EXPECT_EQ(c->devExt, "ext");
  EXPECT_EQ(c->online, 1);
  EXPECT_EQ(c->dev_type, DEV_TYPE_FASTCON);
  EXPECT_TRUE(c->sub_subdev_list[0]);
  EXPECT_TRUE(c->data.allocated()) << "a registered device has its status buffer";

  // A line device without a name gets the line firmware id.
  auto can = dev("111111111111", DEV_TYPE_CAN);
  // Adding the same CAN device twice still counts it once, so canCnt ends at 1 next to the one
  // FASTCON device.
  product_add_subdev_to_host(&can);
  product_add_subdev_to_host(&can);
  EXPECT_STREQ(registry::copy_of("111111111111")->hid, "517204093318+QRM52K7V1.108.img");
  auto h = product_get_host_list();
  EXPECT_EQ(h.canCnt, 1u);
  EXPECT_EQ(h.localCnt, 1u);
  EXPECT_EQ(h.fastconCnt, 1u);
}

// KAVO_SUBDEV_MAX records fill the list; the final count check shows it equals 999.
TEST_F(Registry, At999DevicesOnlyUpdatesAreTaken) {
  for (int i = 0; i < KAVO_SUBDEV_MAX; ++i) {
    auto d = dev(mac_of(i));
    ASSERT_TRUE(product_add_subdev_to_host(&d)) << i;
  }
  cap.clear();
  // mac_of(5000) lies outside the filled range 0..998, so this is a new id and is refused.
  auto extra = dev(mac_of(5000));
  EXPECT_EQ(product_add_subdev_to_host(&extra), nullptr);
  EXPECT_TRUE(cap.contains("the devices number is 1000,the devices list is full,add failed"));
  // mac_of(500) is already stored, so this counts as an update. A full list still takes it, and
  // the count does not change.
  auto update = dev(mac_of(500), DEV_TYPE_FASTCON, "renamed");
  auto r = product_add_subdev_to_host(&update);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->name, "renamed");
  EXPECT_EQ(product_get_host_subdev_count(), 999u);
}

TEST_F(Registry, TheMiniAppDeviceStaysLast) {
  // The mini-app device is added second but is expected at the end after all four adds.
  for (auto [mac, type] : std::vector<std::pair<std::string, dev_type_t>>{
           {"aaaaaaaaaaaa", DEV_TYPE_UDP}, {"mmmmmmmmmmmm", DEV_TYPE_MINIPRO}, {"bbbbbbbbbbbb", DEV_TYPE_UDP},
           {"cccccccccccc", DEV_TYPE_CAN}}) {
    auto d = dev(mac, type);
    ASSERT_TRUE(product_add_subdev_to_host(&d));
  }
  EXPECT_EQ(order(), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc", "mmmmmmmmmmmm"}));
  // Deleting from the middle must not bring the mini-app device forward.
  EXPECT_EQ(product_delete_subdev_form_host("aaaaaaaaaaaa"), 0);
  // The last ordinary device, cccccccccccc, fills the hole left at slot 0. The mini-app device
  // keeps the final slot, so the order goes from a,b,c,m to c,b,m.
  EXPECT_EQ(order(), (std::vector<std::string>{"cccccccccccc", "bbbbbbbbbbbb", "mmmmmmmmmmmm"}));
  auto d = dev("dddddddddddd", DEV_TYPE_UDP);
  product_add_subdev_to_host(&d);
  // A later add goes in front of the mini-app device, not after it.
  EXPECT_EQ(order().back(), "mmmmmmmmmmmm");
}

TEST_F(Registry, DeleteMovesTheLastDeviceIntoTheHole) {
  for (int i = 0; i < 5; ++i) {
    // mac_of(1) is the only CAN device, so deleting it should bring canCnt to 0.
    auto d = dev(mac_of(i), i == 1 ? DEV_TYPE_CAN : DEV_TYPE_FASTCON);
    product_add_subdev_to_host(&d);
  }
  // This pointer is taken before the delete to show that a record already handed out stays
  // readable afterwards.
  auto held = product_get_subdev_form_host(mac_of(1).c_str());
  EXPECT_EQ(product_delete_subdev_form_host(mac_of(1).c_str()), 0);
  // The last slot (mac_of(4)) moves into slot 1, so slot order is not insertion order after a
  // delete.
  EXPECT_EQ(order(), (std::vector<std::string>{mac_of(0), mac_of(4), mac_of(2), mac_of(3)}));
  EXPECT_STREQ(held->mac, mac_of(1).c_str()) << "a handed-out record outlives its deletion";
  EXPECT_EQ(product_get_subdev_form_host(mac_of(1).c_str()), nullptr);
  // A second delete of the same id and a null id both return -1 and change nothing.
  EXPECT_EQ(product_delete_subdev_form_host(mac_of(1).c_str()), -1);
  EXPECT_EQ(product_delete_subdev_form_host(nullptr), -1);
  auto h = product_get_host_list();
  EXPECT_EQ(h.canCnt, 0u);
  EXPECT_EQ(h.localCnt, 1u);
  // The slot left behind by the move is cleared, and index 4 is now past the count of four.
  EXPECT_EQ(h.subList[4], nullptr);
  EXPECT_STREQ(product_get_indexdev_form_host(1)->mac, mac_of(4).c_str());
  EXPECT_EQ(product_get_indexdev_form_host(4), nullptr);
}

TEST_F(Registry, LookupsBy12And14Characters) {
  // This stored id has 14 characters; the other has the usual 12.
  auto channel = dev("aabbccddeeff02");
  auto plain = dev("112233445566");
  product_add_subdev_to_host(&channel);
  product_add_subdev_to_host(&plain);
  struct Case {
    const char* query;
    const char* found;
  } cases[] = {
      {"aabbccddeeff", "aabbccddeeff02"},
      {"aabbccddeeff02", "aabbccddeeff02"},
      {"112233445566", "112233445566"},
      {"1122334455", nullptr},
      {"aabbccddeeff03", nullptr},
  };
  for (auto& c : cases) {
    auto r = product_get_subdev_form_host(c.query);
    if (c.found) {
      ASSERT_TRUE(r) << c.query;
      EXPECT_STREQ(r->mac, c.found);
    } else {
      EXPECT_EQ(r, nullptr) << c.query;
    }
  }
  // The first in list order wins when a plain id and a channel share a head.
  auto second = dev("aabbccddeeff");
  product_add_subdev_to_host(&second);
  EXPECT_STREQ(product_get_subdev_form_host("aabbccddeeff")->mac, "aabbccddeeff02");
  EXPECT_TRUE(cap.contains("'1122334455' does not exist in the list!"));
  EXPECT_EQ(product_get_subdev_form_host(nullptr), nullptr);
}

TEST_F(Registry, ShortIds) {
  auto ble = dev("b1b1b1b1b1b1", DEV_TYPE_BLE);
  auto lan = dev("c1c1c1c1c1c1", DEV_TYPE_UDP);
  // assign_macId returns 1 on success and writes the id into the record. A BLE device starts at
  // 100 and a LAN device at 2 while the registry is empty.
  ASSERT_EQ(assign_macId(&ble), 1);
  EXPECT_EQ(ble.macId, 100);
  ASSERT_EQ(assign_macId(&lan), 1);
  EXPECT_EQ(lan.macId, 2);
  // Fill 2..99 and 100..144: others go on at 145, BLE runs out.
  for (int id = 2; id <= 144; ++id) {
    auto d = dev(mac_of(id), DEV_TYPE_UDP);
    d.macId = id;
    product_add_subdev_to_host(&d);
  }
  ASSERT_EQ(assign_macId(&lan), 1);
  EXPECT_EQ(lan.macId, 145);
  ble.macId = -1;
  // With 100..144 all in use, BLE gets nothing: the call returns 0 and leaves macId at -1.
  EXPECT_EQ(assign_macId(&ble), 0);
  EXPECT_EQ(ble.macId, -1);
  // A device's own id does not block it.
  auto self = dev(mac_of(50), DEV_TYPE_UDP);
  // mac_of(50) is already stored with id 50, so it gets 50 back instead of being blocked by its
  // own entry.
  ASSERT_EQ(assign_macId(&self), 1);
  EXPECT_EQ(self.macId, 50);

  int start = macId_get();
  // Setting a lower value leaves the counter as it is and returns the current value.
  EXPECT_EQ(macId_set(start - 1), start) << "the counter never goes back";
  EXPECT_EQ(macId_set(300), 300);
  // allocate returns the current counter and then advances it, so 300 comes back and the counter
  // reads 301.
  EXPECT_EQ(macId_allocate(), 300);
  EXPECT_EQ(macId_get(), 301);
  EXPECT_EQ(product_get_udpDev_max_Id(), 144);
  // Every device stored in this test is UDP, so the FASTCON maximum stays 0.
  EXPECT_EQ(product_get_fastcon_max_Id(), 0);
}

TEST_F(Registry, ModelIdFamilies) {
  struct Case {
    const char* mid;
    dev_type_t type;
  } cases[] = {
      {"70205", DEV_TYPE_MINIPRO}, {"70601", DEV_TYPE_CENTCTRL}, {"80405", DEV_TYPE_PWRGATEWAY},
      {"809031", DEV_TYPE_485},    {"6400", DEV_TYPE_485},       {"70314", DEV_TYPE_FASTCON},
      {"80101", DEV_TYPE_FASTCON}, {"807001", DEV_TYPE_UDP},     {"820101", DEV_TYPE_UDP},
      {"2801", DEV_TYPE_UDP},      {"6001", DEV_TYPE_CAN},       {"6200", DEV_TYPE_CAN},
      {"6301", DEV_TYPE_CAN},      {"6302", DEV_TYPE_NONE},      {"", DEV_TYPE_NONE},
  };
  for (auto& c : cases) {
    kavo_subdev_list_t d;
    snprintf(d.mid, sizeof d.mid, "%s", c.mid);
    product_get_subdev_type(&d);
    EXPECT_EQ(d.dev_type, c.type) << c.mid;
  }
  EXPECT_STREQ(product_get_subdev_type_str(4), "FASTCON");
  EXPECT_STREQ(product_get_subdev_type_str(11), "WIFI");
  EXPECT_STREQ(product_get_subdev_type_str(12), "NONE");
}

TEST_F(Registry, FamilyGroups) {
  struct Case {
    int src, pair;
    const char* ctx;
    int result;
  } cases[] = {
      {DEV_TYPE_UDP, 52, "", 0},           {DEV_TYPE_GATEWAY, 52, "", 0},       {DEV_TYPE_GATEWAY, 50, "", -1},
      {DEV_TYPE_CENTCTRL, 50, "", 0},      {DEV_TYPE_CAN, 51, "", -1},          {DEV_TYPE_CAN, 0, "", 0},
      {DEV_TYPE_485, 0, "", 0},            {DEV_TYPE_UDP, 0, "", -1},           {DEV_TYPE_FASTCON, 70, "80501", 0},
      {DEV_TYPE_FASTCON, 70, "80101", -1}, {DEV_TYPE_FASTCON, 4, "", 0},        {DEV_TYPE_UDP, 4, "", -1},
      {DEV_TYPE_UDP, 30, "", -1},          {DEV_TYPE_UDP, 71, "", -1},          {71, 4, "", -1},
  };
  for (auto& c : cases) EXPECT_EQ(product_dev_type_isPaired(c.src, c.pair, c.ctx), c.result) << c.src << "/" << c.pair;
  // One of the rejected cases is expected to log this exact text.
  EXPECT_TRUE(cap.contains("parameters illegal: 3 71"));
}

TEST_F(Registry, DeviceListPages) {
  for (int i = 0; i < 7; ++i) {
    // Even indices are FASTCON and odd indices are UDP, all in room 5, with macId 10 + i. UDP
    // therefore holds mac_of(1), mac_of(3) and mac_of(5), with ids 11, 13 and 15.
    auto d = dev(mac_of(i), i % 2 ? DEV_TYPE_UDP : DEV_TYPE_FASTCON, "n" + std::to_string(i));
    d.macId = 10 + i;
    d.roomId = 5;
    product_add_subdev_to_host(&d);
  }
  auto host = product_get_host_list();
  // A type of 0 counts every device, giving 7.
  EXPECT_EQ(product_subDevList_devType_count(host.subList, KAVO_SUBDEV_SLOTS, 0), 7);
  EXPECT_EQ(product_subDevList_devType_count(host.subList, KAVO_SUBDEV_SLOTS, DEV_TYPE_UDP), 3);
  // The expected page holds the second and third UDP devices, mac_of(3) and mac_of(5), as an array
  // of fixed fields.
  JsonPtr page(product_devList_subdev_jsonArry_get(&host, 1, 2, DEV_TYPE_UDP));
  ASSERT_TRUE(page);
  EXPECT_EQ(json_print(page.get(), false),
            R"([{"mac":"a0b0c0000003","macId":13,"name":"n3","roomId":5,"mid":"80101","hid":"","key":"","ver":"","vender":""},)"
            R"({"mac":"a0b0c0000005","macId":15,"name":"n5","roomId":5,"mid":"80101","hid":"","key":"","ver":"","vender":""}])");
  // Page 3 asks for entries past the three UDP devices, so the call returns null and logs "get
  // done!".
  EXPECT_EQ(product_devList_subdev_jsonArry_get(&host, 3, 2, DEV_TYPE_UDP), nullptr);
  EXPECT_TRUE(cap.contains("get done!"));
  JsonPtr ids(product_get_BLE_Id_List());
  // This list is expected to hold the macIds of the UDP devices.
  EXPECT_EQ(json_print(ids.get(), false), "[11,13,15]");
  product_set_GnetID(77);
  JsonPtr fc(product_get_fastcon_Id_List());
  // The GnetID set just above comes first, followed by the FASTCON devices' macIds in list order.
  EXPECT_EQ(json_print(fc.get(), false), "[77,10,12,14,16]");
  kavo_subdev_list_t out;
  // Index 2 in room 5 gives mac_of(2) and returns 2. Rooms 0 and 6 hold no devices, so those calls
  // return -1.
  EXPECT_EQ(product_get_roomIddev_form_host(2, 5, &out), 2);
  EXPECT_STREQ(out.mac, mac_of(2).c_str());
  EXPECT_EQ(product_get_roomIddev_form_host(0, 0, &out), -1);
  EXPECT_EQ(product_get_roomIddev_form_host(0, 6, &out), -1);
  int p = 0;
  std::vector<std::string> udp;
  while (auto d = product_get_dev_by_type(&p, DEV_TYPE_UDP)) udp.push_back(d->mac);
  EXPECT_EQ(udp, (std::vector<std::string>{mac_of(1), mac_of(3), mac_of(5)}));
  EXPECT_EQ(p, 7);
}

TEST_F(Registry, RoomsByShortNumber) {
  // Each room is given as roomId, short number and name. The lookup maps a short number to its
  // roomId.
  dev_roomlist_t a{101, 1, "Kitchen"}, b{102, 2, "Hall"};
  registry::set_rooms({a, b});
  EXPECT_EQ(product_get_roomId_form_rooomlist(2), 102u);
  // An unknown short number returns uint32_t(-1) and logs.
  EXPECT_EQ(product_get_roomId_form_rooomlist(3), uint32_t(-1));
  EXPECT_TRUE(cap.contains("'3' sId is vaild!"));
}

TEST_F(Registry, LinkingLists) {
  auto h = product_get_host_list();
  ASSERT_TRUE(h.list_can_linking && h.list_485_linking && h.subLinkingList);
  // The host owns three linking lists, with capacities 100, 200 and 300.
  EXPECT_EQ(h.list_can_linking->list_size, 100u);
  EXPECT_EQ(h.list_485_linking->list_size, 200u);
  EXPECT_EQ(h.subLinkingList->list_size, 300u);

  kavo_subdev_info_list_t* small = nullptr;
  ASSERT_EQ(product_subdev_info_list_init(&small, 2), 0);
  kavo_subdev_info_t e{};
  for (int i = 0; i < 2; ++i) {
    snprintf(e.mac, sizeof e.mac, "%s", mac_of(i).c_str());
    // On success, add returns the index the entry went into.
    EXPECT_EQ(product_subdev_info_list_add(small, &e), i);
  }
  snprintf(e.mac, sizeof e.mac, "%s", mac_of(9).c_str());
  EXPECT_EQ(product_subdev_info_list_add(small, &e), -1);
  EXPECT_TRUE(cap.contains("list is full!"));
  // Removing an id that is not present returns 0 and only logs.
  EXPECT_EQ(product_subdev_info_list_remove(small, "absent"), 0);
  EXPECT_TRUE(cap.contains("target isn't exist!"));
  EXPECT_EQ(product_subdev_info_list_remove(small, mac_of(0).c_str()), 0);
  snprintf(e.mac, sizeof e.mac, "%s", mac_of(1).c_str());
  // Adding an id that is already present returns -1, the same as a full list.
  EXPECT_EQ(product_subdev_info_list_add(small, &e), -1) << "already present";
  EXPECT_EQ(small->subdev_count, 1u);
  EXPECT_EQ(product_subdev_info_list_init(nullptr, 2), -1);
  product_subdev_info_list_free(small);

  // Line devices are added by model id; the CAN entry then carries a fixed hid and ver, plus the
  // home key set in SetUp.
  EXPECT_GE(product_linkinglist_candev_add("ca0000000001", "6001"), 0);
  EXPECT_GE(product_linkinglist_485dev_add("d40000000001", "809031"), 0);
  auto can = product_linkinglist_dev_get("ca0000000001", 1, 0);
  ASSERT_TRUE(can);
  EXPECT_EQ(can->dev_type, DEV_TYPE_CAN);
  EXPECT_STREQ(can->hid, "8304117052169+QRM52K7V1.0.bin");
  EXPECT_STREQ(can->ver, "V3.2.MF");
  EXPECT_STREQ(can->key, "HomeKey123456789");
  // Here the second argument selects the list, 1 for CAN and 2 for 485. The 485 device is also
  // found with 0 and a last argument of 1, while 5 finds nothing.
  EXPECT_EQ(product_linkinglist_dev_get("d40000000001", 2, 0)->dev_type, DEV_TYPE_485);
  EXPECT_TRUE(product_linkinglist_dev_get("d40000000001", 0, 1));
  EXPECT_FALSE(product_linkinglist_dev_get("d40000000001", 5, 0));

  std::vector<std::string> checks;
  registry::Publisher pub;
  pub.status_check = [&](int type, const char* cols, const char* mac) {
    checks.push_back(std::to_string(type) + cols + mac);
    return 0;
  };
  registry::set_publisher(pub);
  // A device already in the linking list goes online without a status check. An unknown one makes
  // the publisher's status_check run once with type 1, the column "status" and its mac.
  EXPECT_EQ(product_linkinglist_linedev_online("ca0000000001", 1), 0);
  EXPECT_EQ(product_linkinglist_linedev_online("ca0000000002", 1), 0);
  EXPECT_EQ(checks, (std::vector<std::string>{"1statusca0000000002"}));
  // Going offline removes the device, so neither lookup form finds it afterwards.
  EXPECT_EQ(product_linkinglist_linedev_offline("ca0000000001", 1), 0);
  EXPECT_FALSE(product_linkinglist_dev_get("ca0000000001", 1, 0));
  EXPECT_FALSE(product_linkinglist_dev_get("ca0000000001", 0, 1));

  kavo_subdev_info_t lan{};
  snprintf(lan.mac, sizeof lan.mac, "%s", "ffffffffffff");
  lan.dev_type = DEV_TYPE_UDP;
  // A UDP device has no line linking list, so the add fails with -1.
  EXPECT_EQ(kavo_linkinglist_dev_add(&lan), -1);
  EXPECT_TRUE(cap.contains("list_p is NULL!"));
}

TEST_F(Registry, ChildrenAndTheirEvents) {
  std::vector<std::string> published;
  registry::Publisher pub;
  pub.subsub_devinfo = [&](const kavo_subdev_list_t& p, const kavo_subdev_list_t& c) {
    published.push_back(std::string("info ") + p.mac + ">" + c.mac);
    return 0;
  };
  // This callback returns -1 to show that a failing persistent publish is only logged and does not
  // fail the insert.
  pub.event_persistent = [&](const kavo_subdev_list_t&, const kavo_subdev_list_t& c) {
    published.push_back("events " + std::to_string(c.event_list->size()) + " first " + c.event_list->front());
    return -1;
  };
  registry::set_publisher(pub);
  auto parent = dev("pppppppppppp", DEV_TYPE_UDP);
  auto orphan_child = dev("c00000000000");
  // A child can only be added under a parent that is already registered.
  EXPECT_EQ(product_add_subsubdev_to_host(&parent, &orphan_child), nullptr);
  EXPECT_TRUE(cap.contains("the host subdev list haven't this subdev"));
  product_add_subdev_to_host(&parent);
  for (int i = 0; i < 3; ++i) {
    auto c = dev(mac_of(i));
    ASSERT_TRUE(product_add_subsubdev_to_host(&parent, &c));
  }
  auto again = dev(mac_of(1));
  // Re-adding an existing child returns the stored child and publishes nothing new.
  EXPECT_EQ(product_add_subsubdev_to_host(&parent, &again), product_get_subsubdev_form_host("pppppppppppp", mac_of(1).c_str()));
  auto fourth = dev(mac_of(3));
  EXPECT_EQ(product_add_subsubdev_to_host(&parent, &fourth), nullptr);
  EXPECT_TRUE(cap.contains("The sub_sub device nodes have reached the maximum of 3."));
  // Only the three newly added children were published; the repeat and the refused fourth were
  // not.
  EXPECT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0], "info pppppppppppp>" + mac_of(0));

  auto child = dev(mac_of(0));
  // Twenty-one events go in, and only the last one asks for a persistent publish.
  for (int i = 1; i <= 21; ++i)
    EXPECT_EQ(product_subsubdev_event_insert(&parent, &child, ("e" + std::to_string(i)).c_str(), i == 21), 0);
  auto stored = product_get_subsubdev_form_host("pppppppppppp", mac_of(0).c_str());
  ASSERT_TRUE(stored && stored->event_list);
  // The list keeps the 20 newest events, so e1 has been dropped and e2 is first.
  EXPECT_EQ(stored->event_list->size(), 20u);
  EXPECT_EQ(published.back(), "events 20 first e2");
  EXPECT_TRUE(cap.contains("event_event_persistent_publish failed!"));
  // The parent is not one of its own children, so inserting it as one returns -1.
  EXPECT_EQ(product_subsubdev_event_insert(&parent, &parent, "x", 0), -1);
  EXPECT_TRUE(cap.contains("pppppppppppp device isn't sub-sub device"));
}

TEST_F(Registry, GnetkeyHandOver) {
  EXPECT_EQ(product_set_Gnetkey("abcd1234"), 0);
  EXPECT_STREQ(product_get_host_list().Gnetkey, "abcd1234");
  // A nine-character key is refused through this setter, and the earlier key stays.
  EXPECT_EQ(product_set_host_info_gnetkey("123456789"), -1);
  EXPECT_TRUE(cap.contains("setting gnetkey is too biggrt"));
  EXPECT_STREQ(product_get_host_list().Gnetkey, "abcd1234");
}

// Readers, writers and deleters at once: nothing torn, nothing dangling
// (run under the sanitizers).
TEST_F(Registry, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Three writers each work on their own 50 ids (t*100 to t*100+49). They alternate between a name
  // and no name, so both update paths run, and every third round they delete a different id.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t, &stop] {
      for (int round = 0; !stop; ++round) {
        auto d = dev(mac_of(t * 100 + round % 50), DEV_TYPE_FASTCON, round % 2 ? "x" : "");
        product_add_subdev_to_host(&d);
        if (round % 3 == 0) product_delete_subdev_form_host(mac_of(t * 100 + (round + 7) % 50).c_str());
      }
    });
  // The reader checks that each lookup returns the record it asked for and that no slot below
  // devCnt is null. It also flips mac_of(3)'s online flag through registry::update while the
  // writers run.
  threads.emplace_back([&stop] {
    while (!stop) {
      for (int i = 0; i < 300; i += 7)
        if (auto r = product_get_subdev_form_host(mac_of(i).c_str())) {
          EXPECT_EQ(std::string(r->mac), mac_of(i));
        }
      auto h = product_get_host_list();
      for (uint32_t i = 0; i < h.devCnt; ++i) EXPECT_TRUE(h.subList[i]);
      registry::update(mac_of(3).c_str(), [](kavo_subdev_list_t& r) { r.online ^= 1; });
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& th : threads) th.join();
  auto h = product_get_host_list();
  // Every device added in this test is FASTCON, so the per-type count must still match the total
  // after all the racing adds and deletes.
  EXPECT_EQ(h.fastconCnt, h.devCnt);
}
