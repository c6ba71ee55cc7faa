// The status push through Redis: the connection, the scan script, the
// predicted-status queue with its push thread, the scene-touch worker and the
// room reload.
#include "bus/redis_push.h"

#include <hiredis/hiredis.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus/local_mqtt.h"
#include "core/codec.h"
#include "core/events.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/packet_key.h"
#include "core/startup.h"
#include "core/util.h"
#include "model/registry.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/immortal.h"
#include "platform/paths.h"
#include "platform/thread.h"

using namespace kavo;
using SteadyClock = std::chrono::steady_clock;

namespace {

const char* kScriptPath = "/data/larovan/host.lua";
// The script is the scene service's; a file beyond this is not it.
constexpr long kScriptMax = 64 * 1024;
// One page of stored objects; the scene service writes small ones.
constexpr size_t kPageMax = 1024 * 1024;
// A cursor that never comes back to 0 would hold the worker for ever.
constexpr int kScanStepsMax = 10000;
// Distinct scenes touched while Redis is away.
constexpr size_t kTouchesMax = 256;
constexpr size_t kStackBytes = 256 * 1024;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

Reply command(redisContext* c, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  void* r = redisvCommand(c, fmt, ap);
  va_end(ap);
  return Reply(static_cast<redisReply*>(r));
}

timeval tv_of(int64_t ms) { return timeval{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)}; }

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A prediction waiting for its time.
struct Node {
  std::string mac;
  SteadyClock::time_point due;
  JsonPtr opt, p;
};

// A touch waiting for its scan.
struct Touch {
  uint64_t seq;
  uint32_t scene_id;
  SteadyClock::time_point at;
};

struct State {
  std::mutex mu;
  redis_push::Timing timing;
  // Predictions, in order of their due time; at most one per light.
  std::condition_variable_any node_cv;
  std::deque<Node> nodes;
  uint64_t node_changes = 0;
  // Touches, in order of arrival; at most one per scene.
  std::condition_variable_any touch_cv;
  std::deque<Touch> touches;
  uint64_t touch_seq = 0;
  redis_push::Stats stats;
  platform::Thread pusher, scanner;
};

State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

redis_push::Timing current_timing() {
  std::lock_guard lk(S().mu);
  return S().timing;
}

bool script_usable(const std::string& path) {
  long size = files::size_of(path);
  return size > 0 && size <= kScriptMax;
}

// The scan script, read whole for each operation; empty when unusable.
std::string read_script() {
  const std::string path = kavo_path(kScriptPath);
  std::string text;
  if (!script_usable(path) || kavo_file_read(path.c_str(), &text) != 1 || text.empty()) {
    KAVO_LOGW("Couldn't open file -->%s\n", path.c_str());
    return {};
  }
  return text;
}

// How a scan ended.
enum class Scan {
  kEnd,      // the cursor came back to 0
  kStopped,  // the consumer found what it looked for
  kFailed,   // a step failed twice, or the reply was not of the script's shape
  kLost,     // the connection is gone; nothing of the scan can be trusted
};

