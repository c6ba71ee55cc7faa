// The module's serial port: writers of every command word, the frame
// splitter, and the reply handlers.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/identity.h"
#include "core/log.h"
#include "fastcon/internal.h"
#include "platform/bytelink.h"
#include "platform/clock.h"

namespace kavo::fastcon {

// The position of each word is its writer's index: write_frame's word argument counts into
// written[] by it, and write_msg pairs each entry with the function in the same slot of
// kWriterFns. "AT+MONITOR " keeps its trailing space, so a record's atcmd must carry it too to
// match.
const char* const kWriterWords[kWriters] = {"AT+TYPE", "AT+SETINFO", "AT+PAIRSTART", "AT+PAIRSAVE", "AT+PAIRSTOP",
                                            "AT+CTRL", "AT+MONITOR ", "AT+BYPASS",  "AT+IHG"};
// The position of each word is its handler's slot in kHandlers and its counter in read[];
// read[kReplies] counts frames matching no word. Words are tried in this order and the first one
// found anywhere in the frame wins.
const char* const kReplyWords[kReplies] = {"AT+ACKTYPE", "AT+ACKSET", "AT+ACKSTART", "AT+PAIRSUCC", "AT+ACKSAVE",
                                           "AT+ACKSTOP", "AT+ACKCTRL", "AT+ACKMON",  "AT+ACKBYP",   "AT+ACKIHG",
                                           "AT+MDATA",   "AT+RSPC",    "AT+SCENE"};

namespace {

// True when any bit of the mask is set in the debug word.
bool flag_on(int bit) { return fastcon_debug_get().word & bit; }

// Each byte becomes two lowercase hex digits and a space, so {0x0A, 0xFF} gives "0a ff ".
std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 3);
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x ", p[i]);
    s += b;
  }
  return s;
}

// One write per frame. A short write is logged and the frame counts as sent:
// only repeat_times brings it back.
int write_frame(const char* writer, int word, const uint8_t* frame, size_t len) {
  ble_led_blink();
  State& s = st();
  // Counted before the write, so written[] includes failed and short writes.
  s.written[word]++;
  if (flag_on(FASTCON_LOG_HEX))
    log::fastcon_line(FASTCON_LOG_HEX, "[FASTCON]DATA:%s\n\r", hex_text(frame, len).c_str());
  auto l = link();
  // With no link the write counts as failed (n is -1) and goes down the short-write path.
  ssize_t n = l ? l->write(frame, len) : -1;
  if (n != ssize_t(len)) {
    s.short_writes++;
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]write data error\n\r", writer);
    return -1;
  }
  return 0;
}

// Copies the word without its NUL and returns its length, so the caller appends the next byte
// right after it.
size_t put_word(uint8_t* out, const char* word) {
  size_t n = strlen(word);
  memcpy(out, word, n);
  return n;
}

// Clamps atlen to the capacity of atdata, so the writers' memcpy reads at most the whole array.
size_t data_len(const fastcon_msg_t* msg) { return msg->atlen > sizeof msg->atdata ? sizeof msg->atdata : msg->atlen; }

// Replies whose word fixes their length: complete as soon as all of it is in.
int fixed_reply_length(const uint8_t* p, size_t n) {
  // Most lengths equal the word itself, so such a reply is complete once the bare word is in;
  // AT+ACKSTOP is one byte longer than its word.
  static const struct {
    const char* word;
    int len;
  } kFixed[] = {{"AT+ACKTYPE", 10}, {"AT+ACKSET", 9},  {"AT+ACKSTART", 11}, {"AT+ACKSAVE", 10},
                {"AT+ACKSTOP", 11}, {"AT+ACKCTRL", 10}, {"AT+ACKMON", 9},    {"AT+ACKBYP", 9}};
  for (const auto& f : kFixed) {
    size_t wl = strlen(f.word);
    // Prefix match at the buffer start; -1 when no entry matches or too few bytes are in to
    // compare a word.
    if (n >= wl && memcmp(p, f.word, wl) == 0) return f.len;
  }
  return -1;
}

