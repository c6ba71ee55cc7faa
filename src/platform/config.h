#pragma once
// Endpoints (broker URIs, Redis, NTP, serial devices, ...) come from an
// optional JSON file given with --config; every key defaults to the value the
// hub uses in the field.
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

// Loads a JSON object of string or number values over the defaults. Unknown
// keys are kept (a later build may know them) but reported. 0 or -1.
int config_load(const std::string& file);
void config_reset();  // back to the defaults
void config_set(std::string_view key, std::string_view value);
std::string config_get(std::string_view key);
int config_get_int(std::string_view key);
std::vector<std::string> config_keys();

}  // namespace kavo::platform
