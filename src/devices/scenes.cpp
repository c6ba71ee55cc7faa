// Scenes and switch bindings: requests out to the scene service, its answers
// back to the mini-app. One mini-app scene request and one switch-bind push
// are pending at a time; answers arrive on other threads than requests, so
// the pending state is kept under one lock. An answer subscription is in
// place before the first request that needs it goes out, so the first answer
// is not missed.
#include "devices/scenes.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/event_broker.h"
#include "bus/event_msg.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/util.h"
#include "devices/command_path.h"
#include "devices/dispatcher.h"
#include "model/mid_config.h"
#include "platform/immortal.h"
#include "platform/thread.h"

using namespace kavo;

namespace kavo::scenes {
namespace {

// The command sent for a default scene (isDefault in kavo_udpdev_set_scene). It sets Pow to 1.
constexpr const char* kDefaultSceneCmd = R"({"t":"cmd","opt":["Pow"],"p":[1]})";
// Sent by kavo_udpdev_set_reportFreq after a default scene on a UDP device.
constexpr const char* kReportFreqCmd = R"({"t":"cmd","opt":["ReportFreq"],"p":[60]})";
// When this many requests are already held, the oldest one is erased to make room. For example,
// the 17th held request drops the first.
constexpr size_t kWaitingMax = 16;   // requests held while their answer subscription is made
// Caps how many answers a waiting switch-bind push keeps. Answers past the cap are not stored, but
// the last item's answer still completes the push.
constexpr size_t kBindAnswersMax = 256;

// There is one AnswerSub per answer topic. request_out moves state from 0 to 1 and starts a
// thread, and subscribe_then_flush moves it to 2. While state is not 2, requests are printed into
// waiting instead of being published.
struct AnswerSub {
  const char* topic;
  const char* thread;
  void (*cb)(const char* topic, const char* msg);
  int state = 0;  // 0 none, 1 being made, 2 in place
  std::vector<std::string> waiting;
};

// Every field is read and written under mu, and result_cv waits on that same mutex.
struct State {
  std::mutex mu;
  Hooks hooks;
  Subscriber subscriber;
  // This is the requestId of the latest scene create or delete. set_answer only accepts answers
  // that match it, and tcp_host_publish_scene_set_rsp copies it into the result. A newer request
  // overwrites it.
  std::string reply_id;  // reply_id_miniapp
  // Create and delete answers go through set_answer with oper 0 and 1. Check answers go through
  // scene_check_handle.
  AnswerSub create{"scene/create/resp", "scene_crt_resp", scene_create_resp, 0, {}};
  AnswerSub remove{"scene/delete/resp", "scene_del_resp", scene_delete_resp, 0, {}};
  AnswerSub check{"scene/checkExe/resp", "scene_chk_resp", scene_check_handle, 0, {}};
  // The switch-bind push.
  JsonPtr bind_reqid;            // as the mini-app gave it
  // switch_bind_push compares against this to refuse a repeated push while the current one still
  // waits.
  std::string bind_reqid_text;   // bind_reqid, at most 63 characters
  // The push completes when an answer with this reqId arrives. It is also empty for a push that
  // does not wait.
  std::string bind_end_reqid;    // the last item's "reqId"; empty once answered
  int scene_bind_res_flag = 0;   // "isWaitReq"
  // bind_answer ignores any non-empty reqId that is not in this list.
  std::vector<std::string> bind_items;  // the items' "reqId"s
  // Collects the answer plaintexts of the waiting push. Once the push completes, the array is
  // handed to the result and a fresh one takes its place.
  JsonPtr bind_reply_json{cJSON_CreateArray()};
  // Counts the item publishes of the latest push that returned 0.
  int sent = 0;
  // The latest mini-app scene result, for a waiting TCP channel.
  std::condition_variable result_cv;
  // Bumped by each scene result. await_result only accepts a result whose sequence is newer than
  // the value read before the request, so an older result carrying the same id is not taken.
  uint64_t result_seq = 0;
  std::string result_reqid, result_text;
};

// Returns the one State shared by every function here. It is built on first use.
State& S() {
  static platform::Immortal<State> s;
  return s.get();
}

// Returns null when the key is absent or its value is not a string. The same holds when o itself
// is null.
const char* str(const cJSON* o, const char* k) { return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, k)); }
const cJSON* item(const cJSON* o, const char* k) { return cJSON_GetObjectItemCaseSensitive(o, k); }

// A request id as text: a string as it is, a number as printed.
std::string id_text(const cJSON* id) {
  if (cJSON_IsString(id)) return id->valuestring;
  if (cJSON_IsNumber(id)) return json_print(id, false);
  return "";
}

// True only for non-empty text shorter than field, leaving room for a terminator. With field 64,
// 63 characters pass and 64 fail.
bool id_fits(const cJSON* id, size_t field) {
  std::string t = id_text(id);
  return !t.empty() && t.size() < field;
}

