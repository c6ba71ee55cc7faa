// Splitting glued JSON objects from a stream of untrusted bytes.
#include <cstdint>
#include <string>

#include "quiet.h"
#include "core/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* cur = text.c_str();
  std::string obj;
  int guard = 0;
  while (get_json_item_iter_str(&cur, &obj) == 0 && ++guard < 10000) {
  }
  char dest[64];
  kavo_json_package_get(text.c_str(), dest, sizeof dest);
  return 0;
}
