/*
 * Client side of a Unix-socket event broker, with three paths through it. Publishing:
 * event_publish queues text in the shared g_publish list, and a publishing thread sleeps on that
 * list's condition variable, pops the front message and sends it over a connection it builds
 * itself, rebuilding the connection after a failed send. Subscribing: event_subscribe sends a
 * "sub" request, rebuilds long messages from its reads with StreamAssembler, and passes JSON
 * replies to the callback. Selecting: event_select sends "select" and gathers every byte until the
 * broker closes or time runs out. Each connection first binds its own client socket, named after
 * the broker path and the calling thread id.
 */
#include "bus/event_broker.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/paths.h"
#include "platform/immortal.h"
#include "platform/runner.h"
#include "platform/thread.h"

#define BUS_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_EVENT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {
namespace {

// Never destroyed: its waiters may still be blocked on it when exit() runs.
platform::Immortal<queue_msg_list> g_publish_store;
// The reference is taken once, so the publish path and publish_list() use the same list.
queue_msg_list& g_publish = g_publish_store.get();
// Each publishing thread keeps the value it saw at start and stops once stop_publish_threads moves
// the counter past it.
std::atomic<int> g_generation{0};  // publishing threads of an older generation end
std::atomic<int> g_running{0};

// Builds {"type","topicFilter","cmd"} as unformatted JSON. A null type becomes "status" and a null
// topic becomes an empty string.
std::string request(const char* type, const char* topic, const char* cmd) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "type", type ? type : "status");
  cJSON_AddStringToObject(j.get(), "topicFilter", topic ? topic : "");
  cJSON_AddStringToObject(j.get(), "cmd", cmd);
  return json_print(j.get(), false);
}

// A zero or negative configured value falls back to 1000 ms.
int retry_ms() {
  int ms = platform::config_get_int("event_broker_retry_ms");
  return ms > 0 ? ms : 1000;
}

// 1 when readable, 0 on time-out, -1 on error.
int wait_readable(int fd, int timeout_ms) {
  // Retrying on EINTR keeps a signal from looking like a time-out or an error to the caller.
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r;
}

void* event_publish_thread(void*) {
  // The guard raises g_running on entry and lowers it on every return, so
  // running_publish_threads() counts live threads.
  struct Count {
    Count() { ++g_running; }
    ~Count() { --g_running; }
  } count;
  const int generation = g_generation.load();
  auto current = [generation] { return generation == g_generation.load(); };
  int failures = 0;
  std::string msg;
  while (current()) {
    int fd = uds_client_build(broker_path().c_str());
    if (fd < 0) {
      BUS_LOG("event publish thread create fail !!!\n");
      // After 21 builds in a row fail, the whole process exits. One successful build resets the
      // count.
      if (++failures > 20) {
        log::raw("[%s %d][%s] uds_client_build create failed more than 20 times, exit\n", __func__, __LINE__, __func__);
        exit(1);
      }
      platform::sleep_ms(retry_ms());
      continue;
    }
    failures = 0;
    for (;;) {
      if (!current()) {
        ::close(fd);
        return nullptr;
      }
      {
        // Sleeps until a message or a stop: an idle hub has nothing to send.
        std::unique_lock lk(g_publish.mu);
        g_publish.cv.wait(lk, [&] { return !g_publish.items.empty() || !current(); });
      }
      // Going back to the top of the inner loop closes the socket and returns.
      if (!current()) continue;
      // The pop can find the list empty again after the wake-up; the thread then goes back to
      // waiting.
      if (!pop_front(&g_publish, &msg)) continue;
      // The length comes from strlen, so only the bytes up to the first NUL are sent.
      ssize_t w = uds_send(fd, msg.c_str(), strlen(msg.c_str()));
      BUS_LOG("publish message : %s\nwrite:%d\n", msg.c_str(), int(w));
      if (w < 0) {
        BUS_LOG("write failed,maybe the socke link was close.release and build again\n");
        ::close(fd);
        // The message just popped is not put back. The outer loop builds a fresh connection for
        // the next one.
        break;
      }
      // Unframed stream: the pause keeps consecutive messages in separate reads.
      platform::sleep_ms(35);
    }
  }
  return nullptr;
}

}  // namespace

