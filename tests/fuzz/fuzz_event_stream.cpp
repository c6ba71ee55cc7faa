// Reassembly of the event broker's unframed stream from arbitrary reads. The
// input is a script of reads: each byte b starts one step,
//   b & 0x80          the wait ends with nothing to read,
//   b & 0x40          a read that fills a whole chunk (the next byte repeated),
//   otherwise         a read of the next (b & 0x3f) + 1 bytes as they are.
// Every byte read comes out once, in order, in non-empty messages.
#include <cstdint>
#include <string>

#include "bus/event_broker.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  kavo::bus::StreamAssembler rx;
  std::string fed, out;
  size_t i = 0;
  while (i < size) {
    uint8_t b = data[i++];
    std::string read;
    if (b & 0x80) {
      // nothing read
    } else if (b & 0x40) {
      read.assign(kavo::bus::kUdsChunk, i < size ? char(data[i++]) : 'x');
    } else {
      size_t n = std::min<size_t>((b & 0x3f) + 1, size - i);
      read.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    }
    fed += read;
    auto msg = rx.feed(read.data(), ssize_t(read.size()));
    if (msg) {
      if (msg->empty() || msg->size() > fed.size() - out.size()) __builtin_trap();
      out += *msg;
      if (fed.compare(0, out.size(), out) != 0) __builtin_trap();
    }
  }
  auto last = rx.feed(nullptr, 0);  // the stream goes quiet
  if (last) out += *last;
  if (out != fed) __builtin_trap();
  return 0;
}
