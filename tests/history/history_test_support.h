#pragma once
// What the history tests share: a second connection to the database, as another process
// would hold it, records that carry their sequence number, and a listener that keeps what
// it was told.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "history_writer.h"

namespace history_test {

// A plain connection to `path` (created if missing).
class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`; false (and the message in `error`, when given) on a failure.
  bool exec(const std::string& sql, std::string* error = nullptr);
  // The first column of the first row of `sql` as text ("" when none).
  std::string text(const std::string& sql);
  long long number(const std::string& sql) { return std::stoll("0" + text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// A 373-byte record whose first four bytes hold `seq` (little-endian).
std::vector<unsigned char> record_of(std::uint32_t seq);
std::uint32_t seq_of(const std::vector<unsigned char>& record);
HistoryRecord history_record(std::uint32_t data_id, std::uint32_t seq, const std::string& time);

class RecordingListener : public HistoryListener {
 public:
  void history_stored(const std::vector<HistoryRecord>& batch) override;
  void history_failed(std::uint32_t data_id, const std::string& reason, std::size_t records,
                      std::size_t queued) override;
  void history_dropped(std::uint32_t data_id, std::size_t records, std::uint64_t dropped) override;
  void history_recovered(std::size_t records) override;

  // Waits until `done` holds (checked under the lock) or `timeout_ms` pass.
  bool wait(const std::function<bool()>& done, int timeout_ms);

  std::mutex mutex;
  std::vector<std::uint32_t> stored_seqs;
  std::vector<std::string> failures;  // "data id: reason (records)"
  std::size_t failed_records = 0;
  std::size_t dropped_records = 0;
  std::size_t recovered_records = 0;

 private:
  std::condition_variable changed_;
};

}  // namespace history_test
