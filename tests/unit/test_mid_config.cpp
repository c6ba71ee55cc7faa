// Model configuration, the plug-in path through the real loader, command
// translation and configuration packages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/codec.h"
#include "core/log.h"
#include "model/mid_config.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;
namespace fs = std::filesystem;

namespace {

// 820101 sets timers_max 8, while 820301 omits it and so gets the default 5. 809031 has a type but
// no class_value, which gives DEV_CLASS_TYPE_NONE and the class_value log.
const char* kConfig = R"({"820101":{"type_value":3,"class_value":3,"timers_max":8},)"
                      R"("820301":{"type_value":3,"class_value":3},"809031":{"type_value":14}})";

// Turns raw status bytes into the base64 text that a device's binParam carries.
std::string b64(const std::vector<uint8_t>& bytes) {
  return codec::base64_encode(std::string(bytes.begin(), bytes.end()));
}

// A gzip'd tar built by hand, so hostile members can be written too.
struct TarMember {
  // The defaults make a regular file ('0') with no data and no link. A claimed size of 0 means the
  // header states the data's real size.
  TarMember(std::string n, char t = '0', std::string d = "", std::string l = "", unsigned claimed = 0)
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), claimed(claimed) {}
  std::string name;
  char type;
  std::string data;
  std::string link;
  unsigned claimed;  // the size field, when not the data's size
};

// Builds a ustar archive: a 512-byte header per member, then its data zero-padded to a multiple of
// 512, then two zero blocks. Every field is written by hand, so a header may carry an escaping
// name, a link out or a false size.
std::string tar_of(const std::vector<TarMember>& members) {
  std::string tar;
  for (auto& m : members) {
    char h[512] = {};
    snprintf(h, 100, "%s", m.name.c_str());
    snprintf(h + 100, 8, "%07o", 0644);
    snprintf(h + 108, 8, "%07o", 0);
    snprintf(h + 116, 8, "%07o", 0);
    // The size field is octal, and claimed lets the header state a size that the data does not
    // have.
    snprintf(h + 124, 12, "%011o", m.claimed ? m.claimed : unsigned(m.data.size()));
    snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    snprintf(h + 157, 100, "%s", m.link.c_str());
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    // The tar checksum is the byte sum of the header with its checksum field counted as eight
    // spaces. The field is therefore blanked before summing and written afterwards.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += m.data;
    // The outer % 512 makes a full block get no padding: 3 data bytes get 509 zeros, while 512 get
    // none.
    tar.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');
  return tar;
}

// Compresses the archive with zlib into path, giving the .tar.gz form that the package checks and
// the installer read.
void write_tar_gz(const std::string& path, const std::vector<TarMember>& members) {
  std::string tar = tar_of(members);
  gzFile g = gzopen(path.c_str(), "wb");
  gzwrite(g, tar.data(), unsigned(tar.size()));
  gzclose(g);
}

// Each test starts with no configuration tree and two real plug-in libraries, 820101 and 820301,
// copied from the build into the scratch root's library directory.
class MidConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    kavo_mid_config_refresh();  // no file yet: no tree
    // INFO level lets the informational messages that tests look for reach the capture.
    kavo_log_level_set(KAVO_LOG_INFO);
    fs::create_directories(root.path("/data/larovan/data/lib"));
    for (auto mid : {"820101", "820301"})
      fs::copy_file(test::binary_dir() + "/plugins/lib" + mid + ".so",
                    root.path(std::string("/data/larovan/data/lib/lib") + mid + ".so"));
  }
  void TearDown() override {
    kavo_log_level_set(KAVO_LOG_WARN); kavo_mid_config_refresh(); }
  // originLength is the length of the base64 text, not of the raw bytes. binParam_size is that
  // JSON's length plus 64; the first binCmd allocation is expected to be four times it.
  kavo_subdev_list_t device(const char* mid, const std::vector<uint8_t>& state) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", "aabbccddeeff");
    snprintf(d.mid, sizeof d.mid, "%s", mid);
    snprintf(d.ver, sizeof d.ver, "%s", "1.0.3");
    std::string s = b64(state);
    d.binParam = R"({"base64Param":")" + s + R"(","originLength":)" + std::to_string(s.size()) + "}";
    d.binParam_size = int(d.binParam.size()) + 64;
    return d;
  }
  test::ScratchRoot root;
  test::LogCapture cap;
};

}  // namespace

