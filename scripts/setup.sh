#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks, the
# fuzzers and the package checks need. Does nothing when they are all present.
# The Windows cross-build's packages (MinGW-w64, Wine, an i386 architecture
# for dpkg) are installed by scripts/build_windows.sh itself when it runs, so
# the Linux build and the demo do not pull them in.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config python3
  libjsoncpp-dev libssl-dev libpcre2-dev
  # the digit map benchmark's peers beside PCRE2
  libhyperscan-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  # cpack -G DEB (dpkg-shlibdeps, file) and the installed man page's check
  dpkg-dev file man-db
  # irtt: the echo server's scale benchmark runs irtt's server beside ours,
  # and the detection's comparison with irtt over an impaired link between
  # two network namespaces (scripts/compare_irtt.sh) takes delay and jitter
  # from a VDE wirefilter, since this kernel has no netem, loss from nftables
  irtt vde2 vde-switch nftables iproute2
  # vexcmpt detect --metrics: prometheus-cpp's families and text format,
  # served by civetweb; its test scrapes through a real Prometheus and
  # checks the expositions, the fleet example's configuration and rules with
  # promtool, and every --json line against the published JSON Schemas
  # (the tests start a Prometheus of their own on a loopback port; the
  # package's own service, where systemd starts it, listens on 9090); the
  # schema test of cert's lines makes its certificates with openssl
  prometheus-cpp-dev libcivetweb-dev prometheus python3-jsonschema openssl curl
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
updated=0

# install_missing PACKAGE...: installs those of them that are missing.
install_missing() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -c 'install ok installed' >/dev/null; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    updated=1
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# The sanitizer and libFuzzer runtimes of the clang that is installed: their
# package is named after its major version (libclang-rt-14-dev on Debian 12),
# or, before LLVM 14, they came with libclang-common-N-dev.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
[ -n "$clang_major" ] || { echo "setup: cannot tell clang's version" >&2; exit 1; }
if [ "$clang_major" -ge 14 ]; then
  install_missing "libclang-rt-$clang_major-dev"
else
  install_missing "libclang-common-$clang_major-dev"
fi
