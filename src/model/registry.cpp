/*
 * Keeps the host record and a fixed array of sub-device slots in one never-destroyed State under
 * one mutex. It also keeps a map from identifier to slot and a map from a 12-character head to the
 * 14-character identifiers that begin with it. Records are shared and edited by copy: a change
 * copies the record, edits the copy and stores it through place, so readers holding an old pointer
 * keep the old version. Slots 0..devCnt-1 are packed: adds append (a mini-app device stays last)
 * and deletes fill the hole from the end. Listeners are called after the lock is released.
 */
#include "model/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "model/mid_config.h"
#include "platform/immortal.h"

using kavo::registry::Publisher;

namespace kavo::registry {
namespace {

// host.subList always has KAVO_SUBDEV_SLOTS entries, null from devCnt on; pub_mu guards only pub,
// so the publisher can be read without mu.
struct State {
  std::mutex mu;
  kavo_host_info_t host{};
  // mac -> slot, and the 12-character head of 14-character identifiers -> those identifiers
  std::unordered_map<std::string, size_t> index;
  std::unordered_map<std::string, std::vector<std::string>> heads;
  std::mutex pub_mu;
  Publisher pub;
  // Short ids start at 2; assign_macId also treats 0 and 1 as taken, and reset restores 2.
  std::atomic<int> next_macid{2};
  State() { host.subList.assign(KAVO_SUBDEV_SLOTS, nullptr); }
};

State& S() {
  // Never destroyed: exit() may come from any thread while the services run.
  static platform::Immortal<State> s;
  return s.get();
}

template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  // snprintf truncates to N - 1 characters and always terminates; a null source stores "".
  snprintf(dst, N, "%s", src ? src : "");
}

Publisher publisher() {
  std::lock_guard lk(S().pub_mu);
  // Returned by value so listeners can be called after pub_mu is released.
  return S().pub;
}

// Slot bookkeeping: every write of a slot keeps the indices right.
void place(State& s, size_t i, subdev_ref rec) {
  // Only the slot map is written; heads changes just when a record enters or leaves, through
  // index_add_head and index_drop.
  s.index[rec->mac] = i;
  s.host.subList[i] = std::move(rec);
}

void index_add_head(State& s, const char* mac) {
  // Only 14-character identifiers are filed, under their first 12: "AABBCCDDEEFF01" under
  // "AABBCCDDEEFF".
  if (strlen(mac) == 14) s.heads[std::string(mac, 12)].push_back(mac);
}

void index_drop(State& s, const char* mac) {
  s.index.erase(mac);
  if (strlen(mac) != 14) return;
  auto it = s.heads.find(std::string(mac, 12));
  if (it == s.heads.end()) return;
  std::erase(it->second, std::string(mac));
  if (it->second.empty()) s.heads.erase(it);
}

// The first slot holding this identifier, or, for 12 characters, a
// 14-character identifier that begins with it. -1 when absent.
long find_locked(State& s, const char* mac) {
  long best = -1;
  // An exact match comes first; a 12-character query then takes the lowest slot among longer
  // identifiers with that head. Exact at slot 5 and "...01" at slot 2 gives 2. at() needs every
  // heads entry to be in index.
  if (auto it = s.index.find(mac); it != s.index.end()) best = long(it->second);
  if (strlen(mac) == 12) {
    if (auto h = s.heads.find(mac); h != s.heads.end())
      for (auto& full : h->second) {
        long i = long(s.index.at(full));
        if (best < 0 || i < best) best = i;
      }
  }
  return best;
}

// Exact only, so a 12-character identifier never matches a longer one; add and delete use this.
long find_exact_locked(State& s, const char* mac) {
  auto it = s.index.find(mac);
  return it == s.index.end() ? -1 : long(it->second);
}

void count_family(kavo_host_info_t& h, dev_type_t t, int delta) {
  // A decrement at zero stays zero instead of wrapping; localCnt is only ever raised, on adds of
  // CAN, 485 and MJGATEWAY devices.
  auto bump = [delta](uint32_t& c) { c = (delta < 0 && c == 0) ? 0 : c + uint32_t(delta); };
  switch (t) {
    case DEV_TYPE_CAN: bump(h.canCnt); if (delta > 0) bump(h.localCnt); break;
    case DEV_TYPE_485:
    case DEV_TYPE_MJGATEWAY: bump(h.d485Cnt); if (delta > 0) bump(h.localCnt); break;
    case DEV_TYPE_FASTCON: bump(h.fastconCnt); break;
    case DEV_TYPE_CENTCTRL: bump(h.centctrlCnt); break;
    default: break;
  }
}

bool is_line(dev_type_t t) { return t == DEV_TYPE_CAN || t == DEV_TYPE_485; }

// Group membership for the device-list pages: group 0 is every device.
bool in_group(const kavo_subdev_list_t& d, int type) {
  // product_dev_type_isPaired returns 0 on a match.
  return type == 0 || product_dev_type_isPaired(d.dev_type, type, d.mid) == 0;
}

cJSON* devinfo_object(const char* mac, int macId, const char* name, uint32_t roomId, const char* mid,
                      const char* hid, const char* key, const char* ver, const char* vender) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "mac", mac);
  cJSON_AddNumberToObject(o, "macId", macId);
  cJSON_AddStringToObject(o, "name", name);
  cJSON_AddNumberToObject(o, "roomId", roomId);
  cJSON_AddStringToObject(o, "mid", mid);
  cJSON_AddStringToObject(o, "hid", hid);
  cJSON_AddStringToObject(o, "key", key);
  cJSON_AddStringToObject(o, "ver", ver);
  cJSON_AddStringToObject(o, "vender", vender);
  return o;
}

