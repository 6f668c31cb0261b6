# Functions the consumer checks share (check_install.sh, check_consumers.sh,
# check_deb.sh): build and run the examples as another project would, with
# CMake or with nothing but pkg-config and a compiler. Sourced, not run.
#
# A test at the end of a pipeline is `grep -c ... >/dev/null`, never
# `grep -q`: grep -q stops at the first match, the writer then dies of
# SIGPIPE, and under pipefail that fails the whole pipeline at random.

vex_version=$(sed -n 's/^project(vexcmpt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# build_examples BUILD_DIR [cmake options...]: configures and builds examples/.
build_examples() {
  local dir=$1
  shift
  cmake -S examples -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; fail "configuring the examples $*"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "building the examples $*"; }
}

# run_example PROGRAM: runs one example program; the C one must print the
# version of the headers it was built with.
run_example() {
  local out
  out=$("$1") || { echo "$out"; fail "$1 exited with an error"; }
  case $(basename "$1") in
    *dialplan*|c_example*) grep -qx "vexcmpt $vex_version" <<<"$out" || fail "$1 did not print 'vexcmpt $vex_version'" ;;
  esac
}

run_examples() {
  run_example "$1/dialplan_and_cert"
  run_example "$1/json_host"
}

# pkgconfig_consumers OUT_DIR [pkg-config options...]: builds the C example
# with cc and the C++ one with c++ from pkg-config's flags alone (the caller
# sets PKG_CONFIG_PATH), and runs both.
pkgconfig_consumers() {
  local out=$1
  shift
  local flags libdir
  flags=$(pkg-config "$@" --cflags --libs vexcmpt) || fail "pkg-config $* vexcmpt"
  libdir=$(pkg-config --variable=libdir vexcmpt)
  mkdir -p "$out"
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -Wextra -Werror -o "$out/c_example" examples/dialplan_and_cert.c $flags \
    -Wl,-rpath,"$libdir" || fail "cc with pkg-config $* flags: $flags"
  # shellcheck disable=SC2086
  c++ -std=c++17 -Wall -Wextra -Werror -o "$out/cxx_example" examples/json_host.cpp $flags \
    -Wl,-rpath,"$libdir" || fail "c++ with pkg-config $* flags: $flags"
  run_example "$out/c_example"
  run_example "$out/cxx_example"
}

# assert_static PROGRAM...: the library was linked in, not loaded at run time.
assert_static() {
  local p
  for p in "$@"; do
    if readelf -d "$p" | grep -c 'NEEDED.*libvex_cmpt' >/dev/null; then fail "$p needs libvex_cmpt.so"; fi
    # With the library's stop at exit, which only a reference brings in.
    nm "$p" | grep -c ' vex_library_lifetime_anchor$' >/dev/null || fail "$p lacks the library's stop at exit"
  done
}
