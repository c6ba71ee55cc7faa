// The LAN links under misbehaving peers: a TCP peer that stops reading, more
// peers than the hub takes, descriptors past FD_SETSIZE or running out, a
// descriptor reused after a link closed, and a flood of junk datagrams. In
// each, the devices that behave keep being answered.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "lan_hub.h"

using namespace kavo;
using namespace kavo::test::lan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const int kDevPort = 15011;
const char* kUdpDev = "0123456789ab";

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool has_link_from(int port) {
  std::lock_guard lk(links::tcp_links().sem);
  for (auto& l : links::tcp_links().links)
    if (ntohs(l->ip_addr.sin_port) == port) return true;
  return false;
}

int link_fd_from(int port) {
  std::lock_guard lk(links::tcp_links().sem);
  for (auto& l : links::tcp_links().links)
    if (ntohs(l->ip_addr.sin_port) == port) return l->fd;
  return -1;
}

// Context switches of each of the link threads (intake, accept, receive), by thread id.
std::map<std::string, long> link_thread_switches() {
  std::map<std::string, long> out;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::read_text(t.path().string() + "/comm");
    if (comm != "socket_handle_t\n" && comm != "kavo_subdev_tcp\n") continue;
    std::istringstream status(test::read_text(t.path().string() + "/status"));
    long n = 0;
    for (std::string line; std::getline(status, line);)
      // Only the thread's own waits: a thread pre-empted on a busy machine
      // did not wake.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stol(line.substr(line.find(':') + 1));
    out[t.path().filename().string()] = n;
  }
  return out;
}

// Raises (or lowers) the descriptor limit for the scope.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == soft;
  }
  ~ScopedFdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Descriptors on /dev/null that fill every free number below `below`.
class FdFiller {
 public:
  explicit FdFiller(int below) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd; (fd = fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) {
      if (fd >= below) {
        close(fd);
        break;
      }
      fds_.push_back(fd);
    }
    fds_.push_back(null);
  }
  ~FdFiller() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

// Connects and waits until the hub has taken the connection (as a link or
// refused), so a run of connects never overflows the listen backlog.
bool connect_taken(TcpPeer& peer) {
  return peer.connect_hub() &&
         test::wait_until([&] { return has_link_from(peer.local_port()) || peer.closed_by_hub(); }, 5s);
}

// Keeps the log lines (info level on) that contain one of the given texts:
// under a flood, capturing everything would cost more than the hub's work.
class LogFilter {
 public:
  explicit LogFilter(std::vector<std::string> wanted) : wanted_(std::move(wanted)), level_(kavo_log_level_get()) {
    kavo_log_level_set(KAVO_LOG_INFO);
    log::set_sink([this](std::string_view line) {
      for (auto& w : wanted_)
        if (line.find(w) != std::string_view::npos) {
          std::lock_guard lk(mu_);
          kept_ += line;
          return;
        }
    });
  }
  ~LogFilter() {
    log::set_sink(nullptr);
    kavo_log_level_set(level_);
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return kept_;
  }

 private:
  std::vector<std::string> wanted_;
  kavo_log_level_t level_;
  mutable std::mutex mu_;
  std::string kept_;
};

// UBind over a TCP peer: true when the hub answers it.
bool bind_over(TcpPeer& peer, const char* mac, int msgId) {
  return peer.send_text(ubind(mac, msgId)) && reply_msg_id(peer.read_line()) == msgId;
}

class LanLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_hub(kDevPort); }
  void SetUp() override {
    // Links of an earlier case are gone before this one counts anything.
    ASSERT_TRUE(test::wait_until([] { return link_count() == 0; }, 10s)) << link_count() << " links left";
  }
  // A heartbeat round trip of the UDP device, or nullopt when unanswered within `within`.
  std::optional<std::chrono::milliseconds> udp_round_trip(std::chrono::milliseconds within) {
    int id = ++msg_id_;
    auto t0 = Clock::now();
    udp_.send(heartbeat(kUdpDev, id));
    if (!udp_.reply_to(id, within)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }
  void bind_udp_device() {
    udp_.send(ubind(kUdpDev, ++msg_id_));
    ASSERT_TRUE(udp_.reply_to(msg_id_, 5s)) << "the UDP device is not answered";
  }
  UdpDevice udp_{kDevPort};
  int msg_id_ = 1000;
};

}  // namespace

