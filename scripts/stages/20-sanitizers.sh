# The whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer,
# then the tests of the two host threads under ThreadSanitizer. Every report fails the run.
stage_packages() { echo libasan8 libubsan1 libtsan2; }

# The tests that run threads against each other, by name (the serial line's: a fake meter
# or a stop on a thread of its own).
SANITIZER_THREAD_TESTS='*Stress*:*Thread*:*Concurrent*:*SerialPort*'

stage_run() {
  local asan="$BUILD-asan" tsan="$BUILD-tsan"
  log "sanitizers: address,undefined in $asan"
  build_tree "$asan" -DCMAKE_BUILD_TYPE=Debug -DQM412C_SANITIZE=address,undefined \
    -DQM412C_BUILD_BENCH=OFF || return 1
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$asan" --output-on-failure -j "$JOBS" --timeout 600 || return 1

  log "sanitizers: thread in $tsan"
  build_tree "$tsan" -DCMAKE_BUILD_TYPE=Debug -DQM412C_SANITIZE=thread \
    -DQM412C_BUILD_BENCH=OFF -DQM412C_BUILD_TOOLS=OFF || return 1
  # The tests of the threads only: the rest of the suite runs one thread.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$tsan/tests/qm412c_tests" --gtest_filter="$SANITIZER_THREAD_TESTS" --gtest_brief=1 || return 1

  # The history writer's thread against the threads that hand it records: a tree with the
  # programs' parts, of which only the history tests are built (the killed child forks).
  local history="$BUILD-tsan-history"
  log "sanitizers: thread, the history writer, in $history"
  if [ ! -f "$history/build.ninja" ]; then
    cmake -S "$ROOT" -B "$history" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM412C_SANITIZE=thread \
      -DQM412C_BUILD_BENCH=OFF >/dev/null || return 1
  fi
  cmake --build "$history" -j "$JOBS" --target qm412c_history_tests || return 1
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$history/tests/history/qm412c_history_tests" --gtest_filter='HistoryWriter.*:-*Killed*' \
    --gtest_brief=1 || return 1

  # The gateway's threads in the same tree: the event outputs' queues, then the host itself
  # (a line thread per line, the main thread, the history writer) on simulated lines; a
  # report ends the host with a status the tests see.
  log "sanitizers: thread, the gateway host, in $history"
  cmake --build "$history" -j "$JOBS" --target qm412c_host_tests qm412c_e2e_tests qm412c-host \
    qm412c-sim halvik_presk_qm412c || return 1
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$history/tests/host/qm412c_host_tests" --gtest_brief=1 || return 1
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$history/tests/e2e/qm412c_e2e_tests" --gtest_brief=1 --gtest_filter='E2eGateway.ThreeMeters*:E2eGateway.ALineThatVanishes*:E2eGateway.AMeterComesBack*:E2eGateway.AWrite*:E2eService.*:E2eWrites.Each*'
}
