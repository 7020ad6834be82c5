"""The graceful stop drops no request whose bytes had come: connections still in the accept queue
and kept-alive ones with their next request waiting are answered, with Connection: close, while
idle ones with nothing sent are closed."""

import os
import signal
import socket
import unittest

from harness import PORT, Conn, Service, multipart, testdata

WELCOME = b"Welcome! To send images, go to /image\n"
PNG = testdata("pngsuite", "basn2c08.png")  # 32 x 32, truecolour 8-bit
QUEUED = 24  # connections made while the process cannot accept them


def ending(conn, timeout=5):
    """How the server ends conn after its answer: "eof", "reset", or "open" after timeout s."""
    conn.sock.settimeout(timeout)
    try:
        rest = conn.sock.recv(65536)
        return "eof" if rest == b"" else f"more bytes: {rest[:40]!r}"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "open"


def upload_request(name):
    body, ctype = multipart([("file", name, PNG)])
    return (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class QueuedRequestsTest(unittest.TestCase):
    def test_requests_sent_just_before_sigterm_are_answered_not_reset(self):
        svc = Service({"Folder": "images"}, dirs=["images"]).start()
        conns = []
        try:
            # Kept-alive connections that have had an answer each: one of them sends its next
            # request while the process is held, the other sends nothing.
            waiting, idle = Conn(timeout=10), Conn(timeout=10)
            for c in (waiting, idle):
                c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(c.read_response().body, WELCOME)
            # Held, the process accepts nothing: the kernel completes the handshakes and keeps
            # the connections and their requests in the listener's queue.
            os.kill(svc.proc.pid, signal.SIGSTOP)
            try:
                waiting.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                for i in range(QUEUED):
                    c = Conn(timeout=10)
                    # HTTP/1.1 without Connection: close: the answer must close the connection.
                    c.send(upload_request(f"queued{i}.png") if i % 6 == 0
                           else b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    conns.append((i, c))
                os.kill(svc.proc.pid, signal.SIGTERM)
            finally:
                os.kill(svc.proc.pid, signal.SIGCONT)

            closing = 0
            for i, c in [("kept-alive", waiting)] + conns:
                with self.subTest(connection=i):
                    try:
                        r = c.read_response()
                    except (ConnectionResetError, EOFError) as e:
                        self.fail(f"no answer: {e!r}")
                    expected = f"url: queued{i}.png\n".encode() if isinstance(i, int) and i % 6 == 0 \
                        else WELCOME
                    self.assertEqual((r.status, r.body), (200, expected))
                    # The process may answer a request before it has seen the signal; an answer
                    # of the stop says it closes. Either way the connection then ends cleanly.
                    if r.header("Connection") is not None:
                        self.assertEqual(r.header("Connection"), "close")
                        closing += 1
                    self.assertEqual(ending(c), "eof")
            # The queue holds more than the accept loop takes before the stop begins.
            self.assertGreater(closing, 0, "answers of the stop carry Connection: close")
            self.assertEqual(ending(idle), "eof", "an idle connection with nothing sent is closed")
            self.assertEqual(svc.proc.wait(timeout=15), 0)
            for i in range(0, QUEUED, 6):
                self.assertTrue(os.path.exists(svc.path("images", f"queued{i}.png")))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        finally:
            for _, c in conns:
                c.close()
            svc.cleanup()

    def test_a_queue_longer_than_the_descriptors_is_answered_as_they_free(self):
        cores = len(os.sched_getaffinity(0))
        limit = 100 + 3 * cores
        svc = Service({}, max_files=limit).start()
        conns = []
        try:
            # A service that has served before: the first answer's one-time set-up (a sanitizer's
            # type checks among it) does not meet the shortage.
            warm = Conn(timeout=10)
            warm.send(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(warm.read_response().body, WELCOME)
            warm.close()
            os.kill(svc.proc.pid, signal.SIGSTOP)
            try:
                for _ in range(limit + 150):
                    c = Conn(timeout=10)
                    c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    conns.append(c)
                os.kill(svc.proc.pid, signal.SIGTERM)
            finally:
                os.kill(svc.proc.pid, signal.SIGCONT)
            answered = 0
            for c in conns:  # each closed once read, as a proxy does: its descriptor is free then
                try:
                    if c.read_response().body == WELCOME and ending(c) == "eof":
                        answered += 1
                except (ConnectionResetError, EOFError):
                    pass
                c.close()
            self.assertEqual(answered, len(conns), "every queued request is answered")
            self.assertEqual(svc.proc.wait(timeout=15), 0)
        finally:
            for c in conns:
                c.close()
            svc.cleanup()

    def test_a_begun_head_is_answered_when_it_ends_within_the_grace(self):
        svc = Service({}).start()
        try:
            c = Conn(timeout=10)
            c.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
            fresh = Conn(timeout=10)  # connected, never sends: closed soon after the stop
            self.assertFalse(c.is_closed(timeout=0.3), "the head was read")
            os.kill(svc.proc.pid, signal.SIGTERM)
            self.assertTrue(fresh.is_closed(timeout=5), "a connection with nothing sent is closed")
            self.assertFalse(c.is_closed(timeout=0.5), "the begun head is kept")
            c.send(b"\r\n")
            r = c.read_response()
            self.assertEqual((r.status, r.body), (200, WELCOME))
            self.assertEqual(r.header("Connection"), "close")
            self.assertEqual(svc.proc.wait(timeout=15), 0)
            c.close()
            fresh.close()
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
