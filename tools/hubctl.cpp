// kavo-hubctl: the field engineer's tool. Reads and writes packets exactly as
// the hub does.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus/mqtt_client.h"
#include "core/codec.h"
#include "core/identity.h"
#include "core/util.h"

namespace {

void usage(FILE* f) {
  fprintf(f,
          "usage: kavo-hubctl COMMAND [ARGS]\n"
          "\n"
          "  encrypt --key KEY TEXT     print the packet text of TEXT: TEXT plus a newline,\n"
          "                             AES-128-ECB/PKCS#7 under KEY, Base64\n"
          "  decrypt --key KEY BASE64   print the plaintext of a packet as the hub keeps it\n"
          "                             (the sender's newline included)\n"
          "  bus-publish --topic TOPIC [OPTIONS] PAYLOAD...\n"
          "                             seal each PAYLOAD (the decrypted JSON) as the hub's peers\n"
          "                             do and publish them glued back to back as one message\n"
          "                             on the local broker\n"
          "  --help                     this text\n"
          "\n"
          "KEY is the 16-character key (the hub's random key, the home key or the default key).\n"
          "\n"
          "bus-publish options:\n"
          "  --root DIR       the hub's root (a sandbox's DIR/root): the hub id, its keys and the\n"
          "                   local broker login are read from its files\n"
          "  --cid ID         sender (default: the hub id); with \"i\" 0 the key follows it: the hub\n"
          "                   id takes the random key, the home MAC the home key, others --key\n"
          "  --tcid ID        target (default empty)\n"
          "  --i N            key selector (default 0); non-zero takes the default key\n"
          "  --key KEY        seal with KEY whatever the sender\n"
          "  --wrap           wrap each PAYLOAD as {\"mac\":CID,\"sub\":TCID,\"mid\":\"70502\",\"plaintext\":PAYLOAD}\n"
          "  --uri URI        broker (default tcp://127.0.0.1:1883)\n"
          "  --user U --password P   broker login (default: from --root, else test/507381)\n"
          "  --print          print the message instead of publishing it\n");
}

int fail(const char* what) {
  fprintf(stderr, "kavo-hubctl: %s\n", what);
  return 1;
}

// Parses "--key KEY ARG" in either order.
bool parse_key_arg(const std::vector<std::string>& args, std::string* key, std::string* arg) {
  // Walks the arguments once, taking the word after each "--key" as the key (a later "--key"
  // overwrites an earlier one) and the single other word as ARG. For example, ["TEXT","--key","K"]
  // gives key "K" and arg "TEXT". A second non-key word returns false. A "--key" in last position
  // has no value after it, so it is taken as ARG.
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

std::string read_file(const std::string& path) {
  // If the file cannot be opened, the stream copy yields nothing and the result is an empty string
  // rather than an error.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the hub's files say about it.
struct HubFiles {
  // Any field is left empty when its JSON entry is missing or not a string. bus_publish relies on
  // those empties to fall back to its own defaults.
  std::string hub_id, home_mac, random_key, home_key, user, password;
};

bool read_hub(const std::string& root, HubFiles* h) {
  h->hub_id = read_file(root + "/data/larovan/data/MACFile.config");
  while (!h->hub_id.empty() && isspace(static_cast<unsigned char>(h->hub_id.back()))) h->hub_id.pop_back();
  kavo::JsonPtr p(cJSON_Parse(read_file(root + "/data/larovan/data/kavo_params.json").c_str()));
  // A missing or unreadable parameter file reaches cJSON as an empty string, so parsing fails and
  // the caller reports the error.
  if (!cJSON_IsObject(p.get())) return false;
  auto get = [&](const char* k) {
    const char* v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(p.get(), k));
    return std::string(v ? v : "");
  };
  h->random_key = get("randomkey");
  h->home_key = get("homeKey");
  h->home_mac = get("homeMac");
  h->user = get("mqttUser");
  h->password = get("mqttPsw");
  return true;
}

int bus_publish(const std::vector<std::string>& args) {
  std::string topic, root, cid, tcid, key, uri = "tcp://127.0.0.1:1883", user, password;
  bool have_cid = false, wrap = false, print_only = false;
  long i = 0;
  std::vector<std::string> payloads;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // Consumes the next argument as the option's value by advancing the loop index. It returns
    // false when the option is the last word.
    auto value = [&](std::string* out) {
      if (k + 1 >= args.size()) return false;
      *out = args[++k];
      return true;
    };
    std::string n;
    bool ok = true;
    if (a == "--topic") ok = value(&topic);
    else if (a == "--root") ok = value(&root);
    else if (a == "--cid") ok = have_cid = value(&cid);
    else if (a == "--tcid") ok = value(&tcid);
    else if (a == "--key") ok = value(&key);
    else if (a == "--uri") ok = value(&uri);
    else if (a == "--user") ok = value(&user);
    else if (a == "--password") ok = value(&password);
    else if (a == "--wrap") wrap = true;
    else if (a == "--print") print_only = true;
    else if (a == "--i") {
      ok = value(&n);
      char* end = nullptr;
      i = ok ? strtol(n.c_str(), &end, 10) : 0;
      // The value must be a whole base-10 integer: "3" gives i=3, while "3x" or an empty value is
      // rejected. Any word beginning with "--" that is not a known option is also rejected rather
      // than taken as a payload.
      ok = ok && end && !*end && !n.empty();
    } else if (a.rfind("--", 0) == 0) ok = false;
    else payloads.push_back(a);
    if (!ok) {
      usage(stderr);
      return 2;
    }
  }
  if (topic.empty() || payloads.empty()) {
    usage(stderr);
    return 2;
  }
  HubFiles hub;
  // Without --root, every HubFiles field stays empty, so only --key or a non-zero --i can supply a
  // key.
  if (!root.empty() && !read_hub(root, &hub)) return fail("the hub's parameter file cannot be read");
  if (!have_cid) cid = hub.hub_id;
  if (user.empty()) user = hub.user.empty() ? "test" : hub.user;
  if (password.empty()) password = hub.password.empty() ? "507381" : hub.password;
  // Key choice runs in this order: an explicit --key, then a non-zero i (default key), then a
  // sender equal to the hub id (random key), then a sender equal to the home MAC (home key). The
  // empty-cid guards stop an empty sender from matching empty fields when no root was read.
  if (key.empty()) {
    if (i != 0)
      key = kavo::identity::defaults().default_key;
    else if (!cid.empty() && cid == hub.hub_id)
      key = hub.random_key;
    else if (!cid.empty() && cid == hub.home_mac)
      key = hub.home_key;
  }
  // This also catches the case where no rule above chose a key, since key is then still empty.
  if (key.size() != 16) return fail("no 16-byte key for this sender: give --root or --key");
  std::string message;
  for (const auto& p : payloads) {
    // Each payload must parse as JSON. Unless --wrap is given, the parsed tree only validates it,
    // and the original text is sealed byte for byte.
    kavo::JsonPtr body(cJSON_Parse(p.c_str()));
    if (!body) return fail("a PAYLOAD is not JSON");
    std::string plain = p;
    if (wrap) {
      kavo::JsonPtr w(cJSON_CreateObject());
      cJSON_AddStringToObject(w.get(), "mac", cid.c_str());
      cJSON_AddStringToObject(w.get(), "sub", tcid.c_str());
      cJSON_AddStringToObject(w.get(), "mid", "70502");
      // Ownership of the parsed payload passes to the wrapper object, so body is released and no
      // longer frees it.
      cJSON_AddItemToObject(w.get(), "plaintext", body.release());
      plain = kavo::json_print(w.get(), false);
    }
    auto pack = kavo::codec::packet_encrypt(key, plain);
    if (!pack) return fail("encryption failed");
    kavo::JsonPtr env(cJSON_CreateObject());
    cJSON_AddStringToObject(env.get(), "cid", cid.c_str());
    cJSON_AddStringToObject(env.get(), "tcid", tcid.c_str());
    cJSON_AddNumberToObject(env.get(), "uid", 0);
    cJSON_AddStringToObject(env.get(), "t", "pack");
    cJSON_AddNumberToObject(env.get(), "i", double(i));
    cJSON_AddStringToObject(env.get(), "pack", pack->c_str());
    // Envelopes are printed compactly and appended with no separator, so two payloads yield one
    // message of the form {...}{...}.
    message += kavo::json_print(env.get(), false);
  }
  if (print_only) {
    printf("%s\n", message.c_str());
    return 0;
  }
  kavo::bus::MqttSettings s;
  s.uri = uri;
  s.user = user;
  s.password = password;
  s.connect_timeout_s = 5;
  s.clean_session = true;
  s.auto_reconnect = false;
  // The process id is added to the client id so that two runs at the same time do not share an id
  // on the broker.
  kavo::bus::MqttClient c("kavo-hubctl-" + std::to_string(getpid()), s);
  // Connection fails if the client was not created, the connect could not start, or no connection
  // came within the wait.
  if (!c.created() || c.start_connect() != MQTTASYNC_SUCCESS || !c.wait_connected(6000))
    return fail(("cannot connect to " + uri).c_str());
  int rc = c.publish(topic, message, 1, false, 5000);
  // Disconnecting happens before the publish result is checked, so the client is closed on both
  // paths.
  c.disconnect(2000);
  if (rc != 0) return fail("the broker did not take the message");
  printf("published %zu envelope(s), %zu bytes on %s\n", payloads.size(), message.size(), topic.c_str());
  return 0;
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
  // Only the words after the command are passed on, so the sub-parsers never see the program name
  // or the command itself.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "bus-publish") return bus_publish(args);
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
    // Strict Base64 decoding comes first, so malformed text is reported separately from a bad key
    // or bad padding.
    auto bin = kavo::codec::base64_decode_strict(arg);
    if (!bin) return fail("not valid Base64");
    // AES-128 needs at least one full 16-byte block and a multiple of 16, so a 20-byte input is
    // rejected here before decryption is tried.
    if (bin->size() < 16 || bin->size() % 16 != 0) return fail("ciphertext is not a whole number of 16-byte blocks");
    auto plain = kavo::codec::aes_decrypt(key, *bin);
    if (!plain) return fail("decryption failed: bad padding (wrong key?)");
    // The plaintext is written raw, with no added newline, so the sender's own trailing newline
    // appears exactly as the hub stores it.
    fwrite(plain->data(), 1, plain->size(), stdout);
    return 0;
  }
  fprintf(stderr, "kavo-hubctl: unknown command %s\n", cmd.c_str());
  usage(stderr);
  return 2;
}
