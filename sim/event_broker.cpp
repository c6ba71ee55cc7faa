// kavo-event-broker: the least event broker the hub's bus client needs, for
// tests and the sandbox. Listens on a Unix stream socket; clients send bare
// JSON objects:
//   {"type":..,"topicFilter":F,"cmd":"sub"}     -> {"r":0,"data":{}} (or "r":2
//                                                   for a filter given with --refuse),
//                                                   then every matching event
//   {"type":..,"topicFilter":F,"cmd":"select"}  -> the last value of every
//                                                   matching topic, then close
//   {"type":..,"topic":T,"payload":..,...}      -> delivered to subscribers as
//                                                   {"data":{"data":[{"topic","payload"}],"len":1}}
// A filter matches its own topic, or when it ends in "/#", every topic that
// begins with the text before the "#".
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/util.h"

namespace {

// Per-connection state: the socket, bytes read that do not yet form a whole JSON object, and the
// filters accepted by "sub" commands.
struct Client {
  int fd;
  std::string pending;
  std::vector<std::string> filters;
};

// Matches on exact equality, or on the topic starting with the filter's text before its first '#';
// e.g. filter "dev/#" (hash at 4) matches "dev/" and "dev/a1", but not "de".
bool matches(const std::string& filter, const std::string& topic) {
  if (filter == topic) return true;
  auto hash = filter.find('#');
  return hash != std::string::npos && topic.compare(0, hash, filter, 0, hash) == 0;
}

// Loops over partial sends; on an error or zero-byte send it returns quietly and the rest of the
// text is dropped. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Builds {"r":0?,"data":{"data":[{"topic","payload"}...],"len":N}}. Payloads are deep-copied, so
// the caller keeps ownership of the pointers it passes in, such as the entries of the last-value
// map.
std::string delivery(const std::vector<std::pair<std::string, cJSON*>>& events, bool with_r) {
  kavo::JsonPtr root(cJSON_CreateObject());
  if (with_r) cJSON_AddNumberToObject(root.get(), "r", 0);
  cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
  cJSON* arr = cJSON_AddArrayToObject(data, "data");
  for (auto& [topic, payload] : events) {
    cJSON* e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "topic", topic.c_str());
    cJSON_AddItemToObject(e, "payload", cJSON_Duplicate(payload, 1));
    cJSON_AddItemToArray(arr, e);
  }
  cJSON_AddNumberToObject(data, "len", double(events.size()));
  return kavo::json_print(root.get(), false);
}

}  // namespace

// Parses the repeatable "--socket" and "--refuse" options; any other argument, or one without its
// value, prints the usage and exits with 2.
int main(int argc, char** argv) {
  std::string path = "/data/larovan/select.sock";
  std::set<std::string> refuse;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc)
      path = argv[++i];
    else if (a == "--refuse" && i + 1 < argc)
      refuse.insert(argv[++i]);
    else {
      fprintf(stderr, "usage: kavo-event-broker [--socket PATH] [--refuse FILTER]...\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int srv = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Removes a socket file left by an earlier run, since bind fails on an existing path.
  unlink(path.c_str());
  if (bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(srv, 64) != 0) {
    perror("kavo-event-broker: bind");
    return 1;
  }
  printf("kavo-event-broker listening on %s\n", path.c_str());
  std::map<int, Client> clients;
  std::map<std::string, kavo::JsonPtr> last;  // topic -> last payload
  std::vector<char> buf(65536);
  for (;;) {
    // The poll set is rebuilt on each pass from the client map, with the listener at index 0, so
    // client entries start at index 1.
    std::vector<pollfd> fds{{srv, POLLIN, 0}};
    for (auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_un peer{};
      socklen_t plen = sizeof peer;
      int c = accept4(srv, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (c >= 0) {
        clients[c] = Client{c, {}, {}};
        // A peer address longer than the family field means the client bound a name of its own;
        // otherwise only the family is filled in.
        printf("connect %s\n", plen > sizeof(sa_family_t) ? peer.sun_path : "(unnamed)");
      }
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      // Hang-up and error events are read too, so that read returns 0 or fails and the client is
      // closed and forgotten.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = fds[k].fd;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) {
        close(fd);
        clients.erase(fd);
        continue;
      }
      Client& cl = clients[fd];
      cl.pending.append(buf.data(), size_t(n));
      // Clearing past 8 MiB throws away the partial object, so one peer cannot grow the buffer
      // without bound.
      if (cl.pending.size() > (8u << 20)) cl.pending.clear();  // a peer that never closes a brace
      const char* cur = cl.pending.c_str();
      std::string obj;
      bool drop = false;
      // Takes complete objects out of the pending text one by one while the call returns 0,
      // leaving cur just past the last one taken.
      while (!drop && get_json_item_iter_str(&cur, &obj) == 0) {
        kavo::JsonPtr j(cJSON_Parse(obj.c_str()));
        if (!j) continue;
        const char* cmd = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "cmd"));
        const char* filter = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "topicFilter"));
        const char* topic = cJSON_GetStringValue(cJSON_GetObjectItem(j.get(), "topic"));
        if (cmd && filter && !strcmp(cmd, "sub")) {
          // A refused filter is still answered, with "r":2, but is not stored, so that client gets
          // no events for it.
          bool refused = refuse.count(filter);
          send_all(fd, refused ? "{\"r\":2,\"data\":{}}" : "{\"r\":0,\"data\":{}}");
          if (!refused) cl.filters.push_back(filter);
          printf("sub %s%s\n", filter, refused ? " refused" : "");
        } else if (cmd && filter && !strcmp(cmd, "select")) {
          std::vector<std::pair<std::string, cJSON*>> evs;
          for (auto& [t, p] : last)
            if (matches(filter, t)) evs.push_back({t, p.get()});
          send_all(fd, delivery(evs, true));
          printf("select %s -> %zu\n", filter, evs.size());
          close(fd);
          clients.erase(fd);
          drop = true;
        } else if (topic) {
          cJSON* payload = cJSON_GetObjectItem(j.get(), "payload");
          // Assigning replaces and frees the topic's previous payload; an event without "payload"
          // is stored as an empty object.
          last[topic] = kavo::JsonPtr(payload ? cJSON_Duplicate(payload, 1) : cJSON_CreateObject());
          std::string out = delivery({{topic, last[topic].get()}}, false);
          int subs = 0;
          for (auto& [ofd, oc] : clients)
            for (auto& f : oc.filters)
              if (matches(f, topic)) {
                send_all(ofd, out);
                ++subs;
                // A client with several matching filters still gets each event only once.
                break;
              }
          printf("event %s -> %d subscribers\n", topic, subs);
        }
      }
      // Keeps only the unfinished tail for the next read. It is skipped after a select, when cl
      // has already been erased.
      if (!drop) cl.pending.erase(0, size_t(cur - cl.pending.c_str()));
    }
  }
}
