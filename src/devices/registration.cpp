// Device registration and deletion from the bus, room lists, room moves and
// the cloud's notices.
#include "devices/registration.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "bus/redis_push.h"
#include "core/events.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/startup.h"
#include "core/timer.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "devices/handlers/handlers.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/paths.h"

using namespace kavo;
using kavo::registration::Hooks;

// Refusals and outcomes under the local MQTT layer's bit, as the other bus
// event handlers log them.
#define REG_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The hooks other layers register, with the mutex that guards them; every reader goes through
// hook() or hooks(), and every writer through set_hooks().
struct State {
  std::mutex mu;
  Hooks hooks;
};

// The one State of the process, built by a function-local static on the first call, so any handler
// may run before set_hooks() and still find empty hooks.
State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// Copies one std::function member out while holding the mutex, so the caller invokes its copy
// unlocked and a concurrent set_hooks() cannot swap it mid-call; an empty result means the hook is
// not registered.
template <class F>
F hook(F Hooks::*member) {
  std::lock_guard lk(S().mu);
  return S().hooks.*member;
}

// Returns -1 so callers can use it as their failure result; udp_room_write compares it with 0 and
// so yields false.
int not_built(const char* what) {
  REG_LOG("%s is not built yet\n", what);
  return -1;
}

// Positions of a device record in "infolist".
enum Pos { kMac, kMid, kMacId, kType, kRoom, kHid, kVer, kVender, kKey, kName, kExt, kNote, kRegister, kPositions };
// kPositions is 13, so the mask is 0x1FFF, one bit for each infolist position from kMac (bit 0) to
// kRegister (bit 12).
constexpr unsigned kAllPositions = (1u << kPositions) - 1;
// "opGateway/info" carries no type of ours at position 3, nor a flag at 12.
constexpr unsigned kGatewayPositions = kAllPositions & ~(1u << kType) & ~(1u << kRegister);
// An extension text beyond this is no device's.
constexpr size_t kExtMax = 1024;

// Yields nullptr when obj is not an object, so str() and whole_in() on a missing parent or key
// fall into their null cases instead of reading a wrong node.
const cJSON* item(const cJSON* obj, const char* key) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}
const char* str(const cJSON* obj, const char* key) { return cJSON_GetStringValue(item(obj, key)); }

