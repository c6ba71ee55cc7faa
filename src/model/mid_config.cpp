/*
 * Holds the parsed model configuration tree behind a mutex and swaps in whole new trees, so a
 * reader's tree is never changed under it. It translates commands through per-model shared
 * libraries that are opened and closed around each call. plugin_request Base64-encodes the JSON
 * command and wraps it with the device's base64Param and version. json_to_hex then fills a scratch
 * buffer, which is trimmed into the device record or the caller's buffer. Update archives are
 * checked by one tar-header walk behind a read callback, so the same walk serves a gzip file and
 * an in-memory tar.
 */
#include "model/mid_config.h"

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/codec.h"
#include "core/files.h"
#include "core/log.h"
#include "model/registry.h"
#include "platform/paths.h"
#include "platform/runner.h"

namespace kavo::devices {
namespace {

const char* kConfigFile = "/data/larovan/data/mid_config.json";
const char* kLibDir = "/data/larovan/data/lib/";
const char* kProductDir = "/data/larovan/";

// tree_mu guards only copying and swapping the pointer; each reader keeps its own shared_ptr, so
// the tree it holds lives until that holder lets go.
std::mutex tree_mu;
std::shared_ptr<const cJSON> tree;

void set_tree(std::shared_ptr<const cJSON> t) {
  std::lock_guard lk(tree_mu);
  // The old tree is freed when its last holder drops it, which may be a reader long after this
  // swap.
  tree = std::move(t);
}

// A model id names a file in the library directory: nothing that could
// reach outside it.
bool valid_mid(const char* mid) {
  // Rejects null, empty and ids over 32 characters, then any character outside letters, digits,
  // '_' and '-'; "a/../b" fails on '/', so the path built in call_plugin stays lib<mid>.so inside
  // the library directory.
  if (!mid || !*mid || strlen(mid) > 32) return false;
  for (const char* p = mid; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
  return true;
}

// The loader keeps its own lock, but the thread sanitizer cannot see it (the
// loader is not instrumented): loads and unloads also take this one, so two
// threads translating at once stay ordered for it too. Cheap: plug-in calls
// are one per command or status.
std::mutex& loader_mu() {
  static std::mutex m;
  return m;
}

// The library stays loaded only while this handle lives, so a function pointer taken from it is
// valid only inside call_plugin; RTLD_NOW makes an unresolved symbol fail at open rather than at
// call.
struct PluginHandle {
  void* h = nullptr;
  explicit PluginHandle(const char* path) {
    std::lock_guard lk(loader_mu());
    h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  }
  ~PluginHandle() {
    if (!h) return;
    std::lock_guard lk(loader_mu());
    dlclose(h);
  }
  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;
};

int call_plugin(const char* entry, const char* mid, const char* in, char* out) {
  if (!in || !out) return -1;
  if (!valid_mid(mid)) {
    KAVO_LOGW("model id '%s' can't name a plug-in\n", mid ? mid : "(null)");
    return -1;
  }
  char path[256];
  snprintf(path, sizeof path, "%slib%s.so", platform::path(kLibDir).c_str(), mid);
  KAVO_LOGI("use %s\n", path);
  PluginHandle plugin(path);
  if (!plugin.h) {
    KAVO_LOGW("%s\n", dlerror());
    return -1;
  }
  // Clears any earlier loader error, so the one read after dlsym belongs to this lookup; a null
  // symbol with no error gets the fallback message.
  dlerror();
  auto fn = reinterpret_cast<int (*)(const char*, char*)>(dlsym(plugin.h, entry));
  if (!fn) {
    const char* err = dlerror();
    KAVO_LOGW("%s\n", err ? err : "entry point is NULL");
    return -1;
  }
  // The entry point runs while the handle is still open; the library is closed as the handle
  // leaves scope after it returns.
  return fn(in, out);
}

// The plug-in request for a command: nullopt when the device can't be controlled.
std::optional<std::string> plugin_request(const kavo_subdev_list_t* dev, const char* json_cmd) {
  int n = int(strlen(json_cmd));
  std::vector<char> enc(size_t(base64_buffer_size(n)));
  Base64Encode(reinterpret_cast<const uint8_t*>(json_cmd), enc.data(), n);
  if (dev->binParam.empty()) {
    KAVO_LOGW("'%s' binParam is NULL, Unable to control!\n", dev->mac);
    return std::nullopt;
  }
  // Only the base64Param string of the device's binParam JSON is kept; when that string is absent,
  // an empty one is sent.
  cJSON* param = cJSON_Parse(dev->binParam.c_str());
  const char* b64 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(param, "base64Param"));
  std::string base64Param = b64 ? b64 : "";
  cJSON_Delete(param);
  // Room is the encoded text, the larger of the recorded and actual binParam sizes, 64 bytes for
  // the literal keys and quotes, and the version; e.g. 9 + 40 + 64 + 5 = 118 bytes.
  size_t room = strlen(enc.data()) + std::max<size_t>(size_t(std::max(dev->binParam_size, 0)), dev->binParam.size()) + 64;
  std::vector<char> req(room + strlen(dev->ver));
  snprintf(req.data(), req.size(), "{\"requestParam\":\"%s\",\"binParam\":\"%s\", \"ver\":\"%s\"}", enc.data(),
           base64Param.c_str(), dev->ver);
  return std::string(req.data());
}

// Reads exactly n bytes; false on a short read.
bool gz_read(gzFile g, void* buf, size_t n) { return gzread(g, buf, unsigned(n)) == int(n); }

// Absolute names and any path component that is exactly ".." escape: "a/../b" and "/x" escape,
// "a..b/c" and "./x" do not. The <= bound checks the component after the last slash too.
bool escapes(const std::string& p) {
  if (p.empty()) return false;
  if (p[0] == '/') return true;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Tar header fields need not be NUL-terminated, so the text stops at the first NUL or at len
// bytes.
std::string field(const char* h, size_t off, size_t len) { return std::string(h + off, strnlen(h + off, len)); }

// Pax records "len key=value\n": the path and link path they carry.
void pax_names(const std::string& data, std::string* path, std::string* link) {
  // Each record's length counts its digits, space and newline; for "12 path=abc\n", sp is 2 and
  // substr(3, 8) gives "path=abc". A missing space, a zero length or one past the data ends the
  // walk.
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return;
    long len = strtol(data.c_str() + pos, nullptr, 10);
    if (len <= 0 || pos + size_t(len) > data.size()) return;
    std::string rec = data.substr(sp + 1, pos + size_t(len) - sp - 2);
    if (rec.rfind("path=", 0) == 0) *path = rec.substr(5);
    if (rec.rfind("linkpath=", 0) == 0) *link = rec.substr(9);
    pos += size_t(len);
  }
}

}  // namespace

// 48 input bytes make one 64-character line plus a break, 65 bytes; a partial line adds 4 per
// whole 3-byte group plus 5 for padding, break and terminator. n=100 gives 130 + 4 + 5 = 139; n=48
// gives 66; n=0 gives 1.
int base64_buffer_size(int n) {
  if (n % 48 == 0) return (n / 48) * 65 + 1;
  return (n / 48) * 65 + ((n % 48) / 3 * 4 + 5);
}

int mid_config_timers_max(const char* mid) {
  auto t = get_mid_config_json();
  if (!t) {
    KAVO_LOGW("mid config json is NULL\n");
    return -1;
  }
  // t keeps the tree alive while model and its items are read.
  cJSON* model = mid ? cJSON_GetObjectItemCaseSensitive(t.get(), mid) : nullptr;
  if (!model) {
    KAVO_LOGW("mid config json haven't mid[%s] key-value\n", mid ? mid : "");
    return -1;
  }
  cJSON* v = cJSON_GetObjectItemCaseSensitive(model, "timers_max");
  // A "timers_max" that is present but not a number also gives 5.
  return cJSON_IsNumber(v) ? v->valueint : 5;
}

namespace {

// Upper bound on GNU long-name and pax records, which are the only members read whole into memory.
constexpr unsigned long long kMaxNameRecord = 64 * 1024;

// Walks tar headers from read(buf, n), which fills exactly n bytes or fails.
bool members_contained(const std::function<bool(void*, size_t)>& read, std::string* why) {
  auto refuse = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  std::string long_name, long_link, pax_path, pax_link;
  char h[512];
  for (;;) {
    // Headers are 512-byte blocks; the first all-zero block ends the walk as success, without
    // looking for a second one.
    if (!read(h, sizeof h)) return refuse("archive is truncated");
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    if (zero) return true;
    // A set high bit marks a base-256 size, which is refused rather than decoded.
    if (static_cast<unsigned char>(h[124]) & 0x80) return refuse("member too large");
    // The octal size stops at the first non-octal character (space or NUL); anything over 4 GiB is
    // refused.
    unsigned long long size = strtoull(field(h, 124, 12).c_str(), nullptr, 8);
    if (size > (1ull << 32)) return refuse("member too large");
    char type = h[156];
    // Member data is padded to whole blocks: a size of 700 occupies 1024 bytes.
    size_t padded = size_t((size + 511) / 512 * 512);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // Names and pax records are read whole: a header may not make us
      // allocate what its size field claims.
      if (size > kMaxNameRecord) return refuse("name record too large");
      std::string data(padded, '\0');
      if (padded && !read(data.data(), padded)) return refuse("archive is truncated");
      // The padding is trimmed, and c_str() below drops everything after the first NUL, so a long
      // name ending in NUL becomes just the name.
      data.resize(size_t(size));
      if (type == 'L') long_name = data.c_str();
      if (type == 'K') long_link = data.c_str();
      if (type == 'x') pax_names(data, &pax_path, &pax_link);
      // A global pax header that sets path or linkpath would apply to every later member, so it is
      // refused outright.
      if (type == 'g') {
        std::string p, l;
        pax_names(data, &p, &l);
        if (!p.empty() || !l.empty()) return refuse("global names in the archive");
      }
      continue;
    }
    // Name precedence: a pax path over a GNU long name over the ustar prefix plus name, with the
    // prefix used only under the ustar magic.
    std::string name = field(h, 0, 100);
    std::string prefix = field(h, 345, 155);
    if (!prefix.empty() && memcmp(h + 257, "ustar", 5) == 0) name = prefix + "/" + name;
    if (!long_name.empty()) name = long_name;
    if (!pax_path.empty()) name = pax_path;
    std::string link = !pax_link.empty() ? pax_link : !long_link.empty() ? long_link : field(h, 157, 100);
    // Cleared so a long-name or pax record applies only to the member right after it.
    long_name.clear();
    long_link.clear();
    pax_path.clear();
    pax_link.clear();
    if (escapes(name)) return refuse("member '" + name + "' lands outside");
    // Only hard ('1') and symbolic ('2') link targets are checked; character and block devices and
    // FIFOs ('3', '4', '6') are refused outright.
    if ((type == '1' || type == '2') && escapes(link)) return refuse("link '" + name + "' points outside");
    if (type == '3' || type == '4' || type == '6') return refuse("device node '" + name + "'");
    // Member data is skipped in 4 KiB pieces, so a large member never needs its size in memory.
    std::vector<char> skip(4096);
    for (size_t left = padded; left > 0;) {
      size_t n = std::min(left, skip.size());
      if (!read(skip.data(), n)) return refuse("archive is truncated");
      left -= n;
    }
  }
}

}  // namespace

