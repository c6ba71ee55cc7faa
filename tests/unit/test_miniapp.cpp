// Mini-app pushes: the resend driven tick by tick, the paged pushes over
// several home sizes, the names the TCP channel takes, and its limits on one
// connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "cloud/miniapp.h"
#include "cloud/miniapp_channel.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/util.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Each record gets the given mac, type and online flag, with model 820101 for all.
kavo_subdev_list_t dev(const std::string& mac, dev_type_t type, int online) {
  kavo_subdev_list_t d;
  snprintf(d.mac, sizeof d.mac, "%s", mac.c_str());
  snprintf(d.mid, sizeof d.mid, "%s", "820101");
  d.dev_type = type;
  d.online = uint8_t(online);
  return d;
}

class MiniApp : public ::testing::Test {
 protected:
  void SetUp() override {
    identity::reset();
    registry::reset();
    registry::set_publisher({});
    timer::reset(false);
    miniapp::reset();
    miniapp::Hooks h;
    // The hook stands in for the real send: it records the target record's data, or an empty
    // string for a null ref, and reports success.
    h.send = [this](const subdev_ref& r) {
      sent.push_back(r ? r->data.str() : "");
      return 0;
    };
    miniapp::set_hooks(h);
  }
  void TearDown() override {
    miniapp::reset();
    timer::reset(false);
    registry::reset();
  }
  // n devices (every other one online) and the mini-app record last.
  subdev_ref home(int n) {
    for (int i = 0; i < n; ++i) {
      char mac[17];
      // The mac is "a0b0c0" plus six hex digits of i. Even i gives an offline device, so 3 devices
      // leave 0 and 2 offline and 1 online.
      snprintf(mac, sizeof mac, "a0b0c0%06x", unsigned(i) & 0xffffff);
      product_add_subdev_to_host(&*std::make_unique<kavo_subdev_list_t>(dev(mac, DEV_TYPE_UDP, i % 2)));
    }
    auto app = dev("miniApp", DEV_TYPE_MINIPRO, 1);
    return product_add_subdev_to_host(&app);
  }
  // Each call drives one timer tick; the resend test shows ten ticks per second.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) timer::timer_handle_bc();
  }
  std::vector<std::string> sent;
};

