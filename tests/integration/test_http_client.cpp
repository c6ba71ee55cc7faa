// The HTTP client against a real kavo-http-server on loopback: retries,
// resumed downloads, size caps, time-outs on a stalled server, TLS
// verification and multipart posts.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "cloud/http_client.h"
#include "core/log.h"
#include "platform/config.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

struct Child {
  pid_t pid = -1;
  std::string out;
  void start(const std::string& cmd, const std::string& out_file) {
    out = out_file;
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd + " > " + out_file + " 2>&1").c_str(), nullptr);
      _exit(127);
    }
  }
  std::string log() const { return test::read_text(out); }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

size_t to_string(char* p, size_t size, size_t nmemb, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * nmemb);
  return size * nmemb;
}

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
  return s;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::config_reset();
    file_ = pattern(5000);
    root_.write("/files/a.bin", file_);
    root_.write("/files/small.txt", std::string(500, 'x'));
    root_.write("/uploads/.keep", "");
  }
  void TearDown() override { platform::config_reset(); }

  // Starts a server on port with extra options and waits until it listens.
  Child& start(int port, const std::string& extra = "") {
    servers_.emplace_back(std::make_unique<Child>());
    Child& c = *servers_.back();
    c.start(test::binary_dir() + "/bin/kavo-http-server --root " + root_.path("/files") + " --port " +
                std::to_string(port) + " --upload-dir " + root_.path("/uploads") + " --control " +
                root_.path("/ctl" + std::to_string(port)) + " " + extra,
            root_.path("/server" + std::to_string(port) + ".log"));
    EXPECT_TRUE(test::wait_for_text([&] { return c.log(); }, "listening on"));
    return c;
  }
  // Sends a run-time command and waits until the server took it.
  void control(Child& c, int port, const std::string& cmd) {
    size_t before = count(c.log(), "control: " + cmd + "\n");
    int fd = open(root_.path("/ctl" + std::to_string(port)).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string line = cmd + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
    close(fd);
    ASSERT_TRUE(test::wait_for([&] { return c.log(); },
                               [&](const std::string& s) { return count(s, "control: " + cmd + "\n") > before; }));
  }
  static void set_url(kavo_curl_class_t* r, const std::string& url) {
    ASSERT_LT(url.size(), sizeof r->url);
    snprintf(r->url, sizeof r->url, "%s", url.c_str());
  }

  test::ScratchRoot root_;
  std::string file_;
  std::vector<std::unique_ptr<Child>> servers_;
};

// A failing server is asked again, up to five more times; each failure is
// one "[function]error" line.
TEST_F(HttpClient, RetriesUntilSuccessOrSixAttempts) {
  struct Case {
    const char* fault;
    bool no_fail_on_error;
    int rc, attempts;
    long code;
  } cases[] = {
      {"fail 1 500", false, 0, 2, 200},  {"fail 1 reset", false, 0, 2, 200},
      {"fail 100 500", false, -1, 6, 500}, {"fail 100 reset", false, -1, 6, 0},
      {"404", false, -1, 6, 404},
      // Without fail-on-error an error status is an answer like any other.
      {"404", true, 0, 1, 404},
  };
  Child& server = start(18080);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.no_fail_on_error ? " no-fail-on-error" : ""));
    control(server, 18080, "clear");
    control(server, 18080, c.fault);
    size_t requests_before = count(server.log(), "GET /a.bin");
    test::LogCapture logs;
    kavo_curl_class_t req;
    set_url(&req, "http://127.0.0.1:18080/a.bin");
    std::string body;
    req.attr_aux.func_write = to_string;
    req.attr_aux.ptr_write = &body;
    req.attr_aux.no_fail_on_error = c.no_fail_on_error;
    EXPECT_EQ(kavo_curl_get_request(&req), c.rc);
    EXPECT_EQ(http::last_attempts(), c.attempts);
    EXPECT_EQ(req.http_code, c.code);
    EXPECT_EQ(logs.count("[kavo_curl_get_request]"), size_t(c.rc == 0 ? c.attempts - 1 : c.attempts)) << logs.text();
    EXPECT_TRUE(test::wait_for(
        [&] { return server.log(); },
        [&](const std::string& s) { return count(s, "GET /a.bin") == requests_before + size_t(c.attempts); }));
    if (c.rc == 0 && c.code == 200) {
      EXPECT_TRUE(body == file_);
    }
  }
}

