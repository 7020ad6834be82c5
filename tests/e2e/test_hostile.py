"""Hostile and overloaded clients: idle and slow sockets beyond the descriptor limit, stalled bodies
that the handler never reads, framing of long answers, header rules and the graceful stop."""

import os
import signal
import socket
import subprocess
import time
import unittest

from harness import PORT, Conn, Service, multipart, request, testdata, wait_until

WELCOME = b"Welcome! To send images, go to /image\n"
REFUSED = b"ip not allowed to post images\n"
PNG = testdata("pngsuite", "basn2c08.png")  # 32 x 32, truecolour 8-bit


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=10)


def closed_by_server(sock):
    """True when the server has closed sock; False when it is still open (nothing to read)."""
    sock.settimeout(0.05)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class DescriptorsTest(unittest.TestCase):
    def test_idle_sockets_beyond_the_limit_do_not_lock_out(self):
        # Well under half the connections that fit are slow heads, so reclaim never needs them
        # while idle ones are left.
        cores = len(os.sched_getaffinity(0))
        with Service({"Folder": "x"}, max_files=200 + 3 * cores):
            slow, idle = [], []
            try:
                for _ in range(40):
                    s = connect()
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                    slow.append(s)
                time.sleep(0.3)  # the heads are read before the idle crowd arrives
                for _ in range(400):
                    idle.append(connect())
                r = request("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual((r.status, r.body), (200, WELCOME), "a new client is served")
                self.assertTrue(any(closed_by_server(s) for s in idle), "idle sockets were reclaimed")
                self.assertFalse(any(closed_by_server(s) for s in slow),
                                 "idle ones go before incomplete heads")
                # A slow head that completes is still served.
                slow[0].sendall(b"1\r\n\r\n")
                c = Conn.__new__(Conn)
                c.sock, c.buf, c.closed = slow[0], b"", False
                c.sock.settimeout(10)
                self.assertEqual(c.read_response().body, WELCOME)
            finally:
                for s in slow + idle:
                    s.close()


class UnreadBodyTest(unittest.TestCase):
    def test_answer_does_not_wait_for_a_stalled_body(self):
        # (config, request head and the start of a body that then stalls, status, body)
        huge_chunk = b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"
        rows = [
            ({}, b"POST / HTTP/1.1\r\nHost: x\r\n" + huge_chunk, 404, b"404 page not found\n"),
            ({}, b"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc", 404,
             b"404 page not found\n"),
            ({"blockedIPs": ["127.0.0.1"]},
             b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
             + huge_chunk, 200, REFUSED),
            ({"blockedIPs": ["127.0.0.1"]},
             b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
             b"Content-Length: 100000000\r\n\r\n--b\r\n", 200, REFUSED),
        ]
        for config, raw, status, body in rows:
            with self.subTest(raw=raw[:40]), Service(config):
                c = Conn(timeout=10)
                c.send(raw)
                r = c.read_response()
                self.assertEqual((r.status, r.body), (status, body))
                c.close()

    def test_small_unread_body_keeps_the_connection(self):
        with Service({}):
            c = Conn(timeout=10)
            c.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
            self.assertEqual(c.read_response().status, 404)
            c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_response().body, WELCOME)
            c.close()


class FramingTest(unittest.TestCase):
    def test_long_answer_without_flush_is_streamed(self):
        # The trailing-slash redirect writes its whole body at once, without a flush.
        name = "a" * 2100
        with Service({}):
            for version, framing in (("1.1", "chunked"), ("1.0", "close")):
                with self.subTest(version=version):
                    host = "Host: x\r\n" if version == "1.1" else ""
                    c = Conn(timeout=10)
                    c.send(f"GET /images/{name}/ HTTP/{version}\r\n{host}\r\n")
                    r = c.read_response()
                    self.assertEqual(r.status, 301)
                    self.assertGreater(len(r.body), 2048)
                    self.assertIn(name.encode(), r.body)
                    self.assertIsNone(r.header("Content-Length"))
                    if framing == "chunked":
                        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                    else:
                        self.assertIsNone(r.header("Transfer-Encoding"))
                        self.assertTrue(c.closed, "HTTP/1.0: the end of the body is the close")
                    c.close()
            # At the limit the answer still has a length.
            short = "b" * 1900
            r = request(f"GET /images/{short}/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(r.header("Content-Length"), str(len(r.body)))

    def test_header_rules(self):
        rows = [
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request: too many Host headers"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", b"400 Bad Request: too many Host headers"),
            (b"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request: too many Host headers"),
            (b"GET / HTTP/1.1\r\n\r\n", b"400 Bad Request: missing required Host header"),
        ]
        with Service({}):
            for raw, body in rows:
                with self.subTest(raw=raw):
                    c = Conn(timeout=10)
                    c.send(raw)
                    r = c.read_response()
                    self.assertEqual((r.status, r.body), (400, body))
                    self.assertTrue(c.is_closed())
                    c.close()


