// kavo-radio: the mesh radio module on a pseudo-terminal, with a few simulated
// mesh devices behind it. It answers the hub's AT frames as the module does,
// decodes the mesh payloads of "AT+IHG" (format in src/fastcon/mesh/payload.h)
// and reports device status, pairs a new device, presses panel keys, and can
// drop, delay, split or glue its output. Commands come on standard input (or
// --control FIFO), one per line; "help" lists them.
//
//   kavo-radio [--link PATH] [--control FIFO] [--trace] [--mac HEX12]
//              [--device ADDR:MAC:MID[:ROOM]]... [--devices FIRST:COUNT:MID]
//              [--pair-ms MS] [--key HEX8]
//
// --link makes PATH a symbolic link to the pseudo-terminal the hub opens
// (for example SANDBOX/root/dev/ttyS5). --devices adds COUNT devices of one
// model from address FIRST (MACs a1b2 followed by the address in hex). --key is
// the network key the module kept from an earlier "AT+SETINFO" (default zero).
//
// Each device keeps the state of its family and reports it after every change
// and when asked; its command and status bytes are those of the example mesh
// plug-in (examples/plugins/mesh.c):
//   lights   70314 70315 70361 70362  on/off, brightness, warm/cold white
//   curtains 70710 70711 70713 80501  percent open
//   switches 80401 (4 channels) 70721 70726 (2 channels)
//   panels   70718 70724 70725 80601 80205  backlight and keys bound to scenes
//   sensors  anything else
// Every change prints a "state" line. A device made "silent" hears nothing and
// says nothing until it is brought "back", when it reports at once. Scene
// runs apply what was stored with the scene, and the default scenes: 1 all on,
// 2 all off, class 8 (lights) 1 on / 2 off, class 7 (curtains) to the percent
// in the low byte, class 3 (switches) 1 on / 2 off.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytelink.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Start of the program's own clock: now_ms counts milliseconds from here, and every due time in
// the output queue and the pairing timer is on this scale.
Clock::time_point g_start = Clock::now();
// Set by SIGTERM, SIGINT and the "quit" command; the main loop stops when it sees it.
volatile sig_atomic_t g_stop = 0;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
}

