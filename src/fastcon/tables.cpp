// The four SQLite tables and the bridge from the device registry. Values are
// always bound, never formatted into the statement: MACs and model ids come
// from the network.
#include "fastcon/tables.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/identity.h"
#include "core/log.h"
#include "fastcon/internal.h"
#include "mesh/payload.h"
#include "model/registry.h"
#include "platform/paths.h"
#include "platform/runner.h"

namespace kavo::fastcon {
namespace {

// A bound value: a number or a text.
struct Value {
  Value() = default;
  // Both constructors are implicit, so a brace list such as {int64_t(addr), mac} builds a vector
  // that mixes numbers and texts without naming Value at each element.
  Value(int64_t n) : number(n) {}
  Value(std::string t) : is_text(true), text(std::move(t)) {}
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};

// SQL text with ? placeholders. values[i] is bound to placeholder i+1, so the vector must follow
// the placeholders' order.
struct Statement {
  std::string sql;
  std::vector<Value> values;
};

// Writes that failed for a reason that passes (a busy or unreadable file),
// by database, tried again in order before the next write. Bounded.
constexpr size_t kPendingMax = 256;

// Every database name other than FASTCON_INFO_DB uses scene_info_lock. The scene, limit and
// deleted-device databases therefore wait on one another, but not on the device table.
struct Tables {
  std::mutex info_lock;        // the device table
  std::mutex scene_info_lock;  // the other three
  std::map<std::string, std::deque<Statement>> pending;  // under the database's lock
};

Tables& tables() {
  // Built on first call and never freed, so it still exists during static destruction.
  // Initialising a function-local static is thread-safe, and kavo_fastcon_mutex_init calls this to
  // build it early.
  static Tables* t = new Tables;
  return *t;
}

std::mutex& lock_for(const char* db) {
  // Compares names by content, not by pointer, so any copy of the FASTCON_INFO_DB string selects
  // the device lock.
  return strcmp(db, FASTCON_INFO_DB) == 0 ? tables().info_lock : tables().scene_info_lock;
}

// True only while the error bit is set in the fastcon debug word. Most error logs below check it,
// but the retry-queue messages in write() are logged without it.
bool err_on() { return fastcon_debug_get().word & FASTCON_LOG_ERROR; }

// Names cannot be bound; they come from this file's constants, and anything
// else is refused.
bool identifier(const char* s) {
  // Null and empty names are refused before the loop.
  if (!s || !*s) return false;
  for (const char* p = s; *p; ++p) {
    // The first character must be a letter or underscore, and digits are allowed only after it.
    // For example, "T1" passes, while "1T" and "a-b" are refused.
    bool ok = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || *p == '_' || (p != s && *p >= '0' && *p <= '9');
    if (!ok) return false;
  }
  return true;
}

class Db {
 public:
  // Opens the file at kavo_path(db), creating it if absent. On failure h_ is left null, which
  // every caller checks through get() before using the handle.
  Db(const char* func, const char* db) {
    std::string path = kavo_path(db);
    if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      if (err_on()) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]open data base error!\n\r", func);
      // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed before
      // being cleared.
      sqlite3_close(h_);
      h_ = nullptr;
      return;
    }
    // A locked file is waited on for up to 100 ms before SQLITE_BUSY comes back. passing() treats
    // that code as one worth retrying later.
    sqlite3_busy_timeout(h_, 100);
  }
  ~Db() {
    if (h_) sqlite3_close(h_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* get() const { return h_; }
  // With no handle there is no SQLite message to read, so a fixed text stands in for the log.
  const char* error() const { return h_ ? sqlite3_errmsg(h_) : "cannot open"; }

 private:
  sqlite3* h_ = nullptr;
};

// Finalises the prepared statement on every return path of execute() and select().
struct StmtPtr {
  sqlite3_stmt* p = nullptr;
  ~StmtPtr() {
    if (p) sqlite3_finalize(p);
  }
};

// Stops at the first failed bind and returns its code. SQLITE_TRANSIENT makes SQLite copy each
// text, so the Value need not outlive the call.
int bind_all(sqlite3_stmt* stmt, const std::vector<Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    int rc;
    const Value& v = values[i];
    rc = v.is_text ? sqlite3_bind_text(stmt, int(i + 1), v.text.c_str(), int(v.text.size()), SQLITE_TRANSIENT)
                   : sqlite3_bind_int64(stmt, int(i + 1), v.number);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Runs a statement without rows; the SQLite result code.
int execute(sqlite3* h, const Statement& s) {
  StmtPtr stmt;
  int rc = sqlite3_prepare_v2(h, s.sql.c_str(), -1, &stmt.p, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = bind_all(stmt.p, s.values);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(stmt.p);
  // SQLITE_ROW also counts as success, so a statement that yields rows is stepped only once and
  // its rows are ignored.
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// A failure that may pass: the file busy, locked, unreadable or full.
bool passing(int rc) {
  // The mask keeps only the primary code, so extended codes such as SQLITE_IOERR_READ or
  // SQLITE_BUSY_SNAPSHOT are judged by their base code.
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

// A change to a database: earlier failed changes first, in order, then this
// one. 1 done, 0 failed (kept for later when the failure may pass).
int write(const char* func, const char* what, const char* db, Statement s) {
  // The lock is held across the open, the replay and the new write. Two writers to one database
  // therefore cannot reorder their statements or the queue.
  std::lock_guard lk(lock_for(db));
  // operator[] creates an empty queue the first time a database name is seen.
  auto& pending = tables().pending[db];
  Db d(func, db);
  if (d.get()) {
    while (!pending.empty()) {
      // Replays the oldest queued write first.
      int rc = execute(d.get(), pending.front());
      // A failure that may pass stops the replay and leaves that write at the front. Any other
      // failure is logged and the write is dropped, so one bad statement cannot block the queue
      // forever.
      if (rc != SQLITE_OK && passing(rc)) break;
      if (rc != SQLITE_OK && err_on())
        log::fastcon_line(FASTCON_LOG_ERROR, "[%s]%s table error%s\n\r", func, "retried", d.error());
      pending.pop_front();
    }
  }
  // If the open failed, rc stays SQLITE_CANTOPEN, so the new write is queued below.
  int rc = SQLITE_CANTOPEN;
  // The new statement runs only once the queue is empty, so it never overtakes an older change to
  // the same database.
  if (d.get() && pending.empty()) {
    rc = execute(d.get(), s);
    if (rc == SQLITE_OK) return 1;
  }
  if (err_on()) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]%s table error%s\n\r", func, what, d.error());
  // The write is kept when the file would not open, when older writes still wait, or when the
  // failure may pass. A lasting failure with an empty queue, such as a duplicate primary key, is
  // discarded and only returns 0.
  if (!d.get() || !pending.empty() || passing(rc)) {
    // Caps the queue at kPendingMax. With 256 waiting, the next kept write evicts the front entry,
    // so the size stays 256 and the newest change survives.
    if (pending.size() >= kPendingMax) {
      log::fastcon_line(FASTCON_LOG_ERROR, "[%s]%s: oldest waiting write dropped\n\r", func, db);
      pending.pop_front();
    }
    pending.push_back(std::move(s));
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]%s: write kept for retry (%zu waiting)\n\r", func, db, pending.size());
  }
  return 0;
}

// Unlike write(), this neither replays nor queues anything: a failed create is logged and lost.
int create(const char* func, const char* db, const std::string& sql) {
  std::lock_guard lk(lock_for(db));
  Db d(func, db);
  if (!d.get()) return 0;
  if (execute(d.get(), Statement{sql, {}}) != SQLITE_OK) {
    if (err_on()) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]create table error%s\n\r", func, d.error());
    return 0;
  }
  return 1;
}

// Rows through fn(stmt); only results of `columns` columns are taken.
template <typename Row, typename Fn>
int select(const char* func, const char* db, const Statement& s, int columns, std::vector<Row>* out, Fn fn) {
  // Rows are gathered in a local vector so that *out changes only on success.
  std::lock_guard lk(lock_for(db));
  std::vector<Row> rows;
  Db d(func, db);
  if (!d.get()) return 0;
  StmtPtr stmt;
  int rc = sqlite3_prepare_v2(d.get(), s.sql.c_str(), -1, &stmt.p, nullptr);
  if (rc == SQLITE_OK) rc = bind_all(stmt.p, s.values);
  // If the result does not have exactly `columns` columns, no row is read, rc stays SQLITE_OK and
  // the call returns 0. A table whose layout has changed thus reads as empty, with nothing logged.
  if (rc == SQLITE_OK && sqlite3_column_count(stmt.p) == columns) {
    while ((rc = sqlite3_step(stmt.p)) == SQLITE_ROW) {
      // Each row starts value-initialised before fn fills it, so fields fn does not set are zero.
      Row r{};
      fn(stmt.p, r);
      rows.push_back(r);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    if (err_on()) log::fastcon_line(FASTCON_LOG_ERROR, "[%s]select table error%s\n\r", func, d.error());
    return 0;
  }
  if (out) *out = std::move(rows);
  // Returns the number of rows, counted even when out is null. On any error it returns 0 and
  // leaves *out as it was.
  return int(out ? out->size() : rows.size());
}

// A NULL column becomes an empty string. Longer text is cut to cap-1 characters and always
// terminated, because SQLite does not enforce the CHAR(n) lengths given in the tables.
void text(sqlite3_stmt* st, int col, char* out, size_t cap) {
  const unsigned char* t = sqlite3_column_text(st, col);
  snprintf(out, cap, "%s", t ? reinterpret_cast<const char*>(t) : "");
}

// With no column, all rows are selected. With "MAC", the text is "SELECT * FROM T WHERE MAC=?;".
// Using * relies on the column order fixed by the matching create.
std::string where(const char* table, const char* column) {
  return std::string("SELECT * FROM ") + table + (column ? std::string(" WHERE ") + column + "=?;" : std::string(" ;"));
}

// A null column yields a statement that deletes every row of the table.
std::string delete_sql(const char* table, const char* column) {
  return std::string("DELETE FROM ") + table + (column ? std::string(" WHERE ") + column + "=?;" : std::string(";"));
}

// The new value is the first placeholder and the key the second, so values must be {value, key}.
std::string update_sql(const char* table, const char* column, const char* key) {
  return std::string("UPDATE ") + table + " SET " + column + " = ? WHERE " + key + " = ?;";
}

// A null s never matches, so update functions refuse a missing column name.
bool one_of(const char* s, std::initializer_list<const char*> list) {
  if (!s) return false;
  for (const char* l : list)
    if (strcmp(s, l) == 0) return true;
  return false;
}

// Indices follow the create order ADDR, MAC, GID, MID, ONLINE, STATUS, ROWID. Integer columns are
// narrowed to the field widths by the casts.
void read_device(sqlite3_stmt* st, host_fastcon_devcie_info_t& r) {
  r.addr = sqlite3_column_int(st, 0);
  text(st, 1, r.mac, sizeof r.mac);
  r.gid = uint8_t(sqlite3_column_int(st, 2));
  text(st, 3, r.mid, sizeof r.mid);
  r.online = uint8_t(sqlite3_column_int(st, 4));
  text(st, 5, r.status, sizeof r.status);
  r.rowid = sqlite3_column_int(st, 6);
}

}  // namespace

// If several rows share the address, the first row SQLite returns wins. out may be null to test
// only for existence.
bool device_by_addr(int addr, host_fastcon_devcie_info_t* out) {
  std::vector<host_fastcon_devcie_info_t> rows;
  int32_t key = addr;
  if (fastcon_info_sql_table_select(FASTCON_INFO_DB, FASTCON_INFO_TABLE, "ADDR", &key, &rows) <= 0) return false;
  if (out) *out = rows.front();
  return true;
}

// Uses find rather than operator[], so asking about a database never creates its queue.
int pending_writes(const char* db) {
  std::lock_guard lk(lock_for(db));
  auto it = tables().pending.find(db);
  return it == tables().pending.end() ? 0 : int(it->second.size());
}

// Drops queued writes for all four databases without touching the files.
void tables_reset() {
  for (const char* db : {FASTCON_INFO_DB, FASTCON_SCENE_INFO_DB, FASTCON_LIMIT_SET_INFO_DB, FASTCON_DELETE_INFO_DB}) {
    std::lock_guard lk(lock_for(db));
    tables().pending.erase(db);
  }
}

}  // namespace kavo::fastcon

using namespace kavo;
using namespace kavo::fastcon;

void kavo_fastcon_mutex_init(void) { (void)tables(); }

// ---- device table ----

int fastcon_info_sql_table_create(const char* db, const char* table) {
  // Only the table name is checked here. db goes to kavo_path as a file name and is never placed
  // in SQL.
  if (!db || !identifier(table)) return 0;
  return create(__func__, db,
                std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    "(ADDR INT NOT NULL, MAC CHAR(20) NOT NULL, GID INT NOT NULL, MID CHAR(9) NOT NULL, "
                    "ONLINE INT NOT NULL, STATUS CHAR(1024) NOT NULL, ROWID INT NOT NULL);");
}

int fastcon_info_sql_table_insert(const char* db, const char* table, const host_fastcon_devcie_info_t* r) {
  if (!db || !identifier(table) || !r) return 0;
  // strnlen bounds each field by its array size, so a field that fills its array without a
  // terminator is still read within bounds.
  Statement s{std::string("INSERT INTO ") + table +
                  " (ADDR,MAC,GID,MID,ONLINE,STATUS,ROWID) VALUES (?,?,?,?,?,?,?);",
              {int64_t(r->addr), std::string(r->mac, strnlen(r->mac, sizeof r->mac)), int64_t(r->gid),
               std::string(r->mid, strnlen(r->mid, sizeof r->mid)), int64_t(r->online),
               std::string(r->status, strnlen(r->status, sizeof r->status)), int64_t(r->rowid)}};
  return write(__func__, "insert", db, std::move(s));
}

int fastcon_info_sql_table_single_update(const char* db, const char* table, const host_fastcon_devcie_info_t* r) {
  if (!db || !identifier(table) || !r) return 0;
  std::vector<host_fastcon_devcie_info_t> rows;
  // Rows are matched by MAC. Only ADDR is rewritten on a match, and every other field of r is
  // ignored.
  std::string mac(r->mac, strnlen(r->mac, sizeof r->mac));
  // No matching row, or a failed select, falls back to inserting the whole record.
  if (fastcon_info_sql_table_select(db, table, "MAC", mac.c_str(), &rows) <= 0)
    return fastcon_info_sql_table_insert(db, table, r);
  Statement s{update_sql(table, "ADDR", "MAC"), {int64_t(r->addr), mac}};
  return write(__func__, "update", db, std::move(s));
}

int fastcon_info_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column,
                                  const void* value) {
  if (!db || !identifier(table) || !value) return 0;
  Value v;
  // The column decides what value points to: MAC, MID and STATUS take a C string, ADDR a uint16_t,
  // GID and ONLINE a uint8_t, and ROWID an int32_t. Only names from these lists reach the SQL
  // text.
  if (one_of(column, {"MAC", "MID", "STATUS"}))
    v = std::string(static_cast<const char*>(value));
  else if (one_of(column, {"ADDR"}))
    v = int64_t(*static_cast<const uint16_t*>(value));
  else if (one_of(column, {"GID", "ONLINE"}))
    v = int64_t(*static_cast<const uint8_t*>(value));
  else if (one_of(column, {"ROWID"}))
    v = int64_t(*static_cast<const int32_t*>(value));
  else {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]update table param error\n\r", __func__);
    return 0;
  }
  // Every row with this ADDR is changed.
  return write(__func__, "update", db, Statement{update_sql(table, column, "ADDR"), {v, int64_t(addr)}});
}

