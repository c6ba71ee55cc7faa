// The mesh radio link without threads: frames written, the splitter, the
// reply handlers and the sender stepped by hand with the tick.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/identity.h"
#include "core/log.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "mesh/payload.h"
#include "platform/bytelink.h"
#include "support/support.h"

using namespace kavo;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame as the module sends or expects it: the command word's characters without the
// terminating NUL, then the tail bytes, so frame("AT+CTRL", {0x04}) is eight bytes long.
Bytes frame(const char* word, Bytes tail = {}) {
  Bytes b(word, word + strlen(word));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Renders each byte as two lowercase hex digits and a space, so a failing byte comparison prints a
// readable list. An empty vector gives an empty string.
std::string hex(const Bytes& b) {
  std::string s;
  // Four chars hold the two digits, the space and the NUL that snprintf always writes.
  char x[4];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02x ", c);
    s += x;
  }
  return s;
}

// A status report as the module sends it: "AT+MDATA", byte 8, byte 9 (0xC1
// for a wide address), three bytes, the address low byte, one byte, status.
Bytes mdata(uint8_t addr_low, Bytes status, bool wide = false) {
  // Index by index: the word fills 0 to 7, the tail fills 8 to 14 and the status begins at index
  // 15. So mdata(5, {0x11}) has 0x05 at index 13 and 0x11 at index 15.
  Bytes f = frame("AT+MDATA", {0x00, uint8_t(wide ? 0xC1 : 0x00), 0x00, 0x00, 0x00, addr_low, 0x00});
  f.insert(f.end(), status.begin(), status.end());
  return f;
}

// Names the listed command word that the frame begins with, or "?" when none matches. "AT+MONITOR
// " is matched with its trailing space. No listed word is a prefix of another, so the order of the
// list does not change the answer.
std::string word_of(const Bytes& f) {
  for (const char* w : {"AT+PAIRSTART", "AT+PAIRSAVE", "AT+PAIRSTOP", "AT+SETINFO", "AT+MONITOR ", "AT+BYPASS",
                        "AT+TYPE", "AT+CTRL", "AT+IHG"}) {
    size_t n = strlen(w);
    if (f.size() >= n && memcmp(f.data(), w, n) == 0) return w;
  }
  return "?";
}

// Keeps every hook call as one text line, in order, so a test can compare the exact sequence of
// upward notifications.
struct Calls {
  std::vector<std::string> lines;
  void add(std::string s) { lines.push_back(std::move(s)); }
  // Counts the lines that start with the prefix, since rfind(prefix, 0) can only match at position
  // 0. This is why count("linkpad ") with its trailing space never counts a "linkpad2 " line.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

class LinkTest : public ::testing::Test {
 protected:
  // Resets the link, mesh and log state before anything else, so each test starts from empty
  // queues and tables.
  void SetUp() override {
    fastcon::reset();
    mesh::reset();
    log::reset_filters();
    root.write("/data/larovan/data/.keep", "");
    // Canned outputs for commands that mention HWaddr or inet addr. They are registered before
    // identity::reset so that anything reading them during setup gets fixed values.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    run.fake.on("inet addr", "192.168.1.20\n");
    identity::reset();
    kavo_dev_info_t d = identity::defaults();
    // A mesh key of mixed case. The AT+SETINFO case in the first test expects it as the bytes 0x1A
    // 0x2B 0x3C 0x4D.
    snprintf(d.Gnetkey, sizeof d.Gnetkey, "1a2B3c4D");
    product_set_info(&d);
    // One end of the in-memory pair becomes the link's port and the other stays here as peer, so
    // written() sees exactly what the link wrote. Incoming bytes bypass the pair through
    // receive().
    auto [a, b] = platform::make_memory_link_pair();
    fastcon::set_link(std::shared_ptr<platform::ByteLink>(std::move(a)));
    peer = std::move(b);
    // An ASSERT in SetUp ends SetUp on failure, and the test body then runs without tables.
    ASSERT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_delete_sql_table_create(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE), 1);
    fastcon::Hooks h;
    // Each hook turns its arguments into one line, for example "status 5 41 54 ..." with the
    // address and the forwarded frame in hex.
    h.host_status_event_send = [this](const host_fastcon_devcie_info_t& r, const uint8_t* f, int n, int) {
      calls.add("status " + std::to_string(r.addr) + " " + hex(Bytes(f, f + n)));
    };
    h.pair_send = [this](int n) { calls.add("pair " + std::to_string(n)); };
    h.scene_lock_send = [this](int a, int b) { calls.add("lock " + std::to_string(a) + " " + std::to_string(b)); };
    h.scene_lock3_send = [this](int n) { calls.add("lock3 " + std::to_string(n)); };
    // Builds a recorder for the three scene result hooks. A null row prints as -1, a null request
    // as "-", then the code follows, giving lines such as "bind 7 req-7 200" or "bind 8 - 300".
    auto result = [this](const char* what) {
      return [this, what](const host_fastcon_devcie_info_t* r, const char* req, int code) {
        calls.add(std::string(what) + " " + std::to_string(r ? r->addr : -1) + " " + (req ? req : "-") + " " +
                  std::to_string(code));
      };
    };
    h.scene_set_status_send = result("set");
    h.scene_bind_status_send = result("bind");
    h.scene_unbind_status_send = result("unbind");
    h.linkpad_sceneid_send = [this](uint32_t id) { calls.add("linkpad " + std::to_string(id)); };
    h.linkpad2_sceneid_send = [this](uint32_t id) { calls.add("linkpad2 " + std::to_string(id)); };
    h.send_default_scene = [this](uint32_t id) { calls.add("default " + std::to_string(id)); };
    fastcon::set_hooks(std::move(h));
  }
  // Resets the link and identity state so that repeated SetUp/TearDown pairs, which some tests
  // call directly, do not leak queues or threads into the next case.
  void TearDown() override {
    fastcon::reset();
    identity::reset();
    log::reset_filters();
  }