// Two lowercase hex digits per byte with no separators, so {0x0A, 0xFF} gives "0aff" and an empty
// vector gives an empty string.
std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// The letters of w without the terminating NUL, then tail; word("AT+ACKSTOP", {0x00}) is ten
// letters followed by one zero byte.
Bytes word(const char* w, Bytes tail = {}) {
  Bytes b(w, w + strlen(w));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

enum Family { kSensor, kLight, kCurtain, kSwitch, kPanel };

// Exact string comparison against fixed model lists; any other model string, the empty one
// included, is treated as a sensor.
Family family_of(const std::string& mid) {
  for (const char* m : {"70314", "70315", "70361", "70362"})
    if (mid == m) return kLight;
  for (const char* m : {"70710", "70711", "70713", "80501"})
    if (mid == m) return kCurtain;
  for (const char* m : {"80401", "70721", "70726"})
    if (mid == m) return kSwitch;
  for (const char* m : {"70718", "70724", "70725", "80601", "80205"})
    if (mid == m) return kPanel;
  return kSensor;
}

// One simulated mesh device; the fields of every family sit side by side, and only those of the
// family its mid selects are read or changed.
struct Device {
  int addr = 0;
  std::string mac;
  std::string mid;
  int room = 0;
  bool silent = false;
  // light
  bool on = false;
  int bright = 127;  // 1..127
  // Colour and both white levels change only when a light gets a command of six or more bytes.
  uint8_t rgb[3] = {};
  uint8_t warm = 0xFF, cold = 0xFF;
  // curtain
  int percent = 0;
  // switch
  uint8_t sw[4] = {};
  // panel
  int backlight = 100;
  std::map<int, int> keys;  // key -> scene id
  std::map<int, Bytes> scenes;  // scene id -> command bytes
  // Worked out from mid on every call, so a device's family follows its model string and is stored
  // nowhere.
  Family family() const { return family_of(mid); }
  // Four channels only for model 80401; every other model gets two, which bounds the channel
  // numbers apply accepts and the channels show prints.
  int channels() const { return mid == "80401" ? 4 : 2; }
};

struct Options {
  std::string link;
  std::string control;
  bool trace = false;
  // Sent after three zero bytes in the RSPC answer to "AT+TYPE"; --mac replaces it.
  Bytes mac = {0xA4, 0xC1, 0x38, 0x0D, 0xE5, 0x7F};
  uint8_t key[4] = {};  // the network key the module keeps from an earlier "AT+SETINFO"
  // Milliseconds between "AT+PAIRSTART" and the pairing of the first queued pairable device.
  int pair_ms = 2000;
};

// Output impairments, changed at run time with "mode".
struct Modes {
  int drop_every = 0;  // drop every Nth reply
  // Added to a reply's due time when it is queued; changing it leaves replies already queued as
  // they were.
  int delay_ms = 0;
  bool split = false;  // each reply in two writes, 5 ms apart
  bool glue = false;   // replies held and written two at a time
  bool noack = false;  // no acknowledgements at all
};

class Radio {
 public:
  // The key starts from the options and is overwritten by each "AT+SETINFO"; every later checksum
  // uses the current key_.
  Radio(const Options& o, int fd) : opt_(o), fd_(fd) { memcpy(key_, o.key, sizeof key_); }

  // Map assignment, so a device at an address already in use replaces the old one.
  void add_device(Device d) { devices_[d.addr] = std::move(d); }
  const std::map<int, Device>& devices() const { return devices_; }

  // Bytes from the hub.
  void feed(const uint8_t* p, size_t n) {
    // Bytes are appended before parsing, so a frame split across reads is finished by a later feed
    // or by quiet.
    in_.insert(in_.end(), p, p + n);
    parse(false);
  }
  // Called once the line has been idle; frames whose end is found only by the next start are
  // closed, and incomplete bytes are thrown away.
  void quiet() { parse(true); }

  void control(const std::string& line);
  void tick();  // due output and pairing
  int next_due_ms() const;

  // std::map keeps the words sorted, so counters print in alphabetical order of word.
  void print_stats() const {
    std::string s = "stats rx";
    for (const auto& [w, n] : rx_) s += " " + w + "=" + std::to_string(n);
    s += " tx";
    for (const auto& [w, n] : tx_) s += " " + w + "=" + std::to_string(n);
    s += " bad_check=" + std::to_string(bad_check_) + " unknown=" + std::to_string(unknown_);
    say(s);
  }

  // Flushed line by line so a reader on a pipe sees each event as it happens.
  static void say(const std::string& s) {
    printf("%s\n", s.c_str());
    fflush(stdout);
  }

 private:
  void parse(bool at_quiet);
  void handle(const Bytes& f);
  void handle_ihg(const Bytes& payload);
  void handle_ctrl(const Bytes& data);
  void report(const Device& d);
  void confirm(const Device& d);
  void apply(Device& d, const Bytes& cmd);
  void default_scene(int scene);
  void show(const Device& d);
  void reply(Bytes b, const std::string& w, bool is_ack = true);
  void write_now(const Bytes& b);
  // Returns null for an unknown address; silent devices are returned too, so callers that must
  // ignore them check silent themselves.
  Device* dev(int addr) {
    auto it = devices_.find(addr);
    return it == devices_.end() ? nullptr : &it->second;
  }
  // Sum of the first n bytes plus the four key bytes, modulo 256; with a zero key, payload bytes
  // 01 02 give a check byte of 03.
  uint8_t check(const Bytes& p, size_t n) const {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    for (uint8_t k : key_) sum += k;
    return uint8_t(sum);
  }

  Options opt_;
  int fd_;
  Modes modes_;
  Bytes in_;
  std::map<int, Device> devices_;
  uint8_t key_[4] = {};
  // Counts per word, with "AT+" and trailing spaces stripped, so "AT+MONITOR " is counted as
  // MONITOR.
  std::map<std::string, long> rx_, tx_;
  // replies_ counts every reply that got past noack, dropped ones included; it is the counter that
  // drop_every divides.
  long bad_check_ = 0, unknown_ = 0, replies_ = 0;
  struct Out {
    long long due;
    Bytes bytes;
  };
  // Popped only from the front, so a reply queued after a lowered delay still waits for the
  // earlier ones ahead of it.
  std::deque<Out> out_;
  // One reply held back under glue until a second arrives to be written with it.
  Bytes glued_;
  // Written by PAIRSTART and PAIRSTOP; pairing itself is driven only by pair_due_.
  bool pairing_ = false;
  // -1 means no pairing is pending.
  long long pair_due_ = -1;
  // Filled by the "pair" command; each PAIRSTART that reaches its due time pairs the front device
  // only.
  std::deque<Device> pairable_;
};

// Frames of the hub: a start "AT+" and the length its word fixes; "AT+BYPASS"
// runs to the next start or to quiet on the line.
void Radio::parse(bool at_quiet) {
  // Fixed lengths count the whole frame, "AT+" included: "AT+TYPE" is 7 letters plus 4 bytes,
  // "AT+SETINFO" 10 letters plus 7 bytes. Words are tried in table order and the first whole
  // prefix wins.
  static const struct {
    const char* w;
    int len;  // -1: by its data
  } kWords[] = {{"AT+PAIRSTART", 14}, {"AT+PAIRSAVE", 11}, {"AT+PAIRSTOP", 11}, {"AT+SETINFO", 17},
                {"AT+MONITOR ", 12},  {"AT+BYPASS", -1},   {"AT+TYPE", 11},     {"AT+CTRL", -1},
                {"AT+IHG", -1}};
  // Each pass consumes one frame or one run of junk, or returns when more bytes are needed.
  for (;;) {
    // Junk is dropped only once a full "AT+" follows it; with no start anywhere, the scan stops
    // two bytes short of the end, so those bytes wait and are dealt with as an unknown word at
    // quiet.
    size_t start = 0;
    while (start + 3 <= in_.size() && !(in_[start] == 'A' && in_[start + 1] == 'T' && in_[start + 2] == '+')) ++start;
    if (start > 0 && start + 3 <= in_.size()) {
      if (opt_.trace) say("T " + std::to_string(now_ms()) + " junk " + hex(Bytes(in_.begin(), in_.begin() + long(start))));
      unknown_++;
      in_.erase(in_.begin(), in_.begin() + long(start));
    }
    // At quiet, one or two leftover bytes cannot become a frame and are discarded.
    if (in_.size() < 3) {
      if (at_quiet) in_.clear();
      return;
    }
    int len = 0;
    const char* matched = nullptr;
    for (const auto& k : kWords) {
      size_t wl = strlen(k.w);
      if (in_.size() >= wl && memcmp(in_.data(), k.w, wl) == 0) {
        matched = k.w;
        len = k.len;
        break;
      }
      // The buffer is a beginning of this word, so reading waits; at quiet the search goes on and
      // the bytes may end up as an unknown word.
      if (in_.size() < wl && memcmp(in_.data(), k.w, in_.size()) == 0) {
        if (!at_quiet) return;  // the word itself is still coming
      }
    }
    // The unknown frame waits for the next start; at quiet it runs to the end of the buffer.
    if (!matched) {
      // An unknown word: up to the next start.
      size_t next = 3;
      while (next + 3 <= in_.size() && !(in_[next] == 'A' && in_[next + 1] == 'T' && in_[next + 2] == '+')) ++next;
      if (next + 3 > in_.size() && !at_quiet) return;
      if (next + 3 > in_.size()) next = in_.size();
      unknown_++;
      say("T " + std::to_string(now_ms()) + " unknown " + hex(Bytes(in_.begin(), in_.begin() + long(next))));
      in_.erase(in_.begin(), in_.begin() + long(next));
      continue;
    }
    // The byte after the seven letters counts the data bytes that follow it, so a count of 5 gives
    // a 13-byte frame.
    if (strcmp(matched, "AT+CTRL") == 0) {
      if (in_.size() < 8) return;
      len = 8 + in_[7];
      // A device reset counts four but carries three bytes: 04 02 addr 90.
      if (in_[7] == 0x04 && in_.size() >= 11 && in_[8] == 0x02 && in_[10] == 0x90) len = 11;
    } else if (strcmp(matched, "AT+IHG") == 0) {
      if (in_.size() < 7) return;
      len = 7 + in_[6];
    } else if (len < 0) {
      size_t next = 3;
      while (next + 3 <= in_.size() && !(in_[next] == 'A' && in_[next + 1] == 'T' && in_[next + 2] == '+')) ++next;
      if (next + 3 > in_.size()) {
        if (!at_quiet) return;
        next = in_.size();
      }
      len = int(next);
    }
    // At quiet a frame shorter than its length is reported as short and the whole buffer is
    // cleared.
    if (int(in_.size()) < len) {
      if (at_quiet) {
        say("T " + std::to_string(now_ms()) + " short " + hex(in_));
        unknown_++;
        in_.clear();
      }
      return;
    }
    // The frame leaves the buffer before it is handled, so replies written during handle never see
    // it again.
    Bytes f(in_.begin(), in_.begin() + len);
    in_.erase(in_.begin(), in_.begin() + len);
    std::string w = matched + 3;
    while (!w.empty() && w.back() == ' ') w.pop_back();
    rx_[w]++;
    if (opt_.trace) say("T " + std::to_string(now_ms()) + " rx " + w + " " + hex(f));
    handle(f);
  }
}

// Only acknowledgements are silenced by noack; reports, RSPC, PAIRSUCC, SCENE and raw frames still
// pass the drop, delay, split and glue rules.
void Radio::reply(Bytes b, const std::string& w, bool is_ack) {
  if (is_ack && modes_.noack) return;
  ++replies_;
  // With drop_every 3, the 3rd, 6th, 9th and later replies since start are lost.
  if (modes_.drop_every > 0 && replies_ % modes_.drop_every == 0) {
    if (opt_.trace) say("T " + std::to_string(now_ms()) + " drop " + w);
    return;
  }
  tx_[w]++;
  if (opt_.trace) say("T " + std::to_string(now_ms()) + " tx " + w + " " + hex(b));
  // Queued, then tick runs at once, so a reply with no delay is written before the caller goes on,
  // unless glue holds it.
  out_.push_back({now_ms() + modes_.delay_ms, std::move(b)});
  tick();
}

// Writes all of b to the non-blocking master: EINTR retries, EAGAIN waits up to 100 ms for room
// and retries, and any other error or a zero-byte write abandons the rest with no report.
void Radio::write_now(const Bytes& b) {
  auto put = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        pollfd pf{fd_, POLLOUT, 0};
        poll(&pf, 1, 100);
        continue;
      }
      if (w <= 0) return;
      p += w;
      n -= size_t(w);
    }
  };
  // Only frames longer than 4 bytes are split, the first half rounded down: 11 bytes go as 5 then
  // 6. The 5 ms pause blocks the whole loop.
  if (modes_.split && b.size() > 4) {
    size_t half = b.size() / 2;
    put(b.data(), half);
    usleep(5000);
    put(b.data() + half, b.size() - half);
  } else {
    put(b.data(), b.size());
  }
}

