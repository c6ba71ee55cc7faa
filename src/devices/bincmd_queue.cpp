// The resend queue of LAN devices: per device a list of commands, the oldest
// of which is sent up to three times, a resend period apart, until the device
// answers or it times out. One handler thread owns the sending; it sleeps
// until a command is queued or the earliest device falls due, so an idle
// queue costs nothing. Callers on any thread queue and answer under the lock;
// the handler never holds it while it posts, publishes or calls back.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "bus/publish.h"
#include "core/events.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_internal.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::command {
namespace {

constexpr int kSends = 3;
constexpr size_t kQueuedMax = 10;

struct Command {
  std::string text;
  bincmd_res_t res = FLAG_RES_IDLE;
  uint64_t id = 0;
};

struct DeviceNode {
  std::string mac;
  int64_t due_ms = 0;  // monotonic time of the device's next turn
  int retry_count = kSends;
  std::deque<Command> cmds;  // the front one is being sent
};

struct Queue {
  std::mutex mu;
  std::condition_variable_any cv;
  bool work = false;  // something was queued since the handler last looked
  uint64_t next_id = 1;
  std::list<DeviceNode> nodes;
  std::unordered_map<std::string, std::list<DeviceNode>::iterator> index;
  detail::Service handler;
};

Queue& Q() {
  static platform::Immortal<Queue> q;
  return q.get();
}

DeviceNode* find_locked(Queue& q, const std::string& mac) {
  auto it = q.index.find(mac);
  return it == q.index.end() ? nullptr : &*it->second;
}

void erase_locked(Queue& q, const std::string& mac) {
  auto it = q.index.find(mac);
  if (it == q.index.end()) return;
  q.nodes.erase(it->second);
  q.index.erase(it);
}

// The next command becomes current and gets its sends afresh.
void remove_current(DeviceNode& n) {
  n.cmds.pop_front();
  n.retry_count = kSends;
  n.due_ms = 0;
}

int insert(const char* mac, std::string cmd) {
  auto& q = Q();
  std::lock_guard lk(q.mu);
  DeviceNode* n = find_locked(q, mac);
  if (!n) {
    // Nodes of devices with nothing queued hold no state: past one per
    // registry slot they go, so devices that came and went leave nothing.
    if (q.nodes.size() >= KAVO_SUBDEV_SLOTS)
      for (auto it = q.nodes.begin(); it != q.nodes.end();) {
        auto next = std::next(it);
        if (it->cmds.empty()) erase_locked(q, it->mac);
        it = next;
      }
    KAVO_LOGI("insert cmd node in %s,it has 0 node now \n", mac);
    q.nodes.push_back(DeviceNode{});
    auto it = std::prev(q.nodes.end());
    it->mac = mac;
    q.index.emplace(mac, it);
    n = &*it;
  }
  if (n->cmds.empty()) {
    n->retry_count = kSends;
    n->due_ms = 0;
  }
  n->cmds.push_back(Command{std::move(cmd), FLAG_RES_IDLE, q.next_id++});
  // The device's turn drops the oldest beyond ten; a burst between two turns
  // is held to that bound as it arrives. A command with a result waiting for
  // its end step is kept.
  while (n->cmds.size() > kQueuedMax + 1) {
    auto victim = std::find_if(n->cmds.begin(), n->cmds.end(), [](const Command& c) { return c.res == FLAG_RES_IDLE; });
    if (victim == n->cmds.end()) break;
    if (victim == n->cmds.begin()) {
      remove_current(*n);
    } else {
      n->cmds.erase(victim);
    }
    KAVO_LOGI("%s device send bincmd is %s\n", mac, n->cmds.front().text.c_str());
  }
  q.work = true;
  q.cv.notify_all();
  return 0;
}

// Stores the command as the device's binCmd and asks the event loop to send
// it. False when the device is no longer registered.
bool send(const std::string& mac, const std::string& cmd) {
  const int n = int(cmd.size());
  bool ok = registry::update(mac.c_str(), [&](kavo_subdev_list_t& d) {
    if (!d.binCmd.allocated()) d.binCmd_size = d.binParam_size > 0 ? 4 * d.binParam_size : 1024;
    if (d.binCmd_size <= n) {
      KAVO_LOGI("dev_list->binCmd_size %d less than cmd length %d ,expand to %d\n", d.binCmd_size, n, n + 256);
      d.binCmd_size = n + 256;
    }
    d.binCmd = cmd;
  });
  subdev_ref rec = ok ? registry::get(mac.c_str()) : nullptr;
  if (!rec) return false;
  if (rec->binCmd.str() != cmd) {
    // Changed again in between: the event carries this command.
    auto c = std::make_shared<kavo_subdev_list_t>(*rec);
    c->binCmd = cmd;
    rec = c;
  }
  event_post(KAVO_EVENT_BIN_CMD, event_context(rec));
  return true;
}

struct Step {
  bool end;  // end-of-command step, else a send
  std::string cmd;
  bincmd_res_t res;
  uint64_t timed_out = 0;  // the command to remove once its end step has run
};

// One turn of a device that is due: answered and ignored commands are
// settled, then the current one is sent or given up.
void turn(const std::string& mac) {
  auto& q = Q();
  subdev_ref rec = registry::get(mac.c_str());
  std::vector<Step> steps;
  {
    std::lock_guard lk(q.mu);
    DeviceNode* n = find_locked(q, mac);
    const int64_t now = platform::mono_ms();
    if (!n || n->cmds.empty() || n->due_ms > now) return;
    if (!rec) {
      KAVO_LOGW("%s haven't this device,clear the retry list node:%p\n", mac.c_str(), static_cast<void*>(n));
      erase_locked(q, mac);
      return;
    }
    while (!n->cmds.empty() && n->cmds.front().res != FLAG_RES_IDLE) {
      Command& c = n->cmds.front();
      if (c.res == FLAG_RES_IGNORE) {
        KAVO_LOGI("this node is ignore.....\n");
      } else if (c.res == FLAG_RES_TIMEOUT) {
        // Settled already; only its removal was left.
      } else {
        KAVO_LOGI("delete at response\n");
        steps.push_back({true, std::move(c.text), c.res});
      }
      remove_current(*n);
    }
    if (!n->cmds.empty()) {
      while (n->cmds.size() > kQueuedMax) {
        remove_current(*n);
        KAVO_LOGI("%s device send bincmd is %s\n", mac.c_str(), n->cmds.front().text.c_str());
      }
      const std::string& cur = n->cmds.front().text;
      if (n->retry_count > 0) steps.push_back({false, cur, FLAG_RES_IDLE});
      if (--n->retry_count < 0) {
        // It stays current until its end step has run, so that what the step
        // queues waits its turn behind it, as on a device that answered late.
        KAVO_LOGI("timeout ,delete at retry done\n");
        Command& c = n->cmds.front();
        c.res = FLAG_RES_TIMEOUT;
        steps.push_back({true, c.text, FLAG_RES_TIMEOUT, c.id});
        n->retry_count = kSends;
      }
      n->due_ms = now + timing().resend_ms;
    }
  }
  bool gone = false;
  for (auto& s : steps) {
    if (s.end) {
      if (kavo_udp_respone_handle(rec.get(), s.cmd.c_str(), s.res) == 1) gone = !registry::get(mac.c_str());
      if (s.timed_out) {
        std::lock_guard lk(q.mu);
        DeviceNode* n = find_locked(q, mac);
        if (n && !n->cmds.empty() && n->cmds.front().id == s.timed_out) n->cmds.pop_front();
      }
    } else if (!send(mac, s.cmd)) {
      gone = true;
    }
    if (gone) break;
  }
  if (gone) {
    std::lock_guard lk(q.mu);
    if (DeviceNode* n = find_locked(q, mac)) {
      KAVO_LOGW("%s haven't this device,clear the retry list node:%p\n", mac.c_str(), static_cast<void*>(n));
      erase_locked(q, mac);
    }
  }
}

void handler(std::stop_token stop) {
  auto& q = Q();
  std::unique_lock lk(q.mu);
  while (!stop.stop_requested()) {
    q.work = false;
    const int64_t now = platform::mono_ms();
    int64_t next = INT64_MAX;
    std::vector<std::string> due;
    for (auto& n : q.nodes) {
      if (n.cmds.empty()) continue;
      if (n.due_ms <= now)
        due.push_back(n.mac);
      else
        next = std::min(next, n.due_ms);
    }
    if (due.empty()) {
      auto woken = [&] { return q.work; };
      if (next == INT64_MAX)
        q.cv.wait(lk, stop, woken);
      else
        q.cv.wait_for(lk, stop, std::chrono::milliseconds(next - now), woken);
      continue;
    }
    lk.unlock();
    for (auto& mac : due) turn(mac);
    lk.lock();
  }
}

}  // namespace

