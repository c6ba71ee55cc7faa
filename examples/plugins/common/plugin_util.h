/* Helpers shared by the example model plug-ins: Base64, hex text and the
 * cols/dat <-> {"name": value} mapping. Header-only so each plug-in stays one
 * self-contained shared library. */
#ifndef KAVO_PLUGIN_UTIL_H
#define KAVO_PLUGIN_UTIL_H

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#define FRAME_HEAD 0xA5
#define FRAME_SET 0x01    /* hub -> device: set values */
#define FRAME_STATE 0x81  /* device -> hub: current values */

static inline int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/* Decodes Base64 (line breaks skipped) into out; returns the byte count or -1. */
static inline int b64_decode(const char* in, unsigned char* out, int cap) {
  int bits = 0, n = 0;
  unsigned acc = 0;
  for (; *in && *in != '='; ++in) {
    if (*in == '\n' || *in == '\r') continue;
    int v = b64_value(*in);
    if (v < 0) return -1;
    acc = ((acc << 6) | (unsigned)v) & 0xFFFFFFu;  /* at most 3 bytes pending */
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= cap) return -1;
      out[n++] = (unsigned char)((acc >> bits) & 0xFF);
    }
  }
  return n;
}

static inline unsigned char checksum(const unsigned char* b, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) sum += b[i];
  return (unsigned char)(sum & 0xFF);
}

/* Writes the command packet the device takes, {"t":"binCmd","binCmd":
 * "<frame as uppercase hex>"}; returns the text length. */
static inline int to_hex_text(const unsigned char* b, int n, char* out) {
  int len = sprintf(out, "{\"t\":\"binCmd\",\"binCmd\":\"");
  for (int i = 0; i < n; ++i) len += sprintf(out + len, "%02X", b[i]);
  len += sprintf(out + len, "\"}");
  return len;
}

/* The device's status bytes from a hex_to_json input: either the device's
 * parameter text {"base64Param": ...} or the Base64 text itself. A state
 * frame is checked for its head, kind and checksum. Returns the length or -1. */
static inline int state_frame(const char* in, unsigned char* out, int cap) {
  int n;
  if (in[0] == '{') {
    cJSON* j = cJSON_Parse(in);
    const char* b64 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "base64Param"));
    n = b64 ? b64_decode(b64, out, cap) : -1;
    cJSON_Delete(j);
  } else {
    n = b64_decode(in, out, cap);
  }
  if (n < 3 || out[0] != FRAME_HEAD || out[1] != FRAME_STATE || checksum(out, n - 1) != out[n - 1]) return -1;
  return n;
}

/* The command object inside a json_to_hex request:
 * {"requestParam": Base64 of the command, "binParam": Base64 of the last
 * state frame, "ver": firmware}. The caller deletes the result. */
static inline cJSON* request_command(const char* in, unsigned char* state, int* state_len, int cap) {
  cJSON* req = cJSON_Parse(in);
  const char* cmd64 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req, "requestParam"));
  const char* bin64 = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(req, "binParam"));
  unsigned char text[2048];
  int n = cmd64 ? b64_decode(cmd64, text, (int)sizeof text - 1) : -1;
  *state_len = bin64 ? b64_decode(bin64, state, cap) : -1;
  cJSON_Delete(req);
  if (n < 0) return NULL;
  text[n] = '\0';
  cJSON* cmd = cJSON_Parse((const char*)text);
  /* Cloud and app commands name their values "opt"/"p". */
  cJSON* opt = cJSON_DetachItemFromObjectCaseSensitive(cmd, "opt");
  cJSON* p = cJSON_DetachItemFromObjectCaseSensitive(cmd, "p");
  if (opt && !cJSON_GetObjectItemCaseSensitive(cmd, "cols")) cJSON_AddItemToObject(cmd, "cols", opt); else cJSON_Delete(opt);
  if (p && !cJSON_GetObjectItemCaseSensitive(cmd, "dat")) cJSON_AddItemToObject(cmd, "dat", p); else cJSON_Delete(p);
  return cmd;
}

/* {"cols":[names],"dat":[values]} -> {"name": value, ...} */
static inline int cols_to_raw(const char* in, char* out) {
  cJSON* j = cJSON_Parse(in);
  cJSON* cols = cJSON_GetObjectItemCaseSensitive(j, "cols");
  cJSON* dat = cJSON_GetObjectItemCaseSensitive(j, "dat");
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat) || cJSON_GetArraySize(cols) != cJSON_GetArraySize(dat)) {
    cJSON_Delete(j);
    return -1;
  }
  cJSON* raw = cJSON_CreateObject();
  for (int i = 0; i < cJSON_GetArraySize(cols); ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
    if (name) cJSON_AddItemToObject(raw, name, cJSON_Duplicate(cJSON_GetArrayItem(dat, i), 1));
  }
  char* text = cJSON_PrintUnformatted(raw);
  int len = (int)strlen(text);
  memcpy(out, text, (size_t)len + 1);
  cJSON_free(text);
  cJSON_Delete(raw);
  cJSON_Delete(j);
  return len;
}

/* {"name": value, ...} -> {"cols":[names],"dat":[values]} */
static inline int raw_to_cols(const char* in, char* out) {
  cJSON* raw = cJSON_Parse(in);
  if (!cJSON_IsObject(raw)) {
    cJSON_Delete(raw);
    return -1;
  }
  cJSON* j = cJSON_CreateObject();
  cJSON* cols = cJSON_AddArrayToObject(j, "cols");
  cJSON* dat = cJSON_AddArrayToObject(j, "dat");
  for (cJSON* it = raw->child; it; it = it->next) {
    cJSON_AddItemToArray(cols, cJSON_CreateString(it->string));
    cJSON_AddItemToArray(dat, cJSON_Duplicate(it, 1));
  }
  char* text = cJSON_PrintUnformatted(j);
  int len = (int)strlen(text);
  memcpy(out, text, (size_t)len + 1);
  cJSON_free(text);
  cJSON_Delete(j);
  cJSON_Delete(raw);
  return len;
}

#endif