// Due replies go out in queue order; later ones wait for the next tick.
void Radio::tick() {
  long long t = now_ms();
  while (!out_.empty() && out_.front().due <= t) {
    Bytes b = std::move(out_.front().bytes);
    out_.pop_front();
    // The first due reply is held; the second is appended to it and both go out in one write.
    if (modes_.glue) {
      if (glued_.empty()) {
        glued_ = std::move(b);
        continue;
      }
      glued_.insert(glued_.end(), b.begin(), b.end());
      write_now(glued_);
      glued_.clear();
    } else {
      write_now(b);
    }
  }
  // A lone held reply is written by itself once the queue is empty and 50 ms have passed since a
  // tick first saw it waiting.
  if (modes_.glue && !glued_.empty() && out_.empty()) {
    // Nothing left to glue to after a moment: let it go alone.
    static long long held_since = -1;
    if (held_since < 0) held_since = t;
    if (t - held_since >= 50) {
      write_now(glued_);
      glued_.clear();
      held_since = -1;
    }
  }
  // One device is paired per PAIRSTART; the timer is cleared even when nothing is queued, and then
  // no answer is sent.
  if (pair_due_ >= 0 && t >= pair_due_) {
    pair_due_ = -1;
    if (!pairable_.empty()) {
      Device d = pairable_.front();
      pairable_.pop_front();
      say("paired " + std::to_string(d.addr) + " " + d.mac + " " + d.mid);
      // The paired device joins the mesh at its own address, replacing any device already there,
      // and PAIRSUCC is not treated as an acknowledgement, so noack does not suppress it.
      add_device(d);
      reply(word("AT+PAIRSUCC"), "PAIRSUCC", false);
    }
  }
}

