#pragma once
// Socket helpers shared by the LAN links, the cloud lookup and the simulators.
// Results: a descriptor or a count, -1 on a failed call, -2 on a bad argument.
#include <cstddef>

int kavo_socket_tcp_server_create(int port, int backlog);
int kavo_socket_tcp_client_create(const char* host, int port);
int kavo_socket_udp_server_create(int port);
int kavo_socket_udp_broadcast_create(void);
int kavo_socket_send(int fd, const void* data, size_t size);
int kavo_socket_recv(int fd, void* buf, size_t size);
int kavo_socket_close(int fd);
int kavo_socket_timeout(int fd, int send_ms, int recv_ms);
int kavo_socket_keepalive(int fd, int idle, int interval, int count);
int kavo_socket_isreadable(int fd, int timeout_ms);
int kavo_socket_fflush(int fd);
int kavo_tcp_socket_isclosed(int select_result, int recv_result);