// The next cursor from element 0 of a page: a decimal text (or an integer).
bool cursor_of(const redisReply* e, unsigned long* out) {
  if (e->type == REDIS_REPLY_INTEGER) {
    if (e->integer < 0) return false;
    *out = (unsigned long)e->integer;
    return true;
  }
  if (e->type != REDIS_REPLY_STRING && e->type != REDIS_REPLY_STATUS) return false;
  if (e->len == 0 || e->len > 20) return false;
  unsigned long v = 0;
  for (size_t i = 0; i < e->len; ++i) {
    char ch = e->str[i];
    if (ch < '0' || ch > '9') return false;
    unsigned long next = v * 10 + unsigned(ch - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  *out = v;
  return true;
}

// Runs the scan script over the keys matching pattern. Each page (a JSON
// array text) goes to consume, which returns true when it found what it
// wanted.
Scan scan(redisContext* c, const std::string& script, const char* pattern,
          const std::function<bool(std::string_view)>& consume) {
  const int64_t retry_ms = current_timing().scan_retry_ms;
  unsigned long cursor = 0;
  for (int step = 0; step < kScanStepsMax; ++step) {
    Reply r;
    bool busy = false;
    for (int attempt = 0; attempt < 2 && !r; ++attempt) {
      if (attempt) platform::sleep_ms(retry_ms);
      r = command(c, "EVAL %s 0 %lu %lu %s", script.c_str(), 0UL, cursor, pattern);
      if (!r) {
        // hiredis gives no reply only when the connection failed.
        KAVO_LOGW("Error: NULL reply\n");
        KAVO_LOGW("redis connection lost: %s\n", c->errstr);
        return Scan::kLost;
      }
      if (r->type == REDIS_REPLY_ERROR) {
        KAVO_LOGW("Error: %s\n", r->str);
        // A server still loading its data or stuck in a script answers
        // later: the touch waits for it as for a lost connection.
        busy = r->str && (!strncmp(r->str, "LOADING", 7) || !strncmp(r->str, "BUSY", 4));
        r.reset();
      }
    }
    if (!r && busy) {
      KAVO_LOGW("redis is busy, the scan waits for it\n");
      return Scan::kLost;
    }
    if (!r) return Scan::kFailed;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      KAVO_LOGW("Unexpected reply type: %d\n", r->type);
      return Scan::kFailed;
    }
    unsigned long next = 0;
    if (!cursor_of(r->element[0], &next)) {
      KAVO_LOGW("the scan cursor isn't a number (reply type %d)\n", r->element[0]->type);
      return Scan::kFailed;
    }
    const redisReply* page = r->element[1];
    if (page->type != REDIS_REPLY_STRING) {
      KAVO_LOGW("Unexpected reply type: %d\n", page->type);
    } else if (page->len > kPageMax) {
      KAVO_LOGW("a scan page of %zu bytes is too long, skipped\n", page->len);
    } else if (consume(std::string_view(page->str, page->len))) {
      return Scan::kStopped;
    }
    if (next == 0) return Scan::kEnd;
    cursor = next;
  }
  KAVO_LOGW("the scan of %s did not end after %d steps\n", pattern, kScanStepsMax);
  return Scan::kFailed;
}

JsonPtr parse_page(std::string_view text) { return JsonPtr(cJSON_ParseWithLength(text.data(), text.size())); }

const cJSON* member(const cJSON* o, const char* key) {
  return cJSON_IsObject(o) ? cJSON_GetObjectItemCaseSensitive(o, key) : nullptr;
}

// The first element of the scene's "sub_scenes" when its "FakeId" is the
// scene id.
const cJSON* sub_sceneid_judgment(const cJSON* scene, uint32_t scene_id) {
  const cJSON* subs = member(scene, "sub_scenes");
  if (!cJSON_IsArray(subs)) {
    KAVO_LOGW("json_sub_array_scenes is null\n");
    return nullptr;
  }
  const cJSON* first = cJSON_GetArrayItem(subs, 0);
  if (!cJSON_IsObject(first)) {
    KAVO_LOGW("json_sub_scenes_data is null\n");
    return nullptr;
  }
  uint32_t id = 0;
  if (!codec::json_uint32(member(first, "FakeId"), &id)) {
    KAVO_LOGW("json_fakeid is null\n");
    return nullptr;
  }
  return id == scene_id ? first : nullptr;
}

// A device id as it may name a light: 1 to 16 letters and digits.
bool light_id_ok(const char* s) {
  if (!s) return false;
  size_t n = strnlen(s, 17);
  if (n == 0 || n > 16) return false;
  for (size_t i = 0; i < n; ++i)
    if (!isalnum(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

void insert_locked(State& s, Node n) {
  for (auto it = s.nodes.begin(); it != s.nodes.end(); ++it) {
    if (it->mac == n.mac) {
      KAVO_LOGI("device %s status isreplaced\n", n.mac.c_str());
      s.nodes.erase(it);
      break;
    }
  }
  // Touches come in order, so this is the tail but for a caller's own delay.
  auto at = s.nodes.end();
  while (at != s.nodes.begin() && std::prev(at)->due > n.due) --at;
  s.nodes.insert(at, std::move(n));
  ++s.node_changes;
  KAVO_LOGI("list is %d\n", int(s.nodes.size()));
  s.node_cv.notify_all();
}

// Step 5 of a touch: one prediction per mesh light the sub-scene drives.
void predict(const cJSON* sub_scene, SteadyClock::time_point due) {
  const cJSON* items = member(sub_scene, "SceneItems");
  if (!cJSON_IsArray(items)) {
    KAVO_LOGW("json_subitem is null\n");
    return;
  }
  KAVO_LOGI("start to push virtual fastcon status\n");
  const cJSON* item;
  cJSON_ArrayForEach(item, items) {
    const cJSON* cmd = member(item, "CmdPlaintext");
    if (!cJSON_IsObject(cmd)) {
      KAVO_LOGW("json_cmd is null\n");
      continue;
    }
    const cJSON* task = member(item, "task");
    const char* sub_id = cJSON_GetStringValue(member(task, "subId"));
    if (!task) KAVO_LOGI("json_task is null\n");
    const char* target = cJSON_GetStringValue(member(cmd, "sub"));
    if (!target) target = sub_id;
    if (!target) {
      KAVO_LOGW("json_sub is null\n");
      continue;
    }
    if (!light_id_ok(target)) {
      KAVO_LOGW("the scene item's device id is illegal\n");
      continue;
    }
    auto dev = registry::get(target);
    if (!dev || dev->dev_type != DEV_TYPE_FASTCON || strcmp(dev->mid, "70711") == 0) continue;
    std::string mac = target;
    const std::string mid = dev->mid;
    if ((mid == "80401" || mid == "70721" || mid == "70726") && sub_id) {
      if (!light_id_ok(sub_id)) {
        KAVO_LOGW("the scene item's subId is illegal\n");
        continue;
      }
      KAVO_LOGI("switch [%s] change to [%s]\n", mac.c_str(), sub_id);
      mac = sub_id;
    }
    const cJSON* opt = member(cmd, "opt");
    const cJSON* p = member(cmd, "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
      KAVO_LOGW("json_clos or json_dat is null\n");
      continue;
    }
    Node n{mac, due, JsonPtr(cJSON_Duplicate(opt, 1)), JsonPtr(cJSON_Duplicate(p, 1))};
    if (!n.opt || !n.p) kavo_progress_exit("malloc failed!!!");
    if (mid == "80501") {
      for (cJSON* o = n.opt->child; o; o = o->next) {
        if (cJSON_IsString(o) && strcmp(o->valuestring, "CurPercent") == 0) {
          KAVO_LOGI("%s device [CurPercent] -> [OpenPercent]\n", mac.c_str());
          cJSON_SetValuestring(o, "OpenPercent");
        }
      }
    }
    auto& s = S();
    std::lock_guard lk(s.mu);
    insert_locked(s, std::move(n));
  }
}

// The scan worker's connection: kept between touches and opened again, with
// a growing pause, when Redis went away.
class Session {
 public:
  redisContext* get() {
    if (!ctx_) {
      ctx_.reset(connect_local_redis_service(platform::config_get("redis_host").c_str(),
                                             platform::config_get_int("redis_port")));
      if (ctx_ && lost_) {
        lost_ = false;
        std::lock_guard lk(S().mu);
        ++S().stats.reconnects;
      }
    }
    return ctx_.get();
  }
  void drop() {
    ctx_.reset();
    lost_ = true;
  }

 private:
  Context ctx_;
  bool lost_ = false;
};

// The touched scene's first sub-scene, when the page holds it (kept alive
// in *json).
const cJSON* scene_in_page(std::string_view page, uint32_t scene_id, JsonPtr* json) {
  KAVO_LOGI("scene json result: %.512s\n", std::string(page).c_str());
  *json = parse_page(page);
  if (!cJSON_IsArray(json->get())) {
    KAVO_LOGW("the scene page isn't a JSON array\n");
    return nullptr;
  }
  const cJSON* scene;
  cJSON_ArrayForEach(scene, json->get()) {
    if (const cJSON* sub = sub_sceneid_judgment(scene, scene_id)) return sub;
  }
  return nullptr;
}

enum class Outcome { kDone, kRetry };

Outcome scan_touch(Session& redis, const Touch& t) {
  std::string script = read_script();
  if (script.empty()) return Outcome::kDone;
  redisContext* c = redis.get();
  if (!c) {
    KAVO_LOGW("redis_handle is null\n");
    return Outcome::kRetry;
  }
  JsonPtr page_json;
  const cJSON* found = nullptr;
  Scan how = scan(c, script, "scene*", [&](std::string_view page) {
    found = scene_in_page(page, t.scene_id, &page_json);
    return found != nullptr;
  });
  if (how == Scan::kLost) {
    redis.drop();
    return Outcome::kRetry;
  }
  if (!found) {
    KAVO_LOGW("%d sceneId  not found\n", int(t.scene_id));
    return Outcome::kDone;
  }
  predict(found, t.at + std::chrono::milliseconds(current_timing().fake_delay_ms));
  return Outcome::kDone;
}

void scan_loop(std::stop_token stop) {
  auto& s = S();
  Session redis;
  int64_t backoff = 0;
  while (!stop.stop_requested()) {
    Touch t;
    {
      std::unique_lock lk(s.mu);
      if (!s.touch_cv.wait(lk, stop, [&] { return !s.touches.empty(); })) return;
      t = s.touches.front();
    }
    if (scan_touch(redis, t) == Outcome::kRetry) {
      // The touch stays queued (and later ones behind it) until Redis is back.
      auto tm = current_timing();
      backoff = backoff ? std::min(backoff * 2, tm.reconnect_max_ms) : tm.reconnect_min_ms;
      KAVO_LOGW("redis is unreachable, the scan is tried again in %lld ms\n", (long long)backoff);
      platform::sleep_unless_stopped(stop, backoff);
      continue;
    }
    backoff = 0;
    std::lock_guard lk(s.mu);
    // A newer touch of the same scene may have taken this one's place.
    for (auto it = s.touches.begin(); it != s.touches.end(); ++it) {
      if (it->seq == t.seq) {
        s.touches.erase(it);
        break;
      }
    }
    ++s.stats.touches_done;
  }
}

std::string fake_status_package(const Node& n, const kavo_subdev_list_t& dev, const std::string& home) {
  JsonPtr plain(cJSON_CreateObject());
  cJSON_AddItemToObject(plain.get(), "cols", cJSON_Duplicate(n.opt.get(), 1));
  cJSON_AddItemToObject(plain.get(), "dat", cJSON_Duplicate(n.p.get(), 1));
  cJSON_AddStringToObject(plain.get(), "mac", n.mac.c_str());
  cJSON_AddStringToObject(plain.get(), "mid", dev.mid);
  cJSON_AddNumberToObject(plain.get(), "r", 200);
  cJSON_AddStringToObject(plain.get(), "t", "dat");
  cJSON_AddNumberToObject(plain.get(), "fakeStatus", 1);
  const std::string text = json_print(plain.get(), false);
  auto pack = codec::packet_encrypt(product_get_home_key(), text);
  if (!pack) {
    KAVO_LOGW("aes encrypt fail,pack is %s\n", text.c_str());
    return {};
  }
  JsonPtr pkg(cJSON_CreateObject());
  cJSON_AddStringToObject(pkg.get(), "cid", home.c_str());
  cJSON_AddNumberToObject(pkg.get(), "i", 0);
  cJSON_AddNumberToObject(pkg.get(), "uid", 0);
  cJSON_AddStringToObject(pkg.get(), "pack", pack->c_str());
  cJSON_AddStringToObject(pkg.get(), "t", "pack");
  cJSON_AddStringToObject(pkg.get(), "tcid", "0");
  return json_print(pkg.get(), false);
}

void publish(const Node& n) {
  auto dev = registry::get(n.mac.c_str());
  if (!dev) {
    KAVO_LOGW("dev_list is null\n");
    return;
  }
  if (!n.opt || !n.p) {
    KAVO_LOGW("json_clos or json_dat is null\n");
    return;
  }
  const std::string home = product_get_mac_str();
  const std::string pkg = fake_status_package(n, *dev, home);
  if (pkg.empty()) return;
  const std::string topic = "/fakeStatus/" + home + "/" + n.mac;
  if (mqtt_event_publish(topic.c_str(), pkg.c_str(), int(pkg.size()), 0) != 0) return;
  std::lock_guard lk(S().mu);
  ++S().stats.published;
}

// Waits for the head's due time (or a change of the queue) instead of
// polling it.
void push_loop(std::stop_token stop) {
  auto& s = S();
  std::unique_lock lk(s.mu);
  while (!stop.stop_requested()) {
    if (s.nodes.empty()) {
      s.node_cv.wait(lk, stop, [&] { return !s.nodes.empty(); });
      continue;
    }
    const auto due = s.nodes.front().due;
    if (SteadyClock::now() < due) {
      const uint64_t seen = s.node_changes;
      s.node_cv.wait_until(lk, stop, due, [&] { return s.node_changes != seen; });
      continue;
    }
    Node n = std::move(s.nodes.front());
    s.nodes.pop_front();
    ++s.node_changes;
    const int left = int(s.nodes.size());
    lk.unlock();
    publish(n);
    KAVO_LOGI("fasle status remaining num is %d\n", left);
    lk.lock();
  }
}

// A room of the scan: its three members of the right type and a name that can
// stand in the table (an empty name ends it).
bool room_of(const cJSON* o, dev_roomlist_t* out) {
  const char* name = cJSON_GetStringValue(member(o, "room_name"));
  uint32_t id = 0, sid = 0;
  if (!name || !codec::json_uint32(member(o, "room_id"), &id) || !codec::json_uint32(member(o, "fake_id"), &sid)) {
    KAVO_LOGW("json_name or json_id or json_sid is null\n");
    return false;
  }
  size_t len = strnlen(name, sizeof out->name);
  if (len >= sizeof out->name) {
    // Cut at 127 bytes, never inside a UTF-8 sequence.
    len = sizeof out->name - 1;
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  if (len == 0) {
    KAVO_LOGW("room %u has no name, skipped\n", id);
    return false;
  }
  *out = dev_roomlist_t{};
  out->id = id;
  out->sId = sid;
  memcpy(out->name, name, len);
  return true;
}

void host_room_update(std::string_view page, std::vector<dev_roomlist_t>* rooms, int* dropped) {
  KAVO_LOGI("roomlist json result: %.512s\n", std::string(page).c_str());
  JsonPtr arr = parse_page(page);
  if (!cJSON_IsArray(arr.get())) {
    KAVO_LOGW("the room page isn't a JSON array\n");
    return;
  }
  const cJSON* o;
  cJSON_ArrayForEach(o, arr.get()) {
    dev_roomlist_t r;
    if (!room_of(o, &r)) continue;
    if (rooms->size() >= KAVO_ROOMS) {
      ++*dropped;
      continue;
    }
    rooms->push_back(r);
  }
}

}  // namespace

redisContext* connect_local_redis_service(const char* server_ip, int port) {
  if (!server_ip) return nullptr;
  const timeval tv = tv_of(current_timing().io_timeout_ms);
  Context c(redisConnectWithTimeout(server_ip, port, tv));
  if (!c) {
    KAVO_LOGW("Connection error: can't allocate redis context\n");
    return nullptr;
  }
  if (c->err) {
    KAVO_LOGW("Connection error: %s\n", c->errstr);
    return nullptr;
  }
  redisSetTimeout(c.get(), tv);
  const std::string psw = product_get_redispsw();
  Reply r = command(c.get(), "AUTH %s", psw.c_str());
  if (!r) {
    KAVO_LOGW("AUTH error: can't allocate redis reply --> %s\n", c->errstr);
    return nullptr;
  }
  if (r->type != REDIS_REPLY_STATUS || strcasecmp(r->str, "OK") != 0) {
    KAVO_LOGW("AUTH failed: %s\n", (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) ? r->str : "?");
    return nullptr;
  }
  KAVO_LOGI("redis auth successful\n");
  r = command(c.get(), "PING");
  if (!r) {
    KAVO_LOGW("Command execution error: %s\n", c->errstr);
    return nullptr;
  }
  if (r->type == REDIS_REPLY_ERROR) {
    KAVO_LOGW("Error: %s\n", r->str);
    return nullptr;
  }
  if (r->type != REDIS_REPLY_STATUS || strcmp(r->str, "PONG") != 0) {
    KAVO_LOGW("Unexpected reply type: %d\n", r->type);
    return nullptr;
  }
  KAVO_LOGI("PING: %s\n", r->str);
  return c.release();
}

int scene_touch_status_push_handle(const cJSON* payload) {
  if (!cJSON_IsObject(payload)) {
    KAVO_LOGW("payload or plaintxt is null\n");
    return -1;
  }
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(payload, "subSceneID");
  if (!id) id = cJSON_GetObjectItemCaseSensitive(payload, "linksceneid");
  // The worker reads it for the scan; here only whether there is one.
  if (const std::string path = kavo_path(kScriptPath); !script_usable(path)) {
    KAVO_LOGW("Couldn't open file -->%s\n", path.c_str());
    return -1;
  }
  uint32_t scene_id = 0;
  const bool have_id = codec::json_uint32(id, &scene_id);
  if (have_id && (scene_id == 1 || scene_id == 2)) {
    KAVO_LOGI("default scene need ignore\n");
    return 0;
  }
  const auto at = SteadyClock::now();
  KAVO_LOGI("timeamp is %ld\n", long(wall_ms()));
  if (!have_id) {
    if (id) KAVO_LOGW("the scene id isn't a number\n");
    return 0;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  // A newer touch of a scene takes the place of one not scanned yet: its
  // predictions would replace the older ones anyway.
  for (auto it = s.touches.begin(); it != s.touches.end();) {
    if (it->scene_id == scene_id)
      it = s.touches.erase(it);
    else
      ++it;
  }
  if (s.touches.size() >= kTouchesMax) {
    KAVO_LOGW("%zu scene touches wait for redis, touch of %u dropped\n", s.touches.size(), scene_id);
    return -1;
  }
  s.touches.push_back(Touch{++s.touch_seq, scene_id, at});
  s.touch_cv.notify_all();
  return 0;
}

int get_roomlist_from_reids(void) {
  const auto tm = current_timing();
  const int64_t deadline = platform::mono_ms() + tm.reload_window_ms;
  int64_t backoff = tm.reconnect_min_ms;
  std::vector<dev_roomlist_t> rooms;
  int dropped = 0;
  for (;;) {
    Context c(connect_local_redis_service(platform::config_get("redis_host").c_str(),
                                          platform::config_get_int("redis_port")));
    Scan how = Scan::kLost;
    if (c) {
      std::string script = read_script();
      if (script.empty()) {
        KAVO_LOGW("script is null\n");
        return -1;
      }
      rooms.clear();
      dropped = 0;
      how = scan(c.get(), script, "room*", [&](std::string_view page) {
        host_room_update(page, &rooms, &dropped);
        return false;
      });
    }
    if (how != Scan::kLost) break;
    // Unreachable or lost in the middle: the table stays as it was unless
    // Redis comes back within the window.
    if (platform::mono_ms() + backoff > deadline) {
      KAVO_LOGW("redis_handle is null\n");
      return -1;
    }
    platform::sleep_ms(backoff);
    backoff = std::min(backoff * 2, tm.reconnect_max_ms);
  }
  if (dropped) KAVO_LOGW("the room table is full, %d rooms dropped\n", dropped);
  registry::set_rooms(rooms);
  JsonPtr arr(cJSON_CreateArray());
  for (auto& r : rooms) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "id", r.id);
    cJSON_AddNumberToObject(o, "sId", r.sId);
    cJSON_AddStringToObject(o, "name", r.name);
    cJSON_AddItemToArray(arr.get(), o);
  }
  std::string text = json_print(arr.get(), false);
  KAVO_LOGI("the roomlist is:%s\n", text.c_str());
  return event_post(KAVO_EVENT_ROOMINFO_HTTP, event_context(std::move(text))) == 0 ? 0 : -1;
}

int false_status_push_thread(void) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (!s.pusher.started()) {
    s.pusher = platform::start_thread("false_status", kStackBytes, push_loop, false);
    if (!s.pusher.started()) {
      KAVO_LOGW("create %s thread failed!!!\n\n", "false_status_push");
      return -1;
    }
  }
  if (!s.scanner.started()) {
    s.scanner = platform::start_thread("scene_touch", kStackBytes, scan_loop, false);
    if (!s.scanner.started()) {
      KAVO_LOGW("create %s thread failed!!!\n\n", "scene_touch_scan");
      return -1;
    }
  }
  return 0;
}

namespace kavo::redis_push {

void set_timing(const Timing& t) {
  std::lock_guard lk(S().mu);
  S().timing = t;
}

Timing timing() { return current_timing(); }

int false_status_list_insert(const char* mac, const cJSON* opt, const cJSON* p, int64_t due_in_ms) {
  if (!light_id_ok(mac) || !cJSON_IsArray(opt) || !cJSON_IsArray(p)) return -1;
  Node n{mac, SteadyClock::now() + std::chrono::milliseconds(due_in_ms), JsonPtr(cJSON_Duplicate(opt, 1)),
         JsonPtr(cJSON_Duplicate(p, 1))};
  auto& s = S();
  std::lock_guard lk(s.mu);
  insert_locked(s, std::move(n));
  return 0;
}

Stats stats() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  Stats out = s.stats;
  out.queued = s.nodes.size();
  out.touches_waiting = s.touches.size();
  return out;
}

void reset() {
  auto& s = S();
  platform::Thread pusher, scanner;
  {
    std::lock_guard lk(s.mu);
    pusher = std::move(s.pusher);
    scanner = std::move(s.scanner);
  }
  pusher.request_stop();
  scanner.request_stop();
  {
    std::lock_guard lk(s.mu);
    s.node_cv.notify_all();
    s.touch_cv.notify_all();
  }
  pusher.join();
  scanner.join();
  std::lock_guard lk(s.mu);
  s.nodes.clear();
  s.touches.clear();
  s.stats = Stats{};
  s.timing = Timing{};
}

}  // namespace kavo::redis_push
