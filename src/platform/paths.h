#pragma once
// Root prefix: every absolute path the system names is resolved here, so the
// daemon can run against a scratch directory exactly as it runs against "/".
#include <string>
#include <string_view>

namespace kavo::platform {

void set_root(std::string_view root);  // "" or "/" means the real root
const std::string& root();
std::string path(std::string_view system_path);

}  // namespace kavo::platform

inline std::string kavo_path(std::string_view system_path) { return kavo::platform::path(system_path); }
