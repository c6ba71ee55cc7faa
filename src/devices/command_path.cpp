// Routing a command by the device's family, batch and group control, the
// hub's own commands, the LAN command publish and the status helpers.
#include "devices/command_path.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_internal.h"
#include "model/mid_config.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::command {
namespace {

// Longest command text taken from the network; the largest request any
// channel delivers is far below it.
constexpr size_t kCommandMax = 4 * KAVO_SUBDEV_DATA_SIZE;
// This is the size of the buffer a "cmd" command is converted into for UDP devices.
constexpr int kFrameBuffer = 5120;

// Hooks and timing are guarded by mu, and readers take copies.
struct Config {
  std::mutex mu;
  Hooks hooks;
  Timing timing;
};

Config& C() {
  static platform::Immortal<Config> c;
  return c.get();
}

// These families have their command held in binCmd and sent as a bus control message rather than
// directly.
bool bus_family(dev_type_t t) {
  switch (t) {
    case DEV_TYPE_CAN:
    case DEV_TYPE_485:
    case DEV_TYPE_FASTCON:
    case DEV_TYPE_CENTCTRL:
    case DEV_TYPE_OPGATEWAY:
    case DEV_TYPE_OPDEV:
    case DEV_TYPE_MJGATEWAY: return true;
    default: return false;
  }
}

// Makes the record's binCmd room hold the command (and, for the families
// whose owner reads it from the bus message, holds it). The returned record
// is the stored one when the device is registered, else a changed copy.
subdev_ref prepare_bincmd(const kavo_subdev_list_t* dev, const std::string& text, bool keep, int* rc) {
  *rc = 0;
  const int n = int(text.size());
  // Without a binCmd room, the size is 4 times binParam_size, or 1024 without binParam, and at
  // least the text plus 256: binParam_size 100 with a 600-character text gives max(400, 856) =
  // 856. A UDP device without binParam is refused.
  auto fix = [&](kavo_subdev_list_t& d) {
    if (!d.binCmd.allocated()) {
      int size;
      if (!d.binParam.allocated()) {
        if (d.dev_type == DEV_TYPE_UDP) {
          KAVO_LOGW("subdev type is UDP,but binParam is NULL\n");
          *rc = -1;
          return;
        }
        size = 1024;
      } else {
        size = 4 * d.binParam_size;
      }
      d.binCmd = std::string();
      d.binCmd_size = std::max(size, n + 256);
    } else if (d.binCmd_size <= n) {
      KAVO_LOGW("command size [%d] is more than bincmd_size [%d],expanded it\n", n, d.binCmd_size);
      d.binCmd_size = n + 512;
    }
    if (keep) d.binCmd = text;
  };
  subdev_ref rec;
  // A registered device is changed in the registry and read back; otherwise the changes are made
  // on a local copy that is never stored.
  if (registry::update(dev->mac, fix)) rec = registry::get(dev->mac);
  if (!rec) {
    auto local = std::make_shared<kavo_subdev_list_t>(*dev);
    fix(*local);
    return *rc == 0 ? subdev_ref(local) : nullptr;
  }
  if (*rc != 0) return nullptr;
  // A different binCmd after the read-back means another command was stored meanwhile, so a copy
  // carries this text to the publish.
  if (keep && rec->binCmd.str() != text) {
    // Another command for the device came in between: publish this one.
    auto c = std::make_shared<kavo_subdev_list_t>(*rec);
    c->binCmd = text;
    rec = c;
  }
  return rec;
}

int route_udp(const subdev_ref& rec, const std::string& text) {
  // The text must be valid JSON even when it is sent on unchanged.
  JsonPtr j(cJSON_Parse(text.c_str()));
  if (!j) {
    KAVO_LOGW("j_cmd is NULL\n");
    return -1;
  }
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
  std::string frame;
  if (t && strcmp(t, "cmd") == 0) {
    // The buffer is zero-filled, and the frame keeps only the text up to its first zero byte.
    std::string buf(kFrameBuffer, '\0');
    if (kavo_json_to_hex_to_buffer(rec.get(), text.c_str(), buf.data(), kFrameBuffer) != 0) {
      KAVO_LOGW("It's not binCmd,kavo_json_to_hex_handle failed:mid:%s\n", rec->mid);
      return -1;
    }
    frame.assign(buf.c_str());
  } else {
    frame = text;
  }
  // The binRequest publish runs whatever the direct send returned, and the send's result is
  // returned.
  int rc = subdev_udp_bincmd_ctrl(rec.get(), frame.c_str());
  pub_binReques_event(rec.get(), frame.c_str(), int(frame.size()));
  return rc;
}

// A number, or a text holding one.
bool int_of(const cJSON* v, int* out) {
  // Numbers go through valueint; text must be wholly decimal, so "12" gives 12 while "" or "12a"
  // are refused.
  if (cJSON_IsNumber(v)) {
    *out = v->valueint;
    return true;
  }
  const char* s = cJSON_GetStringValue(v);
  if (!s || !*s) return false;
  char* end = nullptr;
  long n = strtol(s, &end, 10);
  if (*end) return false;
  *out = int(n);
  return true;
}

void cmd_restart_handle(const cJSON* opt, const cJSON* p) {
  // Names in opt pair with values in p by index; unreadable values are skipped and the other
  // settings are still applied.
  int n = cJSON_GetArraySize(opt);
  for (int i = 0; i < n; ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
    const cJSON* v = cJSON_GetArrayItem(p, i);
    if (!name) continue;
    int value = 0;
    if (!strcmp(name, "restart_timer_sw")) {
      if (int_of(v, &value)) product_set_restart_sw(value);
    } else if (!strcmp(name, "restart_interval")) {
      if (int_of(v, &value)) product_set_restart_interval(value);
    } else if (!strcmp(name, "restart_timer_time")) {
      int month, day, hour, minute;
      // The restart time is stored only when all four fields can be read from it.
      if (extract_time_info(cJSON_GetStringValue(v), &month, &day, &hour, &minute) != 0) {
        KAVO_LOGW("restart time is not month, day, hour and minutes\n");
        continue;
      }
      product_set_restart_time("month", month);
      product_set_restart_time("day", day);
      product_set_restart_time("hour", hour);
      product_set_restart_time("minutes", minute);
    }
  }
}

bool names_any(const cJSON* opt, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (array_contains_string(opt, n) >= 0) return true;
  return false;
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(C().mu);
  C().hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lk(C().mu);
  return C().hooks;
}

void set_timing(const Timing& t) {
  std::lock_guard lk(C().mu);
  C().timing = t;
}

Timing timing() {
  std::lock_guard lk(C().mu);
  return C().timing;
}

void reset() {
  // The services are stopped first (each waits a bounded time) and only then are hooks and timing
  // set back to their defaults.
  detail::reset_self_check();
  detail::reset_monitor();
  detail::reset_upload();
  detail::reset_queue();
  std::lock_guard lk(C().mu);
  C().hooks = Hooks{};
  C().timing = Timing{};
}

namespace detail {

int scene_broadcast(uint32_t scene_id) {
  // The hook is copied out under the lock and called after it is released, as in the three helpers
  // below.
  auto f = hooks().fastcon_scene_broadcast;
  if (!f) {
    KAVO_LOGI("mesh scene broadcast is not built yet: scene 0x%x not sent\n", unsigned(scene_id));
    return -1;
  }
  return f(scene_id);
}

int device_all_ctrl(uint32_t room, int oper, int dev_type, int lum, int color_temp, int percent) {
  auto f = hooks().fastcon_device_all_ctrl;
  if (!f) {
    KAVO_LOGI("mesh group control is not built yet: room %u oper %d not sent\n", unsigned(room), oper);
    return -1;
  }
  return f(room, oper, dev_type, lum, color_temp, percent);
}

int web_backup_restore(const cJSON* opt, const cJSON* p) {
  auto f = hooks().web_backup_restore;
  if (!f) {
    KAVO_LOGI("cloud backup settings are not built yet: not stored\n");
    return -1;
  }
  return f(opt, p);
}

int host_status_upload() {
  auto f = hooks().host_status_upload;
  if (!f) {
    KAVO_LOGI("host status upload is not built yet: not sent\n");
    return -1;
  }
  return f();
}

bool Service::start(const char* name, size_t stack_bytes, std::function<void(std::stop_token)> fn) {
  // running_ is checked and set under mu_, and the thread's closing lock waits for this function
  // to finish, so running_ is true before the thread can clear it.
  std::lock_guard lk(mu_);
  if (running_) return false;
  platform::Thread t = platform::start_thread(
      name, stack_bytes,
      [this, fn = std::move(fn)](std::stop_token stop) {
        fn(stop);
        std::lock_guard done(mu_);
        running_ = false;
        cv_.notify_all();
      },
      true);
  // A thread that did not start leaves running_ false, so a later start can try again.
  if (!t.started()) return false;
  running_ = true;
  stop_ = t.stop_source();
  return true;
}

bool Service::running() {
  std::lock_guard lk(mu_);
  return running_;
}

// After the 10-second bound the call returns even while the thread still runs; running_ then stays
// true and start refuses.
void Service::stop() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  stop_.request_stop();
  // Every service wakes on its stop token; the bound only guards a test.
  cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !running_; });
}