// Accepts only finite whole numbers within [lo, hi]: 3.0 passes, while 3.5, NaN or a value beyond
// hi are refused and *out is left untouched.
bool whole_in(const cJSON* j, double lo, double hi, double* out) {
  if (!cJSON_IsNumber(j)) return false;
  double v = j->valuedouble;
  if (!std::isfinite(v) || std::floor(v) != v || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A null s is false, so a null topic matches no prefix in the dispatchers below.
bool starts_with(const char* s, const char* prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }

// Printable ASCII that fits a field of size bytes (identifiers, versions, keys).
bool plain_fits(const char* s, size_t size) {
  // strnlen stops at size, so a text of size or more characters gives n == size and is refused; a
  // 16-byte field takes at most 15 characters plus the terminator.
  size_t n = strnlen(s, size);
  if (n >= size) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < 0x20 || s[i] > 0x7e || s[i] == '"' || s[i] == '\\') return false;
  return true;
}

// A model id: letters, digits, '_' (a virtual device) and '-'.
bool mid_ok(const char* s) {
  // Needs 1 to sizeof(mid)-1 characters, so an empty model id is refused as well as a long one.
  size_t n = strnlen(s, sizeof(kavo_subdev_fields::mid));
  if (n == 0 || n >= sizeof(kavo_subdev_fields::mid)) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_' && s[i] != '-') return false;
  return true;
}

// snprintf cuts s to N-1 bytes and always terminates the field; the callers check the length
// beforehand, so only names are ever cut here.
template <size_t N>
void put(char (&field)[N], const char* s) {
  snprintf(field, N, "%s", s);
}

// Fills the positions asked for. A position that is present must have its
// type and fit its field, or the whole record is refused; null counts as
// absent. Names are cut to their field at a character boundary.
bool record_by_position(const cJSON* list, unsigned positions, bool log_missing, kavo_subdev_list_t* rec) {
  // Positions outside the mask are skipped, so rec keeps its default values there.
  for (int pos = 0; pos < kPositions; ++pos) {
    if (!(positions & (1u << pos))) continue;
    // cJSON_GetArrayItem gives null past the end of a short list, so a short infolist counts its
    // missing tail as absent.
    const cJSON* v = cJSON_GetArrayItem(list, pos);
    if (!v || cJSON_IsNull(v)) {
      if (log_missing) REG_LOG("index '%d' key is not exist\n", pos);
      continue;
    }
    // s is null for a non-string item; the text cases refuse that, while the numeric cases read v
    // itself.
    const char* s = cJSON_GetStringValue(v);
    double n = 0;
    bool ok = true;
    switch (pos) {
      case kMac:
        ok = handlers::device_id_ok(s);
        if (ok) put(rec->mac, s);
        break;
      case kMid:
        ok = s && mid_ok(s);
        if (ok) put(rec->mid, s);
        break;
      case kMacId:
        // -1 is the free id: devinfo_from_mqtt gives a record with macId -1 a new id unless it is
        // released.
        ok = whole_in(v, -1, 0xFFFF, &n);
        if (ok) rec->macId = int32_t(n);
        break;
      case kType:
        ok = whole_in(v, 0, DEV_TYPE_ALL_MAX - 1, &n);
        if (ok) rec->dev_type = dev_type_t(int(n));
        break;
      case kRoom:
        ok = whole_in(v, 0, UINT32_MAX, &n);
        if (ok) rec->roomId = uint32_t(n);
        break;
      case kHid:
        ok = s && plain_fits(s, sizeof rec->hid);
        if (ok) put(rec->hid, s);
        break;
      case kVer:
        ok = s && plain_fits(s, sizeof rec->ver);
        if (ok) put(rec->ver, s);
        break;
      case kVender:
        ok = s && plain_fits(s, sizeof rec->vender);
        if (ok) put(rec->vender, s);
        break;
      case kKey:
        ok = s && plain_fits(s, sizeof rec->key);
        if (ok) put(rec->key, s);
        break;
      case kName:
        ok = s;
        if (ok) put(rec->name, handlers::field_text(s, sizeof rec->name).c_str());
        break;
      case kExt: {
        // A string extension is kept as it is; any other JSON value is stored as its unformatted
        // print, e.g. the object {"a":1} becomes the text {"a":1}. Either must stay under 1024
        // bytes.
        std::string text = s ? s : json_print(v, false);
        ok = text.size() < kExtMax;
        if (ok) rec->devExt = std::move(text);
        break;
      }
      case kNote:
        ok = s;
        if (ok) put(rec->noteName, handlers::field_text(s, sizeof rec->noteName).c_str());
        break;
      case kRegister:
        ok = whole_in(v, SERVER_UNREGISTER, SERVER_RELEASE, &n);
        if (ok) rec->f_register = register_flag_t(int(n));
        break;
    }
    // One bad position refuses the whole record; rec may already be partly filled, and every
    // caller drops it on false.
    if (!ok) {
      REG_LOG("infolist[%d] is of a wrong type or size, the record is refused\n", pos);
      return false;
    }
  }
  return true;
}

// The registered device of exactly this id (a 12-character lookup may
// otherwise find a channel of a multi-channel switch).
subdev_ref exact(const char* mac) {
  // registry::get can return a record whose mac differs from the one asked for, and strcmp keeps
  // only the exact match.
  auto d = registry::get(mac);
  return d && strcmp(d->mac, mac) == 0 ? d : nullptr;
}

// True only when the registered hook returns 0; without a hook the call is logged and yields
// false.
bool udp_room_write(const kavo_subdev_list_t& dev) {
  auto f = hook(&Hooks::udp_room_write);
  return f ? f(dev) == 0 : not_built("room write to a LAN device") == 0;
}

// The room of rec written to the LAN device, through its registered record
// when it has one.
void write_room(const kavo_subdev_list_t& rec) {
  // Every field but the room is taken from the registered copy when there is one, so the LAN
  // device is written with registry data and only rec's room.
  auto cur = exact(rec.mac);
  kavo_subdev_list_t w = cur ? *cur : rec;
  w.roomId = rec.roomId;
  udp_room_write(w);
}

// The room change of a registered device, as "room/set" runs it.
void move_room(const char* mac, uint32_t room) {
  // Builds the payload that "room/set" carries and passes a null topic, so
  // env_device_room_set_handle does not publish the devinfo record for this move.
  JsonPtr move(cJSON_CreateObject());
  cJSON_AddStringToObject(move.get(), "subMac", mac);
  cJSON_AddNumberToObject(move.get(), "roomid", room);
  env_device_room_set_handle(move.get(), nullptr);
}

// Nothing is published for a device whose data is already filled in.
void status_checks(const kavo_subdev_list_t& dev) {
  if (!dev.data.empty()) return;
  if (dev.dev_type == DEV_TYPE_FASTCON) {
    uds_subdev_status_check_publish(dev.dev_type, "online", dev.mac);
    uds_subdev_status_check_publish(dev.dev_type, "online", dev.mac);
  } else {
    uds_subdev_status_check_publish(dev.dev_type, "online", dev.mac);
    uds_subdev_status_check_publish(dev.dev_type, "status", dev.mac);
  }
}

// CAN devices subscribe under the fixed "60"; every other type subscribes by its model id.
void plugin_subscribe(const kavo_subdev_list_t& dev) {
  auto f = hook(&Hooks::plugin_subscribe);
  if (f)
    f(dev.dev_type == DEV_TYPE_CAN ? "60" : dev.mid);
  else
    not_built("plug-in subscription");
}

// Registry fields the add keeps for a record it already holds.
subdev_ref settle(const kavo_subdev_list_t& rec) {
  // Writes rec's online state and heartbeat ticks into the registry, then returns the fresh
  // registered record, or null when the registry holds no exact match.
  registry::update(rec.mac, [&](kavo_subdev_list_t& d) {
    d.online = rec.online;
    d.hb_ticks = rec.hb_ticks;
  });
  return exact(rec.mac);
}

// A LAN device or central controller stays registered but free.
void release(const kavo_subdev_list_t& dev) {
  // Clears the name, marks the record SERVER_RELEASE and, for a UDP device, frees its macId; the
  // devinfo publish and the reset command then read the updated record.
  registry::update(dev.mac, [&](kavo_subdev_list_t& d) {
    d.name[0] = 0;
    d.f_register = SERVER_RELEASE;
    if (d.dev_type == DEV_TYPE_UDP) d.macId = -1;
  });
  auto now = exact(dev.mac);
  if (!now) return;
  event_pub_http_devinfo_publish(now.get(), 0);
  subdev_udp_reset_command_send(now.get());
}

// The device leaves the registry, the mesh and the broker's retained copies of
// its records: a retained "devInfoHttp" record left behind would register it
// again at the next start.
void remove(const kavo_subdev_list_t& dev) {
  // The id is copied first, so the later steps use a string of their own rather than the record
  // being deleted.
  const std::string mac = dev.mac;
  product_delete_subdev_form_host(mac.c_str());
  if (dev.dev_type == DEV_TYPE_FASTCON) {
    if (auto f = hook(&Hooks::mesh_delete))
      f(mac.c_str());
    else
      not_built("mesh deletion");
  }
  // The retained topic is "devinfo/<hub mac>/<device mac>".
  delete_mqtt_retain(("devinfo/" + product_get_mac_str() + "/" + mac).c_str());
  event_post(KAVO_EVENT_DEVINFO_HTTP_CLEAR, event_context(mac));
}

// rec is taken by value and reworked here before it goes to the registry.
int devinfo_from_miniapp(kavo_subdev_list_t rec) {
  // A virtual device is accepted but not registered, and 0 is returned.
  if (strchr(rec.mid, '_')) {
    REG_LOG("There is an _ in the mid, indicating a virtual device.\n");
    return 0;
  }
  auto old = exact(rec.mac);
  const dev_type_t t = rec.dev_type;
  // Types other than CAN, 485, power gateway and central controller are online at once; those four
  // keep the registered online state, or rec's own when the device is new.
  if (t != DEV_TYPE_CAN && t != DEV_TYPE_485 && t != DEV_TYPE_PWRGATEWAY && t != DEV_TYPE_CENTCTRL) rec.online = 1;
  else if (old) rec.online = old->online;
  // A central controller gets (unsigned long)-1 as its heartbeat tick, the largest value; any
  // other type gets the current tick.
  rec.hb_ticks = t == DEV_TYPE_CENTCTRL ? (unsigned long)-1 : (unsigned long)kavo_get_ticks();
  // The cloud room id becomes the local sId; an unknown one puts the device in room 0.
  int room = roomId_to_sId(rec.roomId);
  if (room < 0) {
    REG_LOG("cloud id %d change to %d failed\n", int(rec.roomId), 0);
    room = 0;
  }
  rec.roomId = uint32_t(room);
  if (t == DEV_TYPE_UDP || t == DEV_TYPE_FASTCON) event_room_set_publish(rec.mid, rec.mac, rec.roomId);
  if (t == DEV_TYPE_UDP) {
    if (old && old->roomId != rec.roomId) move_room(rec.mac, rec.roomId);
    write_room(rec);
  }
  // The flag is set before the adapter runs. The adapter may change dev_type, so a result of
  // DEV_TYPE_NONE is refused as well; CAN and 485 records skip the adapter.
  rec.f_register = SERVER_REGISTERED;
  if (t != DEV_TYPE_CAN && t != DEV_TYPE_485 &&
      (product_subdev_type_adapter(&rec) != 0 || rec.dev_type == DEV_TYPE_NONE)) {
    REG_LOG("device type adapter failed,mac :%s ,type:%d\n", rec.mac, int(rec.dev_type));
    return -1;
  }
  if (!product_add_subdev_to_host(&rec)) {
    REG_LOG("product_add_subdev_to_host failed \n");
    return -1;
  }
  auto dev = settle(rec);
  if (!dev) return -1;
  // The mesh hooks run only after settle(), so they can find the device in the registry.
  if (dev->dev_type == DEV_TYPE_FASTCON) {
    // The mesh learns of it once it is in the registry.
    auto add = hook(&Hooks::mesh_new_device);
    auto refresh = hook(&Hooks::mesh_refresh);
    if (add)
      add(dev->mac);
    else
      not_built("mesh online list");
    if (refresh) refresh();
  }
  // newly is 1 only when no exact record existed before this call.
  const int newly = old ? 0 : 1;
  event_pub_http_devinfo_publish(dev.get(), newly);
  if (dev->dev_type == DEV_TYPE_OPGATEWAY || dev->dev_type == DEV_TYPE_OPDEV)
    event_opDevices_info_publish(nullptr, dev.get(), dev->dev_type, newly);
  plugin_subscribe(*dev);
  status_checks(*dev);
  return 0;
}

int devinfo_from_mqtt(kavo_subdev_list_t rec) {
  auto old = exact(rec.mac);
  bool assigned = false;
  // A record with the free id that is not released gets a new id from assign_macId, which must
  // return 1, and is marked registered.
  if (rec.macId == -1 && rec.f_register != SERVER_RELEASE) {
    if (assign_macId(&rec) != 1) {
      REG_LOG("The assignment of the MAC ID has failed.\n");
      return -1;
    }
    rec.f_register = SERVER_REGISTERED;
    assigned = true;
  }
  if (rec.dev_type == DEV_TYPE_UDP) {
    // The hub's own retained record comes back with a local room: a room that
    // is no cloud id of the table leaves the device where it is.
    const uint32_t was = old ? old->roomId : 0;
    // An unknown cloud room keeps the old room, or 0 for a new device.
    int room = roomId_to_sId(rec.roomId);
    if (room < 0) {
      REG_LOG("cloud id %d change to %d failed\n", int(rec.roomId), int(was));
      room = int(was);
    }
    rec.roomId = uint32_t(room);
    // A move runs only for a device that already exists and whose new room differs and is not 0,
    // so no device is moved to room 0 here.
    if (old && rec.roomId != was && rec.roomId != 0) {
      REG_LOG("%s room is changing , from %d to %d\n", rec.mac, int(was), int(rec.roomId));
      event_room_set_publish(rec.mid, rec.mac, rec.roomId);
      move_room(rec.mac, rec.roomId);
      write_room(rec);
    }
  }
  // A free id names no device: the counter only moves to a real one.
  if (rec.macId >= 0) macId_set(rec.macId & 0xFFFF);
  const dev_type_t t = rec.dev_type;
  // Gateway-side and mesh devices keep their registered online state, or start online when new;
  // other types keep only a registered state.
  if (t == DEV_TYPE_OPGATEWAY || t == DEV_TYPE_OPDEV || t == DEV_TYPE_FASTCON) {
    rec.online = old ? old->online : 1;
    if (!old && t == DEV_TYPE_FASTCON) REG_LOG("%s dev online\n", rec.mac);
  } else if (old) {
    rec.online = old->online;
  }
  // Unlike the mini-app path, no fresh tick is taken: an existing device keeps its tick and a new
  // one starts at 0, while a central controller gets the largest value.
  rec.hb_ticks = t == DEV_TYPE_CENTCTRL ? (unsigned long)-1 : old ? old->hb_ticks : 0;
  // The hub's own record is compared as text with its MAC and returns 0 without touching the
  // registry.
  if (t == DEV_TYPE_HOST && product_get_host_mac_str() == rec.mac) {
    // The hub's own record: it is online, and never one of its sub-devices.
    REG_LOG("%s is the host itself, online\n", rec.mac);
    return 0;
  }
  // CAN, 485 and MJ gateway records without a hid get this fixed one.
  if ((t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_MJGATEWAY) && !rec.hid[0])
    put(rec.hid, "8304117052169+QRM52K7V1.0.bin");
  if (!product_add_subdev_to_host(&rec)) {
    REG_LOG("product_add_subdev_to_host failed \n");
    return -1;
  }
  if (assigned) {
    // The add keeps a nameless record's old fields; the id it was given must
    // stick, or the record published below comes back unassigned for ever.
    registry::update(rec.mac, [&](kavo_subdev_list_t& d) {
      d.macId = rec.macId;
      d.f_register = rec.f_register;
    });
  }
  auto dev = settle(rec);
  if (!dev) return -1;
  if (assigned) event_pub_http_devinfo_publish(dev.get(), old ? 0 : 1);
  status_checks(*dev);
  plugin_subscribe(*dev);
  return 0;
}

// The record is added to the parent's child list through product_add_subsubdev_to_host; no settle,
// events, subscription or status checks follow.
int devinfo_child(const subdev_ref& parent, const kavo_subdev_list_t& rec) {
  if (product_add_subsubdev_to_host(parent.get(), &rec)) {
    REG_LOG("add subdev[%s] in sub[%s] list success\n", rec.mac, parent->mac);
    return 0;
  }
  REG_LOG("add subdev[%s] in sub[%s] list fail\n", rec.mac, parent->mac);
  return -1;
}

// The segment of the topic after its n-th '/', up to the next one.
std::string segment(const char* topic, int n, bool* found) {
  // Skips n slashes and takes the text up to the next one: "devInfoHttp/AA/BB" gives "AA" for n=1
  // and "BB" for n=2, while "devInfoHttp" gives found=false for n=1.
  const char* p = topic;
  for (int i = 0; i < n && p; ++i) {
    p = strchr(p, '/');
    if (p) ++p;
  }
  *found = p != nullptr;
  if (!p) return {};
  const char* end = strchr(p, '/');
  return end ? std::string(p, end) : std::string(p);
}

// Reads the record without its type and flag and hands it to the sync acknowledgement push; the
// registry is not changed here.
int op_gateway_info(const cJSON* plaintext) {
  const cJSON* list = item(plaintext, "infolist");
  if (!cJSON_IsArray(list)) {
    REG_LOG("haven't infolist\n");
    return -1;
  }
  kavo_subdev_list_t rec;
  if (!record_by_position(list, kGatewayPositions, false, &rec)) return -1;
  if (!rec.mac[0]) {
    REG_LOG("infolist invalid.\n");
    return -1;
  }
  return event_syncAckHttp_devListPush_publish(&rec, 0);
}

// Reads the full record, logging each missing position; an adapter failure is only logged, and the
// record is still added, marked registered and, for gateway-side types, set online.
int op_devices_update(const cJSON* plaintext) {
  const cJSON* list = item(plaintext, "infolist");
  if (!cJSON_IsArray(list)) {
    REG_LOG("haven't infolist\n");
    return -1;
  }
  kavo_subdev_list_t rec;
  if (!record_by_position(list, kAllPositions, true, &rec)) return -1;
  if (!rec.mac[0] || !rec.mid[0]) {
    REG_LOG("infolist invalid.\n");
    return -1;
  }
  if (rec.macId >= 0) macId_set(rec.macId & 0xFFFF);
  if (product_subdev_type_adapter(&rec) != 0) REG_LOG("product_subdev_type_adapter failed \n");
  auto added = product_add_subdev_to_host(&rec);
  if (!added) {
    REG_LOG("product_add_subdev_to_host failed \n");
    return -1;
  }
  const bool op = added->dev_type == DEV_TYPE_OPGATEWAY || added->dev_type == DEV_TYPE_OPDEV;
  registry::update(rec.mac, [&](kavo_subdev_list_t& d) {
    d.f_register = SERVER_REGISTERED;
    if (op) d.online = 1;
  });
  auto dev = exact(rec.mac);
  if (!dev) return -1;
  event_pub_http_devinfo_publish(dev.get(), 1);
  if (op) event_opDevices_info_publish(nullptr, dev.get(), dev->dev_type, 1);
  return 0;
}

// An object payload is taken as the hub's own delete and ignored; any other payload deletes the
// device named after the second slash, as in "delDevInfoHttp/<x>/<mac>".
int del_devinfo(const cJSON* plaintext, const char* topic) {
  if (cJSON_IsObject(plaintext)) {
    REG_LOG("host send delete data,ignore\n");
    return 0;
  }
  bool found = false;
  std::string mac = segment(topic, 2, &found);
  if (!found || !handlers::device_id_ok(mac.c_str())) {
    REG_LOG("dev delete fail,find not dev --> %.32s\n", mac.c_str());
    return -1;
  }
  auto dev = exact(mac.c_str());
  if (!dev) {
    REG_LOG("dev delete fail,find not dev --> %s\n", mac.c_str());
    return -1;
  }
  // A UDP device stays registered but free; every other type is removed.
  if (dev->dev_type == DEV_TYPE_UDP)
    release(*dev);
  else
    remove(*dev);
  return 0;
}

// The hub itself was unbound from the home: back to its factory state, then
// a reboot.
void hub_deleted(const char* mac) {
  // The steps run in order: factory reset, the log record, a pause of kHubDeletedPauseMs, the
  // reset-done signal, then the reboot.
  KAVO_LOGW("the host %s is deleted from the home\n", mac);
  if (auto f = hook(&Hooks::factory_reset))
    f();
  else
    not_built("factory reset");
  kavo_record_log(kavo_path("/data/larovan/data/system_oper.log").c_str(), "BeDelete", 8);
  platform::sleep_ms(registration::kHubDeletedPauseMs);
  if (auto f = hook(&Hooks::reset_done))
    f();
  else
    not_built("reset-done signal");
  kavo_reboot();
}

// Reads "mac" and "roomId" from the object under "detail" inside the detail it is given; it
// returns 1 both when the room changes and when it already matches, and -1 on any failure.
int notice_room_move(const cJSON* detail, const char* topic) {
  const cJSON* inner = item(detail, "detail");
  if (!cJSON_IsObject(inner)) {
    REG_LOG("jdetail is null\n");
    return -1;
  }
  const char* mac = str(inner, "mac");
  double cloud = 0;
  if (!mac || !whole_in(item(inner, "roomId"), 0, UINT32_MAX, &cloud)) {
    REG_LOG("json_submac or json_roomid is null\n");
    return -1;
  }
  if (!handlers::device_id_ok(mac)) {
    REG_LOG("the notice's device id is illegal\n");
    return -1;
  }
  auto dev = exact(mac);
  if (!dev) {
    REG_LOG("%s sub device is not exist!\n", mac);
    return -1;
  }
  const int room = roomId_to_sId(uint32_t(cloud));
  if (room < 0) {
    // A room the table does not know yet: the device stays where it is
    // rather than falling to the whole home.
    REG_LOG("cloud id %u change to %d failed\n", uint32_t(cloud), room);
    return -1;
  }
  if (uint32_t(room) == dev->roomId) {
    REG_LOG("%s dev roomid is equal -->%d\n", mac, room);
    return 1;
  }
  JsonPtr move(cJSON_CreateObject());
  cJSON_AddStringToObject(move.get(), "subMac", mac);
  cJSON_AddNumberToObject(move.get(), "roomid", room);
  // The room-set handler updates the registry; a UDP device is then written its room from the
  // updated record. The topic is passed on, so a "/notice" topic also gets the devinfo publish.
  if (env_device_room_set_handle(move.get(), topic) != 0) return -1;
  if (dev->dev_type == DEV_TYPE_UDP) {
    if (auto now = exact(mac)) udp_room_write(*now);
  }
  return 1;
}

// Action 1 releases a UDP device or central controller; action 2, or any other type, removes the
// device. An unknown device still returns 1.
int notice_unbind(const cJSON* detail, int action) {
  const char* mac = str(detail, "mac");
  if (!mac) {
    REG_LOG("json_mac is null or type is error\n");
    return -1;
  }
  if (!handlers::device_id_ok(mac)) {
    REG_LOG("the notice's device id is illegal\n");
    return -1;
  }
  // The hub is no entry of its own registry, so it is looked for first.
  if (product_get_host_mac_str() == mac) {
    event_post(KAVO_EVENT_DEVINFO_HTTP_CLEAR, event_context(std::string(mac)));
    hub_deleted(mac);
    return 1;
  }
  auto dev = exact(mac);
  if (!dev) {
    REG_LOG("%s isn't registered, ignored\n", mac);
    return 1;
  }
  // The device's timers are removed before it is released or removed.
  if (auto f = hook(&Hooks::timers_remove))
    f(mac);
  else
    not_built("device timers");
  if (action == 1 && (dev->dev_type == DEV_TYPE_UDP || dev->dev_type == DEV_TYPE_CENTCTRL))
    release(*dev);
  else
    remove(*dev);
  return 1;
}

}  // namespace

