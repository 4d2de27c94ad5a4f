// Retention: the oldest records go once the size or the age limit is reached, a few at a
// time inside the stores, and the file stops growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "history_store.h"
#include "history_test_support.h"
#include "scratch_dir.h"

namespace {

TEST(HistoryRetention, TheFileStaysUnderItsSizeLimitWhileSeveralTimesItIsWritten) {
  for (const long long limit : {kHistoryMinBytes, 512LL << 10}) {
    SCOPED_TRACE(limit);
    testing_support::ScratchDir dir;
    HistorySettings s;
    s.max_bytes = limit;
    s.max_age_days = 0;
    HistoryStore store;
    HistoryOpenNote note;
    std::string error;
    ASSERT_TRUE(store.open_for_writing("h.db", s, &note, &error)) << error;

    // Batches of 16 records (about 6 KB) until five times the limit has been written.
    long long written = 0;
    long long largest = 0;
    long long at_limit = -1;  // the file's size when as much as the limit had been written
    std::uint32_t seq = 0;
    while (written < 5 * limit) {
      std::vector<HistoryRecord> batch;
      for (int i = 0; i < 16; ++i) {
        batch.push_back(
            history_test::history_record(1, seq++, history_time_text(std::time(nullptr))));
      }
      ASSERT_TRUE(store.store(batch, std::time(nullptr), &error)) << error;
      written += 16 * 373;
      const long long bytes = HistoryStore::file_bytes("h.db");
      largest = std::max(largest, bytes);
      if (at_limit < 0 && written > limit) at_limit = bytes;
      ASSERT_LE(bytes, limit) << "after " << seq << " records";
    }
    // The newest are kept, the oldest went, and a good part of the limit holds records.
    HistoryRow row;
    ASSERT_TRUE(store.newest(1, &row, &error));
    EXPECT_EQ(history_test::seq_of(row.record), seq - 1);
    store.close();
    history_test::Connection c("h.db");
    const long long kept = c.number("SELECT count(*) FROM history;");
    EXPECT_GT(c.number("SELECT min(id) FROM history;"), 1);
    EXPECT_GE(kept * 373, limit / 4);
    EXPECT_EQ(c.text("PRAGMA integrity_check;"), "ok");
    // Space is reused: once the limit is reached the file grows no further.
    EXPECT_LE(largest - at_limit, limit / 4);
    std::printf(
        "size limit %lld bytes: %lld written, file %lld bytes at the limit, largest %lld,"
        " %lld records kept\n",
        limit, written, at_limit, largest, kept);
  }
}

TEST(HistoryRetention, RecordsOlderThanTheAgeLimitGoOldestFirstInSmallSteps) {
  testing_support::ScratchDir dir;
  HistorySettings s;
  s.max_bytes = 0;
  s.max_age_days = 30;
  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  const std::time_t now = std::time(nullptr);
  const std::string old_time = history_time_text(now - 31 * 86400);
  const std::string young_time = history_time_text(now - 29 * 86400);
  // 2000 old records, then young ones: each store removes a bounded number of the old.
  std::vector<HistoryRecord> old_batch;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    old_batch.push_back(history_test::history_record(1, i, old_time));
  }
  HistorySettings keep_all = s;
  keep_all.max_age_days = 0;
  ASSERT_TRUE(store.open_for_writing("h.db", keep_all, &note, &error)) << error;
  ASSERT_TRUE(store.store(old_batch, now, &error)) << error;
  store.close();
  ASSERT_TRUE(store.open_for_writing("h.db", s, &note, &error)) << error;
  history_test::Connection c("h.db");
  long long before = c.number("SELECT count(*) FROM history;");
  ASSERT_EQ(before, 2000);
  int stores = 0;
  while (c.number("SELECT count(*) FROM history WHERE time = '" + old_time + "';") > 0) {
    ASSERT_TRUE(store.store({history_test::history_record(1, 5000, young_time)}, now, &error))
        << error;
    const long long after = c.number("SELECT count(*) FROM history;");
    EXPECT_LT(after, before) << "each store takes away some of the old";
    EXPECT_GT(after, before - 600) << "but never all at once";
    before = after;
    ASSERT_LT(++stores, 100);
  }
  EXPECT_EQ(c.number("SELECT count(*) FROM history WHERE time = '" + young_time + "';"), stores);
}

}  // namespace
