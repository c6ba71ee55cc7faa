// The event-loop handler: one row per event. Events whose effect belongs to a
// service not built yet are named in one log line, never dropped silently.
// Record events carry an owned subdev_ref; text events an owned std::string.
#include <string>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "cloud/request_task.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "model/registry.h"

namespace {

subdev_ref record_of(void* ctx) {
  const subdev_ref* r = ctx ? kavo::event_value<subdev_ref>(ctx) : nullptr;
  return r ? *r : nullptr;
}

// Queues an internal command word for the record's link.
int queue_word(const char* word, connect_type_t link, void* ctx) {
  if (kavo_send_packet(word, link, record_of(ctx)) != 0) {
    KAVO_LOGW("kavo_send_packet '%s' is fail!\n", word);
    return -1;
  }
  return 0;
}

int not_built(uint32_t event, const char* what) {
  KAVO_LOGI("event %u: %s is not built yet\n", unsigned(event), what);
  return 0;
}

}  // namespace

int kavo_event_loop_cb(uint32_t event, void* ctx) {
  KAVO_LOGI("event_loop_cb, event: %d\n", int(event));
  switch (event) {
    case KAVO_EVENT_FACTORY_ERASE:
      KAVO_LOGW("Erase information saved in flash and system restart\n");
      return 0;
    case KAVO_EVENT_SCAN:
      return queue_word("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr);
    case KAVO_EVENT_SYNC_DEV:
      return queue_word("syncDev", SOCKET_CONNECT_TYPE_UDP, ctx);
    case KAVO_EVENT_JSON_STATUS:
      return queue_word("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, ctx);
    case KAVO_EVENT_BIN_CMD: {
      auto rec = record_of(ctx);
      bool tcp = rec && rec->dev_socket.type == SOCKET_CONNECT_TYPE_TCP;
      return queue_word("binCmd", tcp ? SOCKET_CONNECT_TYPE_TCP : SOCKET_CONNECT_TYPE_UDP, ctx);
    }
    case KAVO_EVENT_MINIAPP_RES:
      return queue_word("miniAppRes", SOCKET_CONNECT_TYPE_UDP, ctx);
    case KAVO_EVENT_JSON_STATUS_MQTT:
      return queue_word("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, ctx);
    case KAVO_EVENT_BIN_STATUS_MQTT:
      return queue_word("binStatus", SOCKET_CONNECT_TYPE_MQTT, ctx);
    case KAVO_EVENT_DEVINFO_HTTP_CLEAR: {
      const std::string* id = ctx ? kavo::event_value<std::string>(ctx) : nullptr;
      if (!id) return -1;
      std::string topic = "devInfoHttp/" + product_get_mac_str() + "/" + *id;
      return delete_mqtt_retain(topic.c_str()) < 0 ? -1 : 0;
    }
    case KAVO_EVENT_DEVINFO_PUBLISH: return not_built(event, "device information publisher");
    case KAVO_EVENT_SYNC_DONE: return not_built(event, "sync-done");
    case KAVO_EVENT_DEFAULT_SCENE: return not_built(event, "default scene");
    case KAVO_EVENT_HOST_STATUS_UPLOAD: return not_built(event, "host status upload");
    case KAVO_EVENT_ROOMLIST_PUBLISH: return not_built(event, "room list publisher");
    case KAVO_EVENT_DEVICE_CHECK: return not_built(event, "device check");
    case KAVO_EVENT_TIMER_BROADCAST: return not_built(event, "timer broadcast publisher");
    case KAVO_EVENT_TIMER_INFO: return not_built(event, "timer information publisher");
    case KAVO_EVENT_CONNECTION_UPLOAD: return not_built(event, "connection upload");
    case KAVO_EVENT_MATCH_TIMEOUT: return not_built(event, "matching time-out");
    case KAVO_EVENT_STATUS_SYNC_AGAIN: return not_built(event, "status sync");
    case KAVO_EVENT_ONLINE_SYNC_AGAIN: return not_built(event, "online sync");
    case KAVO_EVENT_DEVICE_ADDED: return not_built(event, "new-device publisher");
    case KAVO_EVENT_DEVINFO_HTTP: return not_built(event, "HTTP device information publisher");
    case KAVO_EVENT_DEVINFO_HTTP_ADDED: return not_built(event, "HTTP device information publisher");
    case KAVO_EVENT_ROOMINFO_HTTP: return not_built(event, "HTTP room information publisher");
    default:
      KAVO_LOGW("event %u has no handler\n", unsigned(event));
      return -1;
  }
}
