// The member check of configuration packages over an arbitrary tar: it must
// end on every input, allocate within bounds, and pass only archives whose
// members all stay inside the library directory.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/mid_config.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  std::string why;
  bool ok = kavo::devices::tar_is_contained(std::string_view(reinterpret_cast<const char*>(data), size), &why);
  if (ok != why.empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
