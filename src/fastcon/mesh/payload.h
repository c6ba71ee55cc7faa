#pragma once
// Mesh payloads carried inside "AT+IHG" frames. Each builder writes one
// payload into out (capacity cap, 50 in every caller) and returns its length,
// 0..50; 0 means nothing usable was written (bad arguments, or the payload
// does not fit). The same inputs and network key give the same bytes.
//
// Payload format (all multi-byte fields big-endian):
//
//   byte 0     opcode (below); never 0xFF, which the hub sends alone as the
//              big-scene frame
//   byte 1     flags: bit 0 = wide (the address is above 255); for group
//              control and scene control the caller's last argument
//   ...        the opcode's fields
//   last byte  check: low byte of the sum of every earlier payload byte plus
//              the four network-key bytes given to fastcon_variable_init
//              (all zero before the first call)
//
//   op    name                fields after the flags byte            length
//   0x01  device control      addr(2) len(1) cmd(len)                6+len
//   0x02  backlight           addr(2) brightness(1)                  6
//   0x03  colour mode         addr(2) speed(1) count(1) steps(count) 7+count
//   0x04  modify room         addr(2) room(1)                        6
//   0x05  group control       room(1) group(4) len(1) cmd(len)       9+len
//   0x06  status query        kind(1) count(1) addr(2)*count         5+2*count
//   0x07  scene add device    scene(2) addr(2) len(1) cmd(len)       8+len
//   0x08  scene remove device scene(2) addr(2)                       7
//   0x09  panel bind          scene(2) addr(2) key(1)                8
//   0x0A  super panel bind    scene(2) addr(2) key(1)                8
//   0x0B  panel unbind        scene(2) addr(2) key(1)                8
//   0x0C  scene run           scene(2)                               5
//
// "cmd" is the device command without its length byte; "key" of a panel
// bind is the key number, or device type * 16 + key for device-to-key binds.
// Scene ids above 65535 are refused.
#include <cstdint>

int fastcon_variable_init(const uint8_t* key, int flag);
int fastcon_device_control(uint16_t addr, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap, int wide);
int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int cap);
int fastcon_device_color_mode(uint16_t addr, uint8_t speed, const uint8_t* steps, int step_count, uint8_t* out,
                              int cap);
int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t* out, int cap);
int fastcon_group_control(uint8_t room, uint32_t group, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap,
                          int flag);
int fastcon_query_all_device_status_v2(const uint16_t* addrs, int count, uint8_t kind, uint8_t* out, int cap);
int fastcon_scene_bind_device(uint32_t scene, uint16_t addr, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap,
                              int wide);
int fastcon_scene_remove_device(uint32_t scene, uint16_t addr, uint8_t* out, int cap, int wide);
int fastcon_scene_bind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide);
int fastcon_scene_bind_super_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide);
int fastcon_scene_unbind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide);
int fastcon_scene_control(uint32_t scene, uint8_t* out, int cap, int flag);

namespace kavo::mesh {

enum Op : uint8_t {
  kOpDeviceControl = 0x01,
  kOpBacklight = 0x02,
  kOpColorMode = 0x03,
  kOpModifyRoom = 0x04,
  kOpGroupControl = 0x05,
  kOpStatusQuery = 0x06,
  kOpSceneAddDevice = 0x07,
  kOpSceneRemoveDevice = 0x08,
  kOpPanelBind = 0x09,
  kOpSuperPanelBind = 0x0A,
  kOpPanelUnbind = 0x0B,
  kOpSceneRun = 0x0C,
};
constexpr int kPayloadMax = 50;

// The check byte a payload of these leading bytes carries under a key.
uint8_t check_byte(const uint8_t* bytes, int len, const uint8_t key[4]);
// Back to the state before any fastcon_variable_init (tests).
void reset();

}  // namespace kavo::mesh
