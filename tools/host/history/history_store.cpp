#include "history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace {

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

constexpr const char* kColumns = "SELECT id, data_id, time, kind, record FROM history ";
// Rows only ever go on at the end and leave from the start: the row id is their order, and
// neither an index nor an AUTOINCREMENT counter is kept, each of which would cost pages
// written per batch (twice the bytes on the medium with 64 meters). The newest row of a
// meter is found scanning back from the end, where it is.
constexpr const char* kCreate =
    "CREATE TABLE history ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " kind INTEGER NOT NULL,"
    " record BLOB NOT NULL);";
// Besides `history`, SQLite's own table of AUTOINCREMENT counters (files of the version
// before schemas were numbered).
constexpr const char* kOwnTables[] = {"history", "sqlite_sequence"};
constexpr char kHeader[] = "SQLite format 3";  // and its terminating zero: 16 bytes

// Rows one trimming statement removes at most: small enough that a store stays short.
constexpr std::size_t kTrimMin = 32;
constexpr std::size_t kTrimMax = 512;
// How far back from the end the newest row of a meter is looked for before the whole file.
constexpr sqlite3_int64 kRecentRows = 8192;

HistoryRow row_of(sqlite3_stmt* s) {
  HistoryRow row;
  row.id = sqlite3_column_int64(s, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
  const unsigned char* time = sqlite3_column_text(s, 2);
  row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
  row.kind = sqlite3_column_int(s, 3);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
  const int n = sqlite3_column_bytes(s, 4);
  if (blob != nullptr && n > 0) row.record.assign(blob, blob + n);
  return row;
}

bool is_corruption(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// What lstat says about `path`: empty when it may be opened; `exists` tells a new file.
std::string check_path(const std::string& path, bool* exists, bool* has_header) {
  struct stat st {};
  *exists = false;
  *has_header = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return std::strerror(errno);
  }
  *exists = true;
  if (S_ISLNK(st.st_mode)) return "is a symbolic link; give the file itself";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size == 0) return "";
  char head[sizeof kHeader] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  if (in.gcount() != static_cast<std::streamsize>(sizeof head) ||
      std::memcmp(head, kHeader, sizeof head) != 0) {
    return "is not a SQLite database";
  }
  *has_header = true;
  return "";
}

// The file name a corrupt database moves to: its own name and the local time.
std::string aside_name(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = path + ".corrupt-" + stamp;
  struct stat st {};
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) {
    name = path + ".corrupt-" + stamp + "-" + std::to_string(n);
  }
  return name;
}

bool prepare(sqlite3* db, const char* sql, Statement* out) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  out->reset(raw);
  return rc == SQLITE_OK;
}

}  // namespace

