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
//                   [--answer success,failure,silent] [--control FILE] [--bind ADDR] [--no-state]
//   kavo-lan-device --hub IP --miniapp [--port P] [--lists FILE] [--dev MAC:MID[:NAME[:ROOM]]]...
//                   [--room SID:NAME[:ID]]... [--page N] [--out-of-turn] [--send [@FILE ]JSON]... [--await T]...
//                   [--ack N[,N...]] [--upload FILE[:NAME[:BYTES]]]... [--tcp-scene JSON]... [--tcp-send [!]JSON]...
//                   [--tcp-wait SECONDS]
//
// A status check is answered the same way (silent: not at all). With
// --no-state the device does not report its state after binding, so the hub
// asks for it with status checks.
//
// --bind gives the device an address of its own (one of the namespace's), so
// several devices can each take the hub's replies on port 5001.
//
// With --miniapp it is the owner's mini-app instead (identifier "miniApp",
// UDP): it binds, takes the home key from the answer, pushes its room list
// ("roomListPush", one page per --page rooms) and its device list
// ("devListPush", --page devices a page, default 10), each page after the
// hub has acknowledged the one before, then sends each --send request in
// order, waiting for its answer, and ends ("done"). The lists come from
// --lists FILE ({"devList":[...],"roomList":[...]}, entries sent as they are)
// and from flags: --dev MAC:MID[:NAME[:ROOM]] and --room SID:NAME[:ID], each
// repeatable. --out-of-turn pushes one stray page (device 0badbadbad00, an
// index past the expected one) right before the second page.
// It prints "rooms pushed", "devices pushed" and "done" as it goes. With
// --await T (repeatable) "done" waits until a message whose "t" is T has
// come as well, such as a result the hub pushes later ("sceneSingleSetRes").
// A --send of the form "@FILE JSON" waits until FILE exists before it goes.
//
// The hub sends some answers and pushes again every second until the
// mini-app acknowledges them ("485ConfigureAck", "updownFlagRes",
// "activationRes", "activationPush", "CheckSceneExeRes" with "ret",
// "DevOnlinePush", "CheckResPush" and "devListPush" page by page). --ack
// N[,N...] says at which copy each new such text is acknowledged (1 at once,
// the default; 0 never), one entry per text, the last repeating. A copy of a
// text already seen moves no request on.
//
// After the requests, the mini-app's TCP channel (hub port 13140), in order:
// --upload FILE[:NAME[:BYTES]] sends a package ("SoUpdate"), only its first
// BYTES and then silence when given; --tcp-scene JSON sends a scene
// ("sceneSinglepushLen", the requestId taken from JSON); --tcp-send JSON sends
// one line on a link kept for all of them and waits for its answer ("!JSON":
// no answer awaited). Each answer prints "tcp got <json>"; --tcp-wait
// SECONDS (default 30) bounds every wait ("tcp timeout").
//
// --register ADDR:MAC:MID[,...] (and --register-range FIRST:COUNT:MID, MACs
// a1b2 followed by the address in hex, as kavo-radio --devices names them)
// plays the app registering mesh devices: one UBind each, under --key, with
// the mesh address as "GnetID"; a four-channel switch (80401) is registered as
// its four channels (MAC + 00..03). It prints "registered ID" for each one the
// hub confirms, retries the others every 3 s ("gave up ID" after 20 tries),
// and ends when all are settled ("done N").
#include <arpa/inet.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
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
  bool tcp = false, stall = false, no_state = false;
  int port = 5001, hub_port = 5000, tcp_port = 1813, hb = 5, count = -1;
  std::vector<std::string> answers{"success"};
  std::string control, bind;
  // Mini-app mode.
  bool miniapp = false, out_of_turn = false;
  int page = 10;
  std::string lists;
  std::vector<std::string> devs, rooms, sends, awaits;
  std::vector<int> acks{1};
  std::vector<std::pair<std::string, std::string>> channel;  // TCP 13140: kind, argument
  int tcp_wait = 30;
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
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    f.push_back(uint8_t(hi << 4 | lo));
  }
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

std::vector<std::string> split(const std::string& v, char sep) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos <= v.size();) {
    size_t at = v.find(sep, pos);
    if (at == std::string::npos) at = v.size();
    out.push_back(v.substr(pos, at - pos));
    pos = at + 1;
  }
  return out;
}