// A failed publish is only logged; the request is not retried.
void bus_publish(const std::string& text) {
  if (event_publish(text.c_str(), text.size()) != 0) KAVO_LOGW("scene request publish failed\n");
}

// A bus event from the hub: its identifier and model, the given body.
std::string bus_event(const char* topic, cJSON* plaintext) {
  const std::string hub = product_get_host_mac_str(), mid = product_get_mid_str();
  cJSON* payload = event_msg_payload_aseemble(hub.c_str(), "", mid.c_str(), plaintext);
  JsonPtr env(payload ? event_msg_send_aseemble(0, topic, payload, "host", "data", false) : nullptr);
  return env ? json_print(env.get(), false) : "";
}

// Runs on its own thread. It subscribes through the injected Subscriber if one is set, and
// otherwise on the local bus. State becomes 2 only after the subscribe call returns, so requests
// arriving meanwhile are still held and sent in this flush. Requests made after the swap go out
// directly.
void subscribe_then_flush(AnswerSub* a, Subscriber sub) {
  // Adapts the string-based bus callback to the answer's C-style callback.
  local_map_cb_t cb = [fn = a->cb](const std::string& topic, const std::string& payload) {
    fn(topic.c_str(), payload.c_str());
  };
  if (sub)
    sub(a->topic, std::move(cb));
  else
    mqtt_local_event_subscribe("demo_1", a->topic, std::move(cb));
  std::vector<std::string> held;
  {
    std::lock_guard lk(S().mu);
    a->state = 2;
    held.swap(a->waiting);
  }
  // Published outside the lock, in the order the requests were held.
  for (auto& t : held) bus_publish(t);
}

// Sends a request whose answer comes on a's topic: at once when the
// subscription stands, else once it does.
void request_out(AnswerSub* a, std::string text) {
  // An empty text (a failed bus_event) is dropped without being held.
  if (text.empty()) return;
  Subscriber sub;
  bool held = false, start = false;
  {
    std::lock_guard lk(S().mu);
    // Only the first held request starts the subscription thread. Later ones only queue behind it.
    if (a->state != 2) {
      held = true;
      if (a->waiting.size() >= kWaitingMax) a->waiting.erase(a->waiting.begin());
      a->waiting.push_back(std::move(text));
      if (a->state == 0) {
        a->state = 1;
        start = true;
        // The subscriber is copied under the lock so the thread never reads State unguarded.
        sub = S().subscriber;
      }
    }
  }
  // With the subscription already in place (state 2), the request goes straight to the bus.
  if (!held) {
    bus_publish(text);
    return;
  }
  // A subscription thread already running will flush this request.
  if (!start) return;
  auto t = platform::start_thread(a->thread, 256 * 1024, [a, sub](std::stop_token) { subscribe_then_flush(a, sub); },
                                  true);
  // A failed thread start is only logged.
  if (!t.started()) KAVO_LOGW("%s thread is fail!\n", a->thread);
}

// The decrypted payload of an answer message, or null (logged).
JsonPtr open_answer(const char* msg, bool default_key_always) {
  JsonPtr evt(msg && strlen(msg) <= kMaxJsonText ? cJSON_Parse(msg) : nullptr);
  if (!evt) {
    KAVO_LOGW("evt_json is NULL\n");
    return nullptr;
  }
  const char* pack = str(evt.get(), "pack");
  const cJSON* i = item(evt.get(), "i");
  if (!pack || !cJSON_IsNumber(i)) {
    KAVO_LOGW("pack_json or i_json is null\n");
    return nullptr;
  }
  std::string key = default_key_always || i->valuedouble != 0 ? product_get_default_key() : product_get_random_key();
  auto plain = codec::packet_decrypt(key, pack);
  JsonPtr payload(plain ? cJSON_Parse(plain->c_str()) : nullptr);
  if (!payload) {
    KAVO_LOGW("the answer cannot be decrypted\n");
    return nullptr;
  }
  return payload;
}

// The plaintext of an answer addressed to the hub, or null (logged).
const cJSON* answer_plaintext(const cJSON* payload) {
  const cJSON* plaintext = item(payload, "plaintext");
  const char* mac = str(payload, "mac");
  if (!cJSON_IsObject(plaintext) || !mac) {
    KAVO_LOGW("plaintext_json or mac_json is NULL\n");
    return nullptr;
  }
  if (product_get_host_mac_str() != mac) {
    KAVO_LOGW("target device isn't host!!\n");
    return nullptr;
  }
  return plaintext;
}

