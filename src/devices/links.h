#pragma once
// LAN links of the sub-devices and the mini-app: UDP 5000 (requests in,
// replies to the mini-app out), UDP 5001 (replies to LAN devices and
// broadcasts), the TCP server on 1813 with its link table, and the writer
// that picks the channel of a reply by its link type.
#include <netinet/in.h>
#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "model/registry.h"
#include "platform/sockets.h"

typedef struct subdev_tcp_link {
  int fd = -1;
  struct sockaddr_in ip_addr {};
  char data_buffer[5120] = {};
  int recv_dlen = 0;
  std::string subdev_mac;       // the device on this link, once known
  std::string unsent;           // reply bytes the peer has not taken yet
  bool stuck = false;           // the peer stopped taking replies or the link failed: drop it
  int64_t paced_until_ms = 0;   // request pacing: when the link's budget is next free
} subdev_tcp_link_t;

typedef struct {
  int list_size = 0;
  std::list<std::unique_ptr<subdev_tcp_link_t>> links;
  int max_fd = -1;
  std::mutex sem;
} subdev_tcp_link_list_t;

// One request read from a link.
struct link_request_t {
  std::string data;
  dev_socket_t sock{};
};

int socket_connect_start(const char* host, int port);
void socket_connect_stop(void);
int kavo_socket_handle(void);
int socket_connect_read(link_request_t* req);
int socket_connect_write(dev_socket_t* sock, const char* data, size_t size, const char* mac);
int kavo_subdev_tcp_server_init(void);

subdev_tcp_link_list_t* kavo_subdev_tcp_link_list_init(void);
std::unique_ptr<subdev_tcp_link_t> kavo_subdev_tcp_link_create(subdev_tcp_link_list_t* list, int fd,
                                                               const struct sockaddr_in* addr);
int kavo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, std::unique_ptr<subdev_tcp_link_t> link);
int kavo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd);
subdev_tcp_link_t* kavo_subdev_tcp_link_get(subdev_tcp_link_list_t* list, int fd);
int kavo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list);
int kavo_subdev_tcp_link_ipaddr_update(subdev_tcp_link_t* link);
int kavo_subdev_tcp_link_dev_bind(subdev_tcp_link_list_t* list, int fd, const char* mac);
// Leaves out descriptors at or above FD_SETSIZE; the receive thread polls instead.
int kavo_subdev_tcp_fd_readset_all(subdev_tcp_link_list_t* list, fd_set* set);
int kavo_subdev_tcp_data_buffer_handle(subdev_tcp_link_t* link, const char* data, int len);


namespace kavo::links {

// Accepted TCP links at most; further connections are closed at once. Each
// link costs its 5 KiB reassembly buffer, up to kTcpLinkUnsentMax of unsent
// replies and the kernel's socket buffers.
inline constexpr int kTcpLinksMax = 128;
// Unsent reply bytes a link may hold before its peer counts as stuck (one
// reply is always taken while nothing is waiting).
inline constexpr size_t kTcpLinkUnsentMax = 16 * 1024;
// Requests the intake reads per pass (the pass is paced at 50 ms).
inline constexpr int kIntakeBurst = 64;
// Requests one TCP link may queue: this many a second, in bursts of up to
// kTcpLinkRequestBurst. Beyond that the link is not read for a while, so a
// flooding peer waits in its own socket instead of crowding the other devices
// out of the shared request queue.
inline constexpr int kTcpLinkRequestRate = 50;
inline constexpr int kTcpLinkRequestBurst = 100;
// Kernel send buffer of a link: replies are small, and an unread peer should
// not hold megabytes of them.
inline constexpr int kTcpLinkSendBuffer = 16 * 1024;

// Where complete requests go (the request queue), registered at start-up.
using Sink = std::function<int(link_request_t&& req)>;
void set_request_sink(Sink sink);

// The channels that live in other layers.
struct Writers {
  std::function<int(const char* topic, const char* data, size_t size, int retain)> mqtt;  // cloud
  std::function<int(const char* topic, const char* data, size_t size)> uds;              // local bus, under the reply topic
  std::function<int(const char* data, size_t size)> ble;                                  // provisioning link
};
void set_writers(Writers w);
Writers writers();
bool request_sink_set();

subdev_tcp_link_list_t& tcp_links();
// Ports (5000, 5001, 1813 in the field).
struct Ports {
  int udp_recv = 5000, udp_send = 5001, tcp_server = 1813;
  int peer = 5001;  // where LAN devices and broadcasts are addressed
};
void set_ports(Ports p);

}  // namespace kavo::links
