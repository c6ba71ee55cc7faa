// The mini-app's TCP channel. Each exchange starts with a JSON header; a
// package upload or a scene follows it as raw bytes of the announced length.
// A peer that goes quiet in the middle of an upload leaves no partial file.
#include "cloud/miniapp_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/util.h"
#include "devices/scenes.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/sockets.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::miniapp_channel {
namespace {

// Stack size for the server thread and for each connection thread.
constexpr size_t kStack = 128 * 1024;
constexpr size_t kSceneIdMax = 30;  // the scene module keeps request ids this long

struct State {
  std::mutex mu;
  Options opt;
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// Counts connection threads that are running or being started. Only accept_loop raises it, and
// each thread lowers it on exit.
std::atomic<int> g_connections{0};
// Makes miniApp_file_tcp_thread_create start the server only once.
std::atomic<bool> g_started{false};
std::atomic<bool> g_uploading{false};    // one package upload at a time
std::atomic<unsigned> g_upload_seq{0};   // names each upload's own partial file

// Scene request ids only travel inside JSON: any printable text of the
// field's length.
bool request_id_ok(const std::string& id) {
  // Length must be 1 to kSceneIdMax. Control bytes and DEL are refused; bytes of 0x80 and above
  // pass.
  if (id.empty() || id.size() > kSceneIdMax) return false;
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

const char* str(const cJSON* o, const char* k) { return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, k)); }

// A request id or order id as text: a string as it is, a whole number printed.
std::string id_text(const cJSON* id) {
  // A number 12 gives "12". 12.5, 1e16 or a missing item give an empty string, which request_id_ok
  // and name_ok then refuse.
  if (cJSON_IsString(id)) return id->valuestring;
  // In range before the cast (NaN fails it too).
  if (cJSON_IsNumber(id) && id->valuedouble >= -9e15 && id->valuedouble <= 9e15 &&
      id->valuedouble == double(int64_t(id->valuedouble)))
    return std::to_string(int64_t(id->valuedouble));
  return "";
}

// Where the JSON object at the start of s (leading white space skipped)
// ends: one past its closing brace; 0 while incomplete; npos when s does
// not start with an object.
size_t object_end(const std::string& s) {
  // Counts braces outside strings and tracks backslash escapes, so an escaped quote does not end a
  // string. For {"a":"}"} followed by more bytes it returns 9: the brace at position 8 is the
  // first to bring depth back to 0. Leading white space is included in the returned length.
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return 0;
  if (s[i] != '{') return std::string::npos;
  int depth = 0;
  bool in_str = false, esc = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

// Drops the line end that may follow a header.
void drop_line_end(std::string* s) {
  // Only one line end is dropped. Further white space stays for object_end, which skips it.
  if (s->rfind("\r\n", 0) == 0) s->erase(0, 2);
  else if (!s->empty() && (*s)[0] == '\n') s->erase(0, 1);
}

// 1 readable, 0 time-out, -1 error or stop.
int wait_readable(int fd, int ms, const std::stop_token& stop) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  // A signal interruption retries the poll unless a stop was requested. A stop wins even over data
  // that has already arrived.
  do rc = poll(&p, 1, ms);
  while (rc < 0 && errno == EINTR && !stop.stop_requested());
  if (stop.stop_requested() || rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

// Writes the whole text, trying again while it fails (kSendTries in all).
bool send_reply(int fd, const std::string& text) {
  size_t off = 0;
  for (int fails = 0; off < text.size();) {
    // The sends do not block. Each attempt that sends nothing counts as a failure, with a wait of
    // up to one second for writability in between. Failures add up over the whole text and are not
    // reset by later progress.
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      KAVO_LOGW("send to mini app failed: %s\n", strerror(errno));
      return false;
    }
    if (++fails >= kSendTries) {
      KAVO_LOGW("send to mini app failed %d times, close it\n", fails);
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
  }
  return true;
}

bool send_json(int fd, cJSON* j) { return send_reply(fd, json_print(j, false)); }

class Connection {
 public:
  // Options are copied once, so set_options affects only connections accepted afterwards.
  Connection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)), opt_(options()) {}

  void run() {
    // Counts consecutive empty waits, and any data resets it. With wait_ms 1000 and idle_waits 30,
    // a link quiet for about 30 seconds is closed.
    int idle = 0;
    for (;;) {
      // Every complete header in the buffer first.
      for (;;) {
        // All complete headers are handled before more is read. A handler such as so_update
        // consumes the bytes already buffered behind its header.
        size_t end = object_end(buf_);
        // A buffer that starts with anything but an object is discarded whole, along with any
        // later headers in it.
        if (end == std::string::npos) {
          KAVO_LOGW("mini app sent no JSON header, %zu bytes dropped\n", buf_.size());
          buf_.clear();
          break;
        }
        if (end == 0) break;
        std::string header = buf_.substr(0, end);
        buf_.erase(0, end);
        drop_line_end(&buf_);
        if (!handle(header)) return;
      }
      // This runs after draining, so only an unfinished header can exceed kMaxJsonLine.
      if (buf_.size() > kMaxJsonLine) {
        KAVO_LOGW("mini app header is longer than %zu bytes, close it\n", kMaxJsonLine);
        return;
      }
      int r = wait_readable(fd_, opt_.wait_ms, stop_);
      if (r < 0) return;
      if (r == 0) {
        if (++idle >= opt_.idle_waits) {
          KAVO_LOGI("mini app link idle, close it\n");
          return;
        }
        continue;
      }
      idle = 0;
      if (!read_some()) return;
    }
  }

 private:
  // Appends up to one chunk; false when the peer closed.
  bool read_some() {
    char chunk[kReadChunk];
    ssize_t n;
    do n = recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    // A read error and an orderly close both end the connection.
    if (n <= 0) {
      KAVO_LOGI("mini app closed the link\n");
      return false;
    }
    buf_.append(chunk, size_t(n));
    return true;
  }

  // Returning true keeps the link open. A header that does not parse yields no 't' and is only
  // logged. The handlers return false when a send fails or an upload breaks off, which closes the
  // link.
  bool handle(const std::string& header) {
    JsonPtr root(cJSON_Parse(header.c_str()));
    const char* t = str(root.get(), "t");
    if (!t) {
      KAVO_LOGW("mini app header has no 't': %.128s\n", header.c_str());
      return true;
    }
    KAVO_LOGI("mini app tcp: %.256s\n", header.c_str());
    if (!strcmp(t, "SoUpdate")) return so_update(root.get());
    if (!strcmp(t, "sceneSinglepushLen")) return scene_upload(root.get());
    if (!strcmp(t, "configStatus")) return config_status(root.get());
    KAVO_LOGW("mini app tcp 't' [%s] is unknown\n", t);
    return true;
  }

  bool so_update_ret(int ret) {
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "SoUpdateRet");
    cJSON_AddNumberToObject(j.get(), "ret", ret);
    return send_json(fd_, j.get());
  }