// oper 0 reports a create and 1 a delete. Success needs a pending reply id, an answer reqId whose
// text equals it, and a numeric r of 200. Any other answer, including one for an older request, is
// reported as res 500 with -1 in place of the ids.
void set_answer(const char* msg, int oper) {
  JsonPtr payload = open_answer(msg, true);
  const cJSON* plaintext = payload ? answer_plaintext(payload.get()) : nullptr;
  if (!plaintext) return;
  const cJSON* reqid = item(plaintext, "reqId");
  const cJSON* r = item(plaintext, "r");
  std::string pending;
  {
    std::lock_guard lk(S().mu);
    // The pending id is copied under the lock and compared outside it.
    pending = S().reply_id;
  }
  JsonPtr none(cJSON_CreateNumber(-1));
  if (!pending.empty() && id_text(reqid) == pending && cJSON_IsNumber(r) && r->valuedouble == 200) {
    const cJSON* scene = item(plaintext, "sceneId");
    if (!scene) KAVO_LOGW("r=200,but sceneId_json is null\n");
    // Only a create answer carries a fastconId forward; a delete reports -1.
    const cJSON* fastcon = oper == 0 ? item(plaintext, "fastconId") : nullptr;
    tcp_host_publish_scene_set_rsp(scene ? scene : none.get(), oper, 200, fastcon ? fastcon : none.get());
    return;
  }
  KAVO_LOGW("scene/create/resp data is error , reqId:[%s]\n", id_text(reqid).c_str());
  tcp_host_publish_scene_set_rsp(none.get(), oper, 500, none.get());
}

// Hands a text to the mini-app through its record and an internal word.
bool to_miniapp(const std::string& text, const char* word) {
  if (!registry::update("miniApp", [&](kavo_subdev_list_t& d) { d.data = text; })) {
    KAVO_LOGW("miniApp device is not exist!\n");
    return false;
  }
  auto send = hooks().send_packet;
  if (!send) {
    KAVO_LOGI("request task is not built yet\n");
    return false;
  }
  return send(word, SOCKET_CONNECT_TYPE_UDP, registry::get("miniApp")) == 0;
}

// Returns 0 for an answer that is ignored or only collected. Returns the publish result once the
// push completes. An answer with an empty reqId passes both filters and is stored, but it can
// never complete the push.
int bind_answer(const cJSON* payload, const char* kind) {
  const cJSON* plaintext = item(payload, "plaintext");
  if (!cJSON_IsObject(plaintext)) {
    KAVO_LOGW("%s answer has no plaintext\n", kind);
    return -1;
  }
  const std::string reqid = id_text(item(plaintext, "reqId"));
  JsonPtr result;
  {
    auto& s = S();
    std::lock_guard lk(s.mu);
    // Collected only for a push that waits; a late or stray answer is not a result.
    if (!s.scene_bind_res_flag || s.bind_end_reqid.empty()) {
      KAVO_LOGW("no switch binding waits for answers, %s answer [%s] ignored\n", kind, reqid.c_str());
      return 0;
    }
    if (!reqid.empty() && std::find(s.bind_items.begin(), s.bind_items.end(), reqid) == s.bind_items.end()) {
      KAVO_LOGW("%s answer [%s] is not of this push, ignored\n", kind, reqid.c_str());
      return 0;
    }
    // An item answered twice (two services took it, or a resend) counts once.
    const cJSON* prior;
    cJSON_ArrayForEach(prior, s.bind_reply_json.get()) {
      if (!reqid.empty() && id_text(item(prior, "reqId")) == reqid) {
        KAVO_LOGW("%s answer [%s] came again, ignored\n", kind, reqid.c_str());
        return 0;
      }
    }
    // Beyond kBindAnswersMax stored answers, later ones are dropped but the final answer still
    // completes the push.
    if (cJSON_GetArraySize(s.bind_reply_json.get()) < int(kBindAnswersMax))
      cJSON_AddItemToArray(s.bind_reply_json.get(), cJSON_Duplicate(plaintext, 1));
    // For example, with items A, B and C, the result goes out on C's answer with whatever came
    // before it. If C answers before B, B's later answer finds bind_end_reqid empty and is
    // ignored.
    if (reqid != s.bind_end_reqid) return 0;
    result.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(result.get(), "t", "switchBindRes");
    cJSON_AddItemToObject(result.get(), "requestId", cJSON_Duplicate(s.bind_reqid.get(), 1));
    // The collected array moves into the result, and a new empty one replaces it for the next
    // push.
    cJSON_AddItemToObject(result.get(), "bindRes", s.bind_reply_json.release());
    s.bind_reply_json.reset(cJSON_CreateArray());
    s.bind_end_reqid.clear();
    s.bind_items.clear();
  }
  // Published outside the lock.
  return event_switch_bind_publish(result.get());
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(S().mu);
  S().hooks = std::move(h);
}

Hooks hooks() {
  std::lock_guard lk(S().mu);
  return S().hooks;
}

void set_subscriber(Subscriber s) {
  std::lock_guard lk(S().mu);
  S().subscriber = std::move(s);
}

// Callers read this before sending a request and pass it to await_result as after.
uint64_t result_seq() {
  std::lock_guard lk(S().mu);
  return S().result_seq;
}