TEST_F(MiniApp, ResendEndsAfterElevenSendsOrAtTheTickAfterTheAcknowledgement) {
  subdev_ref app = home(0);
  ASSERT_TRUE(app);
  ASSERT_EQ(miniApp_retry_response_send(app.get(), R"({"t":"485ConfigureAck","r":200})"), 0);
  // The first send happens at once, not on a tick.
  EXPECT_EQ(sent.size(), 1u);
  ticks(9);
  EXPECT_EQ(sent.size(), 1u);  // one second apart
  ticks(1);
  EXPECT_EQ(sent.size(), 2u);
  ticks(300);
  // After 300 more ticks, the text has gone out eleven times and then stops.
  EXPECT_EQ(sent.size(), 11u);
  for (auto& s : sent) EXPECT_EQ(s, R"({"t":"485ConfigureAck","r":200})");

  // A new text: acknowledged after its third send, the next tick ends it.
  sent.clear();
  ASSERT_EQ(miniApp_retry_response_send(app.get(), R"({"t":"updownFlagRes","r":[]})"), 0);
  ticks(20);
  ASSERT_EQ(sent.size(), 3u);
  // The acknowledgement arrives after the third send. The next tick clears the repeat, and no
  // further send follows.
  checkRes_send_retry_cansle();
  ticks(10);
  EXPECT_EQ(miniapp::repeat(), 0);
  ticks(100);
  EXPECT_EQ(sent.size(), 3u);

  // An unregistered target is refused and sends nothing.
  auto stray = dev("0badbadbad00", DEV_TYPE_UDP, 1);
  // A record never added to the registry is refused with -1 and starts no resend.
  EXPECT_EQ(miniApp_retry_response_send(&stray, "{}"), -1);
  ticks(20);
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(MiniApp, PushesGoPageByPageWhateverTheHomeSize) {
  struct Case {
    int devices;
    std::vector<int> online_pages;  // devices per DevOnlinePush page
    std::vector<int> check_pages;   // failed devices per CheckResPush page
  };
  // Online pages hold up to 100 devices. Check pages list only offline devices, (n+1)/2 of them,
  // 100 a page: 250 devices give 125, sent as 100 then 25. With no devices, one empty check page
  // still goes out.
  const Case cases[] = {
      {0, {}, {0}},
      {1, {1}, {1}},
      {100, {100}, {50}},
      {101, {100, 1}, {51}},
      {250, {100, 100, 50}, {100, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    registry::reset();
    miniapp::reset();
    miniapp::Hooks h;
    h.send = [this](const subdev_ref& r) {
      sent.push_back(r->data.str());
      return 0;
    };
    miniapp::set_hooks(h);
    subdev_ref app = home(c.devices);
    // Online devices: each page acknowledged with "i" + "num" as the mini-app does.
    sent.clear();
    std::vector<int> pages;
    std::set<std::string> macs;
    int next = 0;
    // start is 1 only on the first call, and the ten-send bound stops a run that never ends.
    for (int start = 1; sent.size() < 10; start = 0) {
      size_t before = sent.size();
      checkRes_devOnlinePush_send(app.get(), next, start);
      // A call that sends nothing means the last page has gone.
      if (sent.size() == before) break;
      JsonPtr j(cJSON_Parse(sent.back().c_str()));
      int num = 0;
      for (const char* k : {"online", "offline"})
        for (cJSON* m = cJSON_GetObjectItem(j.get(), k)->child; m; m = m->next, ++num) macs.insert(m->valuestring);
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "i")->valueint, next);
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "sum")->valueint, c.devices);
      pages.push_back(num);
      next += num;
    }
    EXPECT_EQ(pages, c.online_pages);
    EXPECT_EQ(int(macs.size()), c.devices);
    EXPECT_EQ(macs.count("miniApp"), 0u);

    // Check results: the offline half (even slots); an empty list still sent once.
    sent.clear();
    pages.clear();
    next = 0;
    for (int start = 1; sent.size() < 10; start = 0) {
      size_t before = sent.size();
      checkRes_checkResPush_send(app.get(), next, start);
      if (sent.size() == before) break;
      JsonPtr j(cJSON_Parse(sent.back().c_str()));
      int num = cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "failDev"));
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "sum")->valueint, (c.devices + 1) / 2);
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "checkId")->valueint, miniapp::check_id());
      pages.push_back(num);
      next += num;
      // An empty page ends the run, so the no-device case stops after its single push.
      if (num == 0) break;
    }
    EXPECT_EQ(pages, c.check_pages);
    // A stale index (below the page being sent) is ignored.
    if (c.check_pages.size() > 1) {
      size_t before = sent.size();
      // Index 0 lies below the page now being sent, so the call returns -1 and sends nothing.
      EXPECT_EQ(checkRes_checkResPush_send(app.get(), 0, 0), -1);
      EXPECT_EQ(sent.size(), before);
    }

    // Device lists: ten a page, to the registered mini-app by default.
    sent.clear();
    std::vector<int> list_pages;
    // A null target sends to the registered mini-app. The index steps by 10, and the loop ends at
    // the first nonzero return.
    for (int i = 0; kavo_miniApp_devListPush_send(nullptr, 1, i, nullptr, DEV_TYPE_UDP) == 0; i += 10) {
      JsonPtr j(cJSON_Parse(sent.back().c_str()));
      EXPECT_EQ(cJSON_GetObjectItem(j.get(), "sum")->valueint, c.devices);
      list_pages.push_back(cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "devList")));
    }
    EXPECT_EQ(int(list_pages.size()), (c.devices + 9) / 10);
    if (!list_pages.empty()) {
      // The last page holds the remainder, or a full 10: 101 devices end with 1, 250 with 10.
      EXPECT_EQ(list_pages.back(), c.devices % 10 ? c.devices % 10 : 10);
    }
  }
}

TEST(MiniAppChannelNames, OnlyPlainNamesInsideTheirDirectoryAreTaken) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"70502.tar.gz", true}, {"A-1", true},          {"order_42", true},    {"", false},
      {"..", false},          {"../x", false},        {"a/b", false},        {"/etc/passwd", false},
      {".hidden", false},     {"a..b", false},        {"a\nb", false},       {std::string("a\0b", 3), false},
      {"a b", false},         {"a\\b", false},        {"$(reboot)", false},  {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
  };
  // The limit is 64: 64 characters pass and 65 fail. Leading dots, "..", separators, spaces,
  // control bytes, NUL and shell characters all fail.
  for (const auto& c : cases) EXPECT_EQ(miniapp_channel::name_ok(c.name, 64), c.ok) << c.name;
}