// Needs all three bytes, so an "AT" at the very end of the buffer is not yet a start.
bool is_start(const uint8_t* p, size_t avail) { return avail >= 3 && p[0] == 'A' && p[1] == 'T' && p[2] == '+'; }

}  // namespace

// ---- splitter ----

void FrameSplitter::feed(const uint8_t* data, size_t len) {
  // A null pointer is ignored even when len is nonzero.
  if (!data) return;
  while (len > 0) {
    // Copies only as much as fits and scans after each chunk, so input longer than the buffer is
    // split across several scans, with scan compacting the buffer in between.
    size_t n = std::min(len, kBufferBytes - len_);
    memcpy(buf_ + len_, data, n);
    len_ += n;
    data += n;
    len -= n;
    if (flag_on(FASTCON_LOG_HEX))
      log::fastcon_line(FASTCON_LOG_HEX, "[FASTCON]fastcon_uart_data_check_data: %s\n\r", hex_text(buf_, len_).c_str());
    scan();
  }
}

void FrameSplitter::drop(size_t n, bool frame) {
  // Bytes always count; only when frame is set does it also count a frame and log up to n leading
  // bytes of the buffer.
  dropped_bytes_ += n;
  if (frame) {
    dropped_frames_++;
    if (flag_on(FASTCON_LOG_HEX))
      log::fastcon_line(FASTCON_LOG_HEX, "[FASTCON]error data: %s\n\r", hex_text(buf_, std::min(n, len_)).c_str());
  }
}

void FrameSplitter::emit(size_t from, size_t to) {
  size_t n = to - from;
  // A frame too long for the record's data array is counted as dropped, never truncated.
  if (n > sizeof(fastcon_data_buf::data)) {
    dropped_bytes_ += n;
    dropped_frames_++;
    return;
  }
  // Zero-initialised, so every byte past data_len reads as zero for the handlers.
  fastcon_data_buf frame{};
  frame.data_len = uint16_t(n);
  memcpy(frame.data, buf_ + from, n);
  // With no sink the frame is discarded without counting.
  if (sink_) sink_(frame);
}

// Each "AT+" ends the frame begun at the previous one. For "AT+ACKSETAT+MDA" the starts are at 0
// and 9: [0,9) is emitted, and "AT+MDA" stays held, since its end is unknown until the next start,
// a fixed length or flush.
void FrameSplitter::scan() {
  size_t first = len_, last = len_;
  for (size_t i = 0; i + 3 <= len_; ++i) {
    if (!is_start(buf_ + i, len_ - i)) continue;
    // The first start only marks where framing begins; every later start emits the frame from the
    // previous start.
    if (first == len_) {
      first = i;
    } else {
      emit(last, i);
    }
    last = i;
  }
  if (first == len_) {
    // No start: keep only what may be the beginning of one ("A", "AT").
    size_t keep = 0;
    if (len_ >= 2 && buf_[len_ - 2] == 'A' && buf_[len_ - 1] == 'T')
      keep = 2;
    else if (len_ >= 1 && buf_[len_ - 1] == 'A')
      keep = 1;
    if (len_ > keep) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon_uart_data_check data is error!\n\r");
      dropped_bytes_ += len_ - keep;
    }
    // Moves the kept "A" or "AT" to the front, so a start split across two reads is still found.
    memmove(buf_, buf_ + len_ - keep, keep);
    len_ = keep;
    return;
  }
  // Bytes before the first start count as dropped bytes, not as a frame.
  dropped_bytes_ += first;
  size_t tail = len_ - last;
  memmove(buf_, buf_ + last, tail);
  len_ = tail;
  // A held tail longer than one frame record could never be emitted, so it is dropped whole as a
  // frame.
  if (len_ > sizeof(fastcon_data_buf::data)) {
    drop(len_, true);
    len_ = 0;
    return;
  }
  int fixed = fixed_reply_length(buf_, len_);
  // A tail exactly as long as its fixed reply goes out at once. "AT+ACKSET" (9 bytes) is emitted
  // without waiting for the next start; with a tenth byte it stays held.
  if (fixed > 0 && size_t(fixed) == len_) flush();
}

