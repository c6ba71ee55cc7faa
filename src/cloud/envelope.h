#pragma once
// The packet envelope of every request and response on the cloud, LAN and
// BLE links: validation of a received packet and the reply in its member order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "model/registry.h"

namespace kavo::request {

struct Envelope {
  aes_key_t key_type = AES_KEY_TYPE_NONE;  // named by "i"; plain packets have none
  std::string cid;        // sender; the reply's "tcid"
  std::string tcid;
  uint32_t msgId = 0;
  bool has_msgId = false;
  std::string text;       // the Base64 "pack", or the whole plain text
};

// Checks a received packet for the link it came on; nullopt (with its log
// line) for anything malformed, misaddressed or not for the hub.
std::optional<Envelope> parse_envelope(std::string_view data, connect_type_t link, const std::string& home_mac);

struct Reply {
  int rsp_key = 0;
  std::string pack;        // already encrypted
  std::string cid;         // home MAC
  std::string tcid;
  uint32_t msgId = 0;
  std::optional<int> enNet;           // UDP replies to a LAN device
  std::string extras_json;            // MQTT, when a scene tag exists
};

// "t", "i", then "cid", "tcid", "msgId" (BLE: "pIn", "uid"), "pack", "enNet", "extras".
std::string build_reply(const Reply& r, connect_type_t link);

}  // namespace kavo::request
