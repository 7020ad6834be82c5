"""Load measures of hostile multipart uploads against running services (see hostile_forms.sh).

For each service binary given, in one run:
  - boundary bomb (boundary of 30,000 x "a", a 3 MB part of "a"): time until answered, alone and
    with 7 bombs at once; GET / on fresh connections meanwhile (p50, p99, max);
  - the longest allowed boundary (70 x "a") over 3 MB of "a" and near misses: time until answered;
  - N stalled uploads of 31 MiB each: the service's RSS once all have arrived, against the
    process-wide form budget (an eighth of physical memory) plus 200 MB.
"""

import glob
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 3050


def head(boundary, length):
    return (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()


def part(boundary):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.jpg\"\r\n\r\n").encode()


def read_answer(s):
    """Reads one answer (Content-Length or close delimited); gives its body."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("closed before the answer")
        buf += chunk
    header, body = buf.split(b"\r\n\r\n", 1)
    length = None
    for line in header.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while length is None or len(body) < length:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        body += chunk
    return body


def timed_upload(boundary, content, timeout):
    """Seconds from the request head to its whole answer, or None past timeout."""
    body = part(boundary) + content + f"\r\n--{boundary}--\r\n".encode()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(timeout)
    start = time.perf_counter()
    s.sendall(head(boundary, len(body)))

    def send():
        try:
            s.sendall(body)
        except OSError:
            pass

    t = threading.Thread(target=send, daemon=True)
    t.start()
    try:
        read_answer(s)
        return time.perf_counter() - start
    except (socket.timeout, OSError, EOFError):
        return None
    finally:
        s.close()


def get_root():
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.settimeout(30)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        read_answer(s)
        return time.perf_counter() - start
    except (socket.timeout, OSError, EOFError):
        return 30.0
    finally:
        s.close()


def ms(v):
    return "timeout" if v is None else f"{v * 1000:.1f} ms"


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def bomber(bomb, timeout, stop, pause, results):
    answered, unanswered = [], 0
    while time.time() < stop:
        t = timed_upload(*bomb, timeout)
        if t is None:
            unanswered += 1
        else:
            answered.append(t)
        time.sleep(pause)
    results.put((answered, unanswered))


def probe(seconds):
    stop = time.time() + seconds
    probes = []
    while time.time() < stop:
        probes.append(get_root())
        time.sleep(0.005)
    return probes


def bombs(label, timeout, rounds, seconds, pause):
    idle = probe(1)
    print(f"{label}: GET / with nothing else ({len(idle)} connections): p50 {ms(pct(idle, 50))}, "
          f"p99 {ms(pct(idle, 99))}, max {ms(max(idle))}")
    bomb = ("a" * 30000, b"a" * 3_000_000)
    widest = ("a" * 70, b"a" * 3_000_000 + (b"\r\n--" + b"a" * 69 + b"b") * 20000)
    alone = [timed_upload(*bomb, timeout) for _ in range(rounds)]
    print(f"{label}: boundary bomb alone: median {ms(statistics.median([a or timeout for a in alone]))}"
          f", max {ms(max(a or timeout for a in alone))}, unanswered {alone.count(None)}/{rounds}")
    wide = [timed_upload(*widest, timeout) for _ in range(rounds)]
    print(f"{label}: 70-byte boundary over 3 MB of its byte: median "
          f"{ms(statistics.median([a or timeout for a in wide]))}, unanswered {wide.count(None)}/{rounds}")
    # Bombers in processes of their own, so the prober's timings carry no wait for the client's
    # interpreter lock.
    stop = time.time() + seconds
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=bomber, args=(bomb, timeout, stop, pause, results)) for _ in range(7)]
    for w in workers:
        w.start()
    time.sleep(0.2)
    probes = probe(stop - time.time())
    answered, unanswered = [], 0
    for _ in workers:
        got, missed = results.get()
        answered += got
        unanswered += missed
    for w in workers:
        w.join()
    if answered:
        print(f"{label}: 7 bombers ({pause * 1000:.0f} ms apart): {len(answered)} answered, median {ms(statistics.median(answered))}, "
              f"p99 {ms(pct(answered, 99))}; {unanswered} unanswered within {timeout:.0f} s")
    else:
        print(f"{label}: 7 bombers: none answered within {timeout:.0f} s")
    print(f"{label}: GET / meanwhile ({len(probes)} connections): p50 {ms(pct(probes, 50))}, "
          f"p99 {ms(pct(probes, 99))}, max {ms(max(probes))}")


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def stalled(label, pid, tmpdir, count):
    budget = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 8
    before = status(pid, "VmRSS")
    boundary = "stalled"
    chunk = b"\0" * (1 << 20)
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(head(boundary, len(part(boundary)) + (32 << 20)) + part(boundary))
        for _ in range(31):
            s.sendall(chunk)
        conns.append(s)
    time.sleep(2)  # let the last reads land
    rss = status(pid, "VmRSS")
    peak = status(pid, "VmHWM")
    spilled = len(glob.glob(os.path.join(tmpdir, "multipart-*")))
    bound = budget + 200_000_000
    print(f"{label}: {count} stalled 31 MiB uploads: RSS {before / 1e6:.0f} MB -> {rss / 1e6:.0f} MB "
          f"(peak {peak / 1e6:.0f} MB), {spilled} on disk; budget {budget / 1e6:.0f} MB + 200 MB = "
          f"{bound / 1e6:.0f} MB: {'under' if peak < bound else 'OVER'}")
    for s in conns:
        s.close()


def main():
    label, pid, tmpdir, phase = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if phase == "bombs":
        bombs(label, float(os.environ.get("BOMB_TIMEOUT", "10")), int(os.environ.get("ROUNDS", "20")),
              float(os.environ.get("SECONDS", "5")), float(os.environ.get("PAUSE", "0.05")))
    else:
        stalled(label, pid, tmpdir, int(phase))


if __name__ == "__main__":
    main()
