/*
 * Keeps a JSON key/value parameter file in the data directory, mirrored to ten numbered backups
 * and one outside copy. kavo_info_save holds save_mu while it reads the first 2048 bytes, parses
 * them, and falls back to the first valid backup or a new object. It then sets the key, stamps
 * "ts", prints within kMaxFile and writes the main file before the copies. kavo_info_load reads
 * the same head without the lock. kavo_params_config_file_comfirm checks the file at start-up and
 * overwrites it from a backup when it is empty, inaccessible or not JSON.
 */
#include "core/params.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/runner.h"

using kavo::platform::shell_quote;

namespace kavo::params {
namespace {

constexpr const char* kDataDir = "/data/larovan/data/";
constexpr const char* kFileName = "kavo_params.json";
constexpr const char* kBackupBase = "params_file_bk";

// Taken by kavo_info_save and by the restore in kavo_params_config_file_comfirm, so a restore
// cannot interleave with a save of the same file.
std::mutex& save_mu() {
  static platform::Immortal<std::mutex> m;
  return m.get();
}

}  // namespace

// Keeps kMaxFile + 1 = 2048 bytes, the same head every reader sees. A longer file is cut there and
// then fails to parse, which is why saves refuse to write past kMaxFile.
std::string read_head(const std::string& path) {
  std::string all = read_file(path.c_str());
  if (all.size() > kMaxFile + 1) all.resize(kMaxFile + 1);
  return all;
}

std::string file_path() { return kavo_path(std::string(kDataDir) + kFileName); }
// With index 3 the name is "params_file_bk_3", placed in the data directory and mapped by
// kavo_path.
std::string backup_path(int index) {
  char name[64];
  snprintf(name, sizeof name, "%s%s_%d", "", kBackupBase, index);
  return kavo_path(std::string(kDataDir) + name);
}
std::string outside_copy_path() { return kavo_path("/usr/local/etc/kavo_params_bk.json"); }

namespace {

// The ten numbered backups and the outside copy, each replaced atomically so
// a cut leaves every copy whole; then "sync".
void write_copies(const std::string& text) {
  for (int i = 0; i < 10; ++i) files::write_atomic(backup_path(i), text);
  files::write_atomic(outside_copy_path(), text);
  platform::runner().run("sync");
}

// Prints within the reader's limit: indented when it fits, compact otherwise.
bool print_params(const cJSON* obj, std::string* out) {
  *out = json_print(obj, true);
  // An empty result means printing failed. At most 2047 bytes leaves room for the terminator in a
  // 2048-byte reader.
  if (!out->empty() && out->size() <= kMaxFile) return true;
  *out = json_print(obj, false);
  return !out->empty() && out->size() <= kMaxFile;
}

}  // namespace
}  // namespace kavo::params

using namespace kavo;

// Returns 0 when the file is non-empty and its first 2048 bytes parse as any JSON value, not only
// an object; otherwise -1.
int configure_file_json_type_verify(const char* path) {
  if (!path) return -1;
  long size = files::size_of(path);
  if (size <= 0) {
    KAVO_LOGW("the file %s size is zero\n\n", path);
    return -1;
  }
  std::string head = params::read_head(path);
  if (head.empty()) {
    KAVO_LOGW("the file %s haven't context!\n\n", path);
    return -1;
  }
  JsonPtr j(cJSON_Parse(head.c_str()));
  if (!j) {
    KAVO_LOGW("the file %s context is illegal:%s\n\n", path, head.c_str());
    return -1;
  }
  return 0;
}

// Returns the first backup that exists and parses, or else the outside copy, or nullopt when
// neither does.
std::optional<std::string> get_backup_right_file_name(void) {
  std::string dir = kavo_path("/data/larovan/data");
  // Only indices below this count are tried. For example, a count of 3 checks bk_0, bk_1 and bk_2
  // in that order.
  int count = file_counters(dir.c_str(), params::kBackupBase);
  if (count <= 0) {
    KAVO_LOGW("bk_file_cnt is 0\n");
  } else {
    for (int i = 0; i < count; ++i) {
      std::string bk = params::backup_path(i);
      if (files::exists(bk) && configure_file_json_type_verify(bk.c_str()) == 0) {
        KAVO_LOGI("the file %s is right!\n", bk.c_str());
        return bk;
      }
    }
    KAVO_LOGW("comfirm failed\n");
  }
  std::string outside = params::outside_copy_path();
  if (files::exists(outside) && configure_file_json_type_verify(outside.c_str()) == 0) return outside;
  return std::nullopt;
}

// An empty or unreadable main file returns -1 and leaves every copy untouched.
int kavo_info_backup(void) {
  std::string text = read_file(params::file_path().c_str());
  if (text.empty()) return -1;
  params::write_copies(text);
  return 0;
}