// Checks before each wait and once more after the last one. A wakeup from any result also uses up
// a step, so the total wait is at most about steps × step_ms, for example 30 × 100 ms ≈ 3 s. With
// steps 0, only the final check runs.
std::optional<std::string> await_result(const std::string& request_id, uint64_t after, int step_ms, int steps) {
  auto& s = S();
  std::unique_lock lk(s.mu);
  for (int k = 0; k < steps; ++k) {
    if (s.result_seq > after && s.result_reqid == request_id) return s.result_text;
    s.result_cv.wait_for(lk, std::chrono::milliseconds(step_ms));
  }
  if (s.result_seq > after && s.result_reqid == request_id) return s.result_text;
  return std::nullopt;
}

std::string reply_id_miniapp() {
  std::lock_guard lk(S().mu);
  return S().reply_id;
}

// True only while a push waits for its last item's answer.
bool bind_waiting() {
  std::lock_guard lk(S().mu);
  return S().scene_bind_res_flag && !S().bind_end_reqid.empty();
}

// Subscriptions already made on the bus are not undone here. With state back at 0, the next
// request subscribes again.
void reset() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.hooks = {};
  s.subscriber = nullptr;
  s.reply_id.clear();
  for (AnswerSub* a : {&s.create, &s.remove, &s.check}) {
    a->state = 0;
    a->waiting.clear();
  }
  s.bind_reqid.reset();
  s.bind_reqid_text.clear();
  s.bind_end_reqid.clear();
  s.scene_bind_res_flag = 0;
  s.bind_items.clear();
  s.bind_reply_json.reset(cJSON_CreateArray());
  s.sent = 0;
  s.result_seq = 0;
  s.result_reqid.clear();
  s.result_text.clear();
}

}  // namespace kavo::scenes

using namespace kavo::scenes;

int scene_single_push(const cJSON* req) {
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(req, "scene");
  const cJSON* oper = cJSON_GetObjectItemCaseSensitive(req, "oper");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(req, "type");
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(req, "requestId");
  if (!scene || !cJSON_IsNumber(oper) || !cJSON_IsNumber(type) || !reqid) {
    KAVO_LOGW("@@@@@j_sceneList or j_oper or j_type  or j_requestId is NULL\n");
    return -1;
  }
  if (type->valuedouble != 0 && type->valuedouble != 1) {
    KAVO_LOGW("scene_type is error\n");
    return -1;
  }
  if (oper->valuedouble != 0 && oper->valuedouble != 1) {
    KAVO_LOGW("oper value is error\n");
    return -1;
  }
  // The requestId must fit kReplyIdMiniapp, the size of the reply id it becomes.
  if (!id_fits(reqid, kReplyIdMiniapp)) {
    KAVO_LOGW("requestId is longer than %zu characters or of a wrong type\n", kReplyIdMiniapp - 1);
    return -1;
  }
  const bool create = oper->valuedouble == 0, interactive = type->valuedouble == 0;
  const cJSON* scene_id = cJSON_GetObjectItemCaseSensitive(req, "sceneid");
  // A delete names its scene through "sceneid"; a create sends the "scene" body instead.
  if (!create && !scene_id) {
    KAVO_LOGW("scene delete have not 'sceneid'!\n");
    return -1;
  }
  cJSON* body = cJSON_CreateObject();
  cJSON_AddItemToObject(body, "reqId", cJSON_Duplicate(reqid, 1));
  if (create)
    cJSON_AddItemToObject(body, "data", cJSON_Duplicate(scene, 1));
  else
    cJSON_AddItemToObject(body, "sceneId", cJSON_Duplicate(scene_id, 1));
  // For example, oper 0 with type 0 goes to scene/create/interactive, and oper 1 with type 1 goes
  // to scene/delete/scene.
  const char* topic = create ? (interactive ? "scene/create/interactive" : "scene/create/scene")
                             : (interactive ? "scene/delete/interactive" : "scene/delete/scene");
  std::string text = bus_event(topic, body);
  auto& s = S();
  {
    std::lock_guard lk(s.mu);
    // The reply id is recorded before the request can go out, so its answer cannot arrive before
    // its id is known.
    s.reply_id = id_text(reqid);
  }
  request_out(create ? &s.create : &s.remove, std::move(text));
  return 0;
}

// Sets no reply id. scene_check_handle forwards whatever reqId the answer carries.
int scene_check_exe(const cJSON* req) {
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(req, "reqId");
  const cJSON* scene = cJSON_GetObjectItemCaseSensitive(req, "sceneId");
  if (!reqid || !scene) {
    KAVO_LOGW("json_reqid or json_sceneid is null\n");
    return -1;
  }
  if (!id_fits(reqid, kReplyIdMiniapp)) {
    KAVO_LOGW("reqId is longer than %zu characters or of a wrong type\n", kReplyIdMiniapp - 1);
    return -1;
  }
  cJSON* body = cJSON_CreateObject();
  cJSON_AddItemToObject(body, "reqId", cJSON_Duplicate(reqid, 1));
  cJSON_AddItemToObject(body, "sceneId", cJSON_Duplicate(scene, 1));
  request_out(&S().check, bus_event("scene/checkExe", body));
  return 0;
}