  // Everything the link wrote since the last call.
  Bytes written() {
    // Reads until a read returns no bytes, so it never waits. Draining also means the next call
    // returns only bytes written after this one, and an empty vector when nothing was sent.
    Bytes out;
    uint8_t buf[512];
    ssize_t n;
    while ((n = peer->read(buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  void receive(const Bytes& b) {
    // The flush stands in for the line going quiet. Without it, replies of open length, such as an
    // unfinished status report, would stay held in the splitter.
    fastcon_uart_data_check(b.data(), b.size());
    fastcon_uart_data_flush();
  }
  void ticks(int n) {
    // Each callback counts the running timer words down by one tick. The single timeout pass
    // afterwards consumes the words that ran out, so ticks(2) both expires and clears a 200 ms
    // wait.
    for (int i = 0; i < n; ++i) fastcon_timer_cb();
    fastcon_event_timeout_handle();
  }
  // Inserts a device row for a test. The MAC ends in the address's low byte as hex, so address 12
  // gets "a0b1c2d3e40c", the same MAC the deleted-device test stores. A rowid of -1 is the value
  // the presence sensor test expects when no countdown is armed.
  void device(int addr, const char* mid, uint8_t online = 1) {
    host_fastcon_devcie_info_t r{};
    r.addr = addr;
    snprintf(r.mac, sizeof r.mac, "a0b1c2d3e4%02x", addr & 0xFF);
    snprintf(r.mid, sizeof r.mid, "%s", mid);
    r.online = online;
    snprintf(r.status, sizeof r.status, "0");
    r.rowid = -1;
    ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  }
  host_fastcon_devcie_info_t row(int addr) {
    // Uses EXPECT rather than ASSERT, so a missing device is reported and the zeroed row is still
    // returned.
    host_fastcon_devcie_info_t r{};
    EXPECT_TRUE(fastcon::device_by_addr(addr, &r));
    return r;
  }

  test::ScratchRoot root;
  test::ScopedRunner run;
  test::ScopedClock clk;  // the identity record's retries sleep
  std::unique_ptr<platform::ByteLink> peer;
  Calls calls;
};

// Records queued with an empty atdata get their bytes from the writer itself (TYPE, SETINFO,
// PAIRSTART, MONITOR). CTRL and BYPASS pass atdata through unchanged. IHG puts a length byte
// first: five data bytes go out as 0x05 followed by those five.
TEST_F(LinkTest, EveryWriterWritesItsFrameInOneWrite) {
  struct Case {
    const char* atcmd;
    Bytes data;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"AT+TYPE", {}, frame("AT+TYPE", {0x2F, 0xAD, 0x2F, 0xAD})},
      // The key is the identity record's mesh key, hex digits of either case.
      {"AT+SETINFO", {}, frame("AT+SETINFO", {0x06, 0x1A, 0x2B, 0x3C, 0x4D, 0x01, 0x00})},
      {"AT+PAIRSTART", {}, frame("AT+PAIRSTART", {0x20, 0x37})},
      {"AT+PAIRSAVE", {}, frame("AT+PAIRSAVE")},
      {"AT+PAIRSTOP", {}, frame("AT+PAIRSTOP")},
      {"AT+MONITOR ", {}, frame("AT+MONITOR ", {0x33})},
      {"AT+CTRL", {0x04, 0x02, 0x05, 0x90}, frame("AT+CTRL", {0x04, 0x02, 0x05, 0x90})},
      {"AT+BYPASS", {0x00, 0x40, 0x03, 0x00, 0x05, 0x03}, frame("AT+BYPASS", {0x00, 0x40, 0x03, 0x00, 0x05, 0x03})},
      {"AT+IHG", {0x0C, 0x00, 0x00, 0x01, 0x0D}, frame("AT+IHG", {0x05, 0x0C, 0x00, 0x00, 0x01, 0x0D})},
  };
  // Each record is queued with repeat_times 1 and written by one check. ticks(2) then lets the 200
  // ms wait run out and be consumed, so the second check retires the record rather than sending it
  // again.
  for (const auto& c : cases) {
    fastcon_msg_t m{};
    snprintf(m.atcmd, sizeof m.atcmd, "%s", c.atcmd);
    if (!c.data.empty()) memcpy(m.atdata, c.data.data(), c.data.size());
    m.atlen = uint8_t(c.data.size());
    m.repeat_times = 1;
    ASSERT_EQ(fastcon_msg_queue_add(&m), 0);
    fastcon_msg_queue_check();
    EXPECT_EQ(hex(written()), hex(c.want)) << c.atcmd;
    ticks(2);
    fastcon_msg_queue_check();  // retires it
  }
  auto stats = fastcon::link_stats();
  // One write per word shows that the retiring check never resent a frame.
  for (const auto& [word, n] : stats.written) EXPECT_EQ(n, 1u) << word;
}

TEST_F(LinkTest, SetinfoKeyFollowsTheIdentityRecord) {
  struct Case {
    const char* gnetkey;
    Bytes key;
  };
  // "ffFF0a0B" shows that hex digits of either case give the same bytes (0xFF 0xFF 0x0A 0x0B).
  for (const auto& c : std::vector<Case>{{"00000000", {0, 0, 0, 0}}, {"ffFF0a0B", {0xFF, 0xFF, 0x0A, 0x0B}},
                                         {"12345678", {0x12, 0x34, 0x56, 0x78}}}) {
    kavo_dev_info_t d = identity::defaults();
    snprintf(d.Gnetkey, sizeof d.Gnetkey, "%s", c.gnetkey);
    // The identity record changes per case and the frame follows it, so the writer reads the key
    // when it sends, not when the fixture was set up.
    product_set_info(&d);
    fastcon_msg_t m{};
    at_setinfo_msg_send(&m);
    // Expected layout: 0x06, the four key bytes, 0x01, 0x00.
    Bytes tail = {0x06};
    tail.insert(tail.end(), c.key.begin(), c.key.end());
    tail.push_back(0x01);
    tail.push_back(0x00);
    EXPECT_EQ(hex(written()), hex(frame("AT+SETINFO", tail))) << c.gnetkey;
  }
}

TEST_F(LinkTest, BypassBitmapForAddressSets) {
  struct Case {
    std::vector<uint16_t> addrs;
    Bytes data;
    int wait_ticks;
  };
  // In each expected record, byte 2 has one bit per address (3 for two addresses, 7 for three,
  // 0xFF for eight), and byte 4 is the low byte of the smallest address. After it, bit k is set
  // for the address k above the smallest. {3,12} gives offsets 0 and 9, hence 0x01 then 0x02.
  // {258,260} uses low byte 0x02 and bitmap 0x05.
  const std::vector<Case> cases = {
      {{5, 6}, {0x00, 0x40, 0x03, 0x00, 0x05, 0x03}, 5 + 3 * 15 / 100},
      {{12, 10, 11}, {0x00, 0x40, 0x07, 0x00, 0x0A, 0x07}, 6},
      {{3, 12}, {0x00, 0x40, 0x03, 0x00, 0x03, 0x01, 0x02}, 5},
      {{2, 3, 4, 5, 6, 7, 8, 9}, {0x00, 0x40, 0xFF, 0x00, 0x02, 0xFF}, 5 + 255 * 15 / 100},
      {{10, 50, 30}, {0x00, 0x40, 0x07, 0x00, 0x0A, 0x01, 0x00, 0x10, 0x00, 0x00, 0x01}, 6},
      {{260, 258}, {0x00, 0x40, 0x03, 0x00, 0x02, 0x05}, 5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(at_bypass_list_msg_add_queue(c.addrs.data(), int(c.addrs.size())), 0);
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon::queue_head(0, &head));
    EXPECT_STREQ(head.atcmd, "AT+BYPASS");
    EXPECT_EQ(hex(Bytes(head.atdata, head.atdata + head.atlen)), hex(c.data)) << hex(c.data);
    // A running word holds 0x4000 plus the ticks left, and the expected wait is 5 + byte2*15/100
    // ticks. Eight addresses give 5 + 255*15/100 = 5 + 38 = 43, while two addresses give 5 +
    // 3*15/100 = 5.
    EXPECT_EQ(fastcon::timers_100ms().Query_Wait_Time, 0x4000 + c.wait_ticks);
    // Empties the queue and timers, so the next case's head is its own record and its wait is set
    // from zero.
    fastcon::reset();
  }
  // One address is the single "AT+IHG" status query with a 3 s wait.
  uint16_t one = 9;
  ASSERT_EQ(at_bypass_list_msg_add_queue(&one, 1), 0);
  fastcon_msg_t head{};
  ASSERT_TRUE(fastcon::queue_head(0, &head));
  EXPECT_STREQ(head.atcmd, "AT+IHG");
  uint8_t want[50];
  // The expected bytes come from the status-query builder itself, so this case checks only that
  // one address takes that path.
  int n = fastcon_query_all_device_status_v2(&one, 1, 79, want, 50);
  EXPECT_EQ(hex(Bytes(head.atdata, head.atdata + head.atlen)), hex(Bytes(want, want + n)));
  EXPECT_EQ(fastcon::timers_100ms().Query_Wait_Time, 0x4000 + 30);
}

// The queue indexes follow the full-queue test's log lines: 0 is the main queue, 1 scene-bind, 2
// scene and 3 retry. "copies" is how many identical records one call queues, and "repeat" is the
// head's repeat_times.
TEST_F(LinkTest, BuildersQueueTheirRecords) {
  struct Case {
    const char* name;
    std::function<int()> build;
    int queue;
    const char* atcmd;
    Bytes data;  // empty: from the payload library
    int repeat;
    int copies;
  };
  const std::vector<Case> cases = {
      {"device reset", [] { return at_ctrl_reset_msg_add_queue(5); }, 3, "AT+CTRL", {0x04, 0x02, 0x05, 0x90}, 1, 2},
      {"room with key", [] { return at_roomset_msg_add_queue(3, 2, 7); }, 3, "AT+CTRL",
       {0x05, 0x02, 0x07, 0x80, 0x02, 0x03}, 1, 1},
      {"switch group on", [] { return at_three_parties_switch_group_ctrl_msg_add_queue(4, 1); }, 0, "AT+CTRL",
       {0x04, 0x02, 0x04, 0x0F, 0x0F}, 1, 2},
      {"switch group, power 2", [] { return at_three_parties_switch_group_ctrl_msg_add_queue(4, 2); }, 0, "AT+CTRL",
       {0x04, 0x02, 0x04, 0x0F, 0x00}, 1, 2},
      {"curtain group", [] { return at_three_parties_curtain_group_ctrl_msg_add_queue(6, 40, 1); }, 0, "AT+CTRL",
       {0x08, 0x02, 0x06, 0x00, 40, 0x00, 0xFF, 0x00, 0x00}, 1, 2},
      {"key test", [] { return at_scene_test_ctrl_msg_add_queue(0x010203); }, 0, "AT+CTRL",
       {0x04, 0x0B, 0x01, 0x02, 0x03}, 1, 1},
      {"big scene", [] { return at_bigscene_msg_add_queue(255); }, 3, "AT+IHG", {0xFF}, 1, 1},
      {"device control", [] { const uint8_t c[] = {1, 2}; return at_ctrl_msg_add_queue(5, c, 2); }, 0, "AT+IHG", {}, 1, 2},
      {"scene run", [] { return at_scene_ctrl_msg_add_queue(9); }, 0, "AT+IHG", {}, 1, 3},
      {"panel bind", [] { return at_scene_msg_bind_queue(100, 1, 7, "r"); }, 1, "AT+IHG", {}, 3, 1},
      {"scene member", [] { const uint8_t c[] = {1}; return at_scene_msg_add_queue(9, 5, c, 1, "r"); }, 2, "AT+IHG", {}, 3, 1},
      {"group control", [] { const uint8_t c[] = {1}; return at_fastcon_all_ctrl_msg_add_queue(2, c, 1); }, 2, "AT+IHG", {}, 3, 1},
      {"colour effect", [] { return at_led_color_ctrl_msg_add_queue(5, 1, 3); }, 2, "AT+IHG", {}, 1, 1},
      {"scene switch reset", [] { return at_scene_switch_reset_msg_queue(12345, 15, 8); }, 3, "AT+IHG", {}, 1, 2},
      {"cube reset", [] { return at_cube_reset_msg_queue(12345, 15, 8); }, 0, "AT+IHG", {}, 1, 2},
  };
  for (const auto& c : cases) {
    // The copies are counted from an empty queue, so every case starts from a reset.
    fastcon::reset();
    ASSERT_EQ(c.build(), 0) << c.name;
    EXPECT_EQ(fastcon::queue_count(c.queue), c.copies) << c.name;
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon::queue_head(c.queue, &head)) << c.name;
    EXPECT_STREQ(head.atcmd, c.atcmd) << c.name;
    EXPECT_EQ(head.repeat_times, c.repeat) << c.name;
    if (!c.data.empty()) {
      EXPECT_EQ(hex(Bytes(head.atdata, head.atdata + head.atlen)), hex(c.data)) << c.name;
    } else {
      // For payload-library frames only a non-empty record is required, since the library's bytes
      // are checked elsewhere.
      EXPECT_GT(head.atlen, 0) << c.name;
    }
  }
}

// A payload the library refuses queues nothing: no empty frame goes out, and
// a refused scene run leaves no echo entry behind.
TEST_F(LinkTest, ARefusedPayloadQueuesNoFrame) {
  fastcon::reset();
  test::LogCapture cap;
  // A 45-byte command, which the library refuses here. The builder returns -1 and queues nothing.
  std::vector<uint8_t> long_cmd(45, 1);
  EXPECT_EQ(at_ctrl_msg_add_queue(5, long_cmd.data(), int(long_cmd.size())), -1);
  EXPECT_EQ(at_scene_ctrl_msg_add_queue(0x30801), -1);
  // None of the four queues may hold a record after either refusal, including an empty frame.
  for (int q = 0; q < 4; ++q) EXPECT_EQ(fastcon::queue_count(q), 0) << q;
  EXPECT_TRUE(cap.contains("payload refused, frame not queued"));
  EXPECT_TRUE(cap.contains("scene 0x30801 refused by the payload library"));
}

TEST_F(LinkTest, LightEffectsPassTheirSteps) {
  struct Case {
    bool colour;
    int number;
    Bytes steps;
  };
  // The expected step lists per effect number. Colour 17 and temperature 0 expect an empty step
  // list, and the record must still match what the payload builder makes from no steps.
  const std::vector<Case> cases = {{true, 1, {0x02, 0x01, 0x04, 0x05, 0x06}}, {true, 9, {0x86, 0x04}},
                                   {true, 16, {0x84, 0x00}},                  {true, 17, {}},
                                   {false, 1, {0x10, 0x08, 0x18}},            {false, 8, {0x87, 0x00}},
                                   {false, 0, {}}};
  for (const auto& c : cases) {
    fastcon::reset();
    // The builders' return values are ignored. The check is made on the scene queue's head (queue
    // 2).
    c.colour ? at_led_color_ctrl_msg_add_queue(5, c.number, 2) : at_led_temp_ctrl_msg_add_queue(5, c.number, 2);
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon::queue_head(2, &head));
    uint8_t want[50];
    // The expected payload is built from the same device 5 and value 2 with the listed steps, so a
    // mismatch can only come from the steps chosen for the number.
    int n = fastcon_device_color_mode(5, 2, c.steps.data(), int(c.steps.size()), want, 50);
    EXPECT_EQ(hex(Bytes(head.atdata, head.atdata + head.atlen)), hex(Bytes(want, want + n))) << c.number;
  }
}

// The capture is opened once for all cases. This works because each queue's full line is
// different, so each must still appear exactly once.
TEST_F(LinkTest, AFullQueueDropsTheRecordWithItsLine) {
  test::LogCapture cap;
  struct Case {
    int queue;
    int (*add)(const fastcon_msg_t*);
    const char* line;
  };
  const std::vector<Case> cases = {
      {0, fastcon_msg_queue_add, "[fastcon_msg_queue_add]fa_queue is full\n\r"},
      {1, fastcon_scene_bind_msg_queue_add, "[fastcon_scene_bind_msg_queue_add]fa_scene_bind_queue is full\n\r"},
      {2, fastcon_scene_msg_queue_add, "[fastcon_scene_msg_queue_add]fa_scene_queue is full\n\r"},
      {3, fastcon_retry_msg_queue_add, "[fastcon_retry_msg_queue_add]fa_retry_queue is full\n\r"},
  };
  for (const auto& c : cases) {
    fastcon_msg_t m{};
    snprintf(m.atcmd, sizeof m.atcmd, "AT+PAIRSAVE");
    m.repeat_times = 1;
    // A queue holds 1024 records, and filling it logs nothing.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(c.add(&m), 0);
    EXPECT_FALSE(cap.contains(c.line));
    // Marks the refused record with address 77. The head still showing address 0 then proves the
    // refused add did not overwrite the ring.
    m.addr = 77;
    EXPECT_EQ(c.add(&m), -1);
    EXPECT_EQ(fastcon::queue_count(c.queue), 1024);
    EXPECT_EQ(cap.count(c.line), 1u);
    // The ring is intact: the head is the first record, not the refused one.
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon::queue_head(c.queue, &head));
    EXPECT_EQ(head.addr, 0);
    // The high-water mark records the peak of 1024 for this queue. queue_full counts one per
    // refusal, four across the cases.
    EXPECT_EQ(fastcon::link_stats().high_water[c.queue], 1024);
  }
  EXPECT_EQ(fastcon::link_stats().queue_full, 4u);
}

