#pragma once
// The history database: one SQLite file holding the table `history`, one row per stored
// record (data id, time, record kind, the record's bytes). The history writer's thread
// opens it for writing; the dump opens it for reading and never creates it.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "history_settings.h"

struct sqlite3;
struct sqlite3_stmt;

// A record to store: what the device saved, when, and the kind of the publication before it.
struct HistoryRecord {
  std::uint32_t data_id = 0;
  std::string time;  // local time, YYYY-MM-DD HH:MM:SS
  int kind = 0;
  std::vector<unsigned char> record;
};

struct HistoryRow {
  long long id = 0;
  std::uint32_t data_id = 0;
  std::string time;  // local time of storing, YYYY-MM-DD HH:MM:SS
  int kind = 0;
  std::vector<unsigned char> record;
};

// Which rows a dump lists. Times compare in the stored form: `from` included, `to` not;
// empty: open-ended.
struct HistoryFilter {
  bool by_data_id = false;
  std::uint32_t data_id = 0;
  std::string from;
  std::string to;
};

// What opening for writing had to do besides opening.
struct HistoryOpenNote {
  std::string moved_to;  // a corrupt file was renamed to this and a new one started
  std::string reason;    // what was wrong with it
};

// The schema this program writes; a file of a higher one is refused.
constexpr int kHistorySchemaVersion = 1;

// `t` as the stored time text (local time).
std::string history_time_text(std::time_t t);
// A time given by a user, "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", in the
// stored form (the missing parts zero); false for anything else.
bool history_time_bound(const std::string& text, std::string* out);

class HistoryStore {
 public:
  HistoryStore();
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens `path` or creates it, refusing a symbolic link, a file that is no SQLite database,
  // a database of a newer schema and one that holds other tables. A corrupt database is
  // moved aside (the new name in `note`) and a new one started.
  bool open_for_writing(const std::string& path, const HistorySettings& settings,
                        HistoryOpenNote* note, std::string* error);
  // Opens an existing `path` read-only; creates nothing.
  bool open_for_reading(const std::string& path, std::string* error);
  // Closing checkpoints the log into the database file.
  void close();
  bool is_open() const { return db_ != nullptr; }

  // Stores `batch` in one transaction, which also removes the oldest records beyond the
  // limits, a bounded number per call; the age limit counts back from `now`.
  bool store(const std::vector<HistoryRecord>& batch, std::time_t now, std::string* error);
  void set_busy_timeout(long long ms);

  // The newest row of `data_id`; false when there is none (or on an error, in `error`).
  // A data id not among the recent rows costs one pass over the file, for all of them.
  bool newest(std::uint32_t data_id, HistoryRow* out, std::string* error);
  bool for_each(const HistoryFilter& filter, const std::function<void(const HistoryRow&)>& visit,
                std::string* error);

  // The database file and its log on disk, in bytes.
  static long long file_bytes(const std::string& path);

 private:
  struct Statements;
  enum class Opened { ok, failed, corrupt };

  Opened open_once(const std::string& path, std::string* error);
  bool exec(const char* sql, std::string* error);
  bool trim(std::size_t stored, long long first_new, std::time_t now, std::string* error);
  long long pragma_number(const char* sql);
  // The first row of the columns `condition` selects, with ?1 and ?2 (if it has one) bound
  // to `a` and `b`.
  bool row_where(const char* condition, long long a, long long b, HistoryRow* out,
                 std::string* error);

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
  HistorySettings settings_;
  long long page_bytes_ = 4096;
  long long used_limit_ = 0;  // bytes of pages in use beyond which the oldest records go
  // Every data id's newest row id, from one pass over the file; forgotten at each store.
  bool newest_known_ = false;
  std::map<std::uint32_t, long long> newest_ids_;
};