int fastcon_info_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                  std::vector<host_fastcon_devcie_info_t>* out) {
  // Cleared first, so every early return leaves the caller with no rows.
  if (out) out->clear();
  if (!db || !identifier(table)) return 0;
  Statement s{where(table, column), {}};
  if (column) {
    if (!key) return 0;
    // Keys are read by column: MAC, MID and STATUS as C strings, ADDR through an int32_t pointer,
    // and ONLINE and ROWID through a uint8_t pointer. Any other column returns 0 with nothing
    // logged.
    if (one_of(column, {"MAC", "MID", "STATUS"}))
      s.values.push_back(std::string(static_cast<const char*>(key)));
    else if (one_of(column, {"ADDR"}))
      s.values.push_back(int64_t(*static_cast<const int32_t*>(key)));
    else if (one_of(column, {"ONLINE", "ROWID"}))
      s.values.push_back(int64_t(*static_cast<const uint8_t*>(key)));
    else
      return 0;
  }
  // Seven is the column count from the create above. Any other layout yields no rows.
  return select(__func__, db, s, 7, out, read_device);
}

int fastcon_info_sql_table_delete(const char* db, const char* table, const char* column, const void* key) {
  if (!db || !identifier(table)) return 0;
  Statement s{delete_sql(table, column), {}};
  if (column) {
    if (!key) return 0;
    // Only ADDR (read as uint16_t) and MAC (a C string) are accepted as keys. A null column
    // deletes all rows.
    if (one_of(column, {"ADDR"}))
      s.values.push_back(int64_t(*static_cast<const uint16_t*>(key)));
    else if (one_of(column, {"MAC"}))
      s.values.push_back(std::string(static_cast<const char*>(key)));
    else {
      log::fastcon_line(FASTCON_LOG_ERROR, "delete table param error\n\r");
      return 0;
    }
  }
  return write(__func__, "delete", db, std::move(s));
}

