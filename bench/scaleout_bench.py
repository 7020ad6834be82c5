"""The scale-out benchmark's driver; run through scaleout_bench.sh."""

import os
import re
import shutil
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
NGINX_URL = f"http://{BALANCER[0]}:{BALANCER[1]}/"
INDEX_CONNECTIONS = 64


def cpu_list(cores):
    return ",".join(map(str, cores))


def wrk(url, connections, upload=None):
    """Requests per second; with `upload`, POSTs of that JPEG."""
    cmd = ["wrk", "-t4", f"-c{connections}", f"-d{SECONDS}s", "--timeout", "60s", url]
    env = os.environ.copy()
    if upload:
        cmd[1:1] = ["-s", os.path.join(HERE, "upload.lua")]
        env["UPLOAD_FILE"] = upload
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, env=env).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("failed requests:\n" + out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def cpu_seconds(pids):
    """User and system time these processes have used so far."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def nginx_pids(cluster):
    master = cluster.nginx.pid
    workers = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                    workers.append(int(pid))
        except OSError:
            pass
    return [master] + workers


def measure(cluster, url, connections, upload=None):
    """Requests/s, and the cores the instances and nginx actually got meanwhile."""
    instances = [p.pid for p in cluster.procs.values()]
    balancer = nginx_pids(cluster)
    before = cpu_seconds(instances), cpu_seconds(balancer)
    rate = wrk(url, connections, upload)
    return rate, (cpu_seconds(instances) - before[0]) / SECONDS, (cpu_seconds(balancer) - before[1]) / SECONDS


def upload_photo(work):
    """A 2000 x 1500 JPEG for the uploads."""
    photo = os.path.join(work, "photo.jpg")
    subprocess.run([sys.executable, os.path.join(HERE, "make_photo.py"), "2000", "1500", "90", photo], check=True)
    return photo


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
    try:
        report(load_before, upload_photo(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(load_before, photo):
    uploads = {1: [], 2: [], 3: []}
    cores = {1: [], 2: [], 3: []}  # CPU seconds per second the instances got
    index = {"nginx": [], "direct": [], "spread": []}  # (requests/s, instance cores, nginx cores)
    for r in range(ROUNDS):
        # Alternating order, so drift on a shared machine does not favour one count.
        for k in ([1, 2, 3] if r % 2 == 0 else [3, 2, 1]):
            rate, used, _ = with_cluster(k, lambda c: measure(c, NGINX_URL + "image", UPLOAD_CONNECTIONS, photo))
            uploads[k].append(rate)
            cores[k].append(used)
            print(f"round {r + 1}: {k} instance(s): {rate:.1f} uploads/s on {used:.1f} cores", flush=True)

    def index_pair(cluster):
        direct = "http://%s:%d/" % address(1)
        for r in range(ROUNDS):
            for side, url in ([("direct", direct), ("nginx", NGINX_URL)] if r % 2 == 0
                              else [("nginx", NGINX_URL), ("direct", direct)]):
                index[side].append(measure(cluster, url, INDEX_CONNECTIONS))
                print(f"round {r + 1}: GET / {side}: {index[side][-1][0]:.0f} requests/s", flush=True)

    def index_spread(cluster):
        for r in range(ROUNDS):
            index["spread"].append(measure(cluster, NGINX_URL, INDEX_CONNECTIONS))
            print(f"round {r + 1}: GET / nginx to 3 instances: {index['spread'][-1][0]:.0f} requests/s", flush=True)

    with_cluster(1, index_pair)
    with_cluster(3, index_spread)
    one = statistics.median(uploads[1])
    print(f"\nload average before/after: {load_before:.1f} / {os.getloadavg()[0]:.1f} (others' work on the machine)")
    print(f"cores {len(CORES)}, instance thirds {[cpu_list(t) for t in THIRDS]}, {SECONDS} s runs, "
          f"{ROUNDS} rounds, 2000x1500 JPEG to 800 wide, {UPLOAD_CONNECTIONS} connections")
    print("| through nginx | uploads/s (median) | runs | vs 1 instance | cores the instances got | uploads per instance core-second |")
    print("|---|---|---|---|---|---|")
    for k in (1, 2, 3):
        m, used = statistics.median(uploads[k]), statistics.median(cores[k])
        print(f"| {k} instance(s) | {m:.1f} | {' '.join(f'{v:.1f}' for v in uploads[k])} | {m / one:.2f}x "
              f"| {used:.1f} of {sum(len(t) for t in THIRDS[:k])} | {m / used:.2f} |")

    def median(side, i):
        return statistics.median(row[i] for row in index[side])

    d = median("direct", 0)
    print(f"\n| GET /, {INDEX_CONNECTIONS} connections | requests/s (median) | runs | vs direct | instance cores | nginx cores |")
    print("|---|---|---|---|---|---|")
    for side, label in (("direct", "direct to one instance"), ("nginx", "through nginx to it"),
                        ("spread", "through nginx to 3 instances")):
        runs = " ".join(f"{row[0]:.0f}" for row in index[side])
        print(f"| {label} | {median(side, 0):.0f} | {runs} | {median(side, 0) / d:.2f}x | {median(side, 1):.1f} "
              f"| {median(side, 2):.1f} |")


if __name__ == "__main__":
    main()
