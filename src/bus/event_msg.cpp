/*
 * Builds broker messages in three nested layers: a plaintext object {cols, dat}, a payload {mac,
 * sub, mid, plaintext}, and a send envelope {type, topic, payload, source, cmd, retain}. Each
 * builder takes ownership of the cJSON children passed in. It attaches them to the new object, or
 * deletes them when it returns null, so the caller never frees them.
 */
#include "bus/event_msg.h"

#include "core/log.h"

#define EVT_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_EVENT, fmt __VA_OPT__(, ) __VA_ARGS__)

cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat) {
  // Both arrays are required; if either is missing, both are freed and nothing is built.
  if (!cols || !dat) {
    EVT_LOG("cols or  dat array json create fail!!!\n");
    cJSON_Delete(cols);
    cJSON_Delete(dat);
    return nullptr;
  }
  cJSON* obj = cJSON_CreateObject();
  if (!obj) {
    EVT_LOG("plaintext  json create fail!!!\n");
    cJSON_Delete(cols);
    cJSON_Delete(dat);
    return nullptr;
  }
  cJSON_AddItemToObject(obj, "cols", cols);
  cJSON_AddItemToObject(obj, "dat", dat);
  return obj;
}

cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext) {
  cJSON* obj = cJSON_CreateObject();
  if (!obj) {
    EVT_LOG("payload_json json create fail!!!\n");
    cJSON_Delete(plaintext);
    return nullptr;
  }
  cJSON_AddStringToObject(obj, "mac", mac ? mac : "");
  cJSON_AddStringToObject(obj, "sub", sub ? sub : "");
  cJSON_AddStringToObject(obj, "mid", mid ? mid : "");
  // A null plaintext becomes an empty object, so the key is always present.
  cJSON_AddItemToObject(obj, "plaintext", plaintext ? plaintext : cJSON_CreateObject());
  return obj;
}

cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain) {
  cJSON* obj = cJSON_CreateObject();
  if (!obj) {
    EVT_LOG("msg_send json create fail!!!\n");
    cJSON_Delete(payload);
    return nullptr;
  }
  cJSON_AddNumberToObject(obj, "type", type);
  cJSON_AddStringToObject(obj, "topic", topic ? topic : "");
  // As with plaintext, a null payload is replaced by an empty object.
  cJSON_AddItemToObject(obj, "payload", payload ? payload : cJSON_CreateObject());
  cJSON_AddStringToObject(obj, "source", source ? source : "");
  cJSON_AddStringToObject(obj, "cmd", cmd ? cmd : "");
  // retain is stored as a JSON boolean, while type is stored as a number.
  cJSON_AddBoolToObject(obj, "retain", retain);
  return obj;
}