// ---- scene table ----

int fastcon_scene_info_sql_table_create(const char* db, const char* table) {
  // ADDRKEYNUM is the primary key, so inserting an existing key fails with a constraint error.
  // passing() rejects that code, so the insert is logged and dropped rather than queued.
  if (!db || !identifier(table)) return 0;
  return create(__func__, db,
                std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    "(ADDRKEYNUM INT PRIMARY KEY NOT NULL, SCENEADDR INT NOT NULL, SCENEID INT NOT NULL, "
                    "KEYNUM INT NOT NULL, SCENEMID CHAR(9) NOT NULL);");
}

int fastcon_scene_info_sql_table_insert(const char* db, const char* table, const host_fastcon_scene_devcie_info_t* r) {
  if (!db || !identifier(table) || !r) return 0;
  Statement s{std::string("INSERT INTO ") + table + " (ADDRKEYNUM,SCENEADDR,SCENEID,KEYNUM,SCENEMID) VALUES (?,?,?,?,?);",
              {int64_t(r->addrkeynum), int64_t(r->addr), int64_t(r->sceneid), int64_t(r->keynum),
               std::string(r->mid, strnlen(r->mid, sizeof r->mid))}};
  return write(__func__, "insert", db, std::move(s));
}

int fastcon_scene_info_sql_table_update(const char* db, const char* table, uint16_t addrkeynum, const char* column,
                                        const void* value) {
  if (!db || !identifier(table) || !value) return 0;
  if (!one_of(column, {"ADDRKEYNUM", "SCENEADDR", "SCENEID", "KEYNUM", "SCENEMID"})) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]update table param error\n\r", __func__);
    return 0;
  }
  // SCENEMID takes a C string. Every other accepted column reads an int through value.
  Value v = strcmp(column, "SCENEMID") == 0 ? Value(std::string(static_cast<const char*>(value)))
                                            : Value(int64_t(*static_cast<const int*>(value)));
  // The row is found by ADDRKEYNUM, widened from uint16_t.
  return write(__func__, "update", db, Statement{update_sql(table, column, "ADDRKEYNUM"), {v, int64_t(addrkeynum)}});
}

