// The bus client against a broker the test controls byte for byte, and
// against the sandbox's broker simulator.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "bus/event_broker.h"
#include "bus/event_msg.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

// A broker stand-in: accepts clients, records what each sends (one entry per
// read) and lets the test write to or close any connection.
class FakeBroker {
 public:
  // Any file left at the path is unlinked first, since bind fails on an existing path; the
  // accept-and-read loop then runs on its own thread.
  explicit FakeBroker(const std::string& path) : path_(path) {
    srv_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    EXPECT_EQ(bind(srv_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(srv_, 16);
    thread_ = std::thread([this] { run(); });
  }
  // run sees stop_ within one 20 ms poll timeout, so join returns; descriptors are closed only
  // after the thread has ended.
  ~FakeBroker() {
    stop_ = true;
    thread_.join();
    close(srv_);
    std::lock_guard lk(mu_);
    for (auto& c : conns_) close(c.fd);
  }
  // One accepted client: its descriptor, the path its socket is bound to, and the bytes of each
  // read in arrival order.
  struct Conn {
    int fd;
    std::string peer;
    std::vector<std::string> reads;
  };
  size_t count() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // Returns a copy, so the reads seen are a snapshot that later reads do not change.
  Conn conn(size_t i) {
    std::lock_guard lk(mu_);
    return conns_.at(i);
  }
  std::vector<std::string> all_reads() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& c : conns_) out.insert(out.end(), c.reads.begin(), c.reads.end());
    return out;
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; the
  // whole string must go in one send.
  void write_to(size_t i, const std::string& data) {
    int fd = conn(i).fd;
    ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // shutdown, not close: the descriptor stays in conns_ so indexes keep their meaning, and the
  // client reads end of stream.
  void close_conn(size_t i) { shutdown(conn(i).fd, SHUT_RDWR); }
  // Bytes written to a connection that its peer has not read yet.
  int unread(size_t i) {
    int n = -1;
    // n stays -1 if the ioctl fails, so a wait for 0 cannot pass by accident.
    ioctl(conn(i).fd, SIOCOUTQ, &n);
    return n;
  }

 private:
  // The poll set is rebuilt on each pass so new connections are watched, with entry 0 the
  // listening socket; a read of n bytes becomes one entry, and a read returning 0 or less adds
  // nothing.
  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{srv_, POLLIN, 0}};
      {
        std::lock_guard lk(mu_);
        for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        int c = accept4(srv_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        std::lock_guard lk(mu_);
        if (c >= 0) conns_.push_back({c, peer.sun_path, {}});
      }
      for (size_t k = 1; k < fds.size(); ++k)
        if (fds[k].revents & POLLIN) {
          ssize_t n = read(fds[k].fd, buf.data(), buf.size());
          std::lock_guard lk(mu_);
          for (auto& c : conns_)
            if (c.fd == fds[k].fd && n > 0) c.reads.emplace_back(buf.data(), size_t(n));
        }
    }
  }
  std::string path_;
  int srv_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Conn> conns_;
};

// A JSON object exactly n bytes long: the 9-byte head and 2-byte tail leave n - 11 x's, so n 12
// gives {"data":"x"}; n must be at least 11.
std::string json_of_size(size_t n) {
  std::string head = "{\"data\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

class EventBrokerTest : public ::testing::Test {
 protected:
  // Writing .keep creates the directory the broker socket lives in.
  void SetUp() override {
    root.write("/data/larovan/.keep", "");
    set_LOGLEVEL(LOGLEVEL_EVENT);
  }
  void TearDown() override {
    // Every publish thread must be gone before the next test starts one, as the publish list is
    // shared.
    bus::stop_publish_threads();
    EXPECT_TRUE(test::wait_until([] { return bus::running_publish_threads() == 0; }, 10s));
    log::reset_filters();
  }
  test::ScratchRoot root;
  std::string sock() { return root.path("/data/larovan/select.sock"); }
};

}  // namespace

