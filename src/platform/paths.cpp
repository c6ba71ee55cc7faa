/*
 * Keeps the process-wide root prefix and prepends it to absolute system paths; with root "/" every
 * path passes through unchanged.
 */
#include "platform/paths.h"

#include "platform/immortal.h"

namespace kavo::platform {
namespace {
// Read by every thread until the process ends, exit() included.
std::string& root_storage() {
  static Immortal<std::string> r("/");
  return r.get();
}
}  // namespace

void set_root(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  root_storage() = r.empty() ? "/" : r;
}

const std::string& root() { return root_storage(); }

std::string path(std::string_view system_path) {
  const std::string& r = root_storage();
  // Relative or empty paths come back as given; with root "/tmp/r", "/etc/x" maps to
  // "/tmp/r/etc/x".
  if (r == "/" || system_path.empty() || system_path.front() != '/') return std::string(system_path);
  std::string out;
  out.reserve(r.size() + system_path.size());
  out += r;
  out += system_path;
  return out;
}

}  // namespace kavo::platform