TEST_F(MidConfig, ReadUpdateAndLookups) {
  // Before any init, there is no tree.
  EXPECT_EQ(get_mid_config_json(), nullptr);
  root.write("/data/larovan/data/mid_config.json", kConfig);
  cap.clear();
  ASSERT_EQ(kavo_mid_config_init(), 0);
  // The capture is cleared first, so anything logged here comes from init itself.
  EXPECT_EQ(cap.text(), "") << "a valid configuration is read silently";
  EXPECT_EQ(devices::mid_config_timers_max("820101"), 8);
  // A model without timers_max gets 5, and an unknown model gets -1.
  EXPECT_EQ(devices::mid_config_timers_max("820301"), 5);
  EXPECT_EQ(devices::mid_config_timers_max("999999"), -1);
  EXPECT_EQ(product_get_subdev_type_by_config("809031"), 14);
  EXPECT_EQ(get_dev_class_type_by_mid("820101"), DEV_CLASS_TYPE_SWITCH);
  EXPECT_EQ(get_dev_class_type_by_mid("809031"), DEV_CLASS_TYPE_NONE);
  EXPECT_TRUE(cap.contains("get class_value failed!"));

  // A broken or missing file keeps the tree in force.
  auto before = get_mid_config_json();
  root.write("/data/larovan/data/mid_config.json", "{\"820101\":");
  EXPECT_EQ(kavo_mid_config_update(), -1);
  EXPECT_TRUE(cap.contains("!!!!mid config parse to json failed!!!!"));
  EXPECT_TRUE(cap.contains("mid configuration update failed"));
  EXPECT_EQ(get_mid_config_json(), before);
  fs::remove(root.path("/data/larovan/data/mid_config.json"));
  // A missing file also fails the update, yet lookups still answer from the old tree.
  EXPECT_EQ(kavo_mid_config_update(), -1);
  EXPECT_EQ(devices::mid_config_timers_max("820101"), 8);

  root.write("/data/larovan/data/mid_config.json", R"({"820101":{"timers_max":2}})");
  EXPECT_EQ(kavo_mid_config_update(), 0);
  EXPECT_EQ(devices::mid_config_timers_max("820101"), 2);
  // The old tree, held across a successful swap, can still be read.
  EXPECT_EQ(before->child->string, std::string("820101")) << "a holder's tree stays valid after a swap";

  // Refresh drops the tree when the file is broken.
  root.write("/data/larovan/data/mid_config.json", "not json");
  // Unlike update, refresh with an unreadable file leaves no tree at all, so every lookup then
  // fails.
  kavo_mid_config_refresh();
  EXPECT_EQ(get_mid_config_json(), nullptr);
  EXPECT_EQ(devices::mid_config_timers_max("820101"), -1);
  EXPECT_TRUE(cap.contains("mid config json is NULL"));
}

