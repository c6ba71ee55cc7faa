// kavo-http-server: serves the files of one directory over HTTP (or HTTPS) on
// loopback, for the hub's downloads and uploads, with faults on demand.
static const char kUsage[] = R"(usage: kavo-http-server --root DIR [options]

  --root DIR          files served: GET/HEAD /a/b -> DIR/a/b (nothing outside DIR)
  --port N            TCP port (default 8080; 0 picks one, printed at start)
  --bind ADDR         listening address (default 127.0.0.1)
  --tls-cert PEM --tls-key PEM
                      serve HTTPS with this certificate and key
  --upload-dir DIR    where file parts of multipart POSTs are saved (default: not saved)
  --max-body BYTES    largest request body taken (default 67108864; larger: 413)
  --control FILE      a FIFO (created if missing) that takes the commands below at run time,
                      e.g. echo "fail 2 reset" > FILE
  --fail N  --fail-mode 500|reset  --slow BPS  --stall-after K  --cut-after K  --not-found  --no-ranges
                      the same faults from the start
  --help

Requests: GET and HEAD with Range (one range: "bytes=A-B", "bytes=A-", "bytes=-N"; 206 with
Content-Range, 416 beyond the end); POST to the path of an existing file answers with that file,
any other POST is echoed as JSON: multipart parts with their names, file names and sizes (data of
plain parts; file parts saved to --upload-dir), or the plain body.

Commands (--control), each applies to the requests that arrive after it:
  fail N [500|reset]  the next N requests fail: status 500 (default) or the connection is reset
  404 [N]             the next N requests (all without N) answer 404
  slow BPS            bodies go out at BPS bytes per second (0: full speed)
  stall K [N]         the next N requests (all without N) send K body bytes, then nothing
  cut K [N]           the next N requests (all without N) send K body bytes, then a reset
  ranges on|off       off: Range is ignored and "Accept-Ranges: none" sent
  clear               every fault off

Output: "listening on ADDR:PORT http|https", then one line per request:
  METHOD PATH [range=R] -> STATUS BYTES [fault]
and "control: COMMAND" for each command taken.
)";

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Filled by main before any connection thread starts. root is replaced by its realpath.
struct Options {
  std::string root, bind = "127.0.0.1", cert, key, upload_dir, control;
  int port = 8080;
  // 64 << 20 is 67108864, the default given in the usage text.
  long long max_body = 64LL << 20;
};
Options g_opt;
SSL_CTX* g_tls = nullptr;
std::mutex g_out_mu;

// Connection threads share stdout, so each line is written under the lock and flushed at once for
// a test reading the pipe.
void say(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

// Faults in force; each request takes its share when it arrives.
struct Faults {
  // Counters consumed by take(): 0 means off, a positive value is the number of requests left, and
  // -1 means every request.
  int fail = 0;
  bool fail_reset = false;
  int not_found = 0;  // -1: every request
  long slow = 0;
  // Byte count at which affected requests stop sending; -1 until a stall command sets it.
  long long stall_k = -1;
  int stall_n = 0;  // -1: every request
  long long cut_k = -1;
  int cut_n = 0;
  bool ranges = true;
};
// One request's snapshot of the faults, taken once so that later commands cannot change a request
// in flight.
struct Decision {
  bool fail = false, fail_reset = false, not_found = false, ranges = true;
  long slow = 0;
  long long stall_k = -1, cut_k = -1;
};
std::mutex g_faults_mu;
Faults g_faults;

// Consumes one use of a counter. Zero gives false, a positive value is decremented, and a negative
// one gives true every time. Example: starting from 2 it gives true, true, false.
bool take(int* n) {
  if (*n == 0) return false;
  if (*n > 0) --*n;
  return true;
}

// Called once per request, after the request is fully read. not_found is consumed only when fail
// is not taken. The stall and cut counts are consumed separately from both.
Decision decide() {
  std::lock_guard lk(g_faults_mu);
  Faults& f = g_faults;
  Decision d;
  d.fail = take(&f.fail);
  d.fail_reset = f.fail_reset;
  d.not_found = !d.fail && take(&f.not_found);
  d.ranges = f.ranges;
  d.slow = f.slow;
  if (take(&f.stall_n)) d.stall_k = f.stall_k;
  if (take(&f.cut_n)) d.cut_k = f.cut_k;
  return d;
}

// Reads up to three words. It returns false for an unknown command or for a fail mode other than
// 500 or reset. An empty line is accepted and does nothing.
bool apply_command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  if (cmd.empty()) return true;
  // An empty word gives the default, and atoll turns non-numbers into 0. Example: "stall 100" sets
  // stall_k 100 and stall_n -1, so every request is affected.
  auto num = [](const std::string& s, long long dflt) { return s.empty() ? dflt : std::atoll(s.c_str()); };
  std::lock_guard lk(g_faults_mu);
  Faults& f = g_faults;
  if (cmd == "fail") {
    f.fail = int(num(a, 1));
    if (!b.empty() && b != "500" && b != "reset") return false;
    f.fail_reset = b == "reset";
  } else if (cmd == "404") {
    f.not_found = int(num(a, -1));
  } else if (cmd == "slow") {
    f.slow = long(num(a, 0));
  } else if (cmd == "stall") {
    f.stall_k = num(a, 0);
    f.stall_n = int(num(b, -1));
  } else if (cmd == "cut") {
    f.cut_k = num(a, 0);
    f.cut_n = int(num(b, -1));
  } else if (cmd == "ranges") {
    f.ranges = a != "off";
  } else if (cmd == "clear") {
    // Restores every default, including ranges on.
    f = Faults{};
  } else {
    return false;
  }
  return true;
}

