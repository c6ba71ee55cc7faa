// The request envelope: what a received packet must hold on each link, and
// the reply's member order.
#include <gtest/gtest.h>

#include "cloud/envelope.h"
#include "core/codec.h"
#include "core/util.h"
#include "support/support.h"

using namespace kavo;

namespace {
// The host's own id, passed to every parse_envelope call. A packet whose "cid" equals it is
// refused as the host's own, a "tcid" equal to it is accepted, and any other non-empty "tcid" is
// refused as meant for someone else.
const std::string kHome = "a1b2c3d4e5f6";
}

// Each case is parsed on its own link with the log captured. A case with no log text must be
// accepted with the given key type; any other case must be refused, and its text must appear
// somewhere in the log.
TEST(Envelope, ReceivedPackets) {
  struct Case {
    const char* what;
    std::string data;
    // The link decides which members are required. The BLE case carries "pIn" and "uid" instead of
    // "cid", "tcid" and "msgId", and "msgId" may be left out on MQTT but not on TCP.
    connect_type_t link;
    const char* log;  // nullptr: accepted
    // Checked only for accepted cases. It follows "i" for pack messages, while the non-pack
    // "UBind" message, which has no "i" at all, gets 2.
    int key_type;
  } cases[] = {
      {"udp packet", R"({"t":"pack","i":0,"cid":"0123456789ab","tcid":"","msgId":7,"pack":"QUJD"})",
       SOCKET_CONNECT_TYPE_UDP, nullptr, 0},
      {"to the home", R"({"t":"pack","i":1,"cid":"0123456789ab","tcid":"a1b2c3d4e5f6","msgId":7,"pack":"QUI="})",
       SOCKET_CONNECT_TYPE_TCP, nullptr, 1},
      {"plain", R"({"t":"UBind","mac":"x"})", SOCKET_CONNECT_TYPE_UDP, nullptr, 2},
      {"mqtt needs no msgId", R"({"t":"pack","i":0,"cid":"app","tcid":"","pack":"QUJD"})", SOCKET_CONNECT_TYPE_MQTT,
       nullptr, 0},
      {"ble", R"({"t":"pack","i":0,"pIn":1,"uid":0,"pack":"QUJD"})", SOCKET_CONNECT_TYPE_BLE, nullptr, 0},
      {"tcp without msgId", R"({"t":"pack","i":0,"cid":"app","tcid":"","pack":"QUJD"})", SOCKET_CONNECT_TYPE_TCP,
       "pack packet have not complete!", 0},
      {"not json", "garbage{", SOCKET_CONNECT_TYPE_UDP, "pack packet is err!", 0},
      {"no t", R"({"i":0})", SOCKET_CONNECT_TYPE_UDP, "pack packet have not 't' key!", 0},
      {"cid a number", R"({"t":"pack","i":0,"cid":5,"tcid":"","msgId":1,"pack":"QUJD"})", SOCKET_CONNECT_TYPE_UDP,
       "Wrong type of cid or tcid in the pack!", 0},
      {"own packet", R"({"t":"pack","i":0,"cid":"a1b2c3d4e5f6","tcid":"","msgId":1,"pack":"QUJD"})",
       SOCKET_CONNECT_TYPE_UDP, "This is a package for myself!", 0},
      {"someone else's", R"({"t":"pack","i":0,"cid":"app","tcid":"ffffffffffff","msgId":1,"pack":"QUJD"})",
       SOCKET_CONNECT_TYPE_UDP, "This package is not for the host!", 0},
      {"empty pack", R"({"t":"pack","i":0,"cid":"app","tcid":"","msgId":1,"pack":""})", SOCKET_CONNECT_TYPE_UDP,
       "packet is null form app", 0},
      {"cid too long", R"({"t":"pack","i":0,"cid":"0123456789abcdefX","tcid":"","msgId":1,"pack":"QUJD"})",
       SOCKET_CONNECT_TYPE_UDP, "malformed", 0},
      {"msgId a string", R"({"t":"pack","i":0,"cid":"app","tcid":"","msgId":"1","pack":"QUJD"})",
       SOCKET_CONNECT_TYPE_UDP, "malformed", 0},
      {"pack not Base64", R"({"t":"pack","i":0,"cid":"app","tcid":"","msgId":1,"pack":"QU$D"})",
       SOCKET_CONNECT_TYPE_UDP, "malformed", 0},
  };
  for (auto& c : cases) {
    // A new capture in each iteration, so the failure messages print what was logged around this
    // case.
    test::LogCapture cap;
    auto e = request::parse_envelope(c.data, c.link, kHome);
    if (!c.log) {
      // ASSERT rather than EXPECT because e is dereferenced on the next line. A case that is
      // wrongly refused ends the test and prints the captured log.
      ASSERT_TRUE(e) << c.what << ": " << cap.text();
      EXPECT_EQ(e->key_type, c.key_type) << c.what;
    } else {
      EXPECT_FALSE(e) << c.what;
      // Refusal alone is not enough: the log must name the reason, so a packet refused under the
      // wrong rule still fails the case.
      EXPECT_TRUE(cap.contains(c.log)) << c.what << ": " << cap.text();
    }
  }
  // 4294967295 is 2^32 − 1, the largest unsigned 32-bit msgId, and it must come back unchanged.
  // "text" must hold the "pack" string exactly as it was sent, still encoded.
  auto e = request::parse_envelope(
      R"({"t":"pack","i":0,"cid":"0123456789ab","tcid":"","msgId":4294967295,"pack":"QUJD"})",
      SOCKET_CONNECT_TYPE_UDP, kHome);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cid, "0123456789ab");
  EXPECT_EQ(e->msgId, 4294967295u);
  EXPECT_EQ(e->text, "QUJD");
  // A message that is not a pack keeps the whole received text as its "text".
  auto plain = request::parse_envelope(R"({"t":"hb"})", SOCKET_CONNECT_TYPE_UDP, kHome);
  EXPECT_EQ(plain->text, R"({"t":"hb"})");
}

