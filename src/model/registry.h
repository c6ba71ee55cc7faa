#pragma once
// The registry: the hub's host record, the room table, the sub-devices on
// every link family, their children and the linking lists of line devices.
//
// Many threads read and change it, so every operation runs under one mutex.
// Stored records are immutable snapshots handed out as shared pointers to
// const: a holder reads a consistent record for as long as it keeps it, even
// when the device changes or is deleted meanwhile. A change copies the record,
// changes the copy and swaps it in under the lock (registry::update). The
// large buffers are shared immutable text, so a copy costs little.
#include <netinet/in.h>
#include <pthread.h>

#include <array>
#include <cjson/cJSON.h>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef enum {
  DEV_TYPE_NONE = 0,
  DEV_TYPE_CAN = 1,
  DEV_TYPE_485 = 2,
  DEV_TYPE_UDP = 3,
  DEV_TYPE_FASTCON = 4,
  DEV_TYPE_MINIPRO = 5,
  DEV_TYPE_CENTCTRL = 6,
  DEV_TYPE_HOST = 7,
  DEV_TYPE_PWRGATEWAY = 8,
  DEV_TYPE_GATEWAY = 9,
  DEV_TYPE_BLE = 10,
  DEV_TYPE_WIFI = 11,
  DEV_TYPE_OPGATEWAY = 12,
  DEV_TYPE_OPDEV = 13,
  DEV_TYPE_MJGATEWAY = 14,
  DEV_TYPE_MAX = 15,
  DEV_TYPE_GROUP_UDP_CENTCTRL = 50,
  DEV_TYPE_GROUP_CAN_485 = 51,
  DEV_TYPE_GROUP_UDP_CENTCTRL_GW = 52,
  DEV_TYPE_SPECIAL_LINE = 69,
  DEV_TYPE_CURTAINER = 70,
  DEV_TYPE_ALL_MAX = 71,
} dev_type_t;

typedef enum {
  DEV_CLASS_TYPE_NONE = 0,
  DEV_CLASS_TYPE_SWITCH = 3,
  DEV_CLASS_TYPE_CENTRL = 5,
  DEV_CLASS_TYPE_CURTAIN = 7,
  DEV_CLASS_TYPE_LIGHT = 8,
  DEV_CLASS_TYPE_FAN = 9,
  DEV_CLASS_TYPE_AC = 10,
  DEV_CLASS_TYPE_MAX = 11,
} dev_class_t;

typedef enum { SERVER_UNREGISTER = 0, SERVER_REGISTERED = 1, SERVER_RELEASE = 2 } register_flag_t;
typedef enum {
  SOCKET_CONNECT_TYPE_NONE = 0,
  SOCKET_CONNECT_TYPE_TCP = 1,
  SOCKET_CONNECT_TYPE_UDP = 2,
  SOCKET_CONNECT_TYPE_BROADCAST = 3,
  SOCKET_CONNECT_TYPE_MULTICAST = 4,
  SOCKET_CONNECT_TYPE_MQTT = 5,
  SOCKET_CONNECT_TYPE_HTTP = 6,
  SOCKET_CONNECT_TYPE_UDS = 7,
  SOCKET_CONNECT_TYPE_BLE = 8,
} connect_type_t;

typedef struct {
  pthread_t tcp_thread;
  int fd;
  struct sockaddr_in ip_addr;
} file_socket_t;

typedef struct {
  int32_t fd;
  struct sockaddr_in ip_addr;
  connect_type_t type;
  char topic[64];
} dev_socket_t;

typedef struct {
  uint32_t id;
  uint32_t sId;
  char name[128];
} dev_roomlist_t;

enum { KAVO_SUBDEV_DATA_SIZE = 5120, KAVO_SUBDEV_MAX = 999, KAVO_SUBDEV_SLOTS = 1000, KAVO_ROOMS = 200,
       KAVO_SUBSUB_MAX = 3, KAVO_SUBSUB_EVENTS = 20 };

// Immutable text shared between record snapshots. "Allocated" tells a buffer
// that was set up (even empty) from none at all.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
  SharedText(const char* s) : SharedText(std::string(s ? s : "")) {}
  bool allocated() const { return bool(p_); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const char* c_str() const { return p_ ? p_->c_str() : ""; }
  const std::string& str() const {
    static const std::string none;
    return p_ ? *p_ : none;
  }
  operator const std::string&() const { return str(); }
  void clear() { p_.reset(); }
  bool operator==(const std::string& o) const { return str() == o; }

 private:
  std::shared_ptr<const std::string> p_;
};

