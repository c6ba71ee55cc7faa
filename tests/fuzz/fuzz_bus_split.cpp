// Splitting glued bus envelopes from untrusted MQTT payloads, then opening
// each as the receive worker does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/receiver.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  // Exactly the input's bytes, no terminator to lean on.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pieces = kavo::bus::split_glued(text);
  if (pieces.size() > kavo::bus::kGluedObjectsMax) abort();
  const char* prev_end = text.data();
  for (auto p : pieces) {
    if (p.size() < 2 || p.front() != '{' || p.back() != '}') abort();
    if (p.data() < prev_end || p.data() + p.size() > text.data() + text.size()) abort();
    long depth = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      depth += p[i] == '{' ? 1 : p[i] == '}' ? -1 : 0;
      if (depth <= 0 && i + 1 < p.size()) abort();  // the object ends at its balancing brace
    }
    if (depth != 0) abort();
    prev_end = p.data() + p.size();
  }
  // The whole road of one message: split, parse, key choice, decrypt.
  std::string topic = size && data[0] % 2 ? "/jsonRequest/x/y" : "/jsonStatus/x/y";
  kavo::bus::handle_message(topic, text);
  return 0;
}
