/*
 * Runs commands through whichever CommandRunner is installed, the popen shell runner by default,
 * and supplies the quoting and validation helpers for values put into commands. RecordingRunner
 * keeps its rules and the commands it has seen under one mutex and matches rules by substring.
 */
#include "platform/runner.h"

#include <atomic>
#include <cstdio>
#include <sys/wait.h>

#include "platform/immortal.h"

namespace kavo::platform {
namespace {
// Never destroyed: services may still run commands while exit() runs.
CommandRunner& shell_runner() {
  static Immortal<ShellRunner> r;
  return r.get();
}
std::atomic<CommandRunner*> g_runner{nullptr};  // nullptr: the shell
}  // namespace

CommandResult ShellRunner::run(const std::string& cmd) {
  CommandResult r;
  FILE* fp = ::popen(cmd.c_str(), "r");
  if (!fp) {
    r.status = -1;
    return r;
  }
  char buf[128];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) r.output.append(buf, n);
  int st = ::pclose(fp);
  if (st == -1)
    r.status = -1;
  else if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else
    r.status = 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

CommandResult RecordingRunner::run(const std::string& cmd) {
  // The matching handler is copied out and called after the lock is released, so a handler may add
  // rules or run commands itself. The command is recorded even when no rule matches, and an empty
  // contains text matches every command.
  Handler h;
  {
    std::lock_guard lk(mu_);
    commands_.push_back(cmd);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
      if (cmd.find(it->contains) != std::string::npos) {
        h = it->handler;
        break;
      }
  }
  return h ? h(cmd) : CommandResult{};
}

void RecordingRunner::on(std::string contains, std::string output, int status) {
  // Output and status are captured by value, so the rule keeps its own copy.
  on(std::move(contains), [output, status](const std::string&) { return CommandResult{output, status}; });
}

void RecordingRunner::on(std::string contains, Handler handler) {
  std::lock_guard lk(mu_);
  rules_.push_back({std::move(contains), std::move(handler)});
}

std::vector<std::string> RecordingRunner::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

bool RecordingRunner::ran(std::string_view contains) const {
  std::lock_guard lk(mu_);
  for (auto& c : commands_)
    if (c.find(contains) != std::string::npos) return true;
  return false;
}

void RecordingRunner::clear() {
  std::lock_guard lk(mu_);
  commands_.clear();
}

void set_runner(CommandRunner* r) { g_runner.store(r); }
CommandRunner& runner() {
  CommandRunner* r = g_runner.load();
  return r ? *r : shell_runner();
}

// Empty is not plain, so shell_quote turns it into ''.
bool shell_plain(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-' || c == '+' || c == ':' || c == ',' || c == '@' || c == '%' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::string shell_quote(std::string_view v) {
  if (shell_plain(v)) return std::string(v);
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

bool valid_path(std::string_view p) {
  // Spaces and shell metacharacters are allowed here, so a valid path still needs shell_quote.
  if (p.empty() || p.size() > 4096) return false;
  for (unsigned char c : p)
    if (c == 0 || c == '\n' || c == '\r') return false;
  return true;
}

bool valid_file_name(std::string_view n) {
  // One component of at most 255 bytes; "." and ".." are refused because they name directories.
  if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
  for (unsigned char c : n)
    if (c == 0 || c == '/' || c == '\n' || c == '\r') return false;
  return true;
}

bool valid_hex(std::string_view s, size_t len) {
  // The length must match exactly; both letter cases are accepted.
  if (s.size() != len) return false;
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool valid_token(std::string_view s, size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_host(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  // A leading '-' is refused so the value is not read as a command option.
  return s.front() != '-';
}

}  // namespace kavo::platform
