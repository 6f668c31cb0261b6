#!/usr/bin/env bash
# Builds the Debian packages from a build folder configured with
# -DCMAKE_INSTALL_PREFIX=/usr -DVEX_BUILD_STATIC=ON, checks what each holds
# and depends on, then, as root and only when none of their files is on the
# machine already, installs them with dpkg -i, builds and runs the examples
# against the system install (pkg-config, find_package, the static library),
# and purges them again, leaving the machine as it found it.
#   check_deb.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/consumer_common.sh
build=${1:-build}
major=${vex_version%%.*}
runtime=libvex-cmpt$major
dev=libvex-cmpt-dev
tools=vexcmpt
packages=("$runtime" "$dev" "$tools")

grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" || fail "$build is not configured with -DCMAKE_INSTALL_PREFIX=/usr"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb() { echo "$build/packages/${1}_${vex_version}_$arch.deb"; }
files_of() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$'; }

# expect_files PACKAGE PATTERN...: every file matches a pattern, every
# pattern matches a file.
expect_files() {
  local pkg=$1 f p hit
  shift
  local files
  files=$(files_of "$pkg")
  for f in $files; do
    hit=0
    for p in "$@"; do
      # shellcheck disable=SC2053 # the pattern is meant to match
      [[ $f == $p ]] && hit=1 && break
    done
    [ $hit -eq 1 ] || fail "$pkg holds $f, which it should not"
  done
  for p in "$@"; do
    hit=0
    for f in $files; do
      # shellcheck disable=SC2053
      [[ $f == $p ]] && hit=1 && break
    done
    [ $hit -eq 1 ] || fail "$pkg lacks $p"
  done
}

# expect_depends PACKAGE PACKAGE-IT-MUST-DEPEND-ON...
expect_depends() {
  local pkg=$1 depends d
  shift
  depends=$(dpkg-deb -f "$(deb "$pkg")" Depends)
  for d in "$@"; do
    grep -qE "(^|, )$d( |,|$)" <<<"$depends" || fail "$pkg does not depend on $d: $depends"
  done
}

echo "-- package contents"
lib='usr/lib/*'
headers=()
for h in include/vex/*.h; do headers+=("usr/include/$(basename "$(dirname "$h")")/$(basename "$h")"); done
expect_files "$runtime" "$lib/libvex_cmpt.so.$major" "$lib/libvex_cmpt.so.$vex_version" \
  "usr/share/doc/$runtime/copyright"
expect_files "$dev" "${headers[@]}" usr/include/vex/vex_version.h "$lib/libvex_cmpt.so" "$lib/libvex_cmpt.a" \
  "$lib/pkgconfig/vexcmpt.pc" "$lib/cmake/VexCmpt/VexCmptConfig.cmake" \
  "$lib/cmake/VexCmpt/VexCmptConfigVersion.cmake" "$lib/cmake/VexCmpt/VexCmptTargets.cmake" \
  "$lib/cmake/VexCmpt/VexCmptTargets-*.cmake" "$lib/cmake/VexCmpt/VexJsonCpp.cmake" \
  "usr/share/doc/$dev/copyright"
expect_files "$tools" usr/bin/vexcmpt usr/share/man/man1/vexcmpt.1.gz \
  usr/share/bash-completion/completions/vexcmpt "usr/share/doc/$tools/copyright" \
  usr/share/vexcmpt/cert-result.schema.json usr/share/vexcmpt/detect-result.schema.json \
  usr/share/vexcmpt/detect-server-event.schema.json usr/share/vexcmpt/digitmap-result.schema.json \
  usr/share/vexcmpt/usage-result.schema.json
# Computed by dpkg-shlibdeps from what the binaries link.
expect_depends "$runtime" libc6 libssl3 'libjsoncpp[0-9]+' 'libstdc\+\+6'
expect_depends "$dev" "$runtime \\(= $vex_version\\)" libjsoncpp-dev libssl-dev
expect_depends "$tools" libc6 libssl3
for p in "${packages[@]}"; do
  grep -q "^License: Apache-2.0$" <(dpkg-deb --fsys-tarfile "$(deb "$p")" | tar -xO "./usr/share/doc/$p/copyright") ||
    fail "$p's copyright file does not name the licence"
done
dpkg-deb -I "$(deb "$runtime")" shlibs | grep -c "^libvex_cmpt $major $runtime" >/dev/null || fail "$runtime has no shlibs file"

echo "-- installing the packages"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing them needs root"
  exit 0
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -cv 'not-installed' >/dev/null; then
    echo "skipped: $p is on this machine already"
    exit 0
  fi
  for f in $(files_of "$p"); do
    if [ -e "/$f" ] || [ -L "/$f" ]; then
      echo "skipped: /$f is on this machine already"
      exit 0
    fi
  done
done

work=$(mktemp -d)
# dpkg takes a lock that a running apt-get may hold: a few bounded retries.
dpkg_retry() {
  local i
  for i in 1 2 3 4 5 6; do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -qi 'lock' "$work/dpkg.log" || break
    sleep 5
  done
  cat "$work/dpkg.log"
  return 1
}
purge() {
  dpkg_retry --purge "${packages[@]}" || echo "WARNING: dpkg --purge ${packages[*]} failed" >&2
  rm -rf "$work"
}
trap purge EXIT
dpkg_retry -i "$(deb "$runtime")" "$(deb "$dev")" "$(deb "$tools")" || fail "dpkg -i"
ldconfig -p | grep -c "libvex_cmpt.so.$major " >/dev/null || fail "the runtime package did not run ldconfig"

echo "-- the system install through pkg-config"
(unset PKG_CONFIG_PATH; pkgconfig_consumers "$work/pc")
echo "-- the system install through find_package(VexCmpt)"
build_examples "$work/cmake"
run_examples "$work/cmake"
build_examples "$work/cmake-static" -DVEXCMPT_TARGET=VexCmpt::vex_cmpt_static
run_examples "$work/cmake-static"
assert_static "$work/cmake-static/dialplan_and_cert" "$work/cmake-static/json_host"
/usr/bin/vexcmpt digitmap check '[2-9]xxxxxxx|911' >/dev/null || fail "the installed vexcmpt did not run"
[ "$(man -w vexcmpt 2>/dev/null)" = /usr/share/man/man1/vexcmpt.1.gz ] || fail "man does not find vexcmpt.1"

echo "-- purging the packages"
trap - EXIT
dpkg_retry --purge "${packages[@]}" || fail "dpkg --purge"
rm -rf "$work"
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -cv 'not-installed' >/dev/null && fail "$p is still known to dpkg"
done
! ldconfig -p | grep -c libvex_cmpt >/dev/null || fail "libvex_cmpt is still in the loader's cache"
[ ! -e /usr/include/vex ] || fail "/usr/include/vex is still there"
echo "Debian packages: built, checked, installed, used and purged"