// Example: a 5120-byte read is stored and returns nothing. A following 100-byte read makes the
// total 5220, so it is stored too. The next call with n = 0 then joins both into one 5220-byte
// message. A lone 300-byte read with nothing buffered comes back as it is.
std::optional<std::string> StreamAssembler::feed(const char* data, ssize_t n) {
  if (n > 0) {
    total_ += size_t(n);
    if (size_t(n) == kUdsChunk || total_ > kUdsChunk) {
      BUS_LOG("data more than 2048\n");
      chunks_.emplace_back(data, size_t(n));
      return std::nullopt;
    }
  }
  // Nothing buffered and no new data means there is no message.
  if (total_ == 0) return std::nullopt;
  std::string msg;
  if (chunks_.empty()) {
    // Reached only by a short read with nothing buffered, so data and n describe the whole
    // message.
    msg.assign(data, size_t(n));
  } else {
    msg.reserve(total_ + 1);
    for (auto& c : chunks_) msg += c;
    chunks_.clear();
  }
  total_ = 0;
  return msg;
}

std::string broker_path() { return kavo_path(platform::config_get("event_broker_socket")); }
queue_msg_list& publish_list() { return g_publish; }

int event_brocker_init() {
  const std::string path = broker_path();
  // Deletes leftover client sockets named "<path>_<tid>". The glob stays outside the quotes so the
  // shell expands it.
  platform::runner().run("rm " + platform::shell_quote(path) + "_*");
  BUS_LOG("remove done!\n");
  // The list must be ready before the thread starts waiting on it.
  queueMsgListInit(&g_publish);
  return start_publish_thread();
}

void stop_publish_threads() {
  // Every thread started before this call holds the old value, so current() turns false for all of
  // them. Threads started afterwards run normally.
  ++g_generation;
  { std::lock_guard lk(g_publish.mu); }  // a thread between its check and its wait sees the new generation
  g_publish.cv.notify_all();
}
int running_publish_threads() { return g_running.load(); }

int start_publish_thread() {
  // The thread uses a 256 KiB stack. It ignores the stop token and ends through the generation
  // counter instead.
  auto t = platform::start_thread("event_publish", 256 * 1024, [](std::stop_token) { event_publish_thread(nullptr); },
                                  true);
  int rc = t.started() ? 0 : -1;
  if (rc == 0) {
    log::raw("publish thread is success!\n");
  } else {
    log::raw("publish thread is fail!\n");
  }
  return rc == 0 ? 0 : -1;
}

}  // namespace kavo::bus

using namespace kavo;

// Returns a connected descriptor, or -1 with the socket closed. Creation and bind each get 5 tries
// spaced 5 s apart, and connect gets 5 tries spaced retry_ms() apart, so a failure can block for
// well over half a minute.
int uds_client_build(const char* path) {
  if (!path) return -1;
  char client[sizeof(sockaddr_un::sun_path)];
  int tid = int(gettid());
  int n = snprintf(client, sizeof client, "%s_%d", path, tid);
  BUS_LOG("get tid return %d !!!\n", tid);
  // Both the client name "<path>_<tid>" and the broker path must fit in sun_path, leaving room for
  // the NUL.
  if (n < 0 || size_t(n) >= sizeof client || strlen(path) >= sizeof client) {
    BUS_LOG("unix domain socket path too long: %s\n", path);
    return -1;
  }
  int fd = -1;
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      BUS_LOG("unix domain socket create failed,will try again after 5 seconds !!!\n");
      platform::sleep_ms(5000);
    }
  }
  if (fd < 0) return -1;
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  strcpy(local.sun_path, client);
  bool bound = false;
  for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
    ::unlink(client);
    // On Linux the family field takes 2 bytes, so strlen + 2 covers the family and the path
    // without its NUL.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), socklen_t(strlen(client) + 2)) == 0) {
      bound = true;
    } else {
      BUS_LOG("unix domain socket bind failed,will try again after 5 seconds !!!\n");
      platform::sleep_ms(5000);
    }
  }
  if (!bound) {
    ::close(fd);
    return -1;
  }
  sockaddr_un remote{};
  remote.sun_family = AF_UNIX;
  strcpy(remote.sun_path, path);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), socklen_t(strlen(path) + 2)) == 0) return fd;
    BUS_LOG("unix domain socket connect to [%s]failed:%d,will try again after 1 seconds !!!\n", path, errno);
    platform::sleep_ms(kavo::bus::retry_ms());
  }
  ::close(fd);
  return -1;
}

