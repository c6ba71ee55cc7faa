/*
 * Builds the mesh payloads carried in "AT+IHG" frames. Each public builder checks its arguments
 * and writes the opcode, the flags and big-endian fields into a Writer. Writer.finish appends the
 * check byte under the network key and copies the payload out only if it fits. One atomic key, set
 * by fastcon_variable_init and cleared by reset, is read by every builder.
 */
#include "mesh/payload.h"

#include <atomic>
#include <cstring>

namespace kavo::mesh {
namespace {

// The key is set by the device-table rebuild and read by every builder.
std::atomic<uint32_t> g_key{0};

void key_bytes(uint8_t out[4]) {
  // Bytes come out high byte first, the order fastcon_variable_init packed them in, so key[0]
  // given there is key byte 0 here.
  uint32_t k = g_key.load(std::memory_order_relaxed);
  out[0] = uint8_t(k >> 24);
  out[1] = uint8_t(k >> 16);
  out[2] = uint8_t(k >> 8);
  out[3] = uint8_t(k);
}

// Builds into a local buffer and copies only a whole payload out.
class Writer {
 public:
  // Opcode and flags become bytes 0 and 1 of every payload.
  Writer(Op op, uint8_t flags) {
    put(op);
    put(flags);
  }
  void put(uint8_t b) {
    // Bytes past capacity are not stored but still counted, so finish can refuse an oversized
    // payload instead of sending it truncated.
    if (n_ < kPayloadMax) buf_[n_] = b;
    ++n_;
  }
  void put16(uint32_t v) {
    put(uint8_t(v >> 8));
    put(uint8_t(v));
  }
  void put32(uint32_t v) {
    put16(v >> 16);
    put16(v & 0xFFFF);
  }
  void put_bytes(const uint8_t* p, int len) {
    for (int i = 0; i < len; ++i) put(p[i]);
  }
  int finish(uint8_t* out, int cap) {
    // The payload plus its check byte must fit both 50 and cap. Device control with a 45-byte
    // command needs 2+2+1+45+1 = 51 and returns 0, so 44 is its longest command.
    if (!out || cap <= 0 || n_ + 1 > kPayloadMax || n_ + 1 > cap) return 0;
    uint8_t key[4];
    key_bytes(key);
    buf_[n_] = check_byte(buf_, n_, key);
    memcpy(out, buf_, size_t(n_ + 1));
    return n_ + 1;
  }

 private:
  uint8_t buf_[kPayloadMax] = {};
  int n_ = 0;
};

// A zero length allows a null pointer.
bool bytes_ok(const uint8_t* p, int len) { return len >= 0 && len <= kPayloadMax && (len == 0 || p != nullptr); }
uint8_t wide_flag(int wide) { return wide ? 1 : 0; }

// The three panel opcodes share this layout and its scene-id limit.
int panel(Op op, uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide) {
  if (scene > 0xFFFF) return 0;
  Writer w(op, wide_flag(wide));
  w.put16(scene);
  w.put16(addr);
  w.put(key);
  return w.finish(out, cap);
}

}  // namespace

// For scene run {0x0C, 0x00, 0x12, 0x34} under key {0x10, 0x20, 0x30, 0x40}, the sum is 82 + 160 =
// 242, giving 0xF2.
uint8_t check_byte(const uint8_t* bytes, int len, const uint8_t key[4]) {
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += bytes[i];
  for (int i = 0; i < 4; ++i) sum += key[i];
  return uint8_t(sum);
}

void reset() { g_key = 0; }

}  // namespace kavo::mesh

using namespace kavo::mesh;

int fastcon_variable_init(const uint8_t* key, int /*flag*/) {
  // The flag is ignored; key[0] becomes the high byte.
  if (!key) return -1;
  g_key = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3];
  return 0;
}