// One client connection, plain or TLS.
struct Conn {
  // Owned by the Conn; the destructor closes it after freeing the TLS session.
  int fd = -1;
  SSL* ssl = nullptr;
  // Set when the connection was reset, held, or failed its handshake, so the destructor skips
  // SSL_shutdown.
  bool dead = false;

  ~Conn() {
    if (ssl) {
      if (!dead) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }
  // End of stream, errors and SO_RCVTIMEO time-outs all become -1, so callers treat them alike.
  ssize_t read_some(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, int(n));
      return r > 0 ? r : -1;
    }
    ssize_t r = recv(fd, buf, n, 0);
    return r > 0 ? r : -1;
  }
  // Loops over partial writes and gives false at the first failure. SSL_write takes an int, so
  // each call is capped at INT_MAX.
  bool write_all(const char* p, size_t n) {
    while (n) {
      ssize_t w;
      if (ssl) {
        int r = SSL_write(ssl, p, int(std::min<size_t>(n, INT_MAX)));
        w = r > 0 ? r : -1;
      } else {
        w = send(fd, p, n, MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
  // A reset, not an orderly close: the client sees the connection torn.
  void reset() {
    // Linger on with a zero timeout makes the later close in the destructor send RST instead of
    // FIN.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    dead = true;
  }
  // Holds the connection without a byte until the client gives up.
  void hold() {
    // Up to 600 one-second polls, about ten minutes. Incoming bytes are read and discarded, and
    // the loop ends early when the client closes or the read fails.
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    for (int i = 0; i < 600; ++i) {
      if (poll(&p, 1, 1000) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
      }
    }
    dead = true;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += char(c);
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else if (c == '\t') o += "\\t";
    else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o;
}

struct Request {
  std::string method, target, path;
  // A repeated header keeps only its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Statuses not listed, including 500, fall to the default text.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

// Every response carries Connection: close, so each connection serves one request. The extra lines
// are given without their CRLF.
std::string head(int status, long long length, const std::vector<std::string>& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
  for (auto& e : extra) h += e + "\r\n";
  return h + "\r\n";
}

// The log's byte count is the text body's size even for HEAD, which gets the headers but no body.
void simple(Conn& c, const Request& r, int status, const std::string& note = "") {
  std::string body = std::to_string(status) + " " + reason(status) + "\n";
  say(r.method + " " + r.target + " -> " + std::to_string(status) + " " + std::to_string(body.size()) +
      (note.empty() ? "" : " " + note));
  c.write_all(head(status, (long long)body.size(), {"Content-Type: text/plain"}));
  if (r.method != "HEAD") c.write_all(body);
}

// Reads the request line, headers and body. False: nothing usable came.
bool read_request(Conn& c, Request* r, int* status) {
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before each read, so the buffer can reach 65536 + 4095 bytes before the
    // 400.
    if (buf.size() > 65536) return *status = 400, false;
    ssize_t n = c.read_some(tmp, sizeof tmp);
    // A close or time-out before the headers end leaves status at 0, so handle answers nothing.
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
  }
  // Only the header block is parsed; bytes already read past the blank line are the start of the
  // body (rest).
  std::istringstream lines(buf.substr(0, end));
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string version;
  first >> r->method >> r->target >> version;
  if (r->method.empty() || r->target.empty() || version.rfind("HTTP/", 0) != 0) return *status = 400, false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    // Only leading blanks are trimmed; trailing ones stay in the value.
    v.erase(0, v.find_first_not_of(" \t"));
    r->headers[lower(line.substr(0, colon))] = v;
  }
  std::string rest = buf.substr(end + 4);
  auto te = r->headers.find("transfer-encoding");
  // Chunked encoding is checked first, so when it is present Content-Length is not read.
  if (te != r->headers.end() && lower(te->second).find("chunked") != std::string::npos) {
    // Chunked: size line, data, CRLF, until a zero size.
    std::string data = rest;
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = data.find("\r\n", pos)) == std::string::npos) {
        ssize_t n = c.read_some(tmp, sizeof tmp);
        if (n <= 0) return *status = 400, false;
        data.append(tmp, size_t(n));
      }
      // Base-16 parsing stops at the first non-hex character, so chunk extensions after ';' are
      // ignored. Example: "1a\r\n" gives 26.
      long long size = std::strtoll(data.c_str() + pos, nullptr, 16);
      // The limit applies to the running body total, not to each chunk.
      if (size < 0 || (long long)r->body.size() + size > g_opt.max_body) return *status = 413, false;
      pos = eol + 2;
      // Waits for the data and its trailing CRLF. For the zero chunk this is the CRLF that ends an
      // empty trailer section.
      while (data.size() < pos + size_t(size) + 2) {
        ssize_t n = c.read_some(tmp, sizeof tmp);
        if (n <= 0) return *status = 400, false;
        data.append(tmp, size_t(n));
      }
      if (size == 0) break;
      r->body.append(data, pos, size_t(size));
      pos += size_t(size) + 2;
    }
    return true;
  }
  long long length = 0;
  auto cl = r->headers.find("content-length");
  // Without Content-Length the body is empty.
  if (cl != r->headers.end()) length = std::atoll(cl->second.c_str());
  if (length < 0) return *status = 400, false;
  if (length > g_opt.max_body) return *status = 413, false;
  // Bytes beyond the declared length, already read or not, are not kept.
  r->body = rest.substr(0, size_t(std::min<long long>(length, (long long)rest.size())));
  while ((long long)r->body.size() < length) {
    ssize_t n = c.read_some(tmp, sizeof tmp);
    if (n <= 0) return *status = 400, false;
    r->body.append(tmp, size_t(std::min<long long>(n, length - (long long)r->body.size())));
  }
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(tolower(static_cast<unsigned char>(c)));
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

// The served file for a request target; empty when it would leave the root.
std::string resolve(const std::string& target) {
  // The query and fragment are cut before decoding. An incomplete escape such as "%4" is kept
  // literally.
  std::string raw = target.substr(0, target.find_first_of("?#")), path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
      path += char(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2]));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  // The path must start with '/', and a decoded NUL is refused because the result is used as a C
  // string.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return "";
  std::istringstream segs(path);
  std::string seg;
  // Segments are checked after decoding, so "%2e%2e" also counts as "..". Example: "/a/../b" gives
  // "".
  while (std::getline(segs, seg, '/'))
    if (seg == "..") return "";
  // root is already absolute (realpath in main) and path begins with '/'.
  return g_opt.root + path;
}

