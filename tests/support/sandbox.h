#pragma once
// Runs kavo-hubd through scripts/sandbox in a scratch directory and gives a
// test its output, its root and its stub logs.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace kavo::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  // Lays out the directory; fixtures may be written before start().
  void init();
  void start(const std::string& extra_args = "");
  void stop();
  // Waits for the daemon to end by itself; its wait status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds deadline);
  // A power cut: SIGKILL to the whole namespace; returns once none of its
  // processes is left.
  void kill_now();
  std::string output() const;
  std::string root_path(const std::string& system_path) const { return dir_ + "/root" + system_path; }
  void write(const std::string& system_path, const std::string& data, bool executable = false) const;
  std::string read(const std::string& system_path) const;
  bool exists(const std::string& system_path) const;
  // Canned answer of a stub tool: text, or a script when executable.
  void stub_output(const std::string& tool, const std::string& text, bool executable = false) const;
  std::string stub_log(const std::string& tool) const;
  // An executable started in the namespaces before the daemon (start.d/NAME).
  void start_script(const std::string& name, const std::string& text) const;
  const std::string& dir() const { return dir_; }
  // What the sandbox runs instead of kavo-hubd (a supervisor script, say).
  void set_daemon(const std::string& path) { daemon_ = path; }
  // Ends the running kavo-hubd of this sandbox with sig; false when none runs.
  bool signal_daemon(int sig) const;
  // The host's pid of this sandbox's running kavo-hubd, or -1.
  pid_t daemon_pid() const;

 private:
  std::string dir_;
  std::string daemon_;
  pid_t pid_ = -1;
};

}  // namespace kavo::test