void FrameSplitter::flush() {
  // Ends the held frame, which no later start would close. Held bytes without "AT+" at the front
  // are counted as dropped; either way the buffer is emptied.
  if (len_ == 0) return;
  if (is_start(buf_, len_))
    emit(0, len_);
  else
    dropped_bytes_ += len_;
  len_ = 0;
}

}  // namespace kavo::fastcon

using namespace kavo;
using namespace kavo::fastcon;

// ---- serial port ----

int uart_speed_set(int fd, int speed) {
  const char* why = nullptr;
  // The platform call returns nonzero on success and may set why to a reason, which is logged.
  int ok = platform::tty_speed_set(fd, speed, &why);
  if (!ok && why) log::raw("%s", why);
  return ok;
}

int uart_parity_set(int fd, int databits, int stopbits, char parity) {
  const char* why = nullptr;
  int ok = platform::tty_parity_set(fd, databits, stopbits, parity, &why);
  if (!ok && why) log::raw("%s", why);
  return ok;
}

int uart_open(const char* path, int speed, int databits, int stopbits, char parity) {
  if (!path) return -1;
  int fd = platform::tty_open_device(path);
  if (fd < 0) return -1;
  const char* failed = nullptr;
  // Parity is tried only after the speed succeeded; either failure logs, waits a second, closes
  // the descriptor and returns -1.
  if (!uart_speed_set(fd, speed))
    failed = "set uart_speed_set faield ";
  else if (!uart_parity_set(fd, databits, stopbits, parity))
    failed = "set uart_parity_set faield ";
  if (failed) {
    log::raw("%s", failed);
    platform::sleep_ms(1000);
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- writers ----

void ble_led_blink(void) {}

int at_type_msg_send(const fastcon_msg_t*) {
  uint8_t f[16];
  size_t n = put_word(f, "AT+TYPE");
  // The frame is the word plus four fixed bytes, 11 in all.
  const uint8_t tail[] = {0x2F, 0xAD, 0x2F, 0xAD};
  memcpy(f + n, tail, sizeof tail);
  // The second argument is the word's index in kWriterWords; each writer passes its own.
  return write_frame(__func__, 0, f, n + sizeof tail);
}

int at_setinfo_msg_send(const fastcon_msg_t*) {
  uint8_t key[4] = {};
  std::string gnetkey = product_get_Gnetkey();
  StringToHex(gnetkey.c_str(), int(gnetkey.size()), key, 4);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON][fa_key]%s\n\r", gnetkey.c_str());
  uint8_t f[24];
  size_t n = put_word(f, "AT+SETINFO");
  // Frame layout: word (10), 0x06, the four key bytes, 0x01, 0x00: 17 bytes in a 24-byte buffer.
  f[n++] = 0x06;
  for (uint8_t b : key) f[n++] = b;
  f[n++] = 0x01;
  f[n++] = 0x00;
  return write_frame(__func__, 1, f, n);
}

int at_pairstart_msg_send(const fastcon_msg_t*) {
  uint8_t f[16];
  size_t n = put_word(f, "AT+PAIRSTART");
  // Gives "AT+PAIRSTART 7", 14 bytes.
  f[n++] = ' ';
  f[n++] = '7';
  return write_frame(__func__, 2, f, n);
}

int at_pairsave_msg_send(const fastcon_msg_t*) {
  uint8_t f[16];
  // The frame is the bare word, 11 bytes.
  return write_frame(__func__, 3, f, put_word(f, "AT+PAIRSAVE"));
}

int at_pairstop_msg_send(const fastcon_msg_t*) {
  uint8_t f[16];
  return write_frame(__func__, 4, f, put_word(f, "AT+PAIRSTOP"));
}

int at_ctrl_msg_send(const fastcon_msg_t* msg) {
  uint8_t f[7 + 50];
  size_t n = put_word(f, "AT+CTRL");
  size_t d = data_len(msg);
  // The payload follows the word directly, with no length byte, unlike AT+IHG.
  memcpy(f + n, msg->atdata, d);
  return write_frame(__func__, 5, f, n + d);
}

int at_monitor_msg_send(const fastcon_msg_t*) {
  uint8_t f[16];
  size_t n = put_word(f, "AT+MONITOR ");
  // Gives "AT+MONITOR 3", 12 bytes.
  f[n++] = '3';
  return write_frame(__func__, 6, f, n);
}

int at_bypass_msg_send(const fastcon_msg_t* msg) {
  uint8_t f[9 + 50];
  size_t n = put_word(f, "AT+BYPASS");
  size_t d = data_len(msg);
  memcpy(f + n, msg->atdata, d);
  return write_frame(__func__, 7, f, n + d);
}

int at_ihg_msg_send(const fastcon_msg_t* msg) {
  uint8_t f[7 + 50];
  size_t n = put_word(f, "AT+IHG");
  size_t d = data_len(msg);
  // A single length byte sits between the word and the payload, so the frame is 6 + 1 + d bytes.
  f[n++] = uint8_t(d);
  memcpy(f + n, msg->atdata, d);
  int rc = write_frame(__func__, 8, f, n + d);
  // The lock is raised whatever the write returned.
  if (d >= 1 && msg->atdata[0] == 0xFF) {
    // The big-scene frame locks the panels until the bus hears of it.
    st().scene_lock_three = 1;
    if (st().hooks.scene_lock3_send) st().hooks.scene_lock3_send(1);
  }
  return rc;
}

int kavo::fastcon::write_msg(const fastcon_msg_t& msg) {
  static int (*const kWriterFns[kWriters])(const fastcon_msg_t*) = {
      at_type_msg_send, at_setinfo_msg_send, at_pairstart_msg_send, at_pairsave_msg_send, at_pairstop_msg_send,
      at_ctrl_msg_send, at_monitor_msg_send, at_bypass_msg_send,    at_ihg_msg_send};
  for (int i = 0; i < kWriters; ++i) {
    // Exact, case-sensitive match. -1 comes back both for a word with no writer and for a failed
    // write.
    if (strcmp(msg.atcmd, kWriterWords[i]) == 0) return kWriterFns[i](&msg);
  }
  return -1;
}

// ---- reader ----

namespace {

FrameSplitter& splitter() {
  // Built on first use and never destroyed. Its sink hands each complete frame to
  // fastcon_recv_data_handle, on the thread that fed the bytes.
  static FrameSplitter* s = new FrameSplitter([](const fastcon_data_buf& f) { fastcon_recv_data_handle(&f); });
  return *s;
}

void sync_splitter_counters() {
  State& s = st();
  // Overwrites the state counters with the splitter's running totals rather than adding to them.
  s.dropped_bytes = splitter().dropped_bytes();
  s.dropped_frames = splitter().dropped_frames();
}

}  // namespace

void fastcon_uart_data_check(const uint8_t* data, size_t count) {
  // Reply handlers run inside this call, once for each frame the bytes complete.
  splitter().feed(data, count);
  sync_splitter_counters();
}

void fastcon_uart_data_flush(void) {
  splitter().flush();
  sync_splitter_counters();
}

bool kavo::fastcon::splitter_holding() { return splitter().holding(); }

// Replaces the splitter with a newly constructed one wired to the same sink.
void kavo::fastcon::splitter_reset() { splitter() = FrameSplitter([](const fastcon_data_buf& f) { fastcon_recv_data_handle(&f); }); }

void fastcon_recv_data_handle(const fastcon_data_buf* frame) {
  static void (*const kHandlers[kReplies])(const uint8_t*, int) = {
      at_acktype_msg_recv, at_ackset_msg_recv, at_ackstart_msg_recv, at_pairsucc_msg_recv, at_acksave_msg_recv,
      at_ackstop_msg_recv, at_ackctrl_msg_recv, at_ackmon_msg_recv,  at_ackbyp_msg_recv,   at_ackihg_msg_recv,
      at_mdata_msg_recv,   at_rspc_recv,       at_scene_msg_recv};
  if (!frame) return;
  // data_len is clamped to the array, so a record claiming more reads no further.
  size_t len = std::min<size_t>(frame->data_len, sizeof frame->data);
  // Searched as text: up to the first NUL byte.
  size_t text = strnlen(reinterpret_cast<const char*>(frame->data), len);
  for (int i = 0; i < kReplies; ++i) {
    size_t wl = strlen(kReplyWords[i]);
    // Matching is a substring search, not a prefix, so a word anywhere in the text picks the
    // handler. The handler still gets the full length, including bytes after a NUL.
    if (!memmem(frame->data, text, kReplyWords[i], wl)) continue;
    st().read[i]++;
    log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON][fastcon_recv_data]%s :\n\r", kReplyWords[i]);
    if (flag_on(FASTCON_LOG_HEX))
      log::fastcon_line(FASTCON_LOG_HEX, "[FASTCON]%s\n\r", hex_text(frame->data, len).c_str());
    kHandlers[i](frame->data, int(len));
    return;
  }
  st().read[kReplies]++;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON][fastcon_recv_data]other cmd:\n\r");
}

