# The whole suite on the native build.
stage_packages() { :; }
stage_run() {
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300
}