// The plain fields of a sub-device record (zeroed on creation).
struct kavo_subdev_fields {
  char mac[17];
  char mid[16];
  int32_t macId;
  dev_type_t dev_type;
  dev_socket_t dev_socket;
  file_socket_t file_socket;
  uint32_t MidType;
  uint32_t roomId;
  uint8_t lock;
  uint8_t scene;
  uint32_t msgId;
  char hid[40];
  char ver[16];
  char vender[16];
  char key[17];
  char name[128];
  char noteName[128];
  int32_t binParam_size;  // room the status handler reserved for binParam
  int32_t binCmd_size;
  int32_t RSSI;
  unsigned long hb_ticks;
  uint8_t online;
  register_flag_t f_register;
};

typedef struct kavo_subdev_list : kavo_subdev_fields {
  SharedText data;      // last status JSON text (at most KAVO_SUBDEV_DATA_SIZE - 1), allocated once registered
  SharedText binParam;  // {"base64Param":...,"originLength":...}
  SharedText binCmd;    // last command frame text (binCmd_size is the room it was made in)
  std::optional<std::deque<std::string>> event_list;  // children only
  std::array<std::shared_ptr<const kavo_subdev_list>, 3> sub_subdev_list;
  std::string devExt;  // per-family extension text

  kavo_subdev_list() : kavo_subdev_fields{} { macId = -1; }
} kavo_subdev_list_t;

typedef struct kavo_subdev_info {
  char mac[17];
  int32_t macId;
  char name[128];
  uint32_t roomId;
  char mid[9];
  char hid[40];
  char key[17];
  char ver[16];
  char vender[16];
  uint8_t online;
  dev_type_t dev_type;
} kavo_subdev_info_t;

// A linking list: capacity fixed at creation, entries owned by the list.
typedef struct kavo_subdev_info_list {
  uint32_t subdev_count = 0;
  uint32_t list_size = 0;
  std::mutex lock;
  uint32_t synced_index = 0;
  std::vector<std::unique_ptr<kavo_subdev_info_t>> subdev_info;
} kavo_subdev_info_list_t;

using subdev_ref = std::shared_ptr<const kavo_subdev_list_t>;

// The host record. Home data that the identity record persists (province,
// city, API domain, location, GnetID, order id, Wi-Fi) is read from there.
typedef struct {
  char mac[17];
  char mid[9];
  char ip[16];
  char hid[40];
  char Gnetkey[9];
  uint8_t minipro;
  uint32_t homeId;
  uint32_t devCnt;
  uint32_t fastconCnt;
  uint32_t localCnt;
  uint32_t canCnt;
  uint32_t d485Cnt;
  uint32_t centctrlCnt;
  uint32_t miniproCnt;
  uint32_t miniprocurCnt;
  dev_roomlist_t roomlist[KAVO_ROOMS];
  std::vector<subdev_ref> subList;  // devCnt entries, packed from 0
  kavo_subdev_info_list_t* list_can_linking;
  kavo_subdev_info_list_t* list_485_linking;
  kavo_subdev_info_list_t* subLinkingList;
  dev_type_t t_syncPersistent;
} kavo_host_info_t;

// Host and rooms. The host record is returned as a snapshot (records shared).
kavo_host_info_t product_get_host_list(void);
uint32_t product_get_host_subdev_count(void);
int product_set_host_info_gnetkey(const char* gnetkey);
uint32_t product_get_roomId_form_rooomlist(uint8_t sId);