// Only exactly 0 names the peer's key and exactly 2 plain text; anything
// else is the default key, never a level above it.
TEST(Envelope, KeyTypeNamedByI) {
  // i is spliced into the JSON without quotes, so the same table can supply numbers, a quoted
  // string, literals, an array and an object.
  struct Case {
    const char* i;
    aes_key_t key;
  } cases[] = {
      {"0", AES_KEY_TYPE_RANDOM}, {"0.0", AES_KEY_TYPE_RANDOM},  {"-0", AES_KEY_TYPE_RANDOM},
      {"1", AES_KEY_TYPE_DEFAULT}, {"2", AES_KEY_TYPE_NONE},      {"-1", AES_KEY_TYPE_DEFAULT},
      {"0.5", AES_KEY_TYPE_DEFAULT}, {"1.5", AES_KEY_TYPE_DEFAULT}, {"3", AES_KEY_TYPE_DEFAULT},
      {"-2147483649", AES_KEY_TYPE_DEFAULT}, {"4294967296", AES_KEY_TYPE_DEFAULT}, {"1e300", AES_KEY_TYPE_DEFAULT},
      {"-1e300", AES_KEY_TYPE_DEFAULT}, {R"("0")", AES_KEY_TYPE_DEFAULT}, {"true", AES_KEY_TYPE_DEFAULT},
      {"false", AES_KEY_TYPE_DEFAULT}, {"null", AES_KEY_TYPE_DEFAULT}, {"[0]", AES_KEY_TYPE_DEFAULT},
      {R"({"i":0})", AES_KEY_TYPE_DEFAULT},
  };
  for (auto& c : cases) {
    // Each value is tried on all four links. The BLE body uses "pIn" and "uid" in place of "cid",
    // "tcid" and "msgId", so apart from "i" every body is acceptable.
    for (auto link : {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_TCP, SOCKET_CONNECT_TYPE_MQTT, SOCKET_CONNECT_TYPE_BLE}) {
      std::string data = link == SOCKET_CONNECT_TYPE_BLE
                             ? std::string(R"({"t":"pack","i":)") + c.i + R"(,"pIn":1,"uid":0,"pack":"QUJD"})"
                             : std::string(R"({"t":"pack","i":)") + c.i +
                                   R"(,"cid":"0123456789ab","tcid":"","msgId":1,"pack":"QUJD"})";
      test::LogCapture cap;
      auto e = request::parse_envelope(data, link, kHome);
      // Every value must still be accepted, even a string, null or an object, because "i" only
      // chooses the key and never refuses the packet. "0.0" and "-0" equal 0 and pick the random
      // key, while "0.5" and "-2147483649" fall back to the default key.
      ASSERT_TRUE(e) << "i " << c.i << " link " << link << ": " << cap.text();
      EXPECT_EQ(e->key_type, c.key) << "i " << c.i << " link " << link;
    }
  }
}

