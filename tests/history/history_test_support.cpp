/*
 * Gives the history tests a raw SQLite connection, recognisable records and a listener they can
 * wait on. A sequence number goes into the first bytes of a record and is read back from it, so a
 * test can tell which records were stored and in what order. The listener's callbacks update its
 * public fields under the mutex, release it and then signal the condition variable. A waiting test
 * wakes on that signal and checks its condition under the same mutex.
 */
#include "history_test_support.h"

#include <chrono>
#include <stdexcept>

namespace history_test {

Connection::Connection(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
  // Lets a statement wait up to ten seconds for another connection's lock instead of failing at
  // once with a busy error.
  sqlite3_busy_timeout(db_, 10000);
}

Connection::~Connection() {
  sqlite3_close(db_);
}

bool Connection::exec(const std::string& sql, std::string* error) {
  char* message = nullptr;
  const bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok && error != nullptr) *error = message != nullptr ? message : "";
  // The message is allocated by SQLite and has to go back through sqlite3_free, which does nothing
  // on null, so success needs no branch.
  sqlite3_free(message);
  return ok;
}

// A statement that fails, a result without rows and a NULL value all come back as "", so a
// mistyped query looks like an empty result; number() turns each of them into 0.
std::string Connection::text(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied first.
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return out;
}

std::vector<unsigned char> record_of(std::uint32_t seq) {
  std::vector<unsigned char> r(373, 0x5A);
  // Lowest byte first: 258 (0x102) is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) r[static_cast<std::size_t>(i)] = (seq >> (8 * i)) & 0xFF;
  return r;
}

// Bytes a short record lacks count as zero, so a one-byte or empty record is read without going
// out of bounds.
std::uint32_t seq_of(const std::vector<unsigned char>& record) {
  std::uint32_t seq = 0;
  for (int i = 0; i < 4 && static_cast<std::size_t>(i) < record.size(); ++i) {
    seq |= static_cast<std::uint32_t>(record[static_cast<std::size_t>(i)]) << (8 * i);
  }
  return seq;
}

HistoryRecord history_record(std::uint32_t data_id, std::uint32_t seq, const std::string& time) {
  HistoryRecord r;
  r.data_id = data_id;
  r.time = time;
  r.kind = 5156;
  r.record = record_of(seq);
  return r;
}

void RecordingListener::history_stored(const std::vector<HistoryRecord>& batch) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const HistoryRecord& r : batch) stored_seqs.push_back(seq_of(r.record));
  }
  changed_.notify_all();
}

void RecordingListener::history_failed(std::uint32_t data_id, const std::string& reason,
                                       std::size_t records, std::size_t) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(std::to_string(data_id) + ": " + reason + " (" + std::to_string(records) +
                       ")");
    failed_records += records;
  }
  changed_.notify_all();
}

void RecordingListener::history_dropped(std::uint32_t, std::size_t records, std::uint64_t) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped_records += records;
  }
  changed_.notify_all();
}

void RecordingListener::history_recovered(std::size_t records) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    recovered_records += records;
  }
  changed_.notify_all();
}

// The condition runs with the mutex held, so it can read the fields directly but must not lock the
// mutex itself. On a timeout the result is whatever the condition yields at that moment.
bool RecordingListener::wait(const std::function<bool()>& done, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

}  // namespace history_test
