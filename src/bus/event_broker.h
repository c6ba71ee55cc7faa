#pragma once
// Client of the hub's Unix-socket event broker: one publishing thread, and
// subscriptions and selects that run on their caller's thread.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/msg_list.h"

using event_cb_t = std::function<void(const char* data, size_t len)>;

int uds_client_build(const char* path);
ssize_t uds_send(int fd, const void* data, size_t dlen);
ssize_t uds_read(int fd, void* dst, size_t dstsize);
int is_uds_closed(int sel_ret, ssize_t read_ret);
int event_publish(const char* sendmessage, size_t dlen);
int event_subscribe(const char* type, const char* topic, event_cb_t cb, std::atomic<uint8_t>* f_exit);
std::optional<std::string> event_select(const char* type, const char* topic, size_t* dlen);
int server_event_brocker(void);

namespace kavo::bus {

constexpr size_t kUdsChunk = 5120;
constexpr int kClosedThreshold = 10;

// The broker's stream has no framing: a read shorter than a chunk is a whole
// message, while a read that fills a chunk starts a long one, which gathers
// every read after it until a wait brings nothing.
class StreamAssembler {
 public:
  // One read of n bytes, or n <= 0 when the wait ended without data; the
  // message this completes, if any.
  std::optional<std::string> feed(const char* data, ssize_t n);

 private:
  std::vector<std::string> chunks_;
  size_t total_ = 0;
};

std::string broker_path();  // mapped path of the broker socket
queue_msg_list& publish_list();
// Starts the publishing thread on demand (tests); server_event_brocker does
// this once at start-up.
int event_brocker_init();
// The publishing thread alone, over whatever publish_list() holds (tests).
int start_publish_thread();
// Asks every running publishing thread to end within about 100 ms (tests).
void stop_publish_threads();
int running_publish_threads();

}  // namespace kavo::bus
