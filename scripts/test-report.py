#!/usr/bin/env python3
"""Short summary lines and failure reports of a ctest run, read from its JUnit file.

    scripts/test-report.py KIND JUNIT SUMMARY FAILURES

KIND "tests" counts unit tests and end-to-end files apart ("unit" and "e2e" lines); any other
kind (e.g. "sanitizer") gives one line for the whole run. A line per kind goes to SUMMARY and the
output of every failed test (its last lines) to FAILURES; both files are appended to. Exit status
1 when a test failed or none ran.
"""

import re
import sys
import xml.etree.ElementTree as ET

SHOWN_FAILURES = 10  # tests whose output is shown; the rest are only named
SHOWN_LINES = 60
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")
LINE_WIDTH = 240  # stack frames of Boost's templates run to thousands of characters
# A frame of a sanitizer's stack: "#3 function /path/file.cpp:12:5 (binary+0x...)", and where
# one of our own sources is named in it.
FRAME = re.compile(r"^\s*#(\d+) ")
OWN_SOURCE = re.compile(r" /\S*?/((?:src|tests)/\S+?):(\d+)(?::\d+)? \(")


def tsan_digest(lines):
    """ThreadSanitizer's reports cut to their headings and the frames in our own sources: the
    stacks through Boost's templates are otherwise too long to read in a failure report."""
    digest = []
    for line in lines:
        frame = FRAME.match(line)
        if frame:
            own = OWN_SOURCE.findall(line)
            if own:
                path, row = own[-1]
                function = line[frame.end():line.rfind(" /", 0, line.rfind(path))]
                digest.append(f"    #{frame.group(1)} {path}:{row} {function[:80]}")
        elif line.strip() and not line.startswith("=="):
            digest.append(line[:LINE_WIDTH])
    return digest


def excerpt(out):
    """What a person needs of a failed test's output: from its first failure report on."""
    whole = out.rstrip("\n").splitlines()
    lines = [l if len(l) <= LINE_WIDTH else l[:LINE_WIDTH] + " [...]" for l in whole]
    # unittest reports failures after a line of "=", gtest after "[ RUN ", sanitizers after "==".
    start = next((i for i, l in enumerate(lines) if l.startswith("======")), None)
    if start is None:
        start = next((i for i, l in enumerate(lines) if l.startswith("[ RUN ")), 0)
    # A sanitizer's report names the fault that the failures after it only follow from.
    mark = next((i for i, l in enumerate(lines) if any(m in l for m in SANITIZER_MARKS)), None)
    shown = lines[mark:mark + 16] + ["[...]"] if mark is not None else []
    rest = lines[start:]
    if mark is not None and "ThreadSanitizer" in lines[mark]:
        end = next((i for i in range(mark, len(lines)) if lines[i].startswith("SUMMARY:")), mark + 60)
        shown = tsan_digest(whole[mark:end + 1])[:40] + ["[...]"]
        # The rest without the raw reports, whose digest is above.
        rest, inside = [], False
        for l in lines[start:]:
            inside = inside or "WARNING: ThreadSanitizer" in l
            if not inside:
                rest.append(l)
            inside = inside and not l.startswith("SUMMARY: ThreadSanitizer")
    room = SHOWN_LINES - len(shown)
    if len(rest) > room:
        rest = rest[:room - 4] + [f"[... {len(rest) - room + 1} lines more in the log]"] + rest[-3:]
    return "\n".join(shown + rest)


def main(kind, junit, summary_path, failures_path):
    try:
        cases = list(ET.parse(junit).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        cases = []
        print(f"{kind}: no results in {junit}: {e}", file=sys.stderr)
    counts = {}  # group -> [passed, failed, skipped, e2e cases]
    failed = []
    for case in cases:
        name = case.get("name", "?")
        group = "e2e" if name.startswith("e2e_") else "unit"
        if kind != "tests":
            group = kind
        c = counts.setdefault(group, [0, 0, 0, 0])
        out = case.findtext("system-out") or ""
        ran = re.findall(r"^Ran (\d+) tests? in", out, re.M)
        c[3] += int(ran[-1]) if ran else 0
        if case.get("status") == "fail" or case.find("failure") is not None:
            c[1] += 1
            failed.append((name, out))
        elif case.find("skipped") is not None:
            c[2] += 1
        else:
            c[0] += 1
    if not counts:
        counts[kind if kind != "tests" else "unit"] = [0, 0, 0, 0]
    with open(summary_path, "a") as summary:
        for group, (passed, fails, skipped, e2e_cases) in counts.items():
            verdict = "FAILED" if fails or passed == 0 else "passed"
            unit = "files" if group == "e2e" else "tests"
            line = f"{group:<10} {verdict:<7} {passed} {unit} passed, {fails} failed"
            if skipped:
                line += f", {skipped} skipped"
            if group == "e2e":
                line += f" ({e2e_cases} cases)"
            elif group == "sanitizer":
                line += " (unit and e2e under ASan and UBSan)"
            elif group == "tsan":
                line += " (base and http unit tests and e2e under TSan)"
            summary.write(line + "\n")
    with open(failures_path, "a") as failures:
        for name, out in failed[:SHOWN_FAILURES]:
            failures.write(f"---- {kind}: {name}\n{excerpt(out)}\n")
        if len(failed) > SHOWN_FAILURES:
            failures.write(f"---- {kind}: {len(failed) - SHOWN_FAILURES} more failed, not shown:\n")
            failures.write("".join(f"  {name}\n" for name, _ in failed[SHOWN_FAILURES:]))
    return 1 if failed or not any(c[0] for c in counts.values()) else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