kavo_subdev_info_list_t* family_list(int type) {
  auto& h = S().host;
  if (type == DEV_TYPE_CAN) return h.list_can_linking;
  if (type == DEV_TYPE_485 || type == DEV_TYPE_MJGATEWAY) return h.list_485_linking;
  return nullptr;
}

}  // namespace

Publisher current_publisher() { return publisher(); }

void set_publisher(Publisher p) {
  std::lock_guard lk(S().pub_mu);
  S().pub = std::move(p);
}

// fn runs under mu on a copy: std::mutex is not recursive, so fn must not call back into the
// registry, and a rejected edit leaves the stored record untouched.
bool update(const char* mac, const std::function<void(kavo_subdev_list_t&)>& fn) {
  if (!mac) return false;
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = find_locked(s, mac);
  if (i < 0) return false;
  auto copy = std::make_shared<kavo_subdev_list_t>(*s.host.subList[size_t(i)]);
  fn(*copy);
  if (strcmp(copy->mac, s.host.subList[size_t(i)]->mac) != 0) {
    // The identifier is the index key: keep it.
    KAVO_LOGW("'%s' identifier cannot change in place\n", s.host.subList[size_t(i)]->mac);
    return false;
  }
  place(s, size_t(i), std::move(copy));
  return true;
}

subdev_ref get(const char* mac) {
  if (!mac) return nullptr;
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = find_locked(s, mac);
  // A 12-character query may return a 14-character device.
  return i < 0 ? nullptr : s.host.subList[size_t(i)];
}

std::optional<kavo_subdev_list_t> copy_of(const char* mac) {
  if (!mac) return std::nullopt;
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = find_locked(s, mac);
  if (i < 0) return std::nullopt;
  // The value copy is made under the lock, so it never mixes two versions.
  return *s.host.subList[size_t(i)];
}

bool update_child(const char* mac, const char* submac, const std::function<void(kavo_subdev_list_t&)>& fn) {
  if (!mac || !submac) return false;
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = find_locked(s, mac);
  if (i < 0) return false;
  // Both parent and child are copied; the parent copy shares its other children with the old
  // parent.
  auto parent = std::make_shared<kavo_subdev_list_t>(*s.host.subList[size_t(i)]);
  for (auto& c : parent->sub_subdev_list) {
    if (!c || strcmp(c->mac, submac) != 0) continue;
    auto child = std::make_shared<kavo_subdev_list_t>(*c);
    fn(*child);
    // A changed child identifier writes nothing and returns false.
    if (strcmp(child->mac, submac) != 0) return false;
    c = std::move(child);
    place(s, size_t(i), std::move(parent));
    return true;
  }
  return false;
}

void set_sync_persistent(dev_type_t type) {
  std::lock_guard lk(S().mu);
  S().host.t_syncPersistent = type;
}

void set_minipro_counts(uint32_t announced, uint32_t received) {
  std::lock_guard lk(S().mu);
  S().host.miniproCnt = announced;
  S().host.miniprocurCnt = received;
}

void set_rooms(const std::vector<dev_roomlist_t>& rooms) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // Rooms past KAVO_ROOMS are dropped, and the rest is zeroed so an empty name marks the end of
  // the list.
  memset(s.host.roomlist, 0, sizeof s.host.roomlist);
  for (size_t i = 0; i < rooms.size() && i < KAVO_ROOMS; ++i) s.host.roomlist[i] = rooms[i];
}

void set_host_fields(const char* mac, const char* mid, const char* ip, const char* hid, uint32_t homeId) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  copy_text(s.host.mac, mac);
  copy_text(s.host.mid, mid);
  copy_text(s.host.ip, ip);
  copy_text(s.host.hid, hid);
  s.host.homeId = homeId;
}

void host_init(const char* gnetkey) {
  // Called before mu is taken because it takes mu itself.
  product_set_host_info_gnetkey(gnetkey);
  auto& h = S().host;
  std::lock_guard lk(S().mu);
  // Lists are created only when absent, holding 100, 200 and 300 entries; a repeated call keeps
  // the existing lists.
  if (!h.list_can_linking && product_subdev_info_list_init(&h.list_can_linking, 100) != 0)
    KAVO_LOGI("can linking list init failed\n");
  if (!h.list_485_linking && product_subdev_info_list_init(&h.list_485_linking, 200) != 0)
    KAVO_LOGI("485 linking list init failed\n");
  if (!h.subLinkingList && product_subdev_info_list_init(&h.subLinkingList, 300) != 0)
    KAVO_LOGI("sub linking list init failed\n");
}

void reset() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  product_subdev_info_list_free(s.host.list_can_linking);
  product_subdev_info_list_free(s.host.list_485_linking);
  product_subdev_info_list_free(s.host.subLinkingList);
  // The host, both index maps and the id counter are reset; the publisher is kept.
  s.host = kavo_host_info_t{};
  s.host.subList.assign(KAVO_SUBDEV_SLOTS, nullptr);
  s.index.clear();
  s.heads.clear();
  s.next_macid = 2;
}

}  // namespace kavo::registry

