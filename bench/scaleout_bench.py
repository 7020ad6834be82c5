"""The scale-out benchmark's driver; run through scaleout_bench.sh."""

import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "scaleout"))
from cluster import BALANCER, Cluster, address  # noqa: E402

SECONDS = int(os.environ.get("SECONDS_PER_RUN", "10"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CORES = sorted(os.sched_getaffinity(0))
THIRDS = [CORES[i * len(CORES) // 3:(i + 1) * len(CORES) // 3] for i in range(3)]
UPLOAD_CONNECTIONS = 24
INDEX_CONNECTIONS = 64


def cpu_list(cores):
    return ",".join(map(str, cores))


def wrk(url, connections, script=None):
    cmd = ["wrk", "-t4", f"-c{connections}", f"-d{SECONDS}s", "--timeout", "60s", url]
    if script:
        cmd[1:1] = ["-s", script]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def cpu_seconds(cluster):
    """User and system time the instances have used so far."""
    total = 0
    for proc in cluster.procs.values():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def upload_run(cluster, script):
    """Uploads/s through nginx, and the cores the instances actually got meanwhile."""
    before = cpu_seconds(cluster)
    rate = wrk(f"http://{BALANCER[0]}:{BALANCER[1]}/image", UPLOAD_CONNECTIONS, script)
    return rate, (cpu_seconds(cluster) - before) / SECONDS


def upload_script(work):
    photo = os.path.join(work, "photo.jpg")
    subprocess.run([sys.executable, os.path.join(HERE, "make_photo.py"), "2000", "1500", "90", photo], check=True)
    script = os.path.join(work, "upload.lua")
    with open(script, "w") as f:
        f.write(f"""local f = io.open("{photo}", "rb")
local data = f:read("*all")
f:close()
local boundary = "benchboundary7d2c"
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\\r\\n" ..
  'Content-Disposition: form-data; name="file"; filename="photo.jpg"\\r\\n' ..
  "Content-Type: image/jpeg\\r\\n\\r\\n" .. data .. "\\r\\n--" .. boundary .. "--\\r\\n"
""")
    return script


def with_cluster(instances, measure):
    cluster = Cluster(instances, {"imgWidth": 800})
    try:
        cluster.up()
        for n in range(1, instances + 1):
            cluster.start(n, cpu_list(THIRDS[n - 1]))
        cluster.start_nginx(workers="auto")  # as Debian's nginx.conf has it
        return measure(cluster)
    finally:
        cluster.close()


def main():
    load_before = os.getloadavg()[0]
    work = tempfile.mkdtemp(prefix="scaleout-bench-")
    script = upload_script(work)
    uploads = {1: [], 2: [], 3: []}
    cores = {1: [], 2: [], 3: []}  # CPU seconds per second the instances got
    index = {"nginx": [], "direct": []}
    for r in range(ROUNDS):
        # Alternating order, so drift on a shared machine does not favour one count.
        for k in ([1, 2, 3] if r % 2 == 0 else [3, 2, 1]):
            rate, used = with_cluster(k, lambda c: upload_run(c, script))
            uploads[k].append(rate)
            cores[k].append(used)
            print(f"round {r + 1}: {k} instance(s): {rate:.1f} uploads/s on {used:.1f} cores", flush=True)

    def index_pair(cluster):
        direct = "http://%s:%d/" % address(1)
        nginx = f"http://{BALANCER[0]}:{BALANCER[1]}/"
        for r in range(ROUNDS):
            for side, url in ([("direct", direct), ("nginx", nginx)] if r % 2 == 0
                              else [("nginx", nginx), ("direct", direct)]):
                index[side].append(wrk(url, INDEX_CONNECTIONS))
                print(f"round {r + 1}: GET / {side}: {index[side][-1]:.0f} requests/s", flush=True)

    with_cluster(1, index_pair)
    spread = []

    def index_spread(cluster):
        for r in range(ROUNDS):
            spread.append(wrk(f"http://{BALANCER[0]}:{BALANCER[1]}/", INDEX_CONNECTIONS))
            print(f"round {r + 1}: GET / nginx to 3 instances: {spread[-1]:.0f} requests/s", flush=True)

    with_cluster(3, index_spread)
    one = statistics.median(uploads[1])
    print(f"\nload average before/after: {load_before:.1f} / {os.getloadavg()[0]:.1f} (others' work on the machine)")
    print(f"cores {len(CORES)}, instance thirds {[cpu_list(t) for t in THIRDS]}, {SECONDS} s runs, "
          f"{ROUNDS} rounds, 2000x1500 JPEG to 800 wide, {UPLOAD_CONNECTIONS} connections")
    print("| through nginx | uploads/s (median) | runs | vs 1 instance | cores the instances got (median) |")
    print("|---|---|---|---|---|")
    for k in (1, 2, 3):
        m = statistics.median(uploads[k])
        print(f"| {k} instance(s) | {m:.1f} | {' '.join(f'{v:.1f}' for v in uploads[k])} | {m / one:.2f}x "
              f"| {statistics.median(cores[k]):.1f} of {sum(len(t) for t in THIRDS[:k])} |")
    d, n = statistics.median(index["direct"]), statistics.median(index["nginx"])
    print("\n| GET / | requests/s (median) | runs | ratio |\n|---|---|---|---|")
    print(f"| GET / direct to one instance, {INDEX_CONNECTIONS} connections | {d:.0f} requests/s | "
          f"{' '.join(f'{v:.0f}' for v in index['direct'])} | |")
    print(f"| GET / through nginx to it | {n:.0f} requests/s | {' '.join(f'{v:.0f}' for v in index['nginx'])} "
          f"| {n / d:.2f}x direct |")
    s3 = statistics.median(spread)
    print(f"| GET / through nginx to 3 instances | {s3:.0f} requests/s | {' '.join(f'{v:.0f}' for v in spread)} "
          f"| {s3 / d:.2f}x direct to one |")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
