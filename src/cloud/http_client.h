#pragma once
// The hub's thin HTTP client over libcurl: firmware and plug-in downloads,
// backup uploads, version checks. A request is described by one record and
// performed up to six times. Every transfer is bounded: an overall and a
// connect time-out apply when the caller sets none, collected bodies and
// downloads have a size cap, and TLS peers and host names are verified unless
// the endpoint configuration turns that off ("http_tls_verify": 0), which is
// logged on every request it affects.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef size_t (*kavo_curl_write_cb)(char* ptr, size_t size, size_t nmemb, void* userdata);
typedef size_t (*kavo_curl_header_cb)(char* buffer, size_t size, size_t nitems, void* userdata);
// Returning non-zero aborts the transfer.
typedef int (*kavo_curl_progress_cb)(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                     curl_off_t ulnow);

typedef struct {
  kavo_curl_write_cb func_write;  // null: the body is discarded
  void* ptr_write;
  kavo_curl_progress_cb func_progress;  // null: the default progress line
  void* ptr_progress;
  bool no_fail_on_error;  // true: an HTTP error status still counts as a transfer
  long low_speed_limit;   // bytes per second, -1 none
  long low_speed_time;    // seconds, -1 none
  curl_off_t resume_index;  // -1 none
  std::string range;        // "first-last" or "first-", empty for the whole body
  curl_off_t max_bytes;     // cap on the bytes handed to the write callback, -1: the configured default
  bool head_only;           // headers only (HEAD)
} kavo_curl_attr_aux_t;

typedef struct {
  kavo_curl_header_cb func_header;
  void* ptr_header;
} kavo_curl_header_get_t;

typedef struct {
  // Verification stays on whatever this says; only the endpoint configuration
  // may turn it off. A request that asks for it off is told so in the log.
  bool verify;
  std::string ca_path;  // CA bundle to trust instead of the system's, empty for the system's
} kavo_curl_ssl_config_t;

typedef struct {
  std::string name;
  std::string data;  // the part's content when file is empty
  std::string file;  // path of a file sent as the part, under its base name
  std::string type;  // content type, empty for libcurl's choice
} kavo_curl_form_part_t;

typedef struct {
  std::vector<kavo_curl_form_part_t> form;  // multipart form; empty: upload_data is the body
  long upload_size;                         // -1: the whole of upload_data
  std::string upload_data;
} kavo_curl_post_config_t;

typedef struct {
  kavo_curl_write_cb func_write;  // takes precedence over attr_aux.func_write
  void* ptr_write;
} kavo_curl_get_config_t;

typedef struct kavo_curl_class {
  char url[128] = {};
  const char* url_ptr = nullptr;  // used instead of url when set
  uint32_t url_len = 0;           // length of url_ptr's URL, 0: up to its NUL
  uint32_t timeout = UINT32_MAX;  // seconds, -1 (or 0): the configured default
  bool if_signal = false;         // false sets no-signal mode
  std::vector<std::string> headers;
  kavo_curl_attr_aux_t attr_aux{nullptr, nullptr, nullptr, nullptr, false, -1, -1, -1, {}, -1, false};
  kavo_curl_header_get_t header_get{nullptr, nullptr};
  kavo_curl_ssl_config_t ssl_config{true, {}};
  kavo_curl_post_config_t post_config{{}, -1, {}};
  kavo_curl_get_config_t get_config{nullptr, nullptr};
  long http_code = 0;  // out: the status of the last attempt (0 when none came)
} kavo_curl_class_t;

// 0 when the last attempt succeeded, -1 otherwise (-1 at once for a bad record).
int kavo_curl_get_request(kavo_curl_class_t* obj);
int kavo_curl_post_request(kavo_curl_class_t* obj);
// The whole body as a new NUL-terminated string, null on failure or when it
// would exceed the configured cap ("http_body_max").
std::unique_ptr<char[]> kavo_curl_data_get(kavo_curl_class_t* obj);
std::unique_ptr<char[]> kavo_curl_data_post(kavo_curl_class_t* obj);
// Back to the defaults: no URL, no time-out, no headers, resume -1, speed
// limits -1, upload size -1, no callbacks, verification on.
void kavo_curl_object_deinit(kavo_curl_class_t* obj);

namespace kavo::http {

// The same as kavo_curl_data_get/_post, body exact (NULs kept).
std::optional<std::string> data_get(const kavo_curl_class_t& req, long* http_code = nullptr);
std::optional<std::string> data_post(const kavo_curl_class_t& req, long* http_code = nullptr);
// Attempts of the last request on this thread (tests and diagnostics).
int last_attempts();

}  // namespace kavo::http
