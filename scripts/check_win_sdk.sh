#!/usr/bin/env bash
# Checks the Windows SDK zip of a Windows build as a Windows developer takes
# it: the file list, that the .def and the import library vex_cmpt.lib name
# exactly the exports of src/vex_cmpt.map (undecorated), and hosts built
# against the unpacked zip alone (no build tree on any path) that run under
# Wine: the example C host linked three ways (libvex_cmpt.dll.a, vex_cmpt.lib
# with GNU ld, vex_cmpt.lib with LLVM's COFF linker), docs/WINDOWS.md's
# LoadLibrary example, a host built against msvcrt.dll and one built against
# the Universal CRT that release reply texts by the SDK's rule, and
# vexcmpt.exe; and that README-windows.txt lists exactly the DLLs the DLL
# imports and the JsonCpp it was built with, and JSON-COMMANDS.md is the
# README's command reference; and a MinGW-w64 C++ host without -static needs
# the runtime DLLs README-windows.txt names, while one with -static runs.
#   check_win_sdk.sh BUILD_DIR TRIPLET      (after `cpack -G ZIP` in BUILD_DIR;
#                                            Wine set up by the caller)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/consumer_common.sh
dir=$1
triplet=$2
case $triplet in
  i686-*) arch=win32 under=_ machine_name_type=noprefix ;;
  x86_64-*) arch=win64 under= machine_name_type=name ;;
  *) fail "unknown triplet $triplet" ;;
esac
name=vexcmpt-$vex_version-$arch
zip=$PWD/$dir/packages/$name.zip
[ -f "$zip" ] || fail "no $zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
top=$work/$name
gcc=$triplet-gcc-posix

