/*
 * Shared helpers. It runs shell commands and captures their output, and draws random 32-bit values
 * and alphanumeric keys from getrandom. It parses version text, time strings, numeric strings and
 * paths. It also cuts the first brace-balanced object out of a text stream, for one-off extraction
 * or for iterating with a cursor. balanced_object is shared by both JSON cutters and limits its
 * scan to kMaxJsonText characters.
 */
#include "core/util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/startup.h"
#include "platform/runner.h"

std::optional<std::string> kavo_executeCommand(const char* cmd) {
  if (!cmd) return std::nullopt;
  auto r = kavo::platform::runner().run(cmd);
  // A non-zero status is only logged; any output is still returned.
  if (r.status != 0) kavo::log::raw("[%s]-------- close fail %d ,cmd :%s----------!!!!! \n", __func__, r.status, cmd);
  // Empty output gives nullopt, so a command that succeeds silently looks the same to callers as
  // one that failed.
  if (r.output.empty()) return std::nullopt;
  return std::move(r.output);
}

void kavo_executeCommand_nonret(const char* cmd) { (void)kavo_executeCommand(cmd); }

uint32_t kavo_random_32(void) {
  uint32_t v = 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the process; kavo_progress_exit does not return.
      kavo_progress_exit("no random source");
    }
    got += size_t(n);
  }
  return v;
}

namespace kavo {
// No terminator is written, and a length of zero or less writes nothing.
void random_chars(char* dst, int length, const char (&set)[63]) {
  if (!dst) return;
  for (int i = 0; i < length; ++i) {
    uint32_t r;
    // Reject the top sliver so every character is equally likely.
    do r = kavo_random_32();
    while (r >= 4294967292u);  // 62 * 69273666
    // Only 4 of the 2^32 values are redrawn. Each remainder 0..61 then comes from exactly 69273666
    // values.
    dst[i] = set[r % 62];
  }
}
}  // namespace kavo

void random_key_create(char* dst, int length) {
  kavo::random_chars(dst, length, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

// Copies the text between the first 'V' and the first occurrence of suffix: "fwV2.3.bin" with
// ".bin" gives "2.3". It fails when the suffix does not start at least two characters after the
// 'V'.
int version_extract_in_string(const char* text, char* out, const char* suffix) {
  if (!text || !out || !suffix) return -1;
  const char* v = strchr(text, 'V');
  const char* s = strstr(text, suffix);
  if (!v || !s) {
    KAVO_LOGW("Have not V or suffix,source:%s\n", text);
    return -1;
  }
  if (s <= v + 1) {
    KAVO_LOGW("version extract fail ,source:%s\n", text);
    return -1;
  }
  size_t n = size_t(s - v - 1);
  memcpy(out, v + 1, n);
  out[n] = 0;
  return 0;
}

int extract_time_info(const char* text, int* month, int* day, int* hour, int* minute) {
  if (!text || !month || !day || !hour || !minute) return -1;
  // Returns 0 only when all four integers and the literal markers between them matched.
  return sscanf(text, "%d月%d日%d时%d分", month, day, hour, minute) == 4 ? 0 : -1;
}

// Works on digit strings: leading zeros are dropped, keeping one digit, then the longer string is
// larger. For example, "007" against "12" compares "7" with "12" and gives -1.
int compare_numeric_strings(const char* a, const char* b) {
  if (!a || !b) return -2;
  while (*a == '0' && a[1]) ++a;
  while (*b == '0' && b[1]) ++b;
  size_t la = strlen(a), lb = strlen(b);
  if (la != lb) return la > lb ? 1 : -1;
  int c = strcmp(a, b);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// Keeps everything up to and including the last '/': "/a/b/c.txt" gives "/a/b/".
int path_extraction(const char* fullPath, char* dir) {
  if (!fullPath || !dir) return -1;
  const char* slash = strrchr(fullPath, '/');
  if (!slash) {
    strcpy(dir, "./");
    return 0;
  }
  size_t n = size_t(slash - fullPath + 1);
  memcpy(dir, fullPath, n);
  dir[n] = 0;
  return 0;
}

// Writes no terminator; the returned count is the only length of dst.
int string_char_filter(const char* src, char* dst, char ch) {
  if (!src || !dst) return -1;
  int n = 0;
  for (; *src; ++src)
    if (*src != ch) dst[n++] = *src;
  return n;
}

// Non-string elements are skipped but still counted, so the result is the element's position in
// the whole array.
int array_contains_string(const cJSON* jsonArray, const char* text) {
  if (!jsonArray || !text || !cJSON_IsArray(jsonArray)) return -1;
  int i = 0;
  for (const cJSON* it = jsonArray->child; it; it = it->next, ++i)
    if (cJSON_IsString(it) && it->valuestring && strcmp(it->valuestring, text) == 0) return i;
  return -1;
}

namespace {

// Finds the first object balanced in its braces from p: [start, end] or false.
bool balanced_object(const char* p, const char** start, const char** end) {
  // Only brace characters are counted, including any inside JSON strings. "x{a{b}}y" gives the
  // span from the first '{' to the last '}'.
  const char* s = strchr(p, '{');
  if (!s) return false;
  int depth = 0;
  size_t scanned = 0;
  for (const char* q = s; *q; ++q) {
    if (++scanned > kavo::kMaxJsonText) return false;
    if (*q == '{')
      ++depth;
    else if (*q == '}' && --depth == 0) {
      *start = s;
      *end = q;
      return true;
    }
  }
  return false;
}

}  // namespace

// On success the cursor moves past the object, so repeated calls walk consecutive objects. With no
// complete object left, the cursor is unchanged and -1 is returned.
int get_json_item_iter_str(const char** cursor, std::string* out) {
  if (!cursor || !*cursor || !out) {
    kavo::log::raw("[%s]parameter illegal\n", __func__);
    return -1;
  }
  const char *s, *e;
  if (!balanced_object(*cursor, &s, &e)) return -1;
  out->assign(s, size_t(e - s + 1));
  *cursor = e + 1;
  return 0;
}

// Returns a pointer to the closing brace inside src, not past it. The object plus its terminator
// must fit in destSize.
const char* kavo_json_package_get(const char* src, char* dest, size_t destSize) {
  if (!src || !dest || destSize == 0) {
    kavo::log::raw("[%s]parameter illegal\n", __func__);
    return nullptr;
  }
  if (!strchr(src, '{')) {
    kavo::log::raw("[%s]source date length is deficincy\n", __func__);
    return nullptr;
  }
  const char *s, *e;
  if (!balanced_object(src, &s, &e)) {
    kavo::log::raw("[%s]haven't total json package!\n", __func__);
    return nullptr;
  }
  size_t n = size_t(e - s + 1);
  if (n + 1 > destSize) {
    kavo::log::raw("[%s]dest buffer is deficincy\n", __func__);
    return nullptr;
  }
  memcpy(dest, s, n);
  dest[n] = 0;
  return e;
}

namespace kavo {

// cJSON's buffer is released through CFree once copied. A null value or a failed print gives an
// empty string.
std::string json_print(const cJSON* j, bool formatted) {
  if (!j) return {};
  std::unique_ptr<char, CFree> p(formatted ? cJSON_Print(j) : cJSON_PrintUnformatted(j));
  return p ? std::string(p.get()) : std::string();
}

}  // namespace kavo
