/*
 * Provides the hub's file helpers: atomic file replacement, removal of the temporary files an
 * interrupted replacement leaves behind, and C-style calls to read files, create directories,
 * count or list files by a name substring, and append timestamped log lines. write_atomic names
 * its temporary file through temp_name. is_atomic_leftover recognises exactly that pattern, so
 * remove_atomic_leftovers deletes only such files. save_file is the C entry point to write_atomic.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/log.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/runner.h"

namespace kavo::files {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

long size_of(const std::string& path) {
  struct stat sb {};
  if (stat(path.c_str(), &sb) != 0) return -1;
  return long(sb.st_size);
}

namespace {

constexpr std::string_view kTmpMark = ".tmp-";

// "." + name + ".tmp-" + pid + "-" + sequence: hidden from the listings that
// count backups, and recognisable by remove_atomic_leftovers.
std::string temp_name(const std::string& dir, const std::string& name) {
  // The static counter keeps names distinct when one process writes the same file twice at once:
  // dir /data, name a.cfg, pid 812 and counter 3 give /data/.a.cfg.tmp-812-3.
  static std::atomic<unsigned> seq{0};
  return dir + "/." + name + std::string(kTmpMark) + std::to_string(getpid()) + "-" + std::to_string(seq++);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_atomic_leftover(std::string_view name) {
  // ".<name>.tmp-<pid>-<seq>"
  if (name.size() < 2 || name[0] != '.') return false;
  // rfind takes the last mark, so a target name that itself contains .tmp- still parses:
  // .a.cfg.tmp-812-3 gives mark 6 and tail 812-3.
  size_t mark = name.rfind(kTmpMark);
  // A mark below 2 leaves no name between the leading dot and the mark, which write_atomic never
  // produces because it refuses an empty name.
  if (mark == std::string_view::npos || mark < 2) return false;
  std::string_view tail = name.substr(mark + kTmpMark.size());
  size_t dash = tail.find('-');
  // Only the first dash splits the tail, so 1-2-3 fails because 2-3 is not all digits.
  return dash != std::string_view::npos && all_digits(tail.substr(0, dash)) && all_digits(tail.substr(dash + 1));
}

int remove_atomic_leftovers(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (!is_atomic_leftover(e->d_name)) continue;
    std::string full = dir + "/" + e->d_name;
    struct stat sb {};
    // lstat does not follow links, so symlinks and directories with a matching name are left
    // alone; a failed unlink is skipped and not counted.
    if (lstat(full.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) {
      KAVO_LOGW("removed %s left by an interrupted write\n", full.c_str());
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

bool write_atomic(const std::string& path, std::string_view data, int mode) {
  std::string dir = ".";
  std::string name = path;
  // Splits at the last slash: cfg gives dir . and name cfg, and /x gives dir / and name x. A path
  // ending in a slash leaves an empty name, which is refused.
  auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) return false;
  // For the root an empty prefix is passed because temp_name adds the slash itself.
  std::string tmp = temp_name(dir == "/" ? "" : dir, name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // EINTR retries, and a return of 0 counts as failure so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // The data reach the disk before rename exposes them; a failed close also discards the temporary
  // file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The temporary file sits in the target's directory, so rename stays on one file system and
  // replaces the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename durable; its failure is ignored because the new file is
  // already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace kavo::files

using kavo::platform::shell_quote;

// Returns 1 on success and -1 on a null argument or a failed open; target is cleared only after
// the open succeeds, and the unique_ptr closes the stream on every return.
int kavo_file_read(const char* path, std::string* target) {
  if (!path || !target) return -1;
  FILE* fp = fopen(path, "rb");
  if (!fp) {
    KAVO_LOGW("%s open failed!\n", path);
    return -1;
  }
  std::unique_ptr<FILE, decltype(&fclose)> g(fp, fclose);
  target->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) target->append(buf, n);
  return 1;
}

// Returns 0 when any entry already exists at dir, even a plain file; the mkdir command is judged
// by checking again afterwards, not by its exit status.
int file_create(const char* dir) {
  if (!dir) return -1;
  if (access(dir, F_OK) == 0) return 0;
  kavo::platform::runner().run("mkdir " + shell_quote(dir));
  if (access(dir, F_OK) != 0) {
    kavo::log::raw("[%s]%s create fail!", __func__, dir);
    return -1;
  }
  return 0;
}

int create_directory(const char* dir) {
  if (!dir) return -1;
  if (mkdir(dir, 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

int create_directories(const char* path) {
  if (!path || !*path) return -1;
  std::string p(path);
  // Starting at 1 skips the leading slash of an absolute path: /a/b creates /a, then /a/b, and a
  // doubled or trailing slash only repeats a prefix that EEXIST accepts.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (create_directory(part.c_str()) != 0) return -1;
    }
  }
  return 0;
}

int count_files_in_directory(const char* dir, const char* filter) {
  if (!dir || !filter) return -1;
  DIR* d = opendir(dir);
  if (!d) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    std::string full = std::string(dir) + "/" + e->d_name;
    struct stat sb {};
    // stat follows symlinks, so a link to a regular file counts; an empty filter matches every
    // name.
    if (stat(full.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && strstr(e->d_name, filter)) ++count;
  }
  closedir(d);
  return count;
}

int file_counters(const char* dir, const char* filter) {
  if (!dir || !filter) return -1;
  // Counts every ls line that grep matches, directories included, with filter read as a grep
  // pattern; no output gives 0, not -1.
  auto r = kavo_executeCommand(("ls " + shell_quote(dir) + "| grep " + shell_quote(filter) + " | wc -l").c_str());
  return r ? atoi(r->c_str()) : 0;
}

int fileName_extract_in_direction(const char* dir, std::vector<std::string>* names, int capacity,
                                  const char* feature) {
  if (!dir || !names || !feature) return -1;
  DIR* d = opendir(dir);
  if (!d) return 0;
  int count = 0;
  while (dirent* e = readdir(d)) {
    // Checked before each entry, so a capacity of 0 or less returns 0; names is appended to with
    // full paths and never cleared.
    if (count >= capacity) break;
    std::string full = std::string(dir) + "/" + e->d_name;
    struct stat sb {};
    if (stat(full.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (strstr(e->d_name, feature)) {
      names->push_back(full);
      ++count;
    } else {
      kavo::log::raw("%s file suffix is not .tar.gz\n", e->d_name);
    }
  }
  closedir(d);
  return count;
}

int save_file(const char* path, const char* text) {
  if (!path || !text) return -1;
  return kavo::files::write_atomic(path, text) ? 0 : -1;
}

std::string read_file(const char* path) {
  std::string out;
  if (!path) return out;
  FILE* fp = fopen(path, "rb");
  if (!fp) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  fclose(fp);
  return out;
}

int kavo_record_log(const char* path, const char* record, int size) {
  if (!path || !record || size < 0) return -1;
  FILE* fp = fopen(path, "a");
  if (!fp) return -1;
  time_t now = kavo::platform::wall_now();
  char when[64];
  ctime_r(&now, when);
  // The ctime text keeps its own newline: existing error logs read that way.
  fprintf(fp, "[%s]%.*s\n", when, size, record);
  fclose(fp);
  return 0;
}
