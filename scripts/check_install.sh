#!/usr/bin/env bash
# Installs the built library into a temporary prefix and uses it from there as
# another project would: the examples through the CMake package (with and
# without pkg-config on the machine), a clear failure when JsonCpp cannot be
# found, the examples again with nothing but pkg-config and a C or C++
# compiler, and the installed host with its man page and completion.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/consumer_common.sh
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name vexcmpt.pc)
[ -n "$pc" ] || fail "no vexcmpt.pc installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")

echo "-- find_package(VexCmpt)"
build_examples "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix"
run_examples "$work/cmake"

echo "-- find_package(VexCmpt) without pkg-config"
build_examples "$work/cmake-nopc" -DCMAKE_PREFIX_PATH="$prefix" -DPKG_CONFIG_EXECUTABLE=/bin/false
run_examples "$work/cmake-nopc"

echo "-- find_package(VexCmpt) with JsonCpp through pkg-config only"
build_examples "$work/cmake-pconly" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_jsoncpp=ON
run_examples "$work/cmake-pconly"

echo "-- find_package(VexCmpt) without JsonCpp fails there, saying why"
if cmake -S examples -B "$work/cmake-nojson" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DPKG_CONFIG_EXECUTABLE=/bin/false -DCMAKE_DISABLE_FIND_PACKAGE_jsoncpp=ON >"$work/nojson.log" 2>&1; then
  fail "configured without JsonCpp"
fi
grep -q 'VexCmpt needs JsonCpp' "$work/nojson.log" || { cat "$work/nojson.log"; fail "no clear message without JsonCpp"; }
grep -q 'Generating done' "$work/nojson.log" && fail "generated without JsonCpp"

echo "-- pkg-config, C and C++"
[ "$(pkg-config --modversion vexcmpt)" = "$vex_version" ] || fail "pkg-config --modversion is not $vex_version"
pkgconfig_consumers "$work/pc"

if [ -x "$prefix/bin/vexcmpt" ]; then
  echo "-- the installed host"
  # It carries the library's code, so it loads no libvex_cmpt.so and runs
  # from any prefix without a run path or LD_LIBRARY_PATH.
  if readelf -d "$prefix/bin/vexcmpt" | grep -c 'NEEDED.*libvex_cmpt' >/dev/null; then
    fail "vexcmpt loads libvex_cmpt.so"
  fi
  env -u LD_LIBRARY_PATH "$prefix/bin/vexcmpt" digitmap check '[2-9]xxxxxxx|911' >/dev/null || fail "vexcmpt did not run"
  man=$prefix/share/man/man1/vexcmpt.1.gz
  completion=$prefix/share/bash-completion/completions/vexcmpt
  [ -f "$man" ] || fail "no man page"
  MANPAGER=cat MANWIDTH=80 man -l "$man" 2>/dev/null | grep -c '^COMMANDS' >/dev/null || fail "the man page does not read"
  [ -f "$completion" ] || fail "no bash completion"
  for schema in cert-result detect-result detect-server-event digitmap-result usage-result; do
    [ -f "$prefix/share/vexcmpt/$schema.schema.json" ] || fail "no $schema.schema.json in share/vexcmpt"
  done
  words=$(bash -c 'source "$1"; COMP_WORDS=(vexcmpt ""); COMP_CWORD=1; _vexcmpt; echo "${COMPREPLY[*]}"' _ "$completion")
  grep -qw digitmap <<<"$words" || fail "the completion offers '$words' for the command"
fi
echo "install check: examples built and ran against $prefix"
