#pragma once
// The history writer: line threads hand it records and go on at once; a thread of its own
// stores them in batches (one transaction per interval or per so many records). Records
// that cannot be stored stay in a bounded queue and are tried again; what the queue has to
// drop is counted. Every failure is told to the listener as it happens.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "history_settings.h"
#include "history_store.h"

// Called on the writer's thread, never with its lock held.
class HistoryListener {
 public:
  virtual ~HistoryListener() = default;
  // `batch` is in the database.
  virtual void history_stored(const std::vector<HistoryRecord>& batch) { (void)batch; }
  // `records` of `data_id` failed for the first time; `queued` wait in all.
  virtual void history_failed(std::uint32_t data_id, const std::string& reason, std::size_t records,
                              std::size_t queued) = 0;
  // The queue was full: `records` of `data_id` are lost; `dropped` in all so far.
  virtual void history_dropped(std::uint32_t data_id, std::size_t records,
                               std::uint64_t dropped) = 0;
  // The database takes records again: `records` that had failed are now stored.
  virtual void history_recovered(std::size_t records) = 0;
};

// The writer's counters, for reports and metrics.
struct HistoryStats {
  std::uint64_t stored = 0;   // records in the database
  std::uint64_t failed = 0;   // records whose first try failed
  std::uint64_t dropped = 0;  // records the full queue lost
  std::uint64_t batches = 0;  // transactions committed
  std::uint64_t failed_batches = 0;
  std::size_t queued = 0;  // records waiting now
  std::string last_error;  // empty while the last try succeeded
};

class HistoryWriter {
 public:
  HistoryWriter() = default;
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  bool open(const std::string& path, const HistorySettings& settings, HistoryOpenNote* note,
            std::string* error);
  bool is_open() const { return database_.is_open(); }
  // The database, for what runs before `start` (the restore of the newest records).
  HistoryStore& database() { return database_; }

  void start(HistoryListener* listener);
  // Queues a record (from `open` on; stored once started); never waits for the database.
  // `time` is the stored time text.
  void store(std::uint32_t data_id, const std::string& time, int kind, const unsigned char* data,
             int length);
  HistoryStats stats() const;
  // Stores what waits (one last try, with a short lock wait), then closes the database.
  void stop();

 private:
  struct Pending {
    HistoryRecord record;
    bool failed = false;  // its failure has been told
  };
  using Clock = std::chrono::steady_clock;

  void run();
  std::chrono::milliseconds interval() const;
  std::size_t batch_size() const;
  // With the lock held: drops the oldest beyond the queue's bound, counted by data id.
  void bound_queue();
  // Tells the listener what was dropped, with the lock let go meanwhile.
  void report_drops(std::unique_lock<std::mutex>& lock);
  // Stores batches from the queue's head until it is short of a batch (all of it when
  // `last`) or a store fails.
  void flush(std::unique_lock<std::mutex>& lock, bool last);

  HistoryStore database_;
  HistorySettings settings_;
  HistoryListener* listener_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::size_t in_flight_ = 0;  // taken from the queue by the store running now
  std::vector<std::pair<std::uint32_t, std::size_t>> drops_;  // not told yet, by data id
  Clock::time_point due_{};  // when the next batch is stored if not full before
  bool accepting_ = false;   // open: records are queued, stored once the thread runs
  bool retrying_ = false;    // the last store failed: the next waits for its time
  bool stopping_ = false;
  HistoryStats stats_;
  std::thread thread_;
};