// Sends bytes [from, to] of the file, with the faults decided for this request.
// Returns the bytes sent and names the fault that ended it, if any.
long long send_file_part(Conn& c, int fd, long long from, long long to, const Decision& d, std::string* fault) {
  // The range is inclusive: from 0 to 99 gives total 100.
  long long sent = 0, total = to - from + 1;
  char buf[16384];
  auto start = std::chrono::steady_clock::now();
  while (sent < total) {
    long long want = std::min<long long>((long long)sizeof buf, total - sent);
    // Writes are one tenth of BPS, at least 1 byte, so there are about ten writes a second.
    // Example: slow 1000 gives 100-byte writes.
    if (d.slow > 0) want = std::min<long long>(want, std::max(1L, d.slow / 10));
    long long limit = -1;
    if (d.stall_k >= 0) limit = d.stall_k;
    // With both faults set, the smaller count is the limit.
    if (d.cut_k >= 0) limit = limit < 0 ? d.cut_k : std::min(limit, d.cut_k);
    if (limit >= 0) {
      if (sent >= limit) {
        // At the limit, the cut wins only if its own count has been reached. With stall 10 and cut
        // 20 the limit is 10, and 10 < 20, so it stalls.
        if (d.cut_k >= 0 && sent >= d.cut_k) {
          *fault = "cut after " + std::to_string(sent);
          c.reset();
        } else {
          *fault = "stall after " + std::to_string(sent);
          c.hold();
        }
        return sent;
      }
      // Clamping sends exactly limit bytes before the fault. Example: cut 1000 writes 1000 bytes,
      // and the next pass resets.
      want = std::min(want, limit - sent);
    }
    // pread reads at an absolute offset, so the file position is never used. A short or failed
    // read ends the loop with no fault named.
    ssize_t n = pread(fd, buf, size_t(want), from + sent);
    if (n <= 0) break;
    if (!c.write_all(buf, size_t(n))) {
      *fault = "client gone";
      break;
    }
    sent += n;
    if (d.slow > 0) {
      // Pacing is measured from the start, not from the last write. Example: 5000 bytes at 1000
      // BPS are due 5 s after the start.
      auto due = start + std::chrono::microseconds(sent * 1000000 / d.slow);
      std::this_thread::sleep_until(due);  // pacing is the behaviour here
    }
  }
  return sent;
}