// ---- reply handlers ----

void at_acktype_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  // A reply of any other length is ignored. ack_head acts only when the main queue's head carries
  // "AT+TYPE"; the monitor command is queued only after that.
  if (len != 10) return;
  ack_head(kMainQueue, "AT+TYPE", true);
  at_monitor_msg_add_queue();
}

void at_ackset_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len == 9) ack_head(kMainQueue, "AT+SETINFO", true);
}

void at_ackstart_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len == 11) ack_head(kMainQueue, "AT+PAIRSTART", true);
}

void at_pairsucc_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  // Pairing success comes as 11 or 19 bytes; it tells the hook and queues the save command.
  if (len != 11 && len != 19) return;
  if (st().hooks.pair_send) st().hooks.pair_send(1);
  at_pairsave_msg_add_queue();
}

void at_acksave_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len != 10) return;
  // After the save ack, the pair-stop command is queued and then the monitor command, in that
  // order.
  ack_head(kMainQueue, "AT+PAIRSAVE", true);
  at_pairstop_msg_add_queue();
  at_monitor_msg_add_queue();
}

void at_ackstop_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len == 11) ack_head(kMainQueue, "AT+PAIRSTOP", true);
}

void at_ackctrl_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  // Unlike the other acks, passes false, so the message's send time is left as it is.
  if (len == 10) ack_head(kMainQueue, "AT+CTRL", false);
}