echo "-- $name.zip: the file list"
[ "$(ls -A "$work")" = "$name" ] || fail "the zip holds more than the folder $name: $(ls -A "$work")"
expected=$({
  printf '%s\n' bin/vex_cmpt.dll bin/vexcmpt.exe lib/vex_cmpt.lib lib/libvex_cmpt.dll.a lib/vex_cmpt.def \
    include/vex/vex_version.h LICENSE README-windows.txt JSON-COMMANDS.md
  ls include/vex/*.h
} | sort)
got=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
if [ "$got" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$got") || true
  fail "the zip's files differ from the list (< missing, > extra)"
fi
cmp -s "$top/include/vex/vex_version.h" "$dir/include/vex/vex_version.h" || fail "vex_version.h is not the build's"
grep -c "VEX_VERSION_STRING \"$vex_version\"" "$top/include/vex/vex_version.h" >/dev/null || fail "vex_version.h names another version"
echo "$(echo "$got" | wc -l) files, as listed"

echo "-- the .def and vex_cmpt.lib name exactly the exports"
wanted=$(sed -n '/global:/,/local:/p' src/vex_cmpt.map | sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort)
def_names=$(sed -n '/^EXPORTS/,$p' "$top/lib/vex_cmpt.def" | sed -n '2,$s/^ *\([^ @;]*\).*/\1/p' | sed '/^$/d' | sort)
[ "$def_names" = "$wanted" ] || { diff <(echo "$wanted") <(echo "$def_names") || true; fail "the .def's exports differ from the map"; }
# The code symbols: each function and its __imp_ pointer (the import
# descriptor members define section and I symbols only).
lib_syms=$(llvm-nm --defined-only "$top/lib/vex_cmpt.lib" 2>/dev/null | awk '$2 == "T" {print $3}' | sort)
lib_wanted=$(while read -r n; do echo "$under$n"; echo "__imp_$under$n"; done <<<"$wanted" | sort)
[ "$lib_syms" = "$lib_wanted" ] || { diff <(echo "$lib_wanted") <(echo "$lib_syms") || true; fail "vex_cmpt.lib's symbols differ from the map"; }
# Each member asks the DLL for the undecorated name: the symbol as it is
# (x64) or without its leading underscore (x86).
readobj=$(llvm-readobj "$top/lib/vex_cmpt.lib")
types=$(sed -n 's/^Name type: *//p' <<<"$readobj" | sort -u)
[ "$types" = "$machine_name_type" ] || fail "vex_cmpt.lib's name types are '$types', not '$machine_name_type'"
[ "$(grep -c '^Format: COFF-import-file' <<<"$readobj")" = "$(wc -l <<<"$wanted")" ] ||
  fail "vex_cmpt.lib is not one short import member per export"
grep -c "^File: vex_cmpt.dll" <<<"$readobj" >/dev/null || fail "vex_cmpt.lib does not name vex_cmpt.dll"
echo "$(wc -l <<<"$wanted") exports in the .def and the .lib, undecorated"

for exe in vex_cmpt.dll vexcmpt.exe; do
  python3 cmake/check_dll_exports.py --imports "$triplet-objdump" "$top/bin/$exe" >/dev/null ||
    fail "$exe needs DLLs that Windows does not have"
done

echo "-- README-windows.txt says what the zip holds"
readme_win=$(tr -d '\r' <"$top/README-windows.txt")
# The DLL list: exactly what objdump shows the DLL imports.
listed=$(sed -n 's/^ *DLLs: //p' <<<"$readme_win" | tr ' ' '\n' | sed '/^$/d' | sort)
imported=$("$triplet-objdump" -p "$top/bin/vex_cmpt.dll" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ "$listed" = "$imported" ] || {
  diff <(echo "$imported") <(echo "$listed") || true
  fail "README-windows.txt's DLLs differ from the DLL's imports (< imported only, > listed only)"
}
# The reference is the README's page, as it stands.
cmp -s "$top/JSON-COMMANDS.md" docs/JSON_COMMANDS.md || fail "JSON-COMMANDS.md is not docs/JSON_COMMANDS.md"
echo "DLLs: $(echo $imported); JSON-COMMANDS.md as docs/JSON_COMMANDS.md"

# run_win PROGRAM [ARGS...]: runs a program of the zip's bin folder under Wine;
# prints its output without the CRs of text mode.
run_win() {
  local out
  out=$(cd "$top/bin" && wine "$@" </dev/null 2>&1 | tr -d '\r') || { echo "$out"; fail "$* exited with an error"; }
  echo "$out"
}
check_example() {  # check_example EXE
  local out
  out=$(run_win "$1")
  grep -qx "vexcmpt $vex_version" <<<"$out" || { echo "$out"; fail "$1 did not print 'vexcmpt $vex_version'"; }
  grep -qx "rewrite 2345678: 0 complete -> '02345678'" <<<"$out" || { echo "$out"; fail "$1 did not rewrite"; }
}
flags=(-std=c99 -Wall -Wextra -Werror -I"$top/include")

echo "-- the example C host against the zip"
"$gcc" "${flags[@]}" -o "$top/bin/example_dll_a.exe" examples/dialplan_and_cert.c "$top/lib/libvex_cmpt.dll.a"
check_example example_dll_a.exe
"$gcc" "${flags[@]}" -o "$top/bin/example_lib.exe" examples/dialplan_and_cert.c "$top/lib/vex_cmpt.lib"
check_example example_lib.exe
# LLVM's COFF linker (lld-link's), which reads import libraries as
# Microsoft's linker does; the C runtime is still MinGW's.
clang --target="$triplet" -fuse-ld=lld -L"$(dirname "$("$gcc" -print-libgcc-file-name)")" "${flags[@]}" \
  -o "$top/bin/example_lld.exe" \
  examples/dialplan_and_cert.c "$top/lib/vex_cmpt.lib"
check_example example_lld.exe
echo "linked with libvex_cmpt.dll.a, and vex_cmpt.lib with GNU ld and LLVM's linker: each ran"

echo "-- the LoadLibrary example of docs/WINDOWS.md"
python3 - docs/WINDOWS.md "$work/loadlibrary.c" <<'PY'
import sys
lines = open(sys.argv[1]).read().split("\n")
def code(line):
    return line.startswith("    ") or line.strip() == ""
mark = next(i for i, l in enumerate(lines) if l.startswith("    ") and 'LoadLibraryA("vex_cmpt.dll")' in l)
start, end = mark, mark
while start > 0 and code(lines[start - 1]):
    start -= 1
while end < len(lines) and code(lines[end]):
    end += 1
block = [l[4:] for l in lines[start:end]]
while block and block[0].strip() == "":
    block.pop(0)
open(sys.argv[2], "w").write("\n".join(block).rstrip() + "\n")
PY
"$gcc" "${flags[@]}" -o "$top/bin/loadlibrary.exe" "$work/loadlibrary.c"
out=$(run_win loadlibrary.exe)
grep -qx '911: 0' <<<"$out" || { cat "$work/loadlibrary.c"; echo "$out"; fail "the LoadLibrary example of docs/WINDOWS.md"; }
echo "built and ran"

echo "-- releasing reply texts: a host built against msvcrt.dll, one against the UCRT"
"$gcc" "${flags[@]}" -o "$top/bin/free_msvcrt.exe" tests/win_sdk/reply_free_host.c "$top/lib/libvex_cmpt.dll.a"
# Debian's MinGW-w64 links msvcrt.dll; its UCRT import library takes the
# place of msvcrt's through a specs file.
"$gcc" -dumpspecs | sed 's/-lmsvcrt/-lucrt/g' >"$work/ucrt.specs"
"$gcc" -specs="$work/ucrt.specs" -D_UCRT "${flags[@]}" -o "$top/bin/free_ucrt.exe" \
  tests/win_sdk/reply_free_host.c "$top/lib/vex_cmpt.lib"
imports=$("$triplet-objdump" -p "$top/bin/free_ucrt.exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z')
grep -qx 'api-ms-win-crt-heap-l1-1-0.dll' <<<"$imports" || fail "the UCRT host does not import the UCRT's heap"
grep -qx 'msvcrt.dll' <<<"$imports" && fail "the UCRT host imports msvcrt.dll itself"
run_win free_msvcrt.exe 200
run_win free_ucrt.exe 200

echo "-- a MinGW-w64 C++ host, as README-windows.txt tells it"
cat >"$work/cpp_host.cpp" <<'CPP'
#include <cstdio>
#include <string>
#include <vex/vex_cmpt.h>
int main() {
  DigitMapResult r{};
  int32_t h = -1;
  const std::string number = "911";
  if (vex_digitmap_create_handle(0, "[2-9]xxxxxxx|911", &h) != 0) return 1;
  std::printf("911: %u\n", vex_digitmap_match(h, number.c_str(), &r));
  return 0;
}
CPP
gxx=$triplet-g++-posix
"$gxx" -Wall -Wextra -Werror -I"$top/include" -o "$top/bin/cpp_shared.exe" "$work/cpp_host.cpp" "$top/lib/libvex_cmpt.dll.a"
"$gxx" -Wall -Wextra -Werror -I"$top/include" -static -o "$top/bin/cpp_static.exe" "$work/cpp_host.cpp" \
  "$top/lib/libvex_cmpt.dll.a"
# Without -static the host needs the compiler's runtime DLLs that the text
# names; with -static it runs with the zip alone.
dll_names() { "$triplet-objdump" -p "$1" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z'; }
# What it needs, with what the compiler's own DLLs need in turn.
needs=$(dll_names "$top/bin/cpp_shared.exe")
for dll in $(grep '^lib' <<<"$needs"); do
  file=$("$gxx" -print-file-name="$dll")
  [ -f "$file" ] && needs=$(printf '%s\n%s' "$needs" "$(dll_names "$file")")
done
needs=$(sort -u <<<"$needs")
for dll in $(grep -o 'lib[a-z_+0-9-]*\.dll' <<<"$(sed -n '/A MinGW-w64 C++ host/,/^[A-Z]/p' <<<"$readme_win")" | sort -u); do
  case $dll in
    libgcc_s_dw2-1.dll) [ "$arch" = win32 ] || continue ;;
    libgcc_s_seh-1.dll) [ "$arch" = win64 ] || continue ;;
  esac
  grep -qx "$dll" <<<"$needs" || fail "README-windows.txt names $dll, which a C++ host without -static does not need"
done
grep -q '^libstdc++-6.dll$' <<<"$needs" || fail "a C++ host without -static does not need libstdc++-6.dll"
grep -qx '911: 0' <<<"$(run_win cpp_static.exe)" || fail "the -static C++ host did not run"
# Without those DLLs beside it the other one does not start (Wine: exit 53).
shared_rc=0
(cd "$top/bin" && wine cpp_shared.exe </dev/null >/dev/null 2>&1) || shared_rc=$?
[ "$shared_rc" -ne 0 ] || fail "the C++ host without -static started without its runtime DLLs"
echo "without -static it needs $(grep '^lib' <<<"$needs" | tr '\n' ' ')(as README-windows.txt says) and does not start without them (exit $shared_rc); with -static it ran"

echo "-- vexcmpt.exe from the zip"
run_win vexcmpt.exe digitmap check '[2-9]xxxxxxx|911' >/dev/null
# The JsonCpp README-windows.txt names is the one the programs were built with.
jsoncpp=$(run_win vexcmpt.exe --version | sed -n 's/^JsonCpp: //p')
grep -q "built with JsonCpp $jsoncpp " <<<"$readme_win" ||
  fail "README-windows.txt does not name JsonCpp $jsoncpp, the version vexcmpt.exe --version shows"
echo "windows SDK check: $name.zip passed"