std::string history_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool history_time_bound(const std::string& text, std::string* out) {
  // Each field: where it starts, its separator before it, and its range.
  struct Field {
    std::size_t at;
    char before;
    int lo;
    int hi;
  };
  static constexpr Field kFields[] = {{0, 0, 1, 9999},  {5, '-', 1, 12},  {8, '-', 1, 31},
                                      {11, ' ', 0, 23}, {14, ':', 0, 59}, {17, ':', 0, 59}};
  static constexpr std::size_t kLengths[] = {10, 16, 19};
  if (std::find(std::begin(kLengths), std::end(kLengths), text.size()) == std::end(kLengths)) {
    return false;
  }
  for (const Field& f : kFields) {
    if (f.at >= text.size()) break;
    if (f.before != 0 && text[f.at - 1] != f.before) return false;
    const std::size_t width = f.at == 0 ? 4 : 2;
    int v = 0;
    for (std::size_t i = f.at; i < f.at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    if (v < f.lo || v > f.hi) return false;
  }
  *out = text + std::string("0000-00-00 00:00:00").substr(text.size());
  return true;
}

struct HistoryStore::Statements {
  Statement insert;
  Statement oldest_time;    // the oldest row's time
  Statement oldest_before;  // removes the oldest rows older than a time
  Statement oldest;         // removes the oldest rows
};

HistoryStore::HistoryStore() = default;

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

long long HistoryStore::pragma_number(const char* sql) {
  Statement s;
  if (!prepare(db_, sql, &s) || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s.get(), 0);
}

HistoryStore::Opened HistoryStore::open_once(const std::string& path, std::string* error) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    return Opened::failed;
  }
  sqlite3_extended_result_codes(db_, 1);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *error = "is read-only";
    return Opened::failed;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(settings_.busy_timeout_ms));

  // What the file holds, before anything is written to it.
  Statement s;
  int rc = SQLITE_OK;
  bool has_history = false;
  std::string foreign;
  if (!prepare(db_, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view');", &s)) {
    rc = sqlite3_extended_errcode(db_);
  } else {
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s.get(), 0);
      const std::string name = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      const bool own = std::any_of(std::begin(kOwnTables), std::end(kOwnTables),
                                   [&](const char* t) { return name == t; });
      if (name == "history") has_history = true;
      if (!own) foreign += (foreign.empty() ? "" : ", ") + name;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  s.reset();
  if (rc != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return is_corruption(rc) ? Opened::corrupt : Opened::failed;
  }
  if (!foreign.empty()) {
    *error = "holds other tables (" + foreign + "): not a history database";
    return Opened::failed;
  }
  const long long version = pragma_number("PRAGMA user_version;");
  if (version > kHistorySchemaVersion) {
    *error = "was written by a newer version of this program (schema " + std::to_string(version) +
             ", this one knows up to " + std::to_string(kHistorySchemaVersion) + "); left as it is";
    return Opened::failed;
  }

  std::string why;
  if (!has_history) {
    const std::string create = std::string("BEGIN IMMEDIATE;") + kCreate +
                               "PRAGMA user_version = " + std::to_string(kHistorySchemaVersion) +
                               ";COMMIT;";
    if (!exec(create.c_str(), &why)) {
      *error = why;
      return is_corruption(sqlite3_extended_errcode(db_)) ? Opened::corrupt : Opened::failed;
    }
  }
  statements_ = std::make_unique<Statements>();
  if (!prepare(db_, "INSERT INTO history (data_id, time, kind, record) VALUES (?, ?, ?, ?);",
               &statements_->insert) ||
      !prepare(db_,
               "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id < ?3"
               " ORDER BY id LIMIT ?1) AND time < ?2;",
               &statements_->oldest_before) ||
      !prepare(db_, "SELECT time FROM history ORDER BY id LIMIT 1;", &statements_->oldest_time) ||
      !prepare(db_,
               "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id < ?3"
               " ORDER BY id LIMIT ?1);",
               &statements_->oldest)) {
    *error = std::string("table history has another shape: ") + sqlite3_errmsg(db_);
    return Opened::failed;
  }
  if (has_history && version < kHistorySchemaVersion) {
    // A file of the version before schemas were numbered: the table is the same; its index
    // only cost writes.
    const std::string mark = "DROP INDEX IF EXISTS history_by_device;PRAGMA user_version = " +
                             std::to_string(kHistorySchemaVersion) + ";";
    if (!exec(mark.c_str(), &why)) {
      *error = why;
      return Opened::failed;
    }
  }

  // WAL with full syncs: a commit is on the medium when it returns, so a power cut costs at
  // most the batch being written. The log is checkpointed and cut back within its share of
  // the size limit.
  page_bytes_ = std::max(512LL, pragma_number("PRAGMA page_size;"));
  const long long log_share = settings_.max_bytes > 0 ? settings_.max_bytes / 16 : 4LL << 20;
  const long long log_pages = std::clamp(log_share / page_bytes_, 8LL, 1000LL);
  // The database's pages in use stay under what the limit leaves after the log (twice its
  // checkpoint size: a batch can carry it past) and an eighth for pages a batch adds.
  used_limit_ =
      std::max(settings_.max_bytes / 4,
               settings_.max_bytes - 2 * log_pages * page_bytes_ - settings_.max_bytes / 8);
  const std::string tune =
      "PRAGMA synchronous = FULL;PRAGMA wal_autocheckpoint = " + std::to_string(log_pages) +
      ";PRAGMA journal_size_limit = " + std::to_string(log_pages * page_bytes_) + ";";
  Statement mode;
  if (!prepare(db_, "PRAGMA journal_mode = WAL;", &mode) ||
      sqlite3_step(mode.get()) != SQLITE_ROW ||
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") != 0) {
    *error = std::string("cannot switch to WAL mode: ") + sqlite3_errmsg(db_);
    return Opened::failed;
  }
  mode.reset();
  if (!exec(tune.c_str(), &why)) {
    *error = why;
    return Opened::failed;
  }
  return Opened::ok;
}

