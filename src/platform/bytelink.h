#pragma once
// Byte links for the serial ports (mesh radio module, Bluetooth controller):
// a real tty, a pseudo-terminal whose other end is a simulator, or an
// in-memory pair for unit tests. Termios set-up lives only here.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kavo::platform {

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Waits at most timeout_ms (-1: for ever) for data. Returns the byte count,
  // 0 on time-out, -1 when the link is closed or failed.
  virtual ssize_t read(uint8_t* buf, size_t len, int timeout_ms) = 0;
  // Writes all bytes or fails: the count, or -1.
  virtual ssize_t write(const uint8_t* buf, size_t len) = 0;
};

// Opens a tty (or a pseudo-terminal's slave) in raw 8N1 mode at the baud rate.
std::unique_ptr<ByteLink> open_tty_link(const std::string& path, int baud);

// A pseudo-terminal for a simulator: the master side stays with the caller,
// slave_path is what the daemon opens.
struct PtyPair {
  int master_fd = -1;
  std::string slave_path;
};
bool open_pty(PtyPair* out);

// Two connected in-memory ends.
std::pair<std::unique_ptr<ByteLink>, std::unique_ptr<ByteLink>> make_memory_link_pair();

// Wraps an already open descriptor (taken over; closed with the link).
std::unique_ptr<ByteLink> fd_link(int fd);

// A port set up step by step, for callers that report each failure in their
// own words. The open is read/write, non-blocking, not the controlling
// terminal (-1 on failure). The setters return 1, or 0 with *why naming what
// failed (null for a speed that is not offered).
int tty_open_device(const char* path);
// 38400, 19200, 9600, 4800, 2400, 1200 or 300 baud, both directions.
int tty_speed_set(int fd, int speed, const char** why);
// Data bits 7 or 8; parity n/N none, o/O odd, e/E even, s/S space; stop bits
// 1 or 2; raw, receiver on, reads return at once.
int tty_parity_set(int fd, int databits, int stopbits, char parity, const char** why);

}  // namespace kavo::platform