TEST_F(LanLinks, PeerThatStopsReadingIsDroppedWithoutDelayingOthers) {
  bind_udp_device();
  const char* stalled_mac = "0123456789c1";
  TcpPeer stalled(4096);
  ASSERT_TRUE(stalled.connect_hub());
  ASSERT_TRUE(bind_over(stalled, stalled_mac, 1));
  const int port = stalled.local_port();
  LogFilter cap({"tcp disconnect", "event_loop_cb", "takes no replies"});
  // From here on the peer never reads, and its heartbeats keep the hub writing to it.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += heartbeat(stalled_mac, 2 + i);
    while (!stop) {
      pollfd p{stalled.fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) > 0 && send(stalled.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          errno != EAGAIN)
        return;  // the hub has dropped the link
    }
  });
  std::chrono::milliseconds worst{0};
  int rounds = 0;
  for (auto deadline = Clock::now() + 60s; has_link_from(port) && Clock::now() < deadline; ++rounds) {
    auto rtt = udp_round_trip(3s);
    worst = std::max(worst, rtt.value_or(3s));
    if (!rtt) break;
  }
  stop = true;
  flood.join();
  EXPECT_LT(worst.count(), 1000) << "a UDP heartbeat waited behind the stalled peer (round " << rounds << ")";
  ASSERT_FALSE(has_link_from(port)) << "the stalled peer's link is still held after " << rounds << " rounds";
  // The disconnect path: logged, device offline, event posted, nothing more written to it.
  auto after_disconnect = [&](const std::string& what) {
    std::string text = cap.text();
    size_t at = text.find(std::string("device ") + stalled_mac + " tcp disconnect");
    return at != std::string::npos && text.find(what, at) != std::string::npos;
  };
  EXPECT_TRUE(test::wait_until([&] { return after_disconnect("event_loop_cb, event: 4116"); }, 5s)) << cap.text();
  EXPECT_EQ(registry::copy_of(stalled_mac)->online, 0);
  dev_socket_t sock{};
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  EXPECT_NE(socket_connect_write(&sock, "late", 4, stalled_mac), 0);
  EXPECT_TRUE(udp_round_trip(1s)) << "no reply after the drop";
}

TEST_F(LanLinks, FloodingPeerIsPacedWhileOthersKeepTheirTurn) {
  bind_udp_device();
  const char* mac = "0123456789c8";
  TcpPeer flooder;
  ASSERT_TRUE(connect_taken(flooder));
  ASSERT_TRUE(bind_over(flooder, mac, 1));
  const int n = 300;
  std::string flood;
  for (int i = 0; i < n; ++i) flood += heartbeat(mac, 100 + i);
  auto t0 = Clock::now();
  ASSERT_TRUE(flooder.send_text(flood));
  std::chrono::milliseconds worst{0};
  for (int i = 0; i < 5; ++i) worst = std::max(worst, udp_round_trip(2s).value_or(2s));
  EXPECT_LT(worst.count(), 1000) << "the UDP device waited behind the flood";
  // The flood is answered whole, at the link's pace rather than at once.
  int answered = 0;
  while (answered < n && reply_msg_id(flooder.read_line(3000)) >= 100) ++answered;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_EQ(answered, n);
  const long paced_ms = 1000L * (n - links::kTcpLinkRequestBurst) / links::kTcpLinkRequestRate;
  EXPECT_GT(took.count(), paced_ms * 8 / 10) << "the flood was taken faster than the link's pace";
}

TEST_F(LanLinks, LinksBeyondTheCapAreClosedAtOnce) {
  const int extra = 8;
  test::LogCapture cap;
  std::vector<std::unique_ptr<TcpPeer>> peers;
  for (int i = 0; i < links::kTcpLinksMax + extra; ++i) {
    peers.push_back(std::make_unique<TcpPeer>());
    ASSERT_TRUE(connect_taken(*peers.back())) << i;
  }
  auto refused = [&] {
    int n = 0;
    for (auto& p : peers) n += p->closed_by_hub();
    return n;
  };
  EXPECT_TRUE(test::wait_until([&] { return refused() == extra; }, 10s)) << refused() << " refused";
  EXPECT_EQ(link_count(), links::kTcpLinksMax);
  EXPECT_EQ(cap.count("tcp links open: connection from 127.0.0.1 refused"), 1u) << "refusals are reported at most "
                                                                                   "once in ten seconds";
  // A place freed is taken again, and the new link is served.
  for (auto& p : peers)
    if (!p->closed_by_hub()) {
      p->shut();
      break;
    }
  ASSERT_TRUE(test::wait_until([] { return link_count() == links::kTcpLinksMax - 1; }, 10s));
  TcpPeer late;
  ASSERT_TRUE(late.connect_hub());
  EXPECT_TRUE(bind_over(late, "0123456789c2", 1));
  EXPECT_EQ(link_count(), links::kTcpLinksMax);
}

TEST_F(LanLinks, DescriptorsPastFdSetsizeAreServedAndAllClosed) {
  ScopedFdLimit limit(8192);
  if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit to 8192";
  FdFiller filler(FD_SETSIZE + 100);
  const int before = open_fds();
  {
    TcpPeer dev;
    ASSERT_TRUE(dev.connect_hub());
    ASSERT_TRUE(test::wait_until([&] { return link_fd_from(dev.local_port()) >= 0; }, 5s));
    EXPECT_GE(link_fd_from(dev.local_port()), FD_SETSIZE);
    EXPECT_TRUE(bind_over(dev, "0123456789c3", 1)) << "a link on a descriptor past FD_SETSIZE is not served";
    // A thousand peers come and go (most of them refused by the cap).
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (int i = 0; i < 1000; ++i) {
      peers.push_back(std::make_unique<TcpPeer>());
      ASSERT_TRUE(connect_taken(*peers.back())) << i;
    }
  }
  EXPECT_TRUE(test::wait_until([&] { return open_fds() == before; }, 20s))
      << open_fds() - before << " descriptors left open, " << link_count() << " links";
}

