/* Example plug-in for mesh (FastCon) devices, built once per model with
 * MESH_MODEL set: 70314 light, 70711 curtain motor, 80401 four-channel
 * switch, 70725 panel.
 *
 * json_to_hex  in:  the command as the mesh service has it, e.g.
 *                   {"t":"cmd","opt":["Pow","Lum"],"p":[1,80],"sub":"a0b1c2d3e405"},
 *                   or a routing command without "opt"/"p" (room, key, scene
 *                   binding: {"roomid":..,"keyid":..,"atcmd":"AT_CTRL"}, ...)
 *              out: {"bin":"<hex>","atcmd":"AT+CTRL"} for a device command: the
 *                   bytes are a length byte (counting itself) and the command
 *                   bytes below; "atcmd" "AT+SCENE" and "fasceneid" are kept
 *                   when the input names them (scene membership). A routing
 *                   command comes back with its routing members ("roomid",
 *                   "keyid", "type", "fasceneid", "addr", "devicetype", "reqId").
 * hex_to_json  in:  {"t":"bin","mac":..,"atcmd":"AT+MDATA","bin":"<hex of the
 *                   status frame>"}: "AT+MDATA", address, 0, status bytes
 *              out: {"opt":[names],"p":[values]}
 *
 * Command bytes and status bytes by model:
 *   light   command  S [R G B W C]  S: 0 off, 0x80 on, 1..127 on at that
 *                                    brightness (percent * 127 / 100); W and C
 *                                    warm and cold white, C = (K*255-688500)/2300
 *           status   60 S R G B W C            -> Pow, Lum, ColorTemp
 *   curtain command  P              percent open, 0..100
 *           status   70 00 P 00 00 00 00 21    -> CurPercent
 *   switch  command  k v [k v ...]  channel 1..4 off (0) or on (1)
 *           status   40 v1 v2 v3 v4            -> Sw1..Sw4
 *   panel   command  none (the hub sends its backlight itself)
 *           status   50 n 07 k 10 01           -> KeyNum, Kind
 */
#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#define LIGHT 70314
#define CURTAIN 70711
#define SWITCH 80401
#define PANEL 70725

static __attribute__((unused)) int value_of(const cJSON* opt, const cJSON* p, const char* name, int* out) {
  int n = cJSON_GetArraySize(opt);
  for (int i = 0; i < n; ++i) {
    const char* s = cJSON_GetStringValue(cJSON_GetArrayItem(opt, i));
    const cJSON* v = cJSON_GetArrayItem(p, i);
    if (s && strcmp(s, name) == 0 && cJSON_IsNumber(v)) {
      *out = v->valueint;
      return 1;
    }
  }
  return 0;
}

static __attribute__((unused)) int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The command bytes of opt/p; their count, 0 for none. */
static int command_bytes(const cJSON* in, const cJSON* opt, const cJSON* p, unsigned char* b) {
  int n = 0, v = 0;
  (void)in;
  (void)v;
#if MESH_MODEL == LIGHT
  int pow = -1, lum = -1, temp = -1;
  value_of(opt, p, "Pow", &pow);
  value_of(opt, p, "Lum", &lum);
  value_of(opt, p, "ColorTemp", &temp);
  unsigned char s = 0x80;
  if (lum >= 0) s = (unsigned char)clamp(clamp(lum, 0, 100) * 127 / 100, 1, 127);
  if (pow == 0) s = 0x00;
  if (pow < 0 && lum < 0 && temp < 0) return 0;
  b[n++] = s;
  if (temp >= 0 && pow != 0) {
    int c = clamp((clamp(temp, 2700, 5000) * 255 - 688500) / 2300, 0, 255);
    b[n++] = 0;
    b[n++] = 0;
    b[n++] = 0;
    b[n++] = (unsigned char)(255 - c);
    b[n++] = (unsigned char)c;
  }
#elif MESH_MODEL == CURTAIN
  if (value_of(opt, p, "CurPercent", &v)) b[n++] = (unsigned char)clamp(v, 0, 100);
  else if (value_of(opt, p, "Pow", &v)) b[n++] = v ? 100 : 0;
#elif MESH_MODEL == SWITCH
  static const char* names[4] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  for (int k = 0; k < 4; ++k) {
    if (!value_of(opt, p, names[k], &v)) continue;
    b[n++] = (unsigned char)(k + 1);
    b[n++] = v ? 1 : 0;
  }
  /* A channel's own id ends in 00..03. */
  const char* id = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(in, "sub"));
  if (!id) id = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(in, "mac"));
  if (n == 0 && id && strlen(id) == 14 && id[12] == '0' && id[13] >= '0' && id[13] <= '3' &&
      (value_of(opt, p, "Pow", &v) || value_of(opt, p, "power", &v))) {
    b[n++] = (unsigned char)(id[13] - '0' + 1);
    b[n++] = v ? 1 : 0;
  }
