#pragma once
// Shell, random, string, version and JSON-splitting helpers.
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Runs the command through the runner; its whole output, or nullopt if it
// printed nothing.
std::optional<std::string> kavo_executeCommand(const char* cmd);
void kavo_executeCommand_nonret(const char* cmd);

// Random numbers come from the system's secure source.
uint32_t kavo_random_32(void);
// length characters of 0-9a-zA-Z, no terminator written.
void random_key_create(char* dst, int length);

namespace kavo {
// length characters drawn evenly from the 62-character set, no terminator.
void random_chars(char* dst, int length, const char (&set)[63]);
}

int version_extract_in_string(const char* text, char* out, const char* suffix);
int extract_time_info(const char* text, int* month, int* day, int* hour, int* minute);
int compare_numeric_strings(const char* a, const char* b);
int path_extraction(const char* fullPath, char* dir);
int string_char_filter(const char* src, char* dst, char ch);
int array_contains_string(const cJSON* jsonArray, const char* text);
// Splits back-to-back JSON objects: 0 and the next object, -1 when none is left.
int get_json_item_iter_str(const char** cursor, std::string* out);
// Copies the first balanced object into dest (NUL-terminated); returns a
// pointer to its closing brace in src, or nullptr.
const char* kavo_json_package_get(const char* src, char* dest, size_t destSize);

namespace kavo {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct CFree {
  void operator()(void* p) const { cJSON_free(p); }
};
// cJSON_Print / PrintUnformatted result as a std::string ("" on failure).
std::string json_print(const cJSON* j, bool formatted);

// Upper bound on text fed to the JSON splitters: anything larger is refused.
constexpr size_t kMaxJsonText = 1 << 20;

}  // namespace kavo
