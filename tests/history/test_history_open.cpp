// Opening the history file: what is refused (and left exactly as it was), a corrupt
// database moved aside, and reading that never creates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "history_store.h"
#include "history_test_support.h"
#include "scratch_dir.h"

namespace {

using history_test::Connection;

// A file that can't be opened reads as "", the same as an empty one; callers that care ask
// exists() first.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A history database of this program holding `n` records of data id 1.
void make_history(const std::string& path, int n) {
  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  // ASSERT returns from this helper only, and the calling test carries on after a failure here. It
  // also requires the helper to return void.
  ASSERT_TRUE(store.open_for_writing(path, HistorySettings(), &note, &error)) << error;
  std::vector<HistoryRecord> batch;
  for (int i = 0; i < n; ++i) {
    batch.push_back(
        history_test::history_record(1, static_cast<std::uint32_t>(i), "2026-12-18 10:00:00"));
  }
  ASSERT_TRUE(store.store(batch, std::time(nullptr), &error)) << error;
}

// The lambdas below capture nothing, which is what lets them convert to a plain function pointer.
struct Refusal {
  const char* name;
  void (*make)();  // makes "h.db" in the working directory
  const char* message;
};

const Refusal kRefusals[] = {
    {"a dangling symbolic link", [] { ASSERT_EQ(::symlink("target.db", "h.db"), 0); },
     "symbolic link"},
    {"a link to a history database",
     [] {
       // The target is a valid history, so only the link itself can be the reason for the refusal.
       make_history("target.db", 1);
       ASSERT_EQ(::symlink("target.db", "h.db"), 0);
     },
     "symbolic link"},
    {"a text file", [] { std::ofstream("h.db") << "not a database at all\n"; },
     "not a SQLite database"},
    {"a database of other tables",
     [] {
       // The temporary connection is closed at the end of the statement, so no lock or open handle
       // of it is left when the store opens the file.
       Connection("h.db").exec(
           "CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('a');");
     },
     "holds other tables (accounts)"},
    {"a history of a newer schema",
     [] {
       make_history("h.db", 1);
       // Leaving WAL mode first puts the new version number into h.db itself and removes h.db-wal,
       // so the later check for that file sees only what the refused open did. The number has to
       // stay above kHistorySchemaVersion for this case to hold.
       Connection("h.db").exec("PRAGMA journal_mode=DELETE; PRAGMA user_version = 2;");
     },
     "newer version"},
    {"a table history of another shape",
     [] { Connection("h.db").exec("CREATE TABLE history (id INTEGER PRIMARY KEY, value REAL);"); },
     "another shape"},
    {"a directory", [] { ASSERT_EQ(::mkdir("h.db", 0700), 0); }, "not a regular file"},
};

TEST(HistoryOpen, RefusesWhatIsNoHistoryOfThisProgramAndLeavesItAsItWas) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, as every one of them creates its own h.db.
    testing_support::ScratchDir dir;
    c.make();
    const bool link = std::filesystem::is_symlink("h.db");
    // Only a regular file is compared through h.db. For a link the bytes of the target are
    // compared instead, and a directory has none to read.
    const std::string before =
        link || std::filesystem::is_directory("h.db") ? "" : contents("h.db");
    const std::string target_before = exists("target.db") ? contents("target.db") : "";
    HistoryStore store;
    HistoryOpenNote note;
    std::string error;
    EXPECT_FALSE(store.open_for_writing("h.db", HistorySettings(), &note, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("h.db"), std::string::npos) << error;
    if (!link && !std::filesystem::is_directory("h.db")) {
      EXPECT_EQ(contents("h.db"), before);
    }
    // Nothing followed the link, nothing switched to WAL.
    EXPECT_EQ(exists("target.db") ? contents("target.db") : "", target_before);
    EXPECT_FALSE(exists("h.db-wal"));
  }
}

