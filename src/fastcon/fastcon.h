#pragma once
// The mesh radio link: the module's serial port and its AT frames, the four
// paced command queues with their timer words, and the service start-up.
// Frames in both directions begin with "AT+" and a command word; what follows
// is raw bytes.
#include <cstddef>
#include <cstdint>

// One outbound frame waiting in a queue.
typedef struct {
  uint16_t addr;
  char atcmd[20];
  uint8_t atdata[50];
  uint8_t atlen;
  uint8_t repeat_times;
  uint8_t scene_set_flag;
  char scene_reqId[128];
  uint8_t scene_bind;
} fastcon_msg_t;

// One inbound frame handed to a reply handler.
typedef struct {
  uint16_t data_len;
  uint8_t data[100];
} fastcon_data_buf;

typedef struct {
  int sceneid;
  int time;
} check_scene_t;

// Timer word: 0 idle, 0x4000 + n running with n ticks left, 0x8000 expired
// until its owner consumes it.
typedef uint16_t utimer16;
#define FASTCON_TIMER_RUNNING 0x4000
#define FASTCON_TIMER_EXPIRED 0x8000

typedef struct {
  utimer16 Msg_Send_Time;
  utimer16 Query_Wait_Time;
  utimer16 Fa_Scene_Send_Time;
  utimer16 Fa_Scene_Bind_Send_Time;
  utimer16 Fa_Retry_Send_Time;
  utimer16 Uart_Check_Time;
} tm_100ms_t;

typedef struct {
  utimer16 Cycle_Query_Time;
  utimer16 Sublist_Refresh_Time;
  utimer16 Sublist_Single_Refresh_Time;
  utimer16 Sapp_New_Device_Time;
  utimer16 Scene_Query_Time;
  utimer16 Offline_Query_Time;
  utimer16 Timing_Query_Time;
  utimer16 Ctrl_Query_Time;
  utimer16 Scene_Delete_Check_Time;
  utimer16 Scene_Status_Flag_Time;
  utimer16 LongTime_Send_Time;
} tm_1s_t;

#define FASTCON_QUEUE_SLOTS 1024

// ---- serial port ----
int uart_open(const char* path, int speed, int databits, int stopbits, char parity);
int uart_speed_set(int fd, int speed);
int uart_parity_set(int fd, int databits, int stopbits, char parity);

// ---- writers (one per command word); 0 written, -1 not ----
int at_type_msg_send(const fastcon_msg_t* msg);
int at_setinfo_msg_send(const fastcon_msg_t* msg);
int at_pairstart_msg_send(const fastcon_msg_t* msg);
int at_pairsave_msg_send(const fastcon_msg_t* msg);
int at_pairstop_msg_send(const fastcon_msg_t* msg);
int at_ctrl_msg_send(const fastcon_msg_t* msg);
int at_monitor_msg_send(const fastcon_msg_t* msg);
int at_bypass_msg_send(const fastcon_msg_t* msg);
int at_ihg_msg_send(const fastcon_msg_t* msg);
void ble_led_blink(void);

// ---- reader ----
int fastcon_recv_thread_create(void);
// Frame splitter over the reassembly buffer: every frame followed by the start
// of the next is dispatched; the last one waits for more bytes or for the line
// to go quiet (fastcon_uart_data_flush).
void fastcon_uart_data_check(const uint8_t* data, size_t count);
void fastcon_uart_data_flush(void);
void fastcon_recv_data_handle(const fastcon_data_buf* frame);

// Reply handlers (frame, length).
void at_acktype_msg_recv(const uint8_t* f, int len);
void at_ackset_msg_recv(const uint8_t* f, int len);
void at_ackstart_msg_recv(const uint8_t* f, int len);
void at_pairsucc_msg_recv(const uint8_t* f, int len);
void at_acksave_msg_recv(const uint8_t* f, int len);
void at_ackstop_msg_recv(const uint8_t* f, int len);
void at_ackctrl_msg_recv(const uint8_t* f, int len);
void at_ackmon_msg_recv(const uint8_t* f, int len);
void at_ackbyp_msg_recv(const uint8_t* f, int len);
void at_ackihg_msg_recv(const uint8_t* f, int len);
void at_mdata_msg_recv(const uint8_t* f, int len);
void at_rspc_recv(const uint8_t* f, int len);
void at_scene_msg_recv(const uint8_t* f, int len);
void at_mdata_default_status_msg_recv(const uint8_t* f, int len);
// The same for a frame the hub composed for a device whose address does not
// fit the frame's one address byte.
void at_mdata_default_status_msg_recv_addr(const uint8_t* f, int len, int addr);

