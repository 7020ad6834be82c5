"""Fair shares of image work: clients that never read a large display, and uploads of progressive
JPEGs of very many scans, leave small displays and uploads answered; a stop still ends in time."""

import os
import signal
import socket
import struct
import threading
import time
import unittest
import zlib

from harness import PORT, Service, get, multipart, post_form, testdata
from jpegcheck import png_bytes

# Far above what a small request takes beside the load, far below "for as long as the load stays".
ANSWERED_WITHIN = 15


def peak_rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def textured_png(width, height):
    """An RGB PNG whose rows are shifted copies of one noisy row: small to store and to deflate,
    but a large JPEG when displayed."""
    seed = bytearray(os.urandom(width * 3))
    rows = []
    for y in range(height):
        k = (y * 21) % len(seed)
        rows.append(b"\x00" + bytes(seed[k:] + seed[:k]))
    raw = b"".join(rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 1)) +
            chunk(b"IEND", b""))


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | value
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)  # byte stuffing
        self.acc &= (1 << self.n) - 1

    def finish(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)  # pad with one-bits
        return bytes(self.out)


def progressive_bomb(width, height):
    """A legal greyscale progressive JPEG whose every coefficient is zero: one DC scan, then for
    each of the 63 AC coefficients a first scan at Al=13 and its 13 refinements, 883 scans. Each
    AC scan is a few end-of-band runs, so the file stays small while each scan passes over every
    block."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)

    def segment(marker, payload):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload

    out = bytearray(b"\xff\xd8")
    out += segment(0xDB, b"\x00" + b"\x01" * 64)
    out += segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = b"\x01" + b"\x00" * 15  # one code of length 1, the bit 0
    out += segment(0xC4, b"\x00" + one_code + b"\x00")  # DC: only "difference 0"
    # AC: only end-of-band runs EOB0..EOB14, each a 4-bit code (its index) and r extra bits.
    out += segment(0xC4, b"\x10" + b"\x00\x00\x00\x0f" + b"\x00" * 12 +
                   bytes(r << 4 for r in range(15)))
    # DC: a zero difference (the code 0) per block, then one-bits up to the byte.
    out += segment(0xDA, b"\x01\x01\x00\x00\x00\x00")
    out += b"\x00" * (blocks // 8)
    if blocks % 8:
        out.append(0xFF >> (blocks % 8))
    # AC: the blocks in runs of at most 32767.
    bits = BitWriter()
    left = blocks
    while left:
        run = min(left, 32767)
        r = run.bit_length() - 1
        bits.put(r, 4)
        bits.put(run - (1 << r), r)
        left -= run
    ac_data = bits.finish()
    scans = 1
    for k in range(1, 64):
        for ah, al in [(0, 13)] + [(a + 1, a) for a in range(12, -1, -1)]:
            out += segment(0xDA, bytes([1, 1, 0x00, k, k, (ah << 4) | al]))
            out += ac_data
            scans += 1
    out += b"\xff\xd9"
    assert scans == 883
    return bytes(out)


def timed(f):
    start = time.monotonic()
    result = f()
    return result, time.monotonic() - start


class NeverReadingDisplaysTest(unittest.TestCase):
    """40 clients ask for the display of an 8000 x 8000 image and never read the answer."""

    def test_small_work_is_answered_and_memory_stays_bounded(self):
        # One service's display of a textured PNG is the stored JPEG; a fresh one serves it, so
        # that its peak memory is the clients' alone.
        with Service({"Folder": "store"}, {"store/big.png": textured_png(8000, 8000)}):
            r = get("/images/big.png")
        self.assertEqual(r.body[:2], b"\xff\xd8")
        svc = Service({"Folder": "store"}, {"store/big.jpg": r.body,
                                             "store/small.jpg": testdata("jpeg", "testorig.jpg")})
        svc.start()
        stalled = []
        try:
            print(f"never-reading displays: the stored JPEG has {len(r.body) >> 20} MiB")
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", PORT))
                s.sendall(b"GET /images/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n")
                stalled.append(s)
            slowest = 0.0
            small_png = png_bytes(8, 8, 2, 8, [b"\x10\x20\x30" * 8] * 8)
            deadline = time.monotonic() + 20  # while the large displays decode and code
            rounds = 0
            while time.monotonic() < deadline or rounds < 3:
                r, took = timed(lambda: get("/images/small.jpg"))
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body[:2], b"\xff\xd8", r.body[:100])
                slowest = max(slowest, took)
                r, took = timed(lambda: post_form([("file", "tiny.png", small_png)]))
                self.assertEqual(r.body, b"url: tiny.png\n")
                slowest = max(slowest, took)
                self.assertLess(slowest, ANSWERED_WITHIN, "small work waited behind the displays")
                rounds += 1
            rss = peak_rss_bytes(svc.proc.pid)
            print(f"never-reading displays: slowest small answer {slowest:.2f} s, "
                  f"peak RSS {rss / 2**30:.2f} GiB, {rounds} rounds")
            if not os.environ.get("E2E_SANITIZED"):  # a sanitizer's shadow memory would count
                self.assertLess(rss, 3 << 30)
            # A held answer is still whole, unless it was closed to make room for the others: the
            # first client's, whose display was the first to start (a later one may still queue for
            # the image budget where the machine is slow, as under ThreadSanitizer on two cores).
            reader = stalled.pop(0)
            reader.settimeout(60)
            got = b""
            while not got.endswith(b"\r\n0\r\n\r\n"):
                chunk = reader.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            self.assertIn(b"200 OK", got[:100])
            if got.endswith(b"\r\n0\r\n\r\n"):
                self.assertIn(b"\xff\xd9", got[-64:], "the display's JPEG ends")
            reader.close()
        finally:
            for s in stalled:
                s.close()
            svc.cleanup()


class ProgressiveBombTest(unittest.TestCase):
    """Clients upload a legal progressive JPEG of 883 scans, 10000 x 10000, all coefficients 0."""

    def test_a_small_bomb_is_a_legal_image(self):
        with Service({"Folder": "images"}, dirs=["images"]) as svc:
            r = post_form([("file", "bomb.jpg", progressive_bomb(1024, 256))])
            self.assertEqual(r.body, b"url: bomb.png\n", svc.stderr()[-500:])

    def test_small_work_is_answered_beside_bombs_and_a_stop_ends_in_time(self):
        bomb = progressive_bomb(10000, 10000)
        self.assertLess(len(bomb), 1 << 20)
        svc = Service({"Folder": "images"}, {"images/small.jpg": testdata("jpeg", "testorig.jpg")})
        svc.start()
        answers = []
        body, ctype = multipart([("file", "bomb.jpg", bomb)])
        head = (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        bombers = []
        try:
            def upload_bomb():
                try:
                    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
                    s.sendall(head + body)
                    answers.append(s.recv(1000))
                    s.close()
                except OSError as e:
                    answers.append(repr(e).encode())

            for _ in range(8):
                t = threading.Thread(target=upload_bomb, daemon=True)
                t.start()
                bombers.append(t)
            time.sleep(1)  # the bombs are decoding
            slowest = 0.0
            small_png = png_bytes(8, 8, 2, 8, [b"\x10\x20\x30" * 8] * 8)
            for _ in range(5):
                r, took = timed(lambda: get("/images/small.jpg"))
                self.assertEqual(r.body[:2], b"\xff\xd8")
                slowest = max(slowest, took)
                r, took = timed(lambda: post_form([("file", "tiny.png", small_png)]))
                self.assertEqual(r.body, b"url: tiny.png\n")
                slowest = max(slowest, took)
            self.assertLess(slowest, ANSWERED_WITHIN, "small work waited behind the bombs")
            self.assertEqual(answers, [], "the bombs were still decoding")
            start = time.monotonic()
            os.kill(svc.proc.pid, signal.SIGTERM)
            code = svc.proc.wait(timeout=30)
            took = time.monotonic() - start
            print(f"progressive bombs: slowest small answer {slowest:.2f} s, stop took {took:.2f} s")
            self.assertEqual(code, 0)
            self.assertLess(took, 11, "the stop waited for the bombs past its grace")
            # A bomb that finished before the stop is stored whole; the others store nothing.
            stored = svc.path("images", "bomb.png")
            if os.path.exists(stored):
                with open(stored, "rb") as f:
                    png = f.read()
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(png[-8:-4], b"IEND")
            self.assertEqual([n for n in os.listdir(svc.path("images")) if n.startswith(".")], [])
            for t in bombers:
                t.join(timeout=10)
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
