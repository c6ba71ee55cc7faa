#pragma once
// The LAN devices' connection state to the cloud: a "connect" request the
// request task answers on "connect/<home MAC>", sent at once or debounced.
#include <cjson/cJSON.h>

// Queues {"t":"connect","onlineSub":[...],"offlineSub":[...]} (empty arrays
// for null) on an MQTT link. 0 or -1.
int kavo_send_udpdev_connect(const cJSON* online, const cJSON* offline);
// Uploads 2 s after the last of a burst of calls, and at once on every 20th
// call of a burst.
void kavo_connect_upload_delay(void);

namespace kavo::connect_upload {

// Forgets the timer and the count (tests; the timer table is reset apart).
void reset();

}  // namespace kavo::connect_upload
