#pragma once
// The hub's LAN side in this process, as the daemon wires it: identity,
// registry and model configuration, the links (UDP 5000/5001, TCP 1813), the
// intake and the request task. Their threads live for the process, so a suite
// starts it once; devices on 127.0.0.1 get their UDP replies on device_port.
// Also the devices' side: packets, a UDP device and a TCP peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"
#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/queue.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/links.h"
#include "model/mid_config.h"
#include "support/support.h"

namespace kavo::test::lan {

inline constexpr const char* kHub = "0242ac1100029055";
inline constexpr const char* kHome = "a1b2c3d4e5f6";
inline constexpr const char* kDefault = "Tq7#Lm2@Zp9!Vw4$";
inline constexpr const char* kDevKey = "DevKey0123456789";

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The next datagram on fd and the port it came from ("", 0 on time-out).
inline std::pair<std::string, int> recv_datagram(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {"", 0};
  char buf[8192];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  return {std::string(buf, size_t(std::max<ssize_t>(n, 0))), ntohs(from.sin_port)};
}

inline void start_hub(int device_port) {
  static ScratchRoot* root = nullptr;
  static platform::RecordingRunner* runner = nullptr;
  if (root) return;
  root = new ScratchRoot();
  root->write("/data/larovan/data/MACFile.config", kHub);
  root->write("/data/larovan/data/kavo_params.json", R"({"t":"params","randomkey":"URdDDzrNUgzq2mCk"})");
  root->write("/data/larovan/data/mid_config.json", R"({"820101":{"type_value":3}})");
  std::filesystem::create_directories(root->path("/tmp/queue"));  // the event loop's queue key
  runner = new platform::RecordingRunner();
  runner->on("HWaddr", "02:42:AC:11:00:02\n");
  platform::set_runner(runner);
  app::install_hooks();
  kavo_dev_info_t d = identity::defaults();
  ASSERT_EQ(product_set_info(&d), 0);
  product_set_mac_str(kHome);
  ASSERT_EQ(kavo_mid_config_init(), 0);
  kavo_timer_init();
  kavo_queue_init();
  links::set_ports({5000, 5001, 1813, device_port});
  ASSERT_EQ(socket_connect_start(nullptr, 0), 0);
  ASSERT_EQ(kavo_subdev_tcp_server_init(), 0);
  ASSERT_EQ(kavo_socket_handle(), 0);
  ASSERT_EQ(device_handle_create(), 0);
  // The TCP server listens from its own thread: wait for it once here.
  ASSERT_TRUE(wait_until(
      [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(1813);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return up;
      },
      std::chrono::seconds(5)));
}

inline std::string packet(const char* key, int i, int msgId, const std::string& body, const char* cid) {
  return std::string(R"({"t":"pack","i":)") + std::to_string(i) + R"(,"cid":")" + cid + R"(","tcid":"","msgId":)" +
         std::to_string(msgId) + R"(,"pack":")" + *codec::packet_encrypt(key, body) + "\"}";
}

inline std::string ubind(const char* cid, int msgId) {
  std::string body = R"({"t":"UBind","mid":"820101","ver":"1.0","devkey":")" + std::string(kDevKey) + "\"}";
  return packet(kDefault, 1, msgId, body, cid);
}

inline std::string heartbeat(const char* cid, int msgId) { return packet(kDefault, 1, msgId, R"({"t":"hb"})", cid); }

inline std::string open_pack(const cJSON* env, const char* key) {
  auto p = codec::packet_decrypt(key, cJSON_GetStringValue(cJSON_GetObjectItem(env, "pack")));
  return p ? p->substr(0, p->size() - 1) : "<undecryptable>";
}

// The "msgId" of a reply envelope, -1 when it is not one.
inline int reply_msg_id(const std::string& text) {
  JsonPtr env(cJSON_Parse(text.c_str()));
  const cJSON* id = cJSON_GetObjectItem(env.get(), "msgId");
  return cJSON_IsNumber(id) ? id->valueint : -1;
}

// The links the hub holds now.
inline int link_count() {
  std::lock_guard lk(links::tcp_links().sem);
  return links::tcp_links().list_size;
}

// A LAN device on UDP: sends to port 5000, gets replies on its own port.
class UdpDevice {
 public:
  explicit UdpDevice(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  ~UdpDevice() { close(fd_); }
  void send(const std::string& text, int port = 5000) const {
    sockaddr_in to = loopback(port);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram and the port it came from ("", 0 on time-out).
  std::pair<std::string, int> recv(int timeout_ms = 5000) const { return recv_datagram(fd_, timeout_ms); }
  // The reply carrying msgId, skipping others; nullopt on time-out.
  std::optional<std::string> reply_to(int msgId, std::chrono::milliseconds within) const {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::string text = recv(int(left.count())).first;
      if (reply_msg_id(text) == msgId) return text;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A peer on the hub's TCP port; replies come as lines.
class TcpPeer {
 public:
  explicit TcpPeer(int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  ~TcpPeer() { shut(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  bool connect_hub() {
    sockaddr_in a = loopback(1813);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send_text(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // The next line, "" on time-out or end of stream.
  std::string read_line(int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t nl; (nl = buf_.find('\n')) == std::string::npos;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, size_t(n));
    }
    size_t nl = buf_.find('\n');
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  // Whether the hub has closed this connection (end of stream or reset).
  bool closed_by_hub() const {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Ends the connection but keeps the descriptor (its number stays taken).
  void hang_up() const { shutdown(fd_, SHUT_RDWR); }
  void shut() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace kavo::test::lan
