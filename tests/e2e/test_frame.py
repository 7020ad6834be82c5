"""The service frame against the real binary: start-up, the welcome line, redirects, 404, HTTP rules."""

import os
import re
import socket
import subprocess
import time
import unittest

from harness import LOG_PREFIX, PORT, Conn, Service, get, has_ipv6_loopback, request

WELCOME = b"Welcome! To send images, go to /image\n"


class FrameTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service({"Folder": "images", "imgWidth": 640}).start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def test_index_answer_and_log_line(self):
        before = len(self.svc.stderr().splitlines())
        r = get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("Content-Length"), "38")
        self.assertEqual(r.body, WELCOME)
        lines = self.svc.wait_for_stderr_lines(before + 1)
        self.assertRegex(lines[before], "^" + LOG_PREFIX + r"GET\t/\tIndex\t[0-9.]+(ns|µs|ms|s)$")

    def test_index_with_query_logs_target(self):
        before = len(self.svc.stderr().splitlines())
        r = get("/?lang=ca")
        self.assertEqual(r.body, WELCOME)
        lines = self.svc.wait_for_stderr_lines(before + 1)
        self.assertIn("GET\t/?lang=ca\tIndex\t", lines[before])

    def test_startup_prints_config(self):
        self.assertEqual(self.svc.stdout(), "{images [] [] 640 0}\n")

    def test_redirects_and_not_found(self):
        # (request line, status, Location, body)
        html = lambda loc: f'<a href="{loc}">Moved Permanently</a>.\n\n'.encode()
        rows = [
            ("GET // HTTP/1.1", 301, "/", b""),
            ("GET /./ HTTP/1.1", 301, "/", b""),
            ("GET /images//a.png?x=1 HTTP/1.1", 301, "/images/a.png?x=1", b""),
            ("GET /images/../image HTTP/1.1", 301, "/image", b""),
            ("GET /image HTTP/1.1", 404, None, b"404 page not found\n"),
            ("POST / HTTP/1.1", 404, None, b"404 page not found\n"),
            ("get / HTTP/1.1", 404, None, b"404 page not found\n"),
            ("POST /image/ HTTP/1.1", 301, "/image", b""),
            ("GET /images/a.png/ HTTP/1.1", 301, "/images/a.png", html("/images/a.png")),
            ("GET /images/a.png/?q=1&r=2 HTTP/1.1", 301, "/images/a.png?q=1&r=2",
             html("/images/a.png?q=1&amp;r=2")),
            ("GET /images/ HTTP/1.1", 404, None, b"404 page not found\n"),
            ("GET /images/a%2Fb.png HTTP/1.1", 404, None, b"404 page not found\n"),
            ("GET /images/a%28b%29.png//x HTTP/1.1", 301, "/images/a%28b%29.png/x", b""),
            ("GET http://example.com//x HTTP/1.1", 301, "http://example.com/x", b""),
        ]
        # Log lines are written by a thread of their own, in order: the line of a logged request
        # is queued before its answer goes out. So the lines between two marker requests are
        # exactly those of the requests between them, however late earlier tests' lines arrive.
        def marker(name):
            get("/?" + name)
            deadline = time.time() + 10
            while time.time() < deadline:
                lines = self.svc.stderr().splitlines()
                found = [i for i, l in enumerate(lines) if f"\t/?{name}\t" in l]
                if found:
                    return found[-1]
                time.sleep(0.02)
            self.fail(f"no log line for the marker {name}")

        before = marker("before-redirects")
        for line, status, location, body in rows:
            with self.subTest(line):
                r = request(line + "\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Location"), location)
                self.assertEqual(r.body, body)
                if status == 404:
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                if body.startswith(b"<a"):
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        after = marker("after-redirects")
        self.assertEqual(self.svc.stderr().splitlines()[before + 1:after], [],
                         "redirects and 404s are not logged")

    def test_head_gets_no_body(self):
        r = request("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", head=True)
        self.assertEqual(r.status, 404)
        c = Conn()
        c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response(head=True).status, 404)
        second = c.read_response()  # a body after HEAD would be misread here
        self.assertEqual(second.body, WELCOME)
        c.close()

    def test_http10_and_keep_alive(self):
        c = Conn()
        c.send("GET / HTTP/1.0\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.body, WELCOME)
        self.assertTrue(c.is_closed(), "HTTP/1.0 without keep-alive closes")
        c.close()

        c = Conn()
        c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.header("Connection"), "keep-alive")
        c.send("GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(c.read_response().body, WELCOME)
        c.close()

        c = Conn()
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().body, WELCOME)
        c.send("GET /?again HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().body, WELCOME)
        self.assertFalse(c.is_closed(timeout=0.3), "HTTP/1.1 keeps the connection")
        c.close()

    def test_pipelined_requests_answered_in_order(self):
        c = Conn()
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().status, 200)
        self.assertEqual(c.read_response().status, 404)
        c.close()

    def test_bad_requests_get_400_and_close(self):
        rows = [
            b"GARBAGE\r\n\r\n",
            b"GET / HTTP/1.1\r\n\r\n",  # no Host
            b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
            b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
            b"POST /image HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
            b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        ]
        for raw in rows:
            with self.subTest(raw):
                c = Conn()
                c.send(raw)
                r = c.read_response()
                self.assertEqual(r.status, 400)
                self.assertEqual(r.reason, "Bad Request")
                self.assertTrue(r.body.startswith(b"400 Bad Request"))
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertTrue(c.is_closed())
                c.close()

    def test_oversized_header_gets_431(self):
        c = Conn()
        c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + "a" * (1048576 + 8192) + "\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.status, 431)
        self.assertTrue(c.is_closed())
        c.close()
        # Just under the bound is fine.
        r = request("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + "a" * 1048000 + "\r\nConnection: close\r\n\r\n")
        self.assertEqual(r.status, 200)

    def test_unread_body_never_becomes_next_request(self):
        c = Conn()
        smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled)
        self.assertEqual(c.read_response().body, WELCOME)
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().status, 200)
        c.close()

    def test_no_continue_when_body_not_read(self):
        c = Conn()
        c.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, WELCOME)
        c.close()

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this host")
    def test_last_chunk_in_pieces_keeps_the_service_up(self):
        # The last chunk and the end of the trailers one byte per segment, as a slow client
        # may send them; the body is drained after the 404 and the connection goes on.
        c = Conn()
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.send(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")
        for byte in b"0\r\n\r\n":
            time.sleep(0.05)
            c.send(bytes([byte]))
        self.assertEqual(c.read_response().status, 404)
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().body, WELCOME)
        c.close()
        self.assertEqual(get("/").body, WELCOME)

    def test_ipv6_loopback(self):
        r = request("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", host="::1", family=socket.AF_INET6)
        self.assertEqual(r.body, WELCOME)


