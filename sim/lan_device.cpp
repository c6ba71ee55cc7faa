// kavo-lan-device: a LAN sub-device (or the mini-app) for tests and the
// sandbox. It binds with UBind under the factory default key, reports its
// state ("binStatus") once bound, heartbeats every few seconds, answers scans
// by binding again and status checks with a status, over UDP (port 5001) or
// over a TCP link to the hub's port 1813. Its state frame is the one its
// model's example plug-in reads (820101 one channel, else three channels).
// Every line it prints is one event: "sent <plain>", "got <plain>" (replies
// decrypted with the key they name), "rtt <ms> ms" (after the reply to the
// last request sent), "bound", "drop <why>".
//
// With --stall (TCP) it misbehaves once bound: it never reads again and sends
// heartbeats as fast as the hub takes them, printing "stalled", then
// "dropped by hub" and ending when the hub closes the link.
//
// Commands ("binCmd" frames and "reset") are answered with "res" as chosen:
// --answer takes a list (success, failure, silent) used one per command, its
// last entry repeating; a --control file, when present, overrides it with its
// first word, read again for every command. Each command prints
// "command <plain>" and "answer <mode>"; a frame that was obeyed is followed
// by the new state ("binStatus").
//
//   kavo-lan-device --hub IP [--mac ID] [--mid MID] [--key DEVKEY] [--tcp] [--stall]
//                   [--port 5001] [--hub-port 5000] [--hb SECONDS] [--count N]
//                   [--answer success,failure,silent] [--control FILE] [--bind ADDR]
//
// --bind gives the device an address of its own (one of the namespace's), so
// several devices can each take the hub's replies on port 5001.
//
// --register ADDR:MAC:MID[,...] (and --register-range FIRST:COUNT:MID, MACs
// a1b2 followed by the address in hex, as kavo-radio --devices names them)
// plays the app registering mesh devices: one UBind each, under --key, with
// the mesh address as "GnetID"; a four-channel switch (80401) is registered as
// its four channels (MAC + 00..03). It prints "registered ID" for each one the
// hub confirms, retries the others every 3 s ("gave up ID" after 20 tries),
// and ends when all are settled ("done N").
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/packet_key.h"
#include "core/util.h"

using namespace kavo;

namespace {

struct Options {
  std::string hub = "127.0.0.1", mac = "0123456789ab", mid = "820101", key = "DevKey0123456789";
  std::string default_key = "Tq7#Lm2@Zp9!Vw4$";
  bool tcp = false, stall = false;
  int port = 5001, hub_port = 5000, tcp_port = 1813, hb = 5, count = -1;
  std::vector<std::string> answers{"success"};
  std::string control, bind;
  struct Mesh {
    std::string mac, mid;
    int addr;
  };
  std::vector<Mesh> mesh;
};

Options opt;
int msg_id = 1;

std::string packet(const std::string& key, int i, const std::string& body) {
  auto pack = codec::packet_encrypt(key, body);
  return std::string(R"({"t":"pack","i":)") + std::to_string(i) + R"(,"cid":")" + opt.mac +
         R"(","tcid":"","msgId":)" + std::to_string(msg_id++) + R"(,"pack":")" + (pack ? *pack : "") + "\"}";
}

std::string ubind() {
  return R"({"t":"UBind","mid":")" + opt.mid + R"(","ver":"1.0.0","hid":"sim","devkey":")" + opt.key + "\"}";
}

// Channel values: one for model 820101, three otherwise.
std::vector<uint8_t> channels;

std::string b64(const std::vector<uint8_t>& b) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                 (i + 2 < b.size() ? b[i + 2] : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < b.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? k[v & 63] : '=';
  }
  return out;
}

// The device's state frame (Base64) in the form the example plug-ins
// (examples/plugins) decode: A5 81, the channel values (820101: a zero
// before its one value), a checksum.
std::string state() {
  std::vector<uint8_t> f{0xA5, 0x81};
  if (opt.mid == "820101") f.push_back(0);
  f.insert(f.end(), channels.begin(), channels.end());
  unsigned sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back(uint8_t(sum));
  return b64(f);
}

