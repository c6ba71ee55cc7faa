#pragma once
// The mesh's four SQLite tables: known devices, panel scene bindings, dimming
// and curtain limits, and deleted devices (told to reset when they still
// report). Every call opens the file, runs its statement with bound values
// and closes it, holding the table group's lock throughout. A write that
// fails is logged and kept; it is tried again, in order, before the next
// write to the same file.
#include <cstdint>
#include <vector>

typedef struct {
  int addr;
  char mac[13];
  uint8_t gid;
  char mid[9];
  uint8_t online;
  char status[100];
  int rowid;
} host_fastcon_devcie_info_t;

typedef struct {
  uint16_t addrkeynum;  // panel address * 10 + key number (from 0)
  uint16_t addr;
  uint8_t sceneid;
  uint8_t keynum;
  char mid[9];
} host_fastcon_scene_devcie_info_t;

typedef struct {
  uint16_t addr;
  uint8_t uplimitsetting;
  uint8_t lowlimitsetting;
} host_limit_set_info_t;

typedef struct {
  uint16_t addr;
  char mac[13];
  char mid[9];
} host_delete_info_t;

#define FASTCON_INFO_DB "/data/larovan/data/fastcon_info.db"
#define FASTCON_SCENE_INFO_DB "/data/larovan/data/fastcon_scene_info.db"
#define FASTCON_LIMIT_SET_INFO_DB "/data/larovan/data/fastcon_limit_set_info.db"
#define FASTCON_DELETE_INFO_DB "/data/larovan/data/fastcon_delete_info.db"
#define FASTCON_INFO_TABLE "fa_table"
#define FASTCON_SCENE_INFO_TABLE "fa_scene_table"
#define FASTCON_LIMIT_SET_INFO_TABLE "fa_limit_set_table"
#define FASTCON_DELETE_INFO_TABLE "fa_delete_table"

// Paths are the system's ("/data/larovan/data/..."), resolved under the root
// prefix. Create, insert, update and delete return 1 or 0; select returns the
// row count (0 when none or on error) and fills out (left empty when 0). A
// null column selects or deletes every row.
int fastcon_info_sql_table_create(const char* db, const char* table);
int fastcon_info_sql_table_insert(const char* db, const char* table, const host_fastcon_devcie_info_t* row);
int fastcon_info_sql_table_single_update(const char* db, const char* table, const host_fastcon_devcie_info_t* row);
// value: const char* for MAC, MID and STATUS, else a pointer to the number
// (uint16_t ADDR, uint8_t GID and ONLINE, int32_t ROWID).
int fastcon_info_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column,
                                  const void* value);
// key: const char* for MAC, MID and STATUS, else a pointer to the number
// (int32_t ADDR, uint8_t ONLINE and ROWID).
int fastcon_info_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                  std::vector<host_fastcon_devcie_info_t>* out);
int fastcon_info_sql_table_delete(const char* db, const char* table, const char* column, const void* key);

int fastcon_scene_info_sql_table_create(const char* db, const char* table);
int fastcon_scene_info_sql_table_insert(const char* db, const char* table, const host_fastcon_scene_devcie_info_t* row);
// value: const char* for SCENEMID, else a pointer to an int.
int fastcon_scene_info_sql_table_update(const char* db, const char* table, uint16_t addrkeynum, const char* column,
                                        const void* value);
// key: const char* for SCENEMID, else a pointer to an int.
int fastcon_scene_info_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                        std::vector<host_fastcon_scene_devcie_info_t>* out);
int fastcon_scene_info_sql_table_delete(const char* db, const char* table, const char* column, const void* key);

int fastcon_limit_set_sql_table_create(const char* db, const char* table);
int fastcon_limit_set_sql_table_insert(const char* db, const char* table, const host_limit_set_info_t* row);
int fastcon_limit_set_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column, int value);
int fastcon_limit_set_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                       std::vector<host_limit_set_info_t>* out);
int fastcon_limit_set_sql_table_delete(const char* db, const char* table, const char* column, const void* key);

int fastcon_delete_sql_table_create(const char* db, const char* table);
int fastcon_delete_sql_table_insert(const char* db, const char* table, const host_delete_info_t* row);
// value: const char* for DELETEMAC and DELETEMID, else a pointer to an int.
int fastcon_delete_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column,
                                    const void* value);
// key: a pointer to an int for DELETEADDR, else const char*.
int fastcon_delete_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                    std::vector<host_delete_info_t>* out);
int fastcon_delete_sql_table_delete(const char* db, const char* table, const char* column, const void* key);

// Registry bridge.
void fastcon_refresh_sublist(void);
void fastcon_single_refresh_sublist(void);
void fastcon_update_device_online(const char* mac, uint8_t online);
void kavo_rm_kavo_info_db(void);
void fastcon_get_host_mac(void);
void fastcon_get_home_mac(void);

namespace kavo::fastcon {

// The device row for a mesh address, when the table has one.
bool device_by_addr(int addr, host_fastcon_devcie_info_t* out);
// Writes waiting to be tried again, per database (tests and the link counters).
int pending_writes(const char* db);
// Drops the locks' waiting writes (tests).
void tables_reset();

}  // namespace kavo::fastcon