// event_subscribe blocks on its thread until stop is set to 1, handing each message it has
// received whole to the callback.
TEST_F(EventBrokerTest, SubscriptionReassemblesLargeMessagesWhole) {
  FakeBroker broker(sock());
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<uint8_t> stop{0};
  std::thread sub([&] {
    EXPECT_EQ(event_subscribe("status", "/host", [&](const char* d, size_t n) {
      std::lock_guard lk(mu);
      got.emplace_back(d, n);
    }, &stop), 0);
  });
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 1 && !broker.conn(0).reads.empty(); }));
  EXPECT_EQ(broker.conn(0).reads[0], R"({"type":"status","topicFilter":"/host","cmd":"sub"})");
  std::string peer = broker.conn(0).peer;
  // The client binds its own socket at the broker path plus an underscore and a thread id, which
  // accept reports as the peer.
  EXPECT_EQ(peer.rfind(sock() + "_", 0), 0u) << "client socket is the broker path plus _<tid>: " << peer;

  // The acceptance answer is itself passed to the callback, making the count 1.
  broker.write_to(0, R"({"r":0,"data":{}})");
  const std::string m5120 = json_of_size(5120), m6000 = json_of_size(6000), small = R"({"data":{"len":0}})";
  auto size = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(test::wait_until([&] { return size() == 1; }));
  broker.write_to(0, m5120);
  ASSERT_TRUE(test::wait_until([&] { return size() == 2; }, 6s));  // after 3 s of silence
  broker.write_to(0, m6000);
  // 6000 bytes, more than the 5120 before it, must also arrive whole and on their own.
  ASSERT_TRUE(test::wait_until([&] { return size() == 3; }, 6s));
  broker.write_to(0, small);
  ASSERT_TRUE(test::wait_until([&] { return size() == 4; }, 2s));
  // Text that is not JSON must reach no callback.
  broker.write_to(0, "not json at all");
  // Once the client has read the junk, a sentinel after it shows what became of it.
  ASSERT_TRUE(test::wait_until([&] { return broker.unread(0) == 0; }, 2s));
  broker.write_to(0, small);
  ASSERT_TRUE(test::wait_until([&] { return size() == 5; }, 2s));
  stop = 1;
  sub.join();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 5u) << "the text that is not JSON was dropped";
  EXPECT_EQ(got[4], small);
  EXPECT_EQ(got[1], m5120);
  EXPECT_EQ(got[2], m6000);
  EXPECT_EQ(got[3], small) << "nothing left over from the large messages";
}

// An answer with r 2 refuses the subscription; event_subscribe then returns -1 at once, with no
// callback or stop flag needed.
TEST_F(EventBrokerTest, RefusedSubscriptionReturnsMinusOne) {
  FakeBroker broker(sock());
  std::atomic<int> rc{99};
  std::thread sub([&] { rc = event_subscribe("status", "can/status", nullptr, nullptr); });
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 1 && !broker.conn(0).reads.empty(); }));
  broker.write_to(0, R"({"r":2,"data":{}})");
  sub.join();
  EXPECT_EQ(rc.load(), -1);
}

TEST_F(EventBrokerTest, SubscriptionRebuildsAClosedLink) {
  FakeBroker broker(sock());
  std::atomic<uint8_t> stop{0};
  std::thread sub([&] { event_subscribe("status", "udpdev/ctrl/#", nullptr, &stop); });
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 1 && !broker.conn(0).reads.empty(); }));
  // The client must notice the end of stream, connect again and send the same subscribe request as
  // the first read of the new connection.
  broker.close_conn(0);
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 2 && !broker.conn(1).reads.empty(); }, 5s));
  EXPECT_EQ(broker.conn(1).reads[0], broker.conn(0).reads[0]) << "the request is sent again";
  stop = 1;
  sub.join();
}

