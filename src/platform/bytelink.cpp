/*
 * Implements ByteLink over a file descriptor and over in-memory queues, plus the termios helpers
 * that prepare serial ports. A tty or pty master is made raw with reads that return at once (VMIN
 * and VTIME zero), so FdLink does all its waiting with poll before reading. The two MemoryLink
 * ends share two Pipe queues crosswise, each queue guarded by its own mutex and condition
 * variable, and destroying either end marks both queues closed. The tty_* functions change an
 * already open port in separate steps and report failures through a static message instead of
 * returning a link.
 */
#include "platform/bytelink.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace kavo::platform {
namespace {

// Maps a rate in baud to its termios constant; any rate not listed, including 0 or a negative
// value, becomes 115200.
speed_t baud_constant(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    default: return B115200;
  }
}

// Owns the descriptor from construction and closes it on destruction; a negative descriptor is
// never closed.
class FdLink : public ByteLink {
 public:
  explicit FdLink(int fd) : fd_(fd) {}
  ~FdLink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Polls first because the descriptor is non-blocking. A wake-up with nothing to read (EAGAIN)
  // counts as a time-out, while end of file or any other error reports the link as gone.
  // Interrupted calls are retried with the full timeout each time.
  ssize_t read(uint8_t* buf, size_t len, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    ssize_t n;
    do n = ::read(fd_, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;  // hang-up or error
    return n;
  }
  // Loops until every byte is out, since a tty write may be partial. When the kernel buffer is
  // full it waits up to one second for room, and otherwise gives up with -1 even if part of the
  // buffer was already sent.
  ssize_t write(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_, buf + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return -1;
        continue;
      }
      if (n <= 0) return -1;
      done += size_t(n);
    }
    return ssize_t(done);
  }

 private:
  int fd_;
};

// One direction of a memory link: bytes queued by one end's write and taken by the other end's
// read, with closed set once either end is destroyed.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool closed = false;
};

class MemoryLink : public ByteLink {
 public:
  MemoryLink(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Marks both queues closed and wakes every waiter, so a peer blocked in read returns and its
  // later writes fail.
  ~MemoryLink() override {
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lk(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
  }
  // Bytes still queued are delivered even after close; -1 comes only when the queue is both empty
  // and closed. It takes as many bytes as fit, e.g. with 10 queued and len 4 it returns 4 and
  // leaves 6.
  ssize_t read(uint8_t* buf, size_t len, int timeout_ms) override {
    std::unique_lock lk(in_->mu);
    auto ready = [&] { return !in_->bytes.empty() || in_->closed; };
    if (timeout_ms < 0)
      in_->cv.wait(lk, ready);
    else if (!in_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
      return 0;
    if (in_->bytes.empty()) return -1;
    size_t n = 0;
    while (n < len && !in_->bytes.empty()) {
      buf[n++] = in_->bytes.front();
      in_->bytes.pop_front();
    }
    return ssize_t(n);
  }
  // Never blocks and never writes partially: the whole buffer is appended unless the peer is gone.
  ssize_t write(const uint8_t* buf, size_t len) override {
    std::lock_guard lk(out_->mu);
    if (out_->closed) return -1;
    out_->bytes.insert(out_->bytes.end(), buf, buf + len);
    out_->cv.notify_all();
    return ssize_t(len);
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// Raw 8N1 with the receiver on and modem lines ignored; zero VMIN and VTIME make read return at
// once, which FdLink relies on after its poll.
bool make_raw(int fd, int baud) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | CRTSCTS | PARENB);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, baud_constant(baud));
  cfsetospeed(&tio, baud_constant(baud));
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

std::unique_ptr<ByteLink> open_tty_link(const std::string& path, int baud) {
  // O_NONBLOCK keeps the open and later reads from stalling; O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!make_raw(fd, baud)) {
    ::close(fd);
    return nullptr;
  }
  // Discards bytes queued in either direction before the new settings took effect.
  tcflush(fd, TCIOFLUSH);
  return std::make_unique<FdLink>(fd);
}

// On any failure the master is closed and out is left untouched; on success the caller owns
// master_fd.
bool open_pty(PtyPair* out) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  if (grantpt(m) != 0 || unlockpt(m) != 0) {
    ::close(m);
    return false;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return false;
  }
  // Raw on the master too, so the simulator sees bytes exactly as written.
  make_raw(m, 115200);
  out->master_fd = m;
  out->slave_path = name;
  return true;
}

// The ends cross the two pipes: the first reads a and writes b, the second reads b and writes a.
std::pair<std::unique_ptr<ByteLink>, std::unique_ptr<ByteLink>> make_memory_link_pair() {
  auto a = std::make_shared<Pipe>();
  auto b = std::make_shared<Pipe>();
  return {std::make_unique<MemoryLink>(a, b), std::make_unique<MemoryLink>(b, a)};
}

std::unique_ptr<ByteLink> fd_link(int fd) { return std::make_unique<FdLink>(fd); }

int tty_open_device(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// Changes only the speed, keeping every other setting, and flushes both queues before and after
// the change. A speed not in the table returns 0 with why still null.
int tty_speed_set(int fd, int speed, const char** why) {
  static const struct {
    int baud;
    speed_t constant;
  } kSpeeds[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                 {2400, B2400},   {1200, B1200},   {300, B300}};
  *why = nullptr;
  for (const auto& s : kSpeeds) {
    if (s.baud != speed) continue;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
      *why = "tcgetattr fd error ";
      return 0;
    }
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&tio, s.constant);
    cfsetospeed(&tio, s.constant);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
      *why = "tcsetattr fd error ";
      return 0;
    }
    tcflush(fd, TCIOFLUSH);
    return 1;
  }
  return 0;
}

// All edits go to a local copy, so an unsupported data size, parity or stop-bit count returns 0
// before anything reaches the port.
int tty_parity_set(int fd, int databits, int stopbits, char parity, const char** why) {
  termios tio{};
  *why = nullptr;
  if (tcgetattr(fd, &tio) != 0) {
    *why = "tcgetattr fd ";
    return 0;
  }
  // CSIZE is cleared first because CS7 and CS8 share those bits.
  tio.c_cflag &= ~CSIZE;
  switch (databits) {
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: *why = "Unsupported data size."; return 0;
  }
  switch (parity) {
    case 'n': case 'N':
      tio.c_cflag &= ~PARENB;
      tio.c_iflag &= ~INPCK;
      break;
    case 'o': case 'O':
      tio.c_cflag |= PARENB | PARODD;
      tio.c_iflag |= INPCK;
      break;
    case 'e': case 'E':
      tio.c_cflag |= PARENB;
      tio.c_cflag &= ~PARODD;
      tio.c_iflag |= INPCK;
      break;
    case 's': case 'S':
      tio.c_cflag &= ~PARENB;
      tio.c_cflag &= ~CSTOPB;
      break;
    default: *why = "Unsupported parity."; return 0;
  }
  switch (stopbits) {
    case 1: tio.c_cflag &= ~CSTOPB; break;
    case 2: tio.c_cflag |= CSTOPB; break;
    default: *why = "Unsupported stopbits."; return 0;
  }
  tio.c_cflag |= CLOCAL | CREAD;
  // Turns off line editing, echo, signal characters, output processing, software flow control and
  // input translation, so bytes pass through unchanged.
  tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  tio.c_oflag &= ~OPOST;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 0;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *why = "tcsetattr fd ";
    return 0;
  }
  return 1;
}

}  // namespace kavo::platform
