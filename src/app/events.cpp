// The event-loop handler: one row per event. Events whose effect belongs to a
// service not built yet are named in one log line, never dropped silently.
// Record events carry an owned subdev_ref; text events an owned std::string.
#include <string>

#include "app/app.h"
#include "bus/local_mqtt.h"
#include "bus/publish.h"
#include "cloud/connect_upload.h"
#include "cloud/host_status.h"
#include "cloud/request_task.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/log.h"
#include "devices/bus_events.h"
#include "devices/device_sync.h"
#include "model/registry.h"

namespace {

// Returns the subdev_ref an event carries, or an empty reference when the context is null or
// event_value finds no subdev_ref in it. Every case below that needs a record starts here.
subdev_ref record_of(void* ctx) {
  const subdev_ref* r = ctx ? kavo::event_value<subdev_ref>(ctx) : nullptr;
  return r ? *r : nullptr;
}

// Queues an internal command word for the record's link.
int queue_word(const char* word, connect_type_t link, void* ctx) {
  // A null ctx is allowed: the word then goes out with an empty record, as the scan case does. Any
  // non-zero result from kavo_send_packet becomes -1 with a warning.
  if (kavo_send_packet(word, link, record_of(ctx)) != 0) {
    KAVO_LOGW("kavo_send_packet '%s' is fail!\n", word);
    return -1;
  }
  return 0;
}

// Gives null for a missing context, and the text cases turn that into -1.
const std::string* text_of(void* ctx) { return ctx ? kavo::event_value<std::string>(ctx) : nullptr; }

int with_text(void* ctx, int (*fn)(const char*)) {
  const std::string* t = text_of(ctx);
  return t ? fn(t->c_str()) : -1;
}

// The flag becomes the handler's second argument: 0 for the plain publish cases and 1 for the
// added-device HTTP publish. Without a record the handler is not called and the result is -1.
int with_record(void* ctx, int (*fn)(const kavo_subdev_list_t*, int), int flag) {
  auto rec = record_of(ctx);
  return rec ? fn(rec.get(), flag) : -1;
}

int sync_type(void* ctx) {
  // A missing value yields -1, and the sync-again handlers receive that -1 unchanged rather than
  // having it rejected here.
  const int* t = ctx ? kavo::event_value<int>(ctx) : nullptr;
  return t ? *t : -1;
}

int not_built(uint32_t event, const char* what) {
  // Returns 0, so an event whose service is absent counts as handled rather than failed. It writes
  // one log line each time such an event arrives.
  KAVO_LOGI("event %u: %s is not built yet\n", unsigned(event), what);
  return 0;
}

}  // namespace

