// Every hook by which a lower layer reaches a higher one is installed here,
// and nowhere else. A hook whose provider is not built yet stays empty and is
// named in one line at start.
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/request_task.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/log.h"
#include "core/startup.h"
#include "devices/command_path.h"
#include "devices/device_sync.h"
#include "devices/dispatcher.h"
#include "devices/links.h"
#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "model/mid_config.h"
#include "model/registry.h"

namespace kavo::app {

namespace {

void install_registry_publisher() {
  registry::Publisher p;
  p.subsub_devinfo = [](const kavo_subdev_list_t& parent, const kavo_subdev_list_t& child) {
    return event_subsub_devinfo_publish(&parent, &child);
  };
  p.event_persistent = [](const kavo_subdev_list_t& parent, const kavo_subdev_list_t& child) {
    return event_event_persistent_publish(&parent, &child);
  };
  p.status_check = [](int type, const char* cols, const char* submac) {
    return uds_subdev_status_check_publish(type, cols, submac);
  };
  registry::set_publisher(std::move(p));
  bus::set_device_lookup([](const std::string& mac) -> std::optional<bus::DeviceKeyInfo> {
    std::optional<bus::DeviceKeyInfo> info;
    registry::update(mac.c_str(), [&](kavo_subdev_list_t& d) { info = bus::DeviceKeyInfo{d.key, d.dev_type == DEV_TYPE_UDP}; });
    return info;
  });
}

void install_links() {
  links::set_request_sink([](link_request_t&& in) {
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.data = std::move(in.data);
    r.sockinfo = in.sock;
    return kavo_request_queue_send(&r);
  });
  links::Writers writers;
  writers.mqtt = [](const char* topic, const char* data, size_t size, int retain) {
    return mqtt_publish_api(topic, 1, retain, data, int(size));
  };
  // uds: replies under the current bus reply topic, kept by the bus receivers.
  // ble: the provisioning link.
  links::set_writers(std::move(writers));
}

void install_dispatcher() {
  auto d = dispatcher::hooks();
  d.udp_reset = [](const kavo_subdev_list_t& dev) { subdev_udp_reset_command_send(&dev); };
  d.udp_status_check = [](const kavo_subdev_list_t& dev) { subdev_udp_statusCheck_send(&dev); };
  d.onlinesub_publish = [] { event_host_onlinesub_publish(); };
  d.fastcon_mac = [] { return std::string(fastcon_get_fastcon_mac()); };
  dispatcher::set_hooks(std::move(d));
}

void install_mesh() {
  devsync::set_fastcon_refresh([] { fastcon_all_refresh_list(); });
  auto h = fastcon::hooks();
  // A panel's default-scene key runs the hub's default scene.
  h.send_default_scene = [](uint32_t scene) { event_post(KAVO_EVENT_DEFAULT_SCENE, event_context(scene)); };
  // The mesh service's own events and query cycle, which the link calls.
  h.host_status_event_send = [](const host_fastcon_devcie_info_t& row, const uint8_t* f, int n, int mode) {
    fastcon_host_status_event_send(&row, f, n, mode);
  };
  h.pair_send = [](int n) { fastcon_pair_send(n); };
  h.scene_lock_send = [](int lock1, int lock2) { fastcon_scene_lock_send(lock1, lock2); };
  h.scene_lock3_send = [](int n) { fastcon_scene_lock3_send(n); };
  h.scene_set_status_send = [](const host_fastcon_devcie_info_t* row, const char* req, int code) {
    fastcon_scene_set_status_event_send(row, req, code);
  };
  h.scene_bind_status_send = [](const host_fastcon_devcie_info_t* row, const char* req, int code) {
    fastcon_scene_bind_status_event_send(row, req, code);
  };
  h.scene_unbind_status_send = [](const host_fastcon_devcie_info_t* row, const char* req, int code) {
    fastcon_scene_unbind_status_event_send(row, req, code);
  };
  h.linkpad_sceneid_send = [](uint32_t id) { fastcon_linkpad_sceneid_send(id); };
  h.linkpad2_sceneid_send = [](uint32_t id) { fastcon_linkpad2_sceneid_send(id); };
  h.status_report_seen = [](uint16_t addr) { fastcon_status_report_seen(addr); };
  h.online_change_check_send = [] { fastcon_online_change_check_send(); };
  h.status_query_cycle_check = [] { fastcon_status_query_cycle_check(); };
  h.status_send_msg = [] { status_send_msg(); };
  h.new_online_device_status_list = [] { new_online_device_status_list(); };
  h.offline_device_query = [] { fastcon_offline_device_query(); };
  h.timing_query = [] { fastcon_timing_query(); };
  h.timer_1s_handle = [] { timer_1s_handle(); };
  h.body_sensor_long_time_send = [] { body_sensor_long_time_send(); };
  h.whole_device_query = [](int check_online) { fastcon_whole_device_query(check_online); };
  fastcon::set_hooks(std::move(h));
  // Group controls and scene runs of the command path.
  auto c = command::hooks();
  c.fastcon_scene_broadcast = [](uint32_t scene) { return kavo_fastcon_scene_broadcast(scene); };
  c.fastcon_device_all_ctrl = [](uint32_t room, int oper, int type, int lum, int temp, int percent) {
    return fastcon_device_all_ctrl(room, oper, type, lum, temp, percent);
  };
  command::set_hooks(std::move(c));
  // A mesh device the registry learns joins the mesh table and is asked for its status.
  auto p = registry::current_publisher();
  p.device_added = [](const kavo_subdev_list_t& d) {
    if (d.dev_type != DEV_TYPE_FASTCON) return;
    new_online_device_list(d.mac);
    fastcon_refresh_list();
  };
  registry::set_publisher(std::move(p));
}

// What each mesh hook still waits for.
const char* mesh_waits_for(const std::string& name) {
  if (name == "test_send_default_scene" || name == "factory_send_topic") return "factory test";
  return nullptr;
}

}  // namespace

void install_hooks() {
  startup::set_pending_config_installer([] { kavo_subdev_config_upgrade_from_package(); });
  identity::set_host_record_hook([](const std::string& gnetkey) { registry::host_init(gnetkey.c_str()); });
  install_registry_publisher();
  install_links();
  install_dispatcher();
  install_mesh();
  request::set_event_handler(kavo_event_loop_cb);
  // Not built yet, so left empty (see hook_states): the mini-app resend, the
  // mesh factory-test calls, the Wi-Fi state, the scene hooks, backup
  // settings, the host status upload and the timers' calibration hook.
}

std::vector<HookState> hook_states() {
  auto w = links::writers();
  auto d = dispatcher::hooks();
  auto p = registry::current_publisher();
  auto c = command::hooks();
  std::vector<HookState> states = {
      {"startup.pending_config_installer", startup::pending_config_installer_set(), nullptr},
      {"identity.host_record", identity::host_record_hook_set(), nullptr},
      {"identity.first_calibration", identity::first_calibration_hook_set(), "device timers"},
      {"registry.subsub_devinfo", bool(p.subsub_devinfo), nullptr},
      {"registry.event_persistent", bool(p.event_persistent), nullptr},
      {"registry.status_check", bool(p.status_check), nullptr},
      {"registry.device_added", bool(p.device_added), nullptr},
      {"bus.device_lookup", bus::device_lookup_set(), nullptr},
      {"links.request_sink", links::request_sink_set(), nullptr},
      {"links.mqtt", bool(w.mqtt), nullptr},
      {"links.uds", bool(w.uds), "bus receivers"},
      {"links.ble", bool(w.ble), "BLE provisioning"},
      {"request.event_handler", request::event_handler_set(), nullptr},
      {"request.scene_tag", request::scene_tag_set(), "scenes"},
      {"dispatcher.udp_reset", bool(d.udp_reset), nullptr},
      {"dispatcher.udp_status_check", bool(d.udp_status_check), nullptr},
      {"dispatcher.miniapp_resend_cancel", bool(d.miniapp_resend_cancel), "mini-app channel"},
      {"dispatcher.onlinesub_publish", bool(d.onlinesub_publish), nullptr},
      {"dispatcher.fastcon_mac", bool(d.fastcon_mac), nullptr},
      {"dispatcher.wifi_state", bool(d.wifi_state), "Wi-Fi manager"},
      {"dispatcher.udpdev_set_scene", bool(d.udpdev_set_scene), "scenes"},
      {"command.fastcon_scene_broadcast", bool(c.fastcon_scene_broadcast), nullptr},
      {"command.fastcon_device_all_ctrl", bool(c.fastcon_device_all_ctrl), nullptr},
      {"command.web_backup_restore", bool(c.web_backup_restore), "backup and restore"},
      {"command.host_status_upload", bool(c.host_status_upload), "network monitor"},
      {"devsync.fastcon_refresh", devsync::fastcon_refresh_set(), nullptr},
  };
  // The mesh link's own hooks, by name.
  for (auto& [name, set] : fastcon::hook_states()) states.push_back({name, set, mesh_waits_for(name.substr(name.find('.') + 1))});
  return states;
}

void log_pending_hooks() {
  std::string line;
  for (const auto& h : hook_states()) {
    if (h.installed) continue;
    line += line.empty() ? "" : ", ";
    line += h.name;
    if (h.waits_for) line += std::string(" (") + h.waits_for + ")";
  }
  if (!line.empty()) KAVO_LOGI("hooks still empty: %s\n", line.c_str());
}

}  // namespace kavo::app
