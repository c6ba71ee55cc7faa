// The mesh's SQLite tables: schemas as read back by SQLite, every operation,
// values that look like SQL, and a failed write that is tried again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/identity.h"
#include "core/log.h"
#include "fastcon/hooks.h"
#include "fastcon/tables.h"
#include "model/registry.h"
#include "support/support.h"

using namespace kavo;

namespace {

// Fixture for the mesh table tests. Each test starts with the four tables created under a fresh
// scratch root, and with the fastcon module, the log filters and the registry reset. Teardown
// resets them again, so no rows, kept writes or sub-devices pass from one test to the next.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fastcon::reset();
    log::reset_filters();
    // An empty .keep file is written under the data directory, so that directory exists in the
    // scratch root before the table files are created in it.
    root.write("/data/larovan/data/.keep", "");
    registry::reset();
    // The registry gets an empty publisher; these tests check only the tables.
    registry::set_publisher({});
    // Each create returns 1 on success. A failed ASSERT stops SetUp, and Google Test then skips
    // the test body, so no test runs against a table that was not created.
    ASSERT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_scene_info_sql_table_create(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_limit_set_sql_table_create(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE), 1);
    ASSERT_EQ(fastcon_delete_sql_table_create(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE), 1);
  }
  // The same modules are reset on the way out, so a later fixture does not see this test's rows or
  // kept writes.
  void TearDown() override {
    fastcon::reset();
    registry::reset();
    log::reset_filters();
  }
  // Builds a device row with gid 3, online 1, status "0" and rowid -1. snprintf cuts the MAC and
  // MID to their field sizes and always ends them with a NUL. The MAC upsert check relies on gid 3
  // staying after a row is moved.
  static host_fastcon_devcie_info_t dev(int addr, const char* mac, const char* mid) {
    host_fastcon_devcie_info_t r{};
    r.addr = addr;
    snprintf(r.mac, sizeof r.mac, "%s", mac);
    snprintf(r.mid, sizeof r.mid, "%s", mid);
    r.gid = 3;
    r.online = 1;
    snprintf(r.status, sizeof r.status, "0");
    r.rowid = -1;
    return r;
  }
  // A null column and value select every row. The return code is dropped, so a select that finds
  // nothing or fails gives an empty vector.
  std::vector<host_fastcon_devcie_info_t> all() {
    std::vector<host_fastcon_devcie_info_t> rows;
    fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr, &rows);
    return rows;
  }

  test::ScratchRoot root;
  // run.fake records the commands the code runs; the rebuild test checks the removal commands
  // through it.
  test::ScopedRunner run;
};

