"""Drives three instances behind nginx on one shared folder; run through run.sh.

Concurrent uploads of distinct and equal names, displays of what another instance stored, and one
instance killed with SIGKILL and restarted mid-load. Afterwards every answered "url:" name must be a
whole PNG, no temporary file may be left, and nginx's error log may name only the killed instance.
Then a rolling restart under load: each instance in turn stopped with SIGTERM and started again,
while every request must still be answered by some instance and every answered upload be whole.
"""

import http.client
import io
import os
import re
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

from cluster import BALANCER, NET, Cluster, address

INSTANCES = 3
KILLED = 2
WIDTH = 160
CLIENTS = 12
DISTINCT, EQUAL, EQUAL_NAMES, SHOWN = 120, 120, 3, 8
# Rounds (an upload and the display of what it stored) that each stop and each start must see
# pass under load, and the most rounds a rolling restart may take in all.
ROUNDS_BETWEEN, MOST_ROUNDS = 24, 3000


def photo(width, height, seed):
    im = Image.effect_noise((width, height), 40 + seed).convert("RGB")
    im = Image.merge("RGB", [im.getchannel(0), im.getchannel(0).rotate(90 * seed), im.getchannel(0)])
    out = io.BytesIO()
    im.save(out, "JPEG", quality=90)
    return out.getvalue()


