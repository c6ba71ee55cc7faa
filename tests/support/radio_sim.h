/*
 * Drives kavo-radio as a child process over two pipes: start() forks it with stdin and stdout
 * redirected, send() writes one newline-terminated command, and a detached reader thread splits
 * its output into lines appended to lines_ under mu_. Readers copy lines_ under the same lock, so
 * tests can poll while output is still arriving; passing an earlier size() as from counts only
 * newer lines.
 */
#pragma once
// kavo-radio as a child process of a test: commands on its standard input, its
// lines collected from its standard output.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace kavo::test {

class RadioSim {
 public:
  void start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // args[0] must be the program's path, because execv does not search PATH.
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    std::thread([this, fd = out[0]] {
      char buf[4096];
      std::string part;
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        part.append(buf, size_t(n));
        // A read may end mid-line; the remainder waits in part until its newline arrives, so only
        // newline-terminated lines are recorded.
        for (size_t nl; (nl = part.find('\n')) != std::string::npos;) {
          std::lock_guard lk(mu_);
          lines_.push_back(part.substr(0, nl));
          part.erase(0, nl + 1);
        }
      }
    }).detach();
  }
  void send(const std::string& cmd) {
    std::string line = cmd + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // Lines from index `from` on that contain needle.
  std::vector<std::string> find(const std::string& needle, size_t from = 0) const {
    std::vector<std::string> out;
    auto all = lines();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find(needle) != std::string::npos) out.push_back(all[i]);
    return out;
  }
  bool wait_count(const std::string& needle, size_t n, size_t from = 0,
                  std::chrono::milliseconds d = std::chrono::seconds(10)) const {
    return wait_until([&] { return find(needle, from).size() >= n; }, d);
  }
  std::string tail(size_t n = 30) const {
    auto all = lines();
    std::string s;
    // With 40 lines and n of 30, output starts at index 10; with n or fewer lines, all of them are
    // returned.
    for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) s += all[i] + "\n";
    return s;
  }
  // The millisecond stamp of a trace line "T <ms> ...".
  static long long stamp(const std::string& line) { return atoll(line.c_str() + 2); }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kavo::test