const cJSON* status_object(const cJSON* root) {
  if (!cJSON_IsObject(root)) return nullptr;
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(root, "jsonStatus");
  return cJSON_IsObject(inner) ? inner : root;
}

}  // namespace detail
}  // namespace kavo::command

using namespace kavo::command;

int product_subdev_ctrl_handle(const kavo_subdev_list_t* dev, const char* command, int len) {
  if (!dev || !command) {
    KAVO_LOGW("subdev or command is null\n");
    return -1;
  }
  // The length is the caller's word; the text ends at its terminator at the latest.
  size_t n = len > 0 ? strnlen(command, size_t(len)) : strlen(command);
  if (n > kCommandMax) {
    KAVO_LOGW("command size [%zu] is more than %zu,refused\n", n, kCommandMax);
    return -1;
  }
  const std::string text(command, n);
  const dev_type_t type = dev->dev_type;
  subdev_ref rec;
  // HOST and NONE skip binCmd preparation, so rec stays null for them; NONE then ends at the
  // default case with -1.
  if (type != DEV_TYPE_HOST && type != DEV_TYPE_NONE) {
    int rc;
    rec = prepare_bincmd(dev, text, bus_family(type), &rc);
    if (rc != 0) return -1;
  }
  // Bus families publish the record whose binCmd holds this command.
  if (bus_family(type)) return even_dev_ctrl_publish(rec.get(), UDS_TYPE_CTRL);
  switch (type) {
    case DEV_TYPE_UDP: return route_udp(rec, text);
    // WIFI devices get their prepared record, whose binCmd was sized but not filled, and the raw
    // text.
    case DEV_TYPE_WIFI: return subdev_udp_bincmd_ctrl(rec.get(), text.c_str());
    case DEV_TYPE_HOST: {
      int r = host_cloud_cmd_handle(text.c_str());
      KAVO_LOGD("host_cloud_cmd_handle ret:%d\n", r);
      // The host command's result is only logged: a host command always returns 0 here.
      return 0;
    }
    case DEV_TYPE_PWRGATEWAY:
    case DEV_TYPE_GATEWAY:
    // These families are accepted with no action once their binCmd room is prepared.
    case DEV_TYPE_BLE: return 0;
    default:
      KAVO_LOGW("device type error,type:%s!\n", product_get_subdev_type_str(type));
      return -1;
  }
}