void at_ackmon_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len == 9) ack_head(kMainQueue, "AT+MONITOR ", true);
}

void at_ackbyp_msg_recv(const uint8_t*, int len) {
  ble_led_blink();
  if (len == 9) ack_head(kMainQueue, "AT+BYPASS", true);
}

void at_ackihg_msg_recv(const uint8_t*, int) {
  ble_led_blink();
  // No length check: any frame holding the word acks whichever queue's head went out last.
  ack_ihg_in_flight();
}

void at_rspc_recv(const uint8_t* f, int len) {
  ble_led_blink();
  // The MAC is bytes 10..15: a shorter report carries none.
  if (len < 16) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]short report %d\n\r", __func__, len);
    return;
  }
  char mac[13];
  // Six MAC bytes become 12 hex characters plus a NUL, filling the 13-byte buffer.
  HexToString(f + 10, 6, mac, sizeof mac);
  std::lock_guard lk(st().mac_mu);
  memcpy(st().fa_mac, mac, sizeof mac);
}

const char* fastcon_get_fastcon_mac(void) {
  // The text lives in the state, which is never destroyed; it changes only
  // when the module reports again.
  static thread_local char copy[13];
  std::lock_guard lk(st().mac_mu);
  memcpy(copy, st().fa_mac, sizeof copy);
  return copy;
}