bool package_is_contained(const std::string& path, std::string* why) {
  gzFile g = gzopen(path.c_str(), "rb");
  if (!g) {
    if (why) *why = "can't open " + path;
    return false;
  }
  // Closer closes the gzip file on every return path, including each refusal from the walk.
  struct Closer {
    gzFile g;
    ~Closer() { gzclose(g); }
  } closer{g};
  return members_contained([g](void* buf, size_t n) { return gz_read(g, buf, n); }, why);
}

bool tar_is_contained(std::string_view tar, std::string* why) {
  return members_contained(
      [&tar](void* buf, size_t n) {
        if (n > tar.size()) return false;
        memcpy(buf, tar.data(), n);
        tar.remove_prefix(n);
        return true;
      },
      why);
}

}  // namespace kavo::devices

using namespace kavo;

// Each translation opens the library anew through call_plugin and closes it before returning.
int hex_to_json(const char* mid, const char* in, char* out) { return devices::call_plugin("hex_to_json", mid, in, out); }
int json_to_hex(const char* mid, const char* in, char* out) { return devices::call_plugin("json_to_hex", mid, in, out); }
int json_to_rawjson(const char* mid, const char* in, char* out) {
  return devices::call_plugin("json_to_rawjson", mid, in, out);
}
int rawjson_to_json(const char* mid, const char* in, char* out) {
  return devices::call_plugin("rawjson_to_json", mid, in, out);
}

