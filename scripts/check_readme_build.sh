#!/usr/bin/env bash
# Runs the README's "Building and installing" block exactly as it stands in
# README.md (read from the file, not a copy) in a fresh clone of the
# committed tree whose build/ is first configured for /usr, as the test
# command leaves it, with DESTDIR set so that its install prefix stays
# untouched; says how long the block took and how large its build folder
# is; then uses what it built as a new user would: the examples
# through the installed CMake package and through pkg-config, the static
# build and the add_subdirectory() consumer (check_consumers.sh of the
# clone), and FetchContent of the clone by its commit.
#   check_readme_build.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc 2>/dev/null || echo 2)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clone=$work/vexcmpt
git clone -q --no-local "$PWD" "$clone"
commit=$(git -C "$clone" rev-parse HEAD)
cd "$clone"
source scripts/consumer_common.sh

# The indented block right after the section's heading.
block=$(python3 - README.md <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
i = lines.index("## Building and installing") + 1
while lines[i].strip() == "":
    i += 1
block = []
while i < len(lines) and lines[i].startswith("    "):
    block.append(lines[i][4:])
    i += 1
print("\n".join(block))
PY
)
[ -n "$block" ] || fail "no command block under 'Building and installing' in README.md"
# The block's own build folder, the word after its first -B.
block_dir=$(sed -n 's/.* -B \([^ ]*\).*/\1/p' <<<"$block" | head -1)
[ -n "$block_dir" ] || fail "the README's build block names no build folder (-B)"
# The clone as the test command leaves it: build/ configured for /usr, where
# the library's folder is Debian's multiarch one.
cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DVEX_BUILD_TESTS=OFF -DVEX_BUILD_BENCH=OFF \
  >"$work/usr.log" 2>&1 || { cat "$work/usr.log"; fail "configuring build/ for /usr"; }
echo "-- the README's build block, in a fresh clone of $commit with build/ configured for /usr:"
sed 's/^/   /' <<<"$block"
dest=$work/destdir
started=$(date +%s)
DESTDIR=$dest CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash -euo pipefail -c "$block" >"$work/block.log" 2>&1 ||
  { tail -50 "$work/block.log"; fail "the README's build block"; }
echo "the block took $(($(date +%s) - started)) s with $jobs jobs; $block_dir/ holds $(du -sm "$block_dir" | cut -f1) MB"
grep -c 'CMAKE_BUILD_TYPE:STRING=Release' "$block_dir/CMakeCache.txt" >/dev/null || fail "the block did not build Release"
! grep -q 'GTest_DIR:PATH=/' "$block_dir/CMakeCache.txt" || fail "the block looked for GoogleTest"
prefix=$(find "$dest" -name vexcmpt.pc -path '*/lib/pkgconfig/*' | sed 's|/lib/pkgconfig/vexcmpt.pc$||')
[ "$prefix" = "$dest/opt/vexcmpt" ] || fail "the block did not install into /opt/vexcmpt: '$prefix'"
[ -f "$prefix/lib/libvex_cmpt.so.$vex_version" ] || fail "no lib/libvex_cmpt.so.$vex_version installed"

echo "-- find_package(VexCmpt) of that install"
build_examples "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix"
run_examples "$work/cmake"
echo "-- pkg-config of that install"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkgconfig_consumers "$work/pc"

echo "-- the clone's static build and add_subdirectory() consumer"
bash scripts/check_consumers.sh "$jobs"

echo "-- FetchContent of the clone by its commit"
build_examples "$work/fetch" -DVEXCMPT_GIT_REPOSITORY="$clone" -DVEXCMPT_GIT_TAG="$commit" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
run_examples "$work/fetch"
echo "README build check: the block as written, in Release, and its consumers passed"