class StartupTest(unittest.TestCase):
    def test_missing_config(self):
        with Service(None) as svc:
            self.assertEqual(get("/").status, 200)
            self.assertEqual(svc.stdout(), "error:  open config.json: no such file or directory\n{ [] [] 0 0}\n")

    def test_config_is_a_directory(self):
        svc = Service(None)
        os.mkdir(svc.path("config.json"))
        with svc:
            self.assertEqual(svc.stdout(), "error:  read config.json: is a directory\n{ [] [] 0 0}\n")

    def test_accept_backs_off_when_out_of_descriptors(self):
        with Service({"Folder": "x"}, max_files=64 + 3 * len(os.sched_getaffinity(0))) as svc:
            held = []
            try:
                for _ in range(100):
                    held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
                time.sleep(0.3)
            finally:
                for s in held:
                    s.close()
            time.sleep(0.2)
            self.assertEqual(get("/").status, 200, "serving goes on once descriptors are free")
            retries = re.findall(r"http: Accept error: (.*); retrying in (\S+)", svc.stderr())
            self.assertTrue(retries, svc.stderr())
            self.assertIn("too many open files", retries[0][0])
            self.assertEqual(retries[0][1], "5ms")
            # Each wait doubles the one before, up to a second, unless an accept succeeded in
            # between (a reclaim made room), which starts again at 5 ms: how many accepts
            # succeed between the failures depends on the scheduling, the rule does not.
            waits = {"5ms": 5, "10ms": 10, "20ms": 20, "40ms": 40, "80ms": 80, "160ms": 160,
                     "320ms": 320, "640ms": 640, "1s": 1000}
            previous = 0
            for text, wait in retries:
                self.assertIn(wait, waits, retries)
                ms = waits[wait]
                self.assertIn(ms, (5, min(previous * 2, 1000)), retries)
                previous = ms

    def test_port_taken(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", PORT))
        blocker.listen()
        svc = Service({"Folder": "x"})
        try:
            svc.start(wait=False)
            self.assertEqual(svc.proc.wait(timeout=10), 1)
            self.assertEqual(svc.stdout(), "{x [] [] 0 0}\n")
            self.assertRegex(svc.stderr(), "^" + LOG_PREFIX + "listen tcp :3050: bind: address already in use\n$")
        finally:
            blocker.close()
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
