/* Example plug-in: a one-channel LAN switch (model id 820101).
 *
 * Command   {"cols":["power"],"dat":[0|1]}
 * Frame     A5 01 00 <value> <sum>      (hub -> device, as hex text)
 * State     A5 81 00 <value> <sum>      (device -> hub, as Base64)
 * Status    {"cols":["power"],"dat":[value]}
 *
 * <sum> is the low byte of the sum of the bytes before it. */
#include "common/plugin_util.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int json_to_hex(const char* in, char* out) {
  unsigned char state[64];
  int state_len;
  cJSON* cmd = request_command(in, state, &state_len, (int)sizeof state);
  cJSON* cols = cJSON_GetObjectItemCaseSensitive(cmd, "cols");
  cJSON* dat = cJSON_GetObjectItemCaseSensitive(cmd, "dat");
  const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(cols, 0));
  cJSON* value = cJSON_GetArrayItem(dat, 0);
  if (!name || strcmp(name, "power") != 0 || !cJSON_IsNumber(value)) {
    cJSON_Delete(cmd);
    return -1;
  }
  unsigned char frame[5] = {FRAME_HEAD, FRAME_SET, 0x00, (unsigned char)(value->valueint ? 1 : 0), 0};
  frame[4] = checksum(frame, 4);
  cJSON_Delete(cmd);
  return to_hex_text(frame, 5, out);
}

EXPORT int hex_to_json(const char* in, char* out) {
  unsigned char f[64];
  int n = state_frame(in, f, (int)sizeof f);
  if (n != 5) return -1;
  return sprintf(out, "{\"cols\":[\"power\"],\"dat\":[%d]}", f[3]);
}

EXPORT int json_to_rawjson(const char* in, char* out) { return cols_to_raw(in, out); }
EXPORT int rawjson_to_json(const char* in, char* out) { return raw_to_cols(in, out); }