// A transfer cut part-way continues from the bytes already handed on, never
// handing any twice; a server that then ignores the range ends the request.
TEST_F(HttpClient, InterruptedDownloadResumesFromWhatArrived) {
  struct Case {
    curl_off_t resume_index;
    const char* range;
    int cut;
    size_t from, to;  // expected slice of the file
    const char* second;
  } cases[] = {
      {-1, "", 1500, 0, 5000, "range=bytes=1500-"},
      {4000, "", 300, 4000, 5000, "range=bytes=4300-"},
      {-1, "100-199", 50, 100, 200, "range=bytes=150-199"},
  };
  Child& server = start(18081);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    control(server, 18081, "cut " + std::to_string(c.cut) + " 1");
    kavo_curl_class_t req;
    set_url(&req, "http://127.0.0.1:18081/a.bin");
    std::string body;
    req.attr_aux.func_write = to_string;
    req.attr_aux.ptr_write = &body;
    req.attr_aux.resume_index = c.resume_index;
    req.attr_aux.range = c.range;
    ASSERT_EQ(kavo_curl_get_request(&req), 0);
    EXPECT_EQ(http::last_attempts(), 2);
    EXPECT_EQ(req.http_code, 206);
    EXPECT_TRUE(body == file_.substr(c.from, c.to - c.from)) << body.size();
    EXPECT_TRUE(test::wait_for_text([&] { return server.log(); }, std::string(c.second) + " -> 206"));
  }

  control(server, 18081, "ranges off");
  control(server, 18081, "cut 1500 1");
  test::LogCapture logs;
  kavo_curl_class_t req;
  set_url(&req, "http://127.0.0.1:18081/a.bin");
  std::string body;
  req.attr_aux.func_write = to_string;
  req.attr_aux.ptr_write = &body;
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 2);
  EXPECT_TRUE(body == file_.substr(0, 1500)) << body.size();
  EXPECT_TRUE(logs.contains("ignored the range")) << logs.text();

  // Headers only, as a download's first look at the server.
  std::string headers;
  kavo_curl_object_deinit(&req);
  set_url(&req, "http://127.0.0.1:18081/a.bin");
  req.attr_aux.head_only = true;
  req.header_get.func_header = to_string;
  req.header_get.ptr_header = &headers;
  EXPECT_EQ(kavo_curl_get_request(&req), 0);
  EXPECT_NE(headers.find("Content-Length: 5000"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Accept-Ranges: none"), std::string::npos) << headers;
}

// Bodies collected in memory and downloads handed to a callback are capped;
// a body over its cap is refused at once, not asked for again.
TEST_F(HttpClient, BodiesOverTheirCapAreRefused) {
  Child& server = start(18082);
  platform::config_set("http_body_max", "1000");
  kavo_curl_class_t req;
  set_url(&req, "http://127.0.0.1:18082/small.txt");
  auto small = kavo_curl_data_get(&req);
  ASSERT_TRUE(small);
  EXPECT_EQ(std::string(small.get()), std::string(500, 'x'));

  test::LogCapture logs;
  set_url(&req, "http://127.0.0.1:18082/a.bin");
  EXPECT_FALSE(kavo_curl_data_get(&req));
  EXPECT_EQ(http::last_attempts(), 1);
  EXPECT_TRUE(logs.contains("over the cap of 1000 bytes")) << logs.text();
  // A caller's own cap on a collected body cannot lift the configured one.
  req.attr_aux.max_bytes = 1 << 20;
  EXPECT_FALSE(http::data_get(req));

  // A download into a callback, capped by its caller.
  std::string body;
  kavo_curl_object_deinit(&req);
  set_url(&req, "http://127.0.0.1:18082/a.bin");
  req.attr_aux.func_write = to_string;
  req.attr_aux.ptr_write = &body;
  req.attr_aux.max_bytes = 2000;
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 1);
  EXPECT_LE(body.size(), 2000u);
  // And by the configured default when its caller sets none.
  platform::config_set("http_download_max", "4999");
  req.attr_aux.max_bytes = -1;
  body.clear();
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_LE(body.size(), 4999u);
  EXPECT_TRUE(test::wait_for([&] { return server.log(); },
                             [](const std::string& s) { return count(s, "GET /a.bin") == 4; }));
  // A caller that stops the transfer itself is not asked again.
  platform::config_set("http_download_max", "268435456");
  req.attr_aux.func_write = [](char*, size_t, size_t, void*) -> size_t { return 0; };
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 1);
  EXPECT_TRUE(logs.contains("stopped by its caller")) << logs.text();
}

// A server that stops sending mid-body cannot hold a request whose caller set
// no time-out: the configured default ends the attempt, the next resumes.
TEST_F(HttpClient, StalledServerIsBoundByTheDefaultTimeOut) {
  Child& server = start(18083);
  platform::config_set("http_timeout_s", "1");
  control(server, 18083, "stall 1000 1");
  // In a child, so an unbounded request shows as hung rather than holding the test.
  auto r = test::run_in_child(
      [&] {
        kavo_curl_class_t req;
        set_url(&req, "http://127.0.0.1:18083/a.bin");
        auto body = http::data_get(req);
        _exit(body && *body == file_ && http::last_attempts() == 2 ? 0 : 1);
      },
      5s);
  EXPECT_EQ(r.describe(), "exit 0") << r.output;
  EXPECT_NE(r.output.find("[kavo_curl_data_get]Operation timed out"), std::string::npos) << r.output;
}