// Applies a set frame (hex text: A5 01, channel/value pairs, checksum);
// false when it is not one.
bool obey(const std::string& hex) {
  std::vector<uint8_t> f;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) f.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (f.size() < 5 || f[0] != 0xA5 || f[1] != 0x01 || f.size() % 2 == 0) return false;
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) sum += f[i];
  if (uint8_t(sum) != f.back()) return false;
  for (size_t i = 2; i + 2 < f.size(); i += 2) {
    size_t ch = f[i] == 0 ? 0 : f[i] - 1;
    if (ch < channels.size()) channels[ch] = f[i + 1] ? 1 : 0;
  }
  return true;
}

size_t answered = 0;
std::string next_answer() {
  if (!opt.control.empty()) {
    std::ifstream in(opt.control);
    std::string word;
    if (in >> word) return word;
  }
  const std::string& a = opt.answers[std::min(answered, opt.answers.size() - 1)];
  ++answered;
  return a;
}

// Plaintext of an envelope, with the key its "i" names.
std::string open(const std::string& text) {
  JsonPtr j(cJSON_Parse(text.c_str()));
  if (!j) return "";
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
  if (!t || strcmp(t, "pack") != 0) return text;  // plain
  bool own = codec::packet_key_type(cJSON_GetObjectItem(j.get(), "i")) == AES_KEY_TYPE_RANDOM;
  const char* pack = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "pack"));
  auto p = pack ? codec::packet_decrypt(own ? opt.key : opt.default_key, pack) : std::nullopt;
  if (!p) return "";
  if (!p->empty() && p->back() == '\n') p->pop_back();
  return *p;
}