int fastcon_device_control(uint16_t addr, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap, int wide) {
  if (!bytes_ok(cmd, cmd_len)) return 0;
  Writer w(kOpDeviceControl, wide_flag(wide));
  w.put16(addr);
  // The length byte is written before the command bytes; the flags come from the caller's wide
  // argument.
  w.put(uint8_t(cmd_len));
  w.put_bytes(cmd, cmd_len);
  return w.finish(out, cap);
}

int fastcon_device_backlight_control_v2(uint16_t addr, uint8_t brightness, uint8_t* out, int cap) {
  // Here the wide flag follows the address itself rather than a caller argument.
  Writer w(kOpBacklight, wide_flag(addr > 255));
  w.put16(addr);
  w.put(brightness);
  return w.finish(out, cap);
}

int fastcon_device_color_mode(uint16_t addr, uint8_t speed, const uint8_t* steps, int step_count, uint8_t* out,
                              int cap) {
  if (!bytes_ok(steps, step_count)) return 0;
  Writer w(kOpColorMode, wide_flag(addr > 255));
  w.put16(addr);
  w.put(speed);
  w.put(uint8_t(step_count));
  w.put_bytes(steps, step_count);
  return w.finish(out, cap);
}

int fastcon_device_modify_roomId(uint16_t addr, uint8_t room, uint8_t* out, int cap) {
  Writer w(kOpModifyRoom, wide_flag(addr > 255));
  w.put16(addr);
  w.put(room);
  return w.finish(out, cap);
}

int fastcon_group_control(uint8_t room, uint32_t group, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap,
                          int flag) {
  if (!bytes_ok(cmd, cmd_len)) return 0;
  // The flags byte is the caller's flag as given, not reduced to bit 0.
  Writer w(kOpGroupControl, uint8_t(flag));
  w.put(room);
  w.put32(group);
  w.put(uint8_t(cmd_len));
  w.put_bytes(cmd, cmd_len);
  return w.finish(out, cap);
}

int fastcon_query_all_device_status_v2(const uint16_t* addrs, int count, uint8_t kind, uint8_t* out, int cap) {
  // The count check lets up to 50 addresses through, but at 5 + 2 × count bytes finish refuses
  // more than 22.
  if (count <= 0 || count > kPayloadMax || !addrs) return 0;
  Writer w(kOpStatusQuery, 0);
  w.put(kind);
  w.put(uint8_t(count));
  for (int i = 0; i < count; ++i) w.put16(addrs[i]);
  return w.finish(out, cap);
}

int fastcon_scene_bind_device(uint32_t scene, uint16_t addr, const uint8_t* cmd, int cmd_len, uint8_t* out, int cap,
                              int wide) {
  if (scene > 0xFFFF || !bytes_ok(cmd, cmd_len)) return 0;
  Writer w(kOpSceneAddDevice, wide_flag(wide));
  w.put16(scene);
  w.put16(addr);
  w.put(uint8_t(cmd_len));
  w.put_bytes(cmd, cmd_len);
  return w.finish(out, cap);
}

int fastcon_scene_remove_device(uint32_t scene, uint16_t addr, uint8_t* out, int cap, int wide) {
  if (scene > 0xFFFF) return 0;
  Writer w(kOpSceneRemoveDevice, wide_flag(wide));
  w.put16(scene);
  w.put16(addr);
  return w.finish(out, cap);
}

int fastcon_scene_bind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide) {
  return panel(kOpPanelBind, scene, addr, key, out, cap, wide);
}

int fastcon_scene_bind_super_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide) {
  return panel(kOpSuperPanelBind, scene, addr, key, out, cap, wide);
}

int fastcon_scene_unbind_panel(uint32_t scene, uint16_t addr, uint8_t key, uint8_t* out, int cap, int wide) {
  return panel(kOpPanelUnbind, scene, addr, key, out, cap, wide);
}

int fastcon_scene_control(uint32_t scene, uint8_t* out, int cap, int flag) {
  if (scene > 0xFFFF) return 0;
  Writer w(kOpSceneRun, uint8_t(flag));
  // The payload is five bytes: opcode, flags, scene, check.
  w.put16(scene);
  return w.finish(out, cap);
}