ssize_t uds_send(int fd, const void* data, size_t dlen) {
  ssize_t r;
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that ends
  // the process.
  do r = ::send(fd, data, dlen, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t uds_read(int fd, void* dst, size_t dstsize) {
  ssize_t r;
  do r = ::read(fd, dst, dstsize);
  while (r < 0 && errno == EINTR);
  return r;
}

int is_uds_closed(int sel_ret, ssize_t read_ret) {
  // A read of 0 after poll reported the socket readable is end-of-stream.
  if (sel_ret == 1 && read_ret == 0) {
    BUS_LOG("errno is %d\n", errno);
    return 1;
  }
  return 0;
}

// The dlen argument is not used. Any text containing "/status" goes to the tail. All other text
// goes to the head, so the newest of those is sent first.
int event_publish(const char* sendmessage, size_t) {
  if (!sendmessage) return -1;
  auto& list = bus::publish_list();
  // Status reports queue behind everything; commands and answers overtake them.
  if (strstr(sendmessage, "/status")) {
    if (insertQueMsgNodeToList(&list, sendmessage) != 0) {
      BUS_LOG("insert message to publish message list fail,list node numbers is %d!!!\n",
              getTheQueMsgNodeNumInList(&list));
      return -1;
    }
  } else if (insertQueMsgNodeToListHead(&list, sendmessage) != 0) {
    BUS_LOG("insert message to publish message head list fail,list node numbers is %d!!!\n",
            getTheQueMsgNodeNumInList(&list));
    return -1;
  }
  return 0;
}

// Blocks the caller. It returns 0 once *f_exit becomes 1 and -1 on a refused subscription. Because
// f_exit is reset to 0 here, a stop set before the call is cleared.
int event_subscribe(const char* type, const char* topic, event_cb_t cb, std::atomic<uint8_t>* f_exit) {
  const std::string req = bus::request(type, topic, "sub");
  if (req.empty()) {
    BUS_LOG("subcribe message create fail!!!\n");
    return -1;
  }
  BUS_LOG("subcribe message :%s\n", req.c_str());
  if (f_exit) f_exit->store(0);
  auto stop = [&] { return f_exit && f_exit->load() == 1; };
  const std::string path = bus::broker_path();
  // One spare byte, zeroed before each read, keeps the logged buffer NUL-terminated.
  std::vector<char> buf(bus::kUdsChunk + 1);
  for (;;) {
    int fd = uds_client_build(path.c_str());
    if (fd < 0) {
      BUS_LOG("socket create fail,which topic is %s !!!\n", topic);
      BUS_LOG("if the scripter isn't exit,will try again after 10 seconds!\n");
      // The stop flag is checked only after a failed build, which can itself take many seconds.
      if (stop()) return 0;
      platform::sleep_ms(10000);
      continue;
    }
    BUS_LOG("the topic [%s] socket is create successfully!!!\n", topic);
    uds_send(fd, req.data(), req.size());
    bus::StreamAssembler rx;
    int closed = 0;
    for (;;) {
      if (stop()) {
        ::close(fd);
        return 0;
      }
      ssize_t n = 0;
      // On a 3 s time-out n stays 0, and feed then flushes any long message still buffered.
      int sel = bus::wait_readable(fd, 3000);
      if (sel == 1) {
        memset(buf.data(), 0, buf.size());
        n = uds_read(fd, buf.data(), bus::kUdsChunk);
        BUS_LOG("topic[%s]:receive %d bytes data:%s\n", topic, int(n), n > 0 ? buf.data() : "");
      }
      if (is_uds_closed(sel, n)) {
        // The 11th end-of-stream in a row without data in between leads to a reconnect. While
        // stopping, the loop instead returns at its top check.
        if (++closed > bus::kClosedThreshold && !stop()) {
          BUS_LOG("detecting the remote socket is closed,will restart [%s] now!!!!!\n", topic);
          break;
        }
        continue;
      }
      if (sel == 1) closed = 0;
      std::optional<std::string> msg = rx.feed(buf.data(), n);
      // A full-chunk read skips the 1 ms pause so the rest of the message is read at once.
      if (!msg && n > 0) continue;  // more of a long message follows
      if (msg) {
        BUS_LOG("receive all data length is %d,data :%s!!!!!\n", int(msg->size()), msg->c_str());
        JsonPtr j(cJSON_Parse(msg->c_str()));
        if (!j) {
          BUS_LOG("topic[%s]:the receive data isn't a josn package\n", topic);
        } else {
          cJSON* r = cJSON_GetObjectItemCaseSensitive(j.get(), "r");
          // A reply with "r" equal to 2 counts as a refusal: the socket is closed and nothing is
          // retried.
          if (cJSON_IsNumber(r) && r->valueint == 2) {
            BUS_LOG("the topic [%s] subscribe faild\n", topic);
            ::close(fd);
            return -1;
          }
          // Only replies that have a "data" member reach the callback, which gets the raw text.
          if (cJSON_GetObjectItemCaseSensitive(j.get(), "data") && cb) cb(msg->c_str(), msg->size());
        }
      }
      platform::sleep_ms(1);
    }
    ::close(fd);
  }
}

// A one-shot request on a fresh connection. It returns nullopt only when the request or the
// connection fails; otherwise it returns whatever was read, which may be empty.
std::optional<std::string> event_select(const char* type, const char* topic, size_t* dlen) {
  BUS_LOG("select topic:%s\n", topic ? topic : "");
  const std::string req = bus::request(type, topic, "select");
  if (req.empty()) {
    BUS_LOG("subcribe message create fail!!!\n");
    return std::nullopt;
  }
  int fd = uds_client_build(bus::broker_path().c_str());
  if (fd < 0) {
    BUS_LOG("socket create fail,which topic is %s !!!\n", topic ? topic : "");
    return std::nullopt;
  }
  uds_send(fd, req.data(), req.size());
  // One 3-second budget for the whole exchange; past it the waits return at
  // once. A broker that never closes is given up on after 10 seconds.
  const int64_t start = platform::mono_ms();
  std::vector<std::string> chunks;
  size_t count = 0;
  int closed = 0;
  std::vector<char> buf(bus::kUdsChunk + 1);
  while (closed <= bus::kClosedThreshold && platform::mono_ms() - start < 10000) {
    // Example: at 1200 ms elapsed the wait is 1800 ms. Past 3000 ms it is 0, so poll returns at
    // once.
    int left = int(3000 - (platform::mono_ms() - start));
    int sel = bus::wait_readable(fd, left > 0 ? left : 0);
    ssize_t n = 0;
    if (sel == 1) {
      n = uds_read(fd, buf.data(), bus::kUdsChunk);
      if (n > 0) {
        chunks.emplace_back(buf.data(), size_t(n));
        count += size_t(n);
      }
    } else if (sel == 0) {
      BUS_LOG("select timeout!!!!\n");
    }
    // Read errors count toward the closure limit as well, so a dead socket ends the loop after 11
    // passes.
    if (is_uds_closed(sel, n) || n < 0) {
      BUS_LOG("server socket is closed!!!!\n");
      ++closed;
    }
    platform::sleep_ms(1);
  }
  ::close(fd);
  BUS_LOG("reveice msg list node is %d\n", int(chunks.size()));
  BUS_LOG("reveice message count is %d bytes!\n", int(count));
  std::string all;
  all.reserve(count + 1);
  for (auto& c : chunks) all += c;
  if (dlen) *dlen = count;
  BUS_LOG("reveice message is %s bytes!\n", all.c_str());
  return all;
}

int server_event_brocker(void) { return bus::event_brocker_init(); }