TEST_F(LanLinks, OutOfDescriptorsTheAcceptLoopWaits) {
  bind_udp_device();
  TcpPeer peer;  // its descriptor exists before the limit is reached
  rusage used0{}, used1{};
  {
    int top = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      top = std::max(top, std::stoi(e.path().filename().string()));
    FdFiller filler(top + 1);
    ScopedFdLimit limit(rlim_t(top) + 1);
    ASSERT_TRUE(limit.ok());
    test::LogCapture cap;
    getrusage(RUSAGE_SELF, &used0);
    ASSERT_TRUE(peer.connect_hub());
    // A measured second (not a synchronisation): the loop must not spin on the pending connection.
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &used1);
    EXPECT_TRUE(cap.contains("accept failed: Too many open files"));
    EXPECT_EQ(cap.count("accept failed"), 1u) << "the failures are reported at most once in ten seconds";
  }
  auto cpu_ms = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  EXPECT_LT(cpu_ms(used1) - cpu_ms(used0), 200) << "CPU ms in one second without descriptors";
  // Descriptors back: the waiting connection is taken and served.
  EXPECT_TRUE(bind_over(peer, "0123456789c4", 1));
  EXPECT_TRUE(udp_round_trip(1s));
}

TEST_F(LanLinks, ClosedLinkLeavesNoDescriptorBehind) {
  const char* a_mac = "0123456789c5";
  TcpPeer a;
  ASSERT_TRUE(a.connect_hub());
  ASSERT_TRUE(bind_over(a, a_mac, 1));
  ASSERT_TRUE(a.send_text(heartbeat(a_mac, 2)));  // binds the link to the device
  ASSERT_EQ(reply_msg_id(a.read_line()), 2);
  const int old_fd = registry::copy_of(a_mac)->dev_socket.fd;
  ASSERT_GT(old_fd, 0);
  // Both peers' own descriptors stay taken, so the hub's next link gets the old number.
  TcpPeer b;
  a.hang_up();
  ASSERT_TRUE(test::wait_until([&] { return fcntl(old_fd, F_GETFD) == -1; }, 5s)) << "the hub kept the link";
  EXPECT_EQ(registry::copy_of(a_mac)->online, 0);
  EXPECT_EQ(registry::copy_of(a_mac)->dev_socket.fd, -1) << "the closed link's descriptor stays in the record";
  ASSERT_TRUE(b.connect_hub());
  ASSERT_TRUE(test::wait_until([&] { return link_fd_from(b.local_port()) >= 0; }, 5s));
  EXPECT_EQ(link_fd_from(b.local_port()), old_fd) << "the descriptor was not reused; the case below proves less";
  // A message for the departed device must not reach the newcomer.
  dev_socket_t sock{};
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  EXPECT_NE(socket_connect_write(&sock, "for a", 5, a_mac), 0);
  ASSERT_TRUE(b.send_text(ubind("0123456789c6", 7)));
  EXPECT_EQ(reply_msg_id(b.read_line()), 7) << "b's first line is not its own reply";
}

TEST_F(LanLinks, JunkDatagramsDoNotDeafenTheIntake) {
  bind_udp_device();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread junk([&] {
    UdpDevice sender(kDevPort + 1);
    while (!stop) {  // about 100 a second: pacing the load, not waiting for anything
      sender.send("junk " + std::to_string(sent++));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::chrono::milliseconds worst{0};
  int answered = 0;
  for (auto end = Clock::now() + 4s; Clock::now() < end;) {
    auto rtt = udp_round_trip(2s);
    if (!rtt) break;
    ++answered;
    worst = std::max(worst, *rtt);
  }
  stop = true;
  junk.join();
  EXPECT_GT(sent.load(), 200);
  EXPECT_GT(answered, 20);
  EXPECT_LT(worst.count(), 1000) << "a heartbeat waited behind the junk (" << answered << " answered)";
}

TEST_F(LanLinks, IdleLinkThreadsSleepUntilSomethingHappens) {
  bind_udp_device();
  TcpPeer peer;  // an open, quiet link
  ASSERT_TRUE(connect_taken(peer));
  auto before = link_thread_switches();
  ASSERT_EQ(before.size(), 3u) << "intake, accept and receive threads";
  // A measured quiet spell (not a synchronisation): nothing arrives, nothing should wake.
  std::this_thread::sleep_for(3s);
  auto after = link_thread_switches();
  for (auto& [tid, n] : before) EXPECT_LE(after[tid] - n, 1) << "thread " << tid << " woke while idle";
  // And they still wake for work.
  EXPECT_TRUE(bind_over(peer, "0123456789c7", 1));
  EXPECT_TRUE(udp_round_trip(1s));
}