// ---- splitter ----

struct SplitCase {
  // One splitter case: the reads fed in order, whether a quiet flush follows, the frames expected
  // out, and the expected drop counters.
  const char* name;
  std::vector<Bytes> reads;
  bool flush;
  std::vector<Bytes> frames;
  uint64_t dropped_bytes;
  uint64_t dropped_frames;
};

// Joins the parts in order, for building multi-frame reads.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The characters of s without the NUL, unlike frame() there is no tail.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

TEST(FrameSplitter, Cases) {
  Bytes ack = frame("AT+ACKTYPE");
  Bytes md = mdata(5, {0x60, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  Bytes big(150, 0x11);
  Bytes many;
  for (int i = 0; i < 120; ++i) many = cat({many, frame("AT+ACKBYP")});
  std::vector<Bytes> many_frames(120, frame("AT+ACKBYP"));
  // Worked counts: the oversized tail drops "AT+" plus 150 bytes = 153 bytes as one frame, and the
  // leading garbage drops 5 bytes. The long read is 120 nine-byte ACKBYP frames (1080 bytes),
  // which must all come out even though they exceed the buffer. Bytes between frames stay on the
  // earlier frame. Fixed-length replies complete at once, while a report or a longer ACKSET waits
  // for the flush.
  const std::vector<SplitCase> cases = {
      {"acktype and mdata in one read", {cat({ack, md})}, true, {ack, md}, 0, 0},
      {"mdata then acktype", {cat({md, ack})}, false, {md, ack}, 0, 0},
      {"garbage before the first frame", {cat({Bytes{0x01, 'z', 'z', 0x00, 'q'}, ack})}, false, {ack}, 5, 0},
      {"garbage between frames stays with the first", {cat({md, text("junk"), ack})}, false, {cat({md, text("junk")}), ack}, 0, 0},
      {"a frame split over two reads", {Bytes(md.begin(), md.begin() + 6), Bytes(md.begin() + 6, md.end())}, true, {md}, 0, 0},
      {"a start split over two reads", {cat({ack, text("A")}), text("T+ACKMON")}, false, {ack, frame("AT+ACKMON")}, 0, 0},
      {"no start at all", {text("hello")}, true, {}, 5, 0},
      {"oversized tail", {cat({frame("AT+ACKIHG"), text("AT+"), big})}, true, {frame("AT+ACKIHG")}, 153, 1},
      {"oversized tail, then a frame", {cat({text("AT+"), big}), ack}, false, {ack}, 153, 1},
      {"a read longer than the buffer", {many}, false, many_frames, 0, 0},
      {"a fixed-length reply completes without quiet", {ack}, false, {ack}, 0, 0},
      {"a long reply waits for quiet", {cat({frame("AT+ACKSET"), text("X")})}, true, {frame("AT+ACKSET", {'X'})}, 0, 0},
      {"unfinished report without quiet stays held", {md}, false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    fastcon::FrameSplitter s([&](const fastcon_data_buf& f) {
      // An ASSERT inside the callback only leaves the lambda, but the frame-count check after the
      // loop still catches a lost frame.
      ASSERT_LE(f.data_len, sizeof f.data);
      got.emplace_back(f.data, f.data + f.data_len);
    });
    for (const auto& r : c.reads) {
      s.feed(r.data(), r.size());
      // After every read the splitter may hold no more than one frame buffer, whatever the read's
      // size.
      EXPECT_LE(s.held(), sizeof(fastcon_data_buf::data)) << c.name;
    }
    if (c.flush) s.flush();
    ASSERT_EQ(got.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(c.frames[i])) << c.name << " #" << i;
    EXPECT_EQ(s.dropped_bytes(), c.dropped_bytes) << c.name;
    EXPECT_EQ(s.dropped_frames(), c.dropped_frames) << c.name;
  }
}

TEST_F(LinkTest, ReadsWithoutAnyStartAreLoggedAndDropped) {
  test::LogCapture cap;
  // All 13 bytes of the text are dropped and counted, and the fixed error line is logged.
  receive(text("no frame here"));
  EXPECT_TRUE(cap.contains("[FASTCON]fastcon_uart_data_check data is error!\n\r"));
  EXPECT_EQ(fastcon::link_stats().dropped_bytes, 13u);
}

// ---- reply handlers ----

TEST_F(LinkTest, AcknowledgementsMatchTheHeadAndTheirLength) {
  struct Case {
    const char* queued;
    Bytes reply;
    bool acked;
    bool clears_send_time;
  };
  // Replies must match both the head's word and an exact length: ACKSET with one extra byte (10
  // bytes) is ignored, and ACKSTOP needs its one trailing byte. ACKCTRL is taken but keeps the
  // send time running. A reply for another word leaves the head alone.
  const std::vector<Case> cases = {
      {"AT+TYPE", frame("AT+ACKTYPE"), true, true},
      {"AT+SETINFO", frame("AT+ACKSET"), true, true},
      {"AT+SETINFO", frame("AT+ACKSET", {'x'}), false, false},  // 10 bytes: ignored
      {"AT+PAIRSTART", frame("AT+ACKSTART"), true, true},
      {"AT+PAIRSAVE", frame("AT+ACKSAVE"), true, true},
      {"AT+PAIRSTOP", frame("AT+ACKSTOP", {0x00}), true, true},
      {"AT+PAIRSTOP", frame("AT+ACKSTOP"), false, false},
      {"AT+CTRL", frame("AT+ACKCTRL"), true, false},
      {"AT+MONITOR ", frame("AT+ACKMON"), true, true},
      {"AT+BYPASS", frame("AT+ACKBYP"), true, true},
      {"AT+MONITOR ", frame("AT+ACKBYP"), false, false},  // another head
  };
  for (const auto& c : cases) {
    fastcon::reset();
    fastcon_msg_t m{};
    snprintf(m.atcmd, sizeof m.atcmd, "%s", c.queued);
    // With repeat_times 2, the write uses one repeat, leaving 1. An accepted reply drops it to 0
    // and an ignored one leaves 1, which is what the expectation checks.
    m.repeat_times = 2;
    fastcon_msg_queue_add(&m);
    fastcon_msg_queue_check();
    written();
    ASSERT_NE(fastcon::timers_100ms().Msg_Send_Time, 0);
    receive(c.reply);
    fastcon_msg_t head{};
    ASSERT_TRUE(fastcon::queue_head(0, &head));
    EXPECT_EQ(head.repeat_times, c.acked ? 0 : 1) << c.queued << " " << hex(c.reply);
    EXPECT_EQ(fastcon::timers_100ms().Msg_Send_Time == 0, c.clears_send_time) << c.queued << " " << hex(c.reply);
  }
}

TEST_F(LinkTest, ModuleRepliesQueueTheNextStep) {
  struct Case {
    Bytes reply;
    std::vector<std::string> queued;  // main queue after the head
    std::vector<std::string> calls;
  };
  // PAIRSUCC with no extra bytes or with eight queues PAIRSAVE and reports "pair 1", but with one
  // extra byte it does nothing. ACKSAVE queues PAIRSTOP and then MONITOR.
  const std::vector<Case> cases = {
      {frame("AT+ACKTYPE"), {"AT+MONITOR "}, {}},
      {frame("AT+PAIRSUCC"), {"AT+PAIRSAVE"}, {"pair 1"}},
      {frame("AT+PAIRSUCC", {1, 2, 3, 4, 5, 6, 7, 8}), {"AT+PAIRSAVE"}, {"pair 1"}},
      {frame("AT+PAIRSUCC", {1}), {}, {}},
      {frame("AT+ACKSAVE"), {"AT+PAIRSTOP", "AT+MONITOR "}, {}},
  };
  for (const auto& c : cases) {
    fastcon::reset();
    calls.lines.clear();
    fastcon::Hooks h;
    h.pair_send = [this](int n) { calls.add("pair " + std::to_string(n)); };
    // Only pair_send is installed, so a reply that calls any other hook records nothing.
    fastcon::set_hooks(h);
    // A head of another word: the reply's follow-up is queued all the same.
    at_pairstop_msg_add_queue();
    receive(c.reply);
    // The PAIRSTOP head stays until retired, so the count is that head plus the follow-ups.
    ASSERT_EQ(fastcon::queue_count(0), 1 + c.queued.size()) << hex(c.reply);
    for (const auto& q : c.queued) {
      fastcon_msg_t head{};
      fastcon_msg_queue_check();  // writes the head; retire it by hand
      written();
      // Lets the 200 ms wait run out and be consumed, so the next check retires the head and the
      // follow-up becomes the head.
      ticks(2);
      fastcon_msg_queue_check();
      ASSERT_TRUE(fastcon::queue_head(0, &head));
      EXPECT_STREQ(head.atcmd, q.c_str()) << hex(c.reply);
    }
    EXPECT_EQ(calls.lines, c.calls) << hex(c.reply);
  }
}

TEST_F(LinkTest, ModuleMacNeedsSixteenBytes) {
  // "AT+RSPC" is seven bytes, so this frame is 13 bytes long.
  receive(frame("AT+RSPC", {0, 0, 0, 0xAA, 0xBB, 0xCC}));  // 13 bytes: no MAC there
  EXPECT_STREQ(fastcon_get_fastcon_mac(), "");
  // This frame is 16 bytes, and its last six bytes come back as the lowercase hex MAC.
  receive(frame("AT+RSPC", {0, 0, 0, 0xA4, 0xC1, 0x38, 0x0D, 0xE5, 0x7F}));
  EXPECT_STREQ(fastcon_get_fastcon_mac(), "a4c1380de57f");
}

TEST_F(LinkTest, StatusReportsGoUpNormalisedByModel) {
  // Devices 5 and 261 start offline, so that the reports can be seen bringing them online.
  device(5, "70701", 0);
  device(6, "70314");
  device(261, "70314", 0);
  device(8, "80205");
  struct Case {
    Bytes report;
    std::string call;
  };
  // The forwarded frame is "AT+MDATA", the address low byte, 0, then the status bytes. For model
  // 70701 only four of the five status bytes go up (0x55 is left out), while for 70314 all seven
  // do. Model 70314 with 0x63 sends nothing up.
  const std::vector<Case> cases = {
      {mdata(5, {0x11, 0x22, 0x33, 0x44, 0x55}), "status 5 " + hex(frame("AT+MDATA", {5, 0, 0x11, 0x22, 0x33, 0x44}))},
      {mdata(6, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}),
       "status 6 " + hex(frame("AT+MDATA", {6, 0, 0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}))},
      // The wide form: byte 9 is 0xC1 and the address is byte 13 + 256.
      {mdata(5, {0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}, true),
       "status 261 " + hex(frame("AT+MDATA", {5, 0, 0x60, 0x80, 0, 0, 0, 0xFF, 0xFF}))},
      // A cube's low nibble 3: a bind result without a request id, nothing else.
      {mdata(8, {0x53, 0x01}), "bind 8 - 300"},
      {mdata(6, {0x63, 0x01}), ""},
  };
  for (const auto& c : cases) {
    calls.lines.clear();
    receive(c.report);
    if (c.call.empty())
      EXPECT_TRUE(calls.lines.empty()) << hex(c.report);
    else
      EXPECT_EQ(calls.lines, std::vector<std::string>{c.call});
  }
  // The reports mark the offline rows online and raise the change flag, including the wide address
  // 261.
  EXPECT_EQ(row(5).online, 1);
  EXPECT_EQ(row(261).online, 1);
  EXPECT_EQ(fastcon::device_online_change(), 1);
}

TEST_F(LinkTest, PresenceSensorArmsItsCountdown) {
  device(9, "70727");
  // Model 70727 with status 0x21 0x00 stores 30 in rowid, and 0x21 0x01 sets it back to -1.
  receive(mdata(9, {0x21, 0x00}));
  EXPECT_EQ(row(9).rowid, 30);
  receive(mdata(9, {0x21, 0x01}));
  EXPECT_EQ(row(9).rowid, -1);
}

TEST_F(LinkTest, ADeletedDeviceThatReportsIsToldToReset) {
  struct Case {
    const char* mid;
    int queue;
    int records;
  };
  // Per model, the queue and the number of reset records expected: 80205 puts six on the main
  // queue, 80601 six on retry and 70701 ten on retry.
  for (const auto& c : std::vector<Case>{{"80205", 0, 6}, {"80601", 3, 6}, {"70701", 3, 10}}) {
    fastcon::reset();
    // Empties the delete table, so that only this case's entry is matched against the report from
    // address 12.
    fastcon_delete_sql_table_delete(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, nullptr, nullptr);
    host_delete_info_t d{12, "a0b1c2d3e40c", ""};
    snprintf(d.mid, sizeof d.mid, "%s", c.mid);
    ASSERT_EQ(fastcon_delete_sql_table_insert(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, &d), 1);
    receive(mdata(12, {0x11}));
    EXPECT_EQ(fastcon::queue_count(c.queue), c.records) << c.mid;
    // While new devices are being added nobody is reset.
    fastcon::reset();
    // With the new-device flag raised, the same report from a deleted device queues nothing.
    fastcon::set_sapp_new_device_add(1);
    receive(mdata(12, {0x11}));
    EXPECT_EQ(fastcon::queue_count(c.queue), 0) << c.mid;
  }
}

TEST_F(LinkTest, AStatusReportConfirmsAPanelBind) {
  device(7, "80601");
  at_scene_msg_bind_queue(100, 1, 7, "req-7");
  fastcon_msg_queue_check();
  written();
  // Status 0x32 from the panel being bound confirms it at once, with code 200 and the request id
  // passed to the bind.
  receive(mdata(7, {0x32, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(calls.lines, std::vector<std::string>{"bind 7 req-7 200"});
  ticks(10);
  // Ten ticks is the one-second resend interval, yet the confirmed record is dropped without a
  // resend and without a 500 result.
  fastcon_msg_queue_check();  // retired: confirmed, so no failure report
  EXPECT_EQ(fastcon::queue_count(1), 0);
  EXPECT_EQ(calls.lines.size(), 1u);
  EXPECT_TRUE(written().empty());
}

// ---- sender ----

TEST_F(LinkTest, AnUnansweredControlGoesTwice200msApartAndRetires) {
  const uint8_t cmd[] = {0x01, 0x01};
  // This builder queues two copies (see the builder table), and each is sent once.
  at_ctrl_msg_add_queue(5, cmd, 2);
  fastcon_msg_queue_check();
  Bytes first = written();
  ASSERT_EQ(Bytes(first.begin(), first.begin() + 6), frame("AT+IHG"));
  // Nothing until the 200 ms word has run out and been consumed.
  fastcon_timer_cb();
  fastcon_msg_queue_check();
  fastcon_timer_cb();
  fastcon_msg_queue_check();  // expired, not yet consumed
  EXPECT_TRUE(written().empty());
  fastcon_event_timeout_handle();
  fastcon_msg_queue_check();
  EXPECT_EQ(hex(written()), hex(first));
  ticks(2);
  fastcon_msg_queue_check();
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(fastcon::queue_count(0), 0);
  auto s = fastcon::link_stats();
  // Both copies went unanswered and nothing was resent, so acks_missed is 2 and repeats is 0.
  EXPECT_EQ(s.acks_missed, 2u);
  EXPECT_EQ(s.repeats, 0u);
}

TEST_F(LinkTest, AnAcknowledgedControlStillSendsItsSecondCopy) {
  const uint8_t cmd[] = {0x01, 0x01};
  at_ctrl_msg_add_queue(5, cmd, 2);
  fastcon_msg_queue_check();
  Bytes first = written();
  // The ACKIHG answers the first copy only, and the 200 ms wait keeps running.
  receive(frame("AT+ACKIHG"));
  ticks(1);
  fastcon_msg_queue_check();
  EXPECT_TRUE(written().empty());  // the acknowledgement leaves the 200 ms running
  ticks(1);
  fastcon_msg_queue_check();
  EXPECT_EQ(hex(written()), hex(first));
  ticks(2);
  fastcon_msg_queue_check();
  EXPECT_EQ(fastcon::queue_count(0), 0);
  // Only the second copy went unanswered.
  EXPECT_EQ(fastcon::link_stats().acks_missed, 1u);
}

TEST_F(LinkTest, AnAckOfAMainFrameLeavesAWaitingPanelBindAlone) {
  at_scene_msg_bind_queue(100, 1, 7, "r");
  const uint8_t cmd[] = {0x01};
  at_ctrl_msg_add_queue(5, cmd, 1);
  fastcon_msg_queue_check();  // the main queue goes first
  written();
  // The ACKIHG goes to the main head only, and the bind record waiting on queue 1 keeps all three
  // repeats.
  receive(frame("AT+ACKIHG"));
  fastcon_msg_t bind{}, main{};
  ASSERT_TRUE(fastcon::queue_head(1, &bind));
  ASSERT_TRUE(fastcon::queue_head(0, &main));
  EXPECT_EQ(bind.repeat_times, 3);
  EXPECT_EQ(main.repeat_times, 0);
}

TEST_F(LinkTest, APanelBindGoesThreeTimesThenFailsAtTheFourthCheck) {
  device(7, "80601");
  at_scene_msg_bind_queue(100, 1, 7, "req-1");
  Bytes first;
  // Each send is followed by nine silent ticks and a check that sends nothing, so the resend comes
  // only once the tenth tick (one second) has been consumed.
  for (int i = 0; i < 3; ++i) {
    fastcon_msg_queue_check();
    Bytes w = written();
    ASSERT_FALSE(w.empty()) << i;
    if (i == 0) first = w;
    EXPECT_EQ(hex(w), hex(first));
    ticks(9);
    fastcon_msg_queue_check();
    EXPECT_TRUE(written().empty()) << "before the second has passed, " << i;
    ticks(1);
  }
  EXPECT_TRUE(calls.lines.empty());
  // After three sends, the fourth check writes nothing and reports failure with code 500.
  fastcon_msg_queue_check();
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(calls.lines, std::vector<std::string>{"bind 7 req-1 500"});
}

TEST_F(LinkTest, SceneResultsByModelWhenNothingConfirmed) {
  struct Case {
    const char* mid;
    bool scene_queue;
    std::string call;
  };
  // Which queue is used and the code reported for an unconfirmed record depend on the model: some
  // report success (200) even without a confirmation.
  const std::vector<Case> cases = {
      {"80205", false, "bind 11 q 500"},  {"70724", false, "bind 11 q 200"},   {"70314", true, "set 11 q 200"},
      {"70710", true, "set 11 q 200"},    {"70701", true, "set 11 q 500"},     {"70725", false, "bind 11 q 200"},
  };
  for (const auto& c : cases) {
    // Runs TearDown and SetUp again so each model starts with fresh tables, queues and hooks.
    // Clearing the info table leaves device 11 as the only row.
    TearDown();
    calls.lines.clear();
    SetUp();
    fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
    device(11, c.mid);
    const uint8_t cmd[] = {0x01};
    c.scene_queue ? at_scene_msg_add_queue(3, 11, cmd, 1, "q") : at_scene_msg_bind_queue(3, 1, 11, "q");
    // Four checks with a second between them cover the three sends and the check that reports the
    // result.
    for (int i = 0; i < 4; ++i) {
      fastcon_msg_queue_check();
      ticks(10);
    }
    EXPECT_EQ(calls.lines, std::vector<std::string>{c.call}) << c.mid;
  }
}

TEST_F(LinkTest, LowerQueuesWaitForTheMainQueue) {
  at_ctrl_reset_msg_add_queue(5);           // retry
  at_scene_msg_bind_queue(100, 1, 7, "r");  // scene-bind
  at_pairstop_msg_add_queue();              // main
  at_monitor_msg_add_queue();               // main
  std::vector<std::string> order;
  // At most 40 checks, ten ticks apart, stopping once seven frames are seen. The main queue's two
  // frames go first, then the bind's three sends, then the retry queue's two CTRL copies.
  for (int i = 0; i < 40 && order.size() < 7; ++i) {
    fastcon_msg_queue_check();
    Bytes w = written();
    if (!w.empty()) order.push_back(word_of(w));
    ticks(10);
  }
  const std::vector<std::string> want = {"AT+PAIRSTOP", "AT+MONITOR ", "AT+IHG", "AT+IHG", "AT+IHG", "AT+CTRL", "AT+CTRL"};
  EXPECT_EQ(order, want);
}

TEST_F(LinkTest, ADrainedRetryQueuePublishesOneSceneLock) {
  // The expected "lock 0 1" is published once, when the retry queue runs empty, and not once per
  // record.
  fastcon::set_scene_lock(2, 1);
  at_ctrl_reset_msg_add_queue(5);
  for (int i = 0; i < 10; ++i) {
    fastcon_msg_queue_check();
    ticks(2);
  }
  EXPECT_EQ(calls.lines, std::vector<std::string>{"lock 0 1"});
}

TEST_F(LinkTest, TheBigSceneFrameLocksThePanels) {
  at_bigscene_msg_add_queue(255);
  fastcon_msg_queue_check();
  // The IHG length byte 0x01 comes before the scene byte 0xFF. Writing this frame sets panel lock
  // 3 to 1 and reports "lock3 1".
  EXPECT_EQ(hex(written()), hex(frame("AT+IHG", {0x01, 0xFF})));
  EXPECT_EQ(fastcon::scene_lock(3), 1);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"lock3 1"});
}

// ---- tick ----

TEST_F(LinkTest, TimerWordsRunOutAndWaitToBeConsumed) {
  // A 100 ms word started at 3 reads 0x4003, loses one per tick and reads 0x8000 after the third
  // tick. The 1 s word keeps 0x4001 through ten ticks and turns to 0x8000 on the tenth: ten
  // callbacks make one second.
  fastcon::timer_start_100ms(&tm_100ms_t::Query_Wait_Time, 3);
  fastcon::timer_start_1s(&tm_1s_t::Scene_Status_Flag_Time, 1);
  struct Step {
    int ticks;
    utimer16 wait;
    utimer16 scene_flag;
  };
  const std::vector<Step> steps = {{1, 0x4002, 0x4001}, {1, 0x4001, 0x4001}, {1, 0x8000, 0x4001},
                                   {5, 0x8000, 0x4001}, {2, 0x8000, 0x8000}};
  for (const auto& s : steps) {
    for (int i = 0; i < s.ticks; ++i) fastcon_timer_cb();
    EXPECT_EQ(fastcon::timers_100ms().Query_Wait_Time, s.wait);
    EXPECT_EQ(fastcon::timers_1s().Scene_Status_Flag_Time, s.scene_flag);
  }
  // Expired words hold 0x8000 until this pass sets them to 0. Running words are left alone.
  fastcon_event_timeout_handle();
  EXPECT_EQ(fastcon::timers_100ms().Query_Wait_Time, 0);
  EXPECT_EQ(fastcon::timers_1s().Scene_Status_Flag_Time, 0);
}

// A reset while the service's threads run stops them (their stop callbacks
// take the queue lock) and hands the pacing back to the tick.
TEST_F(LinkTest, AResetStopsRunningThreadsAndTheTickPacesAgain) {
  ASSERT_EQ(fastcon_handle_thread_create(), 0);
  ASSERT_EQ(fastcon_check_thread_create(), 0);
  auto type_written = [] {
    for (const auto& [w, n] : fastcon::link_stats().written)
      if (w == "AT+TYPE" && n > 0) return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until(type_written));  // the handle thread greets the module first
  // The reset runs on its own thread so that a hang can be bounded. If reset never returns, the
  // process exits at once, because the stuck threads would otherwise block the test run.
  auto done = std::async(std::launch::async, [] { fastcon::reset(); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reset did not return";
    std::_Exit(1);
  }
  // Sets up the link and hooks again after the reset. The MONITOR record with two repeats is then
  // written twice only as the test ticks, which shows no thread is sending any more.
  SetUp();
  fastcon_msg_t m{};
  snprintf(m.atcmd, sizeof m.atcmd, "AT+MONITOR ");
  m.repeat_times = 2;
  ASSERT_EQ(fastcon_msg_queue_add(&m), 0);
  fastcon_msg_queue_check();
  ASSERT_EQ(hex(written()), hex(frame("AT+MONITOR ", {0x33})));
  ticks(2);
  fastcon_msg_queue_check();
  EXPECT_EQ(hex(written()), hex(frame("AT+MONITOR ", {0x33})));
}

TEST_F(LinkTest, AScenePressEchoingTheHubsBroadcastIsSuppressedForASecond) {
  Bytes press = frame("AT+SCENE", {0x02, 0x00, 0x02, 0x21});  // kind 2, scene 0x000221
  // The hub runs scene 0x221. A press of the same scene within five ticks is reported only as
  // "linkpad2", but after eleven ticks in total it is reported as "linkpad".
  at_scene_ctrl_msg_add_queue(0x221);
  ticks(5);
  receive(press);
  EXPECT_EQ(calls.count("linkpad "), 0u);
  EXPECT_EQ(calls.count("linkpad2 "), 1u);
  ticks(6);
  receive(press);
  EXPECT_EQ(calls.count("linkpad "), 1u);
  // Both presses also sent the default-scene notice.
  EXPECT_EQ(calls.count("default "), 2u);
  // A default scene (key 0..13 of group 0) is kept instead of published.
  receive(frame("AT+SCENE", {0x02, 0x00, 0x00, 0x0D}));
  EXPECT_EQ(fastcon::default_scene_id(), 13u);
  EXPECT_EQ(calls.count("linkpad "), 1u);
}

// high_water=2/0/0/0 holds because the ACKTYPE queues MONITOR while TYPE is still the main head,
// giving two records. The two bytes "zz" are the only bytes dropped.
TEST_F(LinkTest, CountersReadAsText) {
  at_type_msg_add_queue();
  fastcon_msg_queue_check();
  receive(frame("AT+ACKTYPE"));
  receive(text("zz"));
  std::string t = fastcon::link_stats_text();
  EXPECT_NE(t.find("tx TYPE=1"), std::string::npos) << t;
  EXPECT_NE(t.find("rx ACKTYPE=1"), std::string::npos) << t;
  EXPECT_NE(t.find("dropped_bytes=2"), std::string::npos) << t;
  EXPECT_NE(t.find("high_water=2/0/0/0"), std::string::npos) << t;
}

}  // namespace

namespace {

TEST(SerialPort, OpensAPseudoTerminalAndRefusesWhatItCannotSet) {
  test::ScopedClock clk;  // the failure path waits a second
  struct Case {
    int speed;
    int bits;
    int stop;
    char parity;
    bool opens;
    std::vector<std::string> lines;
  };
  // A lowercase parity letter is accepted. Speed 57600 fails at the speed step. Nine data bits,
  // parity 'x' and three stop bits each log their own reason and then fail at the parity step.
  const std::vector<Case> cases = {
      {38400, 8, 1, 'N', true, {}},
      {9600, 7, 2, 'e', true, {}},
      {300, 8, 1, 'O', true, {}},
      {57600, 8, 1, 'N', false, {"set uart_speed_set faield "}},
      {38400, 9, 1, 'N', false, {"Unsupported data size.", "set uart_parity_set faield "}},
      {38400, 8, 1, 'x', false, {"Unsupported parity.", "set uart_parity_set faield "}},
      {38400, 8, 3, 'N', false, {"Unsupported stopbits.", "set uart_parity_set faield "}},
  };
  for (const auto& c : cases) {
    platform::PtyPair pty;
    ASSERT_TRUE(platform::open_pty(&pty));
    test::LogCapture cap;
    int fd = uart_open(pty.slave_path.c_str(), c.speed, c.bits, c.stop, c.parity);
    // Only a descriptor above 0 counts as opened.
    EXPECT_EQ(fd > 0, c.opens) << c.speed << " " << c.bits << " " << c.parity << " " << c.stop;
    for (const auto& l : c.lines) EXPECT_TRUE(cap.contains(l)) << l;
    if (fd > 0) close(fd);
    close(pty.master_fd);
  }
  // A path that cannot be opened returns -1.
  EXPECT_EQ(uart_open("/nonexistent/ttyS5", 38400, 8, 1, 'N'), -1);
}

}  // namespace

namespace {

TEST(FastconCodec, HexHelpersRefuseWhatDoesNotFit) {
  const uint8_t src[] = {0xA4, 0x0C, 0xFF};
  char dst[8];
  memset(dst, 'x', sizeof dst);
  // Needs room for twice the source length: six characters here, against a room of 5.
  EXPECT_EQ(HexToString(src, 3, dst, 5), 0);  // shorter than twice the source: untouched
  EXPECT_EQ(std::string(dst, 8), "xxxxxxxx");
  EXPECT_EQ(HexToString(src, 3, dst, 8), 1);
  // A room of 8 takes the six digits and the NUL.
  EXPECT_STREQ(dst, "a40cff");

  struct Case {
    const char* text;
    int count;
    int rc;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"1a2B3c4D", 4, 1, {0x1A, 0x2B, 0x3C, 0x4D}},
      {"1a2B3c4D", 3, 0, {0, 0, 0}},        // text longer than the bytes can hold: refused
      {"1a2g3c4d", 4, 0, {0x1A, 0, 0, 0}},  // stops at the first non-digit
      {"1a2b", 4, 0, {0x1A, 0x2B, 0, 0}},   // fewer bytes than asked
  };
  for (const auto& c : cases) {
    // Filled with 0xEE so that any byte the converter zeroes or writes shows up.
    std::vector<uint8_t> out(size_t(c.count), 0xEE);
    EXPECT_EQ(StringToHex(c.text, int(strlen(c.text)), out.data(), c.count), c.rc) << c.text;
    // A refused case whose text is too long skips the byte check, so its listed bytes are never
    // compared. The other failures show that bytes past the stopping point come back as 0.
    if (c.rc || strlen(c.text) <= size_t(c.count) * 2) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }

  char esc[] = "YWJj\\u003d\\u003dx\\u0041rest";
  EXPECT_EQ(kavo_unicode_covert2_ascii(esc, sizeof esc), 1);
  EXPECT_STREQ(esc, "YWJj==x");
  char full[] = "abc";
  // Given a length of 3 with no room counted for the terminator, it returns 0.
  EXPECT_EQ(kavo_unicode_covert2_ascii(full, 3), 0);
  char b64[] = "aGk\\u003d";
  uint8_t plain[8] = {};
  // The escaped '=' is undone before decoding, so "aGk=" yields the two bytes "hi".
  EXPECT_EQ(kavo_base64_decode(b64, plain, sizeof plain), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 2), "hi");
  char enc[8];
  // Two input bytes encode to four characters with one '=' of padding.
  EXPECT_EQ(kavo_base64_encode(reinterpret_cast<const uint8_t*>("hi"), 2, enc, sizeof enc), 4);
  EXPECT_EQ(std::string(enc, 4), "aGk=");
}

}  // namespace
