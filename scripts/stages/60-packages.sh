# The Debian packages, as an integrator gets them: built with CPack from release trees
# (the armhf ones from the cross build), checked for architecture, contents, run paths
# and dependencies, then unpacked into a scratch root, where the unpacked bench host loads
# the unpacked plug-in and polls the simulator: natively for amd64, under qemu-arm for
# armhf.
# Run by ./dev as a stage (stage_packages, stage_run); the checks run in a bash of their
# own so that the first failing command ends them.

PKG_RUNTIME=halvik-presk-qm412c
PKG_TOOLS=halvik-presk-qm412c-tools
PKG_TOOL_NAMES=(qm412c-host qm412c-sim)
PKG_ARM_TOOLCHAIN=cmake/arm-linux-gnueabihf.cmake
# What the armhf tree needs beyond the native build: the cross compiler and the armhf
# development libraries (multiarch), whose run-time libraries also tell the armhf
# packages' dependencies.
PKG_ARM_PACKAGES=(g++-arm-linux-gnueabihf qemu-user libjsoncpp-dev:armhf libboost-dev:armhf
  libmodbus-dev:armhf libsqlite3-dev:armhf libmosquitto-dev:armhf libsystemd-dev:armhf)

# Libraries every C++ binary names, covered by the base dependencies.
PKG_BASE_LIBS=(libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 ld-linux-armhf.so.3
  ld-linux-x86-64.so.2)

PKG_UNIT=usr/lib/systemd/system/qm412c-gateway.service

# Packages the tools depend on for files they serve rather than libraries they link: the
# commissioning page's plotting library, the one file of it the host reads.
PKG_TOOLS_FILE_DEPENDS=(libjs-chart.js)
PKG_CHART_FILE=/usr/share/javascript/chart.js/chart.min.js

stage_packages() { echo binutils systemd libjs-chart.js; }
stage_run() { bash "$ROOT/scripts/stages/60-packages.sh" run; }

pkg_fail() {
  echo "packages: $*" >&2
  exit 1
}