TEST_F(EventBrokerTest, PublisherSendsCommandsBeforeStatusesAndPacesThem) {
  // A leftover client socket file from another process must not keep the publisher from
  // connecting.
  root.write("/data/larovan/select.sock_4242", "stale");
  FakeBroker broker(sock());
  auto& list = bus::publish_list();
  queueMsgListInit(&list);
  // Four events are queued before the thread starts, so their send order comes from the queue
  // alone: the two /host ones first, the later ahead, then the statuses as published.
  event_publish("{\"topic\":\"a/status\",\"n\":1}", 0);
  event_publish("{\"topic\":\"b/status\",\"n\":2}", 0);
  event_publish("{\"topic\":\"/host\",\"n\":3}", 0);
  event_publish("{\"topic\":\"/host\",\"n\":4}", 0);
  ASSERT_EQ(bus::start_publish_thread(), 0);
  // Four reads means each event arrived in a read of its own.
  ASSERT_TRUE(test::wait_until([&] { return broker.all_reads().size() == 4; }));
  auto reads = broker.all_reads();
  EXPECT_NE(reads[0].find("\"n\":4"), std::string::npos);
  EXPECT_NE(reads[1].find("\"n\":3"), std::string::npos);
  EXPECT_NE(reads[2].find("\"n\":1"), std::string::npos);
  EXPECT_NE(reads[3].find("\"n\":2"), std::string::npos);
}

TEST_F(EventBrokerTest, InitRemovesStaleClientSockets) {
  root.write("/data/larovan/select.sock_4242", "stale");
  root.write("/data/larovan/select.sock_77", "stale");
  FakeBroker broker(sock());
  // Startup deletes every broker path plus _<n> file but keeps the broker socket, then connects
  // once.
  ASSERT_EQ(server_event_brocker(), 0);
  EXPECT_FALSE(root.exists("/data/larovan/select.sock_4242"));
  EXPECT_FALSE(root.exists("/data/larovan/select.sock_77"));
  EXPECT_TRUE(root.exists("/data/larovan/select.sock"));
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 1; }));
}

TEST_F(EventBrokerTest, SelectCollectsTheAnswerUntilTheBrokerCloses) {
  FakeBroker broker(sock());
  std::optional<std::string> answer;
  size_t len = 0;
  // event_select sends a select request and gathers every byte until the broker closes, returning
  // the text and its length.
  std::thread sel([&] { answer = event_select("status", "Timer/set/#", &len); });
  ASSERT_TRUE(test::wait_until([&] { return broker.count() == 1 && !broker.conn(0).reads.empty(); }));
  EXPECT_EQ(broker.conn(0).reads[0], R"({"type":"status","topicFilter":"Timer/set/#","cmd":"select"})");
  std::string big = json_of_size(12000);
  // 12000 bytes in two writes, the first consumed before the second is sent, so the answer must be
  // joined across reads.
  broker.write_to(0, big.substr(0, 7000));
  ASSERT_TRUE(test::wait_until([&] { return broker.unread(0) == 0; }, 2s)) << "the first part read on its own";
  broker.write_to(0, big.substr(7000));
  broker.close_conn(0);
  sel.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, big);
  EXPECT_EQ(len, big.size());
}

