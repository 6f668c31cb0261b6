#!/usr/bin/env python3
"""Runs ctest for the Windows builds under Wine, rerunning only Wine's own
known crash.

  wine_ctest.py CTEST_ARGUMENTS...

Under load, Wine's process very rarely dies of SIGSEGV after the test program
has passed and printed GoogleTest's summary. A failed test is run once more
only when it shows exactly that: CTest reports it as SEGFAULT, its output
holds GoogleTest's "[  PASSED  ]" summary and no "[  FAILED  ]" line. Any
other failure fails at once, and every rerun is reported. Every test that
skipped is listed with the reason it gave, since ctest's summary shows none.
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

PASSED_SUMMARY = re.compile(r"^\[  PASSED  \] \d+ tests?\.$", re.M)
FAILED_LIST_ENTRY = re.compile(r"^\s*\d+ - (.+) \(([^()]*)\)\s*$")


def run_ctest(args, junit):
    """Runs ctest, echoing its output; returns (exit code, output)."""
    proc = subprocess.Popen(["ctest", *args, "--output-junit", junit], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    lines = []
    for line in proc.stdout:
        sys.stdout.write(line)
        lines.append(line)
    sys.stdout.flush()
    return proc.wait(), "".join(lines)


def failed_tests(output):
    """The (name, status) pairs of ctest's "The following tests FAILED" list."""
    found = []
    if "The following tests FAILED:" not in output:
        return found
    for line in output.split("The following tests FAILED:", 1)[1].splitlines()[1:]:
        m = FAILED_LIST_ENTRY.match(line)
        if not m:
            break
        found.append((m.group(1), m.group(2)))
    return found


def outputs(junit):
    """Each test's output, by name, from ctest's JUnit file."""
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        return {}
    return {case.get("name"): case.findtext("system-out") or "" for case in root.iter("testcase")}


SKIP_REASON = re.compile(r": Skipped\n(.*)|^skipped: (.*)$", re.M)


def skipped_tests(junit):
    """The (name, reason) pairs of the tests that skipped, from ctest's JUnit
    file: GoogleTest's "Skipped" line is followed by the reason; a script
    that exits with the skip code says "skipped: ..."."""
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        return []
    found = []
    for case in root.iter("testcase"):
        if case.find("skipped") is None and case.get("status") not in ("notrun", "skipped"):
            continue
        m = SKIP_REASON.search(case.findtext("system-out") or "")
        reason = (m.group(1) or m.group(2)).strip() if m else "(no reason given)"
        found.append((case.get("name"), reason or "(no reason given)"))
    return found


def report_skips(junit):
    skipped = skipped_tests(junit)
    for name, reason in skipped:
        print(f"wine_ctest: skipped {name}: {reason}")
    print(f"wine_ctest: {len(skipped)} test(s) skipped")


def is_wine_crash_after_pass(status, output):
    return status == "SEGFAULT" and PASSED_SUMMARY.search(output) and "[  FAILED  ]" not in output


def without_selection(args):
    """The arguments less -R/-E and their patterns (the rerun names its tests)."""
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-R", "-E", "--tests-regex", "--exclude-regex"):
            skip = True
        else:
            kept.append(a)
    return kept


def main():
    args = sys.argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        junit = os.path.join(tmp, "first.xml")
        rc, out = run_ctest(args, junit)
        report_skips(junit)
        if rc == 0:
            print("wine_ctest: no rerun")
            return 0
        failed = failed_tests(out)
        if not failed:
            print("wine_ctest: ctest failed without failed tests (see above); no rerun")
            return rc
        texts = outputs(junit)
        other = [(n, s) for n, s in failed if not is_wine_crash_after_pass(s, texts.get(n, ""))]
        if other:
            print("wine_ctest: failed, no rerun: " + ", ".join(f"{n} ({s})" for n, s in other))
            return rc
        names = [n for n, _ in failed]
        for n in names:
            print(f"wine_ctest: rerun {n}: Wine's process died of SIGSEGV after the test "
                  "passed and printed its summary")
        pattern = "^(" + "|".join(re.escape(n) for n in names) + ")$"
        rc, _ = run_ctest([*without_selection(args), "-R", pattern], os.path.join(tmp, "rerun.xml"))
        verdict = "passed" if rc == 0 else "FAILED"
        print(f"wine_ctest: {len(names)} rerun(s) {verdict}: " + ", ".join(names))
        return rc


if __name__ == "__main__":
    sys.exit(main())
