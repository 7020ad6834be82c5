"""Upload time against image size; run through upload_curve.sh.

Photo-like JPEGs (quality 90, 4:2:0, 4:3) of 1, 4, 12, 48 and 100 megapixels, each uploaded by
one client, one request at a time, to one instance on every core in a network namespace of its
own; the builds alternate per round. Prints the median time per size and build, and a
least-squares line (fixed ms + ms per megapixel) per build.
"""

import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netns_instance import run_once  # noqa: E402

MEGAPIXELS = [int(m) for m in os.environ.get("MEGAPIXELS", "1 4 12 48 100").split()]
UPLOADS = int(os.environ.get("UPLOADS", "5"))  # per size, build and round
ROUNDS = int(os.environ.get("ROUNDS", "2"))
CORES = sorted(os.sched_getaffinity(0))


def size_of(mp):
    w = int((mp * 1e6 * 4 / 3) ** 0.5)
    return w, int(mp * 1e6) // w


def line(points):
    """Least squares y = a + b x."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    b = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0
    return my - b * mx, b


def main():
    work, builds = sys.argv[1], sys.argv[2:]  # builds: label=path/to/imageservice
    sides = [b.split("=", 1) for b in builds]
    files = {}
    for mp in MEGAPIXELS:
        w, h = size_of(mp)
        path = os.path.join(work, f"mp{mp}.jpg")
        subprocess.run([sys.executable, os.path.join(HERE, "make_photo.py"), str(w), str(h), "90", path],
                       check=True)
        files[mp] = path
        print(f"{mp} MP: {w} x {h}, {os.path.getsize(path)} bytes", flush=True)
    client = ("for i in $(seq %d); do curl -s -o /dev/null -w '%%{time_total}\\n' "
              "-F \"file=@$UPLOAD\" http://127.0.0.1:3050/image; done" % UPLOADS)
    times = {}  # (mp, label) -> [ms]
    for r in range(ROUNDS):
        for mp in MEGAPIXELS:
            for label, binary in (sides if r % 2 == 0 else sides[::-1]):
                [(out, _)] = run_once(binary, [CORES], files[mp], [client])
                got = [1000 * float(t) for t in out.split()]
                times.setdefault((mp, label), []).extend(got)
                print(f"round {r + 1} {mp} MP {label}: median {statistics.median(got):.1f} ms", flush=True)

    labels = [label for label, _ in sides]
    print(f"\n{len(CORES)} cores, {UPLOADS} uploads x {ROUNDS} rounds per point, one client; "
          f"load average {os.getloadavg()[0]:.1f} (others' work on the machine)")
    print("| megapixels | " + " | ".join(f"{l} ms (median)" for l in labels) +
          (f" | {labels[0]} / {labels[1]} |" if len(labels) == 2 else " |"))
    print("|---|" + "---|" * len(labels) + ("---|" if len(labels) == 2 else ""))
    for mp in MEGAPIXELS:
        meds = [statistics.median(times[(mp, l)]) for l in labels]
        ratio = f" {meds[0] / meds[1]:.2f}x |" if len(meds) == 2 else ""
        print(f"| {mp} | " + " | ".join(f"{m:.1f}" for m in meds) + " |" + ratio)
    for l in labels:
        a, b = line([(mp, statistics.median(times[(mp, l)])) for mp in MEGAPIXELS])
        print(f"{l}: about {a:.1f} ms fixed + {b:.2f} ms per megapixel")


if __name__ == "__main__":
    main()
