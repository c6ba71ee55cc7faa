/* Example plug-in: a three-channel LAN switch (model id 820301).
 *
 * Command   {"cols":["power1","power3"],"dat":[1,2]}   value 2 = toggle
 * Frame     A5 01 (<channel> <value>)... <sum>        (hub -> device, hex text)
 * State     A5 81 <v1> <v2> <v3> <sum>                  (device -> hub, Base64)
 * Status    {"cols":["power1","power2","power3"],"dat":[v1,v2,v3]}
 *
 * A toggle needs the channel's current value: it comes from the device's
 * last state frame, which the hub hands over as "binParam". */
#include <stdlib.h>

#include "common/plugin_util.h"

#define EXPORT __attribute__((visibility("default")))
#define CHANNELS 3

EXPORT int json_to_hex(const char* in, char* out) {
  unsigned char state[64];
  int state_len;
  cJSON* cmd = request_command(in, state, &state_len, (int)sizeof state);
  cJSON* cols = cJSON_GetObjectItemCaseSensitive(cmd, "cols");
  cJSON* dat = cJSON_GetObjectItemCaseSensitive(cmd, "dat");
  int count = cJSON_GetArraySize(cols);
  if (count < 1 || count > CHANNELS || count != cJSON_GetArraySize(dat)) {
    cJSON_Delete(cmd);
    return -1;
  }
  unsigned char frame[2 + 2 * CHANNELS + 1] = {FRAME_HEAD, FRAME_SET};
  int n = 2;
  for (int i = 0; i < count; ++i) {
    const char* name = cJSON_GetStringValue(cJSON_GetArrayItem(cols, i));
    cJSON* value = cJSON_GetArrayItem(dat, i);
    int ch = name && strncmp(name, "power", 5) == 0 ? atoi(name + 5) : 0;
    if (ch < 1 || ch > CHANNELS || !cJSON_IsNumber(value)) {
      cJSON_Delete(cmd);
      return -1;
    }
    int v = value->valueint;
    if (v == 2) {
      /* Toggle: invert the last reported value of that channel. */
      if (state_len != 2 + CHANNELS + 1 || state[1] != FRAME_STATE) {
        cJSON_Delete(cmd);
        return -1;
      }
      v = state[1 + ch] ? 0 : 1;
    }
    frame[n++] = (unsigned char)ch;
    frame[n++] = (unsigned char)(v ? 1 : 0);
  }
  frame[n] = checksum(frame, n);
  cJSON_Delete(cmd);
  return to_hex_text(frame, n + 1, out);
}

EXPORT int hex_to_json(const char* in, char* out) {
  unsigned char f[64];
  int n = state_frame(in, f, (int)sizeof f);
  if (n != 2 + CHANNELS + 1) return -1;
  return sprintf(out, "{\"cols\":[\"power1\",\"power2\",\"power3\"],\"dat\":[%d,%d,%d]}", f[2], f[3], f[4]);
}

EXPORT int json_to_rawjson(const char* in, char* out) { return cols_to_raw(in, out); }
EXPORT int rawjson_to_json(const char* in, char* out) { return raw_to_cols(in, out); }