using namespace kavo;
using registry::S;

// ---- host and rooms ----

kavo_host_info_t product_get_host_list(void) {
  std::lock_guard lk(S().mu);
  // The copy of the host shares its subList pointers with the registry.
  return S().host;
}

uint32_t product_get_host_subdev_count(void) {
  std::lock_guard lk(S().mu);
  return S().host.devCnt;
}

int product_set_host_info_gnetkey(const char* gnetkey) {
  if (!gnetkey) return -1;
  // A key over 8 characters is refused; shorter ones are stored whole.
  if (strlen(gnetkey) > 8) {
    KAVO_LOGW("setting gnetkey is too biggrt\n");
    return -1;
  }
  std::lock_guard lk(S().mu);
  registry::copy_text(S().host.Gnetkey, gnetkey);
  return 0;
}

uint32_t product_get_roomId_form_rooomlist(uint8_t sId) {
  std::lock_guard lk(S().mu);
  // Rooms are scanned in order up to the first empty name; uint32_t(-1) means not found.
  for (auto& r : S().host.roomlist) {
    if (!r.name[0]) {
      KAVO_LOGW("'%d' sId is vaild!\n", sId);
      return uint32_t(-1);
    }
    if (r.sId == sId) return r.id;
  }
  return uint32_t(-1);
}

// ---- sub-device list ----

namespace {

subdev_ref add_subdev(const kavo_subdev_list_t* subdev, bool* added) {
  if (!subdev) return nullptr;
  // The host's own identifier is never added as a sub-device.
  if (std::string(subdev->mac) == product_get_host_mac_str()) {
    KAVO_LOGW("'%s' is host,so it doesn't need to add to subdev!\n", subdev->mac);
    return nullptr;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto& h = s.host;
  // An exact lookup: a 12-character identifier becomes a separate device from a 14-character one
  // with the same head.
  long found = registry::find_exact_locked(s, subdev->mac);
  if (found >= 0) {
    KAVO_LOGW("'%s' dev is already exists in subList!\n", subdev->mac);
    auto updated = std::make_shared<kavo_subdev_list_t>(*h.subList[size_t(found)]);
    kavo_subdev_list_t& d = *updated;
    // A named registration overwrites these fields, hb_ticks only when nonzero and devExt only
    // when nonempty and different. An unnamed one refreshes only hid and scene for non-line types,
    // and a fixed hid for CAN and 485.
    if (subdev->name[0]) {
      KAVO_LOGI("miniApp register.\n");
      memcpy(d.mid, subdev->mid, sizeof d.mid);
      d.macId = subdev->macId;
      d.MidType = subdev->MidType;
      d.roomId = subdev->roomId;
      d.lock = subdev->lock;
      d.scene = subdev->scene;
      d.msgId = subdev->msgId;
      memcpy(d.hid, subdev->hid, sizeof d.hid);
      memcpy(d.ver, subdev->ver, sizeof d.ver);
      memcpy(d.vender, subdev->vender, sizeof d.vender);
      memcpy(d.key, subdev->key, sizeof d.key);
      memcpy(d.name, subdev->name, sizeof d.name);
      memcpy(d.noteName, subdev->noteName, sizeof d.noteName);
      d.f_register = subdev->f_register;
      if (subdev->hb_ticks) d.hb_ticks = subdev->hb_ticks;
      if (!subdev->devExt.empty() && subdev->devExt != d.devExt) d.devExt = subdev->devExt;
    } else if (!registry::is_line(d.dev_type)) {
      memcpy(d.hid, subdev->hid, sizeof d.hid);
      d.scene = subdev->scene;
    } else if (strcmp(d.hid, "517204093318+QRM52K7V1.108.img") != 0) {
      registry::copy_text(d.hid, "517204093318+QRM52K7V1.108.img");
    }
    // added stays false for an existing device, so no device_added is published.
    registry::place(s, size_t(found), updated);
    return updated;
  }
  // The log prints KAVO_SUBDEV_SLOTS, while the limit checked is KAVO_SUBDEV_MAX.
  if (h.devCnt >= KAVO_SUBDEV_MAX) {
    KAVO_LOGW("the devices number is %d,the devices list is full,add failed\n", KAVO_SUBDEV_SLOTS);
    return nullptr;
  }
  KAVO_LOGI("add host_info.devCnt -> %d; %s\n", h.devCnt, subdev->mac);
  auto rec = std::make_shared<kavo_subdev_list_t>(*subdev);
  rec->data = std::string();
  // With a mini-app device present, it moves up one slot and the new device takes its place:
  // devCnt 3 with the mini-app at 2 moves it to 3 and puts the new one at 2.
  if (h.minipro == 1 && h.devCnt > 0) {
    // The mini-app device stays last.
    subdev_ref last = h.subList[h.devCnt - 1];
    KAVO_LOGI("the last device mac is %s in the subdev list\n", last->mac);
    registry::place(s, h.devCnt, last);
    registry::place(s, h.devCnt - 1, rec);
  } else {
    registry::place(s, h.devCnt, rec);
  }
  registry::index_add_head(s, rec->mac);
  registry::count_family(h, rec->dev_type, +1);
  if (rec->dev_type == DEV_TYPE_MINIPRO) h.minipro = 1;
  h.devCnt++;
  *added = true;
  return rec;
}

}  // namespace

subdev_ref product_add_subdev_to_host(const kavo_subdev_list_t* subdev) {
  bool added = false;
  subdev_ref rec = add_subdev(subdev, &added);
  // Told outside the lock: the listener may read the registry.
  if (added)
    if (auto pub = registry::publisher(); pub.device_added) pub.device_added(*rec);
  return rec;
}

subdev_ref product_get_subdev_form_host(const char* mac) {
  if (!mac) {
    KAVO_LOGW("mac is NULL!\n");
    return nullptr;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = registry::find_locked(s, mac);
  if (i < 0) {
    KAVO_LOGW("'%s' does not exist in the list!\n", mac);
    return nullptr;
  }
  return s.host.subList[size_t(i)];
}

int product_get_roomIddev_form_host(int start_index, uint32_t roomId, kavo_subdev_list_t* output) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // roomId 0 is rejected, and output may be null; the returned slot plus one continues the search.
  if (start_index < 0 || uint32_t(start_index) >= s.host.devCnt || roomId == 0) {
    KAVO_LOGW("start_index or roomId is too big or output is NULL!\n");
    return -1;
  }
  for (uint32_t i = uint32_t(start_index); i < s.host.devCnt; ++i) {
    if (s.host.subList[i]->roomId != roomId) continue;
    if (output) *output = *s.host.subList[i];
    return int(i);
  }
  KAVO_LOGW("roomId %d does not exist in the list!\n", roomId);
  return -1;
}

subdev_ref product_get_indexdev_form_host(uint8_t index) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // index is a uint8_t, so only the first 256 slots can be reached.
  if (index >= s.host.devCnt) {
    KAVO_LOGW("roomId is too big!\n");
    return nullptr;
  }
  if (!s.host.subList[index]) {
    KAVO_LOGW("index '%d' does not exist in the list!\n", index);
    return nullptr;
  }
  return s.host.subList[index];
}