void serve_file(Conn& c, const Request& r, const std::string& file, const Decision& d, bool ranges_allowed) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  // Directories and other non-regular files answer 404.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return simple(c, r, 404);
  }
  // For an empty file, to is -1 and the length is set to 0 below.
  long long size = st.st_size, from = 0, to = size - 1;
  int status = 200;
  std::vector<std::string> extra{"Content-Type: application/octet-stream",
                                 std::string("Accept-Ranges: ") + (d.ranges ? "bytes" : "none")};
  std::string base = file.substr(file.rfind('/') + 1);
  extra.push_back("Content-Disposition: attachment; filename=\"" + base + "\"");
  std::string range_note;
  auto rh = r.headers.find("range");
  // Range is honoured only when the caller allows it and ranges are on; otherwise the whole file
  // goes out as 200.
  if (ranges_allowed && d.ranges && rh != r.headers.end()) {
    range_note = " range=" + rh->second;
    std::string v = rh->second;
    long long a = -1, b = -1;
    // Only a single "bytes=" range counts. A list or another unit leaves ok false and sends the
    // whole file as 200.
    bool ok = v.rfind("bytes=", 0) == 0 && v.find(',') == std::string::npos;
    if (ok) {
      std::string spec = v.substr(6);
      size_t dash = spec.find('-');
      ok = dash != std::string::npos;
      // Example: "bytes=-500" on a 1200-byte file gives 700-1199. A suffix longer than the file
      // starts at 0, and "bytes=-0" is ignored.
      if (ok && dash == 0) {  // the last N bytes
        long long n = std::atoll(spec.c_str() + 1);
        a = std::max(0LL, size - n);
        b = size - 1;
        ok = n > 0;
      } else if (ok) {
        a = std::atoll(spec.substr(0, dash).c_str());
        // An open end ("bytes=100-") uses LLONG_MAX, clamped to the last byte below. An end before
        // the start is ignored.
        b = dash + 1 < spec.size() ? std::atoll(spec.c_str() + dash + 1) : LLONG_MAX;
        ok = b >= a;
      }
    }
    // A start at or past the end answers 416, so an empty file gives 416 for any valid range.
    if (ok && a >= size) {
      close(fd);
      std::string h = head(416, 0, {"Content-Range: bytes */" + std::to_string(size)});
      c.write_all(h);
      say(r.method + " " + r.target + range_note + " -> 416 0");
      return;
    }
    if (ok) {
      from = a;
      // Example: "bytes=0-9999" on a 100-byte file sends 0-99 as 206.
      to = std::min(b, size - 1);
      status = 206;
      extra.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                      std::to_string(size));
    }
  }
  long long length = size ? to - from + 1 : 0;
  c.write_all(head(status, length, extra));
  std::string fault;
  long long sent = 0;
  // HEAD and empty bodies send headers only, logged with 0 bytes.
  if (r.method != "HEAD" && length > 0) sent = send_file_part(c, fd, from, to, d, &fault);
  close(fd);
  say(r.method + " " + r.target + range_note + " -> " + std::to_string(status) + " " + std::to_string(sent) +
      (fault.empty() ? "" : " " + fault));
}