bool HistoryStore::open_for_writing(const std::string& path, const HistorySettings& settings,
                                    HistoryOpenNote* note, std::string* error) {
  close();
  settings_ = settings;
  *note = HistoryOpenNote();
  bool exists = false;
  bool has_header = false;
  std::string why = check_path(path, &exists, &has_header);
  if (!why.empty()) {
    *error = path + ": " + why;
    return false;
  }
  Opened opened = open_once(path, &why);
  if (opened == Opened::corrupt && has_header) {
    close();
    const std::string aside = aside_name(path);
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      *error = path + ": corrupt (" + why + ") and cannot be moved aside: " + std::strerror(errno);
      return false;
    }
    // The log belongs to the old file; the shared-memory index is rebuilt from the log.
    std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    note->moved_to = aside;
    note->reason = why;
    opened = open_once(path, &why);
  }
  if (opened != Opened::ok) {
    *error = path + ": " + why;
    close();
    return false;
  }
  return true;
}

bool HistoryStore::open_for_reading(const std::string& path, std::string* error) {
  close();
  bool exists = false;
  bool has_header = false;
  std::string why = check_path(path, &exists, &has_header);
  if (why.empty() && !exists) why = "no such file";
  if (why.empty() &&
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
          SQLITE_OK) {
    why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
  }
  if (!why.empty()) {
    *error = path + ": " + why;
    close();
    return false;
  }
  sqlite3_busy_timeout(db_, 2000);
  return true;
}

void HistoryStore::close() {
  statements_.reset();
  newest_known_ = false;
  newest_ids_.clear();
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void HistoryStore::set_busy_timeout(long long ms) {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(ms));
}

bool HistoryStore::trim(std::size_t stored, long long first_new, std::time_t now,
                        std::string* error) {
  // Rows of the batch being stored are never removed with it.
  const auto chunk = static_cast<sqlite3_int64>(std::clamp(2 * stored, kTrimMin, kTrimMax));
  if (settings_.max_age_days > 0) {
    const std::string cutoff = history_time_text(
        static_cast<std::time_t>(static_cast<long long>(now) - settings_.max_age_days * 86400));
    // The oldest row alone tells whether any is due, so that a store reads no more.
    sqlite3_stmt* t = statements_->oldest_time.get();
    sqlite3_reset(t);
    const unsigned char* oldest =
        sqlite3_step(t) == SQLITE_ROW ? sqlite3_column_text(t, 0) : nullptr;
    const bool due = oldest != nullptr && cutoff > reinterpret_cast<const char*>(oldest);
    sqlite3_reset(t);
    sqlite3_stmt* s = statements_->oldest_before.get();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, chunk);
    sqlite3_bind_text(s, 2, cutoff.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, first_new);
    if (due && sqlite3_step(s) != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
  if (settings_.max_bytes > 0) {
    const long long used =
        (pragma_number("PRAGMA page_count;") - pragma_number("PRAGMA freelist_count;")) *
        page_bytes_;
    if (used > used_limit_) {
      sqlite3_stmt* s = statements_->oldest.get();
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, chunk);
      sqlite3_bind_int64(s, 3, first_new);
      if (sqlite3_step(s) != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_);
        return false;
      }
    }
  }
  return true;
}

