// qm412c-history-io: what the history costs the medium. A gateway's meters are simulated
// at the wire's pace (each line completes so many rounds a second, one record per round)
// for a stretch of gateway time, run as fast as the disk allows, once with one transaction
// per record and once with one per second; SQLite's own file writes and syncs are counted
// by a VFS in front of the default one, and the kernel's figure is read from /proc/self/io.
//
//   qm412c-history-io [--meters 64] [--lines 8] [--rounds-per-second 1.8] [--seconds 600]
//                     [--max-bytes N] [--batched-only 1] [--dir DIR]
// With a --max-bytes the run writes several times over, retention's cost is in the figures.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "history_store.h"

namespace {

// The counting VFS: every file is the default VFS's file behind a forwarding header.
std::atomic<long long> g_written{0};
std::atomic<long long> g_syncs{0};
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the pointer to a registered VFS, and open files point to the method table, so both
// need static storage.
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// The header in front of the real file's own memory. `base` must stay the first member, because
// SQLite passes a pointer to it and real_of casts that back.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<CountingFile*>(f)->real;
}

int x_close(sqlite3_file* f) {
  return real_of(f)->pMethods->xClose(real_of(f));
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
// Counts the bytes asked for, whatever the real write returns, over all files opened through this
// VFS. Writes to the shared memory of x_shm_map do not pass here.
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  g_written += n;
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  ++g_syncs;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int l) {
  return real_of(f)->pMethods->xLock(real_of(f), l);
}
int x_unlock(sqlite3_file* f, int l) {
  return real_of(f)->pMethods->xUnlock(real_of(f), l);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// This and the next three forward the shared memory in which SQLite keeps the index of a
// write-ahead log.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}

// SQLite allocates szOsFile bytes for `file`; the real file is built right behind the header in
// that same block. The real VFS is passed to its own xOpen instead of the one received.
int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* cf = reinterpret_cast<CountingFile*>(file);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  cf->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, cf->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. The header's table is
  // therefore set only when the real file has one to forward to.
  if (cf->real->pMethods != nullptr) cf->base.pMethods = &g_methods;
  return rc;
}

// Must run before the first database is opened. The copy keeps the default VFS's other functions,
// such as deleting files, and changes only what counting needs.
void install_counting_vfs() {
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  g_vfs.zName = "counting";
  // Room for the header and the real file together; without the first part, the real file would
  // run past the allocated block.
  g_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
  g_vfs.xOpen = x_open;
  // Version 2 ends with the shared-memory methods. The two null entries belong to version 3,
  // memory-mapped access, which SQLite then does not use, so file writes keep going through
  // x_write.
  g_methods = sqlite3_io_methods{2,           x_close,          x_read,         x_write,
                                 x_truncate,  x_sync,           x_file_size,    x_lock,
                                 x_unlock,    x_check_reserved, x_file_control, x_sector_size,
                                 x_device,    x_shm_map,        x_shm_lock,     x_shm_barrier,
                                 x_shm_unmap, nullptr,          nullptr};
  // The 1 makes it the default, so databases opened without a VFS name come through here.
  sqlite3_vfs_register(&g_vfs, 1);
}

// Reads the counter of the whole process. When the file cannot be read, both of run's readings are
// -1 and the difference is 0.
long long kernel_write_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

struct Options {
  int meters = 64;
  int lines = 8;
  double rounds_per_second = 1.8;  // per line
  int seconds = 600;
  long long max_bytes = HistorySettings().max_bytes;
  bool batched_only = false;
  std::string dir = ".";
};

struct Figures {
  long long records = 0;
  long long written = 0;
  long long syncs = 0;
  long long kernel = 0;
};

