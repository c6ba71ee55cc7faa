// Power cuts during the hub's first start: the daemon is killed at random
// instants of its first start, and the start after each cut must come up with
// a valid hub id and parameter file, never reboot for ever.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/util.h"
#include "support/sandbox.h"
#include "support/support.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

const char* const kMacFile = "/data/larovan/data/MACFile.config";
const char* const kParams = "/data/larovan/data/kavo_params.json";
const char* const kBanner = "----------------------517204093318+QRM52K7V1.108.img---------------------\n\n";
const char* const kWriteDirs[] = {"/data/larovan/data", "/usr/local/etc"};

// Only the daemon: no broker or simulators to start, so a round is quick. The
// start is judged up to the services, which do not need them.
void lay_out_bare(test::Sandbox& sb) {
  for (const char* s : {"10-event-broker", "20-mosquitto", "30-lan", "40-cloud"})
    sb.start_script(s, "#!/bin/sh\nexit 0\n");
  sb.stub_output("mosquitto_passwd", "");
  sb.stub_output("systemctl", "");
  sb.init();
}

std::vector<std::string> leftovers(const test::Sandbox& sb) {
  std::vector<std::string> out;
  for (const char* dir : kWriteDirs) {
    DIR* d = opendir(sb.root_path(dir).c_str());
    if (!d) continue;
    while (dirent* e = readdir(d))
      if (files::is_atomic_leftover(e->d_name)) out.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// Dense over the first 40 ms after the banner, where the MAC file and the
// first parameter writes happen, then sparse up to 300 ms.
std::chrono::microseconds cut_instant(int round, std::mt19937& rng) {
  if (round < 40) return std::chrono::microseconds(round * 1000 + int(rng() % 1000));
  return std::chrono::microseconds(40000 + (round - 40) * 13000 + int(rng() % 13000));
}

std::string field(const cJSON* obj, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

TEST(FirstStartPowerCut, EveryNextStartHasAValidIdentity) {
  constexpr int kRounds = 60;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  int cuts_before_mac = 0, cuts_before_params = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto cut = cut_instant(round, rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", cut " + std::to_string(cut.count()) +
                 " us after the banner, seed " + std::to_string(seed));
    test::Sandbox sb;
    lay_out_bare(sb);

    sb.start();
    // The banner is the daemon's first output: the instants count from it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (sb.output().find(kBanner) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << sb.output();
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(cut);
    sb.kill_now();
    if (!sb.exists(kMacFile)) ++cuts_before_mac;
    if (!sb.exists(kParams)) ++cuts_before_params;
    const std::vector<std::string> left = leftovers(sb);
    const std::string mac_after_cut = sb.read(kMacFile);

    sb.start();
    ASSERT_TRUE(test::wait_until(
        [&] {
          std::string o = sb.output();
          return o.find("create log_level_update thread success") != std::string::npos ||
                 o.find("read host mac error") != std::string::npos;
        },
        15s))
        << sb.output();
    sb.kill_now();
    const std::string out = sb.output();
    EXPECT_EQ(out.find("read host mac error"), std::string::npos)
        << "MAC file after the cut: '" << mac_after_cut << "'\n" << out;
    EXPECT_EQ(out.find("host mac set fail"), std::string::npos);

    const std::string mac = sb.read(kMacFile);
    ASSERT_TRUE(std::regex_match(mac, std::regex("0200004b5601[0-9]{4}"))) << "'" << mac << "'";
    EXPECT_NE(out.find("read host mac success: " + mac), std::string::npos);
    JsonPtr params(cJSON_Parse(sb.read(kParams).c_str()));
    ASSERT_TRUE(params && cJSON_IsObject(params.get())) << sb.read(kParams);
    EXPECT_TRUE(std::regex_match(field(params.get(), "randomkey"), std::regex("[0-9a-zA-Z]{16}")));
    EXPECT_EQ(field(params.get(), "mqttUser"), mac);
    const std::string psw = field(params.get(), "mqttPsw");
    EXPECT_TRUE(std::regex_match(psw, std::regex("[0-9A-F]{32}"))) << psw;
    EXPECT_EQ(field(params.get(), "redisPsw"), psw);
    for (auto& f : left) EXPECT_FALSE(sb.exists(f)) << f << " left by the cut is still there";
  }
  // The instants must really have fallen into the first start's writes.
  EXPECT_GT(cuts_before_mac, 0);
  EXPECT_GT(cuts_before_params, 0);
  EXPECT_LT(cuts_before_params, kRounds);
}
