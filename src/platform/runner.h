#pragma once
// The one way the daemon drives the operating system: shell commands. Values
// that are not constants are validated and quoted before they reach a command;
// tests swap in a recording fake.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

struct CommandResult {
  std::string output;  // whole standard output
  int status = 0;      // exit status (-1 when the shell could not be started)
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::string& cmd) = 0;
};

// Runs through /bin/sh with popen.
class ShellRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& cmd) override;
};

// Records every command and answers from rules: the most recently added rule
// whose text is contained in the command gives output and status (so a later
// rule overrides an earlier one); otherwise empty output and status 0.
class RecordingRunner : public CommandRunner {
 public:
  using Handler = std::function<CommandResult(const std::string& cmd)>;
  CommandResult run(const std::string& cmd) override;
  void on(std::string contains, std::string output, int status = 0);
  void on(std::string contains, Handler handler);
  std::vector<std::string> commands() const;
  bool ran(std::string_view contains) const;
  void clear();

 private:
  struct Rule {
    std::string contains;
    Handler handler;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> commands_;
};

// nullptr restores the shell runner. The caller keeps ownership.
void set_runner(CommandRunner* runner);
CommandRunner& runner();

// Quoting: a value made only of characters the shell leaves alone is passed
// as it is (so commands read exactly as written with root "/"); anything else
// is single-quoted.
std::string shell_quote(std::string_view value);
bool shell_plain(std::string_view value);

// Validators for values that end up in commands.
bool valid_path(std::string_view p);        // no NUL/newline, not empty, bounded
bool valid_file_name(std::string_view n);   // one path component, no "..", no '/'
bool valid_hex(std::string_view s, size_t len);
bool valid_token(std::string_view s, size_t max_len);  // [A-Za-z0-9._:-]+
bool valid_host(std::string_view s);        // hostname or IPv4 text

}  // namespace kavo::platform
