// The endpoint configuration the package installs in /etc: the daemon reads
// it with --config, so it may name only keys the daemon knows, each with the
// value the daemon uses anyway. An installed hub then behaves exactly as one
// started without --config until someone edits the file.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/config.h"
#include "support/support.h"

using namespace kavo;

TEST(ShippedConfig, NamesKnownKeysWithTheirDefaults) {
  const std::string file = test::source_dir() + "/packaging/endpoints.json";
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(test::read_text(file).c_str()), cJSON_Delete);
  ASSERT_TRUE(json && cJSON_IsObject(json.get())) << file;

  platform::config_reset();
  std::map<std::string, std::string> defaults;
  for (auto& k : platform::config_keys()) defaults[k] = platform::config_get(k);

  ASSERT_EQ(platform::config_load(file), 0);
  int keys = 0;
  for (cJSON* it = json->child; it; it = it->next, ++keys) {
    SCOPED_TRACE(it->string);
    ASSERT_TRUE(defaults.count(it->string)) << "the daemon does not know this key";
    EXPECT_TRUE(cJSON_IsString(it) || cJSON_IsNumber(it));
    EXPECT_EQ(platform::config_get(it->string), defaults[it->string]);
  }
  EXPECT_GT(keys, 0);
  // The endpoints an engineer re-points on a board are all there.
  for (const char* k : {"local_mqtt_uri", "redis_host", "redis_port", "event_broker_socket", "ntp_server"})
    EXPECT_TRUE(cJSON_HasObjectItem(json.get(), k)) << k;
  platform::config_reset();
}