// "name type notnull pk" for every column, as SQLite reads the file back.
std::vector<std::string> table_info(const std::string& file, const char* table) {
  // Opens the file read-only on its own connection, so the schema is read from disk rather than
  // through the module. If the open fails, the empty result makes the caller's comparison fail.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("PRAGMA table_info(") + table + ");";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) + " " +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + " " +
                    std::to_string(sqlite3_column_int(st, 3)) + " " + std::to_string(sqlite3_column_int(st, 5)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Checks every column's name, type, NOT NULL flag and key position for the four tables. It then
// checks that creating a table that already exists keeps its rows.
TEST_F(TablesTest, SchemasReadBackAsDeclared) {
  struct Case {
    const char* db;
    const char* table;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {FASTCON_INFO_DB,
       "fa_table",
       {"ADDR INT 1 0", "MAC CHAR(20) 1 0", "GID INT 1 0", "MID CHAR(9) 1 0", "ONLINE INT 1 0",
        "STATUS CHAR(1024) 1 0", "ROWID INT 1 0"}},
      {FASTCON_SCENE_INFO_DB,
       "fa_scene_table",
       {"ADDRKEYNUM INT 1 1", "SCENEADDR INT 1 0", "SCENEID INT 1 0", "KEYNUM INT 1 0", "SCENEMID CHAR(9) 1 0"}},
      {FASTCON_LIMIT_SET_INFO_DB, "fa_limit_set_table", {"LIMITADDR INT 1 1", "UPLIMITSET INT 1 0", "LOWLIMITSET INT 1 0"}},
      {FASTCON_DELETE_INFO_DB,
       "fa_delete_table",
       {"DELETEADDR INT 1 1", "DELETEMAC CHAR(20) 1 0", "DELETEMID CHAR(9) 1 0"}},
  };
  // root.path maps each database constant into the scratch root; the table name is printed when a
  // case differs.
  for (const auto& c : cases) EXPECT_EQ(table_info(root.path(c.db), c.table), c.columns) << c.table;
  // Creating again at the next start keeps the rows.
  auto r = dev(5, "a0b1c2d3e4f5", "70701");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  // Create runs again at every start, so on an existing table it must return 1 and leave the
  // single row in place.
  EXPECT_EQ(fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE), 1);
  EXPECT_EQ(all().size(), 1u);
}

// Takes the device table through select, update by address, the MAC upsert and delete, including
// the columns each call refuses.
TEST_F(TablesTest, DeviceTableOperations) {
  auto a = dev(5, "a0b1c2d3e4f5", "70701");
  auto b = dev(6, "a0b1c2d3e4f6", "70314");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &a), 1);
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &b), 1);
  std::vector<host_fastcon_devcie_info_t> rows;
  // The filter's value type follows the column: ADDR takes a pointer to an int32_t, MID a string.
  // No row has address 99, so select returns 0 and leaves rows empty.
  int32_t missing = 99;
  EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &missing, &rows), 0);
  EXPECT_TRUE(rows.empty());
  // A match returns 1. Only b has MID 70314, so the first row found has address 6.
  EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MID", "70314", &rows), 1);
  EXPECT_EQ(rows.at(0).addr, 6);

  // Each update names a column and points to a value of that column's type: GID and ONLINE take a
  // uint8_t, ROWID an int32_t, STATUS and MID a string.
  struct Update {
    const char* column;
    const void* value;
  };
  uint8_t gid = 9, online = 0;
  int32_t rowid = 30;
  const std::vector<Update> updates = {{"GID", &gid}, {"ONLINE", &online}, {"ROWID", &rowid}, {"STATUS", "on"},
                                       {"MID", "70315"}};
  // All five updates go to the row with address 5 and must each return 1; the column is printed
  // when one fails.
  for (const auto& u : updates) EXPECT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, u.column, u.value), 1) << u.column;
  host_fastcon_devcie_info_t r{};
  ASSERT_TRUE(fastcon::device_by_addr(5, &r));
  EXPECT_EQ(r.gid, 9);
  EXPECT_EQ(r.online, 0);
  EXPECT_EQ(r.rowid, 30);
  EXPECT_STREQ(r.status, "on");
  EXPECT_STREQ(r.mid, "70315");

  // From here the capture collects the log lines of the refused calls below.
  test::LogCapture cap;
  // An unknown column is refused with 0 and a log line, and nothing is updated.
  EXPECT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "COLOUR", "red"), 0);
  EXPECT_TRUE(cap.contains("[fastcon_info_sql_table_update]update table param error\n\r"));

  // The upsert by MAC changes only the address of a known device.
  auto moved = dev(40, "a0b1c2d3e4f6", "99999");
  moved.gid = 1;
  // b's MAC is already known, so only its address changes, from 6 to 40. Its MID stays 70314 and
  // its gid stays 3, although moved carries 99999 and 1.
  ASSERT_EQ(fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &moved), 1);
  ASSERT_TRUE(fastcon::device_by_addr(40, &r));
  EXPECT_STREQ(r.mid, "70314");
  EXPECT_EQ(r.gid, 3);
  auto fresh = dev(41, "a0b1c2d3e4f7", "70701");
  // An unknown MAC is inserted as a new row, giving 3 rows: a, the moved b and fresh.
  ASSERT_EQ(fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &fresh), 1);
  EXPECT_EQ(all().size(), 3u);

  // Delete takes a MAC as a string and an address as a uint16_t. GID is not a delete column, so
  // that call returns 0, logs and removes nothing, which leaves only a.
  EXPECT_EQ(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", "a0b1c2d3e4f7"), 1);
  uint16_t addr = 40;
  EXPECT_EQ(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &addr), 1);
  EXPECT_EQ(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "GID", &addr), 0);
  EXPECT_TRUE(cap.contains("delete table param error\n\r"));
  EXPECT_EQ(all().size(), 1u);
  // A null column and value delete every row.
  EXPECT_EQ(fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr), 1);
  EXPECT_TRUE(all().empty());
}

