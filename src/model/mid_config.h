#pragma once
// Model configuration (per model id: link family, device class, timer limit)
// and the bridge to the per-model plug-ins that translate between JSON and a
// device's own frames.
#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct kavo_subdev_list;

// Plug-in entry points, loaded from lib<mid>.so on every call. Each returns
// the entry point's result (bytes written, negative on failure), or -1 when
// the library or the entry point cannot be loaded.
int hex_to_json(const char* mid, const char* in, char* out);
int json_to_hex(const char* mid, const char* in, char* out);
int json_to_rawjson(const char* mid, const char* in, char* out);
int rawjson_to_json(const char* mid, const char* in, char* out);

int kavo_json_to_hex_handle(kavo_subdev_list* dev, const char* json_cmd);
int kavo_json_to_hex_to_buffer(const kavo_subdev_list* dev, const char* json_cmd, char* buffer, int bufsize);

int kavo_mid_config_init(void);
void kavo_mid_config_refresh(void);
int kavo_mid_config_update(void);
// The tree stays valid for whoever holds it, even after it is replaced.
std::shared_ptr<const cJSON> get_mid_config_json(void);
int kavo_subdev_config_upgrade_from_package(void);
// Whole file as one new text; NULL for a NULL file.
char* kavo_mid_config_load(FILE* fp);  // caller frees with free()

namespace kavo::devices {

// Encoding buffer for a command of n bytes: room for Base64 lines of 64
// characters with a line break each.
int base64_buffer_size(int n);
// "timers_max" of a model: 5 when absent, -1 when the model or the tree is missing.
int mid_config_timers_max(const char* mid);
// Whether every member of a gzip'd tar would land inside the directory it is
// unpacked into; the reason when not.
bool package_is_contained(const std::string& path, std::string* why);
// The same check over the bytes of a tar that is already unpacked from gzip.
bool tar_is_contained(std::string_view tar, std::string* why);

}  // namespace kavo::devices
