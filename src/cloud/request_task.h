#pragma once
// The request queue and the one task that takes requests from every link,
// unwraps and decrypts them, resolves the sender, calls the dispatcher and
// sends the encrypted reply back on the link the request came from.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/dispatcher.h"
#include "model/registry.h"

struct request_type_t {
  uint8_t key_type = AES_KEY_TYPE_NONE;
  data_type_t data_type = DATA_TYPE_NEED_PARSE;
  uint32_t msgId = 0;
  char tcid[17] = {};
  char cid[17] = {};
  uint32_t size = 0;
  std::string data;
  dev_socket_t sockinfo{};
  std::string ctx_mac;  // cloud requests: the sub-device the topic names
  subdev_ref ctx_dev;   // internal and LAN requests: the record concerned
};

int kavo_request_queue_send(const request_type_t* req);
int kavo_request_queue_recv(request_type_t* req);
int kavo_send_packet(const char* word, connect_type_t linkType, subdev_ref ctx);
int device_handle_create(void);
void hb_timeout_timer_cb(void* ctx);
namespace kavo::request {
// The heartbeat check at the given clock tick; the number of devices whose
// online state changed.
int hb_timeout_check(long now);
}  // namespace kavo::request

namespace kavo::request {

// Handles one request as the task does (tests drive it without the thread).
void handle_one(request_type_t& req);
// Queue capacity in bytes (163840 on the board); full means a producer fails at once.
void set_queue_capacity(size_t bytes);
size_t queued(void);
// Waits at most timeout_ms for a request; false when none came.
bool recv_for(request_type_t* req, int timeout_ms);
// The scene-tag function: "extras" for a cloud reply, or "" for none.
void set_scene_tag(std::function<std::string(const std::string& response)> fn);
// The event-loop handler device_handle_create starts the loop with.
void set_event_handler(int (*handler)(uint32_t event, void* ctx));
bool event_handler_set();
bool scene_tag_set();
// Empties the queue and forgets the task (tests).
void reset();

}  // namespace kavo::request