// Rereading the file swaps the new tree in: a device binding meanwhile on
// another thread always finds its model's family.
TEST_F(MidConfig, ReadersNeverSeeAGapWhileTheTreeIsReplaced) {
  root.write("/data/larovan/data/mid_config.json", kConfig);
  ASSERT_EQ(kavo_mid_config_init(), 0);
  // WARN level keeps the 2000 replacements below from flooding the capture.
  kavo_log_level_set(KAVO_LOG_WARN);
  struct Case {
    const char* what;
    // A plain function pointer is used, since lambdas that capture nothing convert to one.
    void (*replace)();
  } cases[] = {
      {"refresh", [] { kavo_mid_config_refresh(); }},
      {"update", [] { kavo_mid_config_update(); }},
  };
  for (auto& c : cases) {
    // The atomic flag lets the reading loop see the writer finish, and the loop counts each lookup
    // made meanwhile.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 1000; ++i) c.replace();
      done = true;
    });
    long reads = 0, gaps = 0;
    while (!done) {
      ++reads;
      // Any answer other than the configured type for 820101 counts as a moment with no tree.
      if (product_get_subdev_type_by_config("820101") != DEV_TYPE_UDP) ++gaps;
    }
    writer.join();
    EXPECT_EQ(gaps, 0) << c.what << ": " << gaps << " of " << reads << " lookups found no configuration";
    EXPECT_EQ(product_get_subdev_type_by_config("820101"), DEV_TYPE_UDP) << c.what;
  }
}

TEST_F(MidConfig, TypeAdapter) {
  root.write("/data/larovan/data/mid_config.json",
             R"({"820101":{"type_value":3},"bad1":{"type_value":"3"},"bad2":{"type_value":15},"none":{}})");
  ASSERT_EQ(kavo_mid_config_init(), 0);
  struct Case {
    const char* mid;
    int rc;
    const char* log;
  } cases[] = {
      {"820101", 0, "mid 820101 is adpted to type 3"},
      {"bad1", -1, "Is't number type"},
      {"bad2", -1, "type value is illegal:15"},
      {"none", -1, "mid none haven't type value"},
      {"unknown", -1, "mid unknown isn't existed in mid config"},
  };
  for (auto& c : cases) {
    kavo_subdev_list_t d;
    snprintf(d.mid, sizeof d.mid, "%s", c.mid);
    EXPECT_EQ(product_subdev_type_adapter(&d), c.rc) << c.mid;
    // The log texts are matched verbatim, so they must equal the adapter's messages byte for byte,
    // spelling included.
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
  }
}

TEST(Base64Room, CommandEncodingBuffer) {
  struct Case {
    int n, size;
  } cases[] = {{0, 1}, {1, 5}, {3, 9}, {47, 65}, {48, 66}, {49, 70}, {96, 131}, {100, 139}};
  for (auto& c : cases) {
    EXPECT_EQ(devices::base64_buffer_size(c.n), c.size) << c.n;
    // The unbroken encoding always fits with its terminator.
    EXPECT_LE((c.n + 2) / 3 * 4 + 1, c.size) << c.n;
  }
}

TEST_F(MidConfig, CommandBecomesTheFrameThroughThePlugin) {
  auto sw = device("820101", {0xA5, 0x81, 0x00, 0x00, 0x26});
  ASSERT_EQ(kavo_json_to_hex_handle(&sw, R"({"cols":["power"],"dat":[1]})"), 0);
  // In these frames the last byte is the low byte of the sum of the others: A5+01+00+01 = A7, and
  // the state A5+81+00+00 ends in 26.
  EXPECT_STREQ(sw.binCmd.c_str(), R"({"t":"binCmd","binCmd":"A5010001A7"})");
  EXPECT_EQ(sw.binCmd_size, 4 * sw.binParam_size);
  EXPECT_TRUE(cap.contains("applied for memory of binCmd for the first time"));
  EXPECT_TRUE(cap.contains("/data/larovan/data/lib/lib820101.so"));

  // The multi-channel model toggles from the state it last reported.
  auto multi = device("820301", {0xA5, 0x81, 0x01, 0x00, 0x01, 0x28});
  char frame[64];
  // frame is 64 bytes, enough for the 42-character result with its terminator.
  ASSERT_EQ(kavo_json_to_hex_to_buffer(&multi, R"({"cols":["power1","power2"],"dat":[2,2]})", frame, sizeof frame), 0);
  EXPECT_STREQ(frame, R"({"t":"binCmd","binCmd":"A50101000201AA"})");
  // A cloud command names the same values "opt"/"p".
  ASSERT_EQ(kavo_json_to_hex_to_buffer(&multi, R"({"t":"cmd","opt":["power3"],"p":[1]})", frame, sizeof frame), 0);
  EXPECT_STREQ(frame, R"({"t":"binCmd","binCmd":"A5010301AA"})");

  // Status back to JSON, and the raw forms.
  char out[256];
  std::string state = multi.binParam.str();
  ASSERT_GT(hex_to_json("820301", state.c_str(), out), 0);
  EXPECT_STREQ(out, R"({"cols":["power1","power2","power3"],"dat":[1,0,1]})");
  // in and out are the same buffer here, and the rewrite still comes out whole.
  ASSERT_GT(json_to_rawjson("820301", out, out), 0);
  EXPECT_STREQ(out, R"({"power1":1,"power2":0,"power3":1})");
  char back[256];
  ASSERT_GT(rawjson_to_json("820301", out, back), 0);
  EXPECT_STREQ(back, R"({"cols":["power1","power2","power3"],"dat":[1,0,1]})");
  // A5+81+00+01 sums to 0x127, so the frame would end in 0x27 like the others, but it ends in 00.
  EXPECT_EQ(hex_to_json("820101", b64({0xA5, 0x81, 0x00, 0x01, 0x00}).c_str(), out), -1) << "bad checksum";
}

