#pragma once
// The JSON parameter file, its ten numbered backups and the copy outside the
// data directory. Saves are serialised and atomic: a power cut at any instant
// leaves a readable parameter file or a valid backup.
#include <optional>
#include <string>

typedef enum { TYPE_STRING = 0, TYPE_NUMBER = 1, TYPE_ARRAY = 2 } param_type_t;

// kind 0: value is a NUL-terminated string; kind 1: value points to an int32.
int kavo_info_save(const char* key, const void* value, int len, int kind);
// kind 0: copies at most len - 1 characters and a terminator; kind 1: stores
// an integer of len bytes (1, 2 or 4).
int kavo_info_load(const char* key, void* value, int len, int kind);
int kavo_info_backup(void);
int configure_file_json_type_verify(const char* path);
std::optional<std::string> get_backup_right_file_name(void);
int kavo_params_config_file_comfirm(void);

namespace kavo::params {

constexpr size_t kMaxFile = 2047;  // readers take the first 2048 bytes

std::string file_path();             // mapped parameter file
std::string backup_path(int index);  // mapped params_file_bk_<index>
std::string outside_copy_path();     // mapped usr/local/etc/kavo_params_bk.json
// The first 2048 bytes of a file, as every reader of the parameter file takes them.
std::string read_head(const std::string& path);

}  // namespace kavo::params