subdev_ref product_get_dev_by_type(int* p_start, dev_type_t type) {
  if (!p_start) return nullptr;
  auto& s = S();
  std::lock_guard lk(s.mu);
  for (uint32_t i = uint32_t(std::max(*p_start, 0)); i < s.host.devCnt; ++i) {
    if (s.host.subList[i]->dev_type != type) continue;
    *p_start = int(i) + 1;
    return s.host.subList[i];
  }
  *p_start = int(s.host.devCnt);
  return nullptr;
}

int product_delete_subdev_form_host(const char* mac) {
  if (!mac) return -1;
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto& h = s.host;
  // An exact lookup, so a 12-character identifier never removes a 14-character device.
  long found = registry::find_exact_locked(s, mac);
  if (found < 0) return -1;
  subdev_ref gone = h.subList[size_t(found)];
  registry::count_family(h, gone->dev_type, -1);
  registry::index_drop(s, gone->mac);
  uint32_t last = h.devCnt - 1;
  // True when the mini-app device sits last and is not the device being removed.
  bool mini_last = h.minipro == 1 && h.subList[last]->dev_type == DEV_TYPE_MINIPRO && uint32_t(found) != last;
  if (gone->dev_type == DEV_TYPE_MINIPRO) h.minipro = 0;
  // devCnt 5 with the mini-app at 4, removing slot 1: slot 3 moves to 1 and the mini-app to 3.
  // Removing slot 3 instead falls through to the plain move of slot 4 into 3.
  if (mini_last && uint32_t(found) != last - 1) {
    // Fill the hole from before the mini-app device, which then moves down one.
    registry::place(s, size_t(found), h.subList[last - 1]);
    registry::place(s, last - 1, h.subList[last]);
  } else if (uint32_t(found) != last) {
    registry::place(s, size_t(found), h.subList[last]);
  }
  // The moved records were re-indexed by place; only the old last slot is cleared.
  h.subList[last] = nullptr;
  h.devCnt--;
  return 0;
}

int product_get_subdev_type(kavo_subdev_list_t* subdev) {
  if (!subdev) return -1;
  std::string m = subdev->mid;
  auto starts = [&](const char* p) { return m.rfind(p, 0) == 0; };
  dev_type_t t;
  // Checked in order, so exceptions come before prefixes: "807001" starts with "80" but becomes
  // UDP, and "70314" is FASTCON.
  if (m == "70205")
    t = DEV_TYPE_MINIPRO;
  else if (m == "70601")
    t = DEV_TYPE_CENTCTRL;
  else if (m == "80405")
    t = DEV_TYPE_PWRGATEWAY;
  else if (m == "809031" || m == "6400")
    t = DEV_TYPE_485;
  else if (m == "70314" || (starts("80") && m != "807001"))
    t = DEV_TYPE_FASTCON;
  else if (starts("82") || starts("28") || m == "807001")
    t = DEV_TYPE_UDP;
  else if (starts("60") || m == "6200" || m == "6301")
    t = DEV_TYPE_CAN;
  else
    t = DEV_TYPE_NONE;
  subdev->dev_type = t;
  return 0;
}

