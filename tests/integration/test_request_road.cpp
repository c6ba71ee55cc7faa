// A request's road over real sockets: a LAN device binds and heartbeats over
// UDP, then talks over TCP 1813; the request task answers on the right port
// with the right key and envelope.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "lan_hub.h"

using namespace kavo;
using namespace kavo::test::lan;
using namespace std::chrono_literals;

namespace {

// Every packet built here names this device, and the hub's replies carry it back as "tcid".
const char* kDev = "0123456789ab";
// SetUp binds the device socket to this loopback port, and the same number is passed to start_hub.
const int kDevPort = 15001;

// Wraps the shared packet builder so each packet in this file is addressed from kDev.
std::string packet(const char* key, int i, int msgId, const std::string& body) {
  return test::lan::packet(key, i, msgId, body, kDev);
}

// Reads max_fd under the table's own lock because the hub's threads add and remove links while
// tests poll; -1 means the table is empty.
int max_fd() {
  std::lock_guard lk(links::tcp_links().sem);
  return links::tcp_links().max_fd;
}

// The hub's links and request task, up once for the suite (threads live for the process).
class RequestRoad : public ::testing::Test {
 protected:
  // The hub starts once per process; each test only opens and closes its own device socket.
  static void SetUpTestSuite() { start_hub(kDevPort); }
  // TearDown closes this socket, which lets the next test's SetUp bind the same port again.
  void SetUp() override {
    dev_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDevPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dev_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override { close(dev_); }
  // Requests go to port 5000; the first test shows that replies come back from 5001.
  void send_udp(const std::string& text, int port = 5000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(dev_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram to the device and the port it came from.
  std::pair<std::string, int> recv_udp(int timeout_ms = 5000) { return recv_datagram(dev_, timeout_ms); }
  // Gets the device bound under the default key before a test goes on; only the arrival of a reply
  // within recv_udp's 5 s is checked.
  void bind_device() {
    send_udp(packet(kDefault, 1, 77, R"({"t":"UBind","mid":"820101","ver":"1.0","devkey":")" + std::string(kDevKey) + "\"}"));
    auto [text, port] = recv_udp();
    ASSERT_FALSE(text.empty());
  }
  int dev_ = -1;
};

}  // namespace

TEST_F(RequestRoad, UBindOverUdpIsAnsweredUnderTheDeviceKey) {
  send_udp(packet(kDefault, 1, 77, R"({"t":"UBind","mid":"820101","ver":"1.0","devkey":")" + std::string(kDevKey) + "\"}"));
  auto [text, port] = recv_udp();
  ASSERT_FALSE(text.empty()) << "no reply";
  EXPECT_EQ(port, 5001) << "replies to LAN devices leave from the send port";
  JsonPtr env(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(env) << text;
  std::string pack = cJSON_GetStringValue(cJSON_GetObjectItem(env.get(), "pack"));
  // The envelope is compared as text, so key order counts: t, i, cid, tcid, msgId, pack, enNet.
  // Only pack is copied from the reply.
  EXPECT_EQ(text, std::string(R"({"t":"pack","i":0,"cid":")") + kHome + R"(","tcid":")" + kDev +
                      R"(","msgId":77,"pack":")" + pack + R"(","enNet":0})");
  // The UBind reply is sealed with the devkey sent in the request, not with kDefault.
  std::string plain = open_pack(env.get(), kDevKey);
  EXPECT_NE(plain.find(R"("t":"UBindok")"), std::string::npos) << plain;
}

TEST_F(RequestRoad, HeartbeatAndBadPackets) {
  bind_device();
  // Garbage, a packet for someone else and a wrong key are dropped; the task goes on.
  for (int i = 0; i < 200; ++i) send_udp("{{{not json");
  send_udp(R"({"t":"pack","i":1,"cid":"0123456789ab","tcid":"ffffffffffff","msgId":1,"pack":"QUJD"})");
  send_udp(packet("WrongKey01234567", 0, 2, R"({"t":"hb"})"));
  send_udp(packet(kDefault, 1, 3, R"({"t":"hb","RSSI":-40})"));
  std::string text;
  // Other datagrams may come first, so up to five are read, stopping at the one that echoes msgId
  // 3.
  for (int tries = 0; tries < 5 && text.find("\"msgId\":3") == std::string::npos; ++tries) text = recv_udp().first;
  JsonPtr env(cJSON_Parse(text.c_str()));
  ASSERT_TRUE(env) << text;
  // The reply's "i" is 1, the same as the heartbeat's.
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(env.get(), "i")), 1);
  EXPECT_EQ(open_pack(env.get(), kDefault), R"({"t":"hbok"})");
}