# pkg_build TREE [CMAKE ARGS...]: a release tree installing under /usr, and its packages.
pkg_build() {
  local tree="$1"
  shift
  mkdir -p "$tree"
  build_tree "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQM412C_BUILD_TESTS=OFF -DQM412C_BUILD_BENCH=OFF "$@" >"$tree/stage-build.log" 2>&1 || {
    cat "$tree/stage-build.log" >&2
    pkg_fail "build of $tree failed"
  }
  rm -f "$tree"/*.deb
  (cd "$tree" && cpack -G DEB) >"$tree/stage-cpack.log" 2>&1 || {
    cat "$tree/stage-cpack.log" >&2
    pkg_fail "cpack in $tree failed"
  }
}

# pkg_deb TREE NAME ARCH: the one package file of that name and architecture.
pkg_deb() {
  local debs=("$1/$2_"*"_$3.deb")
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || pkg_fail "no single $2 package for $3 in $1"
  echo "${debs[0]}"
}

# pkg_expect_files NAME TRIPLET: the files the package must hold, nothing else.
pkg_expect_files() {
  case "$1" in
    "$PKG_RUNTIME")
      printf '%s\n' "./usr/lib/$2/libsmd_host.so" "./usr/lib/$2/libsmd_host.so.1" \
        "./usr/lib/$2/libsmd_host.so.1.0.0" "./usr/lib/$2/smd/plugins/halvik_presk_qm412c.so" \
        "./usr/share/doc/$PKG_RUNTIME/README.md"
      (cd "$ROOT/share" && find . -type f | sed 's|^\./|./usr/share/halvik_presk_qm412c/|')
      ;;
    "$PKG_TOOLS")
      local t
      for t in "${PKG_TOOL_NAMES[@]}"; do printf '%s\n' "./usr/bin/$t"; done
      printf '%s\n' "./$PKG_UNIT"
      ;;
  esac | sort
}

# pkg_check_deb DEB NAME ARCH TRIPLET: control fields and the exact file list.
pkg_check_deb() {
  local deb="$1" name="$2" arch="$3" triplet="$4"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || pkg_fail "$deb: wrong Package field"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
    pkg_fail "$deb: Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
  dpkg-deb -I "$deb" >/dev/null || pkg_fail "$deb: unreadable control archive"
  local got want
  got="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
  want="$(pkg_expect_files "$name" "$triplet")"
  [ "$got" = "$want" ] || {
    diff <(echo "$want") <(echo "$got") >&2 || true
    pkg_fail "$deb: contents differ from the expected list (< expected, > packaged)"
  }
}

# pkg_provider SONAME TRIPLET: the installed package that ships that library.
pkg_provider() {
  { dpkg -S "/lib/$2/$1" "/usr/lib/$2/$1" 2>/dev/null || true; } | head -n 1 | cut -d: -f1
}

# pkg_check_elves ROOT DEB TRIPLET MACHINE: every binary of the package unpacked under ROOT
# is for MACHINE, reaches the host library through its run path, and every library it
# names is either shipped or provided by a declared dependency; no library dependency is
# declared that no binary needs.
pkg_check_elves() {
  local root="$1" deb="$2" triplet="$3" machine="$4"
  local depends libs_needed="" f so provider runpath dir glibc bound
  depends="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g')"
  while read -r f; do
    [ "$(head -c 4 "$root/$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    readelf -h "$root/$f" | grep -q "Machine: *$machine" || pkg_fail "$f is not built for $machine"
    for so in $(readelf -d "$root/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      if [ "$so" = libsmd_host.so.1 ]; then
        runpath="$(readelf -d "$root/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
        case "$runpath" in '$ORIGIN'*) ;; *) pkg_fail "$f: run path '$runpath' is not relative" ;; esac
        # An empty element is the current directory to the loader.
        case ":$runpath:" in *::*) pkg_fail "$f: run path '$runpath' has an empty element" ;; esac
        # Both packages are unpacked in the same root: the run path must lead there.
        dir="$(dirname "$root/$f")/${runpath#\$ORIGIN}"
        [ -e "$dir/$so" ] || pkg_fail "$f: run path '$runpath' does not lead to $so"
        continue
      fi
      libs_needed+=" $so"
      printf '%s\n' "${PKG_BASE_LIBS[@]}" | grep -qx "$so" && continue
      provider="$(pkg_provider "$so" "$triplet")"
      [ -n "$provider" ] || pkg_fail "$f needs $so, which no installed $triplet package ships"
      echo "$depends" | grep -qx "$provider" ||
        pkg_fail "$f needs $so from $provider, which $(basename "$deb") does not depend on"
    done
    glibc="$(readelf -V "$root/$f" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)"
    bound="$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')"
    [ -z "$glibc" ] || [ "$(printf '%s\n' "$glibc" "$bound" | sort -V | tail -n 1)" = "$bound" ] ||
      pkg_fail "$f needs glibc $glibc, but the package asks for libc6 >= $bound"
  done < <(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}')
  if [ "$(dpkg-deb -f "$deb" Package)" = "$PKG_TOOLS" ]; then
    for provider in "${PKG_TOOLS_FILE_DEPENDS[@]}"; do
      echo "$depends" | grep -qx "$provider" ||
        pkg_fail "$(basename "$deb") does not depend on $provider, whose files the page serves"
    done
    dpkg -L libjs-chart.js | grep -qx "$PKG_CHART_FILE" ||
      pkg_fail "libjs-chart.js does not ship $PKG_CHART_FILE, which the page serves"
  fi
  local file_depends
  file_depends="$(IFS='|'; echo "${PKG_TOOLS_FILE_DEPENDS[*]}")"
  for provider in $(echo "$depends" | grep -vxE "libc6|libgcc-s1|libstdc\+\+6|$PKG_RUNTIME|$file_depends"); do
    for so in $libs_needed; do
      [ "$(pkg_provider "$so" "$triplet")" = "$provider" ] && continue 2
    done
    pkg_fail "$(basename "$deb") depends on $provider, which none of its binaries needs"
  done
}

# pkg_check_tree TREE ARCH TRIPLET MACHINE: both packages of one tree, checked and
# unpacked into the fresh scratch root TREE/scratch-root.
pkg_check_tree() {
  local tree="$1" arch="$2" triplet="$3" machine="$4" root name deb
  root="$tree/scratch-root"
  rm -rf "$root"
  mkdir -p "$root"
  for name in "$PKG_RUNTIME" "$PKG_TOOLS"; do
    deb="$(pkg_deb "$tree" "$name" "$arch")"
    pkg_check_deb "$deb" "$name" "$arch" "$triplet"
    dpkg -x "$deb" "$root"
  done
  for name in "$PKG_RUNTIME" "$PKG_TOOLS"; do
    pkg_check_elves "$root" "$(pkg_deb "$tree" "$name" "$arch")" "$triplet" "$machine"
  done
  log "packages: $arch: $(cd "$tree" && ls ./*_"$arch".deb | tr '\n' ' ')checked"
}

# pkg_poll_from_root ROOT TRIPLET [SIMULATOR RUNNER...]: the bench host of the scratch
# root, left to its default plug-in, loads the plug-in of the scratch root (and that
# root's host library) with the packaged mode-1 settings and rule file, and polls a
# simulated meter for two rounds: the scratch root's own simulator, which the bench host
# starts, or SIMULATOR started here when the bench host runs under RUNNER (an emulator,
# which cannot start a program of the build machine itself).
pkg_poll_from_root() {
  local root="$1" triplet="$2" simulator="${3:-}"
  shift 2
  [ $# -eq 0 ] || shift
  local samples="$root/usr/share/halvik_presk_qm412c" work out pty status=0 line=(--simulate)
  work="$(mktemp -d)"
  cp -r "$samples/ini" "$work/"
  if [ -n "$simulator" ]; then
    # It prints the pseudo-terminal it serves on, alone on its first line.
    coproc PKG_SIM { exec "$simulator" 2>/dev/null; }
    read -r -t 10 pty <&"${PKG_SIM[0]}" || {
      kill "$PKG_SIM_PID" 2>/dev/null || true
      pkg_fail "$simulator printed no line"
    }
    line=(--port "$pty")
  fi
  # The loader names every object it initialises, with the path it took it from.
  out="$(cd "$work" && env -u LD_LIBRARY_PATH LD_DEBUG=libs timeout 120 "$@" \
    "$root/usr/bin/qm412c-host" --settings "$samples/settings-mode1.json" "${line[@]}" \
    --rounds 2 2>&1)" || status=$?
  [ -z "$simulator" ] || { kill "$PKG_SIM_PID" 2>/dev/null || true; }
  rm -rf "$work"
  [ "$status" -eq 0 ] || {
    echo "$out" >&2
    pkg_fail "the bench host from $root could not poll (exit $status)"
  }
  local so
  for so in "smd/plugins/halvik_presk_qm412c.so" "libsmd_host.so.1"; do
    echo "$out" | grep -qE "calling init: $root/.*/lib/$triplet/$so\$" || {
      echo "$out" | grep -E 'calling init:.*(halvik_presk|smd_host)' >&2
      pkg_fail "the bench host from $root did not load $so from there"
    }
  done
  echo "$out" | grep -qx 'parse ini/yaml filename:./ini/halvik_presk_qm412c.ini' || {
    echo "$out" >&2
    pkg_fail "the plug-in from $root did not take the packaged rule file"
  }
  [ "$(echo "$out" | grep -c '^rvSize is ')" -eq 2 ] || {
    echo "$out" >&2
    pkg_fail "the plug-in from $root did not complete 2 rounds"
  }
}

