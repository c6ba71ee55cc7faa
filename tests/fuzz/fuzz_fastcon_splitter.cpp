// The mesh radio's frame splitter, from untrusted serial bytes cut into
// arbitrary reads with quiet gaps between some of them.
#include <cstdint>
#include <cstring>

#include "fastcon/hooks.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  fastcon_debug_set(0);  // no hex dumps built for a discarded log
  if (size < 2) return 0;
  // The first byte picks the read length, the second when the line goes quiet.
  size_t seg = size_t(data[0] % 64) + 1;
  uint8_t quiet = data[1];
  kavo::fastcon::FrameSplitter s([](const fastcon_data_buf& f) {
    if (f.data_len < 3 || f.data_len > sizeof f.data) __builtin_trap();
    if (memcmp(f.data, "AT+", 3) != 0) __builtin_trap();
  });
  size_t n = 0;
  for (size_t off = 2; off < size; off += seg, ++n) {
    s.feed(data + off, std::min(seg, size - off));
    if (s.held() > sizeof(fastcon_data_buf::data)) __builtin_trap();
    if (quiet & (1u << (n % 8))) s.flush();
  }
  s.flush();
  if (s.held() != 0) __builtin_trap();
  return 0;
}
