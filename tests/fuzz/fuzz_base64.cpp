// Base64 decoding and packet decryption of arbitrary text must never read or
// write out of bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cstr = text.c_str();  // up to the first NUL, as C callers see it
  std::vector<uint8_t> out(cstr.size() / 4 * 3 + 1);
  Base64Decode(cstr.c_str(), out.data(), int(cstr.size()));
  kavo::codec::base64_decode_strict(text);
  kavo::codec::packet_decrypt("0123456789abcdef", text);
  std::string inplace = cstr;
  inplace.resize(cstr.size() + 64, '\0');
  int n = 0;
  kavo_aes_decrypt("0123456789abcdef", inplace.data(), &n);
  return 0;
}
