/*
 * Takes records from other threads into a queue guarded by mutex_ and stores them in batches from
 * one thread of its own. store() sets due_ and wakes run(), which waits until a batch is full or
 * due_ has passed and then calls flush(). flush() moves records out of the queue, lets the lock go
 * while the database works, and after a failure puts them back at the head in their old order.
 * Calls go open, start, store, stop, and between start and the join in stop the database is left
 * to the thread.
 */
#include "history_writer.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

namespace {

// The last try at the stop waits this long at most for another process's lock, so that a
// stop stays quick.
constexpr long long kLastTryBusyMs = 250;

using Counts = std::vector<std::pair<std::uint32_t, std::size_t>>;

// Adds n to the entry of data_id or appends a new one, so ids stay in the order they first came
// up: 7, 9, 7 gives {7: 2}, {9: 1}.
void count_into(Counts* counts, std::uint32_t data_id, std::size_t n) {
  for (auto& c : *counts) {
    if (c.first == data_id) {
      c.second += n;
      return;
    }
  }
  counts->emplace_back(data_id, n);
}

}  // namespace

HistoryWriter::~HistoryWriter() {
  stop();
}

bool HistoryWriter::open(const std::string& path, const HistorySettings& settings,
                         HistoryOpenNote* note, std::string* error) {
  settings_ = settings;
  if (!database_.open_for_writing(path, settings, note, error)) return false;
  // store() reads settings_ after it has seen accepting_ under this lock, so the settings have to
  // be in place before the flag is set.
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = true;
  return true;
}

void HistoryWriter::start(HistoryListener* listener) {
  if (!database_.is_open() || thread_.joinable()) return;
  listener_ = listener;
  thread_ = std::thread([this] { run(); });
}

void HistoryWriter::store(std::uint32_t data_id, const std::string& time, int kind,
                          const unsigned char* data, int length) {
  if (data == nullptr || length < 0) return;
  Pending p;
  p.record.data_id = data_id;
  p.record.time = time;
  p.record.kind = kind;
  p.record.record.assign(data, data + length);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_ || stopping_) return;
    // The first record in an empty queue starts the interval; during a retry due_ stays where the
    // failed store put it.
    if (queue_.empty() && !retrying_) due_ = Clock::now() + interval();
    queue_.push_back(std::move(p));
    const std::size_t before = drops_.size();
    bound_queue();
    // The thread sleeps without a deadline while the queue is empty, so the first record must wake
    // it. A drop for an id already in drops_ leaves the size as it was and sends no wake of its
    // own.
    wake = queue_.size() == 1 || queue_.size() >= batch_size() || drops_.size() != before;
  }
  if (wake) wake_.notify_one();
}

HistoryStats HistoryWriter::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  HistoryStats s = stats_;
  s.queued = queue_.size() + in_flight_;
  return s;
}

void HistoryWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Joining before the close keeps the database open for the last flush; a second call, as from
  // the destructor, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  database_.close();
}

std::chrono::milliseconds HistoryWriter::interval() const {
  return std::chrono::milliseconds(settings_.batch_interval_ms);
}

std::size_t HistoryWriter::batch_size() const {
  return static_cast<std::size_t>(settings_.batch_records);
}

void HistoryWriter::bound_queue() {
  const auto bound = static_cast<std::size_t>(settings_.queue_records);
  while (queue_.size() > bound) {
    count_into(&drops_, queue_.front().record.data_id, 1);
    ++stats_.dropped;
    queue_.pop_front();
  }
}

void HistoryWriter::report_drops(std::unique_lock<std::mutex>& lock) {
  if (drops_.empty()) return;
  Counts drops;
  // Swapping the list out under the lock lets the listener run unlocked while store() starts a
  // fresh one.
  drops.swap(drops_);
  const std::uint64_t total = stats_.dropped;
  lock.unlock();
  if (listener_ != nullptr) {
    for (const auto& d : drops) listener_->history_dropped(d.first, d.second, total);
  }
  lock.lock();
}

void HistoryWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    report_drops(lock);
    if (stopping_) break;
    // After a failure a full queue does not count, or the loop would try again at once without a
    // pause.
    const bool full = !retrying_ && queue_.size() >= batch_size();
    if (!queue_.empty() && (full || Clock::now() >= due_)) {
      flush(lock, false);
      continue;
    }
    if (queue_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, due_);
    }
  }
  // A configured timeout of 5000 ms becomes 250 here, while one of 100 stays 100.
  database_.set_busy_timeout(std::min(settings_.busy_timeout_ms, kLastTryBusyMs));
  flush(lock, true);
  report_drops(lock);
}

void HistoryWriter::flush(std::unique_lock<std::mutex>& lock, bool last) {
  while (!queue_.empty()) {
    const std::size_t n = std::min(batch_size(), queue_.size());
    std::vector<HistoryRecord> batch;
    std::vector<bool> had_failed;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front().record));
      had_failed.push_back(queue_.front().failed);
      queue_.pop_front();
    }
    in_flight_ = n;
    lock.unlock();
    std::string error;
    const bool ok = database_.store(batch, std::time(nullptr), &error);
    lock.lock();
    in_flight_ = 0;
    if (ok) {
      const auto recovered =
          static_cast<std::size_t>(std::count(had_failed.begin(), had_failed.end(), true));
      stats_.stored += n;
      ++stats_.batches;
      stats_.last_error.clear();
      retrying_ = false;
      due_ = Clock::now() + interval();
      lock.unlock();
      if (listener_ != nullptr) {
        listener_->history_stored(batch);
        if (recovered > 0) listener_->history_recovered(recovered);
      }
      lock.lock();
      // A backlog goes on at once; a part batch waits for its time.
      if (!last && queue_.size() < batch_size()) return;
      continue;
    }
    // Pushing to the front from the last record to the first restores the order: of records 0, 1,
    // 2 the 2 goes in first and 0 ends at the head.
    for (std::size_t i = n; i-- > 0;) {
      Pending p;
      p.record = std::move(batch[i]);
      p.failed = had_failed[i];
      queue_.push_front(std::move(p));
    }
    // Every waiting record is now known not to be stored: those not yet told are, once.
    // They are the queue's tail, since the told ones never leave the head but to the database.
    Counts first_failures;
    // With ids 7 (told), 7, 9, 7 in the queue the walk from the back counts {7: 2}, {9: 1} and
    // stops at the told one; the reversal then reports 9 before 7.
    for (auto it = queue_.rbegin(); it != queue_.rend() && !it->failed; ++it) {
      it->failed = true;
      count_into(&first_failures, it->record.data_id, 1);
    }
    std::reverse(first_failures.begin(), first_failures.end());
    for (const auto& f : first_failures) stats_.failed += f.second;
    ++stats_.failed_batches;
    stats_.last_error = error;
    // Records that came in during the store can push the refilled queue over its bound: with a
    // bound of 100, 40 put back and 80 new ones drop the 20 oldest.
    bound_queue();
    retrying_ = true;
    due_ = Clock::now() + interval();
    const std::size_t queued = queue_.size();
    lock.unlock();
    if (listener_ != nullptr) {
      for (const auto& f : first_failures) {
        listener_->history_failed(f.first, error, f.second, queued);
      }
    }
    lock.lock();
    return;
  }
}
