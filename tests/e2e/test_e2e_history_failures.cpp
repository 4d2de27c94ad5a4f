// History under conditions a gateway meets: another process holding the database locked,
// a full file system, a corrupt file, and paths that must be refused without creating
// anything. Polling goes on at its pace through all of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

// Another process's hold on the database: a write transaction kept open.
class Holder {
 public:
  // Waits for the host's transaction of the moment, as another program would.
  explicit Holder(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 10000);
  }
  // Closing the connection rolls back a transaction still open, so a test may leave its lock to
  // the end of the scope instead of committing.
  ~Holder() { sqlite3_close(db_); }
  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

Json::Value history_settings() {
  Json::Value s = e2e::bench_settings();
  // Batches are written 100 ms apart, so that a hindered write shows up within the few rounds a
  // test waits for.
  s["history"]["batch_interval_ms"] = 100;
  return s;
}

std::vector<std::string> host_args(const std::string& history, const std::string& rounds = "") {
  std::vector<std::string> args = {"--simulate", "--json",     "--history",
                                   history,      "--settings", "settings.json"};
  if (!rounds.empty()) args.insert(args.end(), {"--rounds", rounds});
  return args;
}

// Counts through a separate host process, so the rows are those that really reached the file. The
// status check is an EXPECT because the ASSERT macros cannot be used in a function that returns a
// value.
std::size_t dumped_rows(const std::string& history) {
  const e2e::HostResult dump = e2e::run_host({"--history", history, "--dump-history", "--json"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  return dump.of_kind("history").size();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself: a symbolic link counts as existing even when its target does
  // not.
  return ::lstat(path.c_str(), &st) == 0;
}

// Round events, each within a time far below the database's 2 s busy time-out.
void expect_rounds_at_pace(const e2e::HostResult& r) {
  const auto rounds = r.of_kind("round");
  // Without this check a run that reported no round at all would pass the loop below.
  ASSERT_FALSE(rounds.empty()) << r.out << r.err;
  for (const Json::Value& e : rounds) {
    EXPECT_LT(e["duration_ms"].asInt(), 1000) << "round " << e["round"].asInt() << " waited";
  }
}

// A host polls "h.db" in `dir`'s history from round 3 on kept from storing by `hinder`,
// until round 12, when `release` lets it store again; stopped once it has. Every round it
// polled must then be in the file, with the first run's one.
e2e::HostResult run_through(const std::string& history, const std::function<void()>& hinder,
                            const std::function<void()>& release) {
  e2e::HostResult r;
  // The first run creates the database and leaves one row in it, so the host under test meets an
  // existing file and the final count is one higher than its own rounds.
  if (e2e::run_host(host_args(history, "1")).status != 0) {
    ADD_FAILURE() << "the first run failed";
    return r;
  }
  e2e::HostProcess host(host_args(history));
  EXPECT_TRUE(host.wait_for([](const Json::Value& e) { return e["round"] == 3; }, 20000));
  hinder();
  EXPECT_TRUE(
      host.wait_for([](const Json::Value& e) { return e["event"] == "history_error"; }, 20000));
  // Storing is still hindered while these rounds go by, which shows that polling does not wait for
  // the database. `release` must come after this wait, or the test would no longer prove that.
  EXPECT_TRUE(host.wait_for([](const Json::Value& e) { return e["round"] == 12; }, 20000));
  release();
  EXPECT_TRUE(
      host.wait_for([](const Json::Value& e) { return e["event"] == "history_recovered"; }, 20000));
  // The signal goes out after the recovery has been seen, so the stop itself is not what ends the
  // hindrance.
  host.send(SIGTERM);
  r = host.finish(5000);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_rounds_at_pace(r);
  // A host that reported 15 rounds must leave 16 rows: its own 15, those queued during the
  // hindrance among them, and the one of the first run. A lost record or one stored twice would
  // both change the count.
  EXPECT_EQ(dumped_rows(history), r.of_kind("round").size() + 1);
  return r;
}

TEST(E2eHistoryLocked, ALockHeldElsewhereNeitherSlowsTheRoundsNorLosesRecords) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", history_settings());
  // Declared outside the lambdas because the lock has to outlive `hinder`: it is taken there and
  // given up in `release`.
  std::unique_ptr<Holder> other;
  const e2e::HostResult r = run_through(
      "h.db",
      [&] {
        other = std::make_unique<Holder>("h.db");
        // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until its first
        // statement needs one. A failed ASSERT here leaves the lambda alone, and run_through goes
        // on.
        ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE;"));
      },
      [&] { ASSERT_TRUE(other->exec("COMMIT;")); });
  const auto errors = r.of_kind("history_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["data_id"].asUInt(), 1u);
  EXPECT_EQ(errors[0]["reason"].asString(), "database is locked");
}

TEST(E2eHistoryLocked, RecordsStillUnstoredAtTheEndMakeTheRunFail) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", history_settings());
  ASSERT_EQ(e2e::run_host(host_args("h.db", "1")).status, 0);
  Holder other("h.db");
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE;"));
  // The lock is held past the end of this run, so none of its 3 rounds can be stored: the message
  // counts 3 records and the status is 1.
  const e2e::HostResult r = e2e::run_host(host_args("h.db", "3"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("history: 3 records were not stored"), std::string::npos) << r.err;
  EXPECT_FALSE(r.of_kind("history_error").empty()) << r.out;
  expect_rounds_at_pace(r);

  // For people, a line as it happens.
  std::vector<std::string> text = host_args("h.db", "1");
  // host_args puts --json in each list it builds, so find never returns end(), which erase must
  // not be given.
  text.erase(std::find(text.begin(), text.end(), "--json"));
  const e2e::HostResult t = e2e::run_host(text);
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("history: data id 1: 1 record not stored (database is locked), 1 waiting"),
            std::string::npos)
      << t.out;
}

// A small tmpfs of its own, unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") == 0;
    // errno is read right after the failed mount, before another call can overwrite it.
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open on it,
    // where a plain unmount would fail as busy.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fills what is left with one file.
  void fill(const std::string& name) {
    std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
    const std::string block(4096, 'x');
    // The flush after each 4 KiB block brings out the write error that stdio's buffer could
    // otherwise hide. The loop ends at the first block that no longer fits.
    while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
    }
    if (f != nullptr) std::fclose(f);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST(E2eHistoryFull, AFullFileSystemIsReportedAndTheQueueStoredOnceThereIsSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testing_support::ScratchDir dir;
  // Declared after `dir` and so destroyed before it: the tmpfs is unmounted while the scratch
  // directory still stands.
  SmallFileSystem fs("small");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.why();
  // A limit that fits the file system, so that it stays within it once there is room.
  Json::Value settings = history_settings();
  // 256 KiB is half of the 512 KiB file system.
  settings["history"]["max_bytes"] = 256 * 1024;
  e2e::write_json("settings.json", settings);
  // The file system fills while the host runs, as a gateway's flash does.
  const e2e::HostResult r = run_through(
      "small/h.db", [&] { fs.fill("filler"); }, [] { ASSERT_EQ(std::remove("small/filler"), 0); });
  const auto errors = r.of_kind("history_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["reason"].asString(), "database or disk is full");
}

TEST(E2eHistoryFiles, ACorruptFileIsMovedAsideAndBothAreNamed) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", history_settings());
  ASSERT_EQ(e2e::run_host(host_args("h.db", "2")).status, 0);
  {
    // Opening for both reading and writing keeps the contents; output alone would truncate the
    // file. The inner scope closes it, and so writes the junk out, before the host starts.
    std::fstream f("h.db", std::ios::binary | std::ios::in | std::ios::out);
    // SQLite's file header takes the first 100 bytes. It stays whole, so the file still looks like
    // a database, while bytes 100 to 499 of its first page are junk.
    f.seekp(100);
    const std::string junk(400, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const e2e::HostResult r = e2e::run_host(host_args("h.db", "1"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto moved = r.of_kind("history_moved");
  ASSERT_EQ(moved.size(), 1u) << r.out;
  EXPECT_EQ(moved[0]["file"].asString(), "h.db");
  const std::string aside = moved[0]["moved_to"].asString();
  EXPECT_EQ(aside.rfind("h.db.corrupt-", 0), 0u) << aside;
  EXPECT_TRUE(exists(aside));
  EXPECT_TRUE(r.of_kind("restored").empty());
  // One row, not three: the new file starts empty and the two earlier rounds went with the file
  // moved aside.
  EXPECT_EQ(dumped_rows("h.db"), 1u);
}

// The journal mode a database file says in its header: 1 rollback, 2 WAL.
int header_mode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Byte 18 of the header is the write version. A missing file reads as an empty string and gives
  // -1, as does one shorter than 19 bytes.
  return head.size() > 18 ? head[18] : -1;
}

TEST(E2eHistoryFiles, WhatIsRefusedCreatesAndChangesNothing) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", history_settings());
  Json::Value bad = history_settings();
  bad["modbus"]["baud"] = 12;
  e2e::write_json("bad.json", bad);
  {
    sqlite3* db = nullptr;
    sqlite3_open("other.db", &db);
    // Creating a table makes SQLite write the file, in its default rollback mode, which the last
    // check expects to find unchanged.
    sqlite3_exec(db, "CREATE TABLE accounts (name TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // target.db does not exist: a host that followed the link would create it.
  ASSERT_EQ(::symlink("target.db", "link.db"), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
    const char* never_created;
  };
  const Case cases[] = {
      {"a dump of a missing file",
       {"--history", "missing.db", "--dump-history"},
       1,
       "missing.db: no such file",
       "missing.db"},
      {"settings refused",
       {"--simulate", "--history", "new.db", "--settings", "bad.json"},
       2,
       "modbus.baud",
       "new.db"},
      {"a dangling link", host_args("link.db", "1"), 1, "link.db: is a symbolic link", "target.db"},
      {"a database of other tables", host_args("other.db", "1"), 1, "holds other tables",
       "other.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::HostResult r = e2e::run_host(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(c.never_created));
  }
  // The absence of other.db-wal is not enough on its own, since SQLite removes that file when the
  // last connection closes; the mode in the header stays.
  EXPECT_EQ(header_mode("other.db"), 1) << "the unrelated database was switched to WAL";
}

TEST(E2eHistoryFiles, ADumpTakesATimeRangeAndADataId) {
  testing_support::ScratchDir dir;
  e2e::write_json("settings.json", history_settings());
  // Two rounds go in under data id 7 and then one without the option, which is stored under id 1:
  // 2 + 1 = 3 rows in all.
  std::vector<std::string> args = host_args("h.db", "2");
  args.insert(args.end(), {"--data-id", "7"});
  ASSERT_EQ(e2e::run_host(args).status, 0);
  ASSERT_EQ(e2e::run_host(host_args("h.db", "1")).status, 0);
  struct Case {
    std::vector<std::string> filter;
    std::size_t rows;
  };
  // The range inside 2000 ends long before the rows were written and finds none; the --from with
  // no --to is open at the end and finds all 3.
  const Case cases[] = {
      {{}, 3},
      {{"--data-id", "7"}, 2},
      {{"--data-id", "1"}, 1},
      {{"--from", "2000-01-01", "--to", "2000-01-02"}, 0},
      {{"--from", "2000-01-01 12:00"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> dump = {"--history", "h.db", "--dump-history", "--json"};
    dump.insert(dump.end(), c.filter.begin(), c.filter.end());
    const e2e::HostResult r = e2e::run_host(dump);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of_kind("history").size(), c.rows) << testing::PrintToString(c.filter);
  }
  const e2e::HostResult bad =
      e2e::run_host({"--history", "h.db", "--dump-history", "--from", "yesterday"});
  // A malformed argument ends with status 2, as refused settings do, unlike the 1 of a file that
  // cannot be used.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--from: expected YYYY-MM-DD"), std::string::npos) << bad.err;
}

}  // namespace