int fastcon_scene_info_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                        std::vector<host_fastcon_scene_devcie_info_t>* out) {
  if (out) out->clear();
  if (!db || !identifier(table)) return 0;
  Statement s{where(table, column), {}};
  if (column) {
    if (!key) return 0;
    // SCENEMID keys are C strings, and the four numeric columns read an int. Any other column
    // returns 0.
    if (one_of(column, {"SCENEMID"}))
      s.values.push_back(std::string(static_cast<const char*>(key)));
    else if (one_of(column, {"ADDRKEYNUM", "SCENEADDR", "SCENEID", "KEYNUM"}))
      s.values.push_back(int64_t(*static_cast<const int*>(key)));
    else
      return 0;
  }
  // The scene fields are narrowed from the stored ints: the address and key number to uint16_t,
  // the scene id and key count to uint8_t.
  return select(__func__, db, s, 5, out, [](sqlite3_stmt* st, host_fastcon_scene_devcie_info_t& r) {
    r.addrkeynum = uint16_t(sqlite3_column_int(st, 0));
    r.addr = uint16_t(sqlite3_column_int(st, 1));
    r.sceneid = uint8_t(sqlite3_column_int(st, 2));
    r.keynum = uint8_t(sqlite3_column_int(st, 3));
    text(st, 4, r.mid, sizeof r.mid);
  });
}

