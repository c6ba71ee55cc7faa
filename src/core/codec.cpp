/*
 * Wraps OpenSSL AES-128-ECB with PKCS#7 padding, a table-driven Base64 coder and MD5 digests,
 * offering std::optional helpers in kavo::codec and C-style functions that work in place on caller
 * buffers. A packet is text plus a newline, encrypted by aes_encrypt, then Base64-encoded by
 * base64_encode; packet_decrypt checks the Base64 strictly before decrypting. The C-style
 * functions write results back into the caller's buffer with a trailing NUL, so callers must size
 * buffers for padding and Base64 growth. decode_table is built once at static initialisation from
 * Base64Code and is shared by the strict checker and Base64Decode.
 */
#include "core/codec.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "platform/runner.h"

// Indexed by 6-bit values 0..63; decode_table is the reverse mapping built from it.
const char Base64Code[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace kavo::codec {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// out must hold len + 16 bytes. Returns the output length or -1.
int evp_run(bool enc, const uint8_t* key, const uint8_t* in, int len, uint8_t* out) {
  // A new context on each call, freed by the unique_ptr on every return path, so no cipher state
  // carries between calls.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return -1;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, enc ? 1 : 0) != 1) return -1;
  // With padding on, encryption always adds 1 to 16 bytes (16 bytes in gives 32 out), which is why
  // out needs len + 16; decryption fails in Final when the last block's padding is invalid.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n1, in, len) != 1) return -1;
  if (EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1) return -1;
  return n1 + n2;
}

// -1 marks every byte outside the alphabet, '=' included.
int8_t decode_table[256];
// The lambda runs during static initialisation; table_ready exists only to make it run before any
// decode.
bool table_ready = [] {
  memset(decode_table, -1, sizeof decode_table);
  for (int i = 0; i < 64; ++i) decode_table[uint8_t(Base64Code[i])] = int8_t(i);
  return true;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Room for 4 characters per full 3-byte group, up to 4 for a partial group, and the NUL that
  // Base64Encode writes: 5 bytes gives 1 * 4 + 5 = 9, trimmed to 8.
  std::string out(bytes.size() / 3 * 4 + 5, '\0');
  int n = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), out.data(), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Padding is counted only at the end, so "QQ==" checks just "QQ", while an '=' earlier in the
  // text fails the table check below.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < text.size() - pad; ++i)
    if (decode_table[uint8_t(text[i])] < 0) return std::nullopt;
  // 3 bytes per quad plus the terminator Base64Decode writes.
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = Base64Decode(text.data(), reinterpret_cast<uint8_t*>(out.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> aes_encrypt(std::string_view key, std::string_view plain) {
  if (key.size() != 16) return std::nullopt;
  std::string out(plain.size() + 16, '\0');
  int n = evp_run(true, reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(plain.data()),
                  int(plain.size()), reinterpret_cast<uint8_t*>(out.data()));
  if (n < 0) return std::nullopt;
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> aes_decrypt(std::string_view key, std::string_view cipher) {
  // Ciphertext must be whole blocks and at least one block.
  if (key.size() != 16 || cipher.size() < 16 || cipher.size() % 16 != 0) return std::nullopt;
  std::string out(cipher.size() + 16, '\0');
  int n = evp_run(false, reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(cipher.data()),
                  int(cipher.size()), reinterpret_cast<uint8_t*>(out.data()));
  if (n < 0) return std::nullopt;
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> packet_encrypt(std::string_view key, std::string_view text) {
  std::string plain(text);
  // The receiver sees this newline, because packet_decrypt returns the plaintext with it.
  plain += '\n';
  auto c = aes_encrypt(key, plain);
  if (!c) return std::nullopt;
  return base64_encode(*c);
}

std::optional<std::string> packet_decrypt(std::string_view key, std::string_view b64) {
  auto c = base64_decode_strict(b64);
  if (!c) return std::nullopt;
  return aes_decrypt(key, *c);
}

std::string md5_hex(std::string_view data, bool upper) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md5 = EVP_md5();
  // A digest failure ends the process rather than returning.
  if (!md5 || EVP_Digest(data.data(), data.size(), md, &len, md5, nullptr) != 1) {
    printf("Unknown message digest MD5");
    exit(1);
  }
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first, so the 16-byte digest becomes 32 hex characters.
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace kavo::codec

using namespace kavo;

int evp_aes_128_ecb_pck7_encrypt(const uint8_t* key, uint8_t* data, int len) {
  if (!key || !data || len < 0) return -1;
  // The result is copied back into data, so data must hold n + 1 bytes, up to len + 17.
  std::vector<uint8_t> out(size_t(len) + 16);
  int n = codec::evp_run(true, key, data, len, out.data());
  if (n < 0) return -1;
  memcpy(data, out.data(), size_t(n));
  data[n] = 0;
  return n;
}

int evp_aes_128_ecb_pck7_decrypt(const uint8_t* key, uint8_t* data, int len) {
  if (!key || !data || len < 16) return -1;
  std::vector<uint8_t> out(size_t(len) + 16);
  int n = codec::evp_run(false, key, data, len, out.data());
  if (n < 0) return -1;
  memcpy(data, out.data(), size_t(n));
  data[n] = 0;
  return n;
}

int aes_ecb_paks7_encrypt(uint8_t* data, int len, const uint8_t* key) {
  int n = evp_aes_128_ecb_pck7_encrypt(key, data, len);
  if (n < 0) {
    KAVO_LOGE("in ssl aes encrypt fail code: %d\n\n", n);
    return -1;
  }
  log::raw("outLen is %d\n", n);
  return n;
}

int aes_ecb_paks7_decrypt(uint8_t* data, int len, const uint8_t* key) {
  int n = evp_aes_128_ecb_pck7_decrypt(key, data, len);
  if (n < 0) {
    KAVO_LOGE("in ssl aes decrypt fail code: %d\n\n", n);
    return -1;
  }
  return n;
}

// Each full 3-byte group becomes 4 characters; a leftover 1 or 2 bytes becomes 2 or 3 characters
// followed by '=' padding.
int Base64Encode(const uint8_t* in, char* out, int inLen) {
  if (!in || !out || inLen < 0) return 0;
  int o = 0, i = 0;
  for (; i + 2 < inLen; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out[o++] = Base64Code[(v >> 18) & 63];
    out[o++] = Base64Code[(v >> 12) & 63];
    out[o++] = Base64Code[(v >> 6) & 63];
    out[o++] = Base64Code[v & 63];
  }
  int rest = inLen - i;
  if (rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    out[o++] = Base64Code[(v >> 18) & 63];
    out[o++] = Base64Code[(v >> 12) & 63];
    // With one leftover byte both trailing characters are '='.
    out[o++] = rest == 2 ? Base64Code[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  // Writes the terminator at out[o], so out needs one byte beyond the returned length.
  out[o] = 0;
  return o;
}

int Base64Decode(const char* in, uint8_t* out, int inLen) {
  if (!in || !out) {
    KAVO_LOGW("OrgString == NULL or Base64String == NULL\n\n");
    return 0;
  }
  // The length must equal strlen, so text with an embedded NUL returns 0.
  if (inLen < 0 || size_t(inLen) != strlen(in)) {
    KAVO_LOGW("OrgStringLen is equal to strlen(OrgString)\n\n");
    return 0;
  }
  int quads = inLen / 4;
  int o = 0;
  for (int q = 0; q < quads; ++q) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t d = codec::decode_table[uint8_t(in[q * 4 + k])];
      v = (v << 6) | uint32_t(d < 0 ? 0 : d);  // outside the set (and '=') counts as 0
    }
    out[o++] = uint8_t(v >> 16);
    out[o++] = uint8_t(v >> 8);
    out[o++] = uint8_t(v);
  }
  int len = quads * 3;
  // Padding is found by searching the whole string: "QUJD" keeps 3 bytes, "QQ==" gives 3 - 2 = 1.
  if (strstr(in, "=="))
    len -= 2;
  else if (strchr(in, '='))
    len -= 1;
  if (len < 0) len = 0;  // "=" alone must not give a negative length
  out[len] = 0;
  return len;
}

int kavo_hex_base64_encode(const uint8_t* data, int size, char* out) { return Base64Encode(data, out, size); }
int kavo_hex_base64_decode(const char* data, int size, uint8_t* out) { return Base64Decode(data, out, size); }

// Appends '\n' at data[len] before encrypting; the key is taken as at most 16 bytes, so a shorter
// key makes aes_encrypt fail.
int kavo_aes_encrypt(const char* key, char* data, int* size) {
  if (!key || !data || !size) {
    KAVO_INVALID_ARG(key && data && size);
    return -2;
  }
  size_t len = strlen(data);
  data[len] = '\n';
  data[len + 1] = 0;
  ++len;
  KAVO_LOGD("encrypt in len ->%d;\n", int(len));
  auto c = codec::aes_encrypt(std::string_view(key, strnlen(key, 16)), std::string_view(data, len));
  if (!c) {
    // On failure the newline is removed again, leaving the caller's text as it was.
    data[len - 1] = 0;
    KAVO_LOGE("encrypt is fail!\n\n");
    return -1;
  }
  KAVO_LOGD("encrypt out len ->%d;\n", int(c->size()));
  std::string b64 = codec::base64_encode(*c);
  // Example: 10 characters plus newline is 11 bytes, padded to 16 cipher bytes, then 24 Base64
  // characters written over data.
  memcpy(data, b64.data(), b64.size());
  data[b64.size()] = 0;
  *size = int(b64.size());
  return 0;
}

int kavo_aes_decrypt(const char* key, char* data, int* size) {
  if (!key || !data || !size) {
    KAVO_INVALID_ARG(key && data && size);
    return -2;
  }
  size_t len = strlen(data);
  // Sized as Base64Decode requires: 3 bytes per 4 characters plus the terminator.
  std::vector<uint8_t> bin(len / 4 * 3 + 1);
  int n = Base64Decode(data, bin.data(), int(len));
  KAVO_LOGD("lenth_decrypt->%d;\n", n);
  auto p = codec::aes_decrypt(std::string_view(key, strnlen(key, 16)),
                              std::string_view(reinterpret_cast<char*>(bin.data()), size_t(n)));
  if (!p) {
    KAVO_LOGE("decrypt is fail!\n");
    return -1;
  }
  // The plaintext is cut at its first NUL; an empty result counts as failure.
  size_t plain = strnlen(p->data(), p->size());
  if (plain == 0) return -1;
  // The plaintext is never longer than the Base64 text it came from.
  memcpy(data, p->data(), plain);
  data[plain] = 0;
  *size = int(plain);
  return 0;
}

int md5_to_hex_string(const char* text, char* out) {
  if (!text || !out) return -1;
  std::string h = codec::md5_hex(text, true);
  // Copies 33 bytes: the 32 hex characters and the NUL.
  memcpy(out, h.c_str(), 33);
  return 0;
}

int md5_to_hex_string_small(const char* text, char* out) {
  if (!text || !out) return -1;
  std::string h = codec::md5_hex(text, false);
  memcpy(out, h.c_str(), 33);
  return 0;
}

std::optional<std::string> md5_compute_file_string(const char* path) {
  if (!path) {
    log::raw("parameters illegal");
    return std::nullopt;
  }
  FILE* fp = fopen(path, "rb");
  if (!fp) {
    log::raw("Error: Failed to open file '%s' (%s)\n", path, strerror(errno));
    return std::nullopt;
  }
  std::unique_ptr<FILE, decltype(&fclose)> guard(fp, fclose);
  struct stat sb {};
  // The buffer is sized from fstat; a read shorter than that size fails.
  fstat(fileno(fp), &sb);
  std::string data(size_t(sb.st_size), '\0');
  size_t got = fread(data.data(), 1, data.size(), fp);
  if (got != data.size()) {
    log::raw("read error,read bytes:%ld ,file sizee:%ld \n", long(got), long(data.size()));
    return std::nullopt;
  }
  return codec::md5_hex(data, true);
}

int file_md5sum_get(const char* path, char* out) {
  if (!path || !out) return -1;
  if (access(path, F_OK) != 0) {
    KAVO_LOGW("file is not exist!\n");
    return -1;
  }
  // awk keeps only the digest column; only its first 32 characters are copied.
  auto r = kavo_executeCommand(("md5sum " + platform::shell_quote(path) + " | awk '{print $1}'").c_str());
  if (!r || r->size() < 32) return -1;
  memcpy(out, r->data(), 32);
  out[32] = 0;
  return 0;
}

int kavo_file_md5_verify(const char* md5Path) {
  if (!md5Path) return -1;
  auto r = kavo_executeCommand(("md5sum -c " + platform::shell_quote(md5Path)).c_str());
  // Success is judged by "OK" appearing anywhere in the command output.
  if (r && r->find("OK") != std::string::npos) {
    KAVO_LOGI("%s modify pass\n", md5Path);
    return 0;
  }
  KAVO_LOGW("%s modify failed\n", md5Path);
  KAVO_LOGW("md5sum -c failed\n");
  return -1;
}