int queued_commands(const char* mac) {
  if (!mac) return 0;
  auto& q = Q();
  std::lock_guard lk(q.mu);
  DeviceNode* n = find_locked(q, mac);
  return n ? int(n->cmds.size()) : 0;
}

namespace detail {

void reset_queue() {
  auto& q = Q();
  q.handler.stop();
  std::lock_guard lk(q.mu);
  q.nodes.clear();
  q.index.clear();
  q.work = false;
}

}  // namespace detail
}  // namespace kavo::command

using namespace kavo::command;

int subdev_udp_bincmd_ctrl(const kavo_subdev_list_t* dev, const char* bincmd) {
  if (!dev) {
    KAVO_LOGW("subdev is null\n");
    return -1;
  }
  if (!bincmd) {
    KAVO_LOGW("bincmd is null\n");
    return -1;
  }
  return insert(dev->mac, bincmd);
}

int subdev_udp_bincmd_clean(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  auto& q = Q();
  std::lock_guard lk(q.mu);
  if (DeviceNode* n = find_locked(q, dev->mac))
    for (auto& c : n->cmds) c.res = FLAG_RES_IGNORE;
  return 0;
}

namespace {

std::string builtin(const char* t, const std::function<void(cJSON*)>& fill) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", t);
  fill(j.get());
  return json_print(j.get(), false);
}

}  // namespace

