// One request through the request task (envelope check, sender lookup,
// decrypt, dispatch, encrypt, envelope, send) against the bare work of one
// request: Base64 + AES decrypt, JSON parse, JSON print, AES encrypt + Base64,
// and one sendto of the reply to the same peer, as the task does.
// Prints the ratio at the end. Run it through tests/ns-run (it opens sockets).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cloud/request_task.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/links.h"
#include "model/registry.h"
#include "platform/runner.h"
#include "ratio_reporter.h"

using namespace kavo;

namespace {

const char* kKey = "DevKey0123456789";
const char* kDev = "0123456789ab";
const std::string kBody = R"({"t":"hb","RSSI":-51})";

std::string g_packet;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log::set_sink([](std::string_view) {});
  static platform::RecordingRunner runner;
  runner.on("HWaddr", "02:42:AC:11:00:02\n");
  platform::set_runner(&runner);
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  product_set_mac_str("a1b2c3d4e5f6");
  registry::reset();
  kavo_subdev_list_t dev;
  snprintf(dev.mac, sizeof dev.mac, "%s", kDev);
  snprintf(dev.mid, sizeof dev.mid, "%s", "820101");
  snprintf(dev.key, sizeof dev.key, "%s", kKey);
  dev.dev_type = DEV_TYPE_UDP;
  product_add_subdev_to_host(&dev);
  links::set_ports({25000, 25001, 21813, 25002});
  socket_connect_start(nullptr, 0);
  g_packet = std::string(R"({"t":"pack","i":0,"cid":")") + kDev + R"(","tcid":"","msgId":5,"pack":")" +
             *codec::packet_encrypt(kKey, kBody) + "\"}";
}

void BM_RequestTask(benchmark::State& st) {
  setup();
  request_type_t req;
  req.sockinfo.type = SOCKET_CONNECT_TYPE_UDP;
  req.sockinfo.ip_addr.sin_family = AF_INET;
  req.sockinfo.ip_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : st) {
    req.data = g_packet;
    request::handle_one(req);
  }
}

void BM_BareRequestWork(benchmark::State& st) {
  setup();
  std::string pack = *codec::packet_encrypt(kKey, kBody);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(25002);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : st) {
    auto plain = codec::packet_decrypt(kKey, pack);
    JsonPtr j(cJSON_Parse(plain->c_str()));
    std::string reply = json_print(j.get(), false);
    auto out = codec::packet_encrypt(kKey, reply);
    sendto(fd, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    benchmark::DoNotOptimize(out);
  }
  close(fd);
}

BENCHMARK(BM_RequestTask);
BENCHMARK(BM_BareRequestWork);

}  // namespace

int main(int argc, char** argv) {
  return kavo::bench::run_with_ratios(
      argc, argv, {{"request task / bare request work", "BM_RequestTask", "BM_BareRequestWork"}});
}
