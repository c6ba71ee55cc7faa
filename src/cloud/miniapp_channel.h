#pragma once
// The mini-app's TCP channel (port 13140): a plug-in package upload
// ("SoUpdate"), scenes too large for one UDP packet ("sceneSinglepushLen")
// and the mini-app's configuration status ("configStatus"). One thread per
// connection; every name taken from a request stays inside its directory.
#include <cstddef>
#include <stop_token>
#include <string_view>

// Starts the server thread once; later calls do nothing. 0, or -1 when the
// thread cannot start.
int miniApp_file_tcp_thread_create(void);

namespace kavo::miniapp_channel {

constexpr int kPort = 13140;
constexpr int kBacklog = 20;
constexpr size_t kReadChunk = 1024;
constexpr const char* kSoDir = "/data/larovan/data/so_file";
constexpr const char* kSoName = "70502.tar.gz";  // the only package taken
constexpr const char* kConfigDir = "/data/larovan/data/";
// Bounds on what a peer may make the hub hold or write.
constexpr long long kMaxSoBytes = 64ll << 20;
constexpr size_t kMaxSceneBytes = 256 << 10;
constexpr size_t kMaxJsonLine = 64 << 10;
constexpr size_t kMaxOrderId = 64;
constexpr int kMaxConnections = 8;
constexpr int kSendTries = 20;

struct Options {
  int port = kPort;
  int wait_ms = 10000;      // one select time-out
  int idle_waits = 30;      // time-outs in a row before an idle link is closed
  int open_retry_ms = 1000; // between attempts to open the package file
  int result_step_ms = 500; // scene result polling step
  int result_steps = 20;
};
void set_options(const Options& o);
Options options();

// A name made from request data: one plain component of [A-Za-z0-9._-],
// not starting with '.', without "..", at most max characters.
bool name_ok(std::string_view name, size_t max);

// Serves one accepted connection until the peer closes or misbehaves, then
// closes fd.
void serve(int fd, std::stop_token stop = {});
// Connections being served now.
int connections();

}  // namespace kavo::miniapp_channel