namespace {
// type_value of a model: the value, or -1 when it cannot be had (logged).
int config_type_value(const char* mid, bool* absent) {
  *absent = false;
  auto tree = get_mid_config_json();
  if (!tree) return -1;
  // absent is set only when the model key is missing; a bad or missing type_value, or one outside
  // 0..14, reports -1 with absent false.
  if (!mid || !*mid) {
    KAVO_LOGW("%s device mid is null\n", mid ? mid : "");
    return -1;
  }
  cJSON* model = cJSON_GetObjectItemCaseSensitive(tree.get(), mid);
  if (!model) {
    KAVO_LOGW("mid %s isn't existed in mid config\n", mid);
    *absent = true;
    return -1;
  }
  cJSON* v = cJSON_GetObjectItemCaseSensitive(model, "type_value");
  if (!v) {
    KAVO_LOGW("mid %s haven't type value\n", mid);
    return -1;
  }
  if (!cJSON_IsNumber(v)) {
    KAVO_LOGW("Is't number type\n");
    return -1;
  }
  if (v->valueint < 0 || v->valueint > 14) {
    KAVO_LOGW("type value is illegal:%d\n", v->valueint);
    return -1;
  }
  return v->valueint;
}
}  // namespace

int product_subdev_type_adapter(kavo_subdev_list_t* subdev) {
  if (!subdev || !get_mid_config_json()) return -1;
  bool absent;
  int t = config_type_value(subdev->mid, &absent);
  if (t >= 0) {
    subdev->dev_type = dev_type_t(t);
    KAVO_LOGI("mid %s is adpted to type %d\n", subdev->mid, t);
    return 0;
  }
  // Only a model missing from the configuration falls back to the summary linking list's entry
  // type.
  if (!absent) return -1;
  auto entry = product_linkinglist_dev_get(subdev->mac, 0, 1);
  if (!entry || entry->dev_type == DEV_TYPE_NONE) {
    KAVO_LOGW("type error!\n");
    return -1;
  }
  subdev->dev_type = entry->dev_type;
  return 0;
}

int product_get_subdev_type_by_config(const char* mid) {
  bool absent;
  int t = config_type_value(mid, &absent);
  // Any failure gives 0.
  return t < 0 ? 0 : t;
}

dev_class_t get_dev_class_type_by_mid(const char* mid) {
  if (!mid) {
    KAVO_LOGW("mid invalid\n");
    return DEV_CLASS_TYPE_NONE;
  }
  auto tree = get_mid_config_json();
  cJSON* model = tree ? cJSON_GetObjectItemCaseSensitive(tree.get(), mid) : nullptr;
  if (!model) {
    KAVO_LOGW("mid unpair!\n");
    return DEV_CLASS_TYPE_NONE;
  }
  cJSON* v = cJSON_GetObjectItemCaseSensitive(model, "class_value");
  if (!cJSON_IsNumber(v)) {
    KAVO_LOGW("get class_value failed!\n");
    return DEV_CLASS_TYPE_NONE;
  }
  // class_value is used as is, with no range check.
  return dev_class_t(v->valueint);
}

const char* product_get_subdev_type_str(int type) {
  static const char* names[] = {"NONE", "CAN", "485", "UDP", "FASTCON", "MINIPRO",
                                "CENTCTRL", "HOST", "PWRGATEWAY", "GATEWAY", "BLE", "WIFI"};
  // Indexed by type value; anything outside 0..11 gives "NONE".
  return type >= 0 && type <= 11 ? names[type] : "NONE";
}

namespace {
int max_id_of(dev_type_t t) {
  std::lock_guard lk(S().mu);
  int best = 0;
  for (uint32_t i = 0; i < S().host.devCnt; ++i)
    if (S().host.subList[i]->dev_type == t) best = std::max(best, int(S().host.subList[i]->macId));
  return best;
}
}  // namespace

int product_get_fastcon_max_Id(void) { return max_id_of(DEV_TYPE_FASTCON); }
int product_get_udpDev_max_Id(void) { return max_id_of(DEV_TYPE_UDP); }

cJSON* product_get_fastcon_Id_List(void) {
  cJSON* a = cJSON_CreateArray();
  // The first element is always the Gnet id, taken before the lock, followed by FASTCON and
  // CENTCTRL ids.
  cJSON_AddItemToArray(a, cJSON_CreateNumber(product_get_GnetID()));
  std::lock_guard lk(S().mu);
  for (uint32_t i = 0; i < S().host.devCnt; ++i) {
    auto& d = *S().host.subList[i];
    if (d.dev_type == DEV_TYPE_FASTCON || d.dev_type == DEV_TYPE_CENTCTRL)
      cJSON_AddItemToArray(a, cJSON_CreateNumber(d.macId));
  }
  return a;
}

cJSON* product_get_BLE_Id_List(void) {
  cJSON* a = cJSON_CreateArray();
  std::lock_guard lk(S().mu);
  for (uint32_t i = 0; i < S().host.devCnt; ++i) {
    auto& d = *S().host.subList[i];
    if (d.dev_type == DEV_TYPE_UDP && d.macId != 0) cJSON_AddItemToArray(a, cJSON_CreateNumber(d.macId));
  }
  return a;
}