// ---- status reports ----

namespace kavo::fastcon {

bool mdata_parse(const uint8_t* f, int len, MdataReport* out) {
  // Takes 10 to 39 bytes. Byte 9 equal to 0xC1 marks a wide report, whose address is byte 13 plus
  // 256: f[13] = 5 gives 261. A frame of 13 bytes or fewer gives address 0 (or 256).
  if (!f || len < 10 || len > 39 || !out) return false;
  // Bytes past the frame read as zero, as from a cleared frame buffer.
  uint8_t b9 = f[9];
  uint8_t b13 = len > 13 ? f[13] : 0;
  out->wide = b9 == 0xC1;
  out->addr = out->wide ? b13 + 256 : b13;
  return true;
}

int mdata_normalise(const uint8_t* f, int len, const char* mid, uint8_t* out, size_t cap) {
  static const struct {
    const char* mids[6];
    int length;
  } kLengths[] = {
      {{"80401", "80601"}, 15},
      {{"80501", "70711", "70713"}, 18},
      {{"80802"}, 21},
      {{"70314", "70315", "70361", "70362", "70710", "70722"}, 17},
      {{"70701", "70702", "70703"}, 14},
      {{"70727"}, 12},
      {{"70704", "80205"}, 16},
      {{"70720", "70721", "70726"}, 13},
      {{"70723"}, 25},
  };
  // The output is "AT+MDATA", the address byte, a zero, then frame bytes from 15 onward up to the
  // length of the model id. For "80401" (15 bytes), out[10..14] = f[15..19]; bytes past the frame
  // read as zero. An unknown id gives 0.
  if (!f || !mid || !out || len < 10) return 0;
  int length = 0;
  for (const auto& row : kLengths) {
    for (const char* m : row.mids) {
      // Unused entries of mids are null and skipped; each id appears in only one row.
      if (m && strcmp(m, mid) == 0) length = row.length;
    }
  }
  if (length == 0 || size_t(length) > cap) return 0;
  memcpy(out, "AT+MDATA", 8);
  out[8] = len > 13 ? f[13] : 0;
  out[9] = 0;
  for (int i = 10; i < length; ++i) {
    int src = 15 + (i - 10);
    out[i] = src < len ? f[src] : 0;
  }
  return length;
}

}  // namespace kavo::fastcon

namespace {

// Reads zero past the frame's end instead of out of bounds.
uint8_t at(const uint8_t* f, int len, int i) { return i < len ? f[i] : 0; }

void mark_online(const host_fastcon_devcie_info_t& row) {
  // Acts only on a row marked offline: stores ONLINE = 1 and raises the online-change flag. The
  // row passed in is left unchanged.
  if (row.online != 0) return;
  uint8_t one = 1;
  fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, uint16_t(row.addr), "ONLINE", &one);
  st().device_online_change = 1;
}

void reset_deleted(int addr) {
  std::vector<host_delete_info_t> rows;
  int key = addr;
  // Nothing happens unless the deleted-device table holds rows for this address.
  if (fastcon_delete_sql_table_select(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, "DELETEADDR", &key, &rows) <= 0)
    return;
  for (const auto& d : rows) {
    // While a new device is being added, no reset is queued for any row.
    if (st().sapp_new_device_add) continue;
    if (strcmp(d.mid, "80205") == 0) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]device is unknown cube equipment\n\r");
      for (int i = 0; i < 3; ++i) at_cube_reset_msg_queue(12345, 15, d.addr);
    } else if (strcmp(d.mid, "80601") == 0) {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]device is unknown scene switch equipment\n\r");
      for (int i = 0; i < 3; ++i) at_scene_switch_reset_msg_queue(12345, 15, d.addr);
    } else {
      log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]device is unknown equipment\n\r");
      for (int i = 0; i < 5; ++i) at_ctrl_reset_msg_add_queue(d.addr);
    }
  }
}