// Dispatches on the topic's prefix; a null or unknown topic logs and returns -1.
int env_type_7_handle(const cJSON* plaintext, const char* sub, const char* topic) {
  (void)sub;
  REG_LOG("event 7 handing........\n");
  if (starts_with(topic, "opGateway/info")) return op_gateway_info(plaintext);
  if (starts_with(topic, "opDevices/update")) return op_devices_update(plaintext);
  if (starts_with(topic, "devInfoHttp")) return devInfoHttp_event_msg_handle(topic, plaintext);
  if (starts_with(topic, "delDevInfoHttp")) return del_devinfo(plaintext, topic);
  REG_LOG("%s isn't a type 7 topic\n", topic ? topic : "(null)");
  return -1;
}

// The topic needs at least two slashes, as in "devInfoHttp/<mac>/..."; found guarantees the first
// slash exists, so the nested strchr has a string to search.
int devInfoHttp_event_msg_handle(const char* topic, const cJSON* payload) {
  bool found = false;
  const std::string topic_mac = topic ? segment(topic, 1, &found) : std::string();
  if (!found || !strchr(strchr(topic, '/') + 1, '/') || !handlers::device_id_ok(topic_mac.c_str())) {
    REG_LOG("match failed!\n");
    return -1;
  }
  const char* t = str(payload, "t");
  const cJSON* list = item(payload, "infolist");
  if (!t || strcmp(t, "devinfo") != 0 || !cJSON_IsArray(list)) {
    REG_LOG("jinfo_arry is null or jinfo_arry type is error\n");
    return -1;
  }
  // Any "pairMode" key, whatever its value, routes the record to the mini-app path.
  const bool miniapp = item(payload, "pairMode") != nullptr;
  subdev_ref parent;
  if (miniapp) {
    REG_LOG("devinfohttp from miniapp register\n");
  } else {
    // Outside the mini-app path, position 0 must be a non-empty string before anything else is
    // read.
    const char* first = cJSON_GetStringValue(cJSON_GetArrayItem(list, 0));
    if (!first || !*first) {
      REG_LOG("infolist invalid.\n");
      return -1;
    }
    // A topic naming a device other than the hub needs that device registered, and the record
    // becomes its child.
    if (topic_mac != product_get_mac_str()) {
      parent = exact(topic_mac.c_str());
      if (!parent) {
        REG_LOG("This device does not belong to the devices under this home host.\n");
        return -1;
      }
    }
  }
  kavo_subdev_list_t rec;
  unsigned positions = kAllPositions;
  const char* ext = cJSON_GetStringValue(cJSON_GetArrayItem(list, kExt));
  // An empty extension string drops that position, so rec keeps its default extension.
  if (ext && !*ext) positions &= ~(1u << kExt);
  if (!record_by_position(list, positions, false, &rec)) return -1;
  if (!rec.mac[0] || !rec.mid[0]) {
    REG_LOG("infolist invalid.\n");
    return -1;
  }
  if (miniapp) return devinfo_from_miniapp(rec);
  if (parent) return devinfo_child(parent, rec);
  return devinfo_from_mqtt(rec);
}

