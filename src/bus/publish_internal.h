#pragma once
// Shared by the publisher sources of this folder only.
#include <cjson/cJSON.h>

#include "core/log.h"

#define MQ_LOG(fmt, ...) KAVO_MLOG(LOGLEVEL_MQTT, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::bus {

// Prints the package, frees it and queues it for the local broker; logs it.
int publish_package(const char* topic, cJSON* package, int retain);

}  // namespace kavo::bus