class StopTest(unittest.TestCase):
    def test_sigterm_finishes_requests_in_flight_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                svc = Service({"Folder": "images"}, dirs=["images"]).start()
                try:
                    idle = Conn(timeout=10)
                    body, ctype = multipart([("file", "photo.png", PNG)])
                    upload = Conn(timeout=10)
                    upload.send(f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                                f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:100])
                    time.sleep(0.2)  # the upload is in flight when the signal comes
                    os.kill(svc.proc.pid, sig)
                    self.assertTrue(idle.is_closed(timeout=5), "an idle connection is closed")
                    upload.send(body[100:])
                    r = upload.read_response()
                    self.assertEqual(r.body, b"url: photo.png\n")
                    self.assertEqual(r.header("Connection"), "close")
                    self.assertEqual(svc.proc.wait(timeout=15), 0)
                    self.assertTrue(os.path.exists(svc.path("images", "photo.png")))
                    with self.assertRaises(OSError):
                        connect().close()
                finally:
                    svc.cleanup()

    def test_stop_ends_within_the_grace_whatever_the_clients_do(self):
        # Clients that never read a long answer, bodies that trickle, a head that never ends and
        # an upload stalled in a temporary file: the stop waits out the 10 s grace for them and
        # then ends within a second, with its temporary files gone.
        from PIL import Image
        import io
        import random
        rnd = random.Random(5)
        noise = Image.frombytes("RGB", (1500, 1500), rnd.randbytes(1500 * 1500 * 3))
        buf = io.BytesIO()
        noise.save(buf, "JPEG", quality=95)
        svc = Service({"Folder": "images"}, dirs=["images", "tmp"], files={"big.jpg": buf.getvalue()})
        svc.env["TMPDIR"] = svc.path("tmp")
        svc.start()
        clients = []
        try:
            for _ in range(3):  # never read their answer
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", PORT))
                s.sendall(b"GET /images/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n")
                clients.append(s)
            trickle = connect()
            trickle.sendall(b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                            b"Content-Length: 100000000\r\n\r\n--b\r\n"
                            b'Content-Disposition: form-data; name="file"; filename="t.png"\r\n\r\n')
            clients.append(trickle)
            slow_head = connect()
            slow_head.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            clients.append(slow_head)
            spilled = connect()
            spilled.sendall(b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                            b"Content-Length: 100000000\r\n\r\n--b\r\n"
                            b'Content-Disposition: form-data; name="file"; filename="big.png"\r\n\r\n'
                            + b"x" * (33 << 20))
            clients.append(spilled)
            self.assertTrue(wait_until(lambda: os.listdir(svc.path("tmp")), 10),
                            "the part went to a temporary file")
            os.kill(svc.proc.pid, signal.SIGTERM)
            signalled = time.monotonic()
            ended = None
            while time.monotonic() < signalled + 30:
                try:
                    trickle.send(b"x")
                except OSError:
                    pass  # closed at the end of the grace
                if svc.proc.poll() is not None:
                    ended = time.monotonic() - signalled
                    break
                time.sleep(0.5)
            self.assertIsNotNone(ended, "the stop never ended")
            self.assertEqual(svc.proc.returncode, 0)
            # The grace, then at most a second; a little more for a loaded or sanitized build.
            self.assertLess(ended, 10 + 1 + 1.5, f"the stop took {ended:.1f} s")
            self.assertEqual(os.listdir(svc.path("tmp")), [])
        finally:
            for s in clients:
                s.close()
            svc.cleanup()

    def test_stop_closes_a_stalled_upload_after_the_grace_and_removes_its_temporary_file(self):
        svc = Service({"Folder": "images"}, dirs=["images", "tmp"])
        svc.env["TMPDIR"] = svc.path("tmp")
        svc.start()
        try:
            head = (b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    b"Content-Length: 100000000\r\n\r\n--b\r\n"
                    b'Content-Disposition: form-data; name="file"; filename="big.png"\r\n\r\n')
            upload = Conn(timeout=30)
            upload.send(head + b"x" * (33 << 20))  # past the form's memory: a temporary file
            self.assertTrue(wait_until(lambda: os.listdir(svc.path("tmp")), 10),
                            "the part went to a temporary file")
            os.kill(svc.proc.pid, signal.SIGTERM)
            self.assertEqual(svc.proc.wait(timeout=30), 0)
            self.assertEqual(os.listdir(svc.path("tmp")), [])
            self.assertTrue(upload.is_closed(timeout=5))
            upload.close()
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