int fastcon_scene_info_sql_table_delete(const char* db, const char* table, const char* column, const void* key) {
  if (!db || !identifier(table)) return 0;
  // The SQL names SCENEADDR itself rather than the caller's text, and the check below refuses any
  // other column. A null column clears the table.
  Statement s{delete_sql(table, column ? "SCENEADDR" : nullptr), {}};
  if (column) {
    if (!key || strcmp(column, "SCENEADDR") != 0) return 0;
    s.values.push_back(int64_t(*static_cast<const int*>(key)));
  }
  return write(__func__, "delete", db, std::move(s));
}

// ---- limit table ----

int fastcon_limit_set_sql_table_create(const char* db, const char* table) {
  if (!db || !identifier(table)) return 0;
  // LIMITADDR is the primary key, so a second insert for one address fails and is dropped, as in
  // the scene table.
  return create(__func__, db,
                std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    "(LIMITADDR INT PRIMARY KEY NOT NULL, UPLIMITSET INT NOT NULL, LOWLIMITSET INT NOT NULL);");
}

int fastcon_limit_set_sql_table_insert(const char* db, const char* table, const host_limit_set_info_t* r) {
  if (!db || !identifier(table) || !r) return 0;
  Statement s{std::string("INSERT INTO ") + table + " (LIMITADDR,UPLIMITSET,LOWLIMITSET) VALUES (?,?,?);",
              {int64_t(r->addr), int64_t(r->uplimitsetting), int64_t(r->lowlimitsetting)}};
  return write(__func__, "insert", db, std::move(s));
}

