"""Standard output or standard error as a pipe nobody reads: the service answers on, its memory
stays bounded, a stop still ends it, and reading again tells how many log lines were dropped."""

import array
import fcntl
import os
import re
import signal
import socket
import subprocess
import termios
import threading
import unittest

# The resident-size helpers of the form tests (functions only: no test class comes along).
from harness import (BIN, LOG_PREFIX, PORT, Conn, Service, post_form, request, rss_bytes, sanitized,
                     sanitizer_report, testdata, wait_until)

PNG = testdata("pngsuite", "basn2c08.png")  # 32 x 32, truecolour 8-bit
PIPE_BYTES = 4096  # one page: the pipe is full after a few lines
DROPPED = re.compile(LOG_PREFIX + r"(\d+) log lines dropped$")


def small_pipe():
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    return read_end, write_end


def unread_bytes(fd):
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


class PipedService(Service):
    """The service with one of its output streams a pipe the test reads only when it chooses."""

    def __init__(self, stream, prefill=False, **kw):
        super().__init__(**kw)
        self.prefill = prefill  # the pipe starts full
        self.stream = stream  # "stdout" or "stderr"
        self.read_end, self.write_end = small_pipe()
        self.taken = b""
        self.reader = None

    def start(self, wait=True):
        if self.prefill:
            os.write(self.write_end, b"." * (PIPE_BYTES - 1) + b"\n")
        out = self.write_end if self.stream == "stdout" else open(self.out_path, "wb")
        err = self.write_end if self.stream == "stderr" else open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.abspath(BIN)], cwd=self.dir, stdout=out, stderr=err,
                                     env=self.env)
        os.close(self.write_end)
        for f in (out, err):
            if not isinstance(f, int):
                f.close()
        if not wait:
            return self
        self.wait_listening()
        return self

    def start_reading(self):
        def drain():
            while True:
                chunk = os.read(self.read_end, 65536)
                if not chunk:
                    return
                self.taken += chunk
        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()

    def wait_taken(self, done, timeout=20):
        """The lines read so far, once done(lines) holds or the time is up."""
        wait_until(lambda: done(self.taken_lines()), timeout)
        return self.taken_lines()

    def taken_lines(self):
        return self.taken.decode("utf-8", "replace").splitlines()

    def piped(self):
        """What the piped stream is, for the harness's checks: the bytes read from it so far."""
        return self.taken.decode("utf-8", "replace")

    def stdout(self):
        return self.piped() if self.stream == "stdout" else super().stdout()

    def stderr(self):
        return self.piped() if self.stream == "stderr" else super().stderr()

    def cleanup(self):
        if self.reader is None:
            self.start_reading()  # so that nothing the service still writes blocks it
        super().cleanup()  # kills the service, so the reader meets the end
        self.reader.join(timeout=20)
        os.close(self.read_end)
        report = sanitizer_report(self.piped()) if self.stream == "stderr" else None
        if report:
            raise AssertionError("the service reported a fault:\n" + report)