TEST_F(EventBrokerTest, PublisherEndsTheProcessAfterItsTwentyFirstFailedConnection) {
  // The threadsafe style runs the death test in a new process of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no inherited locks
  EXPECT_EXIT(
      {
        static platform::FakeClock fast;  // the retry pauses pass at once
        platform::set_clock(&fast);
        log::set_sink([](std::string_view s) {
          if (write(2, s.data(), s.size()) < 0) {
          }
        });
        queueMsgListInit(&bus::publish_list());
        bus::start_publish_thread();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(1), "uds_client_build create failed more than 20 times, exit");
}

TEST_F(EventBrokerTest, EnvelopeAndPayloadKeyOrder) {
  cJSON* cols = cJSON_CreateArray();
  cJSON_AddItemToArray(cols, cJSON_CreateString("eType"));
  cJSON* dat = cJSON_CreateArray();
  cJSON_AddItemToArray(dat, cJSON_CreateString("update"));
  // Keys must come out in the order type, topic, payload, source, cmd, retain, with mac, sub, mid
  // and plaintext inside the payload.
  cJSON* body = event_msg_plaintext_aseemble(cols, dat);
  cJSON* payload = event_msg_payload_aseemble("0242ac1100029055", "", "70502", body);
  JsonPtr env(event_msg_send_aseemble(0, "/host", payload, "host", "data", false));
  EXPECT_EQ(json_print(env.get(), false),
            R"({"type":0,"topic":"/host","payload":{"mac":"0242ac1100029055","sub":"","mid":"70502",)"
            R"("plaintext":{"cols":["eType"],"dat":["update"]}},"source":"host","cmd":"data","retain":false})");
  test::LogCapture cap;
  // A null dat array gives nullptr and logs the error.
  EXPECT_EQ(event_msg_plaintext_aseemble(cJSON_CreateArray(), nullptr), nullptr);
  EXPECT_TRUE(cap.contains("cols or  dat array json create fail!!!"));
}

TEST_F(EventBrokerTest, ThroughTheBrokerSimulator) {
  std::string bin = test::binary_dir() + "/bin/kavo-event-broker";
  pid_t pid = fork();
  // The child runs the simulator with stdout sent to /dev/null, refusing subscriptions to
  // refused/topic; the test waits for its socket file before connecting.
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(bin.c_str(), bin.c_str(), "--socket", sock().c_str(), "--refuse", "refused/topic", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(test::wait_until([&] { return access(sock().c_str(), F_OK) == 0; }));
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<uint8_t> stop{0};
  std::thread sub([&] {
    event_subscribe("status", "Timer/set/#", [&](const char* d, size_t n) {
      std::lock_guard lk(mu);
      got.emplace_back(d, n);
    }, &stop);
  });
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return !got.empty();  // the accepted-subscription answer carries "data"
  }));
  queueMsgListInit(&bus::publish_list());
  bus::start_publish_thread();
  // Only the Timer/set/a1 event matches the subscription, so exactly one more callback comes,
  // carrying it in a list with len 1.
  event_publish(R"({"type":0,"topic":"Timer/set/a1","payload":{"mac":"m"},"source":"host","cmd":"data","retain":false})", 0);
  event_publish(R"({"type":0,"topic":"other/topic","payload":{},"source":"host","cmd":"data","retain":false})", 0);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got[1], R"({"data":{"data":[{"topic":"Timer/set/a1","payload":{"mac":"m"}}],"len":1}})");
  }
  size_t len = 0;
  // The simulator keeps the matching event, so a select on the same filter returns it with r 0.
  auto answer = event_select("status", "Timer/set/#", &len);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"r":0,"data":{"data":[{"topic":"Timer/set/a1","payload":{"mac":"m"}}],"len":1}})");
  EXPECT_EQ(event_subscribe("status", "refused/topic", nullptr, nullptr), -1);
  stop = 1;
  sub.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// kavo_event_select opens one connection per try; each case answers every connection once and then