// Echo suppression of scenes the hub itself broadcast.
void send_scene_id_add(int sceneid);
int send_scene_id_compare(int sceneid);  // 1 when broadcast within the last second
void timer_100ms_handle(void);

// The module's MAC (12 lower-case hex digits, "" until "AT+RSPC").
const char* fastcon_get_fastcon_mac(void);

// ---- queues ----
int fastcon_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_scene_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_scene_bind_msg_queue_add(const fastcon_msg_t* msg);
int fastcon_retry_msg_queue_add(const fastcon_msg_t* msg);

// Frame builders.
int at_type_msg_add_queue(void);
int at_setinfo_msg_add_queue(void);
int at_pairstart_msg_add_queue(void);
int at_pairsave_msg_add_queue(void);
int at_pairstop_msg_add_queue(void);
int at_monitor_msg_add_queue(void);
int at_ctrl_msg_add_queue(uint16_t addr, const uint8_t* data, int len);
int at_backlight_ctrl_msg_add_queue(uint16_t addr, uint8_t brightness);
int at_three_parties_switch_group_ctrl_msg_add_queue(uint8_t group, int power);
int at_three_parties_curtain_group_ctrl_msg_add_queue(uint8_t group, uint8_t percent, int flag);
int at_bypass_msg_add_queue(uint16_t addr);
int at_bypass_list_msg_add_queue(const uint16_t* list, int k);
int at_cube_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr);
int at_device_msg_bind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind);
int at_device_msg_unbind_queue(uint8_t key, uint16_t addr, uint16_t devaddr, uint8_t kind);
int at_scene_ctrl_msg_add_queue(uint32_t scene);
int at_scene_test_ctrl_msg_add_queue(uint32_t scene);
int at_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_blswitch_scene_msg_bind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_scene_msg_unbind_queue(uint32_t scene, uint8_t key, uint16_t addr, const char* reqId);
int at_scene_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, int len, const char* reqId);
int at_scene_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_fastcon_all_ctrl_msg_add_queue(uint8_t room, const uint8_t* data, int len);
int at_led_color_ctrl_msg_add_queue(uint16_t addr, int color, uint8_t speed);
int at_led_temp_ctrl_msg_add_queue(uint16_t addr, int effect, uint8_t speed);
int at_roomset_msg_add_queue(uint8_t room, uint8_t key, uint16_t addr);
int at_other_roomset_msg_add_queue(uint8_t room, uint16_t addr);
int at_ctrl_reset_msg_add_queue(uint16_t addr);
int at_scene_switch_reset_msg_queue(uint32_t scene, uint8_t key, uint16_t addr);
int at_retry_msg_add_queue(uint32_t scene, uint16_t addr, const uint8_t* data, int len);
int at_retry_msg_delete_queue(uint32_t scene, uint16_t addr);
int at_bigscene_msg_add_queue(uint32_t scene);

// The single sender: at most one frame per call.
void fastcon_msg_queue_check(void);
// The 100 ms tick and the expiry actions.
int fastcon_timer_create(void);
void fastcon_timer_cb(void);
void fastcon_event_timeout_handle(void);
// Full and incremental device-table rebuilds, two seconds from now.
void fastcon_all_refresh_list(void);
void fastcon_refresh_list(void);

// Codec helpers.
int HexToString(const uint8_t* src, int count, char* dst, int dst_size);
int StringToHex(const char* src, int src_len, uint8_t* dst, int count);
int kavo_base64_encode(const uint8_t* in, int len, char* out, int out_size);
int kavo_base64_decode(char* in, uint8_t* out, int out_size);
int kavo_unicode_covert2_ascii(char* text, int size);
void kavo_fastcon_mutex_init(void);

// ---- service ----
// kavo_init's FastCon step: tables, port, tick and threads. 1 started, 0 not.
int fastcon_thread_main_init(void);
int fastcon_handle_thread_create(void);
int fastcon_check_thread_create(void);