// Needs a "type", a non-empty array "config", a "requestId" that fits kBindReqId and a numeric
// "isWaitReq". Each item needs a string "type", a string "subMac" and a "reqId" that fits.
int switch_bind_push(const cJSON* req) {
  const cJSON* config = cJSON_GetObjectItemCaseSensitive(req, "config");
  const cJSON* reqid = cJSON_GetObjectItemCaseSensitive(req, "requestId");
  const cJSON* wait = cJSON_GetObjectItemCaseSensitive(req, "isWaitReq");
  if (!cJSON_GetObjectItemCaseSensitive(req, "type") || !cJSON_IsArray(config) || !reqid || !cJSON_IsNumber(wait)) {
    KAVO_LOGW("type  or config or json_reqId or  json_reqflag of switchbindpush is null\n");
    return -1;
  }
  if (!id_fits(reqid, kBindReqId)) {
    KAVO_LOGW("requestId of switchbindpush is longer than %zu characters\n", kBindReqId - 1);
    return -1;
  }
  // Rejecting an empty list also keeps items.back() below from reading an empty vector.
  if (cJSON_GetArraySize(config) <= 0) {
    KAVO_LOGW("json_config format is error\n");
    return -1;
  }
  // Every item is checked before anything is sent, so a push goes out whole or not at all.
  std::vector<std::string> items;
  for (const cJSON* it = config->child; it; it = it->next) {
    const char* t = str(it, "type");
    const char* sub = str(it, "subMac");
    const cJSON* rid = item(it, "reqId");
    if (!t) {
      KAVO_LOGW("type valuestring of switchbindpush is failed format\n");
      return -1;
    }
    if (!sub || !rid || !id_fits(rid, kBindReqId)) {
      KAVO_LOGW("subMac or reqId of switchbindpush is failed format\n");
      return -1;
    }
    items.push_back(id_text(rid));
  }
  auto& s = S();
  const bool waiting = wait->valuedouble != 0;
  {
    std::lock_guard lk(s.mu);
    // The same requestId is refused only while its push still waits. After it completes, the same
    // id is accepted again.
    if (s.scene_bind_res_flag && !s.bind_end_reqid.empty() && id_text(reqid) == s.bind_reqid_text) {
      KAVO_LOGW("json_reqId is same\n");
      return -1;
    }
    // A push that still waited is given up: its answers so far are dropped.
    s.bind_reply_json.reset(cJSON_CreateArray());
    s.bind_reqid.reset(cJSON_Duplicate(reqid, 1));
    s.bind_reqid_text = id_text(reqid);
    s.scene_bind_res_flag = waiting ? 1 : 0;
    s.bind_items = items;
    s.bind_end_reqid = waiting ? items.back() : std::string();
    s.sent = 0;
  }
  const std::string hub = product_get_host_mac_str();
  JsonPtr answers(cJSON_CreateArray());
  int sent = 0;
  // Each item is wrapped in an event package and published to "scene/<type>/<subMac>".
  for (const cJSON* it = config->child; it; it = it->next) {
    // A push that does not wait answers r 200 for every item, whatever its publish returned.
    if (!waiting) {
      cJSON* a = cJSON_CreateObject();
      cJSON_AddItemToObject(a, "reqId", cJSON_Duplicate(item(it, "reqId"), 1));
      cJSON_AddNumberToObject(a, "r", 200);
      cJSON_AddItemToArray(answers.get(), a);
    }
    std::string text = json_print(it, false);
    JsonPtr pkg(event_msg_package_aseemble(hub.c_str(), 0, hub.c_str(), 0, text.c_str()));
    // An item whose package cannot be built is skipped and not counted in sent.
    if (!pkg) continue;
    // Both strings were checked non-null in the validation loop.
    std::string topic = std::string("scene/") + str(it, "type") + "/" + str(it, "subMac");
    std::string out = json_print(pkg.get(), false);
    if (mqtt_event_publish(topic.c_str(), out.c_str(), int(out.size()), 0) == 0) ++sent;
  }
  {
    std::lock_guard lk(s.mu);
    s.sent = sent;
  }
  if (waiting) return 0;
  JsonPtr res(cJSON_CreateObject());
  cJSON_AddStringToObject(res.get(), "t", "switchBindRes");
  cJSON_AddItemToObject(res.get(), "requestId", cJSON_Duplicate(reqid, 1));
  cJSON_AddItemToObject(res.get(), "bindRes", answers.release());
  return event_switch_bind_publish(res.get());
}