int kavo_json_to_hex_handle(kavo_subdev_list* dev, const char* json_cmd) {
  if (!dev || !json_cmd) return -1;
  auto req = devices::plugin_request(dev, json_cmd);
  if (!req) return -1;
  // The first command sizes the frame room at four times the larger of binParam_size and the
  // binParam text plus one; binParam_size 0 with 99 characters gives 400.
  if (!dev->binCmd.allocated()) {
    int size = 4 * std::max<int>(dev->binParam_size, int(dev->binParam.size()) + 1);
    KAVO_LOGI("'%s' applied for memory of binCmd for the first time,size:%d\n", dev->mac, size);
    dev->binCmd = std::string();
    dev->binCmd_size = size;
  }
  // The plug-in is told no size: it writes into room of its own; the frame
  // keeps at most the room the record was given for it.
  std::vector<char> scratch(std::max<size_t>({size_t(std::max(dev->binCmd_size, 1)), 4 * req->size(), 5120}), 0);
  int r = json_to_hex(dev->mid, req->c_str(), scratch.data());
  if (r < 0) {
    KAVO_LOGW("[%d]json_to_hex is fail!\n", r);
    return -1;
  }
  // The frame is cut to binCmd_size - 1 bytes and to its first NUL: r = 600 with binCmd_size 400
  // keeps at most 399.
  size_t n = size_t(std::min(r, std::max(dev->binCmd_size - 1, 0)));
  dev->binCmd = std::string(scratch.data(), strnlen(scratch.data(), n));
  return 0;
}

