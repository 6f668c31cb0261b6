#!/usr/bin/env python3
"""Checks a Windows DLL with objdump -p.

  check_dll_exports.py OBJDUMP DLL VERSION_SCRIPT
      the export table holds exactly the names the version script lists,
      undecorated (no leading underscore, no @N), and nothing else.
  check_dll_exports.py --imports OBJDUMP DLL
      the DLL imports only Windows' own DLLs (no MinGW runtime beside it).
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "ws2_32.dll", "winmm.dll", "advapi32.dll",
    "user32.dll", "crypt32.dll", "bcrypt.dll", "ntdll.dll",
}


def dump(objdump, dll):
    return subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout


def exports(text):
    # The name table follows "[Ordinal/Name Pointer] Table" (binutils 2.40:
    # lines like "\t[   0] +base[   1]  0000 ServiceShutDown").
    names = []
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return names
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(?:\+base\[\s*\d+\]\s+[0-9a-fA-F]+\s+)?(\S+)\s*$", line)
        if not m:
            break
        names.append(m.group(1))
    return names


def main():
    args = sys.argv[1:]
    if args[0] == "--imports":
        objdump, dll = args[1], args[2]
        dlls = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", dump(objdump, dll))})
        foreign = [d for d in dlls if d not in SYSTEM_DLLS]
        print("imports:", ", ".join(dlls))
        if foreign:
            print("needs DLLs that Windows does not have:", ", ".join(foreign))
            sys.exit(1)
        return
    objdump, dll, version_script = args
    body = open(version_script).read().split("global:", 1)[1].split("local:", 1)[0]
    wanted = set(re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*;", body))
    got = exports(dump(objdump, dll))
    extra = sorted(set(got) - wanted)
    missing = sorted(wanted - set(got))
    if extra:
        print("exported but not part of the interface:", ", ".join(extra))
    if missing:
        print("part of the interface but not exported:", ", ".join(missing))
    if len(got) != len(set(got)):
        print("a name is exported twice")
    if extra or missing or len(got) != len(set(got)):
        sys.exit(1)
    print(f"{len(got)} exports, exactly the interface, undecorated")


if __name__ == "__main__":
    main()
