#!/usr/bin/env python3
"""The shared library exports exactly the names its version script lists: all
of them, and nothing else."""
import re
import subprocess
import sys

lib, version_script = sys.argv[1], sys.argv[2]
text = open(version_script).read()
body = text.split("global:", 1)[1].split("local:", 1)[0]
wanted = set(re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*;", body))

out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
exported = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) >= 3 and parts[1] in "TDBRVWiu":
        exported.add(parts[2].split("@")[0])

extra = sorted(exported - wanted)
missing = sorted(wanted - exported)
if extra:
    print("exported but not part of the interface:", ", ".join(extra))
if missing:
    print("part of the interface but not exported:", ", ".join(missing))
if extra or missing:
    sys.exit(1)
print(f"{len(exported)} exports, exactly the interface")