int kavo_json_to_hex_to_buffer(const kavo_subdev_list* dev, const char* json_cmd, char* buffer, int bufsize) {
  if (!json_cmd || !dev || !buffer || bufsize <= 0) {
    KAVO_LOGW("json_cmd or dev_list or buffer or bufsize is illegal\n");
    return -1;
  }
  auto req = devices::plugin_request(dev, json_cmd);
  if (!req) return -1;
  // The plug-in is told no size: it writes into room of its own, and the
  // caller's buffer receives the frame only when it fits.
  std::vector<char> scratch(std::max<size_t>({size_t(bufsize) + 1, 4 * req->size(), 5120}), 0);
  int r = json_to_hex(dev->mid, req->c_str(), scratch.data());
  // A frame longer than bufsize is refused rather than cut.
  if (r < 0 || r > bufsize) {
    KAVO_LOGW("[%d]json_to_hex is fail!\n", r);
    return -1;
  }
  memcpy(buffer, scratch.data(), size_t(r));
  // The terminator goes after the frame, or over its last byte when it fills the buffer: r = 10
  // with bufsize 10 zeroes byte 9.
  buffer[std::min(r, bufsize - 1)] = 0;
  return 0;
}

namespace kavo::devices {
namespace {

// Reads and parses the file into a new tree; the current one is not touched,
// so readers never see a gap while it is replaced.
int load_tree(std::shared_ptr<const cJSON>* out) {
  // out starts empty, so every failure leaves it with no tree.
  out->reset();
  std::string path = platform::path(kConfigFile);
  std::string text = read_file(path.c_str());
  // An empty file counts as unreadable (-1), as does one that can't be opened.
  if (text.empty()) {
    KAVO_LOGW("read is fail form %s\n", path.c_str());
    return -1;
  }
  cJSON* j = cJSON_Parse(text.c_str());
  // A root that parses but is not an object, such as an array, is rejected as -2.
  if (!j || !cJSON_IsObject(j)) {
    cJSON_Delete(j);
    KAVO_LOGW("!!!!mid config parse to json failed!!!!\n");
    return -2;
  }
  // The deleter casts away const because cJSON_Delete takes a non-const tree.
  out->reset(j, [](const cJSON* p) { cJSON_Delete(const_cast<cJSON*>(p)); });
  return 0;
}

}  // namespace
}  // namespace kavo::devices

