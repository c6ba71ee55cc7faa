// The payload library: the bytes of every builder, its capacity and the key
// in the check byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mesh/payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the check byte a payload carries under the key.
Bytes with_check(Bytes b, const uint8_t key[4]) {
  // The check byte is computed over every body byte before it, under the given key. Each case
  // below therefore lists only the body, and this appends the last byte.
  b.push_back(kavo::mesh::check_byte(b.data(), int(b.size()), key));
  return b;
}

// One builder under test: build writes into out, bounded by cap, and returns how many bytes it
// wrote. body is what it must write before the check byte, and name labels failures.
struct Case {
  const char* name;
  std::function<int(uint8_t* out, int cap)> build;
  Bytes body;  // without the check byte
};

class PayloadTest : public ::testing::Test {
 protected:
  // Resetting before and after keeps a network key set by one test from reaching the next. The key
  // test builds its first payload in this reset state.
  void SetUp() override { kavo::mesh::reset(); }
  void TearDown() override { kavo::mesh::reset(); }
};

TEST_F(PayloadTest, EveryBuilderWritesItsDocumentedBytes) {
  const uint8_t key[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  ASSERT_EQ(fastcon_variable_init(key, 0), 0);
  const uint8_t cmd[] = {0x01, 0x80, 0x64};
  const uint8_t steps[] = {0x02, 0x01, 0x03};
  const uint16_t addrs[] = {5, 300};
  // Multi-byte fields appear high byte first: address 300 is 0x01,0x2C, scene 12345 is 0x30,0x39
  // and group 0xFFFFA82A is 0xFF,0xFF,0xA8,0x2A. A passed command or step list is preceded by its
  // length byte, e.g. 3 then 0x01,0x80,0x64.
  const std::vector<Case> cases = {
      {"device control", [&](uint8_t* o, int c) { return fastcon_device_control(5, cmd, 3, o, c, 0); },
       {0x01, 0x00, 0x00, 0x05, 0x03, 0x01, 0x80, 0x64}},
      {"device control wide", [&](uint8_t* o, int c) { return fastcon_device_control(300, cmd, 1, o, c, 1); },
       {0x01, 0x01, 0x01, 0x2C, 0x01, 0x01}},
      {"backlight", [&](uint8_t* o, int c) { return fastcon_device_backlight_control_v2(7, 0x50, o, c); },
       {0x02, 0x00, 0x00, 0x07, 0x50}},
      {"colour mode", [&](uint8_t* o, int c) { return fastcon_device_color_mode(9, 4, steps, 3, o, c); },
       {0x03, 0x00, 0x00, 0x09, 0x04, 0x03, 0x02, 0x01, 0x03}},
      {"colour mode without steps", [&](uint8_t* o, int c) { return fastcon_device_color_mode(9, 4, nullptr, 0, o, c); },
       {0x03, 0x00, 0x00, 0x09, 0x04, 0x00}},
      {"modify room", [&](uint8_t* o, int c) { return fastcon_device_modify_roomId(260, 3, o, c); },
       {0x04, 0x01, 0x01, 0x04, 0x03}},
      {"group control", [&](uint8_t* o, int c) { return fastcon_group_control(2, 0xFFFFA82A, cmd, 2, o, c, 0); },
       {0x05, 0x00, 0x02, 0xFF, 0xFF, 0xA8, 0x2A, 0x02, 0x01, 0x80}},
      {"status query", [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(addrs, 2, 79, o, c); },
       {0x06, 0x00, 79, 0x02, 0x00, 0x05, 0x01, 0x2C}},
      {"scene add device", [&](uint8_t* o, int c) { return fastcon_scene_bind_device(0x1234, 6, cmd, 3, o, c, 0); },
       {0x07, 0x00, 0x12, 0x34, 0x00, 0x06, 0x03, 0x01, 0x80, 0x64}},
      {"scene remove device", [&](uint8_t* o, int c) { return fastcon_scene_remove_device(12, 6, o, c, 0); },
       {0x08, 0x00, 0x00, 0x0C, 0x00, 0x06}},
      {"panel bind (reset)", [&](uint8_t* o, int c) { return fastcon_scene_bind_panel(12345, 8, 15, o, c, 0); },
       {0x09, 0x00, 0x30, 0x39, 0x00, 0x08, 0x0F}},
      {"super panel bind", [&](uint8_t* o, int c) { return fastcon_scene_bind_super_panel(100, 8, 2, o, c, 0); },
       {0x0A, 0x00, 0x00, 0x64, 0x00, 0x08, 0x02}},
      {"panel unbind", [&](uint8_t* o, int c) { return fastcon_scene_unbind_panel(100, 300, 0x32, o, c, 1); },
       {0x0B, 0x01, 0x00, 0x64, 0x01, 0x2C, 0x32}},
      {"scene run", [&](uint8_t* o, int c) { return fastcon_scene_control(0x0203, o, c, 0); }, {0x0C, 0x00, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    uint8_t out[50];
    // The 0xEE fill marks untouched bytes, so a write beyond the returned length shows up below.
    memset(out, 0xEE, sizeof out);
    int n = c.build(out, 50);
    Bytes want = with_check(c.body, key);
    // The returned length counts the check byte: "scene run" has 4 body bytes, so it returns 5.
    ASSERT_EQ(n, int(want.size())) << c.name;
    EXPECT_EQ(Bytes(out, out + n), want) << c.name;
    EXPECT_NE(out[0], 0xFF) << c.name;
    // This is only checked below 50, since out[50] would lie outside the buffer.
    if (n < 50) {
      EXPECT_EQ(out[n], 0xEE) << c.name << ": wrote past its length";
    }
  }
}

TEST_F(PayloadTest, WhatDoesNotFitIsRefusedWithoutWriting) {
  uint8_t big[60] = {};
  uint16_t many[30] = {};
  struct Refusal {
    const char* name;
    std::function<int(uint8_t*, int)> build;
  };
  // Each size is header plus data plus one check byte. Device control has a 5-byte header, so 45
  // command bytes need 51. The status query has 4 header bytes and 2 per address, so 23 addresses
  // need 51 while 22 need 49. Scene run needs 5 against a capacity clamped to 4.
  const std::vector<Refusal> cases = {
      {"command longer than the payload", [&](uint8_t* o, int c) { return fastcon_device_control(1, big, 45, o, c, 0); }},
      {"capacity below the payload", [&](uint8_t* o, int c) { return fastcon_scene_control(1, o, c < 4 ? c : 4, 0); }},
      {"scene id above 65535", [&](uint8_t* o, int c) { return fastcon_scene_bind_panel(70000, 1, 1, o, c, 0); }},
      {"status query of 23 addresses", [&](uint8_t* o, int c) { return fastcon_query_all_device_status_v2(many, 23, 79, o, c); }},
      {"negative length", [&](uint8_t* o, int c) { return fastcon_group_control(1, 0, big, -1, o, c, 0); }},
      {"no output", [&](uint8_t*, int c) { return fastcon_scene_control(1, nullptr, c, 0); }},
  };
  for (const auto& c : cases) {
    uint8_t out[50];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(c.build(out, 50), 0) << c.name;
    // A refused build leaves even its first byte untouched rather than a partial payload.
    EXPECT_EQ(out[0], 0xEE) << c.name;
  }
  // The largest command that fits fills the 50 bytes exactly.
  uint8_t out[50];
  // 5 header bytes, 44 command bytes and the check byte make exactly 50.
  EXPECT_EQ(fastcon_device_control(1, big, 44, out, 50, 0), 50);
}

TEST_F(PayloadTest, TheNetworkKeyChangesOnlyTheCheckByte) {
  uint8_t a[50], b[50];
  // This is built in the reset state from SetUp, before any key is set here.
  int na = fastcon_scene_control(7, a, 50, 0);
  const uint8_t key[4] = {1, 2, 3, 4};
  fastcon_variable_init(key, 0);
  int nb = fastcon_scene_control(7, b, 50, 0);
  ASSERT_EQ(na, nb);
  EXPECT_EQ(Bytes(a, a + na - 1), Bytes(b, b + nb - 1));
  // Only the last byte moves, by 10 under key {1,2,3,4}. The uint8_t cast makes the difference
  // wrap modulo 256.
  EXPECT_EQ(uint8_t(b[nb - 1] - a[na - 1]), 10);
  uint8_t again[50];
  // Building again under the same key gives identical bytes, so the key stays in force between
  // builds.
  ASSERT_EQ(fastcon_scene_control(7, again, 50, 0), nb);
  EXPECT_EQ(Bytes(again, again + nb), Bytes(b, b + nb));
}

}  // namespace