// Peers and host names are verified unless the endpoint configuration says
// otherwise, and then every request says so in the log.
TEST_F(HttpClient, TlsIsVerifiedUnlessTheConfigurationTurnsItOff) {
  auto make_cert = [&](const std::string& name, const std::string& san) {
    int status = 0;
    std::string out = test::run_capture(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kavo-test"
        " -addext subjectAltName=" + san + " -keyout " + root_.path("/" + name + ".key") + " -out " +
            root_.path("/" + name + ".pem") + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
  };
  make_cert("good", "IP:127.0.0.1");
  make_cert("other", "DNS:other.example");
  start(18443, "--tls-cert " + root_.path("/good.pem") + " --tls-key " + root_.path("/good.key"));
  start(18444, "--tls-cert " + root_.path("/other.pem") + " --tls-key " + root_.path("/other.key"));
  struct Case {
    const char* what;
    int port;
    const char* ca;  // "" for the system's
    bool ask_no_verify;
    const char* verify_cfg;
    int rc;
  } cases[] = {
      {"self-signed, system CAs", 18443, "", false, "1", -1},
      {"self-signed, trusted", 18443, "good", false, "1", 0},
      {"trusted, wrong host name", 18444, "other", false, "1", -1},
      {"a request cannot turn it off", 18443, "", true, "1", -1},
      {"off by configuration", 18443, "", false, "0", 0},
      {"off by configuration, wrong host name", 18444, "", false, "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::config_set("http_tls_verify", c.verify_cfg);
    test::LogCapture logs;
    kavo_curl_class_t req;
    set_url(&req, "https://127.0.0.1:" + std::to_string(c.port) + "/small.txt");
    if (*c.ca) req.ssl_config.ca_path = root_.path(std::string("/") + c.ca + ".pem");
    req.ssl_config.verify = !c.ask_no_verify;
    auto body = http::data_get(req);
    EXPECT_EQ(body.has_value(), c.rc == 0);
    if (body) {
      EXPECT_EQ(*body, std::string(500, 'x'));
    }
    bool off = std::string(c.verify_cfg) == "0";
    EXPECT_EQ(logs.count("TLS peer and host verification is OFF"), off ? 1u : 0u) << logs.text();
    EXPECT_EQ(logs.contains("asks for no TLS verification: refused"), c.ask_no_verify) << logs.text();
  }
}

TEST_F(HttpClient, PostsMultipartFormsAndPlainBodies) {
  Child& server = start(18084);
  kavo_curl_class_t req;
  set_url(&req, "http://127.0.0.1:18084/api/host/file/hostUpload");
  req.headers = {"thirdId: 979972"};
  req.post_config.form = {{"data", "encrypted-body", "", ""}, {"file", "", root_.path("/files/a.bin"), ""}};
  auto answer = http::data_post(req);
  ASSERT_TRUE(answer);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(answer->c_str()), cJSON_Delete);
  ASSERT_TRUE(j) << *answer;
  cJSON* parts = cJSON_GetObjectItem(j.get(), "parts");
  ASSERT_EQ(cJSON_GetArraySize(parts), 2) << *answer;
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 0), "data")->valuestring, "encrypted-body");
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(parts, 1), "filename")->valuestring, "a.bin");
  EXPECT_TRUE(root_.read("/uploads/a.bin") == file_);

  kavo_curl_object_deinit(&req);
  set_url(&req, "http://127.0.0.1:18084/api/host/file/hostDownload");
  req.headers = {"Content-Type: text/plain"};
  req.post_config.upload_data = "cipher text";
  answer = http::data_post(req);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("content_type":"text/plain","size":11,"body":"cipher text")"), std::string::npos)
      << *answer;

  // A size beyond the data given would read past it: refused before sending.
  req.post_config.upload_size = 100;
  EXPECT_EQ(kavo_curl_post_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 0);
  req.post_config.upload_size = -1;
  set_url(&req, "http://127.0.0.1:18084/sentinel");
  EXPECT_EQ(kavo_curl_post_request(&req), 0);
  ASSERT_TRUE(test::wait_for_text([&] { return server.log(); }, "POST /sentinel"));
  EXPECT_EQ(count(server.log(), "POST "), 3u);
}

// Only http and https: a URL from outside must not read local files.
TEST_F(HttpClient, RefusesOtherSchemesAndUnterminatedUrls) {
  test::LogCapture logs;
  std::string body;
  kavo_curl_class_t req;
  req.url_ptr = "file:///etc/passwd";
  req.attr_aux.func_write = to_string;
  req.attr_aux.ptr_write = &body;
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 1);
  EXPECT_EQ(body, "");

  kavo_curl_object_deinit(&req);
  memset(req.url, 'a', sizeof req.url);
  EXPECT_EQ(kavo_curl_get_request(&req), -1);
  EXPECT_EQ(http::last_attempts(), 0);
  EXPECT_TRUE(logs.contains("<KAVO_ERR_INVALID_ARG>")) << logs.text();
}

}  // namespace
