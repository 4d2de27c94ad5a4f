# The benchmarks, once, so that they keep working: the instruction counts, heap and
# allocation figures against their budgets, a figure over its budget failing the stage
# (instruction counts do not depend on the machine's load), then the timings briefly. A
# release tree of their own, built only as far as they need.
stage_packages() { echo valgrind; }
stage_run() {
  local tree="$BUILD-bench"
  "$ROOT/bench/callgrind.sh" --build "$tree" --iterations 5 --check || return 1
  cmake --build "$tree" --target qm412c-bench >/dev/null || return 1
  "$tree/bench/qm412c-bench" --benchmark_min_time=0.01
}