int product_subDevList_devType_count(const std::vector<subdev_ref>& list, int size, int type) {
  int n = 0;
  // At most size entries are counted; null slots are skipped.
  for (int i = 0; i < size && size_t(i) < list.size(); ++i)
    if (list[size_t(i)] && registry::in_group(*list[size_t(i)], type)) ++n;
  return n;
}

cJSON* product_devList_subdev_jsonArry_get(const kavo_host_info_t* host, int start, int max, int type) {
  if (!host) return nullptr;
  // start counts matching devices. Because slots are packed, the walk stops at the first null. The
  // host is a caller's copy, read without the lock.
  int count = product_subDevList_devType_count(host->subList, KAVO_SUBDEV_SLOTS, type);
  if (start >= count) {
    KAVO_LOGI("get done!\n");
    return nullptr;
  }
  cJSON* a = cJSON_CreateArray();
  int skipped = 0, added = 0;
  for (auto& d : host->subList) {
    if (!d || added >= max) break;
    if (!registry::in_group(*d, type)) continue;
    if (skipped++ < start) continue;
    cJSON_AddItemToArray(a, registry::devinfo_object(d->mac, d->macId, d->name, d->roomId, d->mid, d->hid, d->key,
                                                     d->ver, d->vender));
    ++added;
  }
  return a;
}

cJSON* product_devList_info_jsonArry_get(kavo_subdev_info_list_t* list, int start, int max, int type) {
  if (!list) return nullptr;
  std::lock_guard lk(list->lock);
  // Here start is a list index, not a count of matches as in the function above.
  if (start < 0 || uint32_t(start) >= list->subdev_count) return nullptr;
  cJSON* a = cJSON_CreateArray();
  int added = 0;
  for (uint32_t i = uint32_t(start); i < list->subdev_count && added < max; ++i) {
    auto& e = *list->subdev_info[i];
    // Type 0 matches any CAN or 485 entry; other types need an exact match.
    bool match = type == 0 ? registry::is_line(e.dev_type) : int(e.dev_type) == type;
    if (!match) continue;
    cJSON_AddItemToArray(a, registry::devinfo_object(e.mac, e.macId, e.name, e.roomId, e.mid, e.hid, e.key, e.ver,
                                                     e.vender));
    ++added;
  }
  return a;
}

int product_dev_type_isPaired(int src, int pair, const char* ctx) {
  // Returns 0 when src belongs to pair: exact for 1..14, a set for the two UDP groups, and FASTCON
  // with ctx "80501" for curtainers.
  if (src > 70 || pair > 70) {
    KAVO_LOGW("parameters illegal: %d %d\n", src, pair);
    return -1;
  }
  bool ok = false;
  if (pair == 0)
    ok = src == DEV_TYPE_CAN || src == DEV_TYPE_485;
  else if (pair >= 1 && pair <= 14)
    ok = src == pair;
  else if (pair == DEV_TYPE_GROUP_UDP_CENTCTRL)
    ok = src == DEV_TYPE_UDP || src == DEV_TYPE_CENTCTRL;
  else if (pair == DEV_TYPE_GROUP_UDP_CENTCTRL_GW)
    ok = src == DEV_TYPE_UDP || src == DEV_TYPE_CENTCTRL || src == DEV_TYPE_GATEWAY;
  else if (pair == DEV_TYPE_CURTAINER)
    ok = src == DEV_TYPE_FASTCON && ctx && strcmp(ctx, "80501") == 0;
  return ok ? 0 : -1;
}

// ---- sub-sub devices ----

subdev_ref product_add_subsubdev_to_host(const kavo_subdev_list_t* subdev, const kavo_subdev_list_t* subsubdev) {
  if (!subdev || !subsubdev) return nullptr;
  auto& s = S();
  subdev_ref child;
  kavo_subdev_list_t parent_copy, child_copy;
  {
    std::lock_guard lk(s.mu);
    long i = registry::find_locked(s, subdev->mac);
    if (i < 0) {
      KAVO_LOGW("the host subdev list haven't this subdev\n");
      return nullptr;
    }
    auto updated = std::make_shared<kavo_subdev_list_t>(*s.host.subList[size_t(i)]);
    auto& parent = *updated;
    int free_slot = -1;
    // Every slot is scanned: an existing child is returned as it is, without publishing, and the
    // first free slot is remembered.
    for (int k = 0; k < KAVO_SUBSUB_MAX; ++k) {
      auto& c = parent.sub_subdev_list[size_t(k)];
      if (c && strcmp(c->mac, subsubdev->mac) == 0) {
        KAVO_LOGI("the sub_sub device is exitst\n");
        return c;
      }
      if (!c && free_slot < 0) free_slot = k;
    }
    if (free_slot < 0) {
      KAVO_LOGI("The sub_sub device nodes have reached the maximum of %d.\n", KAVO_SUBSUB_MAX);
      return nullptr;
    }
    // The child starts with no data, a fresh event list and no children of its own.
    auto made = std::make_shared<kavo_subdev_list_t>(*subsubdev);
    made->data = std::string();
    made->event_list.emplace();
    made->sub_subdev_list = {};
    child = made;
    parent.sub_subdev_list[size_t(free_slot)] = child;
    registry::place(s, size_t(i), updated);
    // Copies are taken under the lock so the listener gets a consistent pair after it is released.
    parent_copy = parent;
    child_copy = *child;
  }
  if (auto pub = registry::publisher(); pub.subsub_devinfo) pub.subsub_devinfo(parent_copy, child_copy);
  return child;
}

