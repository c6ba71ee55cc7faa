#pragma once
// A real redis-server on 127.0.0.1 inside the test's own network namespace,
// with a password, no persistence, and the scene service's scan script
// beside it. No mock: the hub talks to it as to the board's.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kavo::test {

class Redis {
 public:
  Redis(std::string dir, int port, std::string password);
  ~Redis();
  bool start();  // waits until it answers PING
  void stop();   // SIGTERM, waits for the end
  bool running() const { return pid_ > 0; }
  // Through an authenticated connection; false on any failure.
  bool set(const std::string& key, const std::string& value) const;
  bool set_all(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  bool del(const std::string& key) const;
  // Any command; true when it was answered without an error.
  bool run(const std::vector<std::string>& argv) const;
  int port() const { return port_; }
  std::string log() const;
  // The scan script the scene service installs ("/data/larovan/host.lua").
  static std::string scan_script();

 private:
  std::string dir_;
  int port_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace kavo::test
