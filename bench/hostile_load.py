"""Load driver for bench/hostile_load.sh (a measurement, not a test).

  flood SECONDS IDLE SLOW [reconnect]: holds IDLE idle sockets and SLOW slowloris connections (a
      request head that never ends, one more header line every two seconds) against the service,
      and meanwhile times a new client's GET / (connect to answer) every 100 ms.
  uploads SECONDS CLIENTS PHOTO FOLDER: CLIENTS concurrent uploads of PHOTO for SECONDS, each
      answer checked, with GET / timed every 5 ms on fresh connections by a second process; then
      every stored PNG is decoded in full.
  trickle COUNT PHOTO FOLDER: COUNT uploads that announce 100 MB and send one byte every 0.5 s
      (in waves, so that the service holds trickling bodies when it runs out of descriptors);
      then 10 new clients' GET / with a 3 s deadline each, and an upload of PHOTO at 8 KB/s.
  heads COUNT PID: COUNT connections send 1 MiB of a request head each and stall; the service's
      (PID) resident memory before and after, how many the service closed, and a new client's GET /.
"""

import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/e2e"))

from harness import PORT  # noqa: E402
from test_pressure import Trickles, part_head, upload_head  # noqa: E402

WELCOME = b"Welcome! To send images, go to /image\n"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def summary(name, ms):
    print(f"{name}: n={len(ms)} median={statistics.median(ms):.2f} ms p99={percentile(ms, 99):.2f} ms "
          f"max={max(ms):.2f} ms")


def read_to_close(s):
    """Everything the service sends until it closes the connection."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def get_index(timeout=10):
    """Connect, GET /, read the whole answer; returns (milliseconds, ok)."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = read_to_close(s)
        ok = data.startswith(b"HTTP/1.1 200") and data.endswith(WELCOME)
    except OSError:
        ok = False
    return (time.perf_counter() - start) * 1000, ok


def open_nonblocking(first=b""):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", PORT))
    return [s, first, 0]  # socket, bytes still to send once connected, header lines sent


def flood(seconds, idle_count, slow_count, reconnect):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head = b"GET / HTTP/1.1\r\nHost: x\r\n"
    sel = selectors.DefaultSelector()
    conns = {}

    def add(kind):
        c = open_nonblocking(head if kind == "slow" else b"")
        conns[c[0].fileno()] = (kind, c)
        sel.register(c[0], selectors.EVENT_READ)

    for _ in range(idle_count):
        add("idle")
    for _ in range(slow_count):
        add("slow")
    closed = {"idle": 0, "slow": 0}
    probes, failures = [], 0
    stop = time.time() + seconds
    next_probe = time.time() + 2  # let the crowd arrive first
    next_drip = time.time() + 2
    while time.time() < stop:
        for key, _ in sel.select(timeout=0.05):
            kind, c = conns[key.fd]
            try:
                data = c[0].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:  # reclaimed by the service (or never connected)
                sel.unregister(c[0])
                del conns[key.fd]
                c[0].close()
                closed[kind] += 1
                if reconnect:
                    add(kind)
        now = time.time()
        if now >= next_drip:
            next_drip = now + 2
            for kind, c in conns.values():
                if kind != "slow":
                    continue
                try:
                    c[0].send(c[1] if c[1] else b"X-Slow-%d: a\r\n" % c[2])
                    c[1] = b""
                    c[2] += 1
                except OSError:
                    pass
        if now >= next_probe:
            next_probe = now + 0.1
            ms, ok = get_index(timeout=10)
            if ok:
                probes.append(ms)
            else:
                failures += 1
    print(f"held at the end: {sum(1 for k, _ in conns.values() if k == 'idle')} idle, "
          f"{sum(1 for k, _ in conns.values() if k == 'slow')} slow; closed by the service: "
          f"{closed['idle']} idle, {closed['slow']} slow")
    summary("new client GET / (connect to last byte)", probes)
    print(f"probes over 1 s: {sum(1 for p in probes if p > 1000)}; failed probes: {failures}")


def upload_once(body, ctype, name):
    head = (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=120) as s:
        s.sendall(head + body)
        data = read_to_close(s)
    return data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""


def prober(seconds, out):
    ms, failures = [], 0
    stop = time.time() + seconds
    while time.time() < stop:
        t, ok = get_index()
        if ok:
            ms.append(t)
        else:
            failures += 1
        time.sleep(0.005)
    out.put((ms, failures))


