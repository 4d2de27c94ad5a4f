#pragma once
// The bench host's device history in SQLite: one row per record that the device saves
// (data id, time, record kind, the record's bytes), each in its own transaction, WAL mode.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct sqlite3;

struct HistoryRow {
  long long id = 0;
  std::uint32_t data_id = 0;
  std::string time;  // local time of storing, YYYY-MM-DD HH:MM:SS
  int kind = 0;
  std::vector<unsigned char> record;
};

class HistoryStore {
 public:
  HistoryStore() = default;
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  bool open(const std::string& path, std::string* error);
  // Closing checkpoints the log into the database file.
  void close();
  bool is_open() const { return db_ != nullptr; }

  bool save(std::uint32_t data_id, int kind, const unsigned char* record, int length,
            std::string* error);
  // The newest row of `data_id`; false when there is none (or on an error, in `error`).
  bool newest(std::uint32_t data_id, HistoryRow* out, std::string* error);
  bool for_each(const std::function<void(const HistoryRow&)>& visit, std::string* error);

 private:
  bool exec(const char* sql, std::string* error);

  sqlite3* db_ = nullptr;
};