subdev_ref product_get_subsubdev_form_host(const char* mac, const char* submac) {
  if (!mac || !submac) return nullptr;
  auto& s = S();
  std::lock_guard lk(s.mu);
  long i = registry::find_locked(s, mac);
  if (i < 0) return nullptr;
  for (auto& c : s.host.subList[size_t(i)]->sub_subdev_list)
    if (c && strcmp(c->mac, submac) == 0) return c;
  return nullptr;
}

int product_subsubdev_event_insert(const kavo_subdev_list_t* subdev, const kavo_subdev_list_t* subsubdev,
                                   const char* event, int toPublish) {
  if (!subdev || !subsubdev || !event) return -1;
  auto& s = S();
  kavo_subdev_list_t parent_copy, child_copy;
  {
    std::lock_guard lk(s.mu);
    long i = registry::find_locked(s, subdev->mac);
    int k = -1;
    if (i >= 0)
      for (int j = 0; j < KAVO_SUBSUB_MAX; ++j) {
        auto& c = s.host.subList[size_t(i)]->sub_subdev_list[size_t(j)];
        if (c && strcmp(c->mac, subsubdev->mac) == 0) k = j;
      }
    // Only children with an event list are accepted, as made by product_add_subsubdev_to_host.
    if (k < 0 || !s.host.subList[size_t(i)]->sub_subdev_list[size_t(k)]->event_list) {
      KAVO_LOGW("%s device isn't sub-sub device\n", subsubdev->mac);
      return -1;
    }
    auto parent = std::make_shared<kavo_subdev_list_t>(*s.host.subList[size_t(i)]);
    auto child = std::make_shared<kavo_subdev_list_t>(*parent->sub_subdev_list[size_t(k)]);
    auto& events = *child->event_list;
    // At KAVO_SUBSUB_EVENTS the oldest event is dropped before the new one is appended.
    if (events.size() >= KAVO_SUBSUB_EVENTS) events.pop_front();
    events.emplace_back(event);
    parent->sub_subdev_list[size_t(k)] = child;
    registry::place(s, size_t(i), parent);
    // Without toPublish the event is stored and nothing is told.
    if (!toPublish) return 0;
    parent_copy = *parent;
    child_copy = *child;
  }
  auto pub = registry::publisher();
  // A failed publish is logged, but 0 is still returned.
  if (pub.event_persistent && pub.event_persistent(parent_copy, child_copy) != 0)
    KAVO_LOGW("event_event_persistent_publish failed!\n");
  return 0;
}

// ---- linking lists ----

int product_subdev_info_list_init(kavo_subdev_info_list_t** list, uint32_t size) {
  if (!list) return -1;
  auto* l = new kavo_subdev_info_list_t;
  l->list_size = size;
  // The list gets size empty slots up front; adds beyond that are refused.
  l->subdev_info.resize(size);
  *list = l;
  return 0;
}

void product_subdev_info_list_free(kavo_subdev_info_list_t* list) { delete list; }

std::optional<kavo_subdev_info_t> product_subdev_info_list_get(kavo_subdev_info_list_t* list, const char* mac) {
  if (!list || !mac) return std::nullopt;
  std::lock_guard lk(list->lock);
  if (list->subdev_count == 0) {
    KAVO_LOGW("list is empty!\n");
    return std::nullopt;
  }
  for (uint32_t i = 0; i < list->subdev_count; ++i)
    if (strcmp(list->subdev_info[i]->mac, mac) == 0) return *list->subdev_info[i];
  return std::nullopt;
}

int product_subdev_info_list_add(kavo_subdev_info_list_t* list, const kavo_subdev_info_t* devinfo) {
  if (!list || !devinfo) return -1;
  std::lock_guard lk(list->lock);
  if (list->subdev_count >= list->list_size) {
    KAVO_LOGW("list is full!\n");
    return -1;
  }
  for (uint32_t i = 0; i < list->subdev_count; ++i)
    if (strcmp(list->subdev_info[i]->mac, devinfo->mac) == 0) {
      KAVO_LOGI("%s device is existing\n", devinfo->mac);
      return -1;
    }
  list->subdev_info[list->subdev_count] = std::make_unique<kavo_subdev_info_t>(*devinfo);
  // Returns the new entry's index; a full list or a duplicate identifier gives -1.
  return int(list->subdev_count++);
}

int product_subdev_info_list_remove(kavo_subdev_info_list_t* list, const char* mac) {
  if (!list || !mac) return 0;
  std::lock_guard lk(list->lock);
  for (uint32_t i = 0; i < list->subdev_count; ++i) {
    if (strcmp(list->subdev_info[i]->mac, mac) != 0) continue;
    uint32_t last = list->subdev_count - 1;
    // The last entry fills the hole, so order is not kept; 0 is returned whether or not the entry
    // was found.
    list->subdev_info[i] = std::move(list->subdev_info[last]);
    list->subdev_info[last].reset();
    list->subdev_count--;
    return 0;
  }
  KAVO_LOGI("target isn't exist!\n");
  return 0;
}