// Unlike the other update functions, the new value arrives as a plain int rather than through a
// pointer.
int fastcon_limit_set_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column, int value) {
  if (!db || !identifier(table)) return 0;
  if (!one_of(column, {"LIMITADDR", "UPLIMITSET", "LOWLIMITSET"})) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]update table param error\n\r", __func__);
    return 0;
  }
  return write(__func__, "update", db,
               Statement{update_sql(table, column, "LIMITADDR"), {int64_t(value), int64_t(addr)}});
}

int fastcon_limit_set_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                       std::vector<host_limit_set_info_t>* out) {
  if (out) out->clear();
  if (!db || !identifier(table)) return 0;
  Statement s{where(table, column), {}};
  if (column) {
    // LIMITADDR is the only key accepted, read through an int pointer.
    if (!key || strcmp(column, "LIMITADDR") != 0) return 0;
    s.values.push_back(int64_t(*static_cast<const int*>(key)));
  }
  // Both limit settings are narrowed to uint8_t when read back.
  return select(__func__, db, s, 3, out, [](sqlite3_stmt* st, host_limit_set_info_t& r) {
    r.addr = uint16_t(sqlite3_column_int(st, 0));
    r.uplimitsetting = uint8_t(sqlite3_column_int(st, 1));
    r.lowlimitsetting = uint8_t(sqlite3_column_int(st, 2));
  });
}

int fastcon_limit_set_sql_table_delete(const char* db, const char* table, const char* column, const void* key) {
  if (!db || !identifier(table)) return 0;
  // A null column clears the table. Otherwise the column must be LIMITADDR.
  Statement s{delete_sql(table, column ? "LIMITADDR" : nullptr), {}};
  if (column) {
    if (!key || strcmp(column, "LIMITADDR") != 0) return 0;
    s.values.push_back(int64_t(*static_cast<const int*>(key)));
  }
  return write(__func__, "delete", db, std::move(s));
}

// ---- deleted-device table ----

int fastcon_delete_sql_table_create(const char* db, const char* table) {
  if (!db || !identifier(table)) return 0;
  // DELETEADDR is the primary key, so recording one address twice fails and the insert is dropped.
  return create(__func__, db,
                std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    "(DELETEADDR INT PRIMARY KEY NOT NULL, DELETEMAC CHAR(20) NOT NULL, DELETEMID CHAR(9) NOT NULL);");
}

int fastcon_delete_sql_table_insert(const char* db, const char* table, const host_delete_info_t* r) {
  if (!db || !identifier(table) || !r) return 0;
  Statement s{std::string("INSERT INTO ") + table + " (DELETEADDR,DELETEMAC,DELETEMID) VALUES (?,?,?);",
              {int64_t(r->addr), std::string(r->mac, strnlen(r->mac, sizeof r->mac)),
               std::string(r->mid, strnlen(r->mid, sizeof r->mid))}};
  return write(__func__, "insert", db, std::move(s));
}

