// The history writer: batches, a database that refuses for a while (records kept and
// stored later, every failure told once), the bounded queue, and a process killed again
// and again while it stores.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "history_test_support.h"
#include "history_writer.h"
#include "scratch_dir.h"

namespace {

using history_test::Connection;
using history_test::RecordingListener;
using Clock = std::chrono::steady_clock;

// Small figures keep the tests short: a part-filled batch waits 50 ms, a full one has 10 records,
// and a locked database is given up on after 100 ms, well inside the seconds the tests wait for
// the listener.
HistorySettings quick_settings() {
  HistorySettings s;
  s.batch_interval_ms = 50;
  s.batch_records = 10;
  s.busy_timeout_ms = 100;
  return s;
}

// ASSERT_TRUE returns from this helper alone. After a failed open the test is marked as failed but
// its body still runs on.
void open_writer(HistoryWriter& w, const HistorySettings& s) {
  HistoryOpenNote note;
  std::string error;
  ASSERT_TRUE(w.open("h.db", s, &note, &error)) << error;
}

// The seq is carried inside the record's bytes, where seq_of finds it again. r dies when this
// function returns, so the pointer handed to the writer is good only during the call.
void store_seq(HistoryWriter& w, std::uint32_t data_id, std::uint32_t seq) {
  const std::vector<unsigned char> r = history_test::record_of(seq);
  w.store(data_id, "2026-12-18 10:00:00", 5156, r.data(), static_cast<int>(r.size()));
}

// Reads through a second store opened for reading. The seqs keep the order for_each gives them,
// which the batch and queue tests rely on when they compare with the order of storing.
std::vector<std::uint32_t> seqs_in(const std::string& path) {
  HistoryStore store;
  std::string error;
  std::vector<std::uint32_t> seqs;
  EXPECT_TRUE(store.open_for_reading(path, &error)) << error;
  store.for_each(
      HistoryFilter(),
      [&](const HistoryRow& row) { seqs.push_back(history_test::seq_of(row.record)); }, &error);
  return seqs;
}

TEST(HistoryWriter, RecordsAreStoredInBatchesOfTheSetSize) {
  testing_support::ScratchDir dir;
  RecordingListener listener;
  HistoryWriter w;
  HistorySettings s = quick_settings();
  s.batch_interval_ms = 60000;  // only full batches, and the rest at the stop
  open_writer(w, s);
  w.start(&listener);
  for (std::uint32_t i = 0; i < 35; ++i) store_seq(w, 1, i);
  // 35 records make three full batches of 10, and the 5 left over must stay queued: the 60 s
  // interval cannot run out during this wait.
  ASSERT_TRUE(listener.wait([&] { return listener.stored_seqs.size() == 30; }, 5000));
  EXPECT_EQ(w.stats().batches, 3u);
  EXPECT_EQ(w.stats().queued, 5u);
  // The stop stores the 5 waiting records as a fourth, short batch, so stored goes from 30 to 35.
  w.stop();
  EXPECT_EQ(w.stats().batches, 4u);
  EXPECT_EQ(w.stats().stored, 35u);
  std::vector<std::uint32_t> expected(35);
  for (std::uint32_t i = 0; i < 35; ++i) expected[i] = i;
  // Comparing whole vectors checks the order and the absence of duplicates as well as the count.
  EXPECT_EQ(seqs_in("h.db"), expected);
}

TEST(HistoryWriter, ALockedDatabaseNeverHoldsTheCallerAndItsRecordsAreStoredOnceItIsFree) {
  testing_support::ScratchDir dir;
  RecordingListener listener;
  HistoryWriter w;
  open_writer(w, quick_settings());
  w.start(&listener);
  // The lock is taken after the writer has opened the database and before the first record is
  // handed over, so no record can slip in ahead of it.
  Connection other("h.db");
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));

  const auto t0 = Clock::now();
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Two data ids take turns, so the failures have to be split by meter.
    store_seq(w, i % 2 == 0 ? 1 : 2, i);
    // A pause of 60 ms after every tenth record outlasts the 50 ms batch interval, so records keep
    // arriving while earlier ones are already being tried.
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  // The loop's own pauses take 4 x 60 = 240 ms of this. Waiting out the 100 ms busy timeout in
  // each of the 40 calls would add 4 s.
  EXPECT_LT(held.count(), 1000) << "storing waited for the lock";
  // The count must stop at exactly 40. A record told again at each retry would carry it past that.
  ASSERT_TRUE(listener.wait([&] { return listener.failed_records == 40; }, 10000))
      << listener.failed_records;
  {
    // The writer is still running and may call the listener at this moment, so the list is read
    // under the listener's mutex.
    std::lock_guard<std::mutex> lock(listener.mutex);
    // Each record is told once, under its own data id, with the database's reason.
    for (const std::string& f : listener.failures) {
      EXPECT_TRUE(f.rfind("1: database is locked", 0) == 0 ||
                  f.rfind("2: database is locked", 0) == 0)
          << f;
    }
  }
  EXPECT_EQ(w.stats().failed, 40u);
  // Failing does not take a record out of the queue: the same 40 count as failed and as queued.
  EXPECT_EQ(w.stats().queued, 40u);
  EXPECT_EQ(w.stats().last_error, "database is locked");

  ASSERT_TRUE(other.exec("COMMIT;"));
  ASSERT_TRUE(listener.wait([&] { return listener.recovered_records == 40; }, 10000));
  // Stopping first leaves the figures below final.
  w.stop();
  EXPECT_EQ(w.stats().stored, 40u);
  EXPECT_EQ(w.stats().queued, 0u);
  EXPECT_EQ(w.stats().dropped, 0u);
  // With 40 stored and 40 rows in the table, no retry has stored a record twice.
  EXPECT_EQ(seqs_in("h.db").size(), 40u);
}

