// kavo-scene-service: the hub's scene service, for tests and the sandbox. It
// takes the hub's scene requests from the event broker ("scene/create/#",
// "scene/delete/#", "scene/checkExe") and its switch-binding items from the
// local broker ("scene/bind/#", "scene/unbind/#"), and answers each on its
// response topic of the local broker ("scene/create/resp",
// "scene/delete/resp", "scene/checkExe/resp", "scene/bind/resp",
// "scene/unbind/resp"), sealed as the hub's services seal their events
// ("i" 1, the factory default key) with the payload {"mac": hub id, "sub",
// "mid", "plaintext"}. Binding items come sealed with the hub's random key.
//
//   kavo-scene-service --root DIR [--socket PATH] [--uri tcp://127.0.0.1:1883]
//                      [--user U --password P] [--mode MODE] [--control FILE]
//
// MODE says how requests are answered: success (the default: "r" 200, new
// scenes numbered from 1, runs allowed), failure ("r" 500, runs refused),
// wrong-id (success, but naming another request id), silent (no answer). A
// list (success,wrong-id) is used one entry per request, its last entry
// repeating. A --control file, when present, overrides it with its first
// word, read again for every request. The hub id, its random key and the broker login come
// from the hub's files under DIR (waited for until the hub has written them).
//
// Every line printed is one event: "request <topic> <plaintext>",
// "answer <topic> <plaintext>", "silent <topic>", "ready", "drop <why>".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/mqtt_client.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"

namespace {

struct Options {
  std::string root, socket, uri = "tcp://127.0.0.1:1883", user, password, mode = "success", control;
} opt;

struct Hub {
  std::string id, random_key, user, password;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

bool read_hub(Hub* h) {
  h->id = trim(read_file(opt.root + "/data/larovan/data/MACFile.config"));
  kavo::JsonPtr p(cJSON_Parse(read_file(opt.root + "/data/larovan/data/kavo_params.json").c_str()));
  auto get = [&](const char* k) {
    const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(p.get(), k));
    return std::string(v ? v : "");
  };
  h->random_key = get("randomkey");
  h->user = opt.user.empty() ? get("mqttUser") : opt.user;
  h->password = opt.password.empty() ? get("mqttPsw") : opt.password;
  return h->id.size() == 16 && h->random_key.size() == 16 && !h->user.empty() && !h->password.empty();
}

std::string mode() {
  static size_t served = 0;
  const size_t k = served++;
  if (!opt.control.empty()) {
    std::string word;
    std::istringstream(read_file(opt.control)) >> word;
    if (!word.empty()) return word;
  }
  std::vector<std::string> modes;
  std::stringstream list(opt.mode);
  for (std::string m; std::getline(list, m, ',');) modes.push_back(m);
  if (modes.empty()) return "success";
  return modes[std::min(k, modes.size() - 1)];
}

const cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k); }

class Service {
 public:
  explicit Service(Hub hub) : hub_(std::move(hub)) {}

