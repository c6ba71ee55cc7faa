/*
 * Runs HTTP GET and POST requests through libcurl, making up to six attempts per request. Every
 * attempt shares one Transfer record through the write callback. It counts the bytes handed to the
 * caller and enforces the size cap. After a partial download, it asks only for the rest by range
 * and checks that the server answered 206. Timeouts, the size cap and TLS verification come from
 * the endpoint configuration; a caller cannot turn verification off. collect_body buffers a whole
 * body under a smaller cap for the data_get and data_post callers.
 */
#include "cloud/http_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/config.h"

namespace {

using namespace std::chrono_literals;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Mime = std::unique_ptr<curl_mime, MimeFree>;

constexpr int kAttempts = 6;  // the first and up to 5 more

// The counter is per thread, so last_attempts reports the calling thread's most recent request.
thread_local int g_attempts = 0;

// libcurl's global set-up is not safe to race with itself or with a transfer
// starting on another thread; do it once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A configured bound; a missing, zero or negative value falls back, since an
// unbounded transfer is what the bound exists to prevent.
long long bound(const char* key, long long fallback) {
  std::string v = kavo::platform::config_get(key);
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // "45" gives 45. "", "0", "-3" and "12x" all give the fallback.
  return (v.empty() || *end || n <= 0) ? fallback : n;
}

// Only the exact value "0" turns verification off. Any other value, including an empty one, keeps
// it on.
bool tls_verification_on() { return kavo::platform::config_get("http_tls_verify") != "0"; }

enum class Method { Get, Post };

// What one request's attempts share: the bytes handed on so far decide where a
// retry resumes and how much of the cap is left.
struct Transfer {
  CURL* h = nullptr;
  kavo_curl_write_cb cb = nullptr;
  void* cb_data = nullptr;
  curl_off_t cap = -1;
  curl_off_t delivered = 0;
  bool resumed = false;  // this attempt continues bytes already delivered
  bool status_checked = false;
  bool over_cap = false;
  bool resume_refused = false;
  bool caller_refused = false;  // the caller's write callback took less than it was given
};

// Returning less than len makes libcurl abort the attempt with a write error. The flags set
// beforehand tell perform whether to stop or to try again.
size_t on_write(char* p, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * nmemb;
  if (t->resumed && !t->status_checked) {
    // A server that ignores the range would hand the start again: the
    // caller's file would hold it twice.
    t->status_checked = true;
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 206) {
      t->resume_refused = true;
      return 0;
    }
  }
  // With a cap of 100 and 90 bytes delivered, a 20-byte chunk is refused whole, even though 10
  // bytes would still fit.
  if (t->cap >= 0 && t->delivered + static_cast<curl_off_t>(len) > t->cap) {
    t->over_cap = true;
    return 0;
  }
  // With no callback, the bytes are counted and discarded.
  size_t done = t->cb ? t->cb(p, size, nmemb, t->cb_data) : len;
  if (done != len) t->caller_refused = true;
  // Only the bytes the caller accepted are counted, so a retry resumes right after the last
  // accepted byte.
  t->delivered += static_cast<curl_off_t>(done);
  return done;
}

struct ProgressLine {
  std::chrono::steady_clock::time_point last{};
  bool final_shown = false;
};

// One line a second at most, and one at the end: a download of a few
// megabytes would otherwise print thousands.
int default_progress(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* s = static_cast<ProgressLine*>(p);
  // An unknown total prints nothing.
  if (dltotal <= 0) return 0;
  auto now = std::chrono::steady_clock::now();
  bool done = dlnow >= dltotal;
  // The first line always prints because last is still zero. After that, progress prints at most
  // once a second, and the completion line prints only once.
  if (done ? s->final_shown : (s->last.time_since_epoch().count() && now - s->last < 1s)) return 0;
  s->last = now;
  s->final_shown = done;
  kavo::log::line(KAVO_LOG_INFO, "[%s]total %ld bytes,downloading %ld bytes  %0.2f %c ...... \n", "kavo_curl_progress",
                  static_cast<long>(dltotal), static_cast<long>(dlnow), double(dlnow) * 100.0 / double(dltotal), '%');
  return 0;
}

bool url_of(const kavo_curl_class_t& o, std::string* out) {
  if (o.url_ptr) {
    *out = o.url_len ? std::string(o.url_ptr, strnlen(o.url_ptr, o.url_len)) : std::string(o.url_ptr);
  } else {
    // A fixed URL buffer with no terminator is refused rather than read past its end.
    if (!memchr(o.url, 0, sizeof o.url)) return false;  // not terminated: a truncated copy
    *out = o.url;
  }
  return !out->empty();
}

// "first-last" or "first-"; false for anything else (suffix or multiple ranges).
bool parse_range(const std::string& r, curl_off_t* first, curl_off_t* last) {
  size_t dash = r.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  char* end = nullptr;
  *first = std::strtoll(r.c_str(), &end, 10);
  if (end != r.c_str() + dash) return false;
  if (dash + 1 == r.size()) {
    *last = -1;
    return true;
  }
  *last = std::strtoll(r.c_str() + dash + 1, &end, 10);
  return *end == 0 && *last >= *first;
}