// The mini-app's lists: from --lists, then the flags.
bool load_lists(JsonPtr* devs, JsonPtr* rooms) {
  devs->reset(cJSON_CreateArray());
  rooms->reset(cJSON_CreateArray());
  if (!opt.lists.empty()) {
    std::ifstream in(opt.lists);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JsonPtr j(cJSON_Parse(text.c_str()));
    if (!j) {
      fprintf(stderr, "cannot read lists from %s\n", opt.lists.c_str());
      return false;
    }
    for (const char* key : {"devList", "roomList"}) {
      cJSON* a = cJSON_GetObjectItem(j.get(), key);
      for (cJSON* e = cJSON_IsArray(a) ? a->child : nullptr; e; e = e->next)
        cJSON_AddItemToArray(!strcmp(key, "devList") ? devs->get() : rooms->get(), cJSON_Duplicate(e, 1));
    }
  }
  for (auto& d : opt.devs) {
    auto f = split(d, ':');
    if (f.size() < 2) {
      fprintf(stderr, "--dev wants MAC:MID[:NAME[:ROOM]], not %s\n", d.c_str());
      return false;
    }
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", f[0].c_str());
    cJSON_AddNumberToObject(o, "macId", 0);
    cJSON_AddStringToObject(o, "name", f.size() > 2 ? f[2].c_str() : f[0].c_str());
    cJSON_AddNumberToObject(o, "roomId", f.size() > 3 ? std::stoi(f[3]) : 0);
    cJSON_AddStringToObject(o, "mid", f[1].c_str());
    cJSON_AddStringToObject(o, "hid", "sim");
    cJSON_AddStringToObject(o, "key", "");
    cJSON_AddStringToObject(o, "ver", "1.0.0");
    cJSON_AddStringToObject(o, "vender", "sim");
    cJSON_AddStringToObject(o, "devExt", "");
    cJSON_AddStringToObject(o, "devNoteName", "");
    cJSON_AddItemToArray(devs->get(), o);
  }
  for (auto& r : opt.rooms) {
    auto f = split(r, ':');
    if (f.size() < 2) {
      fprintf(stderr, "--room wants SID:NAME[:ID], not %s\n", r.c_str());
      return false;
    }
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", f.size() > 2 ? std::stoi(f[2]) : 0);
    cJSON_AddNumberToObject(o, "sId", std::stoi(f[0]));
    cJSON_AddStringToObject(o, "name", f[1].c_str());
    cJSON_AddItemToArray(rooms->get(), o);
  }
  return true;
}

// Entries [from, from + n) of an array, as a new array.
cJSON* slice(const cJSON* a, int from, int n) {
  cJSON* out = cJSON_CreateArray();
  for (int k = from; k < from + n && k < cJSON_GetArraySize(a); ++k)
    cJSON_AddItemToArray(out, cJSON_Duplicate(cJSON_GetArrayItem(a, k), 1));
  return out;
}

// The mini-app's TCP channel to the hub (port 13140).
struct TcpLink {
  int fd = -1;
  std::string buf;
  ~TcpLink() {
    if (fd >= 0) close(fd);
  }
  bool open_to(const sockaddr_in& hub) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = hub;
    a.sin_port = htons(13140);
    for (int k = 0; k < 50; ++k) {
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
      close(fd);
      fd = socket(AF_INET, SOCK_STREAM, 0);
      usleep(200 * 1000);
    }
    printf("tcp cannot connect\n");
    return false;
  }
  bool put(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        printf("tcp send failed\n");
        return false;
      }
      off += size_t(n);
    }
    return true;
  }
  // The next JSON object the hub sends, printed; "" on time-out or close.
  std::string next() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.tcp_wait);
    for (;;) {
      size_t start = buf.find('{');
      if (start != std::string::npos) {
        int depth = 0;
        bool in_str = false, esc = false;
        for (size_t i = start; i < buf.size(); ++i) {
          char c = buf[i];
          if (in_str) {
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
          } else if (c == '"') in_str = true;
          else if (c == '{') ++depth;
          else if (c == '}' && --depth == 0) {
            std::string j = buf.substr(start, i + 1 - start);
            buf.erase(0, i + 1);
            printf("tcp got %s\n", j.c_str());
            return j;
          }
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
        printf("tcp timeout\n");
        return "";
      }
      char chunk[2048];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        printf("tcp closed\n");
        return "";
      }
      buf.append(chunk, size_t(n));
    }
  }
};