  bool finish(const std::string& name, int done) {
    JsonPtr j(cJSON_CreateObject());
    cJSON_AddStringToObject(j.get(), "t", "finish");
    cJSON_AddStringToObject(j.get(), "filename", name.c_str());
    cJSON_AddNumberToObject(j.get(), "finish", done);
    return send_json(fd_, j.get());
  }

  int open_package(const std::string& path) {
    for (int tries = 0; tries < 20; ++tries) {
      // O_NOFOLLOW makes the open fail when the path is a symbolic link, and O_TRUNC clears any
      // file already at that name.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return fd;
      KAVO_LOGW("open %s fail: %s\n", path.c_str(), strerror(errno));
      // Up to 20 attempts are made, each failure followed by a wait of open_retry_ms unless the
      // thread is stopped.
      if (!platform::sleep_unless_stopped(stop_, opt_.open_retry_ms)) break;
    }
    return -1;
  }

  // The partial package goes, so nothing half-written is ever installed.
  void remove_package(const std::string& path, const std::string& name) {
    platform::runner().run("rm " + platform::shell_quote(path));
    KAVO_LOGW("so file accept failed from mini app,f_name is %s@@@@\n", name.c_str());
  }

  bool so_update(const cJSON* root) {
    const char* name = str(root, "filename");
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(root, "filesize");
    // filesize must be a whole number from 0 to 9e15. NaN fails the range test because both
    // comparisons are false.
    if (!name || !cJSON_IsNumber(size) || !(size->valuedouble >= 0 && size->valuedouble <= 9e15) ||
        size->valuedouble != double(int64_t(size->valuedouble))) {
      KAVO_LOGW("SoUpdate header have not 'filename' or 'filesize'!\n");
      return so_update_ret(400);
    }
    // Besides passing name_ok, the name must equal kSoName, so only that one package is accepted.
    if (!name_ok(name, 64) || strcmp(name, kSoName) != 0) {
      KAVO_LOGW("so file name [%.64s] is refused\n", name);
      return so_update_ret(403);
    }
    const long long total = (long long)size->valuedouble;
    if (total > kMaxSoBytes) {
      KAVO_LOGW("so file size %lld is more than %lld, refused\n", total, kMaxSoBytes);
      return so_update_ret(413);
    }
    // Each upload writes its own partial file and renames it into place
    // whole, so a stalled link never removes or mixes into another's package.
    if (g_uploading.exchange(true)) {
      KAVO_LOGW("so file upload is running already, refused\n");
      return so_update_ret(409);
    }
    struct Release {
      ~Release() { g_uploading = false; }
    } release;
    // The 200 reply goes out before any body byte is read. If it cannot be sent, the link closes.
    if (!so_update_ret(200)) return false;
    const std::string dir = kavo_path(kSoDir);
    create_directories(dir.c_str());
    const std::string path = dir + "/" + name;
    // The sequence number makes names such as ".part3" on the fourth upload since start, so no two
    // uploads share a part file.
    const std::string part = path + ".part" + std::to_string(g_upload_seq++);
    int out = open_package(part);
    if (out < 0) {
      finish(name, 0);
      return false;
    }
    long long got = 0;
    bool ok = true, done = false;
    auto put = [&](const char* p, size_t n) {
      size_t take = size_t(std::min<long long>(total - got, (long long)n));  // extra bytes are not written
      for (size_t off = 0; off < take;) {
        ssize_t w = write(out, p + off, take - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          KAVO_LOGW("write %s fail: %s\n", part.c_str(), strerror(errno));
          return false;
        }
        off += size_t(w);
      }
      got += (long long)take;
      return true;
    };
    // Body bytes already buffered behind the header are written first. Bytes past total are
    // cleared with the rest of the buffer.
    ok = put(buf_.data(), buf_.size());
    buf_.clear();
    // A filesize of 0 skips the loop and installs an empty file.
    while (ok && got < total) {
      int r = wait_readable(fd_, opt_.wait_ms, stop_);
      if (r <= 0) {
        KAVO_LOGW("mini app quiet after %lld of %lld bytes\n", got, total);
        ok = false;
        break;
      }
      char chunk[kReadChunk];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        KAVO_LOGW("mini app closed after %lld of %lld bytes\n", got, total);
        ok = false;
        break;
      }
      ok = put(chunk, size_t(n));
    }
    // The data is flushed before the rename, and a failed flush counts as a failed upload.
    done = ok && fsync(out) == 0;
    close(out);
    if (done && rename(part.c_str(), path.c_str()) != 0) {
      KAVO_LOGW("rename %s fail: %s\n", part.c_str(), strerror(errno));
      done = false;
    }
    // Any failure removes the part file, reports finish 0 and closes the link.
    if (!done) {
      remove_package(part, name);
      finish(name, 0);
      return false;
    }
    KAVO_LOGI("so file %s received, %lld bytes\n", path.c_str(), total);
    return finish(name, 1);
  }

  // Collects n bytes after a header; false when the peer went quiet or closed.
  bool collect(size_t n, std::string* out) {
    // Reads until n bytes are buffered. Bytes beyond n stay in buf_ for the next header, after one
    // line end is dropped.
    while (buf_.size() < n) {
      int r = wait_readable(fd_, opt_.wait_ms, stop_);
      if (r <= 0) {
        KAVO_LOGW("mini app quiet after %zu of %zu bytes\n", buf_.size(), n);
        return false;
      }
      if (!read_some()) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    drop_line_end(&buf_);
    return true;
  }

  bool scene_result(const cJSON* reqid, int oper, const std::string& text) {
    // A non-empty text is the scene service's reply and is sent as it is. Otherwise a 500 response
    // is built, with -1 for the unknown fields and the given request id, or null.
    if (!text.empty()) return send_reply(fd_, text);
    JsonPtr none(cJSON_CreateNumber(-1));
    JsonPtr j(cJSON_Parse(host_publish_scene_set_rsp(nullptr, none.get(), oper, 500, none.get()).c_str()));
    cJSON_AddItemToObject(j.get(), "requestId", reqid ? cJSON_Duplicate(reqid, 1) : cJSON_CreateNull());
    return send_json(fd_, j.get());
  }

  bool scene_upload(const cJSON* root) {
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(root, "size");
    const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(root, "requestId");
    const std::string id = id_text(reqid);
    JsonPtr ret(cJSON_CreateObject());
    cJSON_AddStringToObject(ret.get(), "t", "sceneSinglepushLenRet");
    // An invalid size or id gets 400 with no id echoed. That reply is the only effect, and the
    // link stays open if it is sent.
    if (!cJSON_IsNumber(size) || size->valuedouble <= 0 || !request_id_ok(id)) {
      KAVO_LOGW("sceneSinglepushLen have not 'size' or 'requestId', or they are illegal\n");
      cJSON_AddNumberToObject(ret.get(), "ret", 400);
      return send_json(fd_, ret.get());
    }
    if (size->valuedouble > double(kMaxSceneBytes)) {
      KAVO_LOGW("scene of %.0f bytes is more than %zu, refused\n", size->valuedouble, kMaxSceneBytes);
      cJSON_AddNumberToObject(ret.get(), "ret", 413);
      cJSON_AddItemToObject(ret.get(), "requestId", cJSON_Duplicate(reqid, 1));
      return send_json(fd_, ret.get());
    }
    cJSON_AddNumberToObject(ret.get(), "ret", 200);
    cJSON_AddItemToObject(ret.get(), "requestId", cJSON_Duplicate(reqid, 1));
    if (!send_json(fd_, ret.get())) return false;
    std::string text;
    // A fractional size is truncated: 10.7 collects 10 bytes.
    if (!collect(size_t(size->valuedouble), &text)) return false;
    JsonPtr scene(cJSON_Parse(text.c_str()));
    const cJSON* oper = cJSON_GetObjectItemCaseSensitive(scene.get(), "oper");
    const int op = cJSON_IsNumber(oper) ? oper->valueint : 0;
    const cJSON* body_id = cJSON_GetObjectItemCaseSensitive(scene.get(), "requestId");
    const std::string sid = id_text(body_id);
    // The id inside the body is checked on its own. When valid, it is the id echoed in the later
    // replies; the failure here echoes the header's id.
    if (!cJSON_IsObject(scene.get()) || !request_id_ok(sid)) {
      KAVO_LOGW("scene from mini app is not JSON or has no legal 'requestId'\n");
      return scene_result(reqid, op, "");
    }
    // The result sequence is read before the push and handed to await_result together with the
    // body's id.
    const uint64_t seq = scenes::result_seq();
    // A refused push and a missing result both answer with the built 500 response.
    if (scene_single_push(scene.get()) != 0) return scene_result(body_id, op, "");
    auto res = scenes::await_result(sid, seq, opt_.result_step_ms, opt_.result_steps);
    if (!res) KAVO_LOGW("scene service gave no result for [%s]\n", sid.c_str());
    return scene_result(body_id, op, res ? *res : "");
  }

  bool config_status(const cJSON* root) {
    const char* oper = str(root, "oper");
    // A numeric orderID becomes its digits, so 42 names the file configStatus_42.
    const std::string order = id_text(cJSON_GetObjectItemCaseSensitive(root, "orderID"));
    // Requests without a valid oper or orderID get no reply, and the link stays open.
    if (!oper) {
      KAVO_LOGW("configStatus have not 'oper'!\n");
      return true;
    }
    if (strcmp(oper, "w") != 0 && strcmp(oper, "r") != 0) {
      KAVO_LOGW("oper cmd [%.32s] is error!!\n", oper);
      return true;
    }
    // orderID must pass name_ok, so no slash or ".." reaches the file name.
    if (!name_ok(order, kMaxOrderId)) {
      KAVO_LOGW("configStatus orderID [%.64s] is refused\n", order.c_str());
      return true;
    }
    const std::string dir = kavo_path(kConfigDir);
    const std::string file = std::string("configStatus") + "_" + order;
    JsonPtr ack(cJSON_CreateObject());
    cJSON_AddStringToObject(ack.get(), "t", "configStatusAck");
    if (!strcmp(oper, "w")) {
      const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
      // A string value is stored as it is and any other JSON is printed. A missing data stores an
      // empty text.
      std::string text = cJSON_IsString(data) ? data->valuestring : data ? json_print(data, false) : "";
      // The new file first, then the others: a power cut never leaves none.
      if (!files::write_atomic(dir + file, text)) {
        KAVO_LOGW("open [%s] fail!\n", (dir + file).c_str());
        return true;
      }
      std::error_code ec;
      // Other configStatus_ files are removed afterwards, so only this order's file remains.
      // write_atomic leftovers are kept, and errors are ignored through ec.
      for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("configStatus_", 0) == 0 && n != file && !files::is_atomic_leftover(n))
          std::filesystem::remove(e.path(), ec);
      }
    } else {
      std::string text;
      kavo_file_read((dir + file).c_str(), &text);
      cJSON_AddStringToObject(ack.get(), "data", text.c_str());
    }
    return send_json(fd_, ack.get());
  }

  int fd_;
  std::stop_token stop_;
  Options opt_;
  std::string buf_;
};