TEST(HistoryWriter, TheFullQueueDropsTheOldestAndCountsThem) {
  testing_support::ScratchDir dir;
  RecordingListener listener;
  HistoryWriter w;
  HistorySettings s = quick_settings();
  // 40 records offered to 25 places: seqs 0 to 14 have to go, 15 to 39 stay.
  s.queue_records = 25;
  open_writer(w, s);
  w.start(&listener);
  {
    Connection other("h.db");
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
    for (std::uint32_t i = 0; i < 40; ++i) store_seq(w, 3, i);
    // Exactly 40 - 25 = 15 can be dropped because the lock keeps any record from leaving the queue
    // by being stored.
    ASSERT_TRUE(listener.wait([&] { return listener.dropped_records == 15; }, 10000))
        << listener.dropped_records;
    ASSERT_TRUE(other.exec("COMMIT;"));
  }
  // By the time stop() returns the 25 kept records must be in the database, whether a retry or the
  // stop itself stored them.
  w.stop();
  EXPECT_EQ(w.stats().dropped, 15u);
  const std::vector<std::uint32_t> seqs = seqs_in("h.db");
  // The size is asserted first because front() and back() on an empty vector are undefined.
  ASSERT_EQ(seqs.size(), 25u);
  EXPECT_EQ(seqs.front(), 15u);  // the newest are kept
  EXPECT_EQ(seqs.back(), 39u);
}

TEST(HistoryWriter, ATriggerThatRefusesIsToldWithItsReason) {
  testing_support::ScratchDir dir;
  RecordingListener listener;
  HistoryWriter w;
  open_writer(w, quick_settings());
  // The connection lives for this one statement, but the trigger belongs to the database and so
  // also meets the writer's inserts. RAISE(ABORT, ...) makes its text the error message of the
  // refused insert.
  Connection("h.db").exec(
      "CREATE TRIGGER no_more BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'no more "
      "records'); END;");
  w.start(&listener);
  store_seq(w, 5, 1);
  ASSERT_TRUE(listener.wait([&] { return !listener.failures.empty(); }, 5000));
  EXPECT_EQ(listener.failures[0], "5: no more records (1)");
  // The database still refuses here, so stop() has to return with the record unstored.
  w.stop();
  EXPECT_EQ(w.stats().queued, 1u) << "an unstored record is not counted as stored";
  EXPECT_EQ(w.stats().stored, 0u);
}