int env_device_room_set_handle(const cJSON* payload, const char* topic) {
  if (!payload) {
    REG_LOG("payload  is null!\n");
    return -1;
  }
  const char* sub = str(payload, "subMac");
  double v = 0;
  if (!sub || !whole_in(item(payload, "roomid"), 0, UINT32_MAX, &v)) {
    REG_LOG("json_sub or json_roomid  is null!\n");
    return -1;
  }
  // Default scene ids are room x 65536 + 1 and + 2.
  if (v > 0xFFFF) {
    REG_LOG("roomid %u is out of range\n", uint32_t(v));
    return -1;
  }
  const uint32_t room = uint32_t(v);
  if (!handlers::device_id_ok(sub)) {
    REG_LOG("%.32s sub device is not exist!\n", sub);
    return -1;
  }
  auto dev = registry::get(sub);
  if (!dev) {
    REG_LOG("%s sub device is not exist!\n", sub);
    return -1;
  }
  // A lookup that lands on a different record, such as a channel of another device, is refused.
  if (strcmp(dev->mac, sub) != 0) {
    REG_LOG("%s isn't pair compelete with %s!\n", sub, dev->mac);
    return -1;
  }
  const uint32_t old = dev->roomId;
  REG_LOG("%s sub device roomid %d change to %d\n", sub, int(old), int(room));
  // The registry is updated first, so the scene and mesh hooks and the publish see the new room.
  registry::update(sub, [&](kavo_subdev_list_t& d) { d.roomId = room; });
  auto now = exact(sub);
  if (!now) return -1;
  if (now->dev_type == DEV_TYPE_UDP && old != room) {
    auto scene_set = hook(&Hooks::udp_scene_set);
    if (!scene_set) not_built("LAN default scenes");
    // Room 0 has no default scenes. Otherwise both old scenes are deleted with mode 2, and a
    // nonzero new room gets power-on and power-off scenes with mode 1; room 3 gives 196609 and
    // 196610.
    if (old != 0) {
      for (uint32_t k = 1; k <= 2; ++k) {
        const uint32_t scene = old * 65536 + k;
        REG_LOG("the device %s change the room %d to %d [0x%x],delete the old room default scene %d\n", sub, int(old),
                int(room), scene, int(scene));
        if (scene_set) scene_set(*now, scene, 2, nullptr);
      }
    }
    if (room != 0 && scene_set) {
      scene_set(*now, room * 65536 + 1, 1, R"({"t":"cmd","opt":["Pow"],"p":[1]})");
      scene_set(*now, room * 65536 + 2, 1, R"({"t":"cmd","opt":["Pow"],"p":[0]})");
    }
  }
  if (now->dev_type == DEV_TYPE_FASTCON && old != room) {
    if (auto f = hook(&Hooks::mesh_room_set))
      f(now->mac, now->mid, room);
    else
      not_built("mesh room");
  }
  // Only these topics publish the devinfo record; move_room passes null and publishes nothing.
  if (starts_with(topic, "room/set") || starts_with(topic, "/notice")) event_pub_http_devinfo_publish(now.get(), 0);
  return 0;
}