int subdev_ctrl_batch_by_type(int type, const char* command) {
  if (type < DEV_TYPE_CAN || type >= DEV_TYPE_MAX || !command) {
    KAVO_LOGW("type or command or host is error;\n");
    return -1;
  }
  int rc = -1, start = 0;
  // start is the cursor over devices of the type; the last device's result is returned, or -1 when
  // none exists, and OPGATEWAY stops after the first one.
  while (subdev_ref d = product_get_dev_by_type(&start, dev_type_t(type))) {
    rc = product_subdev_ctrl_handle(d.get(), command, int(strlen(command)));
    if (type == DEV_TYPE_OPGATEWAY) break;
  }
  return rc;
}

namespace {

int batch_in_room(uint32_t roomId, const char* command, const std::function<bool(const kavo_subdev_list_t&)>& take) {
  // The host list is copied once; the result is the last matched device's, or -1 when no device in
  // the room matched.
  kavo_host_info_t host = product_get_host_list();
  int rc = -1;
  for (uint32_t i = 0; i < host.devCnt; ++i) {
    const subdev_ref& d = host.subList[i];
    if (!d || d->roomId != roomId || !take(*d)) continue;
    rc = product_subdev_ctrl_handle(d.get(), command, int(strlen(command)));
  }
  return rc;
}

}  // namespace

