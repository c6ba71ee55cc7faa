#pragma once
// Packet cipher (AES-128-ECB with PKCS#7 over the text plus a newline, then
// Base64), the hub's own Base64 coder, and MD5 helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef enum { AES_KEY_TYPE_RANDOM = 0, AES_KEY_TYPE_DEFAULT = 1, AES_KEY_TYPE_NONE = 2 } aes_key_t;

extern const char Base64Code[65];

// In place; the buffer must have room for the newline, the padding and the
// Base64 growth (callers size it).
int kavo_aes_encrypt(const char* key, char* data, int* size);
// In place: Base64 text in, plaintext (with the sender's newline) out.
int kavo_aes_decrypt(const char* key, char* data, int* size);

int evp_aes_128_ecb_pck7_encrypt(const uint8_t* key, uint8_t* data, int len);
int evp_aes_128_ecb_pck7_decrypt(const uint8_t* key, uint8_t* data, int len);
int aes_ecb_paks7_encrypt(uint8_t* data, int len, const uint8_t* key);
int aes_ecb_paks7_decrypt(uint8_t* data, int len, const uint8_t* key);

int Base64Encode(const uint8_t* in, char* out, int inLen);
// out needs inLen / 4 * 3 + 1 bytes.
int Base64Decode(const char* in, uint8_t* out, int inLen);
int kavo_hex_base64_encode(const uint8_t* data, int size, char* out);
int kavo_hex_base64_decode(const char* data, int size, uint8_t* out);

int md5_to_hex_string(const char* text, char* out);        // out: 33 bytes, uppercase
int md5_to_hex_string_small(const char* text, char* out);  // lowercase
std::optional<std::string> md5_compute_file_string(const char* path);
int file_md5sum_get(const char* path, char* out);  // out: 33 bytes
int kavo_file_md5_verify(const char* md5Path);

namespace kavo::codec {

std::string base64_encode(std::string_view bytes);
// Strict: length a multiple of 4, only alphabet characters, padding only at
// the end. nullopt otherwise.
std::optional<std::string> base64_decode_strict(std::string_view text);
// Raw AES-128-ECB/PKCS#7; nullopt for a key that is not 16 bytes, a length
// that is not whole blocks, or bad padding.
std::optional<std::string> aes_encrypt(std::string_view key, std::string_view plain);
std::optional<std::string> aes_decrypt(std::string_view key, std::string_view cipher);
// The packet text: text + "\n", encrypted, Base64.
std::optional<std::string> packet_encrypt(std::string_view key, std::string_view text);
// Base64 + decrypt, plaintext as sent (newline included).
std::optional<std::string> packet_decrypt(std::string_view key, std::string_view b64);
std::string md5_hex(std::string_view data, bool upper);

}  // namespace kavo::codec