namespace kavo::registration {

// Takes at most KAVO_ROOMS valid, named rooms, skipping bad entries, and hands the collected list,
// possibly empty, to registry::set_rooms.
int room_list_update(const cJSON* plaintext) {
  const char* t = str(plaintext, "t");
  if (!t) {
    REG_LOG("jt is null!\n");
    return -1;
  }
  if (strcmp(t, "roomList") != 0) {
    REG_LOG("t isn't roomList!\n");
    return -1;
  }
  const cJSON* list = item(plaintext, "roomList");
  if (!cJSON_IsArray(list)) {
    REG_LOG("jinfolist is null \n");
    return -1;
  }
  std::vector<dev_roomlist_t> rooms;
  const cJSON* e;
  cJSON_ArrayForEach(e, list) {
    // The cap counts only accepted rooms, so skipped entries do not use up places.
    if (rooms.size() >= KAVO_ROOMS) break;
    double id = 0, sid = 0;
    const char* name = str(e, "name");
    if (!whole_in(item(e, "id"), 0, UINT32_MAX, &id) || !whole_in(item(e, "sId"), 0, UINT32_MAX, &sid) || !name) {
      REG_LOG("jid or jsId or jname is NULL \n");
      continue;
    }
    dev_roomlist_t r{};
    r.id = uint32_t(id);
    r.sId = uint32_t(sid);
    put(r.name, handlers::field_text(name, sizeof r.name).c_str());
    // An empty name ends the table.
    if (!r.name[0]) {
      REG_LOG("room %u has no name, skipped\n", r.id);
      continue;
    }
    REG_LOG("id:%d,sId:%d,name:%s\n", int(r.id), int(r.sId), r.name);
    rooms.push_back(r);
  }
  registry::set_rooms(rooms);
  return 0;
}

// Type 1 reloads the room list; type 0 with action 0 moves a device, and actions 1 and 2 unbind
// it. Any other or non-integer type or action returns 1 without doing anything.
int notice(const char* topic, const cJSON* payload) {
  const cJSON* type = item(payload, "type");
  const cJSON* action = item(payload, "action");
  const cJSON* detail = item(payload, "detail");
  if (!type || !action || !detail) {
    REG_LOG("type_json or action_json or detail_json is null\n");
    return -1;
  }
  double ty = 0, ac = 0;
  if (!whole_in(type, INT32_MIN, INT32_MAX, &ty)) return 1;
  if (ty == 1) {
    get_roomlist_from_reids();
    return 1;
  }
  if (ty != 0 || !whole_in(action, INT32_MIN, INT32_MAX, &ac)) return 1;
  if (ac == 0) return notice_room_move(detail, topic);
  if (ac == 1 || ac == 2) return notice_unbind(detail, int(ac));
  return 1;
}

void set_hooks(Hooks h) {
  std::lock_guard lk(S().mu);
  S().hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lk(S().mu);
  return S().hooks;
}

// Empty hooks make every hook path log "not built" and fall back to its default result.
void reset() { set_hooks(Hooks{}); }

}  // namespace kavo::registration