int subdev_ctrl_batch_by_roomid(uint32_t roomId, const char* command) {
  if (roomId == 0 || !command) {
    KAVO_LOGW("oomid or command or host is error;\n");
    return -1;
  }
  return batch_in_room(roomId, command, [](const kavo_subdev_list_t&) { return true; });
}

int subdev_ctrl_batch_by_roomid_devType(uint32_t roomId, int type, const char* command) {
  if (roomId == 0 || !command || type < DEV_TYPE_CAN || type >= DEV_TYPE_MAX) {
    KAVO_LOGW("oomid or command or host is error;\n");
    return -1;
  }
  return batch_in_room(roomId, command, [type](const kavo_subdev_list_t& d) { return d.dev_type == type; });
}

int subdev_nonFast_ctrl_batch_by_roomid(uint32_t roomId, const char* command) {
  if (roomId == 0 || !command) {
    KAVO_LOGW("oomid or command or host is error;\n");
    return -1;
  }
  return batch_in_room(roomId, command, [](const kavo_subdev_list_t& d) {
    // Mesh, central control and UDP devices are left out of this room batch.
    return d.dev_type != DEV_TYPE_FASTCON && d.dev_type != DEV_TYPE_CENTCTRL && d.dev_type != DEV_TYPE_UDP;
  });
}

