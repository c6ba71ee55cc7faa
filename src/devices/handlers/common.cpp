// Helpers the handlers share: value checks and the mini-app's answers.
#include <cmath>
#include <cstring>

#include "core/events.h"
#include "core/log.h"
#include "devices/handlers/handlers.h"
#include "platform/immortal.h"

using namespace kavo;
using kavo::dispatcher::hooks;
using kavo::dispatcher::reply;

namespace kavo::handlers {

// Bounds are inclusive. With lo 0 and hi 5, a value of 3.0 passes, while 3.5 (fractional), 7 (out
// of range) and NaN or infinity are rejected.
cJSON* int_in(const cJSON* root, const char* key, double lo, double hi) {
  cJSON* n = num(root, key);
  if (!n || !std::isfinite(n->valuedouble) || n->valuedouble != std::floor(n->valuedouble) || n->valuedouble < lo ||
      n->valuedouble > hi)
    return nullptr;
  return n;
}

bool device_id_ok(const char* id) {
  if (!id) return false;
  // Scanning at most 17 bytes is enough to tell that an id is over 16 characters without reading
  // further.
  size_t n = strnlen(id, 17);
  if (n == 0 || n > 16) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

std::string field_text(const char* s, size_t size) {
  std::string out;
  if (!s || size == 0) return out;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    out += char(c);
  }
  // Characters are dropped before the cut, and bytes at or above 0x80 are kept. With size 4, "abé"
  // is a, b, 0xC3, 0xA9; the cut at 3 lands on the continuation byte 0xA9, backs up to 2 and
  // leaves "ab".
  if (out.size() > size - 1) {
    size_t cut = size - 1;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void not_built(const char* what) { KAVO_LOGI("%s is not built yet\n", what); }

void miniapp_answer(request_data_t* req, const kavo_subdev_list_t* dev, const std::string& text) {
  // With the hook present, the resend goes to the stored record when there is one, and no direct
  // reply is set on the request.
  if (auto h = hooks(); h.miniapp_retry_send) {
    auto stored = registry::get(dev->mac);
    h.miniapp_retry_send(stored ? *stored : *dev, text);
    return;
  }
  not_built("mini-app resend");
  reply(req, text, AES_KEY_TYPE_RANDOM);
}

bool miniapp_push(const std::string& text) {
  // Returns false when there is no "miniApp" record. With the hook present it returns true once
  // the text is handed over.
  auto target = registry::get("miniApp");
  if (!target) {
    KAVO_LOGW("miniApp device is not exist!\n");
    return false;
  }
  auto h = hooks();
  if (!h.miniapp_retry_send) {
    // Sent once, without resends: the text becomes the mini-app record's
    // pending answer and goes out as "miniAppRes".
    not_built("mini-app resend");
    registry::update("miniApp", [&](kavo_subdev_list_t& d) { d.data = text; });
    auto stored = registry::get("miniApp");
    // The record is read again so the event carries the one holding the new data. The result is
    // true only if event_post returns 0.
    return stored && event_post(KAVO_EVENT_MINIAPP_RES, event_context(stored)) == 0;
  }
  h.miniapp_retry_send(*target, text);
  return true;
}

Sessions& sessions() {
  // A single instance is shared by all handlers and created on first use.
  static platform::Immortal<Sessions> s;
  return s.get();
}

void reset_state() {
  // Both fields are cleared under the sessions mutex that guards them.
  std::lock_guard lk(sessions().mu);
  sessions().rooms_received = 0;
  sessions().updown_request.clear();
}

}  // namespace kavo::handlers