def refused_uploads(count, conn):
    """Uploads from a blocked address on one keep-alive connection: each prints its address."""
    body = b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nx\r\n--b--\r\n"
    head = (f"POST /image HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    for _ in range(count):
        conn.send(head + body)
        resp = conn.read_response()
        assert resp.status == 200 and resp.body == b"ip not allowed to post images\n", resp.body


def index_answered(**kw):
    resp = request("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", timeout=20, **kw)
    return resp.status == 200 and resp.body.startswith(b"Welcome")


def stored_upload(name):
    resp = post_form([("file", name + ".png", PNG)], timeout=20, source="127.0.0.2")
    return resp.status == 200 and resp.body == f"url: {name}.png\n".encode()


class BlockedStdoutTest(unittest.TestCase):
    def test_requests_are_answered_and_sigterm_ends_the_process(self):
        svc = PipedService("stdout", config={"Folder": "", "blockedIPs": ["127.0.0.1"]})
        with svc:
            # Refused uploads print their address until the pipe and the service hold no more.
            filler = Conn(timeout=20)
            for _ in range(2000):
                refused_uploads(20, filler)
                if unread_bytes(svc.read_end) >= PIPE_BYTES - 32:
                    break
            self.assertGreaterEqual(unread_bytes(svc.read_end), PIPE_BYTES - 32, "standard output never filled")
            refused_uploads(50, filler)  # queued behind the full pipe
            # Other clients: the welcome, stored uploads and refused ones (all three printing).
            for i in range(5):
                self.assertTrue(index_answered())
                self.assertTrue(stored_upload(f"stored{i}"))
                self.assertTrue(os.path.exists(svc.path(f"stored{i}.png")))
                other = Conn(timeout=20, source="127.0.0.1")
                refused_uploads(3, other)
                other.close()
            filler.close()
            # The log is written from a queue, which on a loaded machine may lag the answers.
            self.assertTrue(wait_until(lambda: "GET\t/\tIndex\t" in svc.stderr(), 10),
                            "the request log goes on")

            os.kill(svc.proc.pid, signal.SIGTERM)
            try:
                status = svc.proc.wait(timeout=11)
            except subprocess.TimeoutExpired:
                self.fail("the process did not end within 11 s of SIGTERM")
            self.assertEqual(status, 0)
            # What was written to the pipe is whole lines: the configuration, then addresses.
            svc.start_reading()
            svc.reader.join(timeout=20)
            lines = svc.taken_lines()
            self.assertEqual(lines[0], "{ [127.0.0.1] [] 0 0}")
            for line in lines[1:]:
                self.assertRegex(line, r"^127\.0\.0\.1:\d+$|^\d+ printed lines dropped$")


class BlockedStderrTest(unittest.TestCase):
    REQUESTS = 1500
    TARGET = "/?" + "q" * 65536  # a 64 KiB log line each: the unbounded queue would grow by 98 MB

    def test_requests_are_answered_memory_stays_bounded_and_the_drops_are_told(self):
        svc = PipedService("stderr", config={"Folder": ""})
        with svc:
            self.assertTrue(index_answered())
            before = rss_bytes(svc.proc.pid)
            conn = Conn(timeout=20)
            req = f"GET {self.TARGET} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
            for i in range(self.REQUESTS):
                conn.send(req)
                self.assertEqual(conn.read_response().status, 200)
            conn.close()
            self.assertTrue(index_answered())
            self.assertTrue(stored_upload("while_blocked"))
            self.assertIn("127.0.0.2:", svc.stdout(), "standard output goes on")
            if not sanitized():
                grown = rss_bytes(svc.proc.pid) - before
                self.assertLess(grown, 64 << 20, f"RSS grew by {grown} bytes")

            # Read again: one line tells how many were dropped once the queue is written; every
            # request's line is there or counted in it, and a request after that is logged.
            svc.start_reading()
            lines = svc.wait_taken(lambda lines: any(DROPPED.match(l) for l in lines))
            told = [int(m.group(1)) for m in map(DROPPED.match, lines) if m]
            self.assertEqual(len(told), 1, "one line tells the drops")
            self.assertGreater(told[0], 0)
            self.assertTrue(index_answered())
            # The long ones, three welcomes and the upload.
            total = self.REQUESTS + 4
            logged = lambda lines: [l for l in lines if re.match(LOG_PREFIX + r"(GET|POST)\t", l)]
            lines = svc.wait_taken(lambda lines: len(logged(lines)) + told[0] >= total)
            self.assertEqual(len(logged(lines)) + told[0], total)
            self.assertRegex(lines[-1], "^" + LOG_PREFIX + r"GET\t/\tIndex\t", "the last request is logged")
            self.assertEqual(sum(1 for l in lines if DROPPED.match(l)), 1)


class FatalLineTest(unittest.TestCase):
    def test_a_full_standard_error_does_not_hold_the_fatal_exit(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", PORT))
        blocker.listen()
        svc = PipedService("stderr", prefill=True, config={"Folder": ""})
        try:
            svc.start(wait=False)
            try:
                status = svc.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.fail("a full standard error held the fatal exit")
            self.assertEqual(status, 1)
            self.assertEqual(svc.stdout(), "{ [] [] 0 0}\n")
        finally:
            blocker.close()
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
