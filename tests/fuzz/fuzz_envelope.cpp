// Validation of request envelopes from untrusted bytes, on every link kind.
#include <cstdint>
#include <string>

#include "cloud/envelope.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto link : {SOCKET_CONNECT_TYPE_UDP, SOCKET_CONNECT_TYPE_MQTT, SOCKET_CONNECT_TYPE_BLE}) {
    auto e = kavo::request::parse_envelope(text, link, "a1b2c3d4e5f6");
    if (e && e->text.empty()) __builtin_trap();
  }
  return 0;
}
