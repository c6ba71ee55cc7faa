/*
 * Moves request text between the hub's sockets and a request sink, and carries replies back. One
 * thread reads the UDP receive socket and an optional TCP client and hands each request to the
 * sink. A server thread accepts sub-device links into a shared table, and a receive thread polls
 * those links, cuts JSON objects out of their byte streams, paces them and flushes queued replies.
 * socket_connect_write chooses each reply's path by socket type. S().mu guards sockets, sink,
 * writers and ports, the link table's sem guards links, and eventfds wake the waiting threads.
 */
#include "devices/links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/event_loop.h"
#include "core/events.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/util.h"
#include "platform/immortal.h"
#include "platform/clock.h"

using namespace kavo;

namespace kavo::links {
namespace {

int make_eventfd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Skipped when the eventfd could not be made (fd -1); the write's result is ignored.
void signal_fd(int fd) {
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
  }
}

// One read returns and clears the whole count, so many signals produce a single wake-up.
void drain_fd(int fd) {
  uint64_t v;
  if (read(fd, &v, sizeof v) < 0) {
  }
}

// Lets one log line through per period and counts the ones it held back.
class LogGate {
 public:
  // next_ starts at INT64_MIN, so the first call passes; after that at most one call passes per
  // 10000 ms. With calls at 0 s, 3 s, 6 s and 11 s, the calls at 0 s and 11 s pass, and the second
  // one reports 2 held back.
  bool pass(int* held_back) {
    int64_t now = platform::mono_ms();
    std::lock_guard lk(mu_);
    if (now < next_) {
      ++held_;
      return false;
    }
    *held_back = held_;
    held_ = 0;
    next_ = now + 10000;
    return true;
  }

 private:
  std::mutex mu_;
  int64_t next_ = INT64_MIN;
  int held_ = 0;
};

// stream and stream_len hold the TCP client's partial input. line_buffered records that a complete
// line is still in it.
struct State {
  std::mutex mu;  // sockets and hooks
  int udp_recv = -1, udp_send = -1, tcp_client = -1;
  char stream[1024] = {};
  int stream_len = 0;
  bool line_buffered = false;
  Sink sink;
  Writers writers;
  Ports ports;
  subdev_tcp_link_list_t links;
  // Wake-ups, so that no thread here waits in fixed rounds:
  const int recv_wake = make_eventfd();    // links added, replies waiting, a link to drop
  const int accept_wake = make_eventfd();  // a descriptor was freed
  const int intake_wake = make_eventfd();  // the UDP and client sockets were restarted
  LogGate refused_log, accept_log;
  std::atomic<bool> server_started{false};
};

State& S() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<State> s;
  return s.get();
}

// The sink is copied under the lock and called outside it, so a slow sink does not hold up socket
// setup or writes. With no sink set, the request is dropped and -1 is returned.
int enqueue(std::string text, const dev_socket_t& sock) {
  Sink sink;
  {
    std::lock_guard lk(S().mu);
    sink = S().sink;
  }
  if (!sink) return -1;
  link_request_t r;
  r.data = std::move(text);
  r.sock = sock;
  return sink(std::move(r));
}

