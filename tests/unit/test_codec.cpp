/*
 * Checks the packet cipher, Base64 and MD5 helpers by playing the result-returning codec::
 * wrappers against the in-place C functions. Each group pins down output lengths, round trips and
 * the failure path, where a failure returns an error code or an empty result, logs, and leaves the
 * caller's size untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/codec.h"
#include "core/log.h"
#include "support/support.h"

using namespace kavo;

namespace {
const char* kKey = "Tq7#Lm2@Zp9!Vw4$";
}

// Encryption appends a newline, pads to 16-byte blocks and Base64-encodes: "abc" plus newline is 4
// bytes, padded to 16, giving 24 characters; 15 characters plus newline fill 16 bytes exactly and
// gain a whole padding block, so 32 bytes give 44 characters; 31 plus newline is 32 bytes, padded
// to 48, giving 64.
TEST(PacketCipher, LengthsFollowTextPlusNewline) {
  struct Case {
    std::string text;
    size_t b64_len;
  } cases[] = {
      {"abc", 24},               // 4 bytes -> one block
      {std::string(15, 'x'), 44},  // 16 bytes -> a full padding block more
      {"", 24},                  // just the newline
      {std::string(31, 'y'), 64},
  };
  for (auto& c : cases) {
    auto enc = codec::packet_encrypt(kKey, c.text);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), c.b64_len) << c.text;
    auto dec = codec::packet_decrypt(kKey, *enc);
    ASSERT_TRUE(dec);
    // Decryption hands the appended newline back with the text.
    EXPECT_EQ(*dec, c.text + "\n");
  }
}

TEST(PacketCipher, InPlaceMatchesSafeCoderAndRoundTrips) {
  // The 256-byte buffer leaves room for the longer Base64 text that in-place encryption writes
  // over the plaintext.
  char buf[256] = "{\"t\":\"hb\",\"msgId\":7}";
  int size = 0;
  ASSERT_EQ(kavo_aes_encrypt(kKey, buf, &size), 0);
  EXPECT_EQ(std::string(buf), *codec::packet_encrypt(kKey, "{\"t\":\"hb\",\"msgId\":7}"));
  EXPECT_EQ(size, int(strlen(buf)));
  ASSERT_EQ(kavo_aes_decrypt(kKey, buf, &size), 0);
  EXPECT_STREQ(buf, "{\"t\":\"hb\",\"msgId\":7}\n");
  EXPECT_EQ(size, int(strlen(buf)));
}

TEST(PacketCipher, MalformedInputFailsCleanly) {
  // Logging at INFO lets the capture see the decrypt failure message checked after the loop.
  test::LogCapture log;
  kavo_log_level_set(KAVO_LOG_INFO);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"shorter than a block", "QUJD"},
      {"wrong key gives bad padding", *codec::packet_encrypt("0000000000000000", "hello")},
      {"not base64 at all", "%%%%%%%%%%%%%%%%%%%%%%%%"},
      {"empty", ""},
  };
  for (auto& c : cases) {
    std::string copy = c.text;
    // The 64 extra zero bytes give the in-place decoder room to work and keep the text terminated.
    copy.resize(copy.size() + 64, '\0');
    // Starting at -7 shows that a failed decrypt leaves the caller's size untouched.
    int size = -7;
    EXPECT_EQ(kavo_aes_decrypt(kKey, copy.data(), &size), -1) << c.name;
    EXPECT_EQ(size, -7) << c.name;
    EXPECT_FALSE(codec::packet_decrypt(kKey, c.text)) << c.name;
  }
  EXPECT_TRUE(log.contains("decrypt is fail!"));
  // Fifteen bytes are not a whole 16-byte block, so the raw decrypt refuses them.
  EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(reinterpret_cast<const uint8_t*>(kKey),
                                         reinterpret_cast<uint8_t*>(std::string(15, 'a').data()), 15),
            -1);
  // A five-character key yields no result rather than a shorter cipher.
  EXPECT_FALSE(codec::aes_encrypt("short", "x"));
  kavo::log::reset_filters();
}

TEST(Base64, DecodeLengthRules) {
  struct Case {
    const char* in;
    int len;
    const char* out;
  } cases[] = {
      {"QQ==", 1, "A"}, {"QUI=", 2, "AB"}, {"QUJD", 3, "ABC"}, {"", 0, ""}, {"=", 0, ""}, {"QUJDRA==", 4, "ABCD"},
  };
  for (auto& c : cases) {
    uint8_t out[16];
    // Filling with 0x55 means the zero expected at out[len] must have been written by the decoder
    // as a terminator.
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(Base64Decode(c.in, out, int(strlen(c.in))), c.len) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(c.len)), c.out) << c.in;
    EXPECT_EQ(out[c.len], 0) << c.in;
  }
}

TEST(Base64, RefusesNullAndWrongLength) {
  test::LogCapture log;
  uint8_t out[8];
  EXPECT_EQ(Base64Decode(nullptr, out, 4), 0);
  // A length of 3 that disagrees with strlen of the 4-character input is refused, like a null
  // input, with 0 and a log line.
  EXPECT_EQ(Base64Decode("QUJD", out, 3), 0);
  EXPECT_TRUE(log.contains("OrgString == NULL or Base64String == NULL"));
  EXPECT_TRUE(log.contains("OrgStringLen is equal to strlen(OrgString)"));
}

TEST(Base64, EncodeLengthAndStrictDecode) {
  for (int n = 0; n < 40; ++n) {
    std::string in;
    // The bytes i*37+11 wrap through the whole char range, and n from 0 to 39 covers each
    // remainder of n%3.
    for (int i = 0; i < n; ++i) in += char(i * 37 + 11);
    char out[80];
    int len = Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), out, n);
    // For example n=4: 4/3*4 is 4, plus 4 for the partial group, gives 8.
    EXPECT_EQ(len, n / 3 * 4 + (n % 3 ? 4 : 0));
    EXPECT_EQ(int(strlen(out)), len);
    auto back = codec::base64_decode_strict(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
  // Strict decoding refuses a length that is not a multiple of 4, padding before data, a character
  // outside the alphabet, a trailing newline and a group of padding only.
  for (const char* bad : {"QUJ", "QU=D", "Q!JD", "QUJD\n", "===="}) EXPECT_FALSE(codec::base64_decode_strict(bad)) << bad;
}

TEST(Md5, KnownDigestsAndFiles) {
  char out[33];
  // The plain form prints uppercase hex and the _small form lowercase, so each is compared in its
  // own case.
  ASSERT_EQ(md5_to_hex_string("", out), 0);
  EXPECT_STREQ(out, "D41D8CD98F00B204E9800998ECF8427E");
  ASSERT_EQ(md5_to_hex_string_small("abc", out), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");

  test::ScratchRoot root;
  std::string bytes("a\0b", 3);  // the zero byte counts
  root.write("/f.bin", bytes);
  auto sum = md5_compute_file_string(root.path("/f.bin").c_str());
  ASSERT_TRUE(sum);
  // The file digest equals the lowercase digest of the same three bytes and differs from the
  // digest of "a" alone, so reading the file does not stop at the zero byte.
  EXPECT_EQ(*sum, codec::md5_hex(bytes, true));
  EXPECT_NE(*sum, codec::md5_hex("a", true));
  // A missing file gives an empty result rather than a digest.
  EXPECT_FALSE(md5_compute_file_string(root.path("/missing").c_str()));
}