// A history file its user may not write (checked in a child that, run as root, gives the
// root rights up first, as root writes any file).
TEST(HistoryOpen, AFileThatCannotBeWrittenIsRefusedAtOnce) {
  testing_support::ScratchDir dir;
  make_history("h.db", 1);
  ASSERT_EQ(::chmod("h.db", 0444), 0);
  // The directory is opened to everyone so that the unprivileged child can reach it and create
  // files there; what stops it is then the mode of h.db alone.
  ASSERT_EQ(::chmod(".", 0777), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 3 means the rights could not be given up, which the parent reports as a failure too.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    HistoryStore store;
    HistoryOpenNote note;
    std::string error;
    const bool opened = store.open_for_writing("h.db", HistorySettings(), &note, &error);
    // The whole && expression is the condition of the ?:, so 0 needs both the refusal and the
    // exact message. _exit ends the child without running the parent's exit handlers or the rest
    // of the tests in it.
    _exit(!opened && error == "h.db: is read-only" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only for a child that exited by itself, not for one ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "opened, or refused for another reason";
}

TEST(HistoryOpen, AFileOfTheVersionBeforeSchemasWereNumberedIsTakenOn) {
  testing_support::ScratchDir dir;
  // Nothing here sets user_version, so it stays at SQLite's default of 0, which is how an
  // unnumbered file looks to the store.
  Connection("h.db").exec(
      "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
      " time TEXT NOT NULL, kind INTEGER NOT NULL, record BLOB NOT NULL);"
      "CREATE INDEX history_by_device ON history (data_id, id);"
      "INSERT INTO history (data_id, time, kind, record) VALUES (1, '2026-01-01 00:00:00', 5156, "
      "x'00');");
  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  ASSERT_TRUE(store.open_for_writing("h.db", HistorySettings(), &note, &error)) << error;
  HistoryRow row;
  // The old row must still be found, so taking the file on may not mean starting it afresh.
  EXPECT_TRUE(store.newest(1, &row, &error));
  store.close();
  EXPECT_EQ(Connection("h.db").number("PRAGMA user_version;"), kHistorySchemaVersion);
}

TEST(HistoryOpen, ACorruptDatabaseIsMovedAsideAndANewOneStarted) {
  testing_support::ScratchDir dir;
  make_history("h.db", 20);
  // The first page's tree header and cells overwritten: the schema cannot be read.
  {
    std::fstream f("h.db", std::ios::binary | std::ios::in | std::ios::out);
    // SQLite's file header fills the first 100 bytes and is left whole, so the file still passes
    // for a database and is treated as corrupt rather than refused as a foreign file. Bytes 100 to
    // 499 are overwritten.
    f.seekp(100);
    const std::string junk(400, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Read after the damage, so that the file moved aside can be compared with it byte for byte.
  const std::string damaged = contents("h.db");

  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  ASSERT_TRUE(store.open_for_writing("h.db", HistorySettings(), &note, &error)) << error;
  ASSERT_FALSE(note.moved_to.empty());
  // Only the start of the name is fixed, so the test takes the full name from the note.
  EXPECT_EQ(note.moved_to.rfind("h.db.corrupt-", 0), 0u) << note.moved_to;
  EXPECT_FALSE(note.reason.empty());
  EXPECT_EQ(contents(note.moved_to), damaged);
  HistoryRow row;
  EXPECT_FALSE(store.newest(1, &row, &error));
  ASSERT_TRUE(store.store({history_test::history_record(1, 7, "2026-12-18 10:00:00")},
                          std::time(nullptr), &error))
      << error;
  ASSERT_TRUE(store.newest(1, &row, &error));
  EXPECT_EQ(history_test::seq_of(row.record), 7u);
}

TEST(HistoryOpen, ReadingNeverCreates) {
  testing_support::ScratchDir dir;
  HistoryStore store;
  std::string error;
  EXPECT_FALSE(store.open_for_reading("missing.db", &error));
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
  EXPECT_FALSE(exists("missing.db"));
  // The link points to the file that was just found missing; opening through it must not create
  // that target either.
  ASSERT_EQ(::symlink("missing.db", "link.db"), 0);
  EXPECT_FALSE(store.open_for_reading("link.db", &error));
  EXPECT_FALSE(exists("missing.db"));
}

TEST(HistoryOpen, ADumpListsATimeRangeAndADataId) {
  testing_support::ScratchDir dir;
  {
    HistoryStore store;
    HistoryOpenNote note;
    std::string error;
    ASSERT_TRUE(store.open_for_writing("h.db", HistorySettings(), &note, &error)) << error;
    // The times lie on both sides of midnight and exactly on it, so the ranges below show which
    // bound is included.
    ASSERT_TRUE(store.store({history_test::history_record(1, 1, "2026-12-17 23:59:59"),
                             history_test::history_record(2, 2, "2026-12-18 00:00:00"),
                             history_test::history_record(1, 3, "2026-12-18 12:00:00"),
                             history_test::history_record(1, 4, "2026-12-19 00:00:00")},
                            std::time(nullptr), &error))
        << error;
  }
  struct Case {
    bool by_data_id;
    std::uint32_t data_id;
    const char* from;
    const char* to;
    std::vector<std::uint32_t> seqs;
  };
  // The start is included and the end is not: from the 18th to the 19th gives 2, stored exactly at
  // the start, and 3, but not 4, stored exactly at the end. An empty bound leaves that side open,
  // and data_id counts only when by_data_id is set. A data id without rows is an empty list, not
  // an error.
  const Case cases[] = {
      {false, 0, "", "", {1, 2, 3, 4}},
      {true, 1, "", "", {1, 3, 4}},
      {false, 0, "2026-12-18 00:00:00", "2026-12-19 00:00:00", {2, 3}},
      {true, 1, "2026-12-18 00:00:00", "", {3, 4}},
      {true, 3, "", "", {}},
  };
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.open_for_reading("h.db", &error)) << error;
  for (const Case& c : cases) {
    HistoryFilter f;
    f.by_data_id = c.by_data_id;
    f.data_id = c.data_id;
    f.from = c.from;
    f.to = c.to;
    std::vector<std::uint32_t> seqs;
    ASSERT_TRUE(store.for_each(
        f, [&](const HistoryRow& row) { seqs.push_back(history_test::seq_of(row.record)); },
        &error))
        << error;
    EXPECT_EQ(seqs, c.seqs) << c.data_id << " " << c.from << " " << c.to;
  }
}

TEST(HistoryOpen, EachMetersNewestRowIsFoundHoweverFarBackItIs) {
  testing_support::ScratchDir dir;
  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  HistorySettings s;
  s.max_bytes = 0;
  ASSERT_TRUE(store.open_for_writing("h.db", s, &note, &error)) << error;
  const std::string t = "2026-12-18 10:00:00";
  // Meter 9 is written first and then buried under 20000 rows of meter 1, so its newest row is far
  // from the end of the table.
  std::vector<HistoryRecord> batch = {history_test::history_record(9, 1, t),
                                      history_test::history_record(9, 2, t)};
  for (std::uint32_t i = 0; i < 20000; ++i)
    batch.push_back(history_test::history_record(1, 100 + i, t));
  batch.push_back(history_test::history_record(4, 3, t));
  ASSERT_TRUE(store.store(batch, std::time(nullptr), &error)) << error;
  // Meter 1's last number is 100 + 19999 = 20099. Meter 9 is asked for again at the end, to show
  // that lookups of other meters in between don't disturb its answer.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{9, 2}, {1, 20099}, {4, 3}, {9, 2}};
  for (const auto& c : cases) {
    HistoryRow row;
    ASSERT_TRUE(store.newest(c.first, &row, &error)) << c.first << " " << error;
    EXPECT_EQ(history_test::seq_of(row.record), c.second) << c.first;
  }
  HistoryRow row;
  EXPECT_FALSE(store.newest(3, &row, &error));
  // newest() returns false both for a meter without rows and for a failed read; only the empty
  // error tells them apart.
  EXPECT_TRUE(error.empty()) << error;
  // Stored since the pass: found again.
  ASSERT_TRUE(store.store({history_test::history_record(3, 7, t)}, std::time(nullptr), &error));
  // Meter 3 was just reported as having no rows, so that answer must not be held on to once a row
  // is stored.
  ASSERT_TRUE(store.newest(3, &row, &error));
  EXPECT_EQ(history_test::seq_of(row.record), 7u);
}

TEST(HistoryOpen, TimeBoundsAreTheStoredFormOrAPrefixOfIt) {
  // Parts left out at the end are filled with zeros, giving bounds of the same width as the stored
  // times.
  const std::pair<const char*, const char*> good[] = {
      {"2026-12-18", "2026-12-18 00:00:00"},
      {"2026-12-18 07:05", "2026-12-18 07:05:00"},
      {"2026-12-18 07:05:09", "2026-12-18 07:05:09"},
  };
  for (const auto& g : good) {
    std::string out;
    EXPECT_TRUE(history_time_bound(g.first, &out)) << g.first;
    EXPECT_EQ(out, g.second);
  }
  // Covers a month without its leading zero, values just past their range (month 13, hour 24,
  // second 60), a T as separator and one character too many after a complete time.
  for (const char* bad : {"", "2026-1-18", "2026-13-01", "2026-12-18T07:05", "2026-12-18 24:00",
                          "2026-12-18 07:05:60", "yesterday", "2026-12-18 07:05:09x"}) {
    std::string out;
    EXPECT_FALSE(history_time_bound(bad, &out)) << bad;
  }
}

}  // namespace