int cmd_group_ctrl_handle(const char* command, const cJSON* opt, const cJSON* p) {
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KAVO_LOGW("j_opt or j_p is NULL,or type is't jsonArray\n");
    return -1;
  }
  // RoomID and DevType must both be named; their values are read from p at the same index.
  int room_i = array_contains_string(opt, "RoomID"), type_i = array_contains_string(opt, "DevType");
  if (room_i < 0 || type_i < 0) {
    KAVO_LOGW("The opt array doesn't have roomid and devtype fields. \n");
    return -1;
  }
  const char* room_text = cJSON_GetStringValue(cJSON_GetArrayItem(p, room_i));
  const cJSON* jtype = cJSON_GetArrayItem(p, type_i);
  if (!room_text || !cJSON_IsNumber(jtype)) {
    KAVO_LOGW("The roomid  type isn't string or the devtype  type isn't number. \n");
    return -1;
  }
  const int dev_type = jtype->valueint;
  char* end = nullptr;
  unsigned long cloud_room = strtoul(room_text, &end, 10);
  // RoomID is cloud room text that must be wholly decimal and is mapped to the local room number;
  // "12" with no room 12 on the list is refused.
  int room = *room_text && !*end ? roomId_to_sId(uint32_t(cloud_room)) : -1;
  if (room < 0) {
    // A wrong room must not reach the mesh as room 0, which is every room.
    KAVO_LOGW("cloud room %s has no local room number\n", room_text);
    return -1;
  }
  // The group event is published before any family-specific handling; a null command publishes an
  // empty text.
  publish_groupCtrl_event(command ? command : "");

  // For device type 8, opt and p are forwarded as a "cmd" addressed to the first OPGATEWAY's sub
  // and mid.
  if (dev_type == 8) {
    int start = 0;
    subdev_ref gw = product_get_dev_by_type(&start, DEV_TYPE_OPGATEWAY);
    if (!gw) {
      KAVO_LOGW("opGateway not found!\n");
    } else {
      JsonPtr fwd(cJSON_CreateObject());
      cJSON_AddStringToObject(fwd.get(), "t", "cmd");
      cJSON_AddItemToObject(fwd.get(), "opt", cJSON_Duplicate(opt, 1));
      cJSON_AddItemToObject(fwd.get(), "p", cJSON_Duplicate(p, 1));
      cJSON_AddStringToObject(fwd.get(), "sub", gw->mac);
      cJSON_AddStringToObject(fwd.get(), "mid", gw->mid);
      std::string text = json_print(fwd.get(), false);
      product_subdev_ctrl_handle(gw.get(), text.c_str(), int(text.size()));
    }
  }

  int value;
  int pow_i = array_contains_string(opt, "Pow");
  if (pow_i >= 0 && int_of(cJSON_GetArrayItem(p, pow_i), &value)) {
    const bool on = value != 0;
    // The room goes to bits 16 to 23, the device type to bits 8 to 15, and the action is added
    // below: room 3, type 2, on gives 0x030201 and off gives 0x030202, while type 7 on gives
    // 0x030700 + 100 = 0x030764 and off 0x030700.
    uint32_t scene = ((uint32_t(room) * 65536u) & 0xFFFFFFu) | ((uint32_t(dev_type) * 256u) & 0xFFFFu);
    if (dev_type == 7)
      scene += on ? 100 : 0;
    else
      scene += on ? 1 : 2;
    KAVO_LOGI("sceneid broadcast:0x%x\n", unsigned(scene));
    detail::scene_broadcast(scene);
    detail::device_all_ctrl(uint32_t(room), value, dev_type, 0, 0, 0);
  }
  int i = array_contains_string(opt, "CurPercent");
  // Each present CurPercent, Lum or ColorTemp makes its own group call: operation 2 with a
  // percent, 2 with a luminance, or 3 with a colour temperature.
  if (i >= 0 && int_of(cJSON_GetArrayItem(p, i), &value)) detail::device_all_ctrl(uint32_t(room), 2, dev_type, 0, 0, value);
  i = array_contains_string(opt, "Lum");
  if (i >= 0 && int_of(cJSON_GetArrayItem(p, i), &value)) detail::device_all_ctrl(uint32_t(room), 2, dev_type, value, 0, 0);
  i = array_contains_string(opt, "ColorTemp");
  if (i >= 0 && int_of(cJSON_GetArrayItem(p, i), &value)) detail::device_all_ctrl(uint32_t(room), 3, dev_type, 0, value, 0);
  return 0;
}

int host_cloud_cmd_handle(const char* command) {
  JsonPtr j(command ? cJSON_Parse(command) : nullptr);
  if (!j) {
    KAVO_LOGW("cmd parse failed:cmd:%s\n", command ? command : "(null)");
    return -1;
  }
  const char* sub = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "sub"));
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(j.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(j.get(), "p");
  // opt must be non-empty and as long as p, since names and values pair by index.
  if (!sub || !cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) == 0 ||
      cJSON_GetArraySize(opt) != cJSON_GetArraySize(p)) {
    KAVO_LOGW("sub, opt or p of the host command is missing or unequal\n");
    return -1;
  }
  // Only commands for the home mac or the hub mac are handled.
  if (product_get_mac_str() != sub && product_get_host_mac_str() != sub) return -1;
  // The three groups are checked independently, so one command can drive group control, restart
  // settings and backup settings together.
  if (names_any(opt, {"RoomID", "Pow", "DevType"})) cmd_group_ctrl_handle(command, opt, p);
  if (names_any(opt, {"restart_timer_sw", "restart_timer_time", "restart_interval"})) cmd_restart_handle(opt, p);
  if (names_any(opt, {"cloud_backup_sw", "restore_id"})) detail::web_backup_restore(opt, p);
  // -1 is returned on every path, handled or not.
  return -1;
}