// One connection served over a socket pair, with short time-outs.
class ChannelLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    miniapp_channel::Options o;
    // Short waits let a stalled upload time out within the test.
    o.wait_ms = 200;
    o.idle_waits = 5;
    miniapp_channel::set_options(o);
    // The server runs on its own thread with its end of the pair, while the test talks through
    // fds[0].
    server = std::thread([fd = fds[1]] { miniapp_channel::serve(fd); });
  }
  void TearDown() override {
    close(fds[0]);
    if (server.joinable()) server.join();
    // Default options are restored so later tests see the usual waits.
    miniapp_channel::set_options({});
  }
  // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
  // the test process.
  void put(const std::string& s) { ASSERT_EQ(send(fds[0], s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything until the hub closes the link.
  std::string rest() {
    std::string out;
    char b[4096];
    // This reads until recv returns 0 when the hub closes, or fails.
    for (ssize_t n; (n = recv(fds[0], b, sizeof b, 0)) > 0;) out.append(b, size_t(n));
    return out;
  }
  test::ScratchRoot root;
  test::ScopedRunner run;
  int fds[2];
  std::thread server;
};

TEST_F(ChannelLink, OversizedHeadersAndPackagesAreRefused) {
  put(R"({"t":"SoUpdate","filename":"70502.tar.gz","filesize":99999999999})" "\n");
  put(R"({"t":"sceneSinglepushLen","size":99999999,"requestId":"r1"})" "\n");
  // This line holds kMaxJsonLine characters after its start, with no closing quote or newline.
  put("{\"t\":\"configStatus\",\"data\":\"" + std::string(miniapp_channel::kMaxJsonLine, 'x'));
  const std::string out = rest();
  EXPECT_NE(out.find(R"({"t":"SoUpdateRet","ret":413})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"t":"sceneSinglepushLenRet","ret":413,"requestId":"r1"})"), std::string::npos) << out;
  // The refused upload leaves no file behind.
  EXPECT_FALSE(root.exists("/data/larovan/data/so_file/70502.tar.gz"));
}

// A stalled upload removes only its own partial file: the package a
// earlier upload left stays whole.
TEST_F(ChannelLink, AStalledPackageIsRemoved) {
  root.write("/data/larovan/data/so_file/70502.tar.gz", "the good one");
  // The header promises 10 bytes, but only 5 follow before the link goes quiet.
  put(R"({"t":"SoUpdate","filename":"70502.tar.gz","filesize":10})");
  put("12345");
  const std::string out = rest();
  EXPECT_NE(out.find(R"({"t":"finish","filename":"70502.tar.gz","finish":0})"), std::string::npos) << out;
  EXPECT_TRUE(run.fake.ran("rm " + root.path("/data/larovan/data/so_file/70502.tar.gz.part")));
  // No command removes the finished name; only the .part file of this upload is removed.
  for (const auto& c : run.fake.commands()) EXPECT_NE(c, "rm " + root.path("/data/larovan/data/so_file/70502.tar.gz"));
  EXPECT_EQ(root.read("/data/larovan/data/so_file/70502.tar.gz"), "the good one");
}

// While one link uploads a package a second is refused instead of writing
// into the same file.
TEST_F(ChannelLink, OnePackageUploadAtATime) {
  put(R"({"t":"SoUpdate","filename":"70502.tar.gz","filesize":10})");
  char b[256];
  // The first upload's reply is read before the second link starts, so that upload is under way.
  ASSERT_GT(recv(fds[0], b, sizeof b, 0), 0);  // its 200: the upload runs
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  std::thread second([fd = other[1]] { miniapp_channel::serve(fd); });
  const std::string head = R"({"t":"SoUpdate","filename":"70502.tar.gz","filesize":3})";
  ASSERT_EQ(send(other[0], head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  ssize_t n = recv(other[0], b, sizeof b, 0);
  ASSERT_GT(n, 0);
  // The second link is refused with 409 while the first still holds the upload.
  EXPECT_EQ(std::string(b, size_t(n)), R"({"t":"SoUpdateRet","ret":409})");
  close(other[0]);
  second.join();
  // After the refusal, the first upload completes with its full 10 bytes and writes the file
  // whole.
  put("0123456789");
  const std::string out = rest();
  EXPECT_NE(out.find(R"({"t":"finish","filename":"70502.tar.gz","finish":1})"), std::string::npos) << out;
  EXPECT_EQ(root.read("/data/larovan/data/so_file/70502.tar.gz"), "0123456789");
}

}  // namespace
