// The room table: replaced whole by the app, or pushed page by page by the
// mini-app.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/handlers/handlers.h"

using namespace kavo;
using kavo::dispatcher::reply;

namespace kavo::handlers {

namespace {

// Copies the host's room table up to the first entry with an empty name, which marks where the
// used part ends. handle_roomListPush appends its pages to this copy, and the finished copy is
// what gets published.
std::vector<dev_roomlist_t> current_rooms() {
  auto host = product_get_host_list();
  std::vector<dev_roomlist_t> rooms;
  for (auto& r : host.roomlist) {
    if (!r.name[0]) break;
    rooms.push_back(r);
  }
  return rooms;
}

// Builds the JSON array of {id, sId, name} objects that the room events carry.
std::string rooms_text(const std::vector<dev_roomlist_t>& rooms) {
  JsonPtr arr(cJSON_CreateArray());
  for (auto& r : rooms) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", r.id);
    cJSON_AddNumberToObject(o, "sId", r.sId);
    cJSON_AddStringToObject(o, "name", r.name);
    cJSON_AddItemToArray(arr.get(), o);
  }
  return text_of(arr.get());
}

// One room of a list; false for an incomplete entry or one whose name is
// empty once cleaned (an empty name ends the table).
bool room_of(const cJSON* item, bool need_id, dev_roomlist_t* out) {
  // The id is required only when need_id is true; when it is absent it is stored as 0. sId and
  // name are always required.
  cJSON* id = int_in(item, "id", 0, UINT32_MAX);
  cJSON* sid = int_in(item, "sId", 0, UINT32_MAX);
  const char* name = str(item, "name");
  if ((need_id && !id) || !sid || !name) return false;
  // field_text bounds the name to the size of the name field. A name that cleans down to nothing
  // is refused, because an empty name would end the table when current_rooms reads it.
  std::string clean = field_text(name, sizeof out->name);
  if (clean.empty()) return false;
  *out = dev_roomlist_t{};
  out->id = id ? uint32_t(id->valuedouble) : 0;
  out->sId = uint32_t(sid->valuedouble);
  snprintf(out->name, sizeof out->name, "%s", clean.c_str());
  return true;
}

}  // namespace

int handle_upRoomInfo(cJSON* root, request_data_t*, kavo_subdev_list_t*) {
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "roomList");
  if (!cJSON_IsArray(list)) {
    KAVO_LOGW("json_roomlist is null\n\n");
    return -1;
  }
  // An empty roomList is refused like a missing one, and the stored table is left as it was.
  if (cJSON_GetArraySize(list) <= 0) {
    KAVO_LOGW("roomlist_size less than 0\n\n");
    return -1;
  }
  std::vector<dev_roomlist_t> rooms;
  bool whole_home = false;
  int given = 0;
  // Counts skipped entries too, so at most the first KAVO_ROOMS items are looked at. A list with
  // bad entries yields fewer rooms instead of reading further items.
  for (cJSON* item = list->child; item && given < KAVO_ROOMS; item = item->next, ++given) {
    dev_roomlist_t r;
    if (!room_of(item, true, &r)) {
      KAVO_LOGW("json_id or json_sid or json_name  is NULL\n");
      continue;
    }
    // An entry with both ids 0 counts as the whole-home room. If none came and a slot is free, one
    // with ids 0 and a fixed name is appended.
    whole_home |= r.id == 0 && r.sId == 0;
    rooms.push_back(r);
  }
  if (!whole_home && rooms.size() < KAVO_ROOMS) {
    dev_roomlist_t all{};
    snprintf(all.name, sizeof all.name, "%s", "全屋");
    rooms.push_back(all);
  }
  // The stored table is replaced whole, and then its JSON text is posted.
  registry::set_rooms(rooms);
  event_post(KAVO_EVENT_ROOMINFO_HTTP, event_context(rooms_text(rooms)));
  return 0;
}

int handle_roomListPush(cJSON* root, request_data_t* req, kavo_subdev_list_t* dev) {
  // Only the mini-app may push rooms.
  if (!is_miniapp(dev)) {
    KAVO_LOGW("roomListPush from '%s' isn't the miniApp!\n", dev->mac);
    return -1;
  }
  const char* t = str(root, "t");
  if (!t || strcmp(t, "roomListPush") != 0) {
    KAVO_LOGW("this package isn't roomListPush!\n");
    return -1;
  }
  cJSON* i = int_in(root, "i", 0, INT32_MAX);
  cJSON* sum = int_in(root, "sum", 0, INT32_MAX);
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "roomList");
  if (!i || !sum || !cJSON_IsArray(list)) {
    KAVO_LOGW("type illegal!\n");
    return -1;
  }
  // i is the 0-based page index and must be below sum. For example, sum 3 allows pages 0, 1 and 2.
  if (i->valueint >= sum->valueint) {
    KAVO_LOGW("i:%d bigger than sum:%d!\n", i->valueint, sum->valueint);
    return -1;
  }
  // The lock is held for the whole page, so two pages cannot interleave their reads and writes of
  // the table and of rooms_received.
  auto& s = sessions();
  std::lock_guard lk(s.mu);
  // Page 0 restarts the transfer by clearing the table and the counter. A new push therefore
  // replaces one that stopped halfway.
  if (i->valueint == 0) {
    registry::set_rooms({});
    s.rooms_received = 0;
  }
  int num = 0;
  // A page is applied only when its index equals the count already received. After pages 0 and 1
  // the count is 2, so a resent page 1 changes nothing and is answered with num 0.
  if (uint32_t(i->valueint) == s.rooms_received) {
    auto rooms = current_rooms();
    // Appends to the table already stored and stops once it holds KAVO_ROOMS entries. num counts
    // only what this page added.
    for (cJSON* item = list->child; item && rooms.size() < KAVO_ROOMS; item = item->next) {
      dev_roomlist_t r;
      if (!room_of(item, false, &r)) {
        KAVO_LOGW("json_sid or json_name is NULL\n");
        continue;
      }
      rooms.push_back(r);
      ++num;
    }
    registry::set_rooms(rooms);
    ++s.rooms_received;
  } else {
    KAVO_LOGW("room page %d is out of turn, %u expected\n", i->valueint, s.rooms_received);
  }
  JsonPtr j(cJSON_CreateObject());
  // With sum 2, page 0 raises the count to 1, which is below 2, so roomListPushRes is sent. Page 1
  // raises it to 2, so syncRoomListDone is sent, the table is published and the count returns to
  // 0.
  if (s.rooms_received < uint32_t(sum->valueint)) {
    cJSON_AddStringToObject(j.get(), "t", "roomListPushRes");
    cJSON_AddNumberToObject(j.get(), "i", i->valueint);
    cJSON_AddNumberToObject(j.get(), "num", num);
    cJSON_AddNumberToObject(j.get(), "sum", sum->valueint);
  } else {
    cJSON_AddStringToObject(j.get(), "t", "syncRoomListDone");
    cJSON_AddNumberToObject(j.get(), "sum", sum->valueint);
    cJSON_AddStringToObject(j.get(), "mac", product_get_host_mac_str().c_str());
    event_post(KAVO_EVENT_ROOMLIST_PUBLISH, event_context(rooms_text(current_rooms())));
    s.rooms_received = 0;
  }
  reply(req, text_of(j.get()), AES_KEY_TYPE_RANDOM);
  return 0;
}

}  // namespace kavo::handlers