int pub_binReques_event(const kavo_subdev_list_t* dev, const char* command, int len) {
  if (!dev || !command) {
    KAVO_LOGW("subdev or command is null\n");
    return -1;
  }
  size_t n = len > 0 ? strnlen(command, size_t(len)) : strlen(command);
  // The command is encrypted with the device key; a failed encryption or package gives -1 before
  // anything is published.
  auto enc = codec::packet_encrypt(dev->key, std::string_view(command, n));
  JsonPtr pkg(enc ? event_msg_package_aseemble(product_get_host_mac_str().c_str(), 2, dev->mac, 0, enc->c_str())
                  : nullptr);
  if (!pkg) {
    KAVO_LOGW("binRequest create failed\n");
    return -1;
  }
  std::string text = json_print(pkg.get(), false);
  // The topic is "/binRequest/", then the home mac, a slash and the device mac.
  std::string topic = "/binRequest/" + product_get_mac_str() + "/" + dev->mac;
  return mqtt_event_publish(topic.c_str(), text.c_str(), int(text.size()), 0);
}

// ---- status helpers ----

int kavo_jsonStatus_handle(const kavo_subdev_list_t* dev) {
  // A FASTCON device gets the calculation publish, the switch-channel sync for 14-character macs
  // and the hid refresh; PWRGATEWAY gets calculation and status, UDP status only, and CENTCTRL
  // only the hid refresh.
  if (!dev) return -1;
  const dev_type_t t = dev->dev_type;
  if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_FASTCON) even_dev_ctrl_publish(dev, UDS_TYPE_CALCULATIONSTATUS);
  if (t == DEV_TYPE_FASTCON && strlen(dev->mac) == 14) fastcon_switch_status_sync(dev);
  if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) even_dev_ctrl_publish(dev, UDS_TYPE_STATUS);
  if (t == DEV_TYPE_FASTCON || t == DEV_TYPE_CENTCTRL) update_hid_from_dat(dev);
  return 0;
}