#else
  (void)opt;
  (void)p;
  (void)b;
#endif
  return n;
}

static int print_to(cJSON* j, char* out) {
  char* text = cJSON_PrintUnformatted(j);
  cJSON_Delete(j);
  if (!text) return -1;
  int len = (int)strlen(text);
  memcpy(out, text, (size_t)len + 1);
  cJSON_free(text);
  return len;
}

EXPORT int json_to_hex(const char* in, char* out) {
  cJSON* j = cJSON_Parse(in);
  if (!cJSON_IsObject(j)) {
    cJSON_Delete(j);
    return -1;
  }
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(j, "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(j, "p");
  cJSON* res = cJSON_CreateObject();
  if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
    unsigned char b[24];
    int n = command_bytes(j, opt, p, b);
    if (n > 0) {
      char hex[2 * 25 + 1];
      sprintf(hex, "%02x", n + 1);
      for (int i = 0; i < n; ++i) sprintf(hex + 2 + 2 * i, "%02x", b[i]);
      cJSON_AddStringToObject(res, "bin", hex);
      const char* atcmd = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "atcmd"));
      int scene = atcmd && strcmp(atcmd, "AT+SCENE") == 0;
      cJSON_AddStringToObject(res, "atcmd", scene ? "AT+SCENE" : "AT+CTRL");
      const cJSON* id = cJSON_GetObjectItemCaseSensitive(j, "fasceneid");
      if (scene && id) cJSON_AddItemToObject(res, "fasceneid", cJSON_Duplicate(id, 1));
    }
  } else {
    static const char* keep[] = {"roomid", "keyid", "type", "fasceneid", "addr", "devicetype", "reqId"};
    for (size_t k = 0; k < sizeof keep / sizeof keep[0]; ++k) {
      const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, keep[k]);
      if (v) cJSON_AddItemToObject(res, keep[k], cJSON_Duplicate(v, 1));
    }
  }
  cJSON_Delete(j);
  return print_to(res, out);
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void add(cJSON* opt, cJSON* p, const char* name, int v) {
  cJSON_AddItemToArray(opt, cJSON_CreateString(name));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
}

EXPORT int hex_to_json(const char* in, char* out) {
  cJSON* j = cJSON_Parse(in);
  const char* hex = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(j, "bin"));
  unsigned char f[64];
  int n = 0;
  for (; hex && hex[2 * n] && hex[2 * n + 1] && n < (int)sizeof f; ++n) {
    int hi = nibble(hex[2 * n]), lo = nibble(hex[2 * n + 1]);
    if (hi < 0 || lo < 0) break;
    f[n] = (unsigned char)(hi << 4 | lo);
  }
  cJSON_Delete(j);
  if (n < 11 || memcmp(f, "AT+MDATA", 8) != 0) return -1;
  const unsigned char* s = f + 10;
  int len = n - 10;
  cJSON* res = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(res, "opt");
  cJSON* p = cJSON_AddArrayToObject(res, "p");
#if MESH_MODEL == LIGHT
  if (len < 7 || s[0] != 0x60) goto bad;
  {
    int level = s[1] & 0x7F;
    add(opt, p, "Pow", s[1] ? 1 : 0);
    add(opt, p, "Lum", level ? (level * 100 + 63) / 127 : (s[1] ? 100 : 0));
    add(opt, p, "ColorTemp", (s[6] * 2300 + 688500) / 255);
  }
#elif MESH_MODEL == CURTAIN
  if (len < 3 || s[0] != 0x70) goto bad;
  add(opt, p, "CurPercent", s[2]);
#elif MESH_MODEL == SWITCH
  if (len < 5 || s[0] != 0x40) goto bad;
  add(opt, p, "Sw1", s[1]);
  add(opt, p, "Sw2", s[2]);
  add(opt, p, "Sw3", s[3]);
  add(opt, p, "Sw4", s[4]);
#else
  if (len < 4 || s[0] != 0x50) goto bad;
  add(opt, p, "KeyNum", s[1]);
  add(opt, p, "Kind", s[3]);
#endif
  return print_to(res, out);
bad:
  cJSON_Delete(res);
  return -1;
}

EXPORT int json_to_rawjson(const char* in, char* out) {
  (void)in;
  (void)out;
  return -1;
}

EXPORT int rawjson_to_json(const char* in, char* out) {
  (void)in;
  (void)out;
  return -1;
}
