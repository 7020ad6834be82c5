"""Image routes under hostile load (a measurement, not a test): small displays and uploads timed
beside clients that hold the image budget or the compute threads. Each build named runs in turn.
  python3 bench/hostile_images.py displays BUILD_DIR...   40 never-reading displays of 8000 x 8000
  python3 bench/hostile_images.py bombs BUILD_DIR...      8 uploads of a progressive JPEG of 883 scans
Run it in a network namespace of its own (it serves port 3050); bench/hostile_load.sh does."""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/e2e"))

import harness  # noqa: E402
from harness import PORT, Service, get, multipart, post_form, testdata  # noqa: E402
from jpegcheck import png_bytes  # noqa: E402
from test_fair_images import peak_rss_bytes, progressive_bomb, textured_png  # noqa: E402

SMALL_PNG = png_bytes(8, 8, 2, 8, [b"\x10\x20\x30" * 8] * 8)


def small_work(seconds):
    """Small displays and uploads one after another for seconds: (answers, failed, median, max)."""
    took, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for ask in (lambda: get("/images/small.jpg"), lambda: post_form([("file", "tiny.png", SMALL_PNG)])):
            start = time.monotonic()
            try:
                ask()
            except OSError:
                failed += 1
            took.append(time.monotonic() - start)
    took.sort()
    return len(took), failed, took[len(took) // 2], took[-1]


def displays(builds):
    with Service({"Folder": "store"}, {"store/big.png": textured_png(8000, 8000)}):
        big = get("/images/big.png").body
    for build in builds:
        harness.BIN = os.path.join(build, "imageservice")
        svc = Service({"Folder": "store"}, {"store/big.jpg": big, "store/small.jpg": testdata("jpeg", "testorig.jpg")})
        svc.start()
        held = []
        try:
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", PORT))
                s.sendall(b"GET /images/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n")
                held.append(s)
            answers, failed, median, most = small_work(20)
            rss = peak_rss_bytes(svc.proc.pid)
            print(f"{build}: 40 never-reading displays: {answers} small answers, {failed} failed, "
                  f"median {median * 1000:.1f} ms, slowest {most:.2f} s, peak RSS {rss / 2**30:.2f} GiB")
        finally:
            for s in held:
                s.close()
            svc.cleanup()


def bombs(builds):
    body, ctype = multipart([("file", "bomb.jpg", progressive_bomb(10000, 10000))])
    head = (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    for build in builds:
        harness.BIN = os.path.join(build, "imageservice")
        svc = Service({"Folder": "images"}, {"images/small.jpg": testdata("jpeg", "testorig.jpg")})
        svc.start()
        held = []
        try:
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", PORT))
                s.sendall(head + body)
                held.append(s)
            time.sleep(1)
            answers, failed, median, most = small_work(15)
            start = time.monotonic()
            os.kill(svc.proc.pid, signal.SIGTERM)
            try:
                svc.proc.wait(timeout=40)
                stop = f"{time.monotonic() - start:.2f} s"
            except Exception:
                stop = "more than 40 s"
            print(f"{build}: 8 progressive bombs: {answers} small answers, {failed} failed, "
                  f"median {median * 1000:.1f} ms, slowest {most:.2f} s, SIGTERM to exit {stop}")
        finally:
            for s in held:
                s.close()
            svc.cleanup()


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("displays", "bombs"):
        sys.exit(__doc__)
    {"displays": displays, "bombs": bombs}[sys.argv[1]]([os.path.abspath(b) for b in sys.argv[2:]])
