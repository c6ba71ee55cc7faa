#pragma once
// File helpers. Paths here are file-system paths: map system paths with
// kavo_path() before calling.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

int kavo_file_read(const char* path, std::string* target);  // 1, or -1
int file_create(const char* dir);
int create_directory(const char* dir);
int create_directories(const char* path);
int count_files_in_directory(const char* dir, const char* filter);
int file_counters(const char* dir, const char* filter);
int fileName_extract_in_direction(const char* dir, std::vector<std::string>* names, int capacity, const char* feature);
int save_file(const char* path, const char* text);  // atomic replace; 0 or -1
std::string read_file(const char* path);             // "" when missing
int kavo_record_log(const char* path, const char* record, int size);

namespace kavo::files {

// Temporary file in the same directory, fsync, rename, fsync of the
// directory: a power cut leaves the old or the new file, never half of one.
bool write_atomic(const std::string& path, std::string_view data, int mode = 0644);
// Start-up: removes the temporary files that writes cut short by a power loss
// or a kill left in dir. Returns how many were removed.
int remove_atomic_leftovers(const std::string& dir);
bool is_atomic_leftover(std::string_view file_name);
bool exists(const std::string& path);
long size_of(const std::string& path);  // -1 when missing

}  // namespace kavo::files
