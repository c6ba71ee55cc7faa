// Every hook by which a lower layer reaches a higher one is installed here,
// and nowhere else. A hook whose provider is not built yet stays empty and is
// named in one line at start.
#include <string>
#include <vector>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "bus/receiver.h"
#include "bus/redis_push.h"
#include "cloud/cloud_mqtt.h"
#include "cloud/miniapp.h"
#include "cloud/miniapp_channel.h"
#include "cloud/connect_upload.h"
#include "cloud/host_status.h"
#include "cloud/net_monitor.h"
#include "cloud/request_task.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/log.h"
#include "core/startup.h"
#include "devices/bus_events.h"
#include "devices/command_path.h"
#include "devices/device_sync.h"
#include "devices/dispatcher.h"
#include "devices/links.h"
#include "devices/scenes.h"
#include "devices/timers.h"
#include "devices/registration.h"
#include "fastcon/bus_events.h"
#include "fastcon/fastcon.h"
#include "fastcon/hooks.h"
#include "model/mid_config.h"
#include "model/registry.h"

namespace kavo::app {

namespace {

// Starts from an empty Publisher and replaces whatever was installed. It must therefore run before
// install_mesh and install_miniapp, which read the current publisher and add device_added on top
// of it.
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
  // The result is filled in only when registry::update calls the visitor for that MAC; otherwise
  // the optional stays empty. The second field is true only for UDP devices.
  bus::set_device_lookup([](const std::string& mac) -> std::optional<bus::DeviceKeyInfo> {
    std::optional<bus::DeviceKeyInfo> info;
    // The key is copied out inside the visitor, so the caller never holds a reference into the
    // registry.
    registry::update(mac.c_str(), [&](kavo_subdev_list_t& d) { info = bus::DeviceKeyInfo{d.key, d.dev_type == DEV_TYPE_UDP}; });
    return info;
  });
}

void install_links() {
  // Incoming link data is queued as a request still to be parsed, along with the socket it arrived
  // on.
  links::set_request_sink([](link_request_t&& in) {
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.data = std::move(in.data);
    r.sockinfo = in.sock;
    return kavo_request_queue_send(&r);
  });
  links::Writers writers;
  writers.mqtt = [](const char* topic, const char* data, size_t size, int retain) {
    // The caller's retain flag is passed through and the size is narrowed to int.
    return mqtt_publish_api(topic, 1, retain, data, int(size));
  };
  // A reply to a request from the bus goes back on the local broker, under
  // the topic its handler named.
  writers.uds = [](const char* topic, const char* data, size_t size) {
    if (!topic || !*topic) {
      KAVO_LOGW("the bus reply has no topic, dropped\n");
      return -1;
    }
    // The payload is copied into a std::string so that the text handed on is NUL-terminated. Any
    // non-zero publish result becomes -1.
    std::string text(data, size);
    return mqtt_event_publish(topic, text.c_str(), int(size), 0) == 0 ? 0 : -1;
  };
  // ble: the provisioning link.
  links::set_writers(std::move(writers));
}

void install_dispatcher() {
  // Reads the current hooks, sets only its own fields and stores them back. install_routines,
  // install_net and install_miniapp do the same, so each keeps the fields the others set.
  auto d = dispatcher::hooks();
  d.udp_reset = [](const kavo_subdev_list_t& dev) { subdev_udp_reset_command_send(&dev); };
  d.udp_status_check = [](const kavo_subdev_list_t& dev) { subdev_udp_statusCheck_send(&dev); };
  d.onlinesub_publish = [] { event_host_onlinesub_publish(); };
  d.fastcon_mac = [] { return std::string(fastcon_get_fastcon_mac()); };
  // The radio's writer reads the stored group key when the frame goes out.
  d.radio_set_key = [](const std::string&) { return at_setinfo_msg_add_queue(); };
  dispatcher::set_hooks(std::move(d));
}

void install_receivers() {
  size_t n = 0;
  // The receivers' table goes to the bus together with the length that event_handle_map reports.
  const event_handle_map_t* table = event_handle_map(&n);
  bus::set_event_handle_map(table, n);
  auto h = bus_events::hooks();
  // Marks the text as still to be parsed, just as the link request sink does.
  h.queue_request = [](bus_events::BusRequest&& b) {
    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.data = std::move(b.text);
    // A request from the bus has no socket, so fd is -1. The link type and the device come from
    // the bus request.
    r.sockinfo.fd = -1;
    r.sockinfo.type = b.link;
    r.ctx_dev = std::move(b.dev);
    return kavo_request_queue_send(&r);
  };
  h.cloud_disconnect = [] { return cloud_mqtt_disconnect(); };
  h.miniapp_activation_push = [](int success) { return miniApp_activation_res_push(success); };
  bus_events::set_hooks(std::move(h));
}

void install_mesh() {
  // Lets the device-sync code refresh the whole mesh list.
  devsync::set_fastcon_refresh([] { fastcon_all_refresh_list(); });
  // The mesh hooks follow the same read, fill and store pattern. The default-scene post is handled
  // by the KAVO_EVENT_DEFAULT_SCENE case of the event-loop handler, which reads the scene word
  // back.
  auto h = fastcon::hooks();
  // A panel's default-scene key runs the hub's default scene.
  h.send_default_scene = [](uint32_t scene) { event_post(KAVO_EVENT_DEFAULT_SCENE, event_context(scene)); };
  // The mesh service's own events and query cycle, which the link calls.
  h.host_status_event_send = [](const host_fastcon_devcie_info_t& row, const uint8_t* f, int n, int mode) {
    fastcon_host_status_event_send(&row, f, n, mode);
  };
  // Each of the remaining fields forwards to the function of the same name, taking the address
  // where that function wants a pointer.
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
  // Only the two group hooks are set here; install_net later adds host_status_upload to the same
  // command table.
  c.fastcon_scene_broadcast = [](uint32_t scene) { return kavo_fastcon_scene_broadcast(scene); };
  c.fastcon_device_all_ctrl = [](uint32_t room, int oper, int type, int lum, int temp, int percent) {
    return fastcon_device_all_ctrl(room, oper, type, lum, temp, percent);
  };
  command::set_hooks(std::move(c));
  // A mesh device the registry learns joins the mesh table and is asked for its status.
  auto p = registry::current_publisher();
  // Runs for every device the registry adds, and ignores all but FASTCON devices. install_miniapp
  // later wraps this function rather than replacing it.
  p.device_added = [](const kavo_subdev_list_t& d) {
    if (d.dev_type != DEV_TYPE_FASTCON) return;
    new_online_device_list(d.mac);
    fastcon_refresh_list();
  };
  registry::set_publisher(std::move(p));
}

// Device timers and scenes: the handlers and bus receivers that reach them,
// the clock's first calibration and the cloud replies' scene tag.
void install_routines() {
  // At the clock's first calibration, every timer in the app list has its execution time
  // refreshed.
  identity::set_first_calibration_hook([] { timer_execute_time_refresh_all(&timers::app_list()); });
  auto d = dispatcher::hooks();
  d.timer_node_add = [](const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                        int multi, int max) {
    // A timer held from the retained copy goes in first, so an id stays unique.
    timers::resolve_held(&timers::app_list());
    // A null node from timer_node_create yields -1 without touching the list. multi and max go to
    // timer_node_Add unchanged.
    auto node = timer_node_create(tid, pday, hour, min, enable, action);
    return node ? timer_node_Add(&timers::app_list(), std::move(node), mac, multi, max) : -1;
  };
  d.timer_node_modify = [](const char* mac, int tid, int pday, int hour, int min, int enable, const char* action,
                           int multi) {
    return timer_node_Modify(&timers::app_list(), mac, tid, pday, hour, min, enable, action, multi);
  };
  d.timer_app_delete = [](const char* mac, int tid, int multi) {
    return timer_app_delete(&timers::app_list(), mac, tid, multi);
  };
  d.timer_app_list = [] { return timer_app_list_get_Timedat(&timers::app_list()); };
  d.scene_single_push = [](const cJSON* req) { return scene_single_push(req); };
  d.scene_check_exe = [](const cJSON* req) { return scene_check_exe(req); };
  d.switch_bind_push = [](const cJSON* req) { return switch_bind_push(req); };
  // Called for every decoded status: only a device still owed its default scene gets it.
  d.udpdev_set_scene = [](const kavo_subdev_list_t& dev) {
    // This call passes 1 as its second argument, whereas the bus and registration scene writes
    // pass 0 and also forward a scene, an operation and a command.
    if (dev.scene == 1) kavo_udpdev_set_scene(&dev, 1, 1, 1, nullptr, nullptr);
  };
  dispatcher::set_hooks(std::move(d));
  // The bus-event hooks are read again here, so the receivers' hooks set earlier survive.
  auto b = bus_events::hooks();
  b.timer_count = [] { return timers::device_entries(); };
  b.timer_add = [](const kavo_subdev_list_t& dev, const cJSON* t) { return timers::restore_item(dev, t); };
  b.timer_hold = [](const cJSON* t) { return timers::hold_item(t); };
  b.bind_answer = [](bool bind, const cJSON* payload) {
    // bind picks the bind payload handler when true and the unbind handler when false.
    return bind ? magic_bind_resp_payload_handle(payload) : magic_unbind_resp_payload_handle(payload);
  };
  b.udp_scene_write = [](const kavo_subdev_list_t& dev, uint32_t scene, int oper, const std::string& cmd,
                         const char* req_id) { return kavo_udpdev_set_scene(&dev, 0, scene, oper, cmd.c_str(), req_id); };
  bus_events::set_hooks(std::move(b));
  // A fresh scenes::Hooks replaces any scenes hooks set before this point.
  scenes::Hooks sc;
  // The record reference is moved on into kavo_send_packet.
  sc.send_packet = [](const char* word, connect_type_t link, subdev_ref ctx) {
    return kavo_send_packet(word, link, std::move(ctx));
  };
  scenes::set_hooks(std::move(sc));
  request::set_scene_tag([](const std::string& response) {
    // When the cloud response is not valid JSON, the scene tag is the empty string.
    JsonPtr j(cJSON_Parse(response.c_str()));
    return j ? kavo_sceneTag_extras_res(j.get()) : std::string();
  });
  // timers::Hooks (backup state, run time, upload slot, status timers) wait for their services.
}

// Registration and room events from the bus, and the scene touches whose
// statuses the Redis push predicts.
void install_registration() {
  auto h = bus_events::hooks();
  // Plain functions are assigned directly, so their signatures must match the hook types.
  h.registration_event = env_type_7_handle;
  h.room_list_update = registration::room_list_update;
  h.room_set = env_device_room_set_handle;
  h.notice = registration::notice;
  h.scene_touch_push = scene_touch_status_push_handle;
  bus_events::set_hooks(std::move(h));
  auto r = registration::hooks();
  r.mesh_refresh = [] { fastcon_all_refresh_list(); };
  r.mesh_delete = [](const char* mac) { return fastcon_device_applet_delete_handle(mac); };
  // The room id is narrowed from uint32_t to int for the mesh call.
  r.mesh_room_set = [](const char* mac, const char* mid, uint32_t room) {
    return fastcon_room_set_handle(mac, mid, int(room));
  };
  r.mesh_new_device = [](const char* mac) { new_online_device_list(mac); };
  r.udp_room_write = [](const kavo_subdev_list_t& dev) { return kavo_udpdev_set_roomId(&dev); };
  // Scene writes from registration pass 0 as the second argument and no request id.
  r.udp_scene_set = [](const kavo_subdev_list_t& dev, uint32_t scene, int oper, const char* cmd) {
    return kavo_udpdev_set_scene(&dev, 0, scene, oper, cmd, nullptr);
  };
  // A device's timers are removed by its MAC.
  r.timers_remove = [](const char* mac) { return kavo_timer_app_empty(mac); };
  registration::set_hooks(std::move(r));
}

// The network monitor and the hub's status records: where the hub's status,
// the LAN connection upload and the Wi-Fi confirmation are asked for.
void install_net() {
  auto c = command::hooks();
  // The command path here and the bus events below both reach the same hub status upload.
  c.host_status_upload = [] { return kavo_host_status_upload_mqtt(); };
  command::set_hooks(std::move(c));
  auto b = bus_events::hooks();
  b.host_status_upload = [] { return kavo_host_status_upload_mqtt(); };
  b.connect_upload_delay = [] { kavo_connect_upload_delay(); };
  bus_events::set_hooks(std::move(b));
  auto t = timers::hooks();
  // Starts the host status timer thread through the timers hooks.
  t.host_status_timers_start = [] { update_host_jsonstatus_timer_pthread(); };
  timers::set_hooks(std::move(t));
  auto d = dispatcher::hooks();
  d.wifi_connect_confirm = [] { kavo_wifi_connect_confirm(); };
  dispatcher::set_hooks(std::move(d));
  // net::Hooks (Wi-Fi off, on, connect, state; factory mode) and
  // host_status::Hooks (run information) wait for their services.
}

// What each mesh hook still waits for.
const char* mesh_waits_for(const std::string& name) {
  // Receives the part of a hook's name after its first dot; a name with no dot arrives whole,
  // since npos + 1 wraps to 0. Only the two factory-test hooks report what they wait for, and all
  // others give null.
  if (name == "test_send_default_scene" || name == "factory_send_topic") return "factory test";
  return nullptr;
}

// The mini-app: its resent answers and pushes, and its TCP channel, opened
// when the mini-app first binds (nothing else asks for it).
void install_miniapp() {
  auto d = dispatcher::hooks();
  // The mini-app hooks pass the target's address to the send functions and the text as a C string.
  d.miniapp_retry_send = [](const kavo_subdev_list_t& target, const std::string& text) {
    miniApp_retry_response_send(&target, text.c_str());
  };
  d.miniapp_resend_cancel = [] { checkRes_send_retry_cansle(); };
  d.devonline_push = [](const kavo_subdev_list_t& target, int index, int start) {
    checkRes_devOnlinePush_send(&target, index, start);
  };
  d.checkres_push = [](const kavo_subdev_list_t& target, int index, int start) {
    checkRes_checkResPush_send(&target, index, start);
  };
  d.devlist_push = [](const kavo_subdev_list_t& target, int isRegisterList, int index, kavo_subdev_info_list_t* list,
                      int devType) { return kavo_miniApp_devListPush_send(&target, isRegisterList, index, list, devType); };
  dispatcher::set_hooks(std::move(d));
  auto p = registry::current_publisher();
  // The earlier device_added, set by install_mesh, is moved into the new function and called
  // first, so a mesh device still joins the mesh table. After that, a MINIPRO device opens the
  // mini-app's TCP channel. The check keeps an empty earlier hook from being called.
  p.device_added = [before = std::move(p.device_added)](const kavo_subdev_list_t& dev) {
    if (before) before(dev);
    if (dev.dev_type == DEV_TYPE_MINIPRO) miniApp_file_tcp_thread_create();
  };
  registry::set_publisher(std::move(p));
}

}  // namespace