// These are the answer callbacks that the AnswerSub entries register for their topics.
void scene_create_resp(const char*, const char* msg) { set_answer(msg, 0); }
void scene_delete_resp(const char*, const char* msg) { set_answer(msg, 1); }

// Decrypts with the random key unless "i" is non-zero. The answer's reqId must fit kReplyIdMiniapp
// before it is forwarded.
void scene_check_handle(const char*, const char* msg) {
  JsonPtr payload = open_answer(msg, false);
  const cJSON* plaintext = payload ? answer_plaintext(payload.get()) : nullptr;
  if (!plaintext) return;
  const cJSON* reqid = item(plaintext, "reqId");
  if (!id_fits(reqid, kReplyIdMiniapp)) {
    KAVO_LOGW("scene/checkExe/resp reqId is missing or too long\n");
    return;
  }
  host_publish_scene_check_rsp(reqid, item(plaintext, "sceneId"), item(plaintext, "canExe"));
}

// Switch bind and unbind answers are opened here and then collected by bind_answer.
void magic_bind_resp(const char*, const char* msg) {
  if (JsonPtr p = open_answer(msg, false)) magic_bind_resp_payload_handle(p.get());
}

void magic_unbind_resp(const char*, const char* msg) {
  if (JsonPtr p = open_answer(msg, false)) magic_unbind_resp_payload_handle(p.get());
}

int magic_bind_resp_payload_handle(const cJSON* payload) { return bind_answer(payload, "bind"); }
int magic_unbind_resp_payload_handle(const cJSON* payload) { return bind_answer(payload, "unbind"); }

// The device argument is not read. A null sceneid or fastconId becomes -1.
std::string host_publish_scene_set_rsp(const kavo_subdev_list_t*, const cJSON* sceneid, int oper, int res,
                                       const cJSON* fastconId) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "sceneSingleSetRes");
  cJSON_AddNumberToObject(j.get(), "oper", oper);
  cJSON_AddItemToObject(j.get(), "sceneid", sceneid ? cJSON_Duplicate(sceneid, 1) : cJSON_CreateNumber(-1));
  cJSON_AddNumberToObject(j.get(), "res", res);
  cJSON_AddItemToObject(j.get(), "fastconId", fastconId ? cJSON_Duplicate(fastconId, 1) : cJSON_CreateNumber(-1));
  return json_print(j.get(), false);
}

// The result is recorded and its waiters woken before the mini-app send. An await_result caller
// still gets the text when to_miniapp fails and this returns -1.
int tcp_host_publish_scene_set_rsp(const cJSON* sceneid, int oper, int res, const cJSON* fastconId) {
  JsonPtr j(cJSON_Parse(host_publish_scene_set_rsp(nullptr, sceneid, oper, res, fastconId).c_str()));
  const std::string reqid = reply_id_miniapp();
  cJSON_AddStringToObject(j.get(), "requestId", reqid.c_str());
  const std::string text = json_print(j.get(), false);
  KAVO_LOGI("scene result to the mini-app: %s\n", text.c_str());
  {
    auto& s = scenes::S();
    std::lock_guard lk(s.mu);
    // The sequence bump is what tells await_result this result is new.
    ++s.result_seq;
    s.result_reqid = reqid;
    s.result_text = text;
  }
  scenes::S().result_cv.notify_all();
  return scenes::to_miniapp(text, "sceneSingleSetRes") ? 0 : -1;
}

// A missing part becomes JSON null. With a resend hook, the answer counts as sent once the miniApp
// record exists and resend is called. Without one, it goes once through to_miniapp.
int host_publish_scene_check_rsp(const cJSON* reqId, const cJSON* sceneId, const cJSON* canExe) {
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "CheckSceneExeRes");
  cJSON_AddItemToObject(j.get(), "reqId", reqId ? cJSON_Duplicate(reqId, 1) : cJSON_CreateNull());
  cJSON_AddItemToObject(j.get(), "sceneId", sceneId ? cJSON_Duplicate(sceneId, 1) : cJSON_CreateNull());
  cJSON_AddItemToObject(j.get(), "canExe", canExe ? cJSON_Duplicate(canExe, 1) : cJSON_CreateNull());
  const std::string text = json_print(j.get(), false);
  bool sent = false;
  if (auto resend = dispatcher::hooks().miniapp_retry_send) {
    if (subdev_ref app = registry::get("miniApp")) {
      resend(*app, text);
      sent = true;
    }
  } else {
    // Without the resend the answer goes once.
    sent = scenes::to_miniapp(text, "miniAppRes");
  }
  if (!sent) {
    KAVO_LOGW("CheckSceneExeRes send failed\n\n");
    return -1;
  }
  return 0;
}

