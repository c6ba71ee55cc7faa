/*
 * Runs a password-protected redis-server as a child process and talks to it through hiredis. The
 * constructor writes a config with snapshots and the append-only file turned off; start() forks
 * and execs the server and polls until an authenticated PING succeeds; stop() sends SIGTERM and
 * reaps it. Each command method opens its own Conn, authenticates, runs its commands and frees the
 * connection on return, so no connection is held between calls.
 */
#include "support/redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "platform/runner.h"
#include "support/support.h"

namespace kavo::test {

namespace {

// One authenticated connection with a one-second connect and command timeout; ok is true only when
// AUTH answered with a status reply.
struct Conn {
  explicit Conn(int port, const std::string& password) {
    timeval tv{1, 0};
    c = redisConnectWithTimeout("127.0.0.1", port, tv);
    if (!c || c->err) return;
    redisSetTimeout(c, tv);
    ok = run({"AUTH", password}, REDIS_REPLY_STATUS);
  }
  ~Conn() {
    if (c) redisFree(c);
  }
  bool run(const std::vector<std::string>& args, int want) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, int(argv.size()), argv.data(), lens.data()));
    // A want of -1 accepts any reply except an error; otherwise the reply type must match exactly,
    // as SET answers with a status and DEL with an integer, where deleting a missing key still
    // succeeds with 0.
    bool good = r && (want < 0 ? r->type != REDIS_REPLY_ERROR : r->type == want);
    if (r) freeReplyObject(r);
    return good;
  }
  redisContext* c = nullptr;
  bool ok = false;
};

}  // namespace

Redis::Redis(std::string dir, int port, std::string password)
    : dir_(std::move(dir)), port_(port), password_(std::move(password)) {
  run_capture("mkdir -p " + platform::shell_quote(dir_));
  std::ofstream(dir_ + "/redis.conf") << "bind 127.0.0.1\n"
                                      << "port " << port_ << "\n"
                                      << "requirepass " << password_ << "\n"
                                      << "dir " << dir_ << "\n"
                                      << "save \"\"\n"
                                      << "appendonly no\n"
                                      << "daemonize no\n"
                                      << "logfile " << dir_ << "/redis.log\n";
}

Redis::~Redis() { stop(); }

bool Redis::start() {
  pid_ = fork();
  if (pid_ == 0) {
    std::string conf = dir_ + "/redis.conf";
    execlp("redis-server", "redis-server", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return wait_until([&] {
    Conn c(port_, password_);
    return c.ok && c.run({"PING"}, REDIS_REPLY_STATUS);
  });
}

void Redis::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Redis::set(const std::string& key, const std::string& value) const { return set_all({{key, value}}); }

bool Redis::set_all(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  Conn c(port_, password_);
  if (!c.ok) return false;
  // Stops at the first failed SET; pairs written before it stay written.
  for (auto& [k, v] : pairs)
    if (!c.run({"SET", k, v}, REDIS_REPLY_STATUS)) return false;
  return true;
}

bool Redis::del(const std::string& key) const {
  Conn c(port_, password_);
  return c.ok && c.run({"DEL", key}, REDIS_REPLY_INTEGER);
}

bool Redis::run(const std::vector<std::string>& argv) const {
  Conn c(port_, password_);
  return c.ok && c.run(argv, -1);
}

std::string Redis::log() const { return read_text(dir_ + "/redis.log"); }

// Read from sim/redis/host.lua under source_dir(), which KAVO_SOURCE_DIR can override.
std::string Redis::scan_script() { return read_text(source_dir() + "/sim/redis/host.lua"); }

}  // namespace kavo::test
