/*
 * Unit tests for the small string, JSON, shell and file helpers, each test calling a helper
 * directly and checking its return code, output buffer and, where a failure is expected, the text
 * it logs. LogCapture is opened just before the call whose log line is checked. The shell tests
 * also run quoted values through a real shell, while ScopedRunner swaps in a fake runner that
 * answers by command name and records each command. File tests work under a ScratchRoot so that
 * every path is built from root.path().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/files.h"
#include "core/log.h"
#include "core/util.h"
#include "platform/runner.h"
#include "support/support.h"

using namespace kavo;

// Digits are compared by value, so leading zeros do not count and a 21-digit value, past the
// 64-bit range, still orders correctly. A null argument gives -2, outside the -1, 0 and 1 results.
TEST(Helpers, CompareNumericStrings) {
  struct Case {
    const char *a, *b;
    int r;
  } cases[] = {{"10", "9", 1}, {"9", "10", -1}, {"007", "7", 0}, {"123456789012345678901", "123456789012345678900", 1},
               {"0", "0", 0}};
  for (auto& c : cases) EXPECT_EQ(compare_numeric_strings(c.a, c.b), c.r) << c.a << " vs " << c.b;
  EXPECT_EQ(compare_numeric_strings(nullptr, "1"), -2);
}

TEST(Helpers, PathsVersionsAndText) {
  char dir[64];
  // A bare file name gives "./", and a full path keeps its trailing slash.
  path_extraction("a.tar.gz", dir);
  EXPECT_STREQ(dir, "./");
  path_extraction("/data/larovan/compress/a.tar.gz", dir);
  EXPECT_STREQ(dir, "/data/larovan/compress/");

  char ver[16];
  // The version is taken from between the 'V' and the given suffix, so "...K7V1.108.img" yields
  // "1.108".
  ASSERT_EQ(version_extract_in_string("517204093318+QRM52K7V1.108.img", ver, ".img"), 0);
  EXPECT_STREQ(ver, "1.108");
  test::LogCapture log;
  EXPECT_EQ(version_extract_in_string("no-version.img", ver, ".img"), -1);
  EXPECT_TRUE(log.contains("Have not V or suffix,source:no-version.img"));

  int mo, d, h, mi;
  ASSERT_EQ(extract_time_info("12月25日8时30分", &mo, &d, &h, &mi), 0);
  // Packing the fields into one number checks all four at once: 12, 25, 8 and 30 give 12250830.
  EXPECT_EQ(mo * 1000000 + d * 10000 + h * 100 + mi, 12250830);

  char dst[16] = {};
  EXPECT_EQ(string_char_filter("a:b:c", dst, ':'), 3);
  // The return value is the count of characters kept, and only those three bytes are compared.
  EXPECT_EQ(std::string(dst, 3), "abc");

  JsonPtr arr(cJSON_Parse("[1,\"x\",\"y\"]"));
  // The result is the index of the matching element, so the number at index 0 is skipped and "y"
  // is found at 2.
  EXPECT_EQ(array_contains_string(arr.get(), "y"), 2);
  EXPECT_EQ(array_contains_string(arr.get(), "z"), -1);
}

TEST(Helpers, SplitsGluedJsonObjects) {
  const char* stream = "{\"a\":1}{\"b\":{\"c\":2}}  {\"d\":3";
  const char* cur = stream;
  std::string obj;
  // Each successful call moves cur past the object it returned, so the next call starts at the
  // next object.
  ASSERT_EQ(get_json_item_iter_str(&cur, &obj), 0);
  EXPECT_EQ(obj, "{\"a\":1}");
  ASSERT_EQ(get_json_item_iter_str(&cur, &obj), 0);
  EXPECT_EQ(obj, "{\"b\":{\"c\":2}}");
  EXPECT_EQ(get_json_item_iter_str(&cur, &obj), -1);  // unbalanced tail stays for later
  test::LogCapture log;
  EXPECT_EQ(get_json_item_iter_str(nullptr, &obj), -1);
  EXPECT_TRUE(log.contains("parameter illegal"));
}

TEST(Helpers, JsonPackageGetRespectsDestination) {
  test::LogCapture log;
  char small[6], big[64];
  const char* src = "xx{\"k\":\"v\"}yy";
  // Six bytes cannot hold the nine-character object plus its terminator.
  EXPECT_EQ(kavo_json_package_get(src, small, sizeof small), nullptr);
  EXPECT_TRUE(log.contains("dest buffer is deficincy"));
  const char* end = kavo_json_package_get(src, big, sizeof big);
  ASSERT_NE(end, nullptr);
  // On success the returned pointer is at the closing brace inside src, not inside the copy.
  EXPECT_EQ(*end, '}');
  EXPECT_STREQ(big, "{\"k\":\"v\"}");
  EXPECT_EQ(kavo_json_package_get("{\"k\":", big, sizeof big), nullptr);
  EXPECT_TRUE(log.contains("haven't total json package!"));
}

TEST(Helpers, RandomKeysUseTheCharacterSetAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    char key[17] = {};
    // The extra byte in key keeps the 16 characters terminated.
    random_key_create(key, 16);
    for (char c : std::string(key)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << key;
    EXPECT_EQ(strlen(key), 16u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);  // no repeats within the same second
}

TEST(Shell, QuotingKeepsPlainValuesAndNeutralisesTheRest) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/data/larovan/uImage", "/data/larovan/uImage"},
      {"517204093318+QRM52K7.tar.gz", "517204093318+QRM52K7.tar.gz"},
      {"a b", "'a b'"},
      {"x; reboot", "'x; reboot'"},
      {"it's", "'it'\\''s'"},
      {"$(id)", "'$(id)'"},
      {"", "''"},
  };
  // Plain path characters pass through unchanged, and anything else is wrapped in single quotes,
  // where an embedded quote becomes '\'' to close, escape and reopen.
  for (auto& c : cases) EXPECT_EQ(platform::shell_quote(c.in), c.out) << c.in;
  // What the shell receives is the value itself.
  int st = 0;
  for (const char* v : {"x; echo pwned", "it's", "$(id)", "a\\b"}) {
    // printf %s echoes its argument unchanged, so the output equals v only if the shell got it as
    // one literal word.
    EXPECT_EQ(test::run_capture("printf %s " + platform::shell_quote(v), &st), v);
  }
  EXPECT_TRUE(platform::valid_file_name("MACFile.config"));
  EXPECT_FALSE(platform::valid_file_name("../etc"));
  EXPECT_FALSE(platform::valid_file_name("a/b"));
  EXPECT_TRUE(platform::valid_hex("a1b2c3d4e5f6", 12));
  EXPECT_FALSE(platform::valid_hex("a1b2c3d4e5fg", 12));
  EXPECT_FALSE(platform::valid_host("evil;host"));
}

TEST(Shell, ExecuteCommandThroughTheRunner) {
  test::ScopedRunner r;
  r.fake.on("md5sum", "d41d8cd98f00b204e9800998ecf8427e  /x\n");
  // The fake runner makes "false" exit with status 1, which kavo_executeCommand reports as an
  // empty result.
  r.fake.on("false", "", 1);
  auto out = kavo_executeCommand("md5sum /x");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(0, 32), "d41d8cd98f00b204e9800998ecf8427e");
  test::LogCapture log;
  EXPECT_FALSE(kavo_executeCommand("false"));
  EXPECT_TRUE(log.contains("-------- close fail 1 ,cmd :false----------!!!!! \n"));
  EXPECT_EQ(r.fake.commands().size(), 2u);
}

TEST(Files, SaveReadRecordAndCount) {
  test::ScratchRoot root;
  std::string p = root.path("/a.json");
  ASSERT_EQ(save_file(p.c_str(), "{\"x\":1}"), 0);
  EXPECT_EQ(read_file(p.c_str()), "{\"x\":1}");
  // A missing file reads as an empty string, just like an empty file.
  EXPECT_EQ(read_file(root.path("/missing").c_str()), "");
  std::string whole;
  EXPECT_EQ(kavo_file_read(p.c_str(), &whole), 1);
  EXPECT_EQ(whole, "{\"x\":1}");
  {
    test::LogCapture log;
    EXPECT_EQ(kavo_file_read(root.path("/missing").c_str(), &whole), -1);
    EXPECT_TRUE(log.contains("open failed!"));
  }
  std::string err = root.path("/error.log");
  // The length argument is the exact message length, 22 here, and each entry is written as a
  // bracketed prefix, the text and a newline.
  kavo_record_log(err.c_str(), "Error type: x , code:1", 22);
  kavo_record_log(err.c_str(), "second", 6);
  std::string logtext = root.read("/error.log");
  EXPECT_EQ(logtext.front(), '[');
  EXPECT_NE(logtext.find("]Error type: x , code:1\n"), std::string::npos);
  EXPECT_NE(logtext.find("]second\n"), std::string::npos);

  ASSERT_EQ(create_directories(root.path("/d/e/f").c_str()), 0);
  root.write("/d/x_bk_0", "1");
  root.write("/d/x_bk_1", "1");
  root.write("/d/other", "1");
  // Only names containing "_bk_" count, so "other" and the subdirectory "e" are left out, and a
  // missing directory gives -1.
  EXPECT_EQ(count_files_in_directory(root.path("/d").c_str(), "_bk_"), 2);
  EXPECT_EQ(count_files_in_directory(root.path("/nope").c_str(), "_bk_"), -1);
  std::vector<std::string> names;
  // Called with 1, the function returns 1 and stores a single matching name.
  EXPECT_EQ(fileName_extract_in_direction(root.path("/d").c_str(), &names, 1, "_bk_"), 1);
  EXPECT_EQ(names.size(), 1u);
}
