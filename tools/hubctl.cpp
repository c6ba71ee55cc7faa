// kavo-hubctl: the field engineer's tool. Reads and writes packets exactly as
// the hub does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/codec.h"

namespace {

void usage(FILE* f) {
  fprintf(f,
          "usage: kavo-hubctl COMMAND [ARGS]\n"
          "\n"
          "  encrypt --key KEY TEXT     print the packet text of TEXT: TEXT plus a newline,\n"
          "                             AES-128-ECB/PKCS#7 under KEY, Base64\n"
          "  decrypt --key KEY BASE64   print the plaintext of a packet as the hub keeps it\n"
          "                             (the sender's newline included)\n"
          "  --help                     this text\n"
          "\n"
          "KEY is the 16-character key (the hub's random key, the home key or the default key).\n");
}

int fail(const char* what) {
  fprintf(stderr, "kavo-hubctl: %s\n", what);
  return 1;
}

// Parses "--key KEY ARG" in either order.
bool parse_key_arg(const std::vector<std::string>& args, std::string* key, std::string* arg) {
  bool have_key = false, have_arg = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      *key = args[++i];
      have_key = true;
    } else if (!have_arg) {
      *arg = args[i];
      have_arg = true;
    } else {
      return false;
    }
  }
  return have_key && have_arg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(stdout);
    return 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string key, arg;
  if (cmd == "encrypt" || cmd == "decrypt") {
    if (!parse_key_arg(args, &key, &arg)) {
      usage(stderr);
      return 2;
    }
    if (key.size() != 16) return fail("the key must be exactly 16 bytes");
    if (cmd == "encrypt") {
      auto out = kavo::codec::packet_encrypt(key, arg);
      if (!out) return fail("encryption failed");
      printf("%s\n", out->c_str());
      return 0;
    }
    auto bin = kavo::codec::base64_decode_strict(arg);
    if (!bin) return fail("not valid Base64");
    if (bin->size() < 16 || bin->size() % 16 != 0) return fail("ciphertext is not a whole number of 16-byte blocks");
    auto plain = kavo::codec::aes_decrypt(key, *bin);
    if (!plain) return fail("decryption failed: bad padding (wrong key?)");
    fwrite(plain->data(), 1, plain->size(), stdout);
    return 0;
  }
  fprintf(stderr, "kavo-hubctl: unknown command %s\n", cmd.c_str());
  usage(stderr);
  return 2;
}
