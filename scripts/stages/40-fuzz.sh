# libFuzzer on the three ways outside input reaches the device: frames from the line,
# control commands from the host, settings and rule files; and the 801 text against the
# JSON library's own writer for snapshots of every kind. Each target starts from its
# seeds in fuzz/corpus/<target>/ (and the tokens of fuzz/dict/<target>.dict, if any) and
# runs for a bounded time; the targets run side by side.
# An input that breaks a target is left as an artifact: copy it into fuzz/corpus/<target>/,
# where the ordinary suite replays it from then on, and fix what it found.
stage_packages() { echo clang libclang-rt-dev; }

FUZZ_TARGETS=(frames io_control settings snapshot_text)
FUZZ_SECONDS="${QM412C_FUZZ_SECONDS:-30}"

stage_run() {
  local tree="$BUILD-fuzz" work="$BUILD-fuzz/runs" t failed=0 wait_all=0
  log "fuzz: clang tree $tree, ${FUZZ_SECONDS} s a target"
  if [ ! -f "$tree/build.ninja" ]; then
    cmake -S "$ROOT" -B "$tree" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM412C_SANITIZE=address,undefined,fuzzer-no-link \
      -DQM412C_BUILD_FUZZ=ON -DQM412C_BUILD_TESTS=OFF -DQM412C_BUILD_TOOLS=OFF \
      -DQM412C_BUILD_BENCH=OFF >/dev/null || return 1
  fi
  # The fuzz programs only: the plug-in itself does not link against a sanitizer runtime.
  cmake --build "$tree" -j "$JOBS" --target "${FUZZ_TARGETS[@]/#/qm412c_fuzz_}" || return 1

  rm -rf "$work"
  for t in "${FUZZ_TARGETS[@]}"; do
    mkdir -p "$work/$t/corpus"
    local dict=()
    [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")
    # Standard output closed: the device's diagnostic lines would drown the report.
    (cd "$work/$t" && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$tree/fuzz/qm412c_fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/$t/" "${dict[@]}" \
      corpus "$ROOT/fuzz/corpus/$t" >"$work/$t.log" 2>&1) &
  done

  for t in "${FUZZ_TARGETS[@]}"; do wait -n || wait_all=1; done
  for t in "${FUZZ_TARGETS[@]}"; do
    local runs artifacts
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")"
    artifacts="$(find "$work/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
      -o -name 'timeout-*' -o -name 'oom-*' \) | sort)"
    if [ -n "$artifacts" ] || ! grep -q '^Done [0-9]* runs' "$work/$t.log"; then
      tail -n 60 "$work/$t.log" >&2
      echo "fuzz: $t broke; keep the input as a regression case:" >&2
      for a in $artifacts; do echo "  cp $a $ROOT/fuzz/corpus/$t/" >&2; done
      failed=1
    else
      log "fuzz: $t ran ${runs:-?} inputs, corpus $(find "$work/$t/corpus" -type f | wc -l) new"
    fi
  done
  [ "$failed" -eq 0 ] && [ "$wait_all" -eq 0 ]
}
