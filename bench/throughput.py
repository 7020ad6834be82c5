"""Uploads per second over HTTP under load; run through throughput.sh.

For each input (the 4000 x 3000 JPEG and the 2000 x 1500 RGBA PNG of codecs_bench) and each
number of connections, in rounds of alternating order:
  - one instance on every core (the build measured, and the build it is compared with),
  - as many single-core instances of the measured build as there are cores, each pinned to one
    core in a network namespace of its own with its own wrk and its share of the connections,
  - libvips doing whole uploads on as many threads (vips_requests, in-process, no HTTP).
Prints per side the median uploads/s and CPU ms per upload, and the ratios the targets name;
one connection gives the single-request latency (wrk's median).
"""

import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netns_instance import run_once  # noqa: E402

SECONDS = int(os.environ.get("SECONDS_PER_RUN", "8"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CONNECTIONS = [int(c) for c in os.environ.get("CONNECTIONS", "1 16 64").split()]
CORES = sorted(os.sched_getaffinity(0))
LUA = os.path.join(HERE, "upload.lua")


def wrk_line(threads, connections, upload):
    return (f"UPLOAD_FILE={upload} wrk -t{threads} -c{connections} -d{SECONDS}s --timeout 120s "
            f"--latency -s {LUA} http://127.0.0.1:3050/image")


def parse_wrk(out):
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("failed requests:\n" + out)
    done = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    median = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return done, rate, median


def one_instance(binary, upload, connections):
    """(uploads/s, CPU ms per upload, median latency ms) of one instance on every core."""
    [(out, cpu)] = run_once(binary, [CORES], upload, [wrk_line(min(4, connections), connections, upload)])
    done, rate, median = parse_wrk(out)
    return rate, 1000 * cpu / max(done, 1), median


def single_cores(binary, upload, connections):
    """The same for one single-core instance a core, the connections shared out among them."""
    n = len(CORES)
    share = [connections // n + (1 if i < connections % n else 0) for i in range(n)]
    used = [i for i in range(n) if share[i] > 0]
    results = run_once(binary, [[CORES[i]] for i in used], upload,
                       [wrk_line(1, share[i], upload) for i in used])
    done = rate = cpu = 0
    for out, seconds in results:
        d, r, _ = parse_wrk(out)
        done, rate, cpu = done + d, rate + r, cpu + seconds
    return rate, 1000 * cpu / max(done, 1), float("nan")


def vips(tool, upload):
    out = subprocess.run([tool, upload, str(len(CORES)), str(SECONDS)], capture_output=True,
                         text=True, check=True).stdout
    rate = float(re.search(r"([\d.]+) uploads/s", out).group(1))
    cpu = float(re.search(r"([\d.]+) ms CPU per upload", out).group(1))
    return rate, cpu, float("nan")


def main():
    after, before, tool, inputs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    load = os.getloadavg()[0]
    results = {}  # (input, connections, side) -> [(rate, cpu ms, median ms)]
    for r in range(ROUNDS):
        for upload in inputs:
            name = os.path.basename(upload)
            for c in CONNECTIONS:
                sides = [("after", lambda: one_instance(after, upload, c))]
                if before:
                    sides.append(("before", lambda: one_instance(before, upload, c)))
                if c > 1:
                    sides.append((f"{len(CORES)} x 1 core", lambda: single_cores(after, upload, c)))
                if r % 2:
                    sides.reverse()
                for side, run in sides:
                    got = run()
                    results.setdefault((name, c, side), []).append(got)
                    print(f"round {r + 1} {name} c={c} {side}: {got[0]:.1f} uploads/s, "
                          f"{got[1]:.0f} ms CPU each, median {got[2]:.1f} ms", flush=True)
            got = vips(tool, upload)
            results.setdefault((name, 0, "vips"), []).append(got)
            print(f"round {r + 1} {name} libvips whole uploads on {len(CORES)} threads: "
                  f"{got[0]:.1f} uploads/s, {got[1]:.0f} ms CPU each", flush=True)

    def med(key, i):
        rows = results.get(key)
        return statistics.median(row[i] for row in rows) if rows else float("nan")

    print(f"\n{len(CORES)} cores, {SECONDS} s runs, {ROUNDS} rounds; load average before/after "
          f"{load:.1f} / {os.getloadavg()[0]:.1f} (others' work on the machine)")
    print("| input | connections | side | uploads/s (median) | runs | CPU ms per upload | median latency ms |")
    print("|---|---|---|---|---|---|---|")
    for (name, c, side), rows in sorted(results.items(), key=lambda kv: (kv[0][0], kv[0][1], kv[0][2])):
        runs = " ".join(f"{row[0]:.1f}" for row in rows)
        print(f"| {name} | {c or '-'} | {side} | {med((name, c, side), 0):.1f} | {runs} | "
              f"{med((name, c, side), 1):.0f} | {med((name, c, side), 2):.1f} |")
    scale = f"{len(CORES)} x 1 core"

    def ratio(top, bottom, i=0):
        """The median of the rounds' own ratios: runs of one round are minutes apart at most,
        so the machine's drift between rounds cancels."""
        a, b = results.get(top, []), results.get(bottom, [])
        pairs = [x[i] / y[i] for x, y in zip(a, b) if y[i]]
        return statistics.median(pairs) if pairs else float("nan")

    print("\nRatios: medians of each round's own ratio.")
    print("| input | connections | after / single-core instances | after / libvips | before / libvips "
          "| after / before | CPU per upload after / one core's | before / one core's |")
    print("|---|---|---|---|---|---|---|---|")
    for name in sorted({k[0] for k in results}):
        v = (name, 0, "vips")
        for c in CONNECTIONS:
            if c == 1:
                continue
            a, b, s = ((name, c, side) for side in ("after", "before", scale))
            print(f"| {name} | {c} | {ratio(a, s):.2f}x | {ratio(a, v):.2f}x | {ratio(b, v):.2f}x "
                  f"| {ratio(a, b):.2f}x | {ratio(a, s, 1):.2f}x | {ratio(b, s, 1):.2f}x |")
    if 1 in CONNECTIONS:
        print("\n| input | one connection: median latency ms after | before | after / before (rounds' median) |")
        print("|---|---|---|---|")
        for name in sorted({k[0] for k in results}):
            a, b = med((name, 1, "after"), 2), med((name, 1, "before"), 2)
            print(f"| {name} | {a:.1f} | {b:.1f} | {ratio((name, 1, 'after'), (name, 1, 'before'), 2):.2f}x |")


if __name__ == "__main__":
    main()
