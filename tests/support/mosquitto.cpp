/*
 * Runs a password-protected mosquitto broker as a child process. The constructor writes the
 * directory, password file and config; start() forks and execs the broker, then polls until a TCP
 * connect to its loopback port succeeds; stop(), also run by the destructor, sends SIGTERM and
 * reaps the child.
 */
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/runner.h"
#include "support/support.h"

namespace kavo::test {

Mosquitto::Mosquitto(std::string dir, int port, std::string user, std::string password)
    : dir_(std::move(dir)), port_(port), user_(std::move(user)), password_(std::move(password)) {
  run_capture("mkdir -p " + platform::shell_quote(dir_));
  run_capture("mosquitto_passwd -c -b " + platform::shell_quote(dir_ + "/pw") + " " + platform::shell_quote(user_) +
              " " + platform::shell_quote(password_) + " 2>&1");
  // The listener binds only the loopback address, which is the address start() probes on the same
  // port; anonymous clients are refused, so every client needs the user and password set here.
  std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                          << "allow_anonymous false\n"
                                          << "password_file " << dir_ << "/pw\n"
                                          << "persistence false\n"
                                          << "user root\n"
                                          << "log_dest file " << dir_ << "/mosquitto.log\n"
                                          << "log_type all\n"
                                          << "connection_messages true\n"
                                          << "max_inflight_messages 0\n";
}

Mosquitto::~Mosquitto() { stop(); }

bool Mosquitto::start() {
  pid_ = fork();
  if (pid_ == 0) {
    std::string conf = dir_ + "/mosquitto.conf";
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return wait_until([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  });
}

void Mosquitto::stop() {
  // A pid of -1 means never started or already stopped, so the destructor's stop() after an
  // explicit stop() does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Mosquitto::log() const { return read_text(dir_ + "/mosquitto.log"); }

}  // namespace kavo::test