bool HistoryStore::store(const std::vector<HistoryRecord>& batch, std::time_t now,
                         std::string* error) {
  if (db_ == nullptr || !statements_) {
    *error = "history is not open";
    return false;
  }
  newest_known_ = false;
  newest_ids_.clear();
  if (!exec("BEGIN IMMEDIATE;", error)) return false;
  bool ok = true;
  long long first_new = -1;
  sqlite3_stmt* s = statements_->insert.get();
  for (const HistoryRecord& r : batch) {
    sqlite3_reset(s);
    ok = sqlite3_bind_int64(s, 1, r.data_id) == SQLITE_OK &&
         sqlite3_bind_text(s, 2, r.time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_int(s, 3, r.kind) == SQLITE_OK &&
         sqlite3_bind_blob(s, 4, r.record.data(), static_cast<int>(r.record.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(s) == SQLITE_DONE;
    if (!ok) {
      *error = sqlite3_errmsg(db_);
      break;
    }
    if (first_new < 0) first_new = sqlite3_last_insert_rowid(db_);
  }
  sqlite3_reset(s);
  if (first_new < 0) first_new = std::numeric_limits<long long>::max();
  ok = ok && trim(batch.size(), first_new, now, error) && exec("COMMIT;", error);
  if (!ok && sqlite3_get_autocommit(db_) == 0) {
    std::string ignored;
    exec("ROLLBACK;", &ignored);
  }
  return ok;
}

bool HistoryStore::row_where(const char* condition, long long a, long long b, HistoryRow* out,
                             std::string* error) {
  Statement s;
  const std::string sql = std::string(kColumns) + condition;
  if (!prepare(db_, sql.c_str(), &s)) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(s.get(), 1, a);
  sqlite3_bind_int64(s.get(), 2, b);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    *out = row_of(s.get());
    return true;
  }
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  return false;
}

bool HistoryStore::newest(std::uint32_t data_id, HistoryRow* out, std::string* error) {
  if (db_ == nullptr) return false;
  // A meter that is polled has its newest row among the last few thousand.
  std::string why;
  if (row_where("WHERE id > (SELECT ifnull(max(id), 0) FROM history) - ?2 AND data_id = ?1"
                " ORDER BY id DESC LIMIT 1;",
                data_id, kRecentRows, out, &why)) {
    return true;
  }
  if (!why.empty()) {
    *error = why;
    return false;
  }
  // Else one pass over the file finds every meter's newest row, for this and later calls.
  if (!newest_known_) {
    Statement s;
    if (!prepare(db_, "SELECT data_id, max(id) FROM history GROUP BY data_id;", &s)) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      newest_ids_[static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0))] =
          sqlite3_column_int64(s.get(), 1);
    }
    if (rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      newest_ids_.clear();
      return false;
    }
    newest_known_ = true;
  }
  const auto found = newest_ids_.find(data_id);
  return found != newest_ids_.end() && row_where("WHERE id = ?1;", found->second, 0, out, error);
}

bool HistoryStore::for_each(const HistoryFilter& filter,
                            const std::function<void(const HistoryRow&)>& visit,
                            std::string* error) {
  if (db_ == nullptr) return false;
  // Only the conditions asked for, so that a data id uses its index; values are bound.
  std::string sql = std::string(kColumns) + "WHERE 1";
  if (filter.by_data_id) sql += " AND data_id = ?1";
  if (!filter.from.empty()) sql += " AND time >= ?2";
  if (!filter.to.empty()) sql += " AND time < ?3";
  sql += " ORDER BY id;";
  Statement s;
  if (!prepare(db_, sql.c_str(), &s)) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  if (filter.by_data_id) sqlite3_bind_int64(s.get(), 1, filter.data_id);
  if (!filter.from.empty()) sqlite3_bind_text(s.get(), 2, filter.from.c_str(), -1, SQLITE_STATIC);
  if (!filter.to.empty()) sqlite3_bind_text(s.get(), 3, filter.to.c_str(), -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) visit(row_of(s.get()));
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

long long HistoryStore::file_bytes(const std::string& path) {
  long long total = 0;
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}
