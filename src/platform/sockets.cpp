/*
 * Thin wrappers over BSD sockets for IPv4 TCP and UDP, returning descriptors the caller later
 * closes with kavo_socket_close. Each creation function closes its socket on a failed bind, listen
 * or connect, and the I/O helpers return -2 for a negative descriptor or a null buffer before
 * making any system call.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>


int kavo_socket_tcp_server_create(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // SO_REUSEADDR lets the port be bound again at once after a previous listener closed; its result
  // is not checked.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int kavo_socket_tcp_client_create(const char* host, int port) {
  if (!host) return -1;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // Resolves IPv4 addresses only and connects to the first result alone, with no time-out beyond
  // the system's own.
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd >= 0 ? connect(fd, res->ai_addr, res->ai_addrlen) : -1;
  freeaddrinfo(res);
  if (rc != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int kavo_socket_udp_server_create(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Broadcast is enabled so the same socket can also send to broadcast addresses.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  in_addr mif{};
  inet_pton(AF_INET, "239.0.1.10", &mif);
  // Best effort: a namespace without that interface still serves unicast.
  (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Left unbound because it only sends; the system picks the source port on the first send.
int kavo_socket_udp_broadcast_create(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return fd;
}

int kavo_socket_send(int fd, const void* data, size_t size) {
  if (fd < 0 || !data) return -2;
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
  return int(send(fd, data, size, MSG_NOSIGNAL));
}

int kavo_socket_recv(int fd, void* buf, size_t size) {
  if (fd < 0 || !buf) return -2;
  return int(recv(fd, buf, size, 0));
}

int kavo_socket_close(int fd) { return fd >= 0 ? close(fd) : -1; }

int kavo_socket_timeout(int fd, int send_ms, int recv_ms) {
  if (fd < 0) return -2;
  // Milliseconds split into seconds and microseconds, e.g. 2500 gives 2 s and 500000 µs, and 0
  // means no time-out. The two results are OR-ed, so the return is -1 if either call fails.
  timeval s{send_ms / 1000, (send_ms % 1000) * 1000}, r{recv_ms / 1000, (recv_ms % 1000) * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) | setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
}

int kavo_socket_keepalive(int fd, int idle, int interval, int count) {
  if (fd < 0) return -2;
  int on = 1;
  // Stops at the first failing option and leaves earlier ones set; idle and interval are in
  // seconds.
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
  return 0;
}

int kavo_socket_isreadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out and a poll error both give 0.
  return poll(&p, 1, timeout_ms) > 0 ? 1 : 0;
}

int kavo_socket_fflush(int fd) {
  char buf[512];
  int total = 0;
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) total += int(n);
  return total;
}

// A descriptor reported readable whose recv then gave 0 or an error is taken as closed.
int kavo_tcp_socket_isclosed(int select_result, int recv_result) { return select_result > 0 && recv_result <= 0; }