// Returns the chosen handler's result. An event number with no case logs a warning and returns -1.
// install_hooks registers this function as the request layer's event handler.
int kavo_event_loop_cb(uint32_t event, void* ctx) {
  KAVO_LOGI("event_loop_cb, event: %d\n", int(event));
  switch (event) {
    case KAVO_EVENT_FACTORY_ERASE:
      KAVO_LOGW("Erase information saved in flash and system restart\n");
      return 0;
    case KAVO_EVENT_SCAN:
      // Scan targets no record, so it goes out as a broadcast with a null context even when the
      // event carried one.
      return queue_word("scan", SOCKET_CONNECT_TYPE_BROADCAST, nullptr);
    case KAVO_EVENT_SYNC_DEV:
      return queue_word("syncDev", SOCKET_CONNECT_TYPE_UDP, ctx);
    case KAVO_EVENT_JSON_STATUS:
      return queue_word("jsonStatus", SOCKET_CONNECT_TYPE_MULTICAST, ctx);
    case KAVO_EVENT_BIN_CMD: {
      auto rec = record_of(ctx);
      // The word goes over TCP only when a record exists and its socket type is TCP; a missing
      // record or any other type falls back to UDP.
      bool tcp = rec && rec->dev_socket.type == SOCKET_CONNECT_TYPE_TCP;
      return queue_word("binCmd", tcp ? SOCKET_CONNECT_TYPE_TCP : SOCKET_CONNECT_TYPE_UDP, ctx);
    }
    case KAVO_EVENT_MINIAPP_RES:
      return queue_word("miniAppRes", SOCKET_CONNECT_TYPE_UDP, ctx);
    case KAVO_EVENT_JSON_STATUS_MQTT:
      return queue_word("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, ctx);
    case KAVO_EVENT_BIN_STATUS_MQTT:
      return queue_word("binStatus", SOCKET_CONNECT_TYPE_MQTT, ctx);
    case KAVO_EVENT_DEVINFO_PUBLISH:
      return with_record(ctx, event_sub_devinfo_publish, 0);
    case KAVO_EVENT_SYNC_DONE: {
      // The sync step runs before the word is queued. When the step asks for another round, the
      // same record is posted again as a new SYNC_DONE, so the sync moves one step per event. The
      // result is only that of this queueing.
      bool again = kavo::devsync::sync_done_step();
      int rc = queue_word("syncDone", SOCKET_CONNECT_TYPE_UDP, ctx);
      if (again) kavo::event_post(KAVO_EVENT_SYNC_DONE, kavo::event_context(record_of(ctx)));
      return rc;
    }
    case KAVO_EVENT_DEFAULT_SCENE: {
      // The context holds the scene word that the mesh's default-scene hook posts.
      const uint32_t* word = ctx ? kavo::event_value<uint32_t>(ctx) : nullptr;
      return word ? kavo::devsync::default_scene(*word) : -1;
    }
    case KAVO_EVENT_ROOMLIST_PUBLISH:
      return with_text(ctx, event_roomListInfo_publish);
    case KAVO_EVENT_TIMER_BROADCAST: {
      const std::string* t = text_of(ctx);
      return t ? even_dev_ctrl_publish(t->c_str(), UDS_TYPE_TIMER_BROACSAST) : -1;
    }
    case KAVO_EVENT_TIMER_INFO: {
      const std::string* t = text_of(ctx);
      return t ? even_dev_ctrl_publish(t->c_str(), UDS_TYPE_TIMERINFO) : -1;
    }
    case KAVO_EVENT_MATCH_TIMEOUT:
      return matching_timeout_handle();
    case KAVO_EVENT_STATUS_SYNC_AGAIN:
      return kavo::devsync::status_sync_again(sync_type(ctx));
    case KAVO_EVENT_ONLINE_SYNC_AGAIN:
      return kavo::devsync::online_sync_again(sync_type(ctx));
    case KAVO_EVENT_DEVICE_ADDED: {
      auto rec = record_of(ctx);
      if (!rec) return -1;
      int rc = event_sub_devinfo_publish(rec.get(), 1);
      // CAN and 485 devices also get an online status publish and are marked on their bus. The
      // result stays that of the devinfo publish.
      if (rec->dev_type == DEV_TYPE_CAN || rec->dev_type == DEV_TYPE_485) {
        uds_subdev_status_check_publish(rec->dev_type, "online", rec->mac);
        kavo::devsync::mark_bus(rec->dev_type);
      }
      return rc;
    }
    case KAVO_EVENT_DEVINFO_HTTP:
      return with_record(ctx, event_pub_http_devinfo_publish, 0);
    case KAVO_EVENT_DEVINFO_HTTP_CLEAR: {
      // The device is gone: its retained record is cleared and its removal
      // announced.
      const std::string* id = text_of(ctx);
      if (!id) return -1;
      // For an id "A1" the topic is "devInfoHttp/", then the hub's MAC string, then "/A1".
      std::string topic = "devInfoHttp/" + product_get_mac_str() + "/" + *id;
      int rc = delete_mqtt_retain(topic.c_str()) < 0 ? -1 : 0;
      // Both steps run even when the first one fails, and either failure makes the result -1.
      if (even_dev_ctrl_publish(id->c_str(), UDS_TYPE_DELETEDEVINFO) != 0) rc = -1;
      return rc;
    }
    case KAVO_EVENT_DEVINFO_HTTP_ADDED:
      return with_record(ctx, event_pub_http_devinfo_publish, 1);
    case KAVO_EVENT_ROOMINFO_HTTP:
      return with_text(ctx, event_roomInfoHttp_publish);
    case KAVO_EVENT_HOST_STATUS_UPLOAD:
      // The state is a static value of the poster, never owned.
      return kavo_send_hoststatus_to_mqtt(static_cast<const int*>(ctx));
    case KAVO_EVENT_DEVICE_CHECK: return not_built(event, "device check");
    case KAVO_EVENT_CONNECTION_UPLOAD:
      return kavo_send_udpdev_connect(nullptr, nullptr);
    default:
      KAVO_LOGW("event %u has no handler\n", unsigned(event));
      return -1;
  }
}