// len is not used. Any kind other than TYPE_NUMBER, TYPE_ARRAY included, is stored as a string.
int kavo_info_save(const char* key, const void* value, int len, int kind) {
  (void)len;
  if (!key || !value) {
    KAVO_LOGW("key or value is NULL!\n");
    return -1;
  }
  std::lock_guard lk(params::save_mu());
  const std::string path = params::file_path();
  JsonPtr obj;
  // Attempt 0 parses the file. If that fails, it overwrites the file with the first valid backup
  // and loops to parse it again. Attempt 1 does not consult backups, so a restored file that still
  // is not an object gives a new object. A missing or zero-size file skips straight to the backup
  // search.
  for (int attempt = 0; attempt < 2 && !obj; ++attempt) {
    if (files::size_of(path) > 0) {
      std::string head = params::read_head(path);
      // A non-empty file that cannot be read ends the save without touching any copy.
      if (head.empty()) {
        KAVO_LOGW("%s key read is fail form %s\n", key, path.c_str());
        return -1;
      }
      obj.reset(cJSON_Parse(head.c_str()));
      if (obj && cJSON_IsObject(obj.get())) break;
      // A damaged file is restored from a backup rather than restarted empty,
      // which would lose every stored key.
      obj.reset();
    }
    KAVO_LOGW("Non-legitimate file, possibly corrupted or first-time use\n");
    auto bk = attempt == 0 ? get_backup_right_file_name() : std::nullopt;
    if (bk) {
      files::write_atomic(path, read_file(bk->c_str()));
      continue;
    }
    KAVO_LOGI("first-time use the parameter file\n");
    obj.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(obj.get(), "t", "params");
  }
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj.get(), key);
  if (kind == TYPE_NUMBER) {
    int32_t v;
    // memcpy reads the int32 without requiring value to be aligned.
    memcpy(&v, value, sizeof v);
    // An existing number with the same value is left as it is. A different value or a non-number
    // is replaced.
    if (!item)
      cJSON_AddNumberToObject(obj.get(), key, v);
    else if (!cJSON_IsNumber(item) || item->valueint != v)
      cJSON_ReplaceItemInObjectCaseSensitive(obj.get(), key, cJSON_CreateNumber(v));
  } else {
    const char* s = static_cast<const char*>(value);
    if (!item)
      cJSON_AddStringToObject(obj.get(), key, s);
    else
      cJSON_ReplaceItemInObjectCaseSensitive(obj.get(), key, cJSON_CreateString(s));
  }
  // The "ts" stamp changes on every save, so the written text differs even when the key's value
  // does not.
  double now = double(platform::wall_now());
  if (cJSON_GetObjectItemCaseSensitive(obj.get(), "ts"))
    cJSON_ReplaceItemInObjectCaseSensitive(obj.get(), "ts", cJSON_CreateNumber(now));
  else
    cJSON_AddNumberToObject(obj.get(), "ts", now);

  std::string text;
  if (!params::print_params(obj.get(), &text)) {
    // Readers take 2048 bytes: a longer file would be unreadable at the next start.
    KAVO_LOGW("%s key save is fail! parameters exceed %d bytes\n", key, int(params::kMaxFile));
    return -1;
  }
  // The main file is written before the copies. If it fails, every backup keeps the previous good
  // content.
  if (!files::write_atomic(path, text)) {
    KAVO_LOGW("%s open fail!\n", path.c_str());
    return -1;
  }
  params::write_copies(text);
  return 0;
}

// Reads without save_mu. write_atomic replaces the file whole, so a concurrent save gives the old
// or new text.
int kavo_info_load(const char* key, void* value, int len, int kind) {
  if (!key || !value || len <= 0) return -1;
  std::string head = params::read_head(params::file_path());
  if (head.empty()) return -1;
  JsonPtr obj(cJSON_Parse(head.c_str()));
  if (!obj) return -1;
  cJSON* item = cJSON_GetObjectItemCaseSensitive(obj.get(), key);
  if (!item) {
    KAVO_LOGW("%s key is not exist in %s\n", key, "kavo_params.json");
    return -1;
  }
  if (kind == TYPE_NUMBER) {
    if (!cJSON_IsNumber(item)) return -1;
    // A number no integer can hold (a damaged or hand-edited file) is refused:
    // converting it would be undefined.
    double d = item->valuedouble;
    // int64 reaches about 9.22e18, so ±9.2e18 keeps the cast below defined.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) {
      KAVO_LOGW("%s value is out of range in %s\n", key, "kavo_params.json");
      return -1;
    }
    int64_t v = int64_t(d);
    // The truncated integer is narrowed. With len 1, 300 is stored as 44 and -1 as 255. Every len
    // other than 1 or 2 writes four bytes as int32.
    switch (len) {
      case 1: *static_cast<uint8_t*>(value) = uint8_t(v); break;
      case 2: *static_cast<uint16_t*>(value) = uint16_t(v); break;
      default: *static_cast<int32_t*>(value) = int32_t(v); break;
    }
    return 0;
  }
  if (!cJSON_IsString(item)) return -1;
  char* dst = static_cast<char*>(value);
  // Copies at most len - 1 characters and always terminates.
  snprintf(dst, size_t(len), "%s", item->valuestring);
  return 0;
}

// Returns 0 when the file is usable or was restored. It returns -1 when no valid backup exists or
// the restore write fails, and then the file stays as it was.
int kavo_params_config_file_comfirm(void) {
  const std::string path = params::file_path();
  // A missing file is created empty, which then fails the size check below and triggers a restore
  // from backup.
  if (!files::exists(path))
    platform::runner().run("touch " + shell_quote(kavo_path("/data/larovan/data/")) + "kavo_params.json");
  const char* reason = nullptr;
  if (files::size_of(path) <= 0)
    reason = "fStat.st_size == 0\n";
  else if (access(path.c_str(), R_OK | W_OK) != 0)
    reason = "(access(path, R_OK |W_OK) == KAVO_FAIL)\n";
  else if (!JsonPtr(cJSON_Parse(params::read_head(path).c_str())))
    reason = "It's not json type\n";
  if (!reason) return 0;
  KAVO_LOGW("'%s' file is error ,cover it by backup file!\n", path.c_str());
  KAVO_LOGW("%s", reason);
  // The lock is taken only for the restore, so the common healthy start never waits on a save.
  std::lock_guard lk(params::save_mu());
  auto bk = get_backup_right_file_name();
  if (!bk) return -1;
  return files::write_atomic(path, read_file(bk->c_str())) ? 0 : -1;
}
