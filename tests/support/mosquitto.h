#pragma once
// A real mosquitto on 127.0.0.1 inside the test's own network namespace,
// with a password file written by mosquitto_passwd.
#include <sys/types.h>

#include <string>

namespace kavo::test {

class Mosquitto {
 public:
  Mosquitto(std::string dir, int port, std::string user, std::string password);
  ~Mosquitto();
  bool start();  // waits until the port accepts
  void stop();
  std::string log() const;
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_;
  std::string user_, password_;
  pid_t pid_ = -1;
};

}  // namespace kavo::test