def upload(addr, name, content, timeout=60):
    boundary = "scaleoutBoundary7"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n\r\n"
            .encode() + content + f"\r\n--{boundary}--\r\n".encode())
    c = http.client.HTTPConnection(*addr, timeout=timeout)
    try:
        c.request("POST", "/image", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def get(addr, path, timeout=60):
    c = http.client.HTTPConnection(*addr, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        c.close()


def whole_image(data):
    im = Image.open(io.BytesIO(data))
    im.load()  # every row: a cut or mixed file fails here
    return im.size


def rolling_restart(cluster, photo_bytes, failures):
    """Clients upload and display in a loop while each instance is stopped (SIGTERM) and started
    again in turn. Returns (rounds, failed rounds, answered names)."""
    lock = threading.Condition()
    rounds = [0]
    failed = []
    answered = []
    finished = threading.Event()

    def client(t):
        k = 0
        while not finished.is_set():
            name = f"roll{t}_{k}"
            k += 1
            why = None
            try:
                status, body = upload(BALANCER, name + ".jpg", photo_bytes)
                if status != 200 or body != f"url: {name}.png\n".encode():
                    why = f"upload {name}: {status} {body[:60]!r}"
                else:
                    with lock:
                        answered.append(name + ".png")
                    status, ctype, body = get(BALANCER, f"/images/{name}.png")
                    if status != 200 or ctype != "image/jpeg" or whole_image(body)[0] != WIDTH:
                        why = f"display {name}: {status} {ctype}"
            except Exception as e:  # noqa: BLE001 - every failure is counted
                why = f"{name}: {e!r}"
            with lock:
                rounds[0] += 1
                if why:
                    failed.append(why)
                if rounds[0] >= MOST_ROUNDS:
                    finished.set()
                lock.notify_all()

    def wait_rounds(count):
        with lock:
            target = rounds[0] + count
            lock.wait_for(lambda: rounds[0] >= target or finished.is_set(), timeout=120)

    threads = [threading.Thread(target=client, args=(t,)) for t in range(CLIENTS)]
    for t in threads:
        t.start()
    try:
        wait_rounds(ROUNDS_BETWEEN)
        for n in range(1, INSTANCES + 1):
            status = cluster.stop(n)
            if status != 0:
                failures.append(f"instance {n} ended with {status} on SIGTERM")
            wait_rounds(ROUNDS_BETWEEN)  # served by the other two alone
            cluster.start(n)
            wait_rounds(ROUNDS_BETWEEN)
    finally:
        finished.set()
        for t in threads:
            t.join(timeout=120)
    if rounds[0] >= MOST_ROUNDS:
        failures.append(f"rolling restart did not end within {MOST_ROUNDS} rounds")
    for why in failed[:5]:
        failures.append("rolling restart: " + why)
    if failed:
        failures.append(f"rolling restart: {len(failed)} of {rounds[0]} rounds failed")
    for name in answered:
        try:
            with open(os.path.join(cluster.images, name), "rb") as f:
                if whole_image(f.read())[0] != WIDTH:
                    failures.append(f"rolling restart: {name}: wrong width")
        except Exception as e:  # noqa: BLE001
            failures.append(f"rolling restart: {name}: {e!r}")
    return rounds[0], len(failed), len(answered)


def main():
    # A timeout's SIGTERM still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    cluster = Cluster(INSTANCES, {"imgWidth": WIDTH})
    failures = []
    try:
        cluster.up()
        for n in range(1, INSTANCES + 1):
            cluster.start(n)
        cluster.start_nginx()
        photos = [photo(800, 600, seed) for seed in range(4)]

        # Stored by instance 1 alone, shown through the balancer by whichever instance it picks.
        shown = []
        for k in range(SHOWN):
            status, body = upload(address(1), f"shown{k}.jpg", photos[k % 4])
            if body != f"url: shown{k}.png\n".encode():
                failures.append(f"direct upload shown{k}: {status} {body!r}")
            shown.append(f"shown{k}.png")

        jobs = [("upload", f"d{i}.jpg", photos[i % 4]) for i in range(DISTINCT)]
        jobs += [("upload", f"same{i % EQUAL_NAMES}.jpg", photos[i % 4]) for i in range(EQUAL)]
        jobs += [("show", name, None) for name in shown * 4]
        # Displays of names other instances are replacing meanwhile: the old file or the new, whole.
        jobs += [("show replaced", f"same{i % EQUAL_NAMES}.png", None) for i in range(30)]
        jobs = [jobs[(i * 7919) % len(jobs)] for i in range(len(jobs))]  # interleaved, fixed order

        lock = threading.Lock()
        answered = []  # stored names from "url:" answers
        bad_gateway = [0]
        cut_off = [0]  # displays whose answer ended early
        done = [0]
        phase = threading.Condition(lock)

        def run(job):
            kind, name, content = job
            try:
                if kind == "upload":
                    status, body = upload(BALANCER, name, content)
                    with lock:
                        if status == 200 and body.startswith(b"url: "):
                            answered.append(body[5:].decode().strip())
                        elif status == 502:  # in flight on the killed instance, never resent
                            bad_gateway[0] += 1
                        else:
                            failures.append(f"upload {name}: {status} {body[:80]!r}")
                else:
                    try:
                        status, ctype, body = get(BALANCER, "/images/" + name)
                    except http.client.IncompleteRead:
                        # Streamed by the killed instance when it died: cut off, never whole-looking.
                        with lock:
                            cut_off[0] += 1
                        return
                    if kind == "show replaced" and body.startswith(b"open " + name.encode()):
                        pass  # asked before its first store
                    elif status != 200 or ctype != "image/jpeg" or whole_image(body)[0] != WIDTH:
                        with lock:
                            failures.append(f"display {name}: {status} {ctype}")
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                with lock:
                    failures.append(f"{kind} {name}: {e!r}")
            finally:
                with lock:
                    done[0] += 1
                    phase.notify_all()

        def conductor():
            # SIGKILL once a third of the work is answered, restart after two thirds.
            with lock:
                phase.wait_for(lambda: done[0] >= len(jobs) // 3, timeout=120)
            cluster.kill(KILLED)
            with lock:
                phase.wait_for(lambda: done[0] >= 2 * len(jobs) // 3, timeout=120)
            cluster.start(KILLED)

        director = threading.Thread(target=conductor)
        director.start()
        with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            list(pool.map(run, jobs))
        director.join(timeout=60)

        # The restarted instance serves what the others stored.
        status, ctype, body = get(address(KILLED), "/images/d0.png")
        if "d0.png" in answered and (status != 200 or ctype != "image/jpeg"):
            failures.append(f"restarted instance shows d0.png: {status} {ctype}")

        # Nothing lost or torn.
        for name in sorted(set(answered)):
            try:
                with open(os.path.join(cluster.images, name), "rb") as f:
                    if whole_image(f.read())[0] != WIDTH:
                        failures.append(f"{name}: wrong width")
            except Exception as e:  # noqa: BLE001
                failures.append(f"{name}: {e!r}")
        hidden = [f for f in os.listdir(cluster.images) if f.startswith(".")]
        if hidden:
            failures.append(f"temporary files left: {hidden}")
        # nginx resends what the killed instance had not begun to answer; what it had begun fails.
        # That it was the killed instance is checked by nginx's error log below.
        if bad_gateway[0] + cut_off[0] > CLIENTS:
            failures.append(f"{bad_gateway[0]} uploads and {cut_off[0]} displays failed, "
                            "more than were in flight at the kill")
        if len(answered) < DISTINCT + EQUAL - CLIENTS:
            failures.append(f"only {len(answered)} uploads answered")

        # Every instance shows the client's address, read from nginx's X-Forwarded-For.
        for n in range(1, INSTANCES + 1):
            lines = [l for l in cluster.output(n).splitlines() if not l.startswith("{")]
            odd = [l for l in lines if l != "127.0.0.1" and not (n == 1 and re.match(rf"^{NET}\.1\.1:\d+$", l))]
            if odd:
                failures.append(f"instance {n} printed {odd[:3]}")
        served = {}
        for n in range(1, INSTANCES + 1):
            served[n] = cluster.output(n, "err").count("\tImageShow\t")
        if sum(served[n] for n in served if n != 1) == 0:
            failures.append(f"no display reached an instance other than the one that stored: {served}")

        # nginx retried only the killed instance's requests.
        with open(cluster.error_log) as f:
            log = [l for l in f.read().splitlines() if re.search(r"\[(warn|error|crit|alert|emerg)\]", l)]
        killed = f"{NET}.{KILLED}.2:3050"
        others = [l for l in log if killed not in l]
        if others:
            failures.append(f"nginx logged other failures: {others[:3]}")
        if not any(killed in l for l in log):
            failures.append("nginx never noticed the killed instance")
        if os.environ.get("SCALEOUT_SHOW_LOG"):
            print("\n".join(log))
        print(f"uploads answered {len(answered)}, 502 {bad_gateway[0]}, displays cut off {cut_off[0]}, "
              f"displays per instance {served}, "
              f"nginx lines about instance {KILLED}: {len(log)}")

        rounds, failed, stored = rolling_restart(cluster, photos[0], failures)
        print(f"rolling restart: rounds {rounds}, failed {failed}, uploads answered and whole {stored}")
        if os.environ.get("SCALEOUT_SHOW_LOG"):
            with open(cluster.error_log) as f:
                print("\n".join(l for l in f.read().splitlines()[len(log):] if "[error]" in l))
    finally:
        cluster.close()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