int json_int(const std::string& text, const char* key) {
  JsonPtr j(cJSON_Parse(text.c_str()));
  const cJSON* v = cJSON_GetObjectItem(j.get(), key);
  return cJSON_IsNumber(v) ? v->valueint : -1;
}

void tcp_upload(const sockaddr_in& hub, const std::string& arg) {
  auto f = split(arg, ':');
  std::ifstream in(f[0], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string name = f.size() > 1 && !f[1].empty() ? f[1] : f[0].substr(f[0].rfind('/') + 1);
  size_t bytes = f.size() > 2 ? std::stoul(f[2]) : data.size();
  TcpLink l;
  if (!l.open_to(hub)) return;
  JsonPtr h(cJSON_CreateObject());
  cJSON_AddStringToObject(h.get(), "t", "SoUpdate");
  cJSON_AddStringToObject(h.get(), "filename", name.c_str());
  cJSON_AddNumberToObject(h.get(), "filesize", double(data.size()));
  std::string header = json_print(h.get(), false);
  printf("tcp sent %s\n", header.c_str());
  if (!l.put(header + "\n") || json_int(l.next(), "ret") != 200) return;
  if (!l.put(data.substr(0, std::min(bytes, data.size())))) return;
  printf("tcp sent %zu bytes\n", std::min(bytes, data.size()));
  l.next();  // "finish"
}

void tcp_scene(const sockaddr_in& hub, const std::string& body) {
  JsonPtr j(cJSON_Parse(body.c_str()));
  const cJSON* id = cJSON_GetObjectItem(j.get(), "requestId");
  TcpLink l;
  if (!l.open_to(hub)) return;
  JsonPtr h(cJSON_CreateObject());
  cJSON_AddStringToObject(h.get(), "t", "sceneSinglepushLen");
  cJSON_AddNumberToObject(h.get(), "size", double(body.size()));
  cJSON_AddItemToObject(h.get(), "requestId", id ? cJSON_Duplicate(id, 1) : cJSON_CreateString(""));
  std::string header = json_print(h.get(), false);
  printf("tcp sent %s\n", header.c_str());
  if (!l.put(header + "\n") || json_int(l.next(), "ret") != 200) return;
  if (!l.put(body)) return;
  printf("tcp sent %s\n", body.c_str());
  l.next();  // the scene service's result
}

void run_tcp(const sockaddr_in& hub) {
  TcpLink lines;
  for (auto& [kind, arg] : opt.channel) {
    if (kind == "upload") {
      tcp_upload(hub, arg);
    } else if (kind == "scene") {
      tcp_scene(hub, arg);
    } else {
      if (lines.fd < 0 && !lines.open_to(hub)) return;
      bool quiet = !arg.empty() && arg[0] == '!';
      std::string line = quiet ? arg.substr(1) : arg;
      printf("tcp sent %s\n", line.c_str());
      if (!lines.put(line + "\n")) return;
      if (!quiet) lines.next();
    }
  }
}

// The acknowledgement of a resent text from the hub; "" when it needs none.
std::string ack_of(const char* t, const cJSON* j) {
  auto n = [&](const char* k) {
    const cJSON* v = cJSON_GetObjectItem(j, k);
    return cJSON_IsNumber(v) ? v->valueint : 0;
  };
  auto len = [&](const char* k) { return cJSON_GetArraySize(cJSON_GetObjectItem(j, k)); };
  char out[160];
  if (!strcmp(t, "DevOnlinePush")) {
    int num = len("online") + len("offline");
    if (n("i") + num >= n("sum"))
      snprintf(out, sizeof out, R"({"t":"DevOnlineDone","sum":%d})", n("i") + num);
    else
      snprintf(out, sizeof out, R"({"t":"DevOnlineRes","i":%d,"num":%d})", n("i"), num);
  } else if (!strcmp(t, "CheckResPush")) {
    int num = len("failDev");
    if (n("i") + num >= n("sum"))
      snprintf(out, sizeof out, R"({"t":"CheckResDone","sum":%d})", n("sum"));
    else
      snprintf(out, sizeof out, R"({"t":"CheckResRes","i":%d,"num":%d})", n("i"), num);
  } else if (!strcmp(t, "devListPush")) {
    snprintf(out, sizeof out, R"({"t":"devListPushRes","i":%d,"num":%d,"sum":%d})", n("i"), len("devList"), n("sum"));
  } else if (!strcmp(t, "485ConfigureAck") || !strcmp(t, "updownFlagRes") || !strcmp(t, "activationRes") ||
             !strcmp(t, "activationPush") || !strcmp(t, "CheckSceneExeRes")) {
    snprintf(out, sizeof out, R"({"t":"ret","r":200})");
  } else {
    return "";
  }
  return out;
}

// The mini-app: bind, push the lists page by page, send the requests, end.
int run_miniapp(int udp, const sockaddr_in& hub) {
  JsonPtr devs, rooms;
  if (!load_lists(&devs, &rooms)) return 2;
  const int ndev = cJSON_GetArraySize(devs.get()), nroom = cJSON_GetArraySize(rooms.get());
  const int room_pages = (nroom + opt.page - 1) / opt.page;
  enum { BIND, ROOMS, DEVICES, SENDS, DONE } state = BIND;
  int room_page = 0, dev_index = 0, dev_acks = 0;
  size_t next_send = 0;
  std::string gate, gated;  // a request waiting for its file
  std::map<std::string, std::pair<int, int>> copies;  // resent text: copies seen, the copy to acknowledge
  size_t resent_texts = 0;
  auto send_text = [&](const std::string& key, int i, const std::string& body) {
    printf("sent %s\n", body.c_str());
    std::string text = packet(key, i, body);
    sendto(udp, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
  };
  auto room_push = [&] {
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "roomListPush");
    cJSON_AddNumberToObject(j.get(), "i", room_page);
    cJSON_AddNumberToObject(j.get(), "sum", room_pages);
    cJSON_AddItemToObject(j.get(), "roomList", slice(rooms.get(), room_page * opt.page, opt.page));
    send_text(opt.key, 0, json_print(j.get(), false));
  };
  auto dev_page = [&](int index, cJSON* list) {
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "devListPush");
    cJSON_AddNumberToObject(j.get(), "i", index);
    cJSON_AddNumberToObject(j.get(), "sum", ndev);
    cJSON_AddNumberToObject(j.get(), "pairMod", 0);
    cJSON_AddNumberToObject(j.get(), "operType", 0);
    cJSON_AddItemToObject(j.get(), "devList", list);
    send_text(opt.key, 0, json_print(j.get(), false));
  };
  auto dev_push = [&] {
    if (opt.out_of_turn && dev_acks == 1) {
      JsonPtr stray(cJSON_CreateArray());
      cJSON* o = cJSON_CreateObject();
      cJSON_AddStringToObject(o, "mac", "0badbadbad00");
      cJSON_AddStringToObject(o, "mid", "80101");
      cJSON_AddStringToObject(o, "name", "stray");
      cJSON_AddItemToArray(stray.get(), o);
      dev_page(dev_index + 1, stray.release());
    }
    dev_page(dev_index, slice(devs.get(), dev_index, opt.page));
  };
  // Starts the next step; false when nothing is left.
  auto advance = [&]() -> bool {
    if (state == ROOMS && room_page < room_pages) {
      room_push();
      return true;
    }
    if (state == ROOMS) state = DEVICES;
    if (state == DEVICES && dev_index < ndev) {
      dev_push();
      return true;
    }
    if (state == DEVICES) state = SENDS;
    if (state == SENDS && next_send < opt.sends.size()) {
      const std::string& s = opt.sends[next_send];
      if (!s.empty() && s[0] == '@') {
        size_t sp = s.find(' ');
        gate = s.substr(1, sp == std::string::npos ? sp : sp - 1);
        gated = sp == std::string::npos ? "" : s.substr(sp + 1);
        return true;
      }
      send_text(opt.key, 0, s);
      return true;
    }
    if (!opt.channel.empty()) run_tcp(hub);
    state = DONE;
    return false;
  };
  auto next_bind = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    struct stat st;
    if (!gate.empty() && stat(gate.c_str(), &st) == 0) {
      gate.clear();
      send_text(opt.key, 0, gated);
    }
    if (state == BIND && now >= next_bind) {
      send_text(opt.default_key, 1,
                R"({"t":"UBind","mid":"70205","ver":"1.0.0","hid":"sim","devCnt":)" + std::to_string(ndev + 1) + "}");
      next_bind = now + std::chrono::seconds(2);
    }
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0 || !(p.revents & POLLIN)) continue;
    char buf[8192];
    ssize_t n = recv(udp, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string plain = open(std::string(buf, size_t(n)));
    if (plain.empty()) {
      printf("drop %.*s\n", int(n), buf);
      continue;
    }
    printf("got %s\n", plain.c_str());
    JsonPtr j(cJSON_Parse(plain.c_str()));
    const char* t = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "t"));
    if (!t) continue;
    std::string ack = ack_of(t, j.get());
    if (!ack.empty()) {
      auto [it, fresh] = copies.try_emplace(plain, 0, opt.acks[std::min(resent_texts, opt.acks.size() - 1)]);
      if (fresh) ++resent_texts;
      if (++it->second.first == it->second.second) send_text(opt.key, 0, ack);
      if (!fresh) continue;  // a copy moves nothing on
    }
    bool moved = false;
    if (state == BIND && !strcmp(t, "UBindok")) {
      const char* key = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "key"));
      if (key) opt.key = key;
      printf("bound\n");
      state = ROOMS;
      moved = true;
    } else if (state == ROOMS && !strcmp(t, "roomListPushRes")) {
      ++room_page;
      moved = true;
    } else if (state == ROOMS && !strcmp(t, "syncRoomListDone")) {
      printf("rooms pushed\n");
      room_page = room_pages;
      moved = true;
    } else if (state == DEVICES && !strcmp(t, "devListPushRes")) {
      cJSON* num = cJSON_GetObjectItem(j.get(), "num");
      dev_index += cJSON_IsNumber(num) ? num->valueint : 0;
      ++dev_acks;
      moved = true;
    } else if (state == DEVICES && !strcmp(t, "syncDone")) {
      printf("devices pushed\n");
      dev_index = ndev;
      moved = true;
    } else if (state == SENDS && gate.empty() && strcmp(t, "syncDone") != 0) {
      ++next_send;
      moved = true;
    }
    bool awaited = false;
    if (auto it = std::find(opt.awaits.begin(), opt.awaits.end(), t); it != opt.awaits.end()) {
      opt.awaits.erase(it);
      awaited = true;
    }
    if ((moved && !advance()) || (state == DONE && awaited)) {
      if (!opt.awaits.empty()) continue;  // the pushes still awaited
      printf("done\n");
      return 0;
    }
  }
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
  auto is_flag = [](const char* a) {
    return !strcmp(a, "--tcp") || !strcmp(a, "--stall") || !strcmp(a, "--miniapp") || !strcmp(a, "--out-of-turn") ||
           !strcmp(a, "--no-state");
  };
  for (int i = 1; i + 1 < argc || (i < argc && is_flag(argv[i])); ++i) {
    std::string a = argv[i];
    if (a == "--tcp") { opt.tcp = true; continue; }
    if (a == "--stall") { opt.stall = true; continue; }
    if (a == "--no-state") { opt.no_state = true; continue; }
    if (a == "--miniapp") { opt.miniapp = true; opt.mac = "miniApp"; continue; }
    if (a == "--out-of-turn") { opt.out_of_turn = true; continue; }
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
    else if (a == "--lists") opt.lists = v;
    else if (a == "--dev") opt.devs.push_back(v);
    else if (a == "--room") opt.rooms.push_back(v);
    else if (a == "--send") opt.sends.push_back(v);
    else if (a == "--await") opt.awaits.push_back(v);
    else if (a == "--ack") {
      opt.acks.clear();
      for (auto& n : split(v, ',')) opt.acks.push_back(std::stoi(n));
    }
    else if (a == "--upload") opt.channel.emplace_back("upload", v);
    else if (a == "--tcp-scene") opt.channel.emplace_back("scene", v);
    else if (a == "--tcp-send") opt.channel.emplace_back("line", v);
    else if (a == "--tcp-wait") opt.tcp_wait = std::stoi(v);
    else if (a == "--page") opt.page = std::max(1, std::stoi(v));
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
  if (opt.miniapp) return run_miniapp(udp, hub);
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
      if (!opt.no_state)
        say(opt.key, 0, R"({"t":"binStatus","mac":")" + opt.mac + R"(","binStatus":")" + state() + "\"}");
    } else if (!strcmp(t, "scan")) {
      say(opt.default_key, 1, ubind());
    } else if (!strcmp(t, "statusCheck")) {
      // Answered as chosen, like a command: silent leaves the check unanswered.
      printf("command %s\n", plain.c_str());
      std::string mode = next_answer();
      printf("answer %s\n", mode.c_str());
      if (mode != "silent") say(opt.key, 0, R"({"t":"statusCheckRes","binStatus":")" + state() + "\"}");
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
