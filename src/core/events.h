#pragma once
// Numbers of the events the event loop runs, named after what they do. The
// loop passes a context through untouched unless it was posted as owned, in
// which case the loop deletes it after the handler has run.
#include <cstdint>
#include <memory>
#include <utility>

enum kavo_event_t : uint32_t {
  KAVO_EVENT_FACTORY_ERASE = 4097,            // log only
  KAVO_EVENT_SCAN = 4098,                     // broadcast "scan"
  KAVO_EVENT_SYNC_DEV = 4099,                 // record: "syncDev" over UDP
  KAVO_EVENT_JSON_STATUS = 4100,              // record: "jsonStatus" as a multicast
  KAVO_EVENT_BIN_CMD = 4101,                  // record: "binCmd" over its TCP link or UDP
  KAVO_EVENT_DEVINFO_PUBLISH = 4102,          // record: its device information on the bus
  KAVO_EVENT_SYNC_DONE = 4103,                // end of a mini-app device-list sync
  KAVO_EVENT_DEFAULT_SCENE = 4104,            // scene word: the default scene
  KAVO_EVENT_HOST_STATUS_UPLOAD = 4105,       // const int* to the MQTT state (static): host status upload
  KAVO_EVENT_MINIAPP_RES = 4106,              // record: "miniAppRes" over UDP
  KAVO_EVENT_JSON_STATUS_MQTT = 4107,         // record: "jsonStatus_mqtt" to the cloud
  KAVO_EVENT_BIN_STATUS_MQTT = 4108,          // record: "binStatus" to the cloud
  KAVO_EVENT_ROOMLIST_PUBLISH = 4109,         // room list text (owned): on the bus
  KAVO_EVENT_DEVICE_CHECK = 4112,             // the device check
  KAVO_EVENT_TIMER_BROADCAST = 4114,          // text (owned): a timer broadcast on the bus
  KAVO_EVENT_TIMER_INFO = 4115,               // text (owned): timer information on the bus
  KAVO_EVENT_CONNECTION_UPLOAD = 4116,        // upload the LAN devices' connection state
  KAVO_EVENT_MATCH_TIMEOUT = 4117,            // matching window over
  KAVO_EVENT_STATUS_SYNC_AGAIN = 4118,        // status list: sub-device status sync again
  KAVO_EVENT_ONLINE_SYNC_AGAIN = 4119,        // online list: sub-device online sync again
  KAVO_EVENT_DEVICE_ADDED = 4120,             // record: announce a newly added device
  KAVO_EVENT_DEVINFO_HTTP = 4121,             // record: device information for the HTTP side
  KAVO_EVENT_DEVINFO_HTTP_CLEAR = 4122,       // device id (owned): clear its retained record
  KAVO_EVENT_DEVINFO_HTTP_ADDED = 4123,       // record: HTTP device information, newly added
  KAVO_EVENT_ROOMINFO_HTTP = 4124,            // room list text (owned): HTTP room information
};

namespace kavo {

// Base of every owned event context.
struct EventContext {
  virtual ~EventContext() = default;
};

template <class T>
struct EventValue final : EventContext {
  explicit EventValue(T v) : value(std::move(v)) {}
  T value;
};

template <class T>
std::unique_ptr<EventContext> event_context(T value) {
  return std::make_unique<EventValue<T>>(std::move(value));
}

// The value inside an owned context, or null when the context holds another type.
template <class T>
const T* event_value(void* ctx) {
  auto* v = dynamic_cast<EventValue<T>*>(static_cast<EventContext*>(ctx));
  return v ? &v->value : nullptr;
}

// Posts an event whose context the loop owns: deleted after the handler ran,
// or at once when the post fails.
int event_post(kavo_event_t event, std::unique_ptr<EventContext> ctx);
int event_post_delayed(kavo_event_t event, std::unique_ptr<EventContext> ctx, long delay_ms);

}  // namespace kavo
