// The parameter file as found on flash, whatever a power cut or a bad write
// left in it: every reader and a save over it must cope.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/params.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "quiet.h"

namespace {

// Commands ("sync", "touch") are not this target's business.
struct NoShell : kavo::platform::CommandRunner {
  kavo::platform::CommandResult run(const std::string&) override { return {}; }
};

struct Scratch {
  std::string dir;
  NoShell runner;
  Scratch() {
    // Memory-backed when it can be: every save writes eleven files with fsync.
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string t = std::string(base) + "/fuzz-params-XXXXXX";
      if (mkdtemp(t.data())) {
        dir = t;
        break;
      }
    }
    if (dir.empty()) abort();
    kavo::platform::set_root(dir);
    kavo::platform::set_runner(&runner);
    std::string cmd = "mkdir -p '" + dir + "/data/larovan/data' '" + dir + "/usr/local/etc'";
    if (system(cmd.c_str()) != 0) abort();
  }
  ~Scratch() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
};

void put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  static Scratch scratch;
  // The first byte picks which copies hold the input: the file itself, the
  // first backup, the outside copy.
  uint8_t where = size ? data[0] : 1;
  if (size) ++data, --size;
  const std::string file = kavo::params::file_path();
  for (const std::string& p : {file, kavo::params::backup_path(0), kavo::params::outside_copy_path()}) unlink(p.c_str());
  if (where & 1) put(file, data, size);
  if (where & 2) put(kavo::params::backup_path(0), data, size);
  if (where & 4) put(kavo::params::outside_copy_path(), data, size);

  configure_file_json_type_verify(file.c_str());
  char text[33];
  kavo_info_load("mac", text, sizeof text, TYPE_STRING);
  int32_t n32 = 0;
  uint16_t n16 = 0;
  uint8_t n8 = 0;
  kavo_info_load("port", &n32, 4, TYPE_NUMBER);
  kavo_info_load("port", &n16, 2, TYPE_NUMBER);
  kavo_info_load("level", &n8, 1, TYPE_NUMBER);
  if (where & 8) {
    kavo_params_config_file_comfirm();
  } else {
    // What a save leaves must read back.
    int32_t v = 7, back = 0;
    if (kavo_info_save("level", &v, 4, TYPE_NUMBER) == 0 &&
        (kavo_info_load("level", &back, 4, TYPE_NUMBER) != 0 || back != 7))
      __builtin_trap();
  }
  return 0;
}
