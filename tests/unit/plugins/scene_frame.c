/* Test plug-in (model id 820909): a LAN device whose frames are JSON, as the
 * scene commands need. A command {"t":"cmd","opt":[..],"p":[..]} becomes
 * {"t":"binCmd","cmd":{"t":"cmd","cols":[..],"dat":[..]}}; every state
 * decodes to {"cols":["Pow"],"dat":[1]}. */
#include <stdlib.h>

#include "common/plugin_util.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int json_to_hex(const char* in, char* out) {
  unsigned char state[64];
  int state_len;
  cJSON* cmd = request_command(in, state, &state_len, (int)sizeof state);
  if (!cmd) return -1;
  cJSON* frame = cJSON_CreateObject();
  cJSON_AddStringToObject(frame, "t", "binCmd");
  cJSON_AddItemToObject(frame, "cmd", cmd);
  char* text = cJSON_PrintUnformatted(frame);
  int n = sprintf(out, "%s", text);
  free(text);
  cJSON_Delete(frame);
  return n;
}

EXPORT int hex_to_json(const char* in, char* out) {
  (void)in;
  return sprintf(out, "{\"cols\":[\"Pow\"],\"dat\":[1]}");
}

EXPORT int json_to_rawjson(const char* in, char* out) { return cols_to_raw(in, out); }
EXPORT int rawjson_to_json(const char* in, char* out) { return raw_to_cols(in, out); }