int fastcon_switch_status_sync(const kavo_subdev_list_t* dev) {
  if (!dev || strlen(dev->mac) != 14) return -1;
  JsonPtr root(cJSON_Parse(dev->data.c_str()));
  const cJSON* st = detail::status_object(root.get());
  const cJSON* opt = st ? cJSON_GetObjectItemCaseSensitive(st, "opt") : nullptr;
  if (!cJSON_IsArray(opt)) return -1;
  static const char* const kKeys[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  // A 14-character mac is a 12-character head H plus "0" and a channel digit: for H01 listing Sw1
  // and Sw3, the siblings H00 and H02 get the status, and H01 itself is skipped.
  const std::string head(dev->mac, 12);
  // Siblings get the status cut to KAVO_SUBDEV_DATA_SIZE - 1 characters; siblings not in the
  // registry are logged and skipped.
  const std::string status = dev->data.str().substr(0, KAVO_SUBDEV_DATA_SIZE - 1);
  for (int ch = 0; ch < 4; ++ch) {
    if (array_contains_string(opt, kKeys[ch]) < 0) continue;
    char sibling[32];
    snprintf(sibling, sizeof sibling, "%s0%d", head.c_str(), ch);
    if (strcmp(sibling, dev->mac) == 0) continue;
    if (!registry::update(sibling, [&](kavo_subdev_list_t& d) { d.data = status; })) {
      KAVO_LOGW("have no this device,mac is %s\n", sibling);
      continue;
    }
    if (subdev_ref s = registry::get(sibling)) update_hid_from_dat(s.get());
  }
  return 0;
}

int update_hid_from_dat(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  JsonPtr root(cJSON_Parse(dev->data.c_str()));
  const cJSON* st = detail::status_object(root.get());
  if (!st) return -1;
  const char* hid = nullptr;
  // opt/p is searched before cols/dat, and the first one that names "hid" decides; a non-string
  // value there ends with -1.
  for (auto [names, values] : {std::pair{"opt", "p"}, std::pair{"cols", "dat"}}) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(st, names);
    int i = array_contains_string(n, "hid");
    if (i < 0) continue;
    hid = cJSON_GetStringValue(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(st, values), i));
    break;
  }
  if (!hid) return -1;
  // An unchanged hid returns 0 without any update or publish.
  if (strcmp(hid, dev->hid) == 0) return 0;
  // The new hid must fit with its terminator; a longer one is refused, not cut.
  if (strlen(hid) >= sizeof dev->hid) {
    KAVO_LOGW("'%s' hid of %zu characters is too long\n", dev->mac, strlen(hid));
    return -1;
  }
  const std::string value = hid;
  if (!registry::update(dev->mac, [&](kavo_subdev_list_t& d) { snprintf(d.hid, sizeof d.hid, "%s", value.c_str()); }))
    return -1;
  subdev_ref rec = registry::get(dev->mac);
  return rec ? event_pub_http_devinfo_publish(rec.get(), 0) : -1;
}

int multi_switch_status_filter(const kavo_subdev_list_t* dev, const cJSON* cols, const cJSON* dat, cJSON** out_cols,
                               cJSON** out_dat) {
  if (!dev || !out_cols || !out_dat || strlen(dev->mac) != 14) return -1;
  static const char* const kKeys[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  const char* suffix = dev->mac + 12;
  // A suffix "00" to "03" picks Sw1 to Sw4; any other suffix is refused.
  if (suffix[0] != '0' || suffix[1] < '0' || suffix[1] > '3') return -1;
  const char* key = kKeys[suffix[1] - '0'];
  int nc = cJSON_IsArray(cols) ? cJSON_GetArraySize(cols) : 0;
  int nd = cJSON_IsArray(dat) ? cJSON_GetArraySize(dat) : 0;
  if (nc == 0 || nc != nd) {
    KAVO_LOGW("cols_size is %d,dat_size is %d\n", nc, nd);
    return -1;
  }
  for (int i = 0; i < nc; ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
    const cJSON* v = cJSON_GetArrayItem(dat, i);
    // The first entry named by the key with a numeric value wins; the caller owns both new
    // one-element arrays, and on -1 the outputs are not written.
    if (!name || strcmp(name, key) != 0 || !cJSON_IsNumber(v)) continue;
    *out_cols = cJSON_CreateArray();
    cJSON_AddItemToArray(*out_cols, cJSON_CreateString(key));
    *out_dat = cJSON_CreateArray();
    cJSON_AddItemToArray(*out_dat, cJSON_Duplicate(v, 1));
    return 0;
  }
  return -1;
}

int release_macId(kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  // Both the given record and the stored one get macId -1, even when the device is not registered.
  dev->macId = -1;
  registry::update(dev->mac, [](kavo_subdev_list_t& d) { d.macId = -1; });
  return 0;
}

int roomId_to_sId(uint32_t id) {
  kavo_host_info_t host = product_get_host_list();
  for (auto& r : host.roomlist) {
    // The scan stops at the first entry with an empty name, so entries after it are never matched.
    if (!r.name[0]) break;
    if (r.id == id) return int(r.sId);
  }
  // Room 0 is the whole home, which every room list the hub is given has.
  return id == 0 ? 0 : -1;
}