int fastcon_delete_sql_table_update(const char* db, const char* table, uint16_t addr, const char* column,
                                    const void* value) {
  if (!db || !identifier(table) || !value) return 0;
  if (!one_of(column, {"DELETEADDR", "DELETEMAC", "DELETEMID"})) {
    log::fastcon_line(FASTCON_LOG_ERROR, "[%s]update table param error\n\r", __func__);
    return 0;
  }
  // DELETEADDR reads an int through value. The MAC and MID columns take C strings.
  Value v = strcmp(column, "DELETEADDR") == 0 ? Value(int64_t(*static_cast<const int*>(value)))
                                              : Value(std::string(static_cast<const char*>(value)));
  return write(__func__, "update", db, Statement{update_sql(table, column, "DELETEADDR"), {v, int64_t(addr)}});
}

int fastcon_delete_sql_table_select(const char* db, const char* table, const char* column, const void* key,
                                    std::vector<host_delete_info_t>* out) {
  if (out) out->clear();
  if (!db || !identifier(table)) return 0;
  Statement s{where(table, column), {}};
  if (column) {
    if (!key) return 0;
    // DELETEADDR keys read an int, and the MAC and MID columns take C strings. Any other column
    // returns 0.
    if (strcmp(column, "DELETEADDR") == 0)
      s.values.push_back(int64_t(*static_cast<const int*>(key)));
    else if (one_of(column, {"DELETEMAC", "DELETEMID"}))
      s.values.push_back(std::string(static_cast<const char*>(key)));
    else
      return 0;
  }
  return select(__func__, db, s, 3, out, [](sqlite3_stmt* st, host_delete_info_t& r) {
    r.addr = uint16_t(sqlite3_column_int(st, 0));
    text(st, 1, r.mac, sizeof r.mac);
    text(st, 2, r.mid, sizeof r.mid);
  });
}

int fastcon_delete_sql_table_delete(const char* db, const char* table, const char* column, const void* key) {
  if (!db || !identifier(table)) return 0;
  // The caller's column text is placed in the SQL, but it runs only after the check below shows it
  // is exactly DELETEADDR.
  Statement s{delete_sql(table, column), {}};
  if (column) {
    if (!key) return 0;
    if (strcmp(column, "DELETEADDR") != 0) {
      log::fastcon_line(FASTCON_LOG_ERROR, "delete cube table param error\n\r");
      return 0;
    }
    s.values.push_back(int64_t(*static_cast<const int*>(key)));
  }
  return write(__func__, "delete", db, std::move(s));
}

// ---- registry bridge ----

namespace {

void load_network_key() {
  // The registry's network key text is converted by StringToHex into a 4-byte buffer zeroed
  // beforehand. That buffer is then passed to fastcon_variable_init.
  std::string key = product_get_Gnetkey();
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON][fa_key]%s\n\r", key.c_str());
  uint8_t fa_key[4] = {};
  StringToHex(key.c_str(), int(key.size()), fa_key, 4);
  fastcon_variable_init(fa_key, 0);
}

host_fastcon_devcie_info_t row_of(const kavo_subdev_list_t& d, const char* trace) {
  // Starts from a zeroed record, so every field not set below is 0.
  host_fastcon_devcie_info_t r{};
  r.addr = d.macId;
  r.gid = uint8_t(d.roomId);
  // The precision takes at most 12 characters of the MAC and 8 of the MID, and each buffer's size
  // may cut them shorter.
  snprintf(r.mac, sizeof r.mac, "%.12s", d.mac);
  snprintf(r.mid, sizeof r.mid, "%.8s", d.mid);
  r.online = d.online;
  // The status is reset to "0" and rowid to -1. A registry refresh therefore replaces any stored
  // values for those columns.
  snprintf(r.status, sizeof r.status, "0");
  r.rowid = -1;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]refresh %sdevice addr     = %d\n\r", trace, r.addr);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]refresh %sdevice mac      = %s\n\r", trace, r.mac);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]refresh %sdevice gid      = %d\n\r", trace, r.gid);
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]refresh %sdevice mid      = %s\n\r", trace, r.mid);
  return r;
}

// The registry's sub-devices (its list has empty slots past the count).
std::vector<subdev_ref> sub_devices() {
  kavo_host_info_t host = product_get_host_list();
  std::vector<subdev_ref> out;
  // Stops at devCnt or at the end of the list, whichever comes first, and skips null slots inside
  // that range.
  for (size_t i = 0; i < host.subList.size() && i < host.devCnt; ++i)
    if (host.subList[i]) out.push_back(host.subList[i]);
  return out;
}