// Order matters here: the registry publisher is rebuilt from scratch first, install_mesh sets
// device_added before install_miniapp wraps it, and the event handler goes in last.
void install_hooks() {
  // When startup asks, the pending configuration is upgraded from the package.
  startup::set_pending_config_installer([] { kavo_subdev_config_upgrade_from_package(); });
  // The identity code supplies the key, and registry::host_init builds the host's record from it.
  identity::set_host_record_hook([](const std::string& gnetkey) { registry::host_init(gnetkey.c_str()); });
  install_registry_publisher();
  install_links();
  install_dispatcher();
  install_mesh();
  install_receivers();
  install_routines();
  install_registration();
  install_miniapp();
  install_net();
  request::set_event_handler(kavo_event_loop_cb);
  // Not built yet, so left empty (see hook_states): the mesh factory-test
  // calls, Wi-Fi, the BLE link state, firmware update, backup settings, the
  // host run information, what the restart and
  // run-time record ask of later services, and the services the bus
  // receivers reach (named in hook_states).
}

// Takes a snapshot of each hook table at the time of the call, so it shows only what has been
// installed so far. installed is each std::function's truth value or the module's own set query,
// and the waits_for text is fixed per row rather than taken from the hook.
std::vector<HookState> hook_states() {
  auto w = links::writers();
  auto d = dispatcher::hooks();
  auto p = registry::current_publisher();
  auto c = command::hooks();
  auto b = bus_events::hooks();
  std::vector<HookState> states = {
      {"startup.pending_config_installer", startup::pending_config_installer_set(), nullptr},
      {"identity.host_record", identity::host_record_hook_set(), nullptr},
      {"identity.first_calibration", identity::first_calibration_hook_set(), nullptr},
      {"registry.subsub_devinfo", bool(p.subsub_devinfo), nullptr},
      {"registry.event_persistent", bool(p.event_persistent), nullptr},
      {"registry.status_check", bool(p.status_check), nullptr},
      {"registry.device_added", bool(p.device_added), nullptr},
      {"bus.device_lookup", bus::device_lookup_set(), nullptr},
      {"links.request_sink", links::request_sink_set(), nullptr},
      {"links.mqtt", bool(w.mqtt), nullptr},
      {"links.uds", bool(w.uds), nullptr},
      {"links.ble", bool(w.ble), "BLE provisioning"},
      {"request.event_handler", request::event_handler_set(), nullptr},
      {"request.scene_tag", request::scene_tag_set(), nullptr},
      {"dispatcher.udp_reset", bool(d.udp_reset), nullptr},
      {"dispatcher.udp_status_check", bool(d.udp_status_check), nullptr},
      {"dispatcher.miniapp_resend_cancel", bool(d.miniapp_resend_cancel), nullptr},
      {"dispatcher.onlinesub_publish", bool(d.onlinesub_publish), nullptr},
      {"dispatcher.fastcon_mac", bool(d.fastcon_mac), nullptr},
      {"dispatcher.wifi_state", bool(d.wifi_state), "Wi-Fi manager"},
      {"dispatcher.udpdev_set_scene", bool(d.udpdev_set_scene), nullptr},
      {"dispatcher.timer_node_add", bool(d.timer_node_add), nullptr},
      {"dispatcher.timer_node_modify", bool(d.timer_node_modify), nullptr},
      {"dispatcher.timer_app_delete", bool(d.timer_app_delete), nullptr},
      {"dispatcher.timer_app_list", bool(d.timer_app_list), nullptr},
      {"dispatcher.scene_single_push", bool(d.scene_single_push), nullptr},
      {"dispatcher.scene_check_exe", bool(d.scene_check_exe), nullptr},
      {"dispatcher.switch_bind_push", bool(d.switch_bind_push), nullptr},
      {"dispatcher.ota_start", bool(d.ota_start), "over-the-air update"},
      {"dispatcher.miniapp_retry_send", bool(d.miniapp_retry_send), nullptr},
      {"dispatcher.devonline_push", bool(d.devonline_push), nullptr},
      {"dispatcher.checkres_push", bool(d.checkres_push), nullptr},
      {"dispatcher.devlist_push", bool(d.devlist_push), nullptr},
      {"dispatcher.wifi_connect_confirm", bool(d.wifi_connect_confirm), nullptr},
      {"dispatcher.ble_state_idle", bool(d.ble_state_idle), "BLE provisioning"},
      {"dispatcher.wifi_connect", bool(d.wifi_connect), "Wi-Fi manager"},
      {"dispatcher.radio_set_key", bool(d.radio_set_key), nullptr},
      {"command.fastcon_scene_broadcast", bool(c.fastcon_scene_broadcast), nullptr},
      {"command.fastcon_device_all_ctrl", bool(c.fastcon_device_all_ctrl), nullptr},
      {"command.web_backup_restore", bool(c.web_backup_restore), "backup and restore"},
      {"command.host_status_upload", bool(c.host_status_upload), nullptr},
      {"devsync.fastcon_refresh", devsync::fastcon_refresh_set(), nullptr},
      {"bus.event_handle_map", bus::event_handle_map_set(), nullptr},
      {"bus_events.queue_request", bool(b.queue_request), nullptr},
      {"bus_events.cloud_disconnect", bool(b.cloud_disconnect), nullptr},
      {"bus_events.bt_status_set", bool(b.bt_status_set), "BLE provisioning"},
      {"bus_events.host_status_upload", bool(b.host_status_upload), nullptr},
      {"bus_events.connect_upload_delay", bool(b.connect_upload_delay), nullptr},
      {"bus_events.miniapp_activation_push", bool(b.miniapp_activation_push), nullptr},
      {"bus_events.ota_version_check", bool(b.ota_version_check), "over-the-air update"},
      {"bus_events.backup_start", bool(b.backup_start), "backup and restore"},
      {"bus_events.web_restore_start", bool(b.web_restore_start), "backup and restore"},
      {"bus_events.cloud_restore", bool(b.cloud_restore), "backup and restore"},
      {"bus_events.host_info_publish", bool(b.host_info_publish), "host run information"},
      {"bus_events.registration_event", bool(b.registration_event), nullptr},
      {"bus_events.room_list_update", bool(b.room_list_update), nullptr},
      {"bus_events.room_set", bool(b.room_set), nullptr},
      {"bus_events.notice", bool(b.notice), nullptr},
      {"bus_events.scene_touch_push", bool(b.scene_touch_push), nullptr},
      {"bus_events.bind_answer", bool(b.bind_answer), nullptr},
      {"bus_events.udp_scene_write", bool(b.udp_scene_write), nullptr},
      {"bus_events.timer_count", bool(b.timer_count), nullptr},
      {"bus_events.timer_add", bool(b.timer_add), nullptr},
      {"bus_events.timer_hold", bool(b.timer_hold), nullptr},
      {"bus_events.sync_persistent_http", bool(b.sync_persistent_http), "web-service sync"},
      {"bus_events.activation_http", bool(b.activation_http), "web-service activation"},
  };
  // The scenes, timers, net, host-status and registration tables are appended after the first
  // list, in the order the logged line shows them.
  auto sc = scenes::hooks();
  auto tm = timers::hooks();
  states.push_back({"scenes.send_packet", bool(sc.send_packet), nullptr});
  states.push_back({"timers.backup_state", bool(tm.backup_state), "backup and restore"});
  states.push_back({"timers.host_run_time_set", bool(tm.host_run_time_set), "host run information"});
  states.push_back({"timers.backup_upload_slot", bool(tm.backup_upload_slot), "backup and restore"});
  states.push_back({"timers.cloud_backup_time_refresh", bool(tm.cloud_backup_time_refresh), "backup and restore"});
  states.push_back({"timers.host_status_timers_start", bool(tm.host_status_timers_start), nullptr});
  states.push_back({"timers.home_hub_status_start", bool(tm.home_hub_status_start), "home-hub MQTT status"});
  auto n = net::hooks();
  auto hs = host_status::hooks();
  states.insert(states.end(), {
      {"net.wifi_off", bool(n.wifi_off), "Wi-Fi manager"},
      {"net.wifi_on", bool(n.wifi_on), "Wi-Fi manager"},
      {"net.wifi_connect", bool(n.wifi_connect), "Wi-Fi manager"},
      {"net.wifi_state", bool(n.wifi_state), "Wi-Fi manager"},
      {"net.factory_mode", bool(n.factory_mode), "factory test"},
      {"host_status.run_info_refresh", bool(hs.run_info_refresh), "host run information"},
      {"host_status.run_info_changed", bool(hs.run_info_changed), "host run information"},
      {"host_status.run_info", bool(hs.run_info), "host run information"},
  });
  auto r = registration::hooks();
  states.insert(states.end(), {
      {"registration.mesh_delete", bool(r.mesh_delete), nullptr},
      {"registration.mesh_room_set", bool(r.mesh_room_set), nullptr},
      {"registration.mesh_new_device", bool(r.mesh_new_device), nullptr},
      {"registration.mesh_refresh", bool(r.mesh_refresh), nullptr},
      {"registration.udp_room_write", bool(r.udp_room_write), nullptr},
      {"registration.udp_scene_set", bool(r.udp_scene_set), nullptr},
      {"registration.timers_remove", bool(r.timers_remove), nullptr},
      {"registration.plugin_subscribe", bool(r.plugin_subscribe), "plug-in updates"},
      {"registration.factory_reset", bool(r.factory_reset), "panel key"},
      {"registration.reset_done", bool(r.reset_done), "panel key"},
  });
  // The mesh link's own hooks, by name.
  for (auto& [name, set] : fastcon::hook_states()) states.push_back({name, set, mesh_waits_for(name.substr(name.find('.') + 1))});
  return states;
}

void log_pending_hooks() {
  // Builds a single comma-separated line, such as "links.ble (BLE provisioning),
  // dispatcher.wifi_state (Wi-Fi manager)". When every hook is installed, nothing is logged.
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