// The search runs on a lower-cased copy, but the value is cut from the original so its case is
// kept; lower() keeps the length, so offsets match.
std::string header_param(const std::string& h, const std::string& name) {
  std::string lh = lower(h);
  size_t p = 0;
  while ((p = lh.find(name + "=", p)) != std::string::npos) {
    // A match counts only at the start or after a space or ';'. When looking for "name", the
    // "name=" inside "filename=" follows 'e' and is skipped.
    if (p == 0 || lh[p - 1] == ' ' || lh[p - 1] == ';') break;
    p += name.size();
  }
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  // A quoted value runs to the next quote, with no escape handling.
  if (p < h.size() && h[p] == '"') {
    size_t e = h.find('"', p + 1);
    return h.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
  }
  size_t e = h.find_first_of("; ", p);
  return h.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// A name that stays inside the upload directory.
std::string safe_name(std::string name) {
  // Keeps what follows the last slash or backslash; with neither, npos + 1 wraps to 0 and the
  // whole name is kept.
  name = name.substr(name.find_last_of("/\\") + 1);
  for (auto& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_') ch = '_';
  // Example: ".bashrc" becomes "upload.bashrc" and an empty name becomes "upload".
  if (name.empty() || name[0] == '.') name = "upload" + name;
  return name;
}

std::string echo_multipart(const Request& r, const std::string& boundary, bool* ok) {
  std::string delim = "--" + boundary, out = "[";
  size_t pos = r.body.find(delim);
  *ok = pos != std::string::npos;
  bool first = true;
  while (pos != std::string::npos) {
    pos += delim.size();
    // "--" right after a delimiter marks the final one.
    if (r.body.compare(pos, 2, "--") == 0) break;
    // The + 2 steps over the CRLF that follows the delimiter.
    size_t hstart = pos + 2, hend = r.body.find("\r\n\r\n", hstart);
    if (hend == std::string::npos) return *ok = false, "";
    // A part's data ends at the CRLF before the next delimiter.
    size_t next = r.body.find("\r\n" + delim, hend + 4);
    if (next == std::string::npos) return *ok = false, "";
    std::string headers = r.body.substr(hstart, hend - hstart), disp;
    std::string data = r.body.substr(hend + 4, next - hend - 4);
    std::istringstream hl(headers);
    std::string line;
    while (std::getline(hl, line))
      if (lower(line).rfind("content-disposition:", 0) == 0) disp = line;
    std::string name = header_param(disp, "name"), filename = header_param(disp, "filename");
    if (!first) out += ",";
    first = false;
    out += "{\"name\":\"" + json_escape(name) + "\",\"size\":" + std::to_string(data.size());
    if (!filename.empty()) {
      out += ",\"filename\":\"" + json_escape(filename) + "\"";
      if (!g_opt.upload_dir.empty()) {
        // Written to a .part file and renamed only after a complete write, so the final name
        // appears only with all the data. An existing file of that name is replaced.
        std::string dest = g_opt.upload_dir + "/" + safe_name(filename), tmp = dest + ".part";
        FILE* f = fopen(tmp.c_str(), "wb");
        bool written = f && fwrite(data.data(), 1, data.size(), f) == data.size();
        if (f) written = (fclose(f) == 0) && written;
        if (written && rename(tmp.c_str(), dest.c_str()) == 0)
          out += ",\"saved\":\"" + json_escape(dest) + "\"";
        else
          unlink(tmp.c_str());
      }
    } else {
      // Plain parts echo at most 4096 bytes, while size reports the full length.
      out += ",\"data\":\"" + json_escape(data.substr(0, 4096)) + "\"";
    }
    out += "}";
    // The + 2 skips the CRLF, leaving pos at the next delimiter.
    pos = next + 2;
  }
  return out + "]";
}

void serve_post(Conn& c, const Request& r, const std::string& file, const Decision& d) {
  struct stat st{};
  // A POST to an existing regular file is answered as GET would be, but Range is not honoured.
  if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return serve_file(c, r, file, d, false);
  std::string type = r.headers.count("content-type") ? r.headers.at("content-type") : "";
  std::string body = "{\"method\":\"POST\",\"path\":\"" + json_escape(r.target) + "\",\"content_type\":\"" +
                     json_escape(type) + "\",\"size\":" + std::to_string(r.body.size());
  // The content type is compared case-insensitively by prefix.
  if (lower(type).rfind("multipart/form-data", 0) == 0) {
    bool ok = false;
    std::string parts = echo_multipart(r, header_param(type, "boundary"), &ok);
    if (!ok) return simple(c, r, 400, "bad multipart");
    body += ",\"parts\":" + parts;
  } else {
    body += ",\"body\":\"" + json_escape(r.body.substr(0, 4096)) + "\"";
  }
  body += "}";
  // Logged before the answer goes out: the client's next request comes after this line.
  say("POST " + r.target + " -> 200 " + std::to_string(body.size()) + " body " + std::to_string(r.body.size()));
  c.write_all(head(200, (long long)body.size(), {"Content-Type: application/json"}));
  c.write_all(body);
}

// Runs on its own detached thread and serves one request. Conn's destructor closes the socket on
// every return path.
void handle(int fd) {
  Conn c;
  c.fd = fd;
  // Reads and writes fail after 10 s, and read_some reports that as -1.
  timeval tv{10, 0};  // a silent client does not keep its thread for ever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (g_tls) {
    c.ssl = SSL_new(g_tls);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) <= 0) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      say(std::string("tls handshake failed: ") + err);
      c.dead = true;
      return;
    }
  }
  Request r;
  int status = 0;
  // Status 0 means nothing usable came, so the connection is closed silently; 400 and 413 get an
  // answer.
  if (!read_request(c, &r, &status)) {
    if (status) simple(c, r, status);
    return;
  }
  // Faults are decided after the request is read, so a command taken while it was arriving applies
  // to it. Fail and 404 are answered before the path is even resolved.
  Decision d = decide();
  if (d.fail) {
    if (d.fail_reset) {
      say(r.method + " " + r.target + " -> reset (fail)");
      // Returning runs the destructor, whose close sends the RST.
      c.reset();
      return;
    }
    return simple(c, r, 500, "(fail)");
  }
  if (d.not_found) return simple(c, r, 404, "(404)");
  std::string file = resolve(r.target);
  if (file.empty()) return simple(c, r, 403, "outside the root");
  if (r.method == "GET" || r.method == "HEAD") return serve_file(c, r, file, d, true);
  if (r.method == "POST") return serve_post(c, r, file, d);
  // Any other method answers 405, even on an existing path.
  simple(c, r, 405);
}