// `per_transaction`: records in each transaction (1), or 0 for all of a second's.
Figures run(const Options& o, int per_transaction, const std::string& path) {
  // Both runs use the same path, so leftovers of an earlier one would otherwise count as existing
  // history.
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  HistorySettings settings;
  settings.max_bytes = o.max_bytes;
  HistoryStore store;
  HistoryOpenNote note;
  std::string error;
  if (!store.open_for_writing(path, settings, &note, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  const std::vector<unsigned char> record(373, 0x5A);
  // Taken after the store is open, so the cost of creating it is left out; the counters are never
  // reset, only subtracted.
  const long long written0 = g_written.load();
  const long long syncs0 = g_syncs.load();
  const long long kernel0 = kernel_write_bytes();
  Figures f;
  std::time_t t = std::time(nullptr);
  double due = 0;
  std::uint32_t meter = 0;
  for (int s = 0; s < o.seconds; ++s, ++t) {
    // Carries the fraction over: 8 lines at 1.8 rounds make 14.4 a second, so the first two
    // seconds give 14 records each and the third 15.
    due += o.lines * o.rounds_per_second;
    std::vector<HistoryRecord> batch;
    for (; due >= 1; due -= 1) {
      HistoryRecord r;
      // Goes round the meters in turn: with 64 of them the ids run from 1 to 64 and start again at
      // 1.
      r.data_id = 1 + meter++ % static_cast<std::uint32_t>(o.meters);
      r.time = history_time_text(t);
      r.kind = 5156;
      r.record = record;
      batch.push_back(std::move(r));
      // Stores each record at once and empties the batch, so nothing is left for the store after
      // the loop, which serves the once-per-second run.
      if (per_transaction == 1) {
        if (!store.store(batch, t, &error)) std::exit(1);
        batch.clear();
      }
      ++f.records;
    }
    if (!batch.empty() && !store.store(batch, t, &error)) std::exit(1);
  }
  // Closed before the figures are taken, so that what closing writes is included.
  store.close();
  f.written = g_written.load() - written0;
  f.syncs = g_syncs.load() - syncs0;
  f.kernel = kernel_write_bytes() - kernel0;
  std::remove(path.c_str());
  return f;
}

// Scales the run to a day and an hour: 600 seconds are 1/144 of a day, so the bytes are multiplied
// by 144 and then shared among the meters, and the syncs are multiplied by 6.
void print(const char* name, const Options& o, const Figures& f) {
  const double days = o.seconds / 86400.0;
  const double hours = o.seconds / 3600.0;
  std::printf(
      "%-28s %9lld records  %12.0f bytes/meter/day (SQLite)  %12.0f (kernel)  %9.0f syncs/h\n",
      name, f.records, static_cast<double>(f.written) / o.meters / days,
      static_cast<double>(f.kernel) / o.meters / days, static_cast<double>(f.syncs) / hours);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--meters")
      o.meters = std::atoi(v);
    else if (k == "--lines")
      o.lines = std::atoi(v);
    else if (k == "--rounds-per-second")
      o.rounds_per_second = std::atof(v);
    else if (k == "--seconds")
      o.seconds = std::atoi(v);
    else if (k == "--batched-only")
      o.batched_only = std::atoi(v) != 0;
    else if (k == "--max-bytes")
      o.max_bytes = std::atoll(v);
    else if (k == "--dir")
      o.dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // print divides by the meters and the seconds, and run takes a remainder by the meters, so none
  // may be zero. Text that is no number converts to 0 and is refused here too.
  if (o.meters <= 0 || o.lines <= 0 || o.seconds <= 0 || o.rounds_per_second <= 0) {
    std::fprintf(stderr, "every figure must be positive\n");
    return 2;
  }
  install_counting_vfs();
  std::printf("%d meters on %d lines, %.2f rounds/s per line, %d s of gateway time, limit %lld\n",
              o.meters, o.lines, o.rounds_per_second, o.seconds, o.max_bytes);
  const std::string path = o.dir + "/history-io.db";
  if (!o.batched_only) print("one transaction per record", o, run(o, 1, path));
  print("one transaction per second", o, run(o, 0, path));
  return 0;
}