int subdev_udp_reset_command_send(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  subdev_udp_bincmd_clean(dev);
  std::string cmd = builtin("reset", [dev](cJSON* j) {
    cJSON_AddStringToObject(j, "mac", dev->mac);
    cJSON_AddNumberToObject(j, "timestamp", double(platform::wall_now()));
  });
  int rc = subdev_udp_bincmd_ctrl(dev, cmd.c_str());
  pub_binReques_event(dev, cmd.c_str(), int(cmd.size()));
  return rc;
}

int subdev_udp_scan_command_send(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  return subdev_udp_bincmd_ctrl(dev, builtin("scan", [](cJSON* j) { cJSON_AddNumberToObject(j, "allRange", 1); }).c_str());
}

int subdev_udp_statusCheck_send(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  std::string cmd = builtin("statusCheck", [](cJSON* j) {
    cJSON_AddStringToObject(j, "timestamp", std::to_string(long(platform::wall_now())).c_str());
  });
  return subdev_udp_bincmd_ctrl(dev, cmd.c_str());
}

int bincmd_res_handle(const char* mac, bincmd_res_t res) {
  if (!mac) return -1;
  auto& q = Q();
  std::lock_guard lk(q.mu);
  DeviceNode* n = find_locked(q, mac);
  if (!n || n->cmds.empty() || n->cmds.front().res == FLAG_RES_TIMEOUT) return -1;
  n->cmds.front().res = res;
  return 0;
}

int bincmd_retry_thread(void) {
  auto& q = Q();
  if (q.handler.running()) return 0;
  if (!q.handler.start("bincmd_retry_handler", detail::kServiceStack, handler)) {
    KAVO_LOGW("create %s thread failed!!!\n\n", "bincmd_retry_handler");
    return -1;
  }
  return 0;
}

int kavo_udp_respone_handle(const kavo_subdev_list_t* dev, const char* command, bincmd_res_t res) {
  if (!dev || !command) return -1;
  JsonPtr j(cJSON_Parse(command));
  if (!cJSON_IsObject(j.get())) return 0;  // a device frame: nothing follows it
  if (cJSON_GetObjectItemCaseSensitive(j.get(), "reqId")) {
    // The scene answer reads the request id from the record's command.
    kavo_subdev_list_t rec = *dev;
    rec.binCmd = command;
    event_scene_rsp_publish(&rec, res != FLAG_RES_SUCCESS);
  }
  const char* t = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j.get(), "t"));
  if (!t) return 0;
  if (!strcmp(t, "reset") && res == FLAG_RES_SUCCESS) {
    std::string mac = dev->mac;
    product_delete_subdev_form_host(mac.c_str());
    event_post(KAVO_EVENT_DEVINFO_HTTP_CLEAR, event_context(mac));
    return 1;
  }
  if (!strcmp(t, "statusCheck") && res == FLAG_RES_TIMEOUT) subdev_udp_scan_command_send(dev);
  return 0;
}