  // Answers one request; plaintext is the hub's request body.
  void handle(const std::string& topic, const cJSON* plaintext) {
    printf("request %s %s\n", topic.c_str(), kavo::json_print(plaintext, false).c_str());
    const std::string m = mode();
    std::string resp;
    if (topic.rfind("scene/create/", 0) == 0)
      resp = "scene/create/resp";
    else if (topic.rfind("scene/delete/", 0) == 0)
      resp = "scene/delete/resp";
    else if (topic == "scene/checkExe")
      resp = "scene/checkExe/resp";
    else if (topic.rfind("scene/bind/", 0) == 0)
      resp = "scene/bind/resp";
    else if (topic.rfind("scene/unbind/", 0) == 0)
      resp = "scene/unbind/resp";
    else
      return;
    if (m == "silent") {
      printf("silent %s\n", resp.c_str());
      return;
    }
    const bool ok = m != "failure";
    kavo::JsonPtr body(cJSON_CreateObject());
    const cJSON* reqid = item(plaintext, "reqId");
    if (m == "wrong-id")
      cJSON_AddStringToObject(body.get(), "reqId", ("not-" + id_text(reqid)).c_str());
    else
      cJSON_AddItemToObject(body.get(), "reqId", reqid ? cJSON_Duplicate(reqid, 1) : cJSON_CreateNull());
    if (resp == "scene/checkExe/resp") {
      cJSON_AddItemToObject(body.get(), "sceneId", duplicate(item(plaintext, "sceneId")));
      cJSON_AddNumberToObject(body.get(), "canExe", ok ? 1 : 0);
    } else {
      cJSON_AddNumberToObject(body.get(), "r", ok ? 200 : 500);
      if (resp == "scene/create/resp" && ok) {
        cJSON_AddNumberToObject(body.get(), "sceneId", ++scenes_);
        cJSON_AddNumberToObject(body.get(), "fastconId", 0x100 + scenes_);
      } else if (resp == "scene/delete/resp") {
        cJSON_AddItemToObject(body.get(), "sceneId", duplicate(item(plaintext, "sceneId")));
      }
    }
    publish(resp, body.get());
  }

  void set_client(kavo::bus::MqttClient* c) { client_ = c; }
  const Hub& hub() const { return hub_; }

 private:
  static std::string id_text(const cJSON* id) {
    if (cJSON_IsString(id)) return id->valuestring;
    return id ? kavo::json_print(id, false) : "";
  }
  static cJSON* duplicate(const cJSON* j) { return j ? cJSON_Duplicate(j, 1) : cJSON_CreateNull(); }

  void publish(const std::string& topic, const cJSON* body) {
    kavo::JsonPtr payload(cJSON_CreateObject());
    cJSON_AddStringToObject(payload.get(), "mac", hub_.id.c_str());
    cJSON_AddStringToObject(payload.get(), "sub", "");
    cJSON_AddStringToObject(payload.get(), "mid", "");
    cJSON_AddItemToObject(payload.get(), "plaintext", cJSON_Duplicate(body, 1));
    auto pack = kavo::codec::packet_encrypt(kavo::identity::defaults().default_key, kavo::json_print(payload.get(), false));
    kavo::JsonPtr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", hub_.id.c_str());
    cJSON_AddStringToObject(env.get(), "tcid", hub_.id.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", 1);
    cJSON_AddStringToObject(env.get(), "pack", pack ? pack->c_str() : "");
    int rc = client_ ? client_->publish(topic, kavo::json_print(env.get(), false), 1, false, 5000) : -1;
    if (rc != 0)
      printf("drop answer on %s: the broker did not take it (%d)\n", topic.c_str(), rc);
    else
      printf("answer %s %s\n", topic.c_str(), kavo::json_print(body, false).c_str());
  }

  Hub hub_;
  kavo::bus::MqttClient* client_ = nullptr;
  int scenes_ = 0;
};

// Messages the broker client hands over on its own thread, taken by the main loop.
struct Inbox {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> items;
  int wake[2] = {-1, -1};
  void push(const std::string& t, const std::string& p) {
    {
      std::lock_guard lk(mu);
      items.emplace_back(t, p);
    }
    char c = 1;
    (void)!write(wake[1], &c, 1);
  }
};

int bus_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  for (const char* f : {"scene/create/#", "scene/delete/#", "scene/checkExe"}) {
    std::string req = std::string(R"({"type":"status","topicFilter":")") + f + R"(","cmd":"sub"})";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // one request per read on the broker's side
  }
  return fd;
}

void usage() {
  fprintf(stderr,
          "usage: kavo-scene-service --root DIR [--socket PATH] [--uri URI] [--user U --password P]\n"
          "                          [--mode success|failure|wrong-id|silent] [--control FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--root") opt.root = v;
    else if (a == "--socket") opt.socket = v;
    else if (a == "--uri") opt.uri = v;
    else if (a == "--user") opt.user = v;
    else if (a == "--password") opt.password = v;
    else if (a == "--mode") opt.mode = v;
    else if (a == "--control") opt.control = v;
    else {
      usage();
      return 2;
    }
  }
  if (opt.root.empty()) {
    usage();
    return 2;
  }
  if (opt.socket.empty()) opt.socket = opt.root + "/data/larovan/select.sock";
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  set_LOGLEVEL(0);  // the broker client's own lines: this log is one event a line