void send_status(const host_fastcon_devcie_info_t& row, const uint8_t* frame, int len) {
  if (st().hooks.host_status_event_send) st().hooks.host_status_event_send(row, frame, len, 0);
}

}  // namespace

void at_mdata_msg_recv(const uint8_t* f, int len) {
  ble_led_blink();
  MdataReport r;
  if (!mdata_parse(f, len, &r)) return;
  State& s = st();
  host_fastcon_devcie_info_t row{};
  // Wide reports build a fixed 17-byte frame whatever the model id. An unknown wide address is
  // ignored, without the deleted-device reset.
  if (r.wide) {
    log::fastcon_line(FASTCON_LOG_LOG, "mdata_recv is more than 256\n");
    uint8_t norm[17];
    memcpy(norm, "AT+MDATA", 8);
    norm[8] = at(f, len, 13);
    norm[9] = 0;
    for (int i = 0; i < 7; ++i) norm[10 + i] = at(f, len, 15 + i);
    if (device_by_addr(r.addr, &row)) {
      send_status(row, norm, sizeof norm);
      mark_online(row);
    }
  } else {
    log::fastcon_line(FASTCON_LOG_LOG, "mdata_recv is not more than 256\n");
    if (!device_by_addr(r.addr, &row)) {
      // A narrow report from an address not in the device table may come from a deleted device,
      // which is sent resets.
      reset_deleted(r.addr);
    } else {
      uint8_t norm[32];
      int nlen = mdata_normalise(f, len, row.mid, norm, sizeof norm);
      if (strcmp(row.mid, "70727") == 0) {
        // Presence sensor: the second status byte arms or stops the no-presence countdown.
        uint8_t presence = at(f, len, 16);
        // A presence byte of 0 stores 30 as ROWID and 1 stores -1; any other value leaves ROWID
        // untouched.
        int32_t rowid = presence == 0 ? 30 : presence == 1 ? -1 : row.rowid;
        if (presence <= 1)
          fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, uint16_t(row.addr), "ROWID", &rowid);
      }
      uint8_t s0 = at(f, len, 15), s1 = at(f, len, 16);
      bool cube = strcmp(row.mid, "80205") == 0;
      // Low nibble 3 reaches the hook only for cubes. Low nibble 2, or the pair 0x30 0x22,
      // confirms a binding. Anything else is forwarded, except cube reports normalised to 15 bytes
      // or fewer.
      if ((s0 & 0x0F) == 3) {
        if (cube && s.hooks.scene_bind_status_send) s.hooks.scene_bind_status_send(&row, nullptr, 300);
      } else if ((s0 & 0x0F) == 2 || (s0 == 0x30 && s1 == 0x22)) {
        confirm_scene(row);
      } else if (!(cube && nlen <= 15)) {
        send_status(row, norm, nlen);
      }
      mark_online(row);
    }
  }
  // Both hooks run for every parsed report, including unknown addresses.
  if (s.hooks.status_report_seen) s.hooks.status_report_seen(uint16_t(r.addr));
  if (s.hooks.online_change_check_send) s.hooks.online_change_check_send();
}

void at_mdata_default_status_msg_recv(const uint8_t* f, int len) {
  // The address comes from byte 8; -1 when the frame is null or 8 bytes or fewer.
  at_mdata_default_status_msg_recv_addr(f, len, f && len > 8 ? f[8] : -1);
}

void at_mdata_default_status_msg_recv_addr(const uint8_t* f, int len, int addr) {
  log::fastcon_line(FASTCON_LOG_LOG, "fastcon at_mdata_default_status_msg_recv\n");
  // Takes 10 to 29 bytes. As in at_mdata_msg_recv, cube frames of 15 bytes or fewer are not
  // forwarded.
  if (!f || len < 10 || len > 29) return;
  host_fastcon_devcie_info_t row{};
  if (!device_by_addr(addr, &row)) return;
  if (strcmp(row.mid, "80205") == 0 && len <= 15) return;
  send_status(row, f, len);
}