// Only UDP and central-control devices take scenes. A default scene needs dev->scene set to 1,
// plus a non-empty binParam on UDP. Any other scene needs cmd, unless operType is 2 (removal). A
// UDP device refused a default scene only for an empty binParam gets a status check.
int kavo_udpdev_set_scene(const kavo_subdev_list_t* dev, int isDefault, uint32_t sceneId, int operType,
                          const char* cmd, const char* reqId) {
  if (!dev) return -1;
  const bool udp = dev->dev_type == DEV_TYPE_UDP;
  if (!udp && dev->dev_type != DEV_TYPE_CENTCTRL) {
    KAVO_LOGW("dev type:%s\n", product_get_subdev_type_str(dev->dev_type));
    return -1;
  }
  if ((isDefault && (dev->scene != 1 || (udp && dev->binParam.empty()))) || (!isDefault && !cmd && operType != 2)) {
    KAVO_LOGW("dev_list->scene: %d,binParam:%d\n", int(dev->scene), dev->binParam.empty() ? 0 : 1);
    if (isDefault && dev->scene == 1 && udp) subdev_udp_statusCheck_send(dev);
    return -1;
  }
  std::string out;
  // A removal sends only the bare type; sceneId and operType are added below.
  if (operType == 2 && !isDefault) {
    out = udp ? R"({"t":"binCmd"})" : R"({"t":"cmd"})";
  } else if (udp) {
    std::vector<char> buf(1024, 0);
    if (kavo_json_to_hex_to_buffer(dev, isDefault ? kDefaultSceneCmd : cmd, buf.data(), int(buf.size())) != 0) {
      KAVO_LOGW("kavo_json_to_hex_to_buffer fail!\n");
      return -1;
    }
    out = buf.data();
  } else {
    out = isDefault ? kDefaultSceneCmd : cmd;
  }
  JsonPtr j(cJSON_Parse(out.c_str()));
  if (!cJSON_IsObject(j.get())) {
    KAVO_LOGW("joutbinCmd cjson prarse fail!\n");
    return -1;
  }
  // A default scene always uses sceneId 1 and operType 1 and carries no reqId.
  cJSON_AddNumberToObject(j.get(), "sceneId", isDefault ? 1 : double(sceneId));
  cJSON_AddNumberToObject(j.get(), "operType", isDefault ? 1 : operType);
  if (!isDefault && reqId) cJSON_AddStringToObject(j.get(), "reqId", reqId);
  cJSON_AddNumberToObject(j.get(), "roomId", dev->roomId);
  const std::string text = json_print(j.get(), false);
  int rc = product_subdev_ctrl_handle(dev, text.c_str(), int(text.size()));
  // After a default scene, a UDP device is also sent its report frequency.
  if (isDefault && udp) kavo_udpdev_set_reportFreq(dev);
  // The scene flag is cleared whatever rc is, so one flag gives one default-scene attempt.
  registry::update(dev->mac, [](kavo_subdev_list_t& d) { d.scene = 0; });
  return rc;
}

// Refused when binParam is empty, the same precondition as a default scene on UDP.
int kavo_udpdev_set_reportFreq(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  if (dev->binParam.empty()) {
    KAVO_LOGW("binParam is NULL\n");
    return -1;
  }
  return product_subdev_ctrl_handle(dev, kReportFreqCmd, int(strlen(kReportFreqCmd)));
}

// Sends only the device's roomId through the UDP bincmd path.
int kavo_udpdev_set_roomId(const kavo_subdev_list_t* dev) {
  if (!dev) return -1;
  JsonPtr j(cJSON_CreateObject());
  cJSON_AddStringToObject(j.get(), "t", "binCmd");
  cJSON_AddNumberToObject(j.get(), "roomId", dev->roomId);
  return subdev_udp_bincmd_ctrl(dev, json_print(j.get(), false).c_str());
}