void accept_loop(int fd, int wake, const std::stop_token& stop);

void server(std::stop_token stop) {
  const Options opt = options();
  int fd = -1;
  // Retries once a second, and a stop request ends the wait early. After 60 failures in a row the
  // hub reboots.
  for (int fails = 0; (fd = kavo_socket_tcp_server_create(opt.port, kBacklog)) < 0;) {
    KAVO_LOGW("mini app tcp server create fail on %d: %s\n", opt.port, strerror(errno));
    if (++fails >= 60) {
      KAVO_LOGE("mini app tcp server cannot open its port, reboot\n");
      kavo_reboot();
      return;
    }
    if (!platform::sleep_unless_stopped(stop, 1000)) return;
  }
  KAVO_LOGI("mini app tcp server is listening on %d\n", opt.port);
  // Sleeps until a peer connects or the thread is asked to stop: no wake-ups
  // on a timer while the hub is idle.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // If eventfd failed, wake is -1 and accept_loop polls with a one-second time-out instead.
  accept_loop(fd, wake, stop);
  if (wake >= 0) close(wake);
  close(fd);
}

void accept_loop(int fd, int wake, const std::stop_token& stop) {
  // On a stop request the callback writes to the eventfd. This wakes the blocking poll so the loop
  // sees the stop.
  std::stop_callback on_stop(stop, [wake] {
    uint64_t one = 1;
    if (wake >= 0 && write(wake, &one, sizeof one) < 0) {
    }
  });
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 1000);
    // Wake-ups from the eventfd alone, time-outs and errors all go back to the loop test.
    if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only this thread raises the count, so checking and then incrementing cannot exceed
    // kMaxConnections.
    if (g_connections.load() >= kMaxConnections) {
      KAVO_LOGW("mini app tcp links are %d already, refuse one\n", kMaxConnections);
      close(c);
      continue;
    }
    kavo_socket_keepalive(c, 3, 1, 2);
    // Raised before the thread starts so a thread that ends quickly cannot lower it first; it is
    // undone below when the start fails.
    ++g_connections;
    auto t = platform::start_thread("miniApp_tcp_communication_thread", kStack,
                                    [c](std::stop_token st) {
                                      serve(c, st);
                                      --g_connections;
                                    },
                                    true);
    if (!t.started()) {
      KAVO_LOGW("miniApp_tcp_communication_thread create fail!\n");
      --g_connections;
      close(c);
    }
  }
}

}  // namespace

void set_options(const Options& o) {
  std::lock_guard lk(S().mu);
  S().opt = o;
}

Options options() {
  std::lock_guard lk(S().mu);
  return S().opt;
}

// Allows only letters, digits, '.', '_' and '-', 1 to max characters, with no leading dot and no
// "..". So "a.b" passes, while ".a" and "a..b" fail.
bool name_ok(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max || name[0] == '.' || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Runs the connection on the calling thread and closes the socket once it ends, for whatever
// reason.
void serve(int fd, std::stop_token stop) {
  Connection(fd, std::move(stop)).run();
  close(fd);
}

int connections() { return g_connections.load(); }

}  // namespace kavo::miniapp_channel

int miniApp_file_tcp_thread_create(void) {
  using namespace kavo::miniapp_channel;
  // Only the first call starts the server. A failed start clears the flag so a later call can try
  // again.
  if (g_started.exchange(true)) return 0;
  auto t = platform::start_thread("miniApp_file_tcp_handle", kStack, [](std::stop_token st) { server(st); }, true);
  if (!t.started()) {
    KAVO_LOGW("miniApp_file_tcp_handle create fail!\n");
    g_started = false;
    return -1;
  }
  return 0;
}