def uploads(seconds, clients, photo, folder):
    with open(photo, "rb") as f:
        jpeg = f.read()
    boundary = "hostileLoadBoundary"
    results = {"ok": 0, "wrong": 0, "names": []}
    lock = threading.Lock()

    def worker(index):
        n = 0
        while time.time() < stop:
            name = f"u{index}_{n}"
            n += 1
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                    f"filename=\"{name}.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n").encode()
            body += jpeg + f"\r\n--{boundary}--\r\n".encode()
            try:
                answer = upload_once(body, f"multipart/form-data; boundary={boundary}", name)
            except OSError as e:
                answer = str(e).encode()
            with lock:
                if answer == f"url: {name}.png\n".encode():
                    results["ok"] += 1
                    results["names"].append(name)
                else:
                    results["wrong"] += 1
                    print("wrong answer:", answer[:200], file=sys.stderr)

    queue = multiprocessing.Queue()
    probe = multiprocessing.Process(target=prober, args=(seconds, queue))
    stop = time.time() + seconds
    probe.start()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ms, failures = queue.get()
    probe.join()
    from PIL import Image

    whole = broken = 0
    sizes = set()
    for name in results["names"]:
        try:
            with Image.open(os.path.join(folder, name + ".png")) as im:
                im.load()
                sizes.add(im.size)
            whole += 1
        except Exception as e:  # noqa: BLE001 - any decode failure is a broken file
            broken += 1
            print("broken PNG:", name, e, file=sys.stderr)
    print(f"uploads answered right: {results['ok']}, wrong: {results['wrong']} "
          f"({results['ok'] / seconds:.1f} per second)")
    print(f"stored PNGs decoded whole: {whole}, broken: {broken}, sizes: {sorted(sizes)}")
    summary("GET / during the uploads (connect to last byte)", ms)
    print(f"failed GET /: {failures}")


def trickle(count, photo, folder):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    flood = Trickles(count)
    time.sleep(1)
    with open(photo, "rb") as f:
        body = f.read() + b"\r\n--trickleBoundary--\r\n"
    answer = {}

    def honest():
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
                s.sendall(upload_head(len(part_head("honest.jpg")) + len(body), "honest.jpg"))
                for i in range(0, len(body), 1024):
                    s.sendall(body[i:i + 1024])
                    time.sleep(0.125)
                data = read_to_close(s)
            answer["body"] = data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else data
        except OSError as e:
            answer["body"] = repr(e).encode()
        answer["seconds"] = time.perf_counter() - started

    uploader = threading.Thread(target=honest)
    uploader.start()
    probes = []
    for _ in range(10):
        ms, ok = get_index(timeout=3)
        probes.append(ms if ok and ms <= 3000 else None)
        time.sleep(0.2)
    uploader.join(timeout=120)
    flood.close()
    within = [p for p in probes if p is not None]
    print(f"new clients' GET / answered within 3 s: {len(within)} of {len(probes)}"
          + (f" (median {statistics.median(within):.1f} ms)" if within else ""))
    stored = os.path.exists(os.path.join(folder, "honest.png"))
    print(f"honest upload at 8 KB/s ({len(body)} bytes): answer {answer.get('body', b'')[:60]!r} after "
          f"{answer.get('seconds', 0):.1f} s, stored: {stored}")
    print(f"trickling uploads closed by the service: {flood.closed} of {count}")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def heads(count, pid):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_mib(pid)
    pad = b"a" * (1 << 20)
    socks = []
    started = time.perf_counter()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad)
        except OSError:
            pass
        socks.append(s)
    sent = time.perf_counter() - started
    time.sleep(2)
    after = rss_mib(pid)
    probes = [get_index(timeout=10) for _ in range(10)]
    closed = 0
    for s in socks:
        s.settimeout(0.001)
        try:
            closed += s.recv(65536) == b""
        except socket.timeout:
            pass
        except OSError:
            closed += 1
        s.close()
    ok = [ms for ms, good in probes if good]
    print(f"{count} stalled 1 MiB heads sent in {sent:.1f} s; service RSS {before:.0f} MiB before, "
          f"{after:.0f} MiB after (+{after - before:.0f} MiB); closed by the service: {closed}")
    print(f"new client GET / after the heads: {len(ok)} of {len(probes)} answered"
          + (f", median {statistics.median(ok):.1f} ms, max {max(ok):.1f} ms" if ok else ""))


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), len(sys.argv) > 5)
    elif sys.argv[1] == "trickle":
        trickle(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "heads":
        heads(int(sys.argv[2]), int(sys.argv[3]))
    else:
        uploads(float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