// "msgId" is echoed as an unsigned 32-bit number: anything that isn't one is
// refused where it is used, and ignored on the cloud where it isn't.
TEST(Envelope, MessageIdMustFit) {
  // "4294967296", one past the 32-bit maximum, is refused while "4294967295" passes. "-1" is
  // refused on UDP but accepted on MQTT.
  struct Case {
    const char* msgId;
    connect_type_t link;
    bool accepted;
  } cases[] = {
      {"0", SOCKET_CONNECT_TYPE_UDP, true},          {"4294967295", SOCKET_CONNECT_TYPE_TCP, true},
      {"4294967296", SOCKET_CONNECT_TYPE_UDP, false}, {"-1", SOCKET_CONNECT_TYPE_UDP, false},
      {"1.5", SOCKET_CONNECT_TYPE_TCP, false},        {"1e300", SOCKET_CONNECT_TYPE_TCP, false},
      {"-1e300", SOCKET_CONNECT_TYPE_UDP, false},     {"-1", SOCKET_CONNECT_TYPE_MQTT, true},
  };
  for (auto& c : cases) {
    // Only msgId varies between cases, and cid, tcid and pack are the valid values used above, so
    // any refusal can only come from msgId.
    std::string data = std::string(R"({"t":"pack","i":0,"cid":"0123456789ab","tcid":"","msgId":)") + c.msgId +
                       R"(,"pack":"QUJD"})";
    test::LogCapture cap;
    auto e = request::parse_envelope(data, c.link, kHome);
    EXPECT_EQ(bool(e), c.accepted) << c.msgId << " link " << c.link;
    if (!c.accepted) {
      // A msgId that does not fit logs the same "malformed" text as an over-long cid or a pack
      // that is not Base64.
      EXPECT_TRUE(cap.contains("malformed")) << c.msgId;
    }
  }
}

// Members come in a fixed order: "t" and "i"; then "cid", "tcid" and "msgId", or on BLE a fixed
// "pIn" 1 and "uid" 0; then "pack"; then "enNet" if it is set and "extras" if it is non-empty.
TEST(Envelope, ReplyMemberOrder) {
  request::Reply r;
  // rsp_key is written as "i".
  r.rsp_key = 0;
  r.pack = "QUJD";
  r.cid = kHome;
  r.tcid = "0123456789ab";
  r.msgId = 7;
  r.enNet = 1;
  EXPECT_EQ(request::build_reply(r, SOCKET_CONNECT_TYPE_UDP),
            R"({"t":"pack","i":0,"cid":"a1b2c3d4e5f6","tcid":"0123456789ab","msgId":7,"pack":"QUJD","enNet":1})");
  // enNet is optional, and once it is reset the member is left out entirely.
  r.enNet.reset();
  // extras_json is embedded as a JSON object, not as a quoted string.
  r.extras_json = R"({"sceneTag":1})";
  EXPECT_EQ(request::build_reply(r, SOCKET_CONNECT_TYPE_MQTT),
            R"({"t":"pack","i":0,"cid":"a1b2c3d4e5f6","tcid":"0123456789ab","msgId":7,"pack":"QUJD","extras":{"sceneTag":1}})");
  r.extras_json.clear();
  r.rsp_key = 1;
  // cid, tcid and msgId are still set in r, but on BLE none of them is written.
  EXPECT_EQ(request::build_reply(r, SOCKET_CONNECT_TYPE_BLE), R"({"t":"pack","i":1,"pIn":1,"uid":0,"pack":"QUJD"})");
}