// The main loop's poll timeout: the earliest of the next queued reply, the pairing due time and 50
// ms from now while a reply is glued; 1000 ms when nothing is pending, never negative.
int Radio::next_due_ms() const {
  long long t = now_ms(), due = -1;
  if (!out_.empty()) due = out_.front().due;
  if (pair_due_ >= 0 && (due < 0 || pair_due_ < due)) due = pair_due_;
  if (!glued_.empty() && (due < 0 || t + 50 < due)) due = t + 50;
  if (due < 0) return 1000;
  return int(std::max<long long>(0, due - t));
}

// A status report: "AT+MDATA", 0, wide flag, three bytes, the address low
// byte, one byte, the family's status bytes.
void Radio::report(const Device& d) {
  // A silent device sends nothing, whatever the caller.
  if (d.silent) return;
  // Only the low address byte is sent; addresses above 255 set the flag byte to 0xC1, so address
  // 300 gives flag C1 and byte 2C.
  Bytes f = word("AT+MDATA", {0x00, uint8_t(d.addr > 255 ? 0xC1 : 0x00), 0x00, 0x00, 0x00, uint8_t(d.addr & 0xFF), 0x00});
  Bytes st;
  switch (d.family()) {
    case kLight:
      // An on light sends 0x80 plus its brightness, so brightness 127 gives 0xFF; an off light
      // sends 0 whatever its stored brightness.
      st = {0x60, uint8_t(d.on ? 0x80 | (d.bright & 0x7F) : 0x00), d.rgb[0], d.rgb[1], d.rgb[2], d.warm, d.cold};
      break;
    case kCurtain: st = {0x70, 0x00, uint8_t(d.percent), 0x00, 0x00, 0x00, 0x00, 0x21}; break;
    case kSwitch: st = {0x40, d.sw[0], d.sw[1], d.sw[2], d.sw[3]}; break;
    // The second status byte is the number of bound keys.
    case kPanel: st = {0x50, uint8_t(d.keys.size()), 0x07, 0x25, 0x10, 0x01}; break;
    case kSensor: st = {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; break;
  }
  f.insert(f.end(), st.begin(), st.end());
  reply(f, "MDATA", false);
}

// A binding confirmation: a report whose first status byte ends in 2.
void Radio::confirm(const Device& d) {
  // Silent devices send no confirmation either.
  if (d.silent) return;
  Bytes f = word("AT+MDATA", {0x00, uint8_t(d.addr > 255 ? 0xC1 : 0x00), 0x00, 0x00, 0x00, uint8_t(d.addr & 0xFF), 0x00,
                              0x02, 0x00, 0x00, 0x00, 0x00});
  reply(f, "MDATA", false);
}

// Prints the device's state in readable form for the test log; nothing is sent to the hub.
void Radio::show(const Device& d) {
  std::string s = "state " + std::to_string(d.addr) + " ";
  switch (d.family()) {
    case kLight: {
      // The cold byte maps linearly from 2700 K to 5000 K: 0 gives 688500/255 = 2700, 255 gives
      // 1275000/255 = 5000.
      int k = (d.cold * 2300 + 688500) / 255;
      // Brightness as a rounded percent of 127: 127 gives 12763/127 = 100, 64 gives 6463/127 = 50.
      s += "light " + std::string(d.on ? "on " : "off ") + std::to_string((d.bright * 100 + 63) / 127) + "% " +
           std::to_string(k) + "K";
      break;
    }
    case kCurtain: s += "curtain " + std::to_string(d.percent) + "%"; break;
    case kSwitch:
      s += "switch";
      for (int i = 0; i < d.channels(); ++i) s += std::string(" ") + (d.sw[i] ? "on" : "off");
      break;
    case kPanel: {
      s += "panel backlight " + std::to_string(d.backlight);
      // Keys print in ascending key order, as the map keeps them.
      for (const auto& [k, sc] : d.keys) s += " key" + std::to_string(k) + "=" + std::to_string(sc);
      break;
    }
    case kSensor: s += "sensor"; break;
  }
  say(s);
}

// Command bytes as the family takes them (examples/plugins/mesh.c).
void Radio::apply(Device& d, const Bytes& cmd) {
  // Empty commands change nothing and print no state line.
  if (cmd.empty()) return;
  switch (d.family()) {
    case kLight:
      // Any nonzero byte turns the light on; its low seven bits set the brightness only when
      // nonzero, so 0x85 means on at 5, 0x80 on at the old brightness, and 0x00 off keeping it.
      d.on = cmd[0] != 0;
      if (cmd[0] & 0x7F) d.bright = cmd[0] & 0x7F;
      if (cmd.size() >= 6) {
        memcpy(d.rgb, cmd.data() + 1, 3);
        d.warm = cmd[4];
        d.cold = cmd[5];
      }
      break;
    // Values over 100 are clamped, so 0xC8 sets 100 percent.
    case kCurtain: d.percent = std::min<int>(cmd[0], 100); break;
    // Pairs of channel (numbered from 1) and value; channels out of range and an odd last byte are
    // ignored, so 01 01 02 00 turns channel 1 on and channel 2 off.
    case kSwitch:
      for (size_t i = 0; i + 1 < cmd.size(); i += 2)
        if (cmd[i] >= 1 && cmd[i] <= d.channels()) d.sw[cmd[i] - 1] = cmd[i + 1] ? 1 : 0;
      break;
    // Panels and sensors take no commands, and no state line is printed for them.
    default: return;
  }
  show(d);
}

// Scene ids 1 and 2 are checked before any class, so 0x0732 moves curtains to 50 percent and
// 0x0801 turns lights on. Every changed device is shown and reported, even when its values were
// already the same.
void Radio::default_scene(int scene) {
  int cls = (scene >> 8) & 0xFF, action = scene & 0xFF;
  for (auto& [a, d] : devices_) {
    if (d.silent) continue;
    bool changed = true;
    if (scene == 1 || scene == 2) {
      // Scenes 1 and 2 touch only lights and switches; curtains, panels and sensors keep their
      // state and send no report.
      if (d.family() == kLight) d.on = scene == 1;
      else if (d.family() == kSwitch) memset(d.sw, scene == 1 ? 1 : 0, sizeof d.sw);
      else changed = false;
    } else if (cls == 8 && d.family() == kLight && (action == 1 || action == 2)) {
      d.on = action == 1;
    } else if (cls == 7 && d.family() == kCurtain && action <= 100) {
      d.percent = action;
    } else if (cls == 3 && d.family() == kSwitch && (action == 1 || action == 2)) {
      memset(d.sw, action == 1 ? 1 : 0, sizeof d.sw);
    } else {
      changed = false;
    }
    if (changed) {
      show(d);
      report(d);
    }
  }
}

// Each acknowledgement is queued before any report its frame causes, so with no delay change the
// hub sees the ack first.
void Radio::handle(const Bytes& f) {
  std::string s(f.begin(), f.end());
  auto is = [&](const char* w) { return s.rfind(w, 0) == 0; };
  if (is("AT+TYPE")) {
    reply(word("AT+ACKTYPE"), "ACKTYPE");
    Bytes rspc = word("AT+RSPC", {0x00, 0x00, 0x00});
    rspc.insert(rspc.end(), opt_.mac.begin(), opt_.mac.end());
    reply(rspc, "RSPC", false);
  } else if (is("AT+SETINFO")) {
    // Bytes 11 to 14 of the 17-byte frame become the key used to check every later IHG payload.
    memcpy(key_, f.data() + 11, 4);
    reply(word("AT+ACKSET"), "ACKSET");
  } else if (is("AT+PAIRSTART")) {
    reply(word("AT+ACKSTART"), "ACKSTART");
    pairing_ = true;
    // Restarting pairing replaces any earlier due time.
    pair_due_ = now_ms() + opt_.pair_ms;
  } else if (is("AT+PAIRSAVE")) {
    reply(word("AT+ACKSAVE"), "ACKSAVE");
  } else if (is("AT+PAIRSTOP")) {
    pairing_ = false;
    pair_due_ = -1;
    reply(word("AT+ACKSTOP", {0x00}), "ACKSTOP");
  } else if (is("AT+MONITOR ")) {
    reply(word("AT+ACKMON"), "ACKMON");
  } else if (is("AT+CTRL")) {
    reply(word("AT+ACKCTRL"), "ACKCTRL");
    // The CTRL data starts at its count byte, so d[0] in handle_ctrl is that count.
    handle_ctrl(Bytes(f.begin() + 7, f.end()));
  } else if (is("AT+BYPASS")) {
    reply(word("AT+ACKBYP"), "ACKBYP");
    // Byte 13 is a base address and each set bit b of byte i from 14 on stands for base + (i - 14)
    // * 8 + b; base 10 with byte 14 = 0x05 reports addresses 10 and 12. The first device in
    // address order whose whole address or low byte matches is reported.
    if (f.size() >= 15) {
      int m = f[9 + 4];
      for (size_t i = 9 + 5; i < f.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
          if (f[i] & (1 << bit)) {
            int low = m + int(i - 14) * 8 + bit;
            for (const auto& [a, d] : devices_)
              if ((a & 0xFF) == (low & 0xFF) || a == low) {
                report(d);
                break;
              }
          }
    }
  } else if (is("AT+IHG")) {
    reply(word("AT+ACKIHG"), "ACKIHG");
    handle_ihg(Bytes(f.begin() + 7, f.end()));
  }
}

void Radio::handle_ctrl(const Bytes& d) {
  // Only the one address byte d[2] is read, so only addresses up to 255 can be reset; silent
  // devices are removed as well.
  if (d.size() >= 4 && d[0] == 0x04 && d[1] == 0x02 && d[3] == 0x90) {
    say("reset " + std::to_string(d[2]));
    devices_.erase(d[2]);  // back to factory state: out of this mesh
  } else if (d.size() >= 6 && d[0] == 0x05 && d[1] == 0x02 && d[3] == 0x80) {
    // The room is changed only for a live device, but the line is printed either way.
    if (Device* v = dev(d[2]); v && !v->silent) v->room = d[5];
    say("room " + std::to_string(d[2]) + " " + std::to_string(d[5]) + " key " + std::to_string(d[4]));
  } else if (d.size() >= 5 && d[0] == 0x04 && d[1] == 0x0B) {
    // d[2..4] read as one big-endian 24-bit number.
    say("keytest " + std::to_string(d[2] << 16 | d[3] << 8 | d[4]));
  } else if (d.size() >= 9 && d[0] == 0x08 && d[1] == 0x02) {
    // Curtain group frame: address, 0, percent, 0, direction.
    say("curtain-group " + std::to_string(d[2]) + " " + std::to_string(d[4]) + (d[6] == 0xFF ? " reversed" : ""));
    // The percent goes through apply, which clamps it to 100; the direction byte is only printed.
    if (Device* v = dev(d[2]); v && !v->silent && v->family() == kCurtain) {
      apply(*v, {uint8_t(d[4])});
      report(*v);
    }
  } else {
    say("ctrl " + hex(d));
  }
}

void Radio::handle_ihg(const Bytes& p) {
  // A lone 0xFF payload carries no check byte and is accepted as is.
  if (p.size() == 1 && p[0] == 0xFF) {
    say("bigscene");
    return;
  }
  // The last byte must equal the keyed sum of all bytes before it; a payload shorter than three
  // bytes is rejected too.
  if (p.size() < 3 || check(p, p.size() - 1) != p.back()) {
    bad_check_++;
    say("badcheck " + hex(p));
    return;
  }
  // Fields are read only inside the payload, the check byte excluded.
  const size_t end = p.size() - 1;
  // Reads past the data give 0 and byte ranges are cut at the check byte: with a 6-byte payload,
  // end is 5 and u16(4) returns 0.
  auto u8 = [&](size_t i) { return i < end ? int(p[i]) : 0; };
  auto u16 = [&](size_t i) { return i + 1 < end ? int(p[i] << 8 | p[i + 1]) : 0; };
  auto bytes = [&](size_t from, size_t n) { return Bytes(p.begin() + long(std::min(from, end)), p.begin() + long(std::min(from + n, end))); };
  // Only devices that exist and are not silent take part.
  auto live = [&](int addr) -> Device* {
    Device* d = dev(addr);
    return d && !d->silent ? d : nullptr;
  };
  switch (p[0]) {
    // Address at bytes 2-3, command length at byte 4, command bytes from 5.
    case 0x01: {  // device control
      int addr = u16(2);
      Bytes cmd = bytes(5, size_t(u8(4)));
      say("control " + std::to_string(addr) + " " + hex(cmd));
      if (Device* d = live(addr)) {
        apply(*d, cmd);
        report(*d);
      }
      break;
    }
    case 0x02:
      say("backlight " + std::to_string(u16(2)) + " " + std::to_string(u8(4)));
      if (Device* d = live(u16(2))) {
        d->backlight = u8(4);
        show(*d);
      }
      break;
    // Colour frames are only logged; no device state changes.
    case 0x03: say("colour " + std::to_string(u16(2)) + " speed " + std::to_string(u8(4)) + " steps " +
                   hex(bytes(6, size_t(u8(5))))); break;
    case 0x04:
      // Like CTRL, a room change applies only to a live device but is always printed.
      if (Device* d = live(u16(2))) d->room = u8(4);
      say("room " + std::to_string(u16(2)) + " " + std::to_string(u8(4)));
      break;
    // Room byte at 2, command length at 7, command from 8; room 0 reaches every light, and other
    // families are never touched.
    case 0x05: {  // group control: room, group, command
      int room = u8(2);
      Bytes cmd = bytes(8, size_t(u8(7)));
      say("group " + std::to_string(room) + " " + hex(cmd));
      for (auto& [a, d] : devices_)
        if (!d.silent && d.family() == kLight && (room == 0 || d.room == room)) {
          apply(d, cmd);
          report(d);
        }
      break;
    }
    // Count at byte 3, then that many 16-bit addresses; unknown and silent addresses are skipped.
    case 0x06:  // status query
      for (int i = 0; i < u8(3); ++i)
        if (Device* d = live(u16(4 + 2 * size_t(i)))) report(*d);
      break;
    // Scene at 2-3, address at 4-5, command length at 6, command from 7; storing again under the
    // same scene replaces the bytes, and only non-lights confirm.
    case 0x07: {
      int scene = u16(2), addr = u16(4);
      say("scene-add " + std::to_string(scene) + " " + std::to_string(addr));
      if (Device* d = live(addr)) {
        d->scenes[scene] = bytes(7, size_t(u8(6)));
        if (d->family() != kLight) confirm(*d);
      }
      break;
    }
    // Removal sends no confirmation.
    case 0x08:
      if (Device* d = live(u16(4))) d->scenes.erase(u16(2));
      say("scene-remove " + std::to_string(u16(2)) + " " + std::to_string(u16(4)));
      break;
    // 0x09 and 0x0A bind and 0x0B unbinds; binding a key again points it at the new scene.
    case 0x09:
    case 0x0A:
    case 0x0B: {
      int scene = u16(2), addr = u16(4), key = u8(6);
      bool bind = p[0] != 0x0B;
      say(std::string(bind ? "panel-bind " : "panel-unbind ") + std::to_string(scene) + " " + std::to_string(addr) +
          " key " + std::to_string(key));
      if (Device* d = live(addr)) {
        if (bind)
          d->keys[key] = scene;
        else
          d->keys.erase(key);
        show(*d);
        // Scene switches and cubes confirm with a report; other panels do not.
        if (d->mid == "80601" || d->mid == "80205") confirm(*d);
      }
      break;
    }
    // The default actions come first and the stored commands after, so a device's stored command
    // wins and such a device may report twice.
    case 0x0C: {
      int scene = u16(2);
      say("scene-run " + std::to_string(scene));
      default_scene(scene);
      for (auto& [a, d] : devices_) {
        auto it = d.scenes.find(scene);
        if (!d.silent && it != d.scenes.end()) {
          apply(d, it->second);
          report(d);
        }
      }
      break;
    }
    default: unknown_++; say("ihg " + hex(p));
  }
}

void Radio::control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "scene") {
    // With no KIND given, kind 2 is sent. ID is read with base 0, so "0x0801" and "2049" match;
    // only its low 24 bits go out big-endian: "scene 2 0x0801" sends AT+SCENE 02 00 08 01.
    unsigned kind = 2, id = 0;
    std::string ids;
    in >> kind >> ids;
    id = unsigned(strtoul(ids.c_str(), nullptr, 0));
    reply(word("AT+SCENE", {uint8_t(kind), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}), "SCENE", false);
  } else if (cmd == "pair") {
    // Fields are not checked; the device waits in the queue until a PAIRSTART comes due.
    Device d;
    in >> d.addr >> d.mac >> d.mid;
    pairable_.push_back(d);
    say("pairable " + std::to_string(d.addr));
  } else if (cmd == "report") {
    int addr = 0;
    in >> addr;
    if (Device* d = dev(addr)) report(*d);
  } else if (cmd == "silent" || cmd == "back") {
    int addr = 0;
    in >> addr;
    if (Device* d = dev(addr)) {
      // A device made silent sends nothing from the report that follows, since report skips silent
      // devices; only "back" produces a report.
      d->silent = cmd == "silent";
      say(cmd + " " + std::to_string(addr));
      report(*d);  // a device that comes back says so at once
    }
  } else if (cmd == "press") {
    int addr = 0, key = 0;
    in >> addr >> key;
    Device* d = dev(addr);
    // The iterator is compared only when d is not null, because !d is tested first.
    auto it = d ? d->keys.find(key) : std::map<int, int>::iterator();
    if (!d || d->silent || it == d->keys.end()) {
      say("press " + std::to_string(addr) + " key " + std::to_string(key) + " not bound");
    } else {
      say("press " + std::to_string(addr) + " key " + std::to_string(key) + " scene " + std::to_string(it->second));
      unsigned id = unsigned(it->second);
      reply(word("AT+SCENE", {2, uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}), "SCENE", false);
    }
  } else if (cmd == "raw") {
    std::string h;
    in >> h;
    Bytes b;
    // Each pair of characters is one byte as strtoul reads it in hex, 0 when it holds no hex
    // digit; an odd last character is ignored, and the frame passes through every output mode.
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    reply(b, "RAW", false);
  } else if (cmd == "mode") {
    std::string what, v;
    in >> what >> v;
    // drop and delay take v as a number, so a non-number gives 0 and turns them off; the other
    // modes are on only for "on" or "1".
    bool on = v == "on" || v == "1";
    if (what == "drop") modes_.drop_every = atoi(v.c_str());
    else if (what == "delay") modes_.delay_ms = atoi(v.c_str());
    else if (what == "split") modes_.split = on;
    else if (what == "glue") modes_.glue = on;
    else if (what == "noack") modes_.noack = on;
    say("mode " + what + " " + v);
  } else if (cmd == "stats") {
    print_stats();
  } else if (cmd == "devices") {
    for (const auto& [a, d] : devices_) {
      say("device " + std::to_string(a) + " " + d.mac + " " + d.mid + " room " + std::to_string(d.room) +
          (d.silent ? " silent" : ""));
      show(d);
    }
  } else if (cmd == "quit") {
    g_stop = 1;
  } else if (cmd == "help" || !cmd.empty()) {
    say("commands: scene KIND ID | press ADDR KEY | pair ADDR MAC MID | report ADDR | silent ADDR | back ADDR | "
        "raw HEX | mode drop N|delay MS|split on|glue on|noack on | stats | devices | quit");
  }
}