int listen_on(const std::string& addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind the port again while old connections are still in
  // TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 || bind(s, (sockaddr*)&a, sizeof a) != 0 ||
      listen(s, 64) != 0) {
    perror("listen");
    return -1;
  }
  return s;
}

// Commands arrive as lines on the FIFO; a partial line waits for its end.
void drain_control(int fd, std::string* pending) {
  // The FIFO is non-blocking, so reads go on until it is empty. A line with no newline stays in
  // pending across calls; for example "fail 2" waits for its '\n'.
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) pending->append(buf, size_t(n));
  size_t eol;
  while ((eol = pending->find('\n')) != std::string::npos) {
    std::string line = pending->substr(0, eol);
    pending->erase(0, eol + 1);
    if (line.empty()) continue;
    say((apply_command(line) ? "control: " : "control refused: ") + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> start_cmds;
  std::string fail_n, fail_mode = "500";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this flag's value, or prints the usage and exits with status 2.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--root") g_opt.root = val();
    else if (a == "--port") g_opt.port = std::atoi(val().c_str());
    else if (a == "--bind") g_opt.bind = val();
    else if (a == "--tls-cert") g_opt.cert = val();
    else if (a == "--tls-key") g_opt.key = val();
    else if (a == "--upload-dir") g_opt.upload_dir = val();
    else if (a == "--max-body") g_opt.max_body = std::atoll(val().c_str());
    else if (a == "--control") g_opt.control = val();
    else if (a == "--fail") fail_n = val();
    else if (a == "--fail-mode") fail_mode = val();
    else if (a == "--slow") start_cmds.push_back("slow " + val());
    else if (a == "--stall-after") start_cmds.push_back("stall " + val());
    else if (a == "--cut-after") start_cmds.push_back("cut " + val());
    else if (a == "--not-found") start_cmds.push_back("404");
    else if (a == "--no-ranges") start_cmds.push_back("ranges off");
    else {
      fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // --fail and --fail-mode join into one command after parsing, so their order does not matter.
  // --fail-mode without --fail has no effect.
  if (!fail_n.empty()) start_cmds.push_back("fail " + fail_n + " " + fail_mode);
  if (g_opt.root.empty()) {
    fprintf(stderr, "--root is required\n%s", kUsage);
    return 2;
  }
  char real[PATH_MAX];
  // The root becomes absolute with symlinks resolved, which resolve() builds its paths on.
  if (!realpath(g_opt.root.c_str(), real)) {
    perror(g_opt.root.c_str());
    return 1;
  }
  g_opt.root = real;
  // Start commands run in order. Stall and cut given this way have no count, so they apply to
  // every request.
  for (auto& cmd : start_cmds)
    if (!apply_command(cmd)) {
      fprintf(stderr, "bad fault option: %s\n", cmd.c_str());
      return 2;
    }
  signal(SIGPIPE, SIG_IGN);
  // Either option turns TLS on, and both files must load.
  if (!g_opt.cert.empty() || !g_opt.key.empty()) {
    g_tls = SSL_CTX_new(TLS_server_method());
    if (!g_tls || SSL_CTX_use_certificate_chain_file(g_tls, g_opt.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_tls, g_opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      fprintf(stderr, "cannot load the TLS certificate %s or key %s\n", g_opt.cert.c_str(), g_opt.key.c_str());
      return 1;
    }
  }
  int ctl = -1;
  if (!g_opt.control.empty()) {
    if (mkfifo(g_opt.control.c_str(), 0600) != 0 && errno != EEXIST) {
      perror(g_opt.control.c_str());
      return 1;
    }
    ctl = open(g_opt.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // read-write: never at its end
    if (ctl < 0) {
      perror(g_opt.control.c_str());
      return 1;
    }
  }
  int s = listen_on(g_opt.bind, g_opt.port);
  if (s < 0) return 1;
  sockaddr_in got{};
  socklen_t len = sizeof got;
  // With --port 0 the kernel picks the port, read back here so it can be printed.
  getsockname(s, (sockaddr*)&got, &len);
  say("listening on " + g_opt.bind + ":" + std::to_string(ntohs(got.sin_port)) + (g_tls ? " https" : " http"));
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{s, POLLIN, 0}, {ctl, POLLIN, 0}};
    // A poll interrupted by a signal falls through to the next pass.
    if (poll(fds, ctl >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return 1;
    // Commands written before a request was sent apply to it.
    if (ctl >= 0) drain_control(ctl, &pending);
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The detached thread owns c from here on.
    std::thread(handle, c).detach();
  }
}