// Registers the mesh devices of --register: one UBind per id, sent at a pace
// the hub's intake takes, again after 3 s while unanswered.
int register_mesh(int udp, const sockaddr_in& hub) {
  struct Pending {
    std::string id, mid;
    int addr;
    bool done = false;
    int msg = 0;
    int tries = 0;
    std::chrono::steady_clock::time_point sent{};
  };
  std::vector<Pending> all;
  for (const auto& m : opt.mesh) {
    if (m.mid == "80401")
      for (int c = 0; c < 4; ++c) all.push_back({m.mac + "0" + std::to_string(c), m.mid, m.addr});
    else
      all.push_back({m.mac, m.mid, m.addr});
  }
  size_t left = all.size();
  constexpr int kTries = 20;  // a model the hub does not know is never taken
  while (left > 0) {
    auto now = std::chrono::steady_clock::now();
    int sent = 0;
    for (auto& p : all) {
      if (p.done || sent >= 10 || (p.msg && now - p.sent < std::chrono::seconds(3))) continue;
      if (p.tries++ == kTries) {
        printf("gave up %s\n", p.id.c_str());
        p.done = true;
        --left;
        continue;
      }
      opt.mac = p.id;
      p.msg = msg_id;
      p.sent = now;
      std::string body = R"({"t":"UBind","mid":")" + p.mid + R"(","ver":"1.0.0","hid":"mesh","devkey":")" + opt.key +
                         R"(","GnetID":)" + std::to_string(p.addr) + "}";
      std::string text = packet(opt.default_key, 1, body);
      sendto(udp, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
      ++sent;
    }
    pollfd pf{udp, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char buf[8192];
    ssize_t n;
    while ((n = recv(udp, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::string text(buf, size_t(n));
      JsonPtr env(cJSON_Parse(text.c_str()));
      const cJSON* id = cJSON_GetObjectItem(env.get(), "msgId");
      std::string plain = open(text);
      if (plain.find("\"UBindok\"") == std::string::npos || !cJSON_IsNumber(id)) continue;
      for (auto& p : all)
        if (!p.done && p.msg == id->valueint) {
          p.done = true;
          --left;
          printf("registered %s\n", p.id.c_str());
        }
    }
  }
  printf("done %zu\n", all.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto is_flag = [](const char* a) { return !strcmp(a, "--tcp") || !strcmp(a, "--stall"); };
  for (int i = 1; i + 1 < argc || (i < argc && is_flag(argv[i])); ++i) {
    std::string a = argv[i];
    if (a == "--tcp") { opt.tcp = true; continue; }
    if (a == "--stall") { opt.stall = true; continue; }
    std::string v = argv[++i];
    if (a == "--hub") opt.hub = v;
    else if (a == "--mac") opt.mac = v;
    else if (a == "--mid") opt.mid = v;
    else if (a == "--key") opt.key = v;
    else if (a == "--port") opt.port = std::stoi(v);
    else if (a == "--hub-port") opt.hub_port = std::stoi(v);
    else if (a == "--hb") opt.hb = std::stoi(v);
    else if (a == "--count") opt.count = std::stoi(v);
    else if (a == "--control") opt.control = v;
    else if (a == "--bind") opt.bind = v;
    else if (a == "--register") {
      for (size_t pos = 0; pos < v.size();) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        std::string item = v.substr(pos, comma - pos);
        size_t c1 = item.find(':'), c2 = item.find(':', c1 == std::string::npos ? c1 : c1 + 1);
        if (c2 == std::string::npos) { fprintf(stderr, "--register ADDR:MAC:MID\n"); return 2; }
        size_t c3 = item.find(':', c2 + 1);  // a room may follow, as kavo-radio takes it
        opt.mesh.push_back({item.substr(c1 + 1, c2 - c1 - 1), item.substr(c2 + 1, c3 == std::string::npos ? c3 : c3 - c2 - 1),
                            std::stoi(item.substr(0, c1))});
        pos = comma + 1;
      }
    } else if (a == "--register-range") {
      int first = 0, count = 0;
      char mid[16] = {};
      if (sscanf(v.c_str(), "%d:%d:%15s", &first, &count, mid) != 3 || first < 1 || count < 1) {
        fprintf(stderr, "--register-range FIRST:COUNT:MID\n");
        return 2;
      }
      for (int k = 0; k < count; ++k) {
        char mac[13];
        snprintf(mac, sizeof mac, "a1b2%08x", unsigned(first + k));
        opt.mesh.push_back({mac, mid, first + k});
      }
    }
    else if (a == "--answer") {
      opt.answers.clear();
      for (size_t pos = 0; pos <= v.size();) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        opt.answers.push_back(v.substr(pos, comma - pos));
        pos = comma + 1;
      }
    }
    else { fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  channels.assign(opt.mid == "820101" ? 1 : 3, 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(uint16_t(opt.port));
  me.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!opt.bind.empty() && inet_pton(AF_INET, opt.bind.c_str(), &me.sin_addr) != 1) {
    fprintf(stderr, "bad --bind address %s\n", opt.bind.c_str());
    return 2;
  }
  if (bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    perror("bind");
    return 1;
  }
  sockaddr_in hub{};
  hub.sin_family = AF_INET;
  hub.sin_port = htons(uint16_t(opt.hub_port));
  inet_pton(AF_INET, opt.hub.c_str(), &hub.sin_addr);
  int tcp = -1;
  std::string stream;
  int last_id = 0;  // the last request sent and when
  auto last_sent = std::chrono::steady_clock::now();
  auto send_text = [&](const std::string& text) {
    if (opt.tcp && tcp >= 0) {
      std::string line = text + "\n";
      send(tcp, line.data(), line.size(), MSG_NOSIGNAL);
    } else {
      sendto(udp, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
    }
  };
  auto say = [&](const std::string& key, int i, const std::string& body) {
    printf("sent %s\n", body.c_str());
    last_id = msg_id;
    last_sent = std::chrono::steady_clock::now();
    send_text(packet(key, i, body));
  };
  // Once bound with --stall: heartbeats in bursts, never a read, until the hub hangs up.
  auto stall = [&]() {
    printf("stalled\n");
    std::string burst;
    for (int k = 0; k < 64; ++k) burst += packet(opt.default_key, 1, R"({"t":"hb","RSSI":-48})");
    for (;;) {
      pollfd p{tcp, POLLOUT, 0};
      if (poll(&p, 1, 1000) < 0) continue;
      if ((p.revents & (POLLERR | POLLHUP)) ||
          ((p.revents & POLLOUT) && send(tcp, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno != EAGAIN)) {
        printf("dropped by hub\n");
        return 0;
      }
    }
  };
  if (!opt.mesh.empty()) return register_mesh(udp, hub);
  bool bound = false;
  int replies = 0;
  auto next_hb = std::chrono::steady_clock::now();
  auto handle = [&](const std::string& text) {
    std::string plain = open(text);
    if (plain.empty()) {
      printf("drop %s\n", text.c_str());
      return;
    }
    printf("got %s\n", plain.c_str());
    ++replies;
    JsonPtr env(cJSON_Parse(text.c_str()));
    const cJSON* id = cJSON_GetObjectItem(env.get(), "msgId");
    if (cJSON_IsNumber(id) && id->valueint == last_id)
      printf("rtt %ld ms\n", long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - last_sent).count()));
    JsonPtr j(cJSON_Parse(plain.c_str()));
    const char* t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
    if (!t) return;
    if (!strcmp(t, "UBindok") && !bound) {
      bound = true;
      printf("bound\n");
      // The first heartbeat follows the bind closely; then every --hb seconds.
      next_hb = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      say(opt.key, 0, R"({"t":"binStatus","mac":")" + opt.mac + R"(","binStatus":")" + state() + "\"}");
    } else if (!strcmp(t, "scan")) {
      say(opt.default_key, 1, ubind());
    } else if (!strcmp(t, "statusCheck")) {
      say(opt.key, 0, R"({"t":"statusCheckRes","binStatus":")" + state() + "\"}");
    } else if (!strcmp(t, "binCmd") || !strcmp(t, "reset")) {
      printf("command %s\n", plain.c_str());
      std::string mode = next_answer();
      printf("answer %s\n", mode.c_str());
      if (mode == "silent") return;
      const char* frame = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "binCmd"));
      bool ok = mode == "success" && (!frame || obey(frame));
      say(opt.key, 0, ok ? R"({"t":"res","r":200,"mac":")" + opt.mac + "\"}"
                         : R"({"t":"res","r":200,"code":1,"mac":")" + opt.mac + "\"}");
      if (ok && frame) say(opt.key, 0, R"({"t":"binStatus","mac":")" + opt.mac + R"(","binStatus":")" + state() + "\"}");
    }
  };
  while (opt.count < 0 || replies < opt.count) {
    if (opt.stall && bound && tcp >= 0) return stall();
    if (opt.tcp && tcp < 0) {
      tcp = socket(AF_INET, SOCK_STREAM, 0);
      if (opt.stall) {
        int small = 4096;  // a small window fills sooner
        setsockopt(tcp, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      sockaddr_in a = hub;
      a.sin_port = htons(uint16_t(opt.tcp_port));
      if (connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(tcp);
        tcp = -1;
        sleep(1);
        continue;
      }
      bound = false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_hb) {
      if (!bound)
        say(opt.default_key, 1, ubind());
      else
        say(opt.default_key, 1, R"({"t":"hb","RSSI":-48})");
      next_hb = now + std::chrono::seconds(bound ? opt.hb : 2);
    }
    pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    if (poll(p, tcp >= 0 ? 2 : 1, 200) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[8192];
      ssize_t n = recv(udp, buf, sizeof buf, 0);
      if (n > 0) handle(std::string(buf, size_t(n)));
    }
    if (tcp >= 0 && (p[1].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      ssize_t n = recv(tcp, buf, sizeof buf, 0);
      if (n <= 0) {
        close(tcp);
        tcp = -1;
        continue;
      }
      stream.append(buf, size_t(n));
      for (size_t nl; (nl = stream.find('\n')) != std::string::npos;) {
        handle(stream.substr(0, nl));
        stream.erase(0, nl + 1);
      }
    }
  }
  return 0;
}
