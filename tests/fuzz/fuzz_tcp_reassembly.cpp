// Reassembly of a TCP link's byte stream into requests, from untrusted bytes
// cut into arbitrary segments.
#include <cstdint>
#include <cstring>
#include <string>

#include "devices/links.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  static bool sink_set = false;
  if (!sink_set) {
    kavo::links::set_request_sink([](link_request_t&& r) {
      if (r.data.empty() || r.data.front() != '{' || r.data.size() > 5120) __builtin_trap();
      return 0;
    });
    sink_set = true;
  }
  subdev_tcp_link_t link;
  link.fd = 3;
  // The first byte picks the segment length.
  size_t seg = size ? size_t(data[0] % 64) + 1 : 1;
  for (size_t off = 1; off < size; off += seg) {
    size_t n = std::min(seg, size - off);
    kavo_subdev_tcp_data_buffer_handle(&link, reinterpret_cast<const char*>(data + off), int(n));
    if (link.recv_dlen < 0 || link.recv_dlen >= int(sizeof link.data_buffer)) __builtin_trap();
  }
  return 0;
}
