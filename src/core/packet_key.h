#pragma once
// Which key a packet's "i" names. Shared by every layer that opens packets
// (request envelope, status bridge, simulators), so they cannot disagree.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>

#include "core/codec.h"

namespace kavo::codec {

// Exactly 0 names the peer's key and exactly 2 plain text; anything else
// (absent, not a number, fractional, negative, out of range) is the factory
// default key, so no value can lift a packet above the default level.
inline aes_key_t packet_key_type(const cJSON* i) {
  if (!cJSON_IsNumber(i) || !std::isfinite(i->valuedouble)) return AES_KEY_TYPE_DEFAULT;
  if (i->valuedouble == 0) return AES_KEY_TYPE_RANDOM;
  if (i->valuedouble == 2) return AES_KEY_TYPE_NONE;
  return AES_KEY_TYPE_DEFAULT;
}

// A JSON number that is a whole value in 0..UINT32_MAX (message ids).
inline bool json_uint32(const cJSON* n, uint32_t* out) {
  if (!cJSON_IsNumber(n)) return false;
  double v = n->valuedouble;
  if (!std::isfinite(v) || v < 0 || v > 4294967295.0 || std::floor(v) != v) return false;
  if (out) *out = uint32_t(v);
  return true;
}

}  // namespace kavo::codec