TEST_F(MidConfig, TranslationFailures) {
  auto sw = device("820101", {0xA5, 0x81, 0x00, 0x00, 0x26});
  char small[16];
  // The result for this command is 36 characters, more than the 16-byte buffer.
  EXPECT_EQ(kavo_json_to_hex_to_buffer(&sw, R"({"cols":["power"],"dat":[1]})", small, sizeof small), -1)
      << "a result longer than the buffer fails";
  EXPECT_EQ(kavo_json_to_hex_to_buffer(&sw, R"({"x":1})", small, 0), -1);
  EXPECT_TRUE(cap.contains("json_cmd or dev_list or buffer or bufsize is illegal"));

  // This is a copy of a working device with only its state emptied. It is refused before its
  // library is used, which the missing "use " log shows.
  auto never = sw;
  never.binParam.clear();
  cap.clear();
  EXPECT_EQ(kavo_json_to_hex_handle(&never, R"({"cols":["power"],"dat":[1]})"), -1);
  EXPECT_TRUE(cap.contains("'aabbccddeeff' binParam is NULL, Unable to control!"));
  EXPECT_FALSE(cap.contains("use ")) << "the plug-in is not called";

  cap.clear();
  EXPECT_EQ(json_to_hex("777777", "{}", small), -1);
  // A model whose library is absent fails with the loader's own error text in the log.
  EXPECT_TRUE(cap.contains("lib777777.so: cannot open shared object file: No such file or directory"));

  // A library without the entry points: the loader's own message.
  Dl_info info{};
  // dladdr finds the file of the zlib library this test links. Copied under a model's library
  // name, it is a real shared object lacking hex_to_json.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  fs::copy_file(info.dli_fname, root.path("/data/larovan/data/lib/libnoentry.so"));
  cap.clear();
  EXPECT_EQ(hex_to_json("noentry", "{}", small), -1);
  EXPECT_TRUE(cap.contains("libnoentry.so: undefined symbol: hex_to_json"));

  // A model id never names a path outside the library directory.
  cap.clear();
  // A model id with parent steps is refused before any library is opened.
  EXPECT_EQ(json_to_hex("../../820101", "{}", small), -1);
  EXPECT_FALSE(cap.contains("use "));
}