int kavo_mid_config_init(void) {
  std::shared_ptr<const cJSON> t;
  int r = devices::load_tree(&t);
  // A file that can't be read leaves the tree as it is; one that can't be
  // parsed leaves none.
  if (r == -1) return -1;
  devices::set_tree(std::move(t));
  // A parse failure stores the empty tree, then still reports -1.
  return r == 0 ? 0 : -1;
}

void kavo_mid_config_refresh(void) {
  std::shared_ptr<const cJSON> t;
  // The result is ignored: any failure, even an unreadable file, clears the tree, unlike init and
  // update.
  devices::load_tree(&t);
  devices::set_tree(std::move(t));
}

int kavo_mid_config_update(void) {
  std::shared_ptr<const cJSON> t;
  // Either failure keeps the current tree.
  if (devices::load_tree(&t) == 0) {
    devices::set_tree(std::move(t));
    KAVO_LOGI("mid configuration update successed\n\n");
    return 0;
  }
  KAVO_LOGW("mid configuration update failed\n\n");
  return -1;
}

std::shared_ptr<const cJSON> get_mid_config_json(void) {
  std::lock_guard lk(devices::tree_mu);
  // The pointer is copied under the lock; the caller's copy keeps the tree alive.
  return devices::tree;
}

char* kavo_mid_config_load(FILE* fp) {
  if (!fp) return nullptr;
  std::string all;
  char piece[100];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, fp)) > 0) all.append(piece, n);
  char* out = static_cast<char*>(malloc(all.size() + 1));
  if (!out) return nullptr;
  memcpy(out, all.c_str(), all.size() + 1);
  return out;
}

int kavo_subdev_config_upgrade_from_package(void) {
  using platform::shell_quote;
  const std::string product = platform::path(devices::kProductDir);
  const std::string lib = platform::path(devices::kLibDir);
  const std::string data = platform::path("/data/larovan/data/");
  auto run = [](const std::string& cmd) {
    auto r = platform::runner().run(cmd);
    KAVO_LOGI("executing command [%s],result:%s\n", cmd.c_str(), r.output.c_str());
    return r;
  };
  // Only regular files directly in the product directory match; with several packages, only the
  // first line find prints is used.
  std::string find = "find " + shell_quote(product) + " -maxdepth 1 -type f -name " +
                     shell_quote("larovan_config_V*.tar.gz");
  auto found = platform::runner().run(find);
  std::string path = found.output.substr(0, found.output.find('\n'));
  if (path.empty()) {
    KAVO_LOGI("Haven't devices config files need to upgrade!!!\n");
    return 0;
  }
  std::string why;
  // valid_path leaves why empty, hence the "bad path" fallback.
  if (!platform::valid_path(path) || !devices::package_is_contained(path, &why)) {
    KAVO_LOGW("%s refused: %s\n", path.c_str(), why.empty() ? "bad path" : why.c_str());
    return -1;
  }
  // The && removes the package only after tar succeeds; on failure it stays in place.
  std::string untar = "tar -xzvf " + shell_quote(path) + " -C " + shell_quote(lib) + " && rm -rf " + shell_quote(path);
  if (run(untar).status != 0) {
    KAVO_LOGW("%s failed!!!\n", untar.c_str());
    return -1;
  }
  // The glob is outside the quotes so the shell expands it; the results of mv and sync are logged
  // but not checked, so 0 is returned either way.
  run("mv " + shell_quote(lib) + "*.json " + shell_quote(data));
  run("sync");
  return 0;
}
