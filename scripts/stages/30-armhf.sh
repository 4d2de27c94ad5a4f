# The gateway's target: the library and the whole suite cross-built for 32-bit ARM
# (hard-float) against Debian's armhf development packages, the tests run under qemu-arm.
# No cast in the project's code may raise the alignment a pointer needs: the record's
# packed fields are read byte by byte. The counting benchmark driver is built too, for the
# heap figure of one device on this target.
ARMHF_TOOLCHAIN=cmake/arm-linux-gnueabihf.cmake

# The armhf package names mean nothing to apt until the architecture is added.
stage_prepare() {
  dpkg --print-foreign-architectures | grep -qx armhf && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root: dpkg --add-architecture armhf && apt-get update" >&2
    exit 1
  fi
  log "armhf: adding the architecture"
  dpkg --add-architecture armhf
  apt-get update -qq
  export QM412C_APT_UPDATED=1
}

stage_packages() {
  echo g++-arm-linux-gnueabihf qemu-user libjsoncpp-dev:armhf libboost-dev:armhf \
    libgtest-dev:armhf libgmock-dev:armhf
}

stage_run() {
  local tree="$BUILD-armhf"
  log "armhf: cross build in $tree"
  # The tools stay native: they need libraries this stage does not install.
  build_tree "$tree" -DCMAKE_TOOLCHAIN_FILE="$ROOT/$ARMHF_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-Wcast-align=strict \
    -DQM412C_BUILD_TOOLS=OFF -DQM412C_BUILD_BENCH=ON || return 1
  readelf -h "$tree/plugin/halvik_presk_qm412c.so" | grep -q 'Machine: *ARM' || {
    echo "armhf: the plug-in is not an ARM binary" >&2
    return 1
  }
  ctest --test-dir "$tree" --output-on-failure -j "$JOBS" --timeout 600 || return 1
  # The heap one device holds on the gateway's target, and the allocations of its rounds.
  log "armhf: $(qemu-arm "$tree/bench/qm412c-opcount" --heap | tr '\n' ' ')"
}