// A child process stores records without end and tells, through a pipe, each record whose
// storing was reported done; the parent kills it at a random moment, again and again.
TEST(HistoryWriter, AProcessKilledWhileStoringLeavesEveryRecordReportedStored) {
  testing_support::ScratchDir dir;
  constexpr int kKills = 12;
  std::set<std::uint32_t> reported;
  std::uint32_t next_seq = 0;
  // What a kill costs: records handed to the writer that never reached the database.
  std::size_t lost_at_most = 0;
  // Ordinary memory is copied on write after fork, and the parent would not see the child's
  // changes. A shared mapping is seen by both and keeps its last value when the child is killed.
  void* shared = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // volatile makes the compiler carry out each write to the mapping, so the parent reads how far
  // the child really got.
  auto* handed = static_cast<volatile std::uint32_t*>(shared);
  std::srand(static_cast<unsigned>(::getpid()));
  for (int k = 0; k < kKills; ++k) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint32_t first = next_seq;
    *handed = first;
    // The parent has no store or connection open here; an SQLite connection must not be carried
    // across a fork. The child opens its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      struct PipeListener : HistoryListener {
        int fd;
        explicit PipeListener(int f) : fd(f) {}
        void history_stored(const std::vector<HistoryRecord>& batch) override {
          for (const HistoryRecord& r : batch) {
            const std::uint32_t seq = history_test::seq_of(r.record);
            // A write of 4 bytes to a pipe is atomic, so a kill leaves no half number behind.
            // _exit skips the exit handlers and stdio buffers inherited from the test process, and
            // the codes 2 to 5 tell the parent what went wrong.
            if (::write(fd, &seq, sizeof seq) != sizeof seq) _exit(3);
          }
        }
        void history_failed(std::uint32_t, const std::string&, std::size_t, std::size_t) override {
          _exit(4);
        }
        void history_dropped(std::uint32_t, std::size_t, std::uint64_t) override { _exit(5); }
        void history_recovered(std::size_t) override {}
      } listener(fds[1]);
      HistorySettings s;
      s.batch_interval_ms = 20;
      s.batch_records = 8;
      // With a size limit, retention could remove old records that were reported stored, and they
      // would be counted as missing.
      s.max_bytes = 0;
      HistoryWriter w;
      HistoryOpenNote note;
      std::string error;
      if (!w.open("h.db", s, &note, &error)) _exit(2);
      w.start(&listener);
      // The loop has no end of its own. The kill is the expected way out.
      for (std::uint32_t seq = first;; ++seq) {
        store_seq(w, 1, seq);
        *handed = seq;
        ::usleep(500);
      }
    }
    ::close(fds[1]);
    ::usleep(static_cast<useconds_t>(50000 + std::rand() % 200000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that left through _exit was not ended by a signal, so its code is shown here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
    std::uint32_t seq = 0;
    std::uint32_t last = first;
    // The parent has closed its write end and the child is dead, so read returns 0 after the last
    // number instead of blocking. At most about 250 ms / 0.5 ms = 500 numbers, some 2 KB, wait in
    // the pipe, so the child is not held up though nobody reads until now.
    while (::read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) {
      reported.insert(seq);
      last = std::max(last, seq);
    }
    ::close(fds[0]);
    // The next child starts well past whatever this one may have queued.
    next_seq = last + 100000;
    const std::vector<std::uint32_t> in_db = seqs_in("h.db");
    const std::set<std::uint32_t> stored(in_db.begin(), in_db.end());
    std::size_t lost = 0;
    // Counts the gaps from first up to the last seq handed over. If first is 0, *handed is 120 and
    // 0 to 99 are stored, lost is 21.
    for (std::uint32_t q = first; q <= *handed; ++q) lost += stored.count(q) == 0 ? 1 : 0;
    lost_at_most = std::max(lost_at_most, lost);
  }
  Connection c("h.db");
  EXPECT_EQ(c.text("PRAGMA integrity_check;"), "ok");
  const std::vector<std::uint32_t> in_db = seqs_in("h.db");
  const std::set<std::uint32_t> stored(in_db.begin(), in_db.end());
  std::size_t missing = 0;
  // Only reported records have to be there. Those handed over but not yet reported may be lost,
  // and are measured above.
  for (std::uint32_t s : reported) missing += stored.count(s) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0u) << "of " << reported.size() << " records reported stored";
  // Guards against an empty success: with hardly anything reported, nothing could be missing.
  EXPECT_GT(reported.size(), 100u);
  // A record every 0.5 ms, batches every 20 ms: a kill costs about the batch being stored
  // and those waiting for the next.
  std::printf(
      "%d kills: %zu records reported stored, all present; a kill lost at most %zu"
      " records handed over (one every 0.5 ms, a batch every 20 ms)\n",
      kKills, reported.size(), lost_at_most);
  ::munmap(shared, sizeof(std::uint32_t));
}

}  // namespace