int tcp_data_enqueue(subdev_tcp_link_t* link, const char* obj) {
  size_t n = strlen(obj);
  // The 5120-byte cap matches the 5121-byte object buffer filled in
  // kavo_subdev_tcp_data_buffer_handle.
  if (n > 5120) {
    KAVO_LOGW("input data is more than %d bytes\n", 5120);
    return -1;
  }
  dev_socket_t sock{};
  sock.fd = link->fd;
  sock.ip_addr = link->ip_addr;
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  // Each request moves the link's budget on by one interval.
  link->paced_until_ms = std::max(link->paced_until_ms, platform::mono_ms()) + 1000 / kTcpLinkRequestRate;
  if (enqueue(obj, sock) != 0) {
    KAVO_LOGW("kavo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

// Receives what one ready link holds; false when the peer closed.
bool tcp_recv(subdev_tcp_link_t* link) {
  char buf[1024];
  // A return of 0 means the peer closed. EAGAIN and EINTR mean the link is alive with nothing to
  // read yet.
  ssize_t n = recv(link->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    kavo_subdev_tcp_data_buffer_handle(link, buf, int(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  return false;
}

// Hands the peer what it will take now, never waiting; false when the link failed.
bool tcp_flush(subdev_tcp_link_t* link) {
  while (!link->unsent.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send removes
    // only what was taken, and EAGAIN leaves the rest for the next POLLOUT.
    ssize_t n = send(link->fd, link->unsent.data(), link->unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    link->unsent.erase(0, size_t(n));
  }
  return true;
}

// Compares address and port only.
bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Queues a reply line on the live link that carries this device's socket.
// The link is found by descriptor and peer, so a record that still names a
// descriptor since reused by another link cannot write to it.
int tcp_link_write(const dev_socket_t& dev, const char* data, size_t size, const char* mac) {
  auto& list = S().links;
  std::lock_guard lk(list.sem);
  subdev_tcp_link_t* link = nullptr;
  for (auto& l : list.links)
    if (l->fd == dev.fd && same_peer(l->ip_addr, dev.ip_addr)) link = l.get();
  if (!link) {
    KAVO_LOGW("the device %s fd is wrong:%d!\n", mac, dev.fd);
    return -1;
  }
  // A link already marked stuck takes no more replies.
  if (link->stuck) return -1;
  bool was_empty = link->unsent.empty();
  // Replies queue only while the total stays within kTcpLinkUnsentMax, counting the newline. An
  // empty queue always accepts, so a single large reply is not refused by the cap. Overflowing
  // marks the link stuck and wakes the receive thread to drop it.
  if (!was_empty && link->unsent.size() + size + 1 > kTcpLinkUnsentMax) {
    KAVO_LOGW("device %s takes no replies, %zu bytes unsent: dropping its link\n", mac, link->unsent.size());
    link->stuck = true;
    signal_fd(S().recv_wake);
    return -1;
  }
  link->unsent.append(data, size);
  link->unsent += '\n';
  // Replies already waiting mean a POLLOUT flush is pending in the receive thread; this one queues
  // behind them to keep their order.
  if (!was_empty) return 0;  // the receive thread sends it when the peer takes more
  if (!tcp_flush(link)) {
    link->stuck = true;
    signal_fd(S().recv_wake);
    return -1;
  }
  // A partial send wakes the receive thread so that it polls this link for POLLOUT.
  if (!link->unsent.empty()) signal_fd(S().recv_wake);
  return 0;
}

// Descriptors freed: the acceptor may have been waiting for one.
void link_closed() { signal_fd(S().accept_wake); }

// The disconnect path for links already taken out of the table: the bound
// device goes offline, no record keeps the descriptor, the socket closes.
void drop_links(std::vector<std::unique_ptr<subdev_tcp_link_t>> gone) {
  // Called without list.sem held. The links have already left the table, so nothing else reaches
  // them.
  if (gone.empty()) return;
  bool went_offline = false;
  auto host = product_get_host_list();
  for (auto& l : gone) {
    KAVO_LOGI("device %s tcp disconnect.............\n", l->subdev_mac.empty() ? "NULL" : l->subdev_mac.c_str());
    if (!l->subdev_mac.empty() &&
        registry::update(l->subdev_mac.c_str(), [](kavo_subdev_list_t& r) { r.online = 0; }))
      went_offline = true;
    // Clears this descriptor from every TCP record that holds it, so later replies cannot reach a
    // reused descriptor number.
    for (uint32_t i = 0; i < host.devCnt && i < host.subList.size(); ++i)
      if (host.subList[i])
        registry::update(host.subList[i]->mac, [fd = l->fd](kavo_subdev_list_t& r) {
          if (r.dev_socket.type == SOCKET_CONNECT_TYPE_TCP && r.dev_socket.fd == fd) r.dev_socket.fd = -1;
        });
    if (!l->unsent.empty()) {
      // Replies the peer never took are discarded at once, not left to the kernel.
      linger off{1, 0};
      setsockopt(l->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    close(l->fd);
  }
  link_closed();
  // One CONNECTION_UPLOAD event is posted per batch if any bound device went offline.
  if (went_offline) kavo_event_loop_send(KAVO_EVENT_CONNECTION_UPLOAD, nullptr);
}

void* tcp_server_thread(void*) {
  int fd = -1;
  // Creation is retried once a second, and after 60 failures the hub reboots.
  for (int tries = 0; fd < 0; ++tries) {
    fd = kavo_socket_tcp_server_create(S().ports.tcp_server, 20);
    if (fd >= 0) break;
    KAVO_LOGW("kavo_socket_tcp_server_create return fail!!!\n");
    if (tries + 1 >= 60) {
      KAVO_LOGW("kavo_socket_tcp_server_create fail and retry more than 60 times!!!\n");
      kavo_reboot();
      return nullptr;
    }
    platform::sleep_ms(1000);
  }
  auto& list = S().links;
  bool backing_off = false;
  for (;;) {
    // Out of descriptors, the listening socket stays readable: wait for a
    // link to close (or a second, for descriptors freed elsewhere) instead.
    pollfd p[2] = {{fd, short(backing_off ? 0 : POLLIN), 0}, {S().accept_wake, POLLIN, 0}};
    int rc = poll(p, 2, backing_off ? 1000 : -1);
    if (rc < 0) {
      if (errno != EINTR) platform::sleep_ms(1000);
      continue;
    }
    if (p[1].revents & POLLIN) drain_fd(S().accept_wake);
    if (backing_off) {
      backing_off = false;
      continue;
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (client < 0) {
      int err = errno, held;
      // Transient errors retry at once. Any other error, such as running out of descriptors,
      // switches to backing off.
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      if (S().accept_log.pass(&held))
        KAVO_LOGW("accept failed: %s; waiting for a free descriptor (%d more since the last report)\n", strerror(err),
                  held);
      backing_off = true;
      continue;
    }
    int open_links;
    {
      std::lock_guard lk(list.sem);
      open_links = list.list_size;
    }
    // Connections beyond kTcpLinksMax are accepted and then closed at once rather than left in the
    // backlog. Refusals are logged at most once per 10 s.
    if (open_links >= kTcpLinksMax) {
      close(client);
      int held;
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      if (S().refused_log.pass(&held))
        KAVO_LOGW("%d tcp links open: connection from %s refused (%d more since the last report)\n", open_links, ip,
                  held);
      continue;
    }
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &kTcpLinkSendBuffer, sizeof kTcpLinkSendBuffer);
    if (kavo_socket_keepalive(client, 10, 2, 2) != 0) {
      KAVO_LOGW("client_fd [%d] set keepalive failed\n", client);
      close(client);
      continue;
    }
    auto link = kavo_subdev_tcp_link_create(&list, client, &peer);
    if (!link || kavo_subdev_tcp_link_insert(&list, std::move(link)) != 0) {
      close(client);
      continue;
    }
    KAVO_LOGI("client_fd inserted successfully\n");
    // Wakes the receive thread so that the new link joins its poll set.
    signal_fd(S().recv_wake);
  }
}

void* tcp_recv_thread(void*) {
  auto& list = S().links;
  // The time that kTcpLinkRequestBurst requests take at kTcpLinkRequestRate.
  const int64_t burst_ms = int64_t(kTcpLinkRequestBurst) * 1000 / kTcpLinkRequestRate;
  std::vector<pollfd> fds;
  std::vector<subdev_tcp_link_t*> polled;  // links of fds[1...]; only this thread removes links
  for (;;) {
    std::vector<std::unique_ptr<subdev_tcp_link_t>> gone;
    fds.assign(1, pollfd{S().recv_wake, POLLIN, 0});
    polled.clear();
    // No time-out unless a link is paced: new links, replies to send and
    // links to drop all signal recv_wake.
    int timeout = -1;
    {
      std::lock_guard lk(list.sem);
      const int64_t now = platform::mono_ms();
      for (auto it = list.links.begin(); it != list.links.end();) {
        auto& l = *it;
        // Stuck links are taken out here under sem but closed by drop_links after sem is released,
        // and max_fd is recomputed.
        if (l->stuck) {
          gone.push_back(std::move(l));
          it = list.links.erase(it);
          list.list_size--;
          continue;
        }
        short events = l->unsent.empty() ? 0 : POLLOUT;
        // With burst_ms 500 and the deadline 800 ms ahead, wait is 300. The link is not read, and
        // the poll timeout is cut to 300 ms so that it is read once due.
        int64_t wait = l->paced_until_ms - burst_ms - now;
        if (wait > 0)
          timeout = int(timeout < 0 ? wait : std::min<int64_t>(timeout, wait));
        else
          events |= POLLIN;
        fds.push_back(pollfd{l->fd, events, 0});
        polled.push_back(l.get());
        ++it;
      }
      if (!gone.empty()) kavo_subdev_tcp_link_maxfd_update(&list);
    }
    drop_links(std::move(gone));
    int rc = poll(fds.data(), nfds_t(fds.size()), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      KAVO_LOGW("select return failed %d\n", rc);
      platform::sleep_ms(1000);
      continue;
    }
    if (fds[0].revents & POLLIN) drain_fd(S().recv_wake);
    {
      std::lock_guard lk(list.sem);
      // polled[i-1] is the link of fds[i].
      for (size_t i = 1; i < fds.size(); ++i) {
        auto* l = polled[i - 1];
        short ev = fds[i].revents;
        if (!ev) continue;
        bool alive = true;
        if (ev & POLLOUT) alive = tcp_flush(l);
        if (alive && (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) alive = tcp_recv(l);
        // Marking the link instead of closing it keeps the closing work out of this locked
        // section.
        if (!alive) l->stuck = true;  // dropped at the top of the next pass
      }
    }
    // A 1 ms pause between passes.
    platform::sleep_ms(1);
  }
}

// One line from the TCP client's stream buffer, when it holds one.
bool take_line(link_request_t* req) {
  auto& s = S();
  // With stream "ab\ncd" (length 5), this returns "ab" and leaves "cd" with length 2 and
  // line_buffered false.
  char* nl = static_cast<char*>(memchr(s.stream, '\n', size_t(s.stream_len)));
  if (!nl) return false;
  size_t n = size_t(nl - s.stream);
  req->data.assign(s.stream, n);
  memmove(s.stream, nl + 1, size_t(s.stream_len) - n - 1);
  s.stream_len -= int(n + 1);
  s.line_buffered = memchr(s.stream, '\n', size_t(s.stream_len)) != nullptr;
  req->sock = dev_socket_t{};
  req->sock.fd = s.tcp_client;
  req->sock.type = SOCKET_CONNECT_TYPE_TCP;
  return true;
}

// Reads one request from the UDP receive socket or the TCP client, waiting
// up to timeout_ms (-1: until one arrives). 0: read one; 1: none waiting (or
// the sockets were restarted); -1: a failed read.
int read_request(link_request_t* req, int timeout_ms) {
  auto& s = S();
  int udp, tcp;
  {
    std::lock_guard lk(s.mu);
    // A line left over from an earlier read is returned before polling.
    if (s.line_buffered && take_line(req)) return 0;
    udp = s.udp_recv;
    tcp = s.tcp_client;
  }
  // Closed sockets (-1) are skipped by poll; a restart wakes the wait.
  pollfd p[3] = {{s.intake_wake, POLLIN, 0}, {udp, POLLIN, 0}, {tcp, POLLIN, 0}};
  int rc = poll(p, 3, timeout_ms);
  if (rc < 0) {
    if (errno == EINTR) return 1;
    KAVO_LOGW("Error type: %s , code:%d\n\n", strerror(errno), errno);
    return -1;
  }
  if (p[0].revents & POLLIN) drain_fd(s.intake_wake);
  std::lock_guard lk(s.mu);
  // If the sockets were swapped during the wait, the results refer to old descriptors, so 1 makes
  // the caller read again.
  if (s.udp_recv != udp || s.tcp_client != tcp) return 1;
  // A hangup or error also leads to recv, whose 0 or negative result returns -1.
  if (tcp >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
    ssize_t n = recv(tcp, s.stream + s.stream_len, sizeof s.stream - size_t(s.stream_len), MSG_DONTWAIT);
    if (n <= 0) {
      KAVO_LOGW("<%d> recv faill, ret: %d\n", tcp, int(n));
      return -1;
    }
    s.stream_len += int(n);
    if (take_line(req)) return 0;
    // A full buffer with no newline is discarded.
    if (s.stream_len == int(sizeof s.stream)) s.stream_len = 0;  // a line longer than the buffer is dropped
  }
  if (udp >= 0 && (p[1].revents & POLLIN)) {
    // recvfrom truncates a datagram longer than this 20480-byte buffer.
    static thread_local std::string buf(20480, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(udp, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) {
      KAVO_LOGW("<%d> recv faill, str_err: %ld\n", udp, long(n));
      return -1;
    }
    req->data.assign(buf.data(), size_t(n));
    req->sock = dev_socket_t{};
    req->sock.fd = udp;
    req->sock.ip_addr = from;
    req->sock.type = SOCKET_CONNECT_TYPE_UDP;
    return 0;
  }
  return 1;
}

void* socket_handle_task(void*) {
  for (;;) {
    link_request_t r;
    // Blocks for one request. The loop below then makes up to kIntakeBurst-1 reads that do not
    // wait.
    if (socket_connect_read(&r) != 0) {
      KAVO_LOGW("socket_connect_read is failed!\n");
      platform::sleep_ms(50);
      continue;
    }
    enqueue(std::move(r.data), r.sock);
    // The rest of what is waiting goes in the same pass: at one request per
    // pass a few junk senders would keep the devices waiting.
    for (int i = 1; i < kIntakeBurst; ++i) {
      link_request_t more;
      if (read_request(&more, 0) != 0) break;
      enqueue(std::move(more.data), more.sock);
    }
    // A 50 ms pause after each pass.
    platform::sleep_ms(50);
  }
}

}  // namespace

void set_request_sink(Sink sink) {
  std::lock_guard lk(S().mu);
  S().sink = std::move(sink);
}
void set_writers(Writers w) {
  std::lock_guard lk(S().mu);
  S().writers = std::move(w);
}
Writers writers() {
  std::lock_guard lk(S().mu);
  return S().writers;
}
bool request_sink_set() {
  std::lock_guard lk(S().mu);
  return bool(S().sink);
}
// The table is guarded by its own sem, not S().mu.
subdev_tcp_link_list_t& tcp_links() { return S().links; }
void set_ports(Ports p) {
  std::lock_guard lk(S().mu);
  S().ports = p;
}

}  // namespace kavo::links

using links::S;


// ---- UDP and the TCP client ----

int socket_connect_start(const char* host, int port) {
  // The receive and client sockets are closed by the stop call. The send socket is reopened here.
  socket_connect_stop();
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.udp_send >= 0) close(s.udp_send);
  s.udp_send = -1;
  s.udp_recv = kavo_socket_udp_server_create(s.ports.udp_recv);
  if (s.udp_recv < 0) {
    KAVO_LOGW("<%d> kavo_socket_udp_server_create is fail!!!\n", s.udp_recv);
    return -1;
  }
  s.udp_send = kavo_socket_udp_server_create(s.ports.udp_send);
  if (s.udp_send < 0) {
    KAVO_LOGW("<%d> kavo_socket_udp_server_create send port is fail!!!\n", s.udp_send);
    return -1;
  }
  // The client is made only for a non-empty host and a positive port. Failing to connect leaves it
  // at -1 without failing the start.
  if (host && *host && port > 0) {
    s.tcp_client = kavo_socket_tcp_client_create(host, port);
    if (s.tcp_client >= 0) {
      int on = 1;
      setsockopt(s.tcp_client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      kavo_socket_keepalive(s.tcp_client, 30, 6, 3);
      kavo_socket_timeout(s.tcp_client, 1000, 0);
    }
  }
  // Wakes the reader so that it polls the new sockets.
  links::signal_fd(s.intake_wake);
  return 0;
}

void socket_connect_stop(void) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.udp_recv >= 0) close(s.udp_recv);
  if (s.tcp_client >= 0) close(s.tcp_client);
  s.udp_recv = s.tcp_client = -1;
  // Clearing the stream keeps a partial line from the old client from joining the new one's input.
  s.stream_len = 0;
  s.line_buffered = false;
  links::signal_fd(s.intake_wake);
}

int kavo_socket_handle(void) {
  int rc = kavo_pthread_create_detach(nullptr, nullptr, links::socket_handle_task, nullptr, "socket_handle_task");
  if (rc == 0) KAVO_LOGI("kavo_socket_handle is success!\n");
  return rc;
}


int socket_connect_read(link_request_t* req) {
  if (!req) return -1;
  int rc;
  // Loops past 1 (nothing read, or a restart) until a request arrives or an error occurs.
  while ((rc = links::read_request(req, -1)) == 1) {
  }
  return rc;
}

int socket_connect_write(dev_socket_t* sock, const char* data, size_t size, const char* mac) {
  if (!sock || !data) return -1;
  auto& s = S();
  links::Writers w;
  int udp_recv, udp_send, tcp_client, peer_port;
  {
    std::lock_guard lk(s.mu);
    w = s.writers;
    tcp_client = s.tcp_client;
    udp_recv = s.udp_recv;
    udp_send = s.udp_send;
    peer_port = s.ports.peer;
  }
  ssize_t sent = -1;
  switch (sock->type) {
    case SOCKET_CONNECT_TYPE_UDP: {
      auto dev = mac ? registry::copy_of(mac) : std::nullopt;
      // Mini-app replies leave from the receive socket to the sender's own port. Others leave from
      // the send socket to the configured peer port.
      bool mini = (mac && strcmp(mac, "miniApp") == 0) || (dev && dev->dev_type == DEV_TYPE_MINIPRO);
      sockaddr_in to = sock->ip_addr;
      int fd = udp_recv;
      if (!mini) {
        to.sin_port = htons(uint16_t(peer_port));
        fd = udp_send;
      }
      if (fd >= 0) sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      break;
    }
    case SOCKET_CONNECT_TYPE_TCP: {
      auto dev = mac ? registry::copy_of(mac) : std::nullopt;
      if (!dev) {
        KAVO_LOGW("the device %s is not exist!\n", mac ? mac : "(null)");
        return -1;
      }
      if (dev->dev_socket.fd <= 0) {
        KAVO_LOGW("the device %s fd is wrong:%d!\n", mac, dev->dev_socket.fd);
        return -1;
      }
      // A device reached over the TCP client is written there directly. Other devices go through
      // their link's queue.
      if (dev->dev_socket.fd != tcp_client) return links::tcp_link_write(dev->dev_socket, data, size, mac);
      std::string line(data, size);
      line += '\n';
      sent = send(tcp_client, line.data(), line.size(), MSG_NOSIGNAL);  // bounded by its send time-out
      break;
    }
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST: {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(peer_port));
      // Broadcast and multicast both go to the limited broadcast address on the peer port.
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      if (udp_send >= 0) sent = sendto(udp_send, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      break;
    }
    case SOCKET_CONNECT_TYPE_MQTT:
      // The MQTT writer's flag is 1 when the topic contains "connect". A writer's 0 counts as
      // sent.
      if (w.mqtt) sent = w.mqtt(sock->topic, data, size, strstr(sock->topic, "connect") ? 1 : 0) == 0 ? 1 : -1;
      break;
    case SOCKET_CONNECT_TYPE_UDS:
      if (w.uds) sent = w.uds(sock->topic, data, size) == 0 ? 1 : -1;
      break;
    case SOCKET_CONNECT_TYPE_BLE:
      if (w.ble) sent = w.ble(data, size) == 0 ? 1 : -1;
      break;
    default:
      break;
  }
  // An unknown type, or a missing socket or writer, also ends here with -1.
  if (sent <= 0) {
    KAVO_LOGW("<%d> send, err_str: %d\n", sock->fd, errno);
    return -1;
  }
  return 0;
}

// ---- TCP link table ----

subdev_tcp_link_list_t* kavo_subdev_tcp_link_list_init(void) { return &S().links; }

std::unique_ptr<subdev_tcp_link_t> kavo_subdev_tcp_link_create(subdev_tcp_link_list_t*, int fd,
                                                               const struct sockaddr_in* addr) {
  auto l = std::make_unique<subdev_tcp_link_t>();
  l->fd = fd;
  if (addr) l->ip_addr = *addr;
  return l;
}

int kavo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, std::unique_ptr<subdev_tcp_link_t> link) {
  if (!list || !link) return -1;
  std::lock_guard lk(list->sem);
  // max_fd only grows on insert; removals recompute it.
  list->max_fd = std::max(list->max_fd, link->fd);
  list->links.push_back(std::move(link));
  list->list_size++;
  return 0;
}

// Takes no lock. Both callers shown here hold list->sem.
int kavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list) {
  if (!list) return -1;
  int m = -1;
  for (auto& l : list->links) m = std::max(m, l->fd);
  list->max_fd = m;
  return m;
}

int kavo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd) {
  if (!list) return -1;
  std::lock_guard lk(list->sem);
  // The link object is destroyed, but its descriptor is not closed here.
  auto it = std::find_if(list->links.begin(), list->links.end(), [fd](auto& l) { return l->fd == fd; });
  if (it == list->links.end()) return -1;
  list->links.erase(it);
  list->list_size--;
  if (fd == list->max_fd) kavo_subdev_tcp_link_maxfd_update(list);
  return 0;
}

subdev_tcp_link_t* kavo_subdev_tcp_link_get(subdev_tcp_link_list_t* list, int fd) {
  if (!list) return nullptr;
  std::lock_guard lk(list->sem);
  if (list->links.empty()) {
    KAVO_LOGW("list haven't any node\n");
    return nullptr;
  }
  for (auto& l : list->links)
    if (l->fd == fd) return l.get();
  return nullptr;
}

int kavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link_t* link) {
  if (!link) return -1;
  socklen_t len = sizeof link->ip_addr;
  return getpeername(link->fd, reinterpret_cast<sockaddr*>(&link->ip_addr), &len);
}

int kavo_subdev_tcp_link_dev_bind(subdev_tcp_link_list_t* list, int fd, const char* mac) {
  if (!list || !mac) return -1;
  // A request read before its link closed may name a descriptor that a new
  // link has taken since: bind only the link the device's record came from.
  auto dev = registry::copy_of(mac);
  std::lock_guard lk(list->sem);
  for (auto& l : list->links)
    if (l->fd == fd) {
      if (dev && dev->dev_socket.type == SOCKET_CONNECT_TYPE_TCP &&
          !links::same_peer(dev->dev_socket.ip_addr, l->ip_addr))
        return -1;
      l->subdev_mac = mac;
      return 0;
    }
  return -1;
}

int kavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t* list, fd_set* set) {
  if (!list || !set) return -1;
  std::lock_guard lk(list->sem);
  int top = -1;
  for (auto& l : list->links) {
    // Descriptors at or above FD_SETSIZE cannot go in an fd_set and are skipped. The result is the
    // highest descriptor set, or -1.
    if (l->fd >= FD_SETSIZE) continue;
    FD_SET(l->fd, set);
    top = std::max(top, l->fd);
  }
  return top;
}

int kavo_subdev_tcp_data_buffer_handle(subdev_tcp_link_t* link, const char* data, int len) {
  if (!link || !data || len < 0) return -1;
  const int cap = int(sizeof link->data_buffer);
  // Buffered bytes with no '{' cannot start an object and are dropped before the new data is
  // appended.
  if (link->recv_dlen > 0 && !memchr(link->data_buffer, '{', size_t(link->recv_dlen))) link->recv_dlen = 0;
  // When the stored and new bytes would leave no room for the terminator, both are dropped.
  if (link->recv_dlen + len > cap - 1) {
    KAVO_LOGW("buffer data length is %d ,input data is %d,that sum is more than %d,clear it.\n", link->recv_dlen, len,
              cap);
    link->recv_dlen = 0;
    link->data_buffer[0] = 0;
    return -1;
  }
  memcpy(link->data_buffer + link->recv_dlen, data, size_t(len));
  link->recv_dlen += len;
  link->data_buffer[link->recv_dlen] = 0;
  // Text that cannot start an object goes: NUL bytes would hide what follows.
  std::string buf(link->data_buffer, size_t(link->recv_dlen));
  std::erase(buf, '\0');
  static thread_local char obj[5121];
  // Text before each '{' is dropped. kavo_json_package_get copies one object into obj, and the
  // scan resumes one past end. An incomplete object stays for the next read.
  for (;;) {
    size_t brace = buf.find('{');
    if (brace == std::string::npos) {
      buf.clear();
      break;
    }
    buf.erase(0, brace);
    const char* end = kavo_json_package_get(buf.c_str(), obj, sizeof obj);
    if (!end) {
      KAVO_LOGW("haven't json package\n");
      break;
    }
    links::tcp_data_enqueue(link, obj);
    buf.erase(0, size_t(end - buf.c_str()) + 1);
  }
  // The remainder is moved back to the start of the link's buffer.
  memcpy(link->data_buffer, buf.data(), buf.size());
  link->recv_dlen = int(buf.size());
  link->data_buffer[link->recv_dlen] = 0;
  return 0;
}

int kavo_subdev_tcp_server_init(void) {
  auto& s = S();
  // exchange makes later calls return 0 at once. The flag stays set even if a thread fails to
  // start.
  if (s.server_started.exchange(true)) return 0;
  int rc = kavo_pthread_create_detach(nullptr, nullptr, links::tcp_server_thread, nullptr,
                                  "kavo_subdev_tcp_server_thread");
  if (rc == 0) rc = kavo_pthread_create_detach(nullptr, nullptr, links::tcp_recv_thread, nullptr,
                                               "kavo_subdev_tcp_recv_thread");
  return rc;
}