// Sub-device list.
subdev_ref product_add_subdev_to_host(const kavo_subdev_list_t* subdev);
subdev_ref product_get_subdev_form_host(const char* mac);
int product_get_roomIddev_form_host(int start_index, uint32_t roomId, kavo_subdev_list_t* output);
subdev_ref product_get_indexdev_form_host(uint8_t index);
subdev_ref product_get_dev_by_type(int* p_start, dev_type_t type);
int product_delete_subdev_form_host(const char* mac);
int product_get_subdev_type(kavo_subdev_list_t* subdev);
int product_subdev_type_adapter(kavo_subdev_list_t* subdev);
int product_get_subdev_type_by_config(const char* mid);
dev_class_t get_dev_class_type_by_mid(const char* mid);
const char* product_get_subdev_type_str(int type);
int product_get_fastcon_max_Id(void);
int product_get_udpDev_max_Id(void);
cJSON* product_get_fastcon_Id_List(void);
cJSON* product_get_BLE_Id_List(void);
int product_subDevList_devType_count(const std::vector<subdev_ref>& list, int size, int type);
cJSON* product_devList_subdev_jsonArry_get(const kavo_host_info_t* host, int start, int max, int type);
cJSON* product_devList_info_jsonArry_get(kavo_subdev_info_list_t* list, int start, int max, int type);
int product_dev_type_isPaired(int src_devType, int pair_devType, const char* ctx);

// Sub-sub devices.
subdev_ref product_add_subsubdev_to_host(const kavo_subdev_list_t* subdev, const kavo_subdev_list_t* subsubdev);
subdev_ref product_get_subsubdev_form_host(const char* mac, const char* submac);
int product_subsubdev_event_insert(const kavo_subdev_list_t* subdev, const kavo_subdev_list_t* subsubdev,
                                   const char* event, int toPublish);

// Linking lists. A lookup gives a copy, so nothing dangles after a removal.
int product_subdev_info_list_init(kavo_subdev_info_list_t** list, uint32_t size);
void product_subdev_info_list_free(kavo_subdev_info_list_t* list);
std::optional<kavo_subdev_info_t> product_subdev_info_list_get(kavo_subdev_info_list_t* list, const char* mac);
int product_subdev_info_list_add(kavo_subdev_info_list_t* list, const kavo_subdev_info_t* devinfo);
int product_subdev_info_list_remove(kavo_subdev_info_list_t* list, const char* mac);
int kavo_linkinglist_dev_add(const kavo_subdev_info_t* devinfo);
int kavo_linkinglist_dev_remove(const char* mac, int type);
std::optional<kavo_subdev_info_t> product_linkinglist_dev_get(const char* mac, int type, int isSumList);
int product_linkinglist_candev_add(const char* mac, const char* mid);
int product_linkinglist_485dev_add(const char* mac, const char* mid);
int product_linkinglist_linedev_online(const char* mac, int type);
int product_linkinglist_linedev_offline(const char* mac, int type);

// Short ids.
int macId_set(int value);
int macId_allocate(void);
int macId_get(void);
int assign_macId(kavo_subdev_list_t* dev);

namespace kavo::registry {

// What the registry asks the bus to publish; registered at start-up.
struct Publisher {
  std::function<int(const kavo_subdev_list_t& parent, const kavo_subdev_list_t& child)> subsub_devinfo;
  std::function<int(const kavo_subdev_list_t& parent, const kavo_subdev_list_t& child)> event_persistent;
  std::function<int(int devtype, const char* cols, const char* submac)> status_check;
  // A device the registry did not hold before was stored (the mesh service
  // takes its new devices into its table).
  std::function<void(const kavo_subdev_list_t& dev)> device_added;
};
void set_publisher(Publisher p);
Publisher current_publisher();

// Runs fn on a copy of the stored record under the registry lock and stores
// the copy in its place; false when absent.
bool update(const char* mac, const std::function<void(kavo_subdev_list_t&)>& fn);
std::optional<kavo_subdev_list_t> copy_of(const char* mac);
// The stored snapshot, or null when absent (quietly, unlike the lookup below).
subdev_ref get(const char* mac);
// The same for a child of a registered device.
bool update_child(const char* mac, const char* submac, const std::function<void(kavo_subdev_list_t&)>& fn);
// The family whose persistent list the mini-app is being sent (t_syncPersistent).
void set_sync_persistent(dev_type_t type);
// The mini-app's announced device count and how many have arrived.
void set_minipro_counts(uint32_t announced, uint32_t received);
// Rooms: replaces the table (at most 200 entries).
void set_rooms(const std::vector<dev_roomlist_t>& rooms);
// Host fields the hub itself fills in.
void set_host_fields(const char* mac, const char* mid, const char* ip, const char* hid, uint32_t homeId);
// Completes the host record at start: the mesh group key and the three
// linking lists (CAN 100, RS485 200, all 300).
void host_init(const char* gnetkey);
// Empties everything (tests).
void reset();

}  // namespace kavo::registry
