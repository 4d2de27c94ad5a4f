/*
 * Keeps one SQLite connection, appends records through it and reads them back as rows. open()
 * creates the table and index when they are missing and has to succeed before save(), newest() or
 * for_each(), which return false without a connection. Ids grow with each insert, so both readers
 * order by id and not by the time text, and both turn rows into values through row_of().
 */
#include "history_store.h"

#include <sqlite3.h>

#include <ctime>
#include <memory>

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Local time can repeat when the clocks go back, so this text does not give a strict order of the
// rows.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Reads columns by position, so it depends on the order in kColumns. The text and blob pointers
// belong to the statement and last until its next step, which is why both are copied.
HistoryRow row_of(sqlite3_stmt* s) {
  HistoryRow row;
  row.id = sqlite3_column_int64(s, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
  const unsigned char* time = sqlite3_column_text(s, 2);
  row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
  row.kind = sqlite3_column_int(s, 3);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
  const int n = sqlite3_column_bytes(s, 4);
  // SQLite returns a null pointer for a blob of length zero; the record then stays empty.
  if (blob != nullptr && n > 0) row.record.assign(blob, blob + n);
  return row;
}

constexpr const char* kColumns = "SELECT id, data_id, time, kind, record FROM history ";

}  // namespace

HistoryStore::~HistoryStore() {
  close();
}

bool HistoryStore::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool HistoryStore::open(const std::string& path, std::string* error) {
  close();
  // Even a failed open usually leaves a handle, which holds the message and still has to be
  // closed; it is null when SQLite could not allocate it.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
    close();
    return false;
  }
  // Set before the first statement, since the journal mode and the schema can already meet another
  // connection's lock; SQLite then retries for up to 2000 ms.
  sqlite3_busy_timeout(db_, 2000);
  // AUTOINCREMENT keeps the id of a deleted row from being used again, and the index on (data_id,
  // id) lets newest() find its row without a scan of the table.
  if (!exec("PRAGMA journal_mode=WAL;", error) ||
      !exec("CREATE TABLE IF NOT EXISTS history ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " data_id INTEGER NOT NULL,"
            " time TEXT NOT NULL,"
            " kind INTEGER NOT NULL,"
            " record BLOB NOT NULL);"
            "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id);",
            error)) {
    *error = path + ": " + *error;
    close();
    return false;
  }
  return true;
}

void HistoryStore::close() {
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

bool HistoryStore::save(std::uint32_t data_id, int kind, const unsigned char* record, int length,
                        std::string* error) {
  if (db_ == nullptr || record == nullptr || length < 0) {
    *error = "history is not open";
    return false;
  }
  // IMMEDIATE takes the write lock here, so a busy database fails before anything is inserted and
  // there is nothing to roll back.
  if (!exec("BEGIN IMMEDIATE;", error)) return false;
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO history (data_id, time, kind, record) VALUES (?, ?, ?, ?);",
                     -1, &raw, nullptr);
  Statement s(raw);
  const std::string time = local_time_text();
  bool ok = s != nullptr && sqlite3_bind_int64(s.get(), 1, data_id) == SQLITE_OK &&
            sqlite3_bind_text(s.get(), 2, time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_int(s.get(), 3, kind) == SQLITE_OK &&
            sqlite3_bind_blob(s.get(), 4, record, length, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(s.get()) == SQLITE_DONE;
  if (!ok) {
    *error = sqlite3_errmsg(db_);
    // The rollback gets its own string so that the insert's message in *error survives.
    std::string ignored;
    exec("ROLLBACK;", &ignored);
    return false;
  }
  return exec("COMMIT;", error);
}

bool HistoryStore::newest(std::uint32_t data_id, HistoryRow* out, std::string* error) {
  if (db_ == nullptr) return false;
  sqlite3_stmt* raw = nullptr;
  const std::string sql = std::string(kColumns) + "WHERE data_id = ? ORDER BY id DESC LIMIT 1;";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  Statement s(raw);
  sqlite3_bind_int64(s.get(), 1, data_id);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    *out = row_of(s.get());
    return true;
  }
  // Finding no row leaves *error untouched, so a caller that must tell this from a failure clears
  // it beforehand.
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  return false;
}

// Visits rows from the oldest to the newest, holding one at a time. A failure midway returns false
// after earlier rows have been visited. The statement is still open during visit, so visit must
// not close the store.
bool HistoryStore::for_each(const std::function<void(const HistoryRow&)>& visit,
                            std::string* error) {
  if (db_ == nullptr) return false;
  sqlite3_stmt* raw = nullptr;
  const std::string sql = std::string(kColumns) + "ORDER BY id;";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  Statement s(raw);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) visit(row_of(s.get()));
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}