int perform(kavo_curl_class_t* obj, Method method, const char* func) {
  // This is reset first, so a failure before any attempt reports 0 attempts.
  g_attempts = 0;
  if (!obj) {
    KAVO_INVALID_ARG(obj);
    return -1;
  }
  obj->http_code = 0;
  std::string url;
  if (!url_of(*obj, &url)) {
    KAVO_INVALID_ARG(url);
    return -1;
  }
  const auto& aux = obj->attr_aux;
  const auto& post = obj->post_config;
  // A raw POST body must not claim more bytes than upload_data holds; curl would read past the
  // buffer. An upload_size of -1 means the data's own size.
  if (method == Method::Post && post.form.empty() && post.upload_size > static_cast<long>(post.upload_data.size())) {
    KAVO_INVALID_ARG(upload_size <= upload_data.size());
    return -1;
  }
  global_init();

  Transfer t;
  t.cb = obj->get_config.func_write ? obj->get_config.func_write : aux.func_write;
  t.cb_data = obj->get_config.func_write ? obj->get_config.ptr_write : aux.ptr_write;
  // A caller's cap of 0 or more wins, even 0. Otherwise the default is 256 MiB, which is 268435456
  // bytes.
  t.cap = aux.max_bytes >= 0 ? aux.max_bytes : bound("http_download_max", 256LL << 20);
  long long timeout_s =
      (obj->timeout == UINT32_MAX || obj->timeout == 0) ? bound("http_timeout_s", 300) : obj->timeout;
  // The connect timeout never exceeds the whole-transfer timeout.
  long long connect_s = std::min(bound("http_connect_timeout_s", 30), timeout_s);
  bool verify = tls_verification_on();
  if (!verify)
    KAVO_LOGW("TLS peer and host verification is OFF for %s (\"http_tls_verify\" is 0 in the endpoint "
              "configuration)\n",
              url.c_str());
  else if (!obj->ssl_config.verify)
    KAVO_LOGW("%s asks for no TLS verification: refused, only the endpoint configuration turns it off\n",
              url.c_str());

  curl_off_t range_first = 0, range_last = -1;
  // An explicit range that cannot be parsed still works for a first attempt. A retry after some
  // bytes were delivered then fails instead of resuming.
  bool range_resumable = aux.range.empty() || parse_range(aux.range, &range_first, &range_last);
  // With resume_index 1000 and 500 bytes delivered by the first attempt, the second attempt asks
  // for "1500-".
  if (aux.range.empty()) range_first = aux.resume_index >= 0 ? aux.resume_index : 0;

  // Each attempt uses a fresh handle. Errors not handled below, such as network failures or HTTP
  // errors, go straight to the next attempt with no pause.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    g_attempts = attempt + 1;
    Easy easy(curl_easy_init());
    if (!easy) {
      KAVO_LOGE("curl_easy_init failed\n");
      return -1;
    }
    CURL* h = easy.get();
    t.h = h;
    // A HEAD-only request never resumes.
    t.resumed = t.delivered > 0 && !aux.head_only;
    t.status_checked = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A URL from the cloud must not read local files or reach other protocols.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_s));
    // Without signals, libcurl's timeouts do not rely on SIGALRM, which matters when several
    // threads make requests.
    if (!obj->if_signal) curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    Slist headers;
    for (const auto& line : obj->headers) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (!l) {
        KAVO_NO_MEM(line.size());
        return -1;
      }
      (void)headers.release();
      headers.reset(l);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    ProgressLine progress_line;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (aux.func_progress) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, aux.func_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, aux.ptr_progress);
    } else {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, default_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress_line);
    }
    // With fail-on-error, an HTTP status of 400 or above counts as a failed attempt and is tried
    // again. With no_fail_on_error, the error body reaches the caller instead.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, aux.no_fail_on_error ? 0L : 1L);
    if (aux.low_speed_limit > 0 && aux.low_speed_time > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, aux.low_speed_limit);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, aux.low_speed_time);
    }
    std::string range;
    if (t.resumed) {
      if (method == Method::Post || !range_resumable) {
        KAVO_LOGE("%s: %lld bytes already handed on, the rest cannot be asked for alone\n", url.c_str(),
                  static_cast<long long>(t.delivered));
        return -1;
      }
      // With range "100-199" and 30 bytes delivered, the next attempt asks for "130-199".
      curl_off_t from = range_first + t.delivered;
      range = std::to_string(from) + "-" + (range_last >= 0 ? std::to_string(range_last) : std::string());
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    } else {
      // The first attempt uses the caller's resume_index and range exactly as given.
      if (aux.resume_index >= 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, aux.resume_index);
      if (!aux.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, aux.range.c_str());
    }
    // curl refuses a body larger than what remains of the cap. With a declared Content-Length,
    // this fails before any byte is written.
    if (t.cap >= 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, t.cap - t.delivered);
    if (obj->header_get.func_header) {
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, obj->header_get.func_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, obj->header_get.ptr_header);
    }
    if (aux.head_only) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // A value of 2 makes libcurl check that the certificate matches the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (verify && !obj->ssl_config.ca_path.empty())
      curl_easy_setopt(h, CURLOPT_CAINFO, obj->ssl_config.ca_path.c_str());
    Mime mime;
    if (method == Method::Post) {
      if (!post.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& p : post.form) {
          curl_mimepart* part = curl_mime_addpart(mime.get());
          curl_mime_name(part, p.name.c_str());
          if (!p.file.empty())
            curl_mime_filedata(part, p.file.c_str());
          else
            curl_mime_data(part, p.data.data(), p.data.size());
          if (!p.type.empty()) curl_mime_type(part, p.type.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
      } else {
        curl_off_t n = post.upload_size >= 0 ? post.upload_size : static_cast<curl_off_t>(post.upload_data.size());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, n);
        // curl reads this buffer during the perform without copying it. post refers into obj,
        // which outlives the call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.upload_data.data());
      }
    }

    CURLcode res = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Only the last attempt's status remains in http_code.
    obj->http_code = code;
    if (res == CURLE_OK) return 0;
    kavo::log::line(KAVO_LOG_ERROR, "[%s]%s\n", func, errbuf[0] ? errbuf : curl_easy_strerror(res));
    // Refusals of our own end the request: asking again gets the same answer.
    if (t.over_cap || res == CURLE_FILESIZE_EXCEEDED) {
      KAVO_LOGE("%s: body over the cap of %lld bytes, refused\n", url.c_str(), static_cast<long long>(t.cap));
      return -1;
    }
    if (res == CURLE_UNSUPPORTED_PROTOCOL || res == CURLE_URL_MALFORMAT) return -1;
    // The caller stopped it (its write or progress callback): not tried again.
    if (t.caller_refused || res == CURLE_ABORTED_BY_CALLBACK) {
      KAVO_LOGW("%s: stopped by its caller\n", url.c_str());
      return -1;
    }
    // The server sent the whole body instead of the range, and what was already delivered cannot
    // be taken back, so the request ends.
    if (t.resume_refused) {
      KAVO_LOGE("%s: the server ignored the range (status %ld), download not resumed\n", url.c_str(), code);
      return -1;
    }
  }
  // All six attempts failed.
  return -1;
}