void remove_file(const char* db) {
  // The path is shell-quoted before being passed to rm.
  platform::runner().run("rm -rf " + platform::shell_quote(kavo_path(db)));
  std::lock_guard lk(lock_for(db));
  // Queued writes for the removed file are dropped, so they are not replayed into the new empty
  // database.
  tables().pending.erase(db);
}

}  // namespace

void fastcon_refresh_sublist(void) {
  load_network_key();
  auto devices = sub_devices();
  // An empty registry leaves the table untouched. Otherwise every row is deleted and each FASTCON
  // device is inserted again.
  if (!devices.empty()) {
    fastcon_info_sql_table_delete(FASTCON_INFO_DB, FASTCON_INFO_TABLE, nullptr, nullptr);
    for (const auto& d : devices) {
      if (!d || d->dev_type != DEV_TYPE_FASTCON) continue;
      host_fastcon_devcie_info_t r = row_of(*d, "");
      // Insert results are ignored. A failed insert may only be queued, and is replayed before the
      // next write to this database.
      fastcon_info_sql_table_insert(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r);
    }
  }
  if (st().hooks.new_online_device_status_list) st().hooks.new_online_device_status_list();
  // The new-device flag is cleared after the hook runs, on both the empty and the rebuild paths.
  st().sapp_new_device_add = 0;
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]fastcon_refresh_sublist sapp_new_device_list: %d\n\r",
                    st().sapp_new_device_add.load());
}

void fastcon_single_refresh_sublist(void) {
  load_network_key();
  for (const auto& d : sub_devices()) {
    if (!d || d->dev_type != DEV_TYPE_FASTCON) continue;
    host_fastcon_devcie_info_t r = row_of(*d, "single ");
    // Each device found in the registry here is recorded as online, whatever the registry says.
    r.online = 1;
    // single_update also returns 0 when its write was only kept for retry, so a busy file leads to
    // the same rebuild.
    if (!fastcon_info_sql_table_single_update(FASTCON_INFO_DB, FASTCON_INFO_TABLE, &r)) {
      // On the first failure the file is removed, the table recreated and a full refresh started.
      // The return skips the hook and device_online_change.
      remove_file(FASTCON_INFO_DB);
      fastcon_info_sql_table_create(FASTCON_INFO_DB, FASTCON_INFO_TABLE);
      fastcon_all_refresh_list();
      return;
    }
  }
  if (st().hooks.new_online_device_status_list) st().hooks.new_online_device_status_list();
  st().device_online_change = 1;
}

void fastcon_update_device_online(const char* mac, uint8_t online) {
  if (!mac) return;
  for (const auto& d : sub_devices()) {
    // strstr matches any registry MAC that contains mac as a substring. A partial MAC can
    // therefore change several devices.
    if (d && strstr(d->mac, mac)) registry::update(d->mac, [&](kavo_subdev_list_t& r) { r.online = online; });
  }
}

void kavo_rm_kavo_info_db(void) {
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]clear all database\n\r");
  // Each file is removed and its queued writes dropped. The tables are not recreated here.
  for (const char* db : {FASTCON_INFO_DB, FASTCON_SCENE_INFO_DB, FASTCON_LIMIT_SET_INFO_DB, FASTCON_DELETE_INFO_DB})
    remove_file(db);
}

void fastcon_get_host_mac(void) {
  std::string mac = product_get_host_mac_str();
  {
    std::lock_guard lk(st().mac_mu);
    // The copy is made under mac_mu and cut to the size of host_mac.
    snprintf(st().host_mac, sizeof st().host_mac, "%s", mac.c_str());
  }
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]get host mac : %s\n\r", mac.c_str());
}

void fastcon_get_home_mac(void) {
  std::string mac = product_get_mac_str();
  {
    std::lock_guard lk(st().mac_mu);
    // The copy is made under the same mac_mu as the host MAC and cut to the size of home_mac.
    snprintf(st().home_mac, sizeof st().home_mac, "%s", mac.c_str());
  }
  log::fastcon_line(FASTCON_LOG_LOG, "[FASTCON]get home mac : %s\n\r", mac.c_str());
}