TEST_F(MidConfig, PackageContainment) {
  std::string dir = root.path("/pkg");
  fs::create_directories(dir);
  struct Case {
    const char* what;
    std::vector<TarMember> members;
    bool ok;
  } cases[] = {
      {"plain", {{"libx.so", '0', "elf"}, {"mid_config.json", '0', "{}"}, {"sub/", '5'}}, true},
      {"inner link", {{"libx.so.1", '2', "", "libx.so"}}, true},
      {"absolute", {{"/etc/passwd", '0', "x"}}, false},
      {"parent", {{"sub/../../x", '0', "x"}}, false},
      {"dotdot name", {{"..", '5'}}, false},
      {"link out", {{"evil", '2', "", "/etc"}}, false},
      {"link up", {{"evil", '2', "", "../../data"}}, false},
      {"hard link out", {{"evil", '1', "", "../x"}}, false},
      {"device", {{"dev", '3'}}, false},
      {"long name", {{"././@LongLink", 'L', "../escape\n"}, {"short", '0', "x"}}, false},
      {"pax path", {{"pax", 'x', "18 path=../escape\n"}, {"short", '0', "x"}}, false},
      {"long inner name", {{"././@LongLink", 'L', std::string(300, 'n')}, {"short", '0', "x"}}, true},
  };
  for (auto& c : cases) {
    std::string path = dir + "/" + c.what + ".tar.gz";
    write_tar_gz(path, c.members);
    std::string why;
    // Each archive is checked twice, gzipped from a file and as the raw tar bytes, and the two
    // must agree. why carries the reason into the failure message.
    EXPECT_EQ(devices::package_is_contained(path, &why), c.ok) << c.what << ": " << why;
    EXPECT_EQ(devices::tar_is_contained(tar_of(c.members), &why), c.ok) << c.what << " unpacked: " << why;
  }
  // A name record's size field is not believed: refused before a 64 MiB read
  // or allocation, not after.
  std::string huge = tar_of({{"././@LongLink", 'L', "", "", 64u << 20}});
  std::string why;
  EXPECT_FALSE(devices::tar_is_contained(huge, &why));
  EXPECT_EQ(why, "name record too large");
  // Only the two gzip magic bytes make a truncated stream, which is refused; a null why is
  // accepted.
  root.write("/pkg/truncated.tar.gz", "\x1f\x8b");
  EXPECT_FALSE(devices::package_is_contained(dir + "/truncated.tar.gz", nullptr));
}

TEST_F(MidConfig, PackageInstall) {
  // Nothing to do without a package.
  EXPECT_EQ(kavo_subdev_config_upgrade_from_package(), 0);
  EXPECT_TRUE(cap.contains("Haven't devices config files need to upgrade!!!"));

  // A hostile package is refused and nothing is unpacked.
  std::string evil = root.path("/data/larovan/larovan_config_V2.tar.gz");
  // The single member climbs three levels; refusal means nothing appears at the scratch root.
  write_tar_gz(evil, {{"../../../outside.json", '0', "{}"}});
  EXPECT_EQ(kavo_subdev_config_upgrade_from_package(), -1);
  EXPECT_TRUE(cap.contains("refused"));
  EXPECT_FALSE(fs::exists(root.path("/outside.json")));
  // The refused package is removed, so the next run finds only the good one.
  fs::remove(evil);

  // A good one: libraries stay in the library directory, configuration
  // files move up to the data directory, the package goes.
  std::string good = root.path("/data/larovan/larovan_config_V3.tar.gz");
  write_tar_gz(good, {{"lib820999.so", '0', "elf"}, {"mid_config.json", '0', kConfig}});
  // The library stays in lib, mid_config.json moves up to the data directory, and the package is
  // deleted.
  EXPECT_EQ(kavo_subdev_config_upgrade_from_package(), 0);
  EXPECT_TRUE(fs::exists(root.path("/data/larovan/data/lib/lib820999.so")));
  EXPECT_EQ(root.read("/data/larovan/data/mid_config.json"), kConfig);
  EXPECT_FALSE(fs::exists(good));
  // Rereading the moved configuration brings back timers_max 8 for 820101.
  EXPECT_EQ(kavo_mid_config_update(), 0);
  EXPECT_EQ(devices::mid_config_timers_max("820101"), 8);
}
