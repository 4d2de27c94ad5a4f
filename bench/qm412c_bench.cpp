// Timings of the device's hot paths, one benchmark per measured operation.
#include <benchmark/benchmark.h>

#include "bench_rig.h"

namespace {

// The library may call this several times while it settles the iteration count; each call gets a
// new rig. `quiet` is declared first, so it also covers the rig's destruction.
void run_case(benchmark::State& state, const qm412c_bench::Case* c) {
  qm412c_bench::QuietStdout quiet;
  qm412c_bench::Rig rig(c->mode);
  if (c->setup != nullptr) c->setup(rig);
  for (auto _ : state) {
    if (c->prepare != nullptr) {
      state.PauseTiming();
      c->prepare(rig);
      state.ResumeTiming();
    }
    c->op(rig);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t i = 0; i < qm412c_bench::kCaseCount; ++i) {
    const qm412c_bench::Case* c = &qm412c_bench::kCases[i];
    // The pointer is used only later, during the run, which the static table outlives.
    benchmark::RegisterBenchmark(c->name, run_case, c);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