// ADDR:MAC:MID with an optional ROOM, parts past the fourth ignored; the address must come out
// above 0, so a non-number address fails.
bool parse_device(const std::string& spec, Device* d) {
  std::vector<std::string> parts;
  std::stringstream ss(spec);
  std::string p;
  while (std::getline(ss, p, ':')) parts.push_back(p);
  if (parts.size() < 3) return false;
  d->addr = atoi(parts[0].c_str());
  d->mac = parts[1];
  d->mid = parts[2];
  if (parts.size() > 3) d->room = atoi(parts[3].c_str());
  return d->addr > 0;
}

// Only sets the flag; the main loop notices it after poll returns.
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<Device> devices;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value gives an empty string, so a trailing "--link" leaves the link unset.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--link") opt.link = next();
    else if (a == "--control") opt.control = next();
    else if (a == "--trace") opt.trace = true;
    else if (a == "--pair-ms") opt.pair_ms = atoi(next().c_str());
    else if (a == "--key") {
      // Up to four bytes from pairs of hex digits; a shorter string leaves the remaining key bytes
      // zero, so "0a0b" sets only the first two.
      std::string h = next();
      for (size_t k = 0; k < 4 && 2 * k + 1 < h.size(); ++k)
        opt.key[k] = uint8_t(strtoul(h.substr(2 * k, 2).c_str(), nullptr, 16));
    }
    else if (a == "--mac") {
      // The default MAC is dropped first; fewer than twelve digits give a shorter MAC in RSPC.
      std::string h = next();
      opt.mac.clear();
      for (size_t k = 0; k + 1 < h.size() && opt.mac.size() < 6; k += 2)
        opt.mac.push_back(uint8_t(strtoul(h.substr(k, 2).c_str(), nullptr, 16)));
    } else if (a == "--devices") {
      // The model is read as at most 15 characters; a count that would go past address 0xFFFF is
      // refused.
      int first = 0, count = 0;
      char mid[16] = {};
      if (sscanf(next().c_str(), "%d:%d:%15s", &first, &count, mid) != 3 || first < 1 || count < 1 ||
          first + count - 1 > 0xFFFF) {
        fprintf(stderr, "kavo-radio: --devices FIRST:COUNT:MID\n");
        return 2;
      }
      for (int k = 0; k < count; ++k) {
        Device d;
        d.addr = first + k;
        char mac[13];
        // Eight hex digits of the address after a1b2, so address 5 gets a1b200000005; the buffer
        // holds the 12 characters and the NUL.
        snprintf(mac, sizeof mac, "a1b2%08x", unsigned(d.addr));
        d.mac = mac;
        d.mid = mid;
        devices.push_back(d);
      }
    } else if (a == "--device") {
      Device d;
      if (!parse_device(next(), &d)) {
        fprintf(stderr, "kavo-radio: --device ADDR:MAC:MID[:ROOM]\n");
        return 2;
      }
      devices.push_back(d);
    } else {
      fprintf(stderr, "usage: kavo-radio [--link PATH] [--control FIFO] [--trace] [--mac HEX12] "
                      "[--device ADDR:MAC:MID[:ROOM]]... [--devices FIRST:COUNT:MID] [--pair-ms MS] [--key HEX8]\n");
      return 2;
    }
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  // A write after the far side has closed fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  kavo::platform::PtyPair pty;
  if (!kavo::platform::open_pty(&pty)) {
    perror("kavo-radio: pseudo-terminal");
    return 1;
  }
  // Non-blocking, so write_now takes its EAGAIN path instead of stalling.
  fcntl(pty.master_fd, F_SETFL, fcntl(pty.master_fd, F_GETFL) | O_NONBLOCK);
  // The slave stays open here too, so the hub's close and reopen never hang up the line.
  int keep = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
  if (!opt.link.empty()) {
    // mkdir creates only the final directory, and its failure, as when it already exists, is
    // ignored.
    std::string dir = opt.link.substr(0, opt.link.rfind('/'));
    if (!dir.empty()) mkdir(dir.c_str(), 0755);
    // Any earlier link at the path is removed so symlink can create it again.
    unlink(opt.link.c_str());
    if (symlink(pty.slave_path.c_str(), opt.link.c_str()) != 0) {
      perror("kavo-radio: link");
      return 1;
    }
  }
  // Without --control, commands are read from standard input, descriptor 0.
  int ctl = 0;
  if (!opt.control.empty()) {
    unlink(opt.control.c_str());
    mkfifo(opt.control.c_str(), 0600);
    ctl = ::open(opt.control.c_str(), O_RDWR | O_NONBLOCK);  // read-write: never sees end of file
  }
  Radio radio(opt, pty.master_fd);
  // Added in command-line order, so a later device at the same address replaces an earlier one.
  for (auto& d : devices) radio.add_device(d);
  Radio::say("ready " + pty.slave_path + (opt.link.empty() ? "" : " as " + opt.link));
  std::string line;
  bool ctl_open = true;
  while (!g_stop) {
    pollfd fds[2] = {{pty.master_fd, POLLIN, 0}, {ctl, POLLIN, 0}};
    // Once the control input has ended only the pseudo-terminal is watched; the timeout wakes the
    // loop for delayed replies, glue and pairing.
    int n = poll(fds, ctl_open ? 2 : 1, radio.next_due_ms());
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint8_t buf[1024];
      ssize_t r = ::read(pty.master_fd, buf, sizeof buf);
      if (r > 0) radio.feed(buf, size_t(r));
      // The rest of a frame follows within a few byte times.
      pollfd more{pty.master_fd, POLLIN, 0};
      // This poll holds the loop up to 20 ms; when no byte comes, partial frames are closed or
      // discarded.
      if (poll(&more, 1, 20) == 0) radio.quiet();
    }
    // End of input, as on standard input, stops reading control for the rest of the run.
    if (n > 0 && ctl_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buf[512];
      ssize_t r = ::read(ctl, buf, sizeof buf);
      if (r <= 0) {
        ctl_open = false;
      } else {
        line.append(buf, size_t(r));
        size_t nl;
        // A partial line waits for its newline; a last line with no newline never runs.
        while ((nl = line.find('\n')) != std::string::npos) {
          radio.control(line.substr(0, nl));
          line.erase(0, nl + 1);
        }
      }
    }
    // Runs on every pass, whether poll ended by input or by timeout.
    radio.tick();
  }
  // Final counters, then the link is removed so the hub's path does not point at a closed
  // terminal.
  radio.print_stats();
  if (!opt.link.empty()) unlink(opt.link.c_str());
  if (keep >= 0) close(keep);
  return 0;
}