// The command must name the hub in "sub" and carry "opt" and "p" arrays of equal length, more than
// 2 each. It needs a string RoomID and a numeric DevType among them. DevType 8 is also forwarded
// to the op gateway, when one is registered.
int room_default_scene_cmd_handle(const char* cmd) {
  JsonPtr j(cmd && strlen(cmd) <= kMaxJsonText ? cJSON_Parse(cmd) : nullptr);
  const char* sub = scenes::str(j.get(), "sub");
  if (!sub || product_get_host_mac_str() != sub) {
    KAVO_LOGW("the target is not this\n");
    return -1;
  }
  const cJSON* opt = scenes::item(j.get(), "opt");
  const cJSON* p = scenes::item(j.get(), "p");
  const int no = cJSON_GetArraySize(opt), np = cJSON_GetArraySize(p);
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || no != np || no <= 2) {
    KAVO_LOGW("opt :%d,p:%d\n", no, np);
    return -1;
  }
  const int ri = array_contains_string(opt, "RoomID"), ti = array_contains_string(opt, "DevType");
  const char* room = ri >= 0 ? cJSON_GetStringValue(cJSON_GetArrayItem(p, ri)) : nullptr;
  const cJSON* type = ti >= 0 ? cJSON_GetArrayItem(p, ti) : nullptr;
  if (!room || !cJSON_IsNumber(type)) {
    KAVO_LOGW("index or type error\n");
    return -1;
  }
  const int dev_type = type->valueint;
  if (dev_type == 8) {
    int start = 0;
    if (subdev_ref gw = product_get_dev_by_type(&start, DEV_TYPE_OPGATEWAY)) {
      JsonPtr fwd(cJSON_CreateObject());
      cJSON_AddStringToObject(fwd.get(), "t", "cmd");
      cJSON_AddItemToObject(fwd.get(), "opt", cJSON_Duplicate(opt, 1));
      cJSON_AddItemToObject(fwd.get(), "p", cJSON_Duplicate(p, 1));
      cJSON_AddStringToObject(fwd.get(), "sub", gw->mac);
      cJSON_AddStringToObject(fwd.get(), "mid", gw->mid);
      std::string text = json_print(fwd.get(), false);
      product_subdev_ctrl_handle(gw.get(), text.c_str(), int(text.size()));
    } else {
      KAVO_LOGW("opGateway not found!\n");
    }
  }
  // The cloud room id names a room of the table; its short number goes into the scene id.
  int sid = -1;
  char* end = nullptr;
  // RoomID must be non-empty and all digits. A value such as "12a" leaves sid at -1, and the
  // command is refused.
  unsigned long cloud_room = strtoul(room, &end, 10);
  if (*room && !*end) {
    kavo_host_info_t host = product_get_host_list();
    for (auto& r : host.roomlist) {
      // The room table ends at the first entry with an empty name.
      if (!r.name[0]) break;
      if (r.id == cloud_room) {
        sid = int(r.sId);
        break;
      }
    }
  }
  const int pi = array_contains_string(opt, "Pow");
  const cJSON* pow = pi >= 0 ? cJSON_GetArrayItem(p, pi) : nullptr;
  const int pv = cJSON_IsNumber(pow) ? pow->valueint : -1;
  // The room's short id fills bits 16 and up, and DevType fills bits 8 to 15. For example, sId 3
  // with DevType 8 gives 0x30800.
  uint32_t scene = sid >= 0 ? ((uint32_t(sid) << 16) | ((uint32_t(dev_type) << 8) & 0xffff)) : 0;
  // Pow must be exactly 0 or 1. A missing Pow gives -1, and 1.5 fails the valuedouble check.
  if (sid < 0 || (pv != 0 && pv != 1) || (cJSON_IsNumber(pow) && pow->valuedouble != pv)) {
    KAVO_LOGW("sceneid:%d,pow:%d\n", int(scene), pv);
    return -1;
  }
  // Pow 1 adds 1 and Pow 0 adds 2, so the earlier example broadcasts 0x30801 for on.
  scene += pv == 1 ? 1 : 2;
  auto broadcast = kavo::command::hooks().fastcon_scene_broadcast;
  if (!broadcast) {
    KAVO_LOGI("FastCon scene broadcast is not built yet\n");
    return -1;
  }
  KAVO_LOGI("sceneid broadcast:0x%x\n", scene);
  return broadcast(scene);
}

// Returns "" unless "opt" and "p" are equal-length arrays and "opt" holds "sceneTag". Otherwise it
// returns {"dev": mac or "", "offline": [...]}.
std::string kavo_sceneTag_extras_res(const cJSON* cmd) {
  const cJSON* opt = scenes::item(cmd, "opt");
  const cJSON* p = scenes::item(cmd, "p");
  if (!cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) != cJSON_GetArraySize(p) ||
      array_contains_string(opt, "sceneTag") < 0)
    return "";
  // The devices the command names: its target and any registered id among its values.
  std::vector<std::string> named;
  // Adds each non-empty id once, in first-seen order.
  auto name = [&](const char* id) {
    if (id && *id && std::find(named.begin(), named.end(), id) == named.end()) named.emplace_back(id);
  };
  name(scenes::str(cmd, "mac"));
  name(scenes::str(cmd, "sub"));
  // Only strings in p that name a registered device count. A value such as "on" that is not a
  // registered id is skipped.
  for (const cJSON* v = p->child; v; v = v->next)
    if (const char* id = cJSON_GetStringValue(v); id && registry::get(id)) name(id);
  JsonPtr extras(cJSON_CreateObject());
  const char* target = scenes::str(cmd, "mac");
  cJSON_AddStringToObject(extras.get(), "dev", target ? target : "");
  cJSON* offline = cJSON_AddArrayToObject(extras.get(), "offline");
  // For example, with mac A, sub B and a registered but offline C among the values, offline lists
  // each of A, B and C that is registered and not online.
  for (auto& id : named)
    if (subdev_ref d = registry::get(id.c_str()); d && !d->online) cJSON_AddItemToArray(offline, cJSON_CreateString(id.c_str()));
  return json_print(extras.get(), false);
}
