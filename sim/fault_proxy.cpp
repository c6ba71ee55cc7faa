// kavo-fault-proxy: a TCP proxy between the hub and the cloud broker that
// can break the link on command, for tests.
//
//   kavo-fault-proxy --listen PORT --to HOST:PORT
//
// SIGUSR1 cuts every open connection; SIGUSR2 toggles a stall (bytes are
// held, nothing is forwarded); SIGHUP toggles refusing (new connections are
// closed at once). Each event is printed as one line.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace {
// Set by the signal handlers and read by the main loop. sig_atomic_t keeps each single write whole
// when a signal arrives.
volatile sig_atomic_t g_cut = 0, g_stall = 0, g_refuse = 0;

// One proxied link: a is the accepted client socket and b the upstream socket. Both are set to -1
// once closed, which marks the pair for removal.
struct Pair {
  int a, b;
};
}  // namespace

int main(int argc, char** argv) {
  int listen_port = 0;
  std::string to_host = "127.0.0.1";
  int to_port = 0;
  // Arguments are read as flag/value pairs, so a trailing flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--listen") listen_port = std::stoi(v);
    else if (a == "--to") {
      to_host = v.substr(0, v.find(':'));
      to_port = std::stoi(v.substr(v.find(':') + 1));
    } else { fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  // Line buffering lets a test reading the pipe see each event line as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // Captureless lambdas convert to plain handler functions. SIGUSR2 and SIGHUP flip their flag on
  // each delivery.
  signal(SIGUSR1, [](int) { g_cut = 1; });
  signal(SIGUSR2, [](int) { g_stall = !g_stall; });
  signal(SIGHUP, [](int) { g_refuse = !g_refuse; });
  int s = kavo_socket_tcp_server_create(listen_port, 16);
  if (s < 0) {
    perror("listen");
    return 1;
  }
  std::vector<Pair> pairs;
  int stalled_shown = 0, refuse_shown = 0;
  for (;;) {
    if (g_cut) {
      g_cut = 0;
      for (auto& p : pairs) close(p.a), close(p.b);
      printf("cut %zu\n", pairs.size());
      pairs.clear();
    }
    // The shown values hold what was last printed, so each change prints once. Two toggles between
    // passes print nothing.
    if (g_stall != stalled_shown) printf("stall %d\n", stalled_shown = g_stall);
    if (g_refuse != refuse_shown) printf("refuse %d\n", refuse_shown = g_refuse);
    // Entry 0 is always the listener. While stalled, no pair is polled, so bytes wait in the
    // kernel buffers.
    std::vector<pollfd> fds{{s, POLLIN, 0}};
    if (!g_stall)
      for (auto& p : pairs) fds.push_back({p.a, POLLIN, 0}), fds.push_back({p.b, POLLIN, 0});
    // The 200 ms timeout makes the loop notice a signal soon even when there is no traffic.
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept(s, nullptr, nullptr);
      if (c >= 0 && g_refuse) {
        close(c);
        printf("refused\n");
      } else if (c >= 0) {
        int u = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_port = htons(uint16_t(to_port));
        inet_pton(AF_INET, to_host.c_str(), &t.sin_addr);
        if (connect(u, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          close(c), close(u);
          printf("upstream refused\n");
        } else {
          pairs.push_back({c, u});
          printf("open %zu\n", pairs.size());
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      // Each pair adds two entries, a then b, so entry i belongs to pair (i - 1) / 2. An accept
      // only appends, so these indices still match.
      Pair& p = pairs[(i - 1) / 2];
      // The pair was already closed earlier in this pass through its other socket.
      if (p.a < 0) continue;
      int from = fds[i].fd, to = from == p.a ? p.b : p.a;
      char buf[16384];
      ssize_t n = recv(from, buf, sizeof buf, 0);
      // A read of 0 (peer closed), an error, or a short send closes both sides.
      if (n <= 0 || send(to, buf, size_t(n), MSG_NOSIGNAL) != n) {
        close(p.a), close(p.b);
        p.a = p.b = -1;
      }
    }
    // Closed pairs are removed only after the pass, which keeps the indices stable during it.
    std::erase_if(pairs, [](const Pair& p) { return p.a < 0; });
  }
}
