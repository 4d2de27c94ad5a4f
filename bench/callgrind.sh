#!/usr/bin/env bash
# Instructions per operation of the device's hot paths, counted by callgrind (deterministic,
# unlike times on a shared machine), the heap one device holds after 100 rounds in mode 5
# and the allocations of a steady-state round in modes 1, 3 and 5, in a table against
# their budgets.
#   bench/callgrind.sh [--build DIR] [--iterations N] [--check]
# DIR (default build-bench, or QM412C_BENCH_BUILD_DIR) is configured as a Release tree
# when it is not configured yet. --check: exit 1 when a figure is over its budget.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QM412C_BENCH_BUILD_DIR:-$ROOT/build-bench}"
ITERATIONS=20
CHECK=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --iterations) ITERATIONS="$2"; shift 2 ;;
    --check) CHECK=1; shift ;;
    *) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

# Budgets: instructions per operation (x86-64 release build), bytes, allocations. The
# figure after each is what GCC 12, JsonCpp 1.9.5 and glibc 2.36 give; the difference is
# the room left for a library update that costs more.
declare -A BUDGET=(
  [round_mode3]=20000       # 7,048: 65 % spare
  [round_mode1]=60000       # 58,567: 2 % spare, mostly JsonCpp's iterator and value calls
  [round_mode5]=400000      # 312,370: 22 % spare
  [genjson]=30000           # 17,387: 42 % spare
  [export_new]=100000       # 56,453: 44 % spare
  [export_again]=20000      # 16,331: 18 % spare
  [gateway_round_event]=60000  # 53,522: 11 % spare, most of it the 98 numbers' texts
  [metrics_scrape]=4000000   # 2,383,133: 40 % spare, mostly copying the 6,272 value samples
  [heap_bytes]=98304        # 95,376 B: 3 % spare; the four limit tables are 62 KiB of it
  [round_allocations_mode1]=0
  [round_allocations_mode3]=0
  [round_allocations_mode5]=0
)

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "valgrind is missing; run as root: apt-get update && apt-get install -y valgrind" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM412C_BUILD_BENCH=ON \
    >/dev/null
fi
cmake --build "$BUILD" --target qm412c-opcount >/dev/null 2>&1 ||
  cmake --build "$BUILD" --target qm412c-opcount
OPCOUNT="$BUILD/bench/qm412c-opcount"
PROGRAMS=("$OPCOUNT")
# The gateway's outputs, in a tree that builds the host.
if cmake --build "$BUILD" --target help 2>/dev/null | grep -q '^[^ ]*qm412c-gateway-opcount'; then
  cmake --build "$BUILD" --target qm412c-gateway-opcount >/dev/null
  PROGRAMS+=("$BUILD/bench/qm412c-gateway-opcount")
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

over=0
rule() { echo '|------------------------------------|-------------:|-----------:|--------|'; }
# row NAME WHAT VALUE: one line of the table, judged against NAME's budget if it has one.
row() {
  local budget="${BUDGET[$1]:-}" verdict=""
  if [ -n "$budget" ]; then
    if awk -v v="$3" -v b="$budget" 'BEGIN { exit !(v <= b) }'; then
      verdict="within"
    else
      verdict="OVER"
      over=1
    fi
  fi
  printf '| %-34s | %12s | %10s | %-6s |\n' "$2" "$3" "${budget:--}" "$verdict"
}

printf '| %-34s | %12s | %10s | %-6s |\n' "operation" "instructions" "budget" ""
rule
for program in "${PROGRAMS[@]}"; do
  while IFS=$'\t' read -r name what; do
    out="$WORK/$name.out"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out" \
      "$program" --case "$name" --iterations "$ITERATIONS" >/dev/null 2>"$WORK/$name.log" || {
      cat "$WORK/$name.log" >&2
      exit 1
    }
    total="$(sed -n 's/^summary: *//p' "$out")"
    row "$name" "$what" "$((total / ITERATIONS))"
  done < <("$program" --list)
done

"$OPCOUNT" --heap >"$WORK/heap.txt"
value() { sed -n "s/^$1 //p" "$WORK/heap.txt"; }
echo
printf '| %-34s | %12s | %10s | %-6s |\n' "memory" "figure" "budget" ""
rule
row heap_bytes "heap of one device, bytes" "$(value heap_bytes)"
row heap_blocks "heap of one device, blocks" "$(value heap_blocks)"
for mode in 1 3 5; do
  row "round_allocations_mode$mode" "allocations, steady mode-$mode round" \
    "$(value "round_allocations_mode$mode")"
done

[ "$CHECK" -eq 0 ] || [ "$over" -eq 0 ]
