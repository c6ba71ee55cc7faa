// The bus receivers' dispatch table: topic prefixes to their handlers, walked
// in order, the first prefix that starts the topic wins.
#include "app/app.h"
#include "devices/bus_events.h"

namespace kavo::app {

namespace {

// The first matching prefix wins, so a new row must not sit below a shorter prefix that also
// starts its topics. Several prefixes share one handler, such as the six that go to
// evnt_handler_cb_envType1. Adding or removing a row also means changing the count checked below.
const event_handle_map_t kEventHandleMap[] = {
    {"/online", evnt_handler_cb_envType4},
    {"/key", evnt_handler_cb_envType1},
    {"/parameter", evnt_handler_cb_envType1},
    {"mqtt/connect", evnt_handler_cb_envType1},
    {"/jsonStatus", evnt_handler_cb_jsonStatus},
    {"/fakeStatus", evnt_handler_cb_jsonStatus},
    {"Timer/set", evnt_handler_cb_frames},
    {"/jsonRequest", evnt_handler_cb_jsonReq},
    {"/host", evnt_handler_cb_envType1},
    {"/fastcon/pair", evnt_handler_cb_envType5},
    {"/check", evnt_handler_cb_envType1},
    {"opGateway/info", evnt_handler_cb_envType7},
    {"opGateway/tokens", evnt_handler_cb_envType1},
    {"opDevices/update", evnt_handler_cb_envType7},
    {"/binStatus", evnt_handler_cb_binStatus},
    {"/jsonResponse", evnt_handler_cb_jsonResp},
    {"/linkpad2/scenebroadcast", evnt_handler_cb_linkBroc},
    {"store4massage/event/", evnt_handler_cb_envPersist},
    {"TimerInfo", evnt_handler_cb_timeInfo},
    {"devInfoHttp", evnt_handler_cb_envType7},
    {"roomInfoHttp", evnt_handler_cb_envType0},
    {"delDevInfoHttp", evnt_handler_cb_envType7},
    {"checkDevHttp", evnt_handler_cb_envType0},
    {"syncPersistentHttp", evnt_handler_cb_envType0},
    {"activationHttp", evnt_handler_cb_envType0},
    {"switchBindPush", evnt_handler_cb_frames},
    {"room/set", evnt_handler_cb_roomSet},
    {"scene/set/", evnt_handler_cb_sceneSet},
    {"soUpdate", evnt_handler_cb_soUpdate},
    {"/hb", evnt_handler_cb_hb},
    {"scene/broadcast", evnt_handler_cb_sceneBroc},
    {"/notice", evnt_handler_cb_notive},
    {"scene/bind/resp", evnt_handler_cb_BindRsp},
    {"scene/unbind/resp", evnt_handler_cb_BindRsp},
    {"/appInsInfo", evnt_handler_cb_appInfo},
    {"restore/cloud/touch", evnt_handler_cb_mAppResore},
    {"host/info/request", evnt_handler_cb_mAppRequest},
};

// The build fails if the table's length drifts from the 37 entries the header states.
static_assert(sizeof kEventHandleMap / sizeof kEventHandleMap[0] == 37);

}  // namespace

// count may be null. The table is static, so the returned pointer stays valid for the life of the
// program, and install_receivers hands both the pointer and the count to the bus.
const event_handle_map_t* event_handle_map(size_t* count) {
  if (count) *count = sizeof kEventHandleMap / sizeof kEventHandleMap[0];
  return kEventHandleMap;
}

}  // namespace kavo::app
