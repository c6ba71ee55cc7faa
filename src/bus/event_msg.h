#pragma once
// The JSON event envelope, payload and table body used on both local channels.
// Builders take ownership of the objects handed to them.
#include <cjson/cJSON.h>

#include <cstdbool>

cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat);
cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext);
cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain);