// closes it.
TEST_F(EventBrokerTest, RetainedSelectRetriesRefusalsAndUnreadableAnswers) {
  set_LOGLEVEL(LOGLEVEL_EVENT | LOGLEVEL_MQTT);
  test::LogCapture cap;
  FakeBroker broker(sock());
  const std::string refused = R"({"r":2,"data":{}})";
  const std::string good = R"({"r":0,"data":{"data":[{"topic":"t/1","payload":"e30="}],"len":1}})";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per connection the select makes
    bool found;
    const char* log;
  } cases[] = {
      {"refused, then unreadable, then answered", {refused, "{garbage", good}, true, "subscript fail!"},
      {"refused five times", {refused, refused, refused, refused, refused}, false, "subscript fail!"},
      {"no data", {R"({"r":0})"}, false, "data json is null!"},
      {"no len", {R"({"r":0,"data":{"data":[]}})"}, false, "len json is null!"},
      {"no events", {R"({"r":0,"data":{"len":0}})"}, false, "msg_arr_json json is null!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    // Connections pile up across cases, so this case's are counted from base.
    size_t base = broker.count();
    JsonPtr got;
    auto t0 = std::chrono::steady_clock::now();
    std::thread sel([&] { got = kavo_event_select("t/#"); });
    for (size_t k = 0; k < c.answers.size(); ++k) {
      ASSERT_TRUE(test::wait_until([&] { return broker.count() == base + k + 1 && !broker.conn(base + k).reads.empty(); }));
      EXPECT_EQ(broker.conn(base + k).reads[0], R"({"type":"status","topicFilter":"t/#","cmd":"select"})");
      broker.write_to(base + k, c.answers[k]);
      // Closed after the answer, as the select reads until the broker closes.
      broker.close_conn(base + k);
    }
    sel.join();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // The count shows tries stop at an accepted answer, after five refusals, and at once on an
    // answer lacking data, len or the events.
    EXPECT_EQ(broker.count(), base + c.answers.size()) << "no try after the answer that ends it";
    // With three answers, as in the first case, the select must take at least 1000 ms.
    EXPECT_GE(elapsed, (c.answers.size() - 1) * 500ms) << "tries are 500 ms apart";
    EXPECT_TRUE(cap.contains(c.log)) << cap.text();
    if (c.found) {
      ASSERT_TRUE(got);
      EXPECT_EQ(json_print(got.get(), false), R"([{"topic":"t/1","payload":"e30="}])");
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST_F(EventBrokerTest, RetainedEventsThroughTheBrokerSimulator) {
  const char* home = "a1b2c3d4e5f60001";
  // The home MAC goes into the mac field of the deletion notice the hub publishes.
  product_set_mac_str(home);
  std::string bin = test::binary_dir() + "/bin/kavo-event-broker";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(bin.c_str(), bin.c_str(), "--socket", sock().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(test::wait_until([&] { return access(sock().c_str(), F_OK) == 0; }));
  queueMsgListInit(&bus::publish_list());
  bus::start_publish_thread();
  // The hub's own deletion notice, and an event whose payload the broker keeps as Base64.
  ASSERT_EQ(event_pub_http_deldevinfo_publish("aabbccddeeff", 1), 0);
  const std::string rooms = std::string(R"({"mac":")") + home + R"(","sub":"","mid":"70502","plaintext":{"t":"roomList"}})";
  const std::string env = std::string(R"({"type":0,"topic":"roominfo/)") + home + R"(","payload":")" +
                          codec::base64_encode(rooms) + R"(","source":"web","cmd":"data","retain":false})";
  // The roominfo envelope carries its payload as Base64 text; the parse below must decode it back
  // to the JSON object.
  event_publish(env.c_str(), env.size());
  struct Case {
    std::string filter;
    const char* topic;
    const char* want;  // mac|sub|mid|plaintext
  } cases[] = {
      {std::string("delDevInfoHttp/") + home + "/#", "delDevInfoHttp",
       "a1b2c3d4e5f60001|aabbccddeeff||{}"},
      {std::string("roominfo/") + home, "roominfo", R"(a1b2c3d4e5f60001||70502|{"t":"roomList"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter);
    JsonPtr events;
    // Selects repeatedly until the simulator holds exactly one event for the filter, since
    // publishing runs on another thread.
    ASSERT_TRUE(test::wait_until([&] {
      events = kavo_event_select(c.filter.c_str());
      return events && cJSON_GetArraySize(events.get()) == 1;
    }));
    std::string mac, sub, mid;
    JsonPtr plain;
    ASSERT_EQ(kavo_event_Message_payload_parse(cJSON_GetArrayItem(events.get(), 0), c.topic, &mac, &sub, &mid, &plain), 0);
    // mac, sub, mid and plaintext are joined with | to compare against want.
    EXPECT_EQ(mac + "|" + sub + "|" + mid + "|" + json_print(plain.get(), false), c.want);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
