#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds and runs the
# examples against it, through the CMake package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S examples -B "$prefix/examples-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/examples-build"
"$prefix/examples-build/dialplan_and_cert"
"$prefix/examples-build/json_host"
# The C example again, with nothing but pkg-config and a C compiler.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -std=c99 -Wall -Wextra -Werror -o "$prefix/c_example" \
  examples/dialplan_and_cert.c $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vexcmpt) \
  -Wl,-rpath,"$prefix/lib"
"$prefix/c_example" >/dev/null
echo "install check: examples built and ran against $prefix"
