// kavo-dist-server: the distribution server the hub asks for its cloud broker
// and NLU server. One JSON line in; one {"pack": <Base64 of the AES answer
// under the factory default key>} out, then the connection closes. Every
// request line is printed as "got <line>".
//
//   kavo-dist-server --port P --mqtt-host H --mqtt-port N [--user U] [--password W]
//                    [--nlu-host H] [--nlu-port N] [--mode ok|empty|garbage|nopack|silent]
//
// Modes: ok answers; empty closes without a word; garbage answers non-JSON;
// nopack answers JSON without "pack"; silent reads and never answers.
// SIGUSR1 cycles ok -> empty -> garbage -> nopack -> silent -> ok.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/util.h"
#include "platform/sockets.h"

namespace {
volatile sig_atomic_t g_cycle = 0;
const char* kModes[] = {"ok", "empty", "garbage", "nopack", "silent"};
}

int main(int argc, char** argv) {
  int port = 1812, mqtt_port = 1883, nlu_port = 7000;
  std::string mqtt_host = "127.0.0.1", user = "cloud", password = "cloudpass", nlu_host = "127.0.0.1", mode = "ok";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    else if (a == "--mqtt-host") mqtt_host = v;
    else if (a == "--mqtt-port") mqtt_port = std::stoi(v);
    else if (a == "--user") user = v;
    else if (a == "--password") password = v;
    else if (a == "--nlu-host") nlu_host = v;
    else if (a == "--nlu-port") nlu_port = std::stoi(v);
    else if (a == "--mode") mode = v;
    else { fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, [](int) { g_cycle = g_cycle + 1; });
  int s = kavo_socket_tcp_server_create(port, 8);
  if (s < 0) {
    perror("listen");
    return 1;
  }
  std::string plain = std::string(R"({"mqttInfo":{"host":")") + mqtt_host + R"(","port":)" + std::to_string(mqtt_port) +
                      R"(,"username":")" + user + R"(","password":")" + password + R"("},"nluInfo":{"nluHost":")" +
                      nlu_host + R"(","nluPort":)" + std::to_string(nlu_port) + "}}";
  std::string answer = "{\"pack\":\"" + *kavo::codec::packet_encrypt("Tq7#Lm2@Zp9!Vw4$", plain) + "\"}";
  int mode_index = 0;
  for (int i = 0; i < 5; ++i)
    if (mode == kModes[i]) mode_index = i;
  std::vector<int> silent;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    int m = (mode_index + int(g_cycle)) % 5;
    std::string line;
    char buf[1024];
    pollfd pc{c, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pc, 1, 5000) > 0) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    printf("got %s\n", line.substr(0, line.find('\n')).c_str());
    printf("newline %s\n", line.find('\n') != std::string::npos ? "yes" : "no");
    std::string out = m == 0 ? answer : m == 2 ? "garbage" : m == 3 ? R"({"nopack":1})" : "";
    if (!out.empty()) send(c, out.data(), out.size(), MSG_NOSIGNAL);
    if (m == 4) {
      silent.push_back(c);  // held open, never answered
      continue;
    }
    close(c);
  }
}