# pkg_verify_unit ROOT: systemd-analyze verify on the unpacked service unit, its ExecStart
# pointed at the unpacked host (the installed path does not exist here); a warning fails
# too, since verify reports a bad setting without failing.
pkg_verify_unit() {
  local root="$1" dir out
  [ -f "$root/$PKG_UNIT" ] || pkg_fail "no $PKG_UNIT in $root"
  dir="$(mktemp -d)"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/$PKG_UNIT" >"$dir/qm412c-gateway.service"
  out="$(systemd-analyze verify "$dir/qm412c-gateway.service" 2>&1)" || {
    rm -rf "$dir"
    echo "$out" >&2
    pkg_fail "systemd-analyze verify refused $PKG_UNIT"
  }
  rm -rf "$dir"
  [ -z "$out" ] || {
    echo "$out" >&2
    pkg_fail "systemd-analyze verify warned about $PKG_UNIT"
  }
}

pkg_main() {
  local tree="$BUILD-packages" arm_tree="$BUILD-packages-armhf" root
  log "packages: amd64 release tree $tree"
  pkg_build "$tree"
  pkg_check_tree "$tree" amd64 x86_64-linux-gnu "Advanced Micro Devices X86-64"
  root="$tree/scratch-root"
  pkg_poll_from_root "$root" x86_64-linux-gnu
  log "packages: amd64 plug-in loaded from the scratch root, 2 rounds polled"
  pkg_verify_unit "$root"
  log "packages: $PKG_UNIT verified"

  pkg_ensure_armhf
  log "packages: armhf release tree $arm_tree"
  # A cross build gets no multiarch library directory of its own accord.
  pkg_build "$arm_tree" -DCMAKE_TOOLCHAIN_FILE="$ROOT/$PKG_ARM_TOOLCHAIN" \
    -DCMAKE_INSTALL_LIBDIR=lib/arm-linux-gnueabihf
  pkg_check_tree "$arm_tree" armhf arm-linux-gnueabihf ARM
  readelf -h "$arm_tree/scratch-root/usr/lib/arm-linux-gnueabihf/smd/plugins/halvik_presk_qm412c.so" |
    grep -q 'hard-float' || pkg_fail "the armhf plug-in is not built for the hard-float ABI"
  # Under emulation, with the armhf C library of the multiarch install (-L /): the cross
  # compiler's own copy does not match the armhf libraries the packages depend on.
  pkg_poll_from_root "$arm_tree/scratch-root" arm-linux-gnueabihf \
    "$root/usr/bin/qm412c-sim" qemu-arm -L /
  log "packages: armhf plug-in loaded from the scratch root under qemu-arm, 2 rounds polled"
}

# The armhf development libraries come from Debian's armhf archive (multiarch).
pkg_ensure_armhf() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    [ "$(id -u)" -eq 0 ] || pkg_fail "run as root: dpkg --add-architecture armhf && apt-get update"
    dpkg --add-architecture armhf
    apt-get update -qq
    export QM412C_APT_UPDATED=1
  fi
  ensure_packages "${PKG_ARM_PACKAGES[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = run ]; then
  set -euo pipefail
  pkg_main
fi
