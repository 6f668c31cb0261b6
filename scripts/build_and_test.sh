#!/usr/bin/env bash
# Sets the machine up, builds the library, the host, the tests and the
# benchmarks, and runs every test: the plain build, the library used from
# consumer projects, the adapter's plain POSIX port (without its Linux
# files), the library as Debian packages, the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency suites under
# ThreadSanitizer, every fuzz target for a few seconds, the README's build
# block as written in a fresh clone with its consumers, and the i686 Windows
# DLL with its whole suite under Wine and its SDK zip.
# --quick runs the plain build's tests only (for the edit-compile loop).
set -euo pipefail
cd "$(dirname "$0")/.."

full=1
if [ "${1:-}" = "--quick" ]; then full=0; fi
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }

# Warnings are errors here, in every build of the project's own code; a
# user's build leaves VEX_WERROR off.
configure() {  # configure DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DVEX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}
build() {  # build DIR [cmake options...]
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

# The detection's real-time tests measure loss and delay on this machine's
# own loopback: a test that fails is run once more (and counts as failed only
# if it fails again), so a scheduler stall of the machine is not read as a
# fault; a real fault fails both times.
rerun=(--repeat until-pass:2)

step "release build and tests"
# Explicit options, so a folder configured differently before (the demo
# builds the host in the same folder) still builds every test and benchmark.
# The same build makes the Debian packages: installed under /usr, with the
# static library beside the shared one.
build build -DVEX_BUILD_TESTS=ON -DVEX_BUILD_BENCH=ON -DVEX_BUILD_TOOLS=ON -DVEX_METRICS=ON -DVEX_SANITIZE= \
  -DVEX_BUILD_FUZZ=OFF -DVEX_BUILD_STATIC=ON -DCMAKE_INSTALL_PREFIX=/usr
ctest --test-dir build --no-tests=error --output-on-failure -j "$jobs" --timeout 300 "${rerun[@]}"

step "install and build the examples against the installed package"
bash scripts/check_install.sh build

step "no test seam in the installed library and host"
bash scripts/check_no_test_seams.sh build

step "static and add_subdirectory() consumers"
bash scripts/check_consumers.sh "$jobs"

if [ "$full" -eq 1 ]; then
  step "the adapter's plain POSIX port: the library without src/platform/linux/, and the platform tests"
  # Linux's calls are refused in this build (cmake/plain_posix_guard.h), so
  # posix/ and the shared top stay buildable on any POSIX system.
  configure build-plain -DVEX_PORT_PLAIN_POSIX=ON -DVEX_BUILD_TESTS=ON -DVEX_BUILD_BENCH=OFF \
    -DVEX_BUILD_TOOLS=OFF -DVEX_BUILD_FUZZ=OFF -DVEX_SANITIZE=
  cmake --build build-plain -j "$jobs" --target vex_cmpt platform_tests
  ctest --test-dir build-plain/tests/platform --no-tests=error --output-on-failure -j "$jobs" --timeout 300

  step "Debian packages: contents, install, use, purge"
  bash scripts/check_deb.sh build

  step "the README's build block in a fresh clone, in Release, and its consumers"
  bash scripts/check_readme_build.sh "$jobs"

  step "AddressSanitizer + UndefinedBehaviorSanitizer"
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DVEX_SANITIZE=address,undefined -DVEX_BUILD_BENCH=OFF -DVEX_METRICS=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --no-tests=error --output-on-failure -j "$jobs" --timeout 600 "${rerun[@]}"

  step "ThreadSanitizer (concurrency suites)"
  build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_SANITIZE=thread -DVEX_BUILD_BENCH=OFF \
    -DVEX_BUILD_TOOLS=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --no-tests=error --output-on-failure -j "$jobs" --timeout 600 -R 'ConcurrencyTest' "${rerun[@]}"

  step "fuzz targets"
  CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_BUILD_FUZZ=ON \
    -DVEX_BUILD_TESTS=OFF -DVEX_BUILD_BENCH=OFF -DVEX_BUILD_TOOLS=OFF
  seconds=${VEX_FUZZ_SECONDS:-20}
  for target in build-fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/$name" ] && seeds=("fuzz/$name")
    echo "-- $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1 || { tail -50 "build-fuzz/$name.log"; exit 1; }
  done
  echo "fuzz targets: no crash, no leak"

  step "Windows: the i686 DLL and its whole suite under Wine, and its SDK zip"
  # x86_64 too with `bash scripts/build_windows.sh all`; the script installs
  # its own packages (MinGW-w64, Wine) and caches its dependency sysroot.
  bash scripts/build_windows.sh i686
fi
step "all passed"