// Insert, update, select and delete on the scene, limit and delete tables, including a repeated
// key and a refused delete column.
TEST_F(TablesTest, OtherTablesOperations) {
  // The fields go in declaration order. 71 is the ADDRKEYNUM primary key, so inserting the same
  // row again returns 0.
  host_fastcon_scene_devcie_info_t s{71, 7, 100, 1, "80601"};
  ASSERT_EQ(fastcon_scene_info_sql_table_insert(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, &s), 1);
  EXPECT_EQ(fastcon_scene_info_sql_table_insert(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, &s), 0);  // same key
  int scene = 101;
  // The update goes by the key 71. The scene id changes from 100 to 101, and the select by
  // SCENEADDR 7 reads it back with the MID unchanged.
  ASSERT_EQ(fastcon_scene_info_sql_table_update(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, 71, "SCENEID", &scene), 1);
  std::vector<host_fastcon_scene_devcie_info_t> srows;
  int panel = 7;
  ASSERT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, "SCENEADDR", &panel, &srows), 1);
  EXPECT_EQ(srows[0].sceneid, 101);
  EXPECT_STREQ(srows[0].mid, "80601");
  ASSERT_EQ(fastcon_scene_info_sql_table_delete(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, "SCENEADDR", &panel), 1);
  // After the delete by SCENEADDR 7 the table is empty, and a select over all rows returns 0.
  EXPECT_EQ(fastcon_scene_info_sql_table_select(FASTCON_SCENE_INFO_DB, FASTCON_SCENE_INFO_TABLE, nullptr, nullptr, &srows), 0);

  // The limit table's update takes the new value as a plain int, not a pointer. LOWLIMITSET goes
  // from 0 to 1, and UPLIMITSET stays 1.
  host_limit_set_info_t l{9, 1, 0};
  ASSERT_EQ(fastcon_limit_set_sql_table_insert(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, &l), 1);
  ASSERT_EQ(fastcon_limit_set_sql_table_update(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, 9, "LOWLIMITSET", 1), 1);
  std::vector<host_limit_set_info_t> lrows;
  int addr = 9;
  ASSERT_EQ(fastcon_limit_set_sql_table_select(FASTCON_LIMIT_SET_INFO_DB, FASTCON_LIMIT_SET_INFO_TABLE, "LIMITADDR", &addr, &lrows), 1);
  EXPECT_EQ(lrows[0].uplimitsetting, 1);
  EXPECT_EQ(lrows[0].lowlimitsetting, 1);

  host_delete_info_t d{12, "a0b1c2d3e40c", "80205"};
  ASSERT_EQ(fastcon_delete_sql_table_insert(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, &d), 1);
  std::vector<host_delete_info_t> drows;
  ASSERT_EQ(fastcon_delete_sql_table_select(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, "DELETEMAC", "a0b1c2d3e40c", &drows), 1);
  EXPECT_EQ(drows[0].addr, 12);
  test::LogCapture cap;
  // DELETEMAC is not a delete column for this table, so the call returns 0 and logs, whatever the
  // value.
  EXPECT_EQ(fastcon_delete_sql_table_delete(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, "DELETEMAC", "x"), 0);
  EXPECT_TRUE(cap.contains("delete cube table param error\n\r"));
}

// Text holding quotes, comment markers and statement separators must be stored and matched as
// plain values. A table name outside the module's own tables must be refused.
TEST_F(TablesTest, ValuesFromTheNetworkStayValues) {
  const char* hostile = "x');DROP T";
  auto r = dev(5, hostile, "7'--");
  // Both strings fit their fields. The MAC is then matched back exactly, and the MID reads back
  // unchanged.
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  std::vector<host_fastcon_devcie_info_t> rows;
  ASSERT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "MAC", hostile, &rows), 1);
  EXPECT_STREQ(rows[0].mid, "7'--");
  // The status update succeeds, and the table still holds its one row afterwards.
  EXPECT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "STATUS", "'; DELETE FROM fa_table;--"), 1);
  EXPECT_EQ(all().size(), 1u);
  // Table names are never taken from outside.
  EXPECT_EQ(fastcon_info_sql_table_select(FASTCON_INFO_DB, "fa_table; DROP TABLE fa_table", nullptr, nullptr, &rows), 0);
  EXPECT_EQ(all().size(), 1u);
}

