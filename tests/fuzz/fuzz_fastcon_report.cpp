// Status reports and panel key presses from the mesh radio: the address and
// the normalised frame of every model, and the key handler, from untrusted
// frames of any length.
#include <cstdint>
#include <cstring>

#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  fastcon_debug_set(0);  // no hex dumps built for a discarded log
  static const char* const kMids[] = {"80401", "80601", "80501", "70711", "80802", "70314", "70701",
                                      "70727", "70704", "80205", "70720", "70723", "99999", ""};
  if (size < 1 || size > 100) return 0;
  const char* mid = kMids[data[0] % (sizeof kMids / sizeof kMids[0])];
  // The frame as a handler gets it: in a cleared 100-byte buffer.
  fastcon_data_buf buf{};
  memcpy(buf.data, data + 1, size - 1);
  int len = int(size - 1);
  kavo::fastcon::MdataReport r;
  if (kavo::fastcon::mdata_parse(buf.data, len, &r)) {
    if (len < 10 || len > 39) __builtin_trap();
    if (r.addr < 0 || r.addr > 511 || (r.wide && r.addr < 256)) __builtin_trap();
  }
  uint8_t out[32];
  int n = kavo::fastcon::mdata_normalise(buf.data, len, mid, out, sizeof out);
  if (n < 0 || n > int(sizeof out) || (n > 0 && memcmp(out, "AT+MDATA", 8) != 0)) __builtin_trap();
  at_scene_msg_recv(buf.data, len);
  // Keep the queue the key handler fills from growing without bound.
  if (kavo::fastcon::queue_count(0) > 1000) kavo::fastcon::reset();
  return 0;
}
