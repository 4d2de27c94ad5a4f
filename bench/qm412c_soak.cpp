// The soak: one device through a long run of rounds, as on a gateway that runs for years;
// its memory must stay flat after the first round.
//   qm412c-soak [--rounds N] [--mode M] [--export-every K]
// Rounds in rule mode M (1, 3 or 5; default 5, all four limits on every signal), every
// K-th followed by a snapshot export (801); default 1,000,000 rounds, K = 10. Prints the
// resident set and the heap in use at round 1 and at every power of ten, and fails when,
// after round 1, the heap in use grew by more than 16 KiB or the resident set by more than
// 512 KiB (it also counts pages of code and libraries first touched in later rounds).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_rig.h"

namespace {

struct Memory {
  long rss_kib;
  long heap_kib;
};

Memory memory_now() {
  long pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  const struct mallinfo2 heap = mallinfo2();
  return {pages_resident * (sysconf(_SC_PAGESIZE) / 1024), static_cast<long>(heap.uordblks / 1024)};
}

long number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a number\n", argv[i]);
    std::exit(2);
  }
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr long kMaxHeapGrowthKib = 16;
  constexpr long kMaxRssGrowthKib = 512;
  long rounds = 1000000, export_every = 10;
  int mode = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds") {
      rounds = number_after(i, argc, argv);
    } else if (a == "--mode") {
      mode = static_cast<int>(number_after(i, argc, argv));
    } else if (a == "--export-every") {
      export_every = number_after(i, argc, argv);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--mode M] [--export-every K]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1 || export_every < 1) return 2;

  Memory first{};
  Memory last{};
  long next_report = 1;
  {
    qm412c_bench::QuietStdout quiet;
    qm412c_bench::Rig rig(mode);
    for (long n = 1; n <= rounds; ++n) {
      rig.round();
      // Round 1 exports too, so that its figures follow every kind of work the loop does.
      if (n == 1 || n % export_every == 0) rig.control(801);
      if (n == next_report || n == rounds) {
        last = memory_now();
        if (n == 1) first = last;
        std::fprintf(stderr, "round %ld rss_kib %ld heap_kib %ld\n", n, last.rss_kib,
                     last.heap_kib);
        if (n == next_report) next_report *= 10;
      }
    }
  }
  const long rss_growth = last.rss_kib - first.rss_kib;
  const long heap_growth = last.heap_kib - first.heap_kib;
  std::fprintf(stderr, "mode %d rounds %ld growth after round 1: rss_kib %ld heap_kib %ld\n", mode,
               rounds, rss_growth, heap_growth);
  return rss_growth > kMaxRssGrowthKib || heap_growth > kMaxHeapGrowthKib ? 1 : 0;
}