  Hub hub;
  while (!read_hub(&hub)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Service svc(hub);
  Inbox inbox;
  if (pipe(inbox.wake) != 0) return 1;

  kavo::bus::MqttSettings s;
  s.uri = opt.uri;
  s.user = hub.user;
  s.password = hub.password;
  s.connect_timeout_s = 5;
  s.clean_session = true;
  kavo::bus::MqttClient client("kavo-scene-service", s,
                               [&](const std::string& t, const std::string& p) { inbox.push(t, p); });
  svc.set_client(&client);
  int subscribed_for = -1;  // the connection the subscription was made on
  int bus = -1;
  std::string bus_pending;
  bool ready = false;
  for (;;) {
    if (!client.connected()) {
      // The hub installs its login on the broker after writing it: retried until taken.
      if (client.start_connect() != MQTTASYNC_SUCCESS || !client.wait_connected(3000)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
    }
    if (client.connections() != subscribed_for) {
      if (client.subscribe_many({"scene/bind/#", "scene/unbind/#"}, 1) != MQTTASYNC_SUCCESS ||
          !client.wait_subscribed(3000))
        continue;
      subscribed_for = client.connections();
    }
    if (bus < 0) {
      bus = bus_connect(opt.socket);
      bus_pending.clear();
      if (bus < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
    }
    if (!ready) {
      ready = true;
      printf("ready\n");
    }
    pollfd fds[2] = {{bus, POLLIN, 0}, {inbox.wake[0], POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      (void)!read(inbox.wake[0], drain, sizeof drain);
      std::deque<std::pair<std::string, std::string>> items;
      {
        std::lock_guard lk(inbox.mu);
        items.swap(inbox.items);
      }
      for (auto& [topic, msg] : items) {
        if (topic.size() > 5 && topic.compare(topic.size() - 5, 5, "/resp") == 0) continue;  // answers, ours included
        kavo::JsonPtr env(cJSON_Parse(msg.c_str()));
        const char* pack = cJSON_GetStringValue(item(env.get(), "pack"));
        auto plain = pack ? kavo::codec::packet_decrypt(hub.random_key, pack) : std::nullopt;
        kavo::JsonPtr body(plain ? cJSON_Parse(plain->c_str()) : nullptr);
        if (!body) {
          printf("drop %s: not sealed with the hub's random key\n", topic.c_str());
          continue;
        }
        svc.handle(topic, body.get());
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t n = read(bus, buf, sizeof buf);
      if (n <= 0) {
        close(bus);
        bus = -1;
        continue;
      }
      bus_pending.append(buf, size_t(n));
      if (bus_pending.size() > (1u << 20)) bus_pending.clear();
      const char* cur = bus_pending.c_str();
      std::string obj;
      while (get_json_item_iter_str(&cur, &obj) == 0) {
        kavo::JsonPtr j(cJSON_Parse(obj.c_str()));
        const cJSON* events = item(item(j.get(), "data"), "data");
        const cJSON* e;
        cJSON_ArrayForEach(e, events) {
          const char* topic = cJSON_GetStringValue(item(e, "topic"));
          const cJSON* plaintext = item(item(e, "payload"), "plaintext");
          if (topic && cJSON_IsObject(plaintext)) svc.handle(topic, plaintext);
        }
      }
      bus_pending.erase(0, size_t(cur - bus_pending.c_str()));
    }
  }
}