// A write that fails because the file is locked is kept per database and done before the next
// change to that database. A write the table itself rejects is not kept.
TEST_F(TablesTest, AWriteThatFailsIsKeptAndDoneWithTheNextChange) {
  // Another process holds the file locked: the write fails after the busy wait.
  sqlite3* other = nullptr;
  // A second connection takes an exclusive lock on the device table's file, so the module's insert
  // cannot write.
  ASSERT_EQ(sqlite3_open(root.path(FASTCON_INFO_DB).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  test::LogCapture cap;
  auto a = dev(5, "a0b1c2d3e4f5", "70701");
  EXPECT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &a), 0);
  EXPECT_TRUE(cap.contains("[fastcon_info_sql_table_insert]insert table error"));
  EXPECT_TRUE(cap.contains("write kept for retry (1 waiting)"));
  // pending_writes counts the kept writes of one database; the log line reports the same count.
  EXPECT_EQ(fastcon::pending_writes(FASTCON_INFO_DB), 1);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The next change does the kept one first, then its own.
  uint8_t online = 0;
  // Address 5 exists only once the kept insert has run first. So the update returning 1, the queue
  // emptying and the single row showing online 0 together show that order.
  EXPECT_EQ(fastcon_info_sql_table_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, 5, "ONLINE", &online), 1);
  EXPECT_EQ(fastcon::pending_writes(FASTCON_INFO_DB), 0);
  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].online, 0);
  // A write the table itself refuses is not kept: it would never pass.
  host_delete_info_t d{12, "a", "b"};
  // The second insert repeats DELETEADDR 12, the primary key, so the table refuses it. That
  // failure leaves the delete database's queue at 0.
  ASSERT_EQ(fastcon_delete_sql_table_insert(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, &d), 1);
  EXPECT_EQ(fastcon_delete_sql_table_insert(FASTCON_DELETE_INFO_DB, FASTCON_DELETE_INFO_TABLE, &d), 0);
  EXPECT_EQ(fastcon::pending_writes(FASTCON_DELETE_INFO_DB), 0);
}

// fastcon_refresh_sublist rebuilds the device table from the registry's sub-devices;
// fastcon_single_refresh_sublist applies changes to it incrementally.
TEST_F(TablesTest, RebuildsFromTheRegistry) {
  auto r = dev(77, "ffffffffffff", "70701");
  ASSERT_EQ(fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r), 1);
  // No sub-devices at all: the table stays as it is.
  fastcon_refresh_sublist();
  // With no sub-devices registered, the refresh leaves the table untouched, so the row with
  // address 77 stays.
  ASSERT_EQ(all().size(), 1u);

  struct Sub {
    const char* mac;
    dev_type_t type;
    int id;
    const char* mid;
  };
  // Two fastcon devices and one UDP device are registered, all in room 4. The first MAC is 14
  // characters long.
  for (const auto& s : std::vector<Sub>{{"a0b1c2d3e4f5aa", DEV_TYPE_FASTCON, 5, "70701"},
                                        {"a0b1c2d3e4f6", DEV_TYPE_FASTCON, 6, "70314"},
                                        {"112233445566", DEV_TYPE_UDP, 7, "820101"}}) {
    kavo_subdev_list_t d;
    snprintf(d.mac, sizeof d.mac, "%s", s.mac);
    snprintf(d.mid, sizeof d.mid, "%s", s.mid);
    d.dev_type = s.type;
    d.macId = s.id;
    d.roomId = 4;
    d.online = 1;
    ASSERT_NE(product_add_subdev_to_host(&d), nullptr);
  }
  // Only the two fastcon devices are written, and the row with address 77 is gone, so the full
  // refresh replaces the table. The first MAC reads back as its first 12 characters. Its gid
  // matches room 4, and status "0" and rowid -1 are the new-row values.
  fastcon_refresh_sublist();
  auto rows = all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0].mac, "a0b1c2d3e4f5");
  EXPECT_EQ(rows[0].addr, 5);
  EXPECT_EQ(rows[0].gid, 4);
  EXPECT_STREQ(rows[0].status, "0");
  EXPECT_EQ(rows[0].rowid, -1);

  // The incremental pass moves a known MAC to its new address, adds new ones.
  registry::update("a0b1c2d3e4f6", [](kavo_subdev_list_t& d) { d.macId = 60; });
  fastcon_single_refresh_sublist();
  rows = all();
  ASSERT_EQ(rows.size(), 2u);
  host_fastcon_devcie_info_t moved{};
  EXPECT_TRUE(fastcon::device_by_addr(60, &moved));
  EXPECT_EQ(fastcon::device_online_change(), 1);

  // The removal goes through the command runner, whose fake only records commands, so no file is
  // deleted here. Both the device table's file and the delete table's file must be named.
  kavo_rm_kavo_info_db();
  EXPECT_TRUE(run.fake.ran("rm -rf " + root.path(FASTCON_INFO_DB)));
  EXPECT_TRUE(run.fake.ran("rm -rf " + root.path(FASTCON_DELETE_INFO_DB)));
}

}  // namespace
