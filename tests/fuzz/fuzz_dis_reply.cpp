// The distribution server's reply, from a server that may be hostile or
// broken. The first byte picks the form: the raw reply, or the rest sealed as
// its "pack" so the fuzzer reaches the fields inside.
#include <cstdint>
#include <string>

#include "cloud/cloud_mqtt.h"
#include "core/codec.h"
#include "quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_log();
  static const std::string key = "0123456789abcdef";
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply = rest;
  if (data[0] & 1) {
    auto sealed = kavo::codec::packet_encrypt(key, rest);
    if (!sealed) __builtin_trap();
    reply = R"({"t":"dis","pack":")" + *sealed + "\"}";
  }
  kavo::cloud::parse_dis_reply(reply, key);
  return 0;
}
