"""Shared resources under hostile load: descriptors held by trickling bodies, memory held by stalled
request heads, and connections going away while reclaims run."""

import os
import selectors
import socket
import threading
import time
import unittest

from harness import PORT, Conn, Service, rss_bytes, sanitized, sanitizer, testdata

WELCOME = b"Welcome! To send images, go to /image\n"
BOUNDARY = "trickleBoundary"


def head_budget_bytes():
    """What the service allows incomplete heads beyond 4 KiB each: a 32nd of memory, 32-256 MiB."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return min(max(memory // 32, 32 << 20), 256 << 20)


def part_head(filename):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n").encode()


def upload_head(length, filename):
    """The request head and the part's head of an upload whose body is length bytes."""
    return (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode() + part_head(filename)


def answered(timeout):
    """A new client's GET / answered in full within timeout seconds (a deadline, not a measure)."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.settimeout(timeout)
            deadline = time.monotonic() + timeout
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200") and data.endswith(WELCOME)
    except OSError:
        return False


class Trickles:
    """count uploads that announce 100 MB and then send one byte every half second, from a thread
    of their own; what the service closes stays closed. They come in waves, each sending its head
    at once and trickling from then on, so that those the service takes are all trickling bodies
    by the time it is full."""

    def __init__(self, count):
        self.count = count
        self.socks = []
        self.closed = 0
        self.ready = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        self.ready.wait(timeout=60)

    def open_wave(self, sel, first, size):
        for i in range(first, min(first + size, self.count)):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(upload_head(100_000_000, f"t{i}.jpg"))
            s.setblocking(False)
            self.socks.append(s)
            sel.register(s, selectors.EVENT_READ)

    def run(self):
        sel = selectors.DefaultSelector()
        opened = 0
        next_drip = next_wave = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if opened < self.count and now >= next_wave:
                self.open_wave(sel, opened, 25)
                opened += 25
                next_wave = now + 0.1
                if opened >= self.count:
                    self.ready.set()
            for key, _ in sel.select(timeout=0.02):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    self.socks.remove(key.fileobj)
                    key.fileobj.close()
                    self.closed += 1
            if time.monotonic() >= next_drip:
                next_drip += 0.5
                for s in self.socks:
                    try:
                        s.send(b"\xff")
                    except OSError:
                        pass  # its buffer is full: next time
        sel.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class TricklingBodiesTest(unittest.TestCase):
    def test_trickling_bodies_at_the_descriptor_limit_give_way(self):
        jpeg = testdata("jpeg-gen", "icc-srgb.jpg")
        with Service({"Folder": "images"}, dirs=["images"], max_files=256) as svc:
            trickles = Trickles(250)
            try:
                time.sleep(1)  # the tricklers hold what the service can take
                # An honest upload at 8 KB/s beside them.
                body = jpeg + f"\r\n--{BOUNDARY}--\r\n".encode()
                head = upload_head(len(part_head("honest.jpg")) + len(body), "honest.jpg")
                result = {}

                def honest():
                    try:
                        c = Conn(timeout=30)
                        c.send(head)
                        for i in range(0, len(body), 1024):
                            c.send(body[i:i + 1024])
                            time.sleep(0.125)
                        result["answer"] = c.read_response().body
                        c.close()
                    except OSError as e:
                        result["answer"] = repr(e).encode()

                uploader = threading.Thread(target=honest)
                uploader.start()
                probes = []
                for _ in range(10):
                    probes.append(answered(timeout=3))
                    time.sleep(0.2)
                uploader.join(timeout=60)
                self.assertGreaterEqual(sum(probes), 8, f"new clients answered: {probes}")
                self.assertEqual(result.get("answer"), b"url: honest.png\n")
                self.assertTrue(os.path.exists(svc.path("images", "honest.png")))
                self.assertGreater(trickles.closed, 0, "trickles were reclaimed")
            finally:
                trickles.close()


class StalledHeadsTest(unittest.TestCase):
    def test_stalled_heads_beyond_the_budget_close_the_oldest(self):
        budget = head_budget_bytes()
        count = budget // (1 << 20) + 64  # more 1 MiB heads than the budget holds
        with Service({"Folder": "images"}) as svc:
            baseline = rss_bytes(svc.proc.pid)
            heads = []
            try:
                for i in range(count):
                    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                    try:
                        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (1 << 20))
                    except OSError:
                        pass  # closed by the service to make room
                    heads.append(s)
                time.sleep(0.5)  # what was sent is read
                grown = rss_bytes(svc.proc.pid) - baseline
                # At once in a release build; ThreadSanitizer runs the service several times slower.
                at_once = 5 if sanitizer() == "thread" else 1
                self.assertTrue(answered(timeout=at_once), "a new client is answered at once")
                closed = 0
                for s in heads:
                    s.settimeout(0.01)
                    try:
                        closed += s.recv(1 << 16) == b""
                    except socket.timeout:
                        pass
                    except OSError:
                        closed += 1
                self.assertGreater(closed, 0, "the oldest heads were closed")
                if not sanitized():
                    # Each head's buffer doubles up to 2 MiB; the budget counts every byte of it.
                    self.assertLess(grown, budget + (128 << 20), f"RSS grew by {grown >> 20} MiB")
                # A head that completes is still served.
                s = heads[-1]
                s.settimeout(10)
                s.sendall(b"\r\n\r\n")
                c = Conn.__new__(Conn)
                c.sock, c.buf, c.closed = s, b"", False
                self.assertEqual(c.read_response().body, WELCOME)
            finally:
                for s in heads:
                    s.close()


class ChurnTest(unittest.TestCase):
    def test_connections_going_away_while_reclaims_run(self):
        # At the descriptor limit every failed accept runs a reclaim, while connections of every
        # kind close on their own: a last reference may go inside a reclaim.
        with Service({"Folder": "images"}, max_files=128 + 3 * len(os.sched_getaffinity(0))):
            stop = time.monotonic() + 3
            errors = []

            def churn(kind):
                while time.monotonic() < stop:
                    try:
                        held = [socket.create_connection(("127.0.0.1", PORT), timeout=5)
                                for _ in range(40)]
                        for s in held:
                            if kind == "head":
                                s.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
                            elif kind == "body":
                                s.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab")
                        for s in held:
                            s.close()
                    except OSError as e:
                        errors.append(e)

            threads = [threading.Thread(target=churn, args=(k,)) for k in ("idle", "head", "body", "idle")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertTrue(answered(timeout=10), "the service still answers after the churn")


if __name__ == "__main__":
    unittest.main()