// The reply is written by hand for speed; it must be exactly what cJSON prints
// for the same members in the same order.
TEST(Envelope, ReplyTextIsWhatCJsonPrints) {
  // The reference builds the same members with cJSON, in the order build_reply uses, and prints
  // them with json_print(..., false). build_reply must match that text character for character.
  auto by_cjson = [](const request::Reply& r, connect_type_t link) {
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "pack");
    cJSON_AddNumberToObject(j.get(), "i", r.rsp_key);
    if (link == SOCKET_CONNECT_TYPE_BLE) {
      cJSON_AddNumberToObject(j.get(), "pIn", 1);
      cJSON_AddNumberToObject(j.get(), "uid", 0);
    } else {
      cJSON_AddStringToObject(j.get(), "cid", r.cid.c_str());
      cJSON_AddStringToObject(j.get(), "tcid", r.tcid.c_str());
      cJSON_AddNumberToObject(j.get(), "msgId", r.msgId);
    }
    cJSON_AddStringToObject(j.get(), "pack", r.pack.c_str());
    if (r.enNet) cJSON_AddNumberToObject(j.get(), "enNet", *r.enNet);
    // Extras that cJSON cannot parse are dropped, so in the "not json" case the expected text has
    // no "extras" member.
    if (!r.extras_json.empty())
      if (cJSON* x = cJSON_Parse(r.extras_json.c_str())) cJSON_AddItemToObject(j.get(), "extras", x);
    return json_print(j.get(), false);
  };
  struct Case {
    connect_type_t link;
    // Reply is brace-initialised by position: rsp_key, pack, cid, tcid, msgId, enNet, extras_json.
    // The cases cover Base64 '+', '/' and '=' in pack, quotes, backslashes, control characters,
    // '/' and non-ASCII bytes in cid and tcid that must be escaped the way cJSON escapes them, the
    // largest msgId, extras with spaces that must be reprinted as cJSON prints them, and an enNet
    // of 0, which is set and so is written.
    request::Reply r;
  } cases[] = {
      {SOCKET_CONNECT_TYPE_UDP, {0, "QUJD+/==", "a1b2c3d4e5f6", "0123456789ab", 7, 1, ""}},
      {SOCKET_CONNECT_TYPE_TCP, {1, "QUJD", "a\"b\\c", "t\x01\n\t\r\b\f/\x7f\xc3\xa9", 4294967295u, std::nullopt, ""}},
      {SOCKET_CONNECT_TYPE_MQTT, {0, "QUJD", "home", "0", 0, std::nullopt, R"({ "scene" : [1, 2.5, "x"] })"}},
      {SOCKET_CONNECT_TYPE_MQTT, {0, "QUJD", "home", "", 0, std::nullopt, "not json"}},
      {SOCKET_CONNECT_TYPE_BLE, {2, "", "", "", 0, 0, ""}},
  };
  // tcid is streamed to tell the failing case apart.
  for (auto& c : cases) EXPECT_EQ(request::build_reply(c.r, c.link), by_cjson(c.r, c.link)) << c.r.tcid;
}
