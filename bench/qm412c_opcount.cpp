// The instruction-count and heap driver of bench/callgrind.sh.
//   qm412c-opcount --case NAME [--iterations N]   NAME's operation N times; under callgrind
//                                                 (--collect-atstart=no) only the
//                                                 operations themselves are collected
//   qm412c-opcount --heap                         heap of one device, allocations of a
//                                                 steady-state round in modes 1, 3 and 5
//   qm412c-opcount --list                         the cases
// Results go to standard output as "key value" lines.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_rig.h"
#include "callgrind_toggle.h"

// A counting heap. The C allocator itself is replaced, since the JSON library keeps its
// texts in malloc'ed memory; operator new of the standard library allocates through it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> g_allocations{0};
std::atomic<long long> g_live_bytes{0};  // usable size plus glibc's chunk header
std::atomic<long long> g_live_blocks{0};

constexpr long long kChunkHeader = static_cast<long long>(sizeof(std::size_t));

void* counted(void* p) {
  if (p == nullptr) return p;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader,
                         std::memory_order_relaxed);
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)) + kChunkHeader,
                         std::memory_order_relaxed);
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  return counted(__libc_malloc(n));
}
void* calloc(std::size_t n, std::size_t size) {
  return counted(__libc_calloc(n, size));
}
void* realloc(void* p, std::size_t n) {
  if (p == nullptr) return malloc(n);
  const long long old = static_cast<long long>(malloc_usable_size(p));
  void* q = __libc_realloc(p, n);
  if (q == nullptr) return q;  // p is untouched (or n was 0 and p is gone: rare enough)
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(q)) - old,
                         std::memory_order_relaxed);
  return q;
}
void* memalign(std::size_t alignment, std::size_t n) {
  return counted(__libc_memalign(alignment, n));
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  uncounted(p);
  __libc_free(p);
}
}

namespace {

constexpr int kWarmUp = 3;
constexpr int kHeapRounds = 100;
constexpr int kSteadyRounds = 100;
// A minute of one-second rounds before the steady rounds: the update time's text has then
// taken the lengths it takes within the hour, each a text the device keeps.
constexpr int kSteadyWarmUp = 60;
// Mode 5 with every upper limit raised throughout: no alarm changes.
constexpr int kSteadyModeList[] = {1, 3, 5};
constexpr std::size_t kSteadyModes = sizeof kSteadyModeList / sizeof kSteadyModeList[0];

int run_case(const qm412c_bench::Case& c, int iterations) {
  long long allocations = 0;
  {
    qm412c_bench::QuietStdout quiet;
    qm412c_bench::Rig rig(c.mode);
    if (c.setup != nullptr) c.setup(rig);
    for (int i = 0; i < kWarmUp; ++i) {
      if (c.prepare != nullptr) c.prepare(rig);
      c.op(rig);
    }
    for (int i = 0; i < iterations; ++i) {
      if (c.prepare != nullptr) c.prepare(rig);
      const long long before = g_allocations.load();
      QM412C_TOGGLE_COLLECT();
      c.op(rig);
      QM412C_TOGGLE_COLLECT();
      allocations += g_allocations.load() - before;
    }
  }
  std::printf("case %s\niterations %d\nallocations_per_op %.2f\n", c.name, iterations,
              static_cast<double>(allocations) / iterations);
  return 0;
}

int run_heap() {
  long long held = 0, blocks = 0, round_allocations[kSteadyModes] = {};
  {
    qm412c_bench::QuietStdout quiet;
    {
      // What the process forms once for every device (signal names, stream buffers) is
      // formed here, so that the figures below are the device's own.
      qm412c_bench::Rig warm(5);
      for (int i = 0; i < kWarmUp; ++i) warm.round();
    }
    qm412c_bench::Rig rig(5);
    for (int i = 0; i < kHeapRounds; ++i) rig.round();
    // What the device holds is what deleting it gives back.
    const long long bytes_before = g_live_bytes.load(), blocks_before = g_live_blocks.load();
    rig.drop_device();
    held = bytes_before - g_live_bytes.load();
    blocks = blocks_before - g_live_blocks.load();

    for (std::size_t m = 0; m < kSteadyModes; ++m) {
      qm412c_bench::Rig steady(kSteadyModeList[m]);
      for (int i = 0; i < kSteadyWarmUp; ++i) steady.round();
      const long long before = g_allocations.load();
      for (int i = 0; i < kSteadyRounds; ++i) steady.round();
      round_allocations[m] = g_allocations.load() - before;
    }
  }
  std::printf("heap_bytes %lld\nheap_blocks %lld\n", held, blocks);
  for (std::size_t m = 0; m < kSteadyModes; ++m) {
    std::printf("round_allocations_mode%d %.2f\n", kSteadyModeList[m],
                static_cast<double>(round_allocations[m]) / kSteadyRounds);
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: qm412c-opcount --case NAME [--iterations N] | --heap | --list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  int iterations = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list") {
      for (std::size_t k = 0; k < qm412c_bench::kCaseCount; ++k) {
        std::printf("%s\t%s\n", qm412c_bench::kCases[k].name, qm412c_bench::kCases[k].what);
      }
      return 0;
    }
    if (arg == "--heap") return run_heap();
    if (arg == "--case" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  const qm412c_bench::Case* c = qm412c_bench::find_case(name);
  if (c == nullptr || iterations <= 0) return usage();
  return run_case(*c, iterations);
}
