/*
 * Manages a scratch directory under /tmp where scripts/sandbox lays out a root and runs kavo-hubd,
 * or a daemon chosen by set_daemon(), from a forked shell whose output goes to out.txt. start()
 * repeats init() before launching; stop() and kill_now() always reset pid_ to -1, wait_exit() only
 * once the child is reaped. The running daemon is found by scanning /proc for kavo-hubd
 * executables whose arguments include this sandbox's --root, and the file helpers map system paths
 * under dir_/root.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/support.h"

namespace kavo::test {
namespace {
// Creates the parent directories, writes data in binary mode, then sets mode 0755 for executables
// and 0644 otherwise.
void spit(const std::string& path, const std::string& data, bool exec) {
  std::string dir = path.substr(0, path.rfind('/'));
  run_capture("mkdir -p '" + dir + "'");
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), exec ? 0755 : 0644);
}
}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/kavo-sandbox-XXXXXX";
  dir_ = mkdtemp(tmpl);
}

Sandbox::~Sandbox() {
  stop();
  // Setting KAVO_KEEP_SANDBOX to any value leaves the directory behind for inspection.
  if (!getenv("KAVO_KEEP_SANDBOX")) run_capture("rm -rf '" + dir_ + "'");
}

void Sandbox::init() { run_capture(source_dir() + "/scripts/sandbox init '" + dir_ + "'"); }

void Sandbox::start(const std::string& extra_args) {
  init();
  // exec makes the forked shell replace itself with the sandbox script, so signals sent to pid_
  // reach that script rather than an intermediate shell.
  std::string cmd = "exec " + source_dir() + "/scripts/sandbox run '" + dir_ + "' " + extra_args + " > '" + dir_ +
                    "/out.txt' 2>&1";
  // KAVO_HUBD runs the same tests against another daemon build (the AArch64
  // one through its emulator wrapper).
  const char* env_hubd = getenv("KAVO_HUBD");
  // Order of choice: the set_daemon() path, then a non-empty KAVO_HUBD, then the built
  // bin/kavo-hubd; the child hands the choice to the script through KAVO_HUBD.
  std::string hubd = !daemon_.empty() ? daemon_ : env_hubd && *env_hubd ? env_hubd : binary_dir() + "/bin/kavo-hubd";
  // A waiter must not find the previous run's output before the shell truncates it.
  unlink((dir_ + "/out.txt").c_str());
  pid_ = fork();
  if (pid_ == 0) {
    setenv("KAVO_HUBD", hubd.c_str(), 1);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

void Sandbox::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st;
  // Polls every 20 ms for up to 5 seconds after SIGTERM, then falls back to SIGKILL and a blocking
  // wait.
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

int Sandbox::wait_exit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + deadline;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return st;
    }
    if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Sandbox::kill_now() {
  if (pid_ <= 0) return;
  // pid_ is unshare by then (or the shell about to become it); its child, the
  // namespace's first process, dies with it and takes every process inside.
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
  auto inside_left = [this] {
    DIR* d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
      // Only numeric /proc entries are processes; any whose command line contains a path under
      // dir_ counts as still inside the sandbox.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = read_text(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.find(dir_ + "/") != std::string::npos) {
        found = true;
        break;
      }
    }
    closedir(d);
    return found;
  };
  if (!wait_until([&] { return !inside_left(); }, std::chrono::seconds(10)))
    ADD_FAILURE() << "sandbox processes outlived the kill";
}

namespace {

// Processes running this sandbox's kavo-hubd: the daemon, and a child of its
// that has forked for a shell command and not yet run it.
std::vector<pid_t> daemon_processes(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  // /proc/PID/cmdline separates arguments with NUL bytes, so this matches --root followed by
  // exactly DIR/root as a whole argument.
  const std::string root_arg = std::string("--root") + '\0' + dir + "/root" + '\0';
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = 0;
    const char* base = strrchr(exe, '/');
    if (strcmp(base ? base + 1 : exe, "kavo-hubd") != 0) continue;
    if (read_text(proc + "/cmdline").find(root_arg) == std::string::npos) continue;
    found.push_back(pid_t(atoi(e->d_name)));
  }
  closedir(d);
  return found;
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The parent pid is field 4 of /proc/PID/stat, after the last ')' of the command name and the
  // state letter, as in ") S 1234 ...", so it starts four characters past that parenthesis.
  return close == std::string::npos ? -1 : pid_t(atoi(stat.c_str() + close + 4));
}

}  // namespace

bool Sandbox::signal_daemon(int sig) const {
  bool sent = false;
  // kill is tried on every match even after one succeeds; the result is true if any signal was
  // sent.
  for (pid_t pid : daemon_processes(dir_)) sent = kill(pid, sig) == 0 || sent;
  return sent;
}

pid_t Sandbox::daemon_pid() const {
  auto all = daemon_processes(dir_);
  for (pid_t pid : all)
    if (std::find(all.begin(), all.end(), parent_of(pid)) == all.end()) return pid;
  return -1;
}

std::string Sandbox::output() const { return read_text(dir_ + "/out.txt"); }
void Sandbox::write(const std::string& p, const std::string& data, bool executable) const {
  spit(root_path(p), data, executable);
}
std::string Sandbox::read(const std::string& p) const { return read_text(root_path(p)); }
bool Sandbox::exists(const std::string& p) const { return access(root_path(p).c_str(), F_OK) == 0; }
void Sandbox::stub_output(const std::string& tool, const std::string& text, bool executable) const {
  spit(dir_ + "/stubs/out/" + tool, text, executable);
}
void Sandbox::start_script(const std::string& name, const std::string& text) const {
  spit(dir_ + "/start.d/" + name, text, true);
}
std::string Sandbox::stub_log(const std::string& tool) const { return read_text(dir_ + "/stubs/log/" + tool + ".log"); }

}  // namespace kavo::test