TEST_F(RequestRoad, TcpStreamReassemblyAndLineEndings) {
  bind_device();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1813);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connect is retried until the listener on 1813 accepts; max_fd >= 0 then shows that the hub has
  // recorded the link.
  ASSERT_TRUE(test::wait_until([&] { return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, 5s));
  ASSERT_TRUE(test::wait_until([] { return max_fd() >= 0; }, 5s));
  std::string p = packet(kDefault, 1, 9, R"({"t":"hb"})");
  // Leading garbage plus half a packet: the link must skip the noise and keep the partial object.
  std::string first = "garbage" + p.substr(0, p.size() / 2);
  ASSERT_EQ(send(fd, first.data(), first.size(), 0), ssize_t(first.size()));
  // The first half is in the link's buffer before the rest is sent.
  ASSERT_TRUE(test::wait_until([] {
    auto& list = links::tcp_links();
    std::lock_guard lk(list.sem);
    for (auto& l : list.links)
      if (l->recv_dlen > 0) return true;
    return false;
  }, 5s));
  std::string rest = p.substr(p.size() / 2);
  ASSERT_EQ(send(fd, rest.data(), rest.size(), 0), ssize_t(rest.size()));
  std::string got;
  char buf[4096];
  pollfd pf{fd, POLLIN, 0};
  // Reads until a newline arrives or a poll waits 5 s with nothing.
  while (got.find('\n') == std::string::npos && poll(&pf, 1, 5000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n') << "TCP replies end with a line break";
  got.pop_back();
  JsonPtr env(cJSON_Parse(got.c_str()));
  ASSERT_TRUE(env) << got;
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(env.get(), "msgId")), 9);
  EXPECT_EQ(open_pack(env.get(), kDefault), R"({"t":"hbok"})");
  EXPECT_FALSE(cJSON_GetObjectItem(env.get(), "enNet")) << "only UDP replies carry enNet";
  close(fd);
  EXPECT_TRUE(test::wait_until([] { return max_fd() == -1; }, 10s)) << "the only link went";
}

TEST(TcpReassembly, ObjectsSplitGluedAndOversized) {
  std::vector<std::string> got;
  // Completed objects are captured here instead of being queued; the fake fd 99 is never read
  // from.
  links::set_request_sink([&](link_request_t&& r) {
    got.push_back(r.data);
    return 0;
  });
  subdev_tcp_link_t link;
  link.fd = 99;
  struct Step {
    std::string in;
    std::vector<std::string> out;
  } steps[] = {
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {R"(noise{"c":)", {}},
      {R"(3})", {R"({"c":3})"}},
      {"only garbage", {}},
      {R"(xx{"d":{"e":4}}yy)", {R"({"d":{"e":4}})"}},
  };
  // All steps share one link, so "noise{"c":" stays buffered and the next step's "3}" completes it
  // as {"c":3}.
  for (auto& s : steps) {
    got.clear();
    kavo_subdev_tcp_data_buffer_handle(&link, s.in.data(), int(s.in.size()));
    EXPECT_EQ(got, s.out) << s.in;
  }
  // 5000 buffered bytes and 200 more: the buffer is cleared.
  std::string big = "{" + std::string(4999, 'x');
  kavo_subdev_tcp_data_buffer_handle(&link, big.data(), int(big.size()));
  EXPECT_EQ(link.recv_dlen, 5000);
  std::string more(200, 'y');
  test::LogCapture cap;
  kavo_subdev_tcp_data_buffer_handle(&link, more.data(), int(more.size()));
  EXPECT_EQ(link.recv_dlen, 0);
  EXPECT_TRUE(cap.contains("that sum is more than 5120,clear it."));
  // The sink captured `got` by reference, so it is removed before `got` goes out of scope.
  links::set_request_sink(nullptr);
}

TEST(TcpLinks, MaxFdFollowsTheTable) {
  subdev_tcp_link_list_t list;
  // Inserting fds 7, 12 and 9 gives max_fd 12; deleting 12 lowers it to 9; a second delete of 12
  // returns -1; the emptied table gives -1.
  for (int fd : {7, 12, 9}) kavo_subdev_tcp_link_insert(&list, kavo_subdev_tcp_link_create(&list, fd, nullptr));
  EXPECT_EQ(list.max_fd, 12);
  EXPECT_EQ(kavo_subdev_tcp_link_delete(&list, 12), 0);
  EXPECT_EQ(list.max_fd, 9);
  EXPECT_EQ(kavo_subdev_tcp_link_delete(&list, 12), -1);
  kavo_subdev_tcp_link_delete(&list, 7);
  kavo_subdev_tcp_link_delete(&list, 9);
  EXPECT_EQ(list.max_fd, -1);
  EXPECT_EQ(kavo_subdev_tcp_link_get(&list, 9), nullptr);
}