size_t collect(char* p, size_t size, size_t nmemb, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * nmemb);
  return size * nmemb;
}

std::optional<std::string> collect_body(const kavo_curl_class_t& req, Method method, const char* func,
                                        long* http_code) {
  // Working on a copy leaves the caller's write callback and cap unchanged. Only the status code
  // is copied back.
  kavo_curl_class_t copy = req;
  std::string body;
  // In perform, get_config's callback takes precedence over attr_aux's, so the buffer always
  // receives the body.
  copy.get_config.func_write = collect;
  copy.get_config.ptr_write = &body;
  curl_off_t cap = bound("http_body_max", 1LL << 20);
  // The cap becomes the smaller of the caller's and the configured body limit, which defaults to 1
  // MiB. A caller's -1 or 4 MiB becomes 1 MiB, while 100 KiB stays 100 KiB.
  if (copy.attr_aux.max_bytes < 0 || copy.attr_aux.max_bytes > cap) copy.attr_aux.max_bytes = cap;
  int rc = perform(&copy, method, func);
  if (http_code) *http_code = copy.http_code;
  if (rc != 0) return std::nullopt;
  return body;
}

std::unique_ptr<char[]> as_c_string(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  // One extra byte holds the terminator, so C callers can read the body as a string.
  auto out = std::make_unique<char[]>(body->size() + 1);
  memcpy(out.get(), body->data(), body->size());
  out[body->size()] = 0;
  return out;
}

}  // namespace

int kavo_curl_get_request(kavo_curl_class_t* obj) { return perform(obj, Method::Get, __func__); }

int kavo_curl_post_request(kavo_curl_class_t* obj) { return perform(obj, Method::Post, __func__); }

std::unique_ptr<char[]> kavo_curl_data_get(kavo_curl_class_t* obj) {
  if (!obj) {
    KAVO_INVALID_ARG(obj);
    return nullptr;
  }
  // The status code of the last attempt is written back into the caller's object.
  return as_c_string(collect_body(*obj, Method::Get, __func__, &obj->http_code));
}

std::unique_ptr<char[]> kavo_curl_data_post(kavo_curl_class_t* obj) {
  if (!obj) {
    KAVO_INVALID_ARG(obj);
    return nullptr;
  }
  return as_c_string(collect_body(*obj, Method::Post, __func__, &obj->http_code));
}

void kavo_curl_object_deinit(kavo_curl_class_t* obj) {
  // Every field returns to its default value, so the object can be used again for a new request.
  if (obj) *obj = kavo_curl_class_t{};
}

namespace kavo::http {

std::optional<std::string> data_get(const kavo_curl_class_t& req, long* http_code) {
  return collect_body(req, Method::Get, "kavo_curl_data_get", http_code);
}

std::optional<std::string> data_post(const kavo_curl_class_t& req, long* http_code) {
  return collect_body(req, Method::Post, "kavo_curl_data_post", http_code);
}

int last_attempts() { return g_attempts; }

}  // namespace kavo::http
