/*
 * Implements the shared test helpers: polling waits, an in-memory log sink, a scratch root that
 * redirects platform paths, shell and fork runners, and lookup of the source and build
 * directories. Waits poll every 5 ms and check once more at the deadline. LogCapture and
 * ScratchRoot install themselves as the global log sink and platform root in their constructors,
 * and their destructors reset these to none and "/" rather than to any earlier value.
 */
#include "support/support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "platform/paths.h"

namespace kavo::test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // One last check at the deadline, so a condition that became true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

::testing::AssertionResult wait_for(const std::function<std::string()>& observe,
                                    const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::string seen = observe();
  while (!done(seen)) {
    if (std::chrono::steady_clock::now() >= end) {
      // Only the last 2000 characters of a long observation go into the failure message.
      const size_t keep = 2000;
      return ::testing::AssertionFailure() << "gave up after " << deadline.count() << " ms; last seen"
                                           << (seen.size() > keep ? " (tail)" : "") << ":\n"
                                           << (seen.size() > keep ? seen.substr(seen.size() - keep) : seen);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = observe();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_for_text(const std::function<std::string()>& observe, const std::string& needle,
                                         std::chrono::milliseconds deadline) {
  auto r = wait_for(observe, [&](const std::string& s) { return s.find(needle) != std::string::npos; }, deadline);
  if (!r) r << "\nwaiting for: " << needle;
  return r;
}

LogCapture::LogCapture() {
  // Writes are appended under mu_, the same lock that text(), writes() and clear() take.
  log::set_sink([this](std::string_view s) {
    std::lock_guard lk(mu_);
    writes_.emplace_back(s);
  });
}
LogCapture::~LogCapture() { log::set_sink(nullptr); }

std::string LogCapture::text() const {
  std::lock_guard lk(mu_);
  std::string all;
  for (auto& w : writes_) all += w;
  return all;
}
std::vector<std::string> LogCapture::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}
bool LogCapture::contains(const std::string& s) const { return text().find(s) != std::string::npos; }
size_t LogCapture::count(const std::string& s) const {
  std::string t = text();
  size_t n = 0;
  // Searching again from p + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
  for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
  return n;
}
void LogCapture::clear() {
  std::lock_guard lk(mu_);
  writes_.clear();
}

ScratchRoot::ScratchRoot() {
  char tmpl[] = "/tmp/kavo-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  // Platform paths resolve under this directory until the destructor sets the root back to "/".
  platform::set_root(dir_);
}
ScratchRoot::~ScratchRoot() {
  platform::set_root("/");
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}
std::string ScratchRoot::path(const std::string& p) const { return dir_ + p; }
void ScratchRoot::write(const std::string& p, const std::string& data) const {
  std::string full = path(p);
  std::string cmd = "mkdir -p '" + full.substr(0, full.rfind('/')) + "'";
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  std::ofstream(full, std::ios::binary) << data;
}
std::string ScratchRoot::read(const std::string& p) const { return read_text(path(p)); }

std::string read_text(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
bool ScratchRoot::exists(const std::string& p) const { return access(path(p).c_str(), F_OK) == 0; }

std::string run_capture(const std::string& cmd, int* status) {
  auto r = platform::ShellRunner().run(cmd);
  if (status) *status = r.status;
  return r.output;
}

ChildResult run_in_child(const std::function<void()>& body, std::chrono::milliseconds deadline) {
  char path[] = "/tmp/kavo-child-XXXXXX";
  int fd = mkstemp(path);
  ChildResult r;
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return r;
  }
  // Flushes buffered stdout before fork so the child does not inherit it and print it a second
  // time.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    // The child's stdout now goes to the temp file, and the log sink is cleared so that no
    // LogCapture copied from the parent collects writes the parent would never see.
    log::set_sink(nullptr);
    body();
    // A body that returns instead of ending the process shows up as exit 99.
    _exit(99);  // the body was meant to end the process
  }
  // On time-out the child is killed and reaped so it leaves no zombie, and hung is set.
  bool ended = wait_until([&] { return waitpid(pid, &r.status, WNOHANG) == pid; }, deadline);
  if (!ended) {
    r.hung = true;
    kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
  }
  close(fd);
  r.output = read_text(path);
  unlink(path);
  return r;
}

std::string ChildResult::describe() const {
  if (hung) return "hung";
  // Decodes the waitpid status; a child killed by SIGABRT, for example, gives "signal 6
  // (Aborted)".
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}

std::string source_dir() {
  const char* s = getenv("KAVO_SOURCE_DIR");
  // The environment variable overrides the build-time default.
  return s ? s : KAVO_SOURCE_DIR_DEFAULT;
}
std::string binary_dir() {
  const char* s = getenv("KAVO_BINARY_DIR");
  return s ? s : KAVO_BINARY_DIR_DEFAULT;
}

}  // namespace kavo::test