int kavo_linkinglist_dev_add(const kavo_subdev_info_t* devinfo) {
  if (!devinfo) return -1;
  auto* list = registry::family_list(devinfo->dev_type);
  if (!list) {
    KAVO_LOGW("list_p is NULL!\n");
    return -1;
  }
  int rc = product_subdev_info_list_add(list, devinfo);
  // The summary list gets the entry only after the family list takes it; a failure there is
  // ignored.
  if (rc >= 0) product_subdev_info_list_add(S().host.subLinkingList, devinfo);
  return rc;
}

int kavo_linkinglist_dev_remove(const char* mac, int type) {
  kavo_subdev_info_list_t* list = type == 1 ? S().host.list_can_linking
                                  : (type == 2 || type == 14) ? S().host.list_485_linking
                                                              : nullptr;
  if (!list) {
    KAVO_LOGW("%s list_p is NULL!\n", product_get_subdev_type_str(type));
    return -1;
  }
  int rc = product_subdev_info_list_remove(list, mac);
  // Removal never fails, so the summary list is always tried too.
  if (rc == 0) product_subdev_info_list_remove(S().host.subLinkingList, mac);
  return rc;
}

std::optional<kavo_subdev_info_t> product_linkinglist_dev_get(const char* mac, int type, int isSumList) {
  // isSumList wins over type; type 14 gives no list here, and product_linkinglist_linedev_online
  // maps 14 to 2 first.
  kavo_subdev_info_list_t* list = isSumList ? S().host.subLinkingList
                                  : type == 2 ? S().host.list_485_linking
                                  : type == 1 ? S().host.list_can_linking
                                              : nullptr;
  if (!list) {
    KAVO_LOGW("%s list_p is NULL!\n", product_get_subdev_type_str(type));
    return std::nullopt;
  }
  return product_subdev_info_list_get(list, mac);
}

namespace {
int linedev_add(const char* mac, const char* mid, dev_type_t type) {
  if (!mac || !mid) return -1;
  kavo_subdev_info_t e{};
  registry::copy_text(e.mac, mac);
  registry::copy_text(e.mid, mid);
  // The id comes from the shared counter; hid, ver and vender are fixed.
  e.macId = macId_allocate();
  registry::copy_text(e.hid, "8304117052169+QRM52K7V1.0.bin");
  registry::copy_text(e.ver, "V3.2.MF");
  registry::copy_text(e.vender, "1");
  registry::copy_text(e.key, product_get_home_key().c_str());
  e.online = 1;
  e.dev_type = type;
  return kavo_linkinglist_dev_add(&e);
}
}  // namespace

int product_linkinglist_candev_add(const char* mac, const char* mid) { return linedev_add(mac, mid, DEV_TYPE_CAN); }

int product_linkinglist_485dev_add(const char* mac, const char* mid) {
  int t = product_get_subdev_type_by_config(mid);
  // A nonzero type_value from the configuration wins; otherwise the device is 485.
  return linedev_add(mac, mid, t == 0 ? DEV_TYPE_485 : dev_type_t(t));
}

int product_linkinglist_linedev_online(const char* mac, int type) {
  if (type != 1 && type != 2 && type != 14) return 0;
  // An entry already in the linking list returns 0; otherwise the status_check listener decides.
  if (product_linkinglist_dev_get(mac, type == 14 ? 2 : type, 0)) return 0;
  auto pub = registry::publisher();
  return pub.status_check ? pub.status_check(type, "status", mac) : 0;
}

int product_linkinglist_linedev_offline(const char* mac, int type) {
  if (type != 1 && type != 2 && type != 14) return 0;
  return kavo_linkinglist_dev_remove(mac, type);
}

// ---- short ids ----

int macId_set(int value) {
  int cur = S().next_macid.load();
  // Only raises the counter; compare_exchange_weak reloads cur when another thread changed it. The
  // returned value may be above value.
  while (value > cur && !S().next_macid.compare_exchange_weak(cur, value)) {
  }
  return S().next_macid.load();
}

// Returns the value from before the increment.
int macId_allocate(void) { return S().next_macid.fetch_add(1); }
int macId_get(void) { return S().next_macid.load(); }

int assign_macId(kavo_subdev_list_t* dev) {
  if (!dev) return 0;
  bool used[256] = {};
  used[0] = used[1] = true;
  {
    std::lock_guard lk(S().mu);
    for (uint32_t i = 0; i < S().host.devCnt; ++i) {
      auto& d = *S().host.subList[i];
      // The device's own current id is not counted, so it may be picked again.
      if (strcmp(d.mac, dev->mac) != 0 && d.macId >= 2 && d.macId <= 255) used[d.macId] = true;
    }
  }
  auto pick = [&](int lo, int hi) {
    for (int v = lo; v <= hi; ++v)
      if (!used[v]) return v;
    return -1;
  };
  // BLE devices take only 100..144; others take 2..99, then 145..255. With 2..99 all used, a
  // non-BLE device gets 145. With no free value, nothing changes and 0 is returned.
  int id = dev->dev_type == DEV_TYPE_BLE ? pick(100, 144) : pick(2, 99);
  if (id < 0 && dev->dev_type != DEV_TYPE_BLE) id = pick(145, 255);
  if (id < 0) return 0;
  dev->macId = id;
  return 1;
}
