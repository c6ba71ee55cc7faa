// Commands the mesh service takes from the bus: glued objects split in place,
// then every object applied to a device as a translated command, so each
// member that picks an address, a payload length or a scene is tried with
// untrusted values.
#include <cstdint>
#include <string>
#include <string_view>

#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  fastcon_debug_set(0);
  if (size < 2 || size > 64 * 1024) return 0;
  host_fastcon_devcie_info_t row{};
  row.addr = data[0] | (data[1] & 0x03) << 8;  // 0..1023: inside, at and above a byte
  snprintf(row.mac, sizeof row.mac, "a0b1c2d3e405");
  snprintf(row.mid, sizeof row.mid, "%s", data[1] & 0x80 ? "70726" : "70314");
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto views = get_adhesion_json(text);
  if (views.size() > 256) __builtin_trap();
  for (std::string_view v : views) {
    if (v.data() < text.data() || v.data() + v.size() > text.data() + text.size()) __builtin_trap();
    if (v.front() != '{' || v.back() != '}') __builtin_trap();
    fastcon_cmd_to_at(std::string(v).c_str(), &row);
  }
  for (int q = 0; q < 4; ++q) {
    fastcon_msg_t m{};
    if (kavo::fastcon::queue_head(q, &m) && m.atlen > sizeof m.atdata) __builtin_trap();
  }
  // Keep the queues from growing without bound.
  if (kavo::fastcon::queue_count(0) + kavo::fastcon::queue_count(2) > 1000) kavo::fastcon::reset();
  return 0;
}