// ---- panel keys ----

void at_scene_msg_recv(const uint8_t* f, int len) {
  ble_led_blink();
  if (!f || len < 12) return;
  State& s = st();
  const Hooks& h = s.hooks;
  uint8_t kind = f[8];
  // A 24-bit big-endian id from bytes 9..11: 00 09 01 gives 0x000901.
  uint32_t id = uint32_t(f[9]) << 16 | uint32_t(f[10]) << 8 | f[11];
  // Kind 2 with id 0x000901 or 0x000902 is dropped before any hook runs.
  if (kind == 2 && f[9] == 0 && f[10] == 9 && (f[11] == 1 || f[11] == 2)) return;
  if (kind == 2) {
    if (h.send_default_scene) h.send_default_scene(id);
    // The 1 s flag timer starts and the link-pad hook runs only when the id differs from the last
    // one stored.
    if (int(id) != s.scene_linkpad2_status.load()) {
      s.scene_linkpad2_status = int(id);
      timer_start_1s(&tm_1s_t::Scene_Status_Flag_Time, 1);
      if (h.linkpad2_sceneid_send) h.linkpad2_sceneid_send(id);
    }
  }
  if (f[10] != 1) {
    // Ids this hub sent itself within the echo window are dropped before the default id is stored
    // or the hook runs.
    if (send_scene_id_compare(int(id))) return;
    if (kind == 2 && f[10] == 0 && f[11] <= 13)
      s.default_scene_id = id;
    else if (kind == 2 && h.linkpad_sceneid_send)
      h.linkpad_sceneid_send(id);
    return;
  }
  // Reached only when byte 10 is 1; only kind 2 goes on to the test keys 1 to 4 in byte 11.
  if (kind != 2) return;
  switch (f[11]) {
    case 1:
    case 2:
      at_scene_test_ctrl_msg_add_queue(f[11]);
      if (h.test_send_default_scene) h.test_send_default_scene(2, f[11]);
      break;
    case 3:
    case 4: {
      // Key 3 reports 1 and sends "on"; key 4 reports 2 and sends "off". The JSON goes to both
      // factory topics.
      if (h.test_send_default_scene) h.test_send_default_scene(2, f[11] == 3 ? 1 : 2);
      const char* json = f[11] == 3 ? "{\"t\":\"on\"}" : "{\"t\":\"off\"}";
      if (h.factory_send_topic) {
        h.factory_send_topic("Factory/cmd/can", json);
        h.factory_send_topic("Factory/cmd/485", json);
      }
      break;
    }
    default: break;
  }
}

// ---- echo suppression ----

void send_scene_id_add(int sceneid) {
  State& s = st();
  std::lock_guard lk(s.mu);
  // Takes the first free slot and gives it ten steps to live; with all 1024 slots busy the id is
  // not recorded.
  for (auto& slot : s.send_scene_data) {
    if (slot.time == 0) {
      slot.sceneid = sceneid;
      slot.time = 10;
      return;
    }
  }
}

int send_scene_id_compare(int sceneid) {
  State& s = st();
  std::lock_guard lk(s.mu);
  for (const auto& slot : s.send_scene_data) {
    // Only live slots count, so an id matches for ten steps after its add.
    if (slot.time > 0 && slot.sceneid == sceneid) return 1;
  }
  return 0;
}

void timer_100ms_handle(void) {
  // Takes mu itself; step_echo_table_locked needs the caller to hold it.
  std::lock_guard lk(st().mu);
  step_echo_table_locked(st());
}

void kavo::fastcon::step_echo_table_locked(State& s) {
  for (auto& slot : s.send_scene_data) {
    // The id is cleared as its count reaches zero, freeing the slot for send_scene_id_add.
    if (slot.time > 0 && --slot.time == 0) slot.sceneid = 0;
  }
}
