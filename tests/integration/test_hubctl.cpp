// kavo-hubctl against the openssl command line on the same keys and texts.
#include <gtest/gtest.h>

#include <random>

#include "support/support.h"

using namespace kavo;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so byte 0x41 becomes "41";
// openssl -K takes the 16-byte key in this form, as 32 digits.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string hubctl() { return test::binary_dir() + "/bin/kavo-hubctl"; }

// Keys and texts hold shell metacharacters (the fourth case), so every argument goes through
// quoting.
std::string q(const std::string& s) { return platform::shell_quote(s); }

}  // namespace

TEST(Hubctl, AgreesWithOpensslByteForByte) {
  // A fixed seed makes the random cases the same on every run.
  std::mt19937 rng(12345);
  std::string printable;
  for (char c = 32; c < 127; ++c) printable += c;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Tq7#Lm2@Zp9!Vw4$", "abc"},
      {"0123456789abcdef", std::string(15, 'x')},
      {"0123456789abcdef", ""},
      {"'\"$`\\ ;|&()<>*?!", "{\"t\":\"hb\",\"msgId\":1}"},
      {"AAAAAAAAAAAAAAAA", "中文 text ü"},
  };
  for (int i = 0; i < 20; ++i) {
    std::string key, text;
    // Sixteen printable characters give the 16-byte key of AES-128; texts run from 0 to 299
    // characters.
    for (int k = 0; k < 16; ++k) key += printable[rng() % printable.size()];
    int len = int(rng() % 300);
    for (int k = 0; k < len; ++k) text += printable[rng() % printable.size()];
    cases.push_back({key, text});
  }
  for (auto& [key, text] : cases) {
    int st = 0;
    std::string ours = test::run_capture(hubctl() + " encrypt --key " + q(key) + " " + q(text), &st);
    ASSERT_EQ(st, 0) << key;
    // openssl is fed the text with a trailing newline, and -A keeps its Base64 on one line;
    // hubctl's output must equal that plus its own newline.
    std::string theirs = test::run_capture("printf '%s\\n' " + q(text) + " | openssl enc -aes-128-ecb -K " + hex(key) +
                                           " -base64 -A");
    EXPECT_EQ(ours, theirs + "\n") << "key " << key << " text " << text;
    // The trailing newline is cut before the ciphertext is handed back to decrypt.
    std::string back = test::run_capture(hubctl() + " decrypt --key " + q(key) + " " + q(ours.substr(0, ours.size() - 1)), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(back, text + "\n");
  }
}

TEST(Hubctl, ClearErrorsForBadInput) {
  const std::string good = "0123456789abcdef";
  // In the padding case, a short text encrypted under another key is one 16-byte block, 24 Base64
  // characters, whose padding fails under the good key.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"encrypt --key short hello", "16 bytes"},
      {"decrypt --key 0123456789abcdefX QUJD", "16 bytes"},
      {"decrypt --key " + good + " 'not base64!'", "Base64"},
      {"decrypt --key " + good + " QUJD", "16-byte blocks"},
      {"decrypt --key " + good + " " +
           test::run_capture(hubctl() + " encrypt --key fedcba9876543210 hello").substr(0, 24),
       "padding"},
      {"frobnicate", "unknown command"},
  };
  for (auto& c : cases) {
    int st = 0;
    // Errors go to stderr, so it is merged into the captured text.
    std::string err = test::run_capture(hubctl() + " " + c.args + " 2>&1", &st);
    EXPECT_NE(st, 0) << c.args;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << " -> " << err;
  }
  // Starting at 1 proves the status was really set to 0.
  int st = 1;
  EXPECT_NE(test::run_capture(hubctl() + " --help", &st).find("encrypt --key KEY TEXT"), std::string::npos);
  EXPECT_EQ(st, 0);
}
