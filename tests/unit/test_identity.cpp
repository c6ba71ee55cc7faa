/*
 * Exercises device identity and parameter persistence against a scratch filesystem root, a fake
 * command runner, a controlled clock and a log capture, all owned by the fixture. Each test starts
 * from identity::reset() with empty data directories. Most tests then call first_start to create
 * the parameter file and credentials. They drive the product_* setters and the kavo_info_* load
 * and save calls, then inspect the JSON file, its ten numbered backups and the outside copy under
 * /usr/local/etc. Shell side effects are checked through the commands the fake records, while ls
 * and touch reach the real shell so that files are really created.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/params.h"
#include "core/util.h"
#include "support/support.h"

using namespace kavo;

namespace {

class IdentityTest : public ::testing::Test {
 protected:
  // Runs before every identity test. It clears identity state and raises the level to INFO so the
  // messages checked through cap are emitted.
  void SetUp() override {
    identity::reset();
    kavo_log_level_set(KAVO_LOG_INFO);
    // Writing an empty .keep creates each directory under the scratch root before the identity
    // code writes there.
    root.write("/data/larovan/data/.keep", "");
    root.write("/data/larovan/configs/.keep", "");
    root.write("/usr/local/etc/.keep", "");
    // Answers like BusyBox: the pipeline's awk picks the field.
    run.fake.on("HWaddr", "02:42:AC:11:00:02\n");
    // FirstStart later expects this address back from product_get_LwIP_ip.
    run.fake.on("inet addr", "192.168.1.20\n");
    // Real commands the persistence relies on.
    run.fake.on("ls ", [](const std::string& c) { return platform::ShellRunner().run(c); });
    run.fake.on("touch ", [](const std::string& c) { return platform::ShellRunner().run(c); });
  }
  // Resets identity and log filters so state set by one test does not reach the next.
  void TearDown() override {
    identity::reset();
    log::reset_filters();
  }
  // Simulates a first boot: init on an empty data directory, then product_set_info with the
  // defaults, which generates the MAC file, random key and credentials. An ASSERT failure returns
  // only from this helper, so the calling test keeps running.
  void first_start() {
    ASSERT_EQ(kavo_flash_init(), -1);  // a new, empty parameter file has no backup yet
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
  }
  // Parses the file afresh on each call; an empty or non-JSON file yields a null JsonPtr, which
  // callers check with ASSERT_TRUE.
  JsonPtr params() { return JsonPtr(cJSON_Parse(root.read("/data/larovan/data/kavo_params.json").c_str())); }

  // root.path maps a device path to its place inside the scratch root, as in the command strings
  // checked below.
  test::ScratchRoot root;
  // Records every command so tests can ask ran() for a substring or read commands().
  test::ScopedRunner run;
  // wall_now supplies the stored ts value, and slept_ms totals the sleeps the code requested.
  test::ScopedClock clk;
  // Collects log output for contains and count.
  test::LogCapture cap;
};

}  // namespace

TEST_F(IdentityTest, FirstStartCreatesIdentityFilesAndCredentials) {
  first_start();
  std::string mac = root.read("/data/larovan/data/MACFile.config");
  // The id is the fake HWaddr in lower case without colons, followed by four digits.
  ASSERT_TRUE(std::regex_match(mac, std::regex("0242ac110002[0-9]{4}"))) << mac;
  EXPECT_EQ(product_get_host_mac_str(), mac);
  EXPECT_EQ(product_get_hidver(), "1.108");
  EXPECT_EQ(product_get_LwIP_ip(), "192.168.1.20");

  auto p = params();
  ASSERT_TRUE(p);
  std::vector<std::string> keys;
  // Collects the top-level names so the exact set of stored fields is checked, not only their
  // presence. Sorting removes any dependence on insertion order.
  for (cJSON* it = p->child; it; it = it->next) keys.push_back(it->string);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"activation", "mqttPsw", "mqttUser", "randomkey", "redisPsw", "t", "ts"}));
  EXPECT_STREQ(cJSON_GetObjectItem(p.get(), "t")->valuestring, "params");
  std::string key = cJSON_GetObjectItem(p.get(), "randomkey")->valuestring;
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-zA-Z]{16}")));
  // The MQTT user is the MAC id, and the 32-digit uppercase hex password is reused for Redis.
  EXPECT_EQ(std::string(cJSON_GetObjectItem(p.get(), "mqttUser")->valuestring), mac);
  std::string psw = cJSON_GetObjectItem(p.get(), "mqttPsw")->valuestring;
  EXPECT_TRUE(std::regex_match(psw, std::regex("[0-9A-F]{32}")));
  EXPECT_EQ(std::string(cJSON_GetObjectItem(p.get(), "redisPsw")->valuestring), psw);
  EXPECT_EQ(cJSON_GetObjectItem(p.get(), "activation")->valueint, 0);
  // The creation timestamp comes from the controlled clock, so it can be compared exactly as a
  // double.
  EXPECT_EQ(cJSON_GetObjectItem(p.get(), "ts")->valuedouble, double(clk.clock.wall_now()));

  std::string text = root.read("/data/larovan/data/kavo_params.json");
  // After the first save, all ten numbered backups and the outside copy must be byte-identical to
  // the main file.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(root.read("/data/larovan/data/params_file_bk_" + std::to_string(i)), text);
  EXPECT_EQ(root.read("/usr/local/etc/kavo_params_bk.json"), text);

  // Credentials are installed by shell commands. The password file gets the MAC as user,
  // redis.conf gets a requirepass line appended, and both services are restarted.
  EXPECT_TRUE(run.fake.ran("mosquitto_passwd -b " + root.path("/data/larovan/configs/mqtt_passwd") + " " + mac + " " + psw));
  EXPECT_TRUE(run.fake.ran("systemctl restart mosquitto"));
  EXPECT_TRUE(run.fake.ran("echo 'requirepass " + psw + "' >> " + root.path("/data/larovan/configs/redis.conf")));
  EXPECT_TRUE(run.fake.ran("systemctl restart redis"));
  EXPECT_TRUE(root.exists("/data/larovan/configs/mqtt_passwd"));
}

TEST_F(IdentityTest, KeysNeverChangeAcrossRestarts) {
  first_start();
  std::string key = product_get_random_key(), psw = product_get_mqttpsw(), mac = product_get_host_mac_str();
  // Clearing the record lets the final check prove that no restart ran mosquitto_passwd again.
  run.fake.clear();
  for (int restart = 0; restart < 3; ++restart) {
    identity::reset();
    // The parameter file and its backups now exist, so init returns 0 instead of the first-start
    // -1.
    ASSERT_EQ(kavo_flash_init(), 0);
    kavo_dev_info_t d = identity::defaults();
    ASSERT_EQ(product_set_info(&d), 0);
    EXPECT_EQ(product_get_random_key(), key);
    EXPECT_EQ(product_get_mqttpsw(), psw);
    EXPECT_EQ(product_get_redispsw(), psw);
    EXPECT_EQ(product_get_host_mac_str(), mac);
  }
  EXPECT_FALSE(run.fake.ran("mosquitto_passwd"));
  EXPECT_TRUE(cap.contains("randomkey is already exists! -> " + key));
}

TEST_F(IdentityTest, DamagedParameterFileIsRestoredFromTheFirstValidBackup) {
  first_start();
  product_set_province("Guangdong");
  std::string good = root.read("/data/larovan/data/kavo_params.json");
  // Each case damages a chosen set of backups and possibly the outside copy, then empties the main
  // file. The expected restore source is the first valid one in order: backups 0 to 9, then the
  // outside copy.
  struct Case {
    const char* name;
    std::vector<int> damaged_backups;
    bool damage_outside;
    bool restored;
  } cases[] = {
      {"truncated to 0 bytes: backup 0", {}, false, true},
      {"backup 0 damaged too: backup 1", {0}, false, true},
      {"all ten damaged: the outside copy", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, true},
      {"nothing valid: left for the next save", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, false},
  };
  for (auto& c : cases) {
    // Every case begins from intact copies so that damage from an earlier case does not carry
    // over.
    for (int i = 0; i < 10; ++i) root.write("/data/larovan/data/params_file_bk_" + std::to_string(i), good);
    root.write("/usr/local/etc/kavo_params_bk.json", good);
    // A truncated JSON object fails verification, which is what makes a backup count as damaged.
    for (int i : c.damaged_backups) root.write("/data/larovan/data/params_file_bk_" + std::to_string(i), "{\"t\":");
    if (c.damage_outside) root.write("/usr/local/etc/kavo_params_bk.json", "");
    // An empty main file starts the restore. In the last case nothing valid exists, so the file
    // stays empty and -1 is returned.
    root.write("/data/larovan/data/kavo_params.json", "");
    cap.clear();
    EXPECT_EQ(kavo_params_config_file_comfirm(), c.restored ? 0 : -1) << c.name;
    EXPECT_EQ(root.read("/data/larovan/data/kavo_params.json"), c.restored ? good : "") << c.name;
    EXPECT_TRUE(cap.contains("file is error ,cover it by backup file!")) << c.name;
  }
  // Not JSON is treated the same way.
  for (int i = 0; i < 10; ++i) root.write("/data/larovan/data/params_file_bk_" + std::to_string(i), good);
  // The backups are intact again, while the outside copy is still empty from the last case, so
  // backup 0 supplies the content.
  root.write("/data/larovan/data/kavo_params.json", "garbage");
  EXPECT_EQ(kavo_params_config_file_comfirm(), 0);
  EXPECT_TRUE(cap.contains("It's not json type"));
  EXPECT_EQ(root.read("/data/larovan/data/kavo_params.json"), good);
}

TEST_F(IdentityTest, SaveOnlyOnChangeAndRefuseEmptyValues) {
  first_start();
  // Describes each string field by its setter, getter and JSON key, so one loop checks all eleven
  // the same way.
  struct Case {
    int (*set)(const char*);
    std::string (*get)();
    const char* key;
  } cases[] = {
      {product_set_province, product_get_province, "province"}, {product_set_city, product_get_city, "city"},
      {product_set_APIDomain, product_get_APIDomain, "domain"}, {product_set_lng, product_get_lng, "lng"},
      {product_set_lat, product_get_lat, "lat"},                {product_set_orderID, product_get_orderID, "orderID"},
      {product_set_ssid, product_get_ssid, "ssid"},             {product_set_wifiPsw, product_get_wifiPsw, "wifiPsw"},
      {product_set_home_key, product_get_home_key, "homeKey"},  {product_set_Gnetkey, product_get_Gnetkey, "Gnetkey"},
      {product_set_mac_str, product_get_mac_str, "homeMac"},
  };
  const std::string file = "/data/larovan/data/kavo_params.json";
  for (auto& c : cases) {
    // Null and empty values are refused with -1 before anything is stored.
    EXPECT_EQ(c.set(nullptr), -1) << c.key;
    EXPECT_EQ(c.set(""), -1) << c.key;
    ASSERT_EQ(c.set("v1"), 0) << c.key;
    EXPECT_EQ(c.get(), "v1");
    auto p = params();
    EXPECT_STREQ(cJSON_GetObjectItem(p.get(), c.key)->valuestring, "v1") << c.key;
    // Same value again: no write at all (the removed file stays removed).
    unlink(root.path(file).c_str());
    EXPECT_EQ(c.set("v1"), 0) << c.key;
    EXPECT_FALSE(root.exists(file)) << c.key;
    // Backup 0 was refreshed by the v1 save, so restoring from it keeps every value stored so far
    // for the later restart checks.
    root.write(file, root.read("/data/larovan/data/params_file_bk_0"));
  }
  // The numeric homeId follows the same rule: repeating 42 must not recreate the deleted file.
  ASSERT_EQ(product_set_homeId(42), 0);
  unlink(root.path(file).c_str());
  EXPECT_EQ(product_set_homeId(42), 0);
  EXPECT_FALSE(root.exists(file));
  root.write(file, root.read("/data/larovan/data/params_file_bk_0"));
  ASSERT_EQ(product_set_dis_server_info("dis.example", 8000), 0);
  auto p = params();
  EXPECT_STREQ(cJSON_GetObjectItem(p.get(), "dishost")->valuestring, "dis.example");
  EXPECT_EQ(cJSON_GetObjectItem(p.get(), "disport")->valueint, 8000);
  EXPECT_EQ(product_get_match_status(), 0);
  // The network key is the match state at the next start.
  identity::reset();
  kavo_dev_info_t d = identity::defaults();
  ASSERT_EQ(product_set_info(&d), 0);
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(product_get_province(), "v1");
  EXPECT_EQ(product_get_homeId(), 42);
  EXPECT_EQ(product_get_dis_port(), 8000);
}

TEST_F(IdentityTest, LoadWidthsAndOversizeRefusal) {
  first_start();
  int32_t big = 70000;
  // 70000 needs more than 16 bits, so the narrower loads show truncation. Two bytes give 70000 mod
  // 65536 = 4464, and one byte gives 70000 mod 256 = 112.
  ASSERT_EQ(kavo_info_save("num", &big, 4, TYPE_NUMBER), 0);
  uint16_t w16 = 0;
  uint8_t w8 = 0;
  int32_t w32 = 0;
  ASSERT_EQ(kavo_info_load("num", &w32, 4, TYPE_NUMBER), 0);
  ASSERT_EQ(kavo_info_load("num", &w16, 2, TYPE_NUMBER), 0);
  ASSERT_EQ(kavo_info_load("num", &w8, 1, TYPE_NUMBER), 0);
  EXPECT_EQ(w32, 70000);
  EXPECT_EQ(w16, uint16_t(70000));
  EXPECT_EQ(w8, uint8_t(70000));
  // A number no integer holds (a damaged file) is refused, not converted.
  const std::string saved = root.read("/data/larovan/data/kavo_params.json");
  // All three values lie outside int64 as well. 1e300 and the 37-digit number are above its
  // maximum, and -1e19 is below its minimum of about -9.2e18.
  for (const char* huge : {"1e300", "-1e19", "1666666666666666666666666666666666666"}) {
    std::string text = "{\"t\":\"params\",\"num\":" + std::string(huge) + "}";
    root.write("/data/larovan/data/kavo_params.json", text);
    w32 = 7;
    EXPECT_EQ(kavo_info_load("num", &w32, 4, TYPE_NUMBER), -1) << huge;
    EXPECT_EQ(w32, 7) << huge;
  }
  EXPECT_TRUE(cap.contains("num value is out of range in kavo_params.json"));
  root.write("/data/larovan/data/kavo_params.json", saved);
  char small[4];
  // A four-byte buffer receives the first three MAC characters plus the terminator: long strings
  // are cut, not refused.
  ASSERT_EQ(kavo_info_load("mqttUser", small, sizeof small, TYPE_STRING), 0);
  EXPECT_STREQ(small, "024");
  EXPECT_EQ(kavo_info_load("absent", small, sizeof small, TYPE_STRING), -1);
  EXPECT_TRUE(cap.contains("absent key is not exist in kavo_params.json"));

  // Indented would pass 2047 bytes: the compact print is written instead.
  for (int i = 0; i < 40; ++i) {
    std::string k = "k" + std::to_string(i);
    // Forty 20-character values under keys k0 to k39 grow the file enough that the indented print
    // passes the limit.
    ASSERT_EQ(kavo_info_save(k.c_str(), std::string(20, 'x').c_str(), 20, TYPE_STRING), 0);
  }
  std::string text = root.read("/data/larovan/data/kavo_params.json");
  EXPECT_LE(text.size(), 2047u);
  EXPECT_EQ(configure_file_json_type_verify(root.path("/data/larovan/data/kavo_params.json").c_str()), 0);
  // Even compact too long: refused, file unchanged and readable.
  std::string huge(1500, 'y');
  EXPECT_EQ(kavo_info_save("huge", huge.c_str(), int(huge.size()), TYPE_STRING), -1);
  EXPECT_EQ(root.read("/data/larovan/data/kavo_params.json"), text);
}

TEST_F(IdentityTest, ConcurrentSavesLoseNothing) {
  first_start();
  std::vector<std::thread> ts;
  // Six threads each save five distinct numeric keys. Every key must appear afterwards, so
  // concurrent read-modify-write saves must not overwrite each other's additions.
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        // The keys c00 to c54 are unique because t and i are single digits.
        std::string k = "c" + std::to_string(t) + std::to_string(i);
        int32_t v = t * 10 + i;
        kavo_info_save(k.c_str(), &v, 4, TYPE_NUMBER);
      }
    });
  for (auto& t : ts) t.join();
  auto p = params();
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 5; ++i) {
      cJSON* it = cJSON_GetObjectItem(p.get(), ("c" + std::to_string(t) + std::to_string(i)).c_str());
      ASSERT_TRUE(it) << t << i;
      EXPECT_EQ(it->valueint, t * 10 + i);
    }
}

TEST_F(IdentityTest, KilledDuringSavesAlwaysLeavesAReadableFileOrBackup) {
  first_start();
  platform::set_runner(nullptr);  // the child uses the real shell for "sync"
  // A fixed seed makes the kill times repeat across runs.
  std::mt19937 rng(7);
  const std::string file = root.path("/data/larovan/data/kavo_params.json");
  for (int round = 0; round < 25; ++round) {
    // The child saves in an endless loop and is killed with SIGKILL after 2 ms to just under 42
    // ms, cutting writes at arbitrary points.
    pid_t pid = fork();
    if (pid == 0) {
      log::set_sink([](std::string_view) {});
      for (int32_t i = 0;; ++i) {
        kavo_info_save("counter", &i, 4, TYPE_NUMBER);
        std::string v = "city" + std::to_string(i);
        kavo_info_save("city", v.c_str(), int(v.size()), TYPE_STRING);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    bool main_ok = configure_file_json_type_verify(file.c_str()) == 0;
    // The ASSERT accepts a valid backup as fallback, while the EXPECT below demands that the main
    // file itself is whole.
    bool backup_ok = bool(get_backup_right_file_name());
    ASSERT_TRUE(main_ok || backup_ok) << "round " << round;
    EXPECT_TRUE(main_ok) << "the atomic rename keeps the main file whole, round " << round;
  }
  platform::set_runner(&run.fake);

  // The cut writes left their temporary files; the next start removes every
  // one of them and nothing else.
  const std::string data = root.path("/data/larovan/data");
  EXPECT_GT(files::remove_atomic_leftovers(data), 0);
  // -A lists hidden names too, and the temporary files of cut writes start with a dot.
  std::istringstream listing(test::run_capture("ls -A '" + data + "'"));
  for (std::string n; std::getline(listing, n);) {
    EXPECT_TRUE(std::regex_match(n, std::regex(R"(kavo_params\.json|params_file_bk_[0-9]|MACFile\.config|\.keep)"))) << n;
  }
}

TEST_F(IdentityTest, EmptyOrDamagedMacFileCountsAsAbsent) {
  const std::string mac_file = "/data/larovan/data/MACFile.config";
  // A file is kept only when it holds an id of exactly sixteen characters. Any other content is
  // replaced by a new id built from the fake HWaddr.
  struct Case {
    const char* content;
    bool kept;
  } cases[] = {
      {"", false},                   // created, then cut before its content
      {"0242ac110002", false},       // too short
      {"0242ac1100021234\n", false}, // too long
      {"garbage-garbage!", false},   // right length, not an id
      {"0242ac11000212x4", false},
      {"0242ac1100029876", true},
  };
  for (auto& c : cases) {
    root.write(mac_file, c.content);
    cap.clear();
    // Verify returns 0 both when it keeps the file and when it regenerates it.
    ASSERT_EQ(kavo_mac_file_verify(), 0) << c.content;
    std::string now = root.read(mac_file);
    if (c.kept)
      EXPECT_EQ(now, c.content);
    else
      EXPECT_TRUE(std::regex_match(now, std::regex("0242ac110002[0-9]{4}"))) << c.content << " -> " << now;
    // The creation message must appear exactly when the file was regenerated.
    EXPECT_EQ(cap.contains("create mac file successfully,the  host mac is " + now), !c.kept) << c.content;
    identity::reset();
    // After a reset, product_set_host_mac must read back the id the file now holds.
    EXPECT_EQ(product_set_host_mac(), 0) << c.content;
    EXPECT_EQ(product_get_host_mac_str(), now);
  }
}

TEST_F(IdentityTest, StartRemovesTemporaryFilesOfCutWrites) {
  first_start();
  // Leftovers have the hidden .<name>.tmp-<digits>-<digits> shape of cut writes. Each entry in
  // others breaks that shape somewhere and must survive.
  const char* leftovers[] = {
      "/data/larovan/data/.kavo_params.json.tmp-812-3",
      "/data/larovan/data/.params_file_bk_4.tmp-812-7",
      "/data/larovan/data/.MACFile.config.tmp-97-0",
      "/usr/local/etc/.kavo_params_bk.json.tmp-812-14",
  };
  const char* others[] = {
      "/data/larovan/data/notes.tmp",
      "/data/larovan/data/kavo_params.json.tmp-812-3",  // not hidden: not one of ours
      "/data/larovan/data/.x.tmp-12-ab",
      "/data/larovan/data/.tmp-1-2",
      "/usr/local/etc/.keep",
  };
  for (auto* p : leftovers) root.write(p, "{\"t\":");
  for (auto* p : others) root.write(p, "keep");
  std::string params = root.read("/data/larovan/data/kavo_params.json");
  ASSERT_EQ(kavo_flash_init(), 0);
  for (auto* p : leftovers) EXPECT_FALSE(root.exists(p)) << p;
  for (auto* p : others) EXPECT_TRUE(root.exists(p)) << p;
  // One log line per removed leftover, four in all.
  EXPECT_EQ(cap.count("left by an interrupted write"), std::size(leftovers));
  EXPECT_EQ(root.read("/data/larovan/data/kavo_params.json"), params);
}

TEST_F(IdentityTest, MacFileFailuresAndReboots) {
  test::ScopedRunner broken;  // ifconfig answers nothing
  broken.fake.on("touch ", [](const std::string& c) { return platform::ShellRunner().run(c); });
  EXPECT_EQ(kavo_mac_file_verify(), -1);
  EXPECT_FALSE(root.exists("/data/larovan/data/MACFile.config")) << "no empty MAC file may stay behind";
  // Sleeps are measured as a difference because the total may already include earlier waits.
  int64_t slept = clk.clock.slept_ms();
  kavo_flash_init();
  // Init retries the failed verify five times with a 3000 ms sleep after each, 5 × 3000 = 15000
  // ms, and then issues a single reboot.
  EXPECT_EQ(clk.clock.slept_ms() - slept, 5 * 3000);
  EXPECT_EQ(cap.count("kavo_mac_file_verify() failed,reboot"), 5u);
  auto cmds = broken.fake.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "reboot"), 1);

  // A MAC file of the wrong length: a second read after 2 s, then a reboot.
  root.write("/data/larovan/data/MACFile.config", "0242ac110002");
  broken.fake.clear();
  slept = clk.clock.slept_ms();
  kavo_dev_info_t d = identity::defaults();
  product_set_info(&d);
  EXPECT_TRUE(cap.contains("host mac set fail on second times,it will reboot now!"));
  EXPECT_TRUE(broken.fake.ran("reboot"));
  // GE allows further sleeps beyond the required 2000 + 8000 ms.
  EXPECT_GE(clk.clock.slept_ms() - slept, 2000 + 8000);
}

TEST_F(IdentityTest, ClockCalibration) {
  int hook_calls = 0;
  // Counting hook calls shows that it fires only once per process, on the first successful
  // calibration.
  identity::set_first_calibration_hook([&] { ++hook_calls; });
  product_set_time_calibration(1);
  EXPECT_EQ(product_systime_calibrate(0, "2024-05-01 08:30:00"), -1);  // already calibrating
  EXPECT_FALSE(run.fake.ran("timedatectl"));
  product_set_time_calibration(0);
  // A null time string in mode 0 fails and leaves the state at 0.
  EXPECT_EQ(product_systime_calibrate(0, nullptr), -1);
  EXPECT_EQ(product_get_time_calibration(), 0);

  // The fake status reports the same local time that set-time is given.
  run.fake.on("timedatectl status", "               Local time: Wed 2024-05-01 08:30:00 UTC\n");
  EXPECT_EQ(product_systime_calibrate(0, "2024-05-01 08:30:00"), 0);
  EXPECT_TRUE(run.fake.ran("timedatectl set-time '2024-05-01 08:30:00'"));
  EXPECT_TRUE(run.fake.ran("timedatectl set-ntp true"));
  // State 2 marks a finished calibration; state 1, set earlier, made the call refuse.
  EXPECT_EQ(product_get_time_calibration(), 2);
  EXPECT_EQ(product_systime_calibrate(1, nullptr), 0);  // calibrated: nothing more
  EXPECT_EQ(hook_calls, 1);

  product_set_time_calibration(0);
  // Mode 1 goes through ntpdate, whose success line is faked here.
  run.fake.on("ntpdate", " 1 May 08:30:01 ntpdate[1]: adjust time server 1.2.3.4 offset 0.001 sec\n");
  EXPECT_EQ(product_systime_calibrate(1, nullptr), 0);
  EXPECT_EQ(hook_calls, 1);  // only the first calibration in the process

  // 23:30 plus 8 hours crosses midnight, so the buffer is rewritten in place to 2024-05-02
  // 07:30:00.
  char text[32] = "2024-05-01 23:30:00";
  run.fake.on("timedatectl status", "Local time: Thu 2024-05-02 07:30:00 UTC\n");
  EXPECT_EQ(product_set_systime(text, 8), 0);  // zone hours are added
  EXPECT_STREQ(text, "2024-05-02 07:30:00");
}

TEST_F(IdentityTest, FactoryResetOfFilesRegeneratesCredentials) {
  first_start();
  std::string key = product_get_random_key();
  run.fake.clear();
  // Clearing deletes the main file and every backup, stops both services and installs new
  // credentials, so the random key changes.
  ASSERT_EQ(kavo_info_clear(), 0);
  EXPECT_TRUE(run.fake.ran("rm -f " + root.path("/data/larovan/data/kavo_params.json")));
  EXPECT_TRUE(run.fake.ran("rm -f " + root.path("/data/larovan/data") + "/params_file_bk*"));
  EXPECT_TRUE(run.fake.ran("systemctl stop mosquitto"));
  EXPECT_TRUE(run.fake.ran("systemctl stop redis"));
  EXPECT_TRUE(run.fake.ran("mosquitto_passwd -b"));
  EXPECT_NE(product_get_random_key(), key);
  // The system() call is logged together with its command.
  EXPECT_TRUE(cap.contains("system(systemctl stop redis)"));
}
