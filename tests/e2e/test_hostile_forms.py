"""Hostile multipart uploads against the real binary: boundary bombs, stalled large parts."""

import glob
import os
import threading
import unittest

from harness import Conn, Service, get, rss_bytes, sanitized, wait_until

CANNOT_PROCESS = b"error al processar la imatge\n"


def upload_head(boundary, length):
    return (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode()


def part_head(boundary, filename="x.jpg"):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            "\r\n").encode()


class HostileFormTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service({"Folder": "images"}, dirs=["images", "tmp"])
        cls.svc.env["TMPDIR"] = cls.svc.path("tmp")
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def temp_files(self):
        return glob.glob(self.svc.path("tmp", "multipart-*"))

    def post_while_serving_others(self, boundary, content, printed):
        """Sends the whole upload from a thread, asks GET / on another connection meanwhile, and
        gives the upload's answer and the lines it printed after the address (waiting for
        `printed` of them)."""
        body = part_head(boundary) + content + f"\r\n--{boundary}--\r\n".encode()
        before = len(self.svc.stdout().splitlines())
        c = Conn(timeout=60)
        c.send(upload_head(boundary, len(body)))

        def send_body():
            try:
                c.sock.sendall(body)
            except OSError:
                pass  # a refused upload is closed before its body is all sent

        sender = threading.Thread(target=send_body)
        sender.start()
        try:
            self.assertEqual(get("/").status, 200)
            answer = c.read_response()
        finally:
            sender.join(timeout=60)
            c.close()
        lines = self.svc.wait_for_stdout_lines(before + 1 + printed)
        self.assertRegex(lines[before], r"^127\.0\.0\.1:\d+$")
        return answer, lines[before + 1:]

    def test_boundary_bomb_is_refused(self):
        # 30,000 x "a" as boundary and 3 MB of "a": refused from the header alone.
        answer, lines = self.post_while_serving_others("a" * 30000, b"a" * 3_000_000, 1)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, CANNOT_PROCESS)
        self.assertEqual(lines, ["multipart: boundary longer than 70 bytes"])
        self.assertEqual(get("/").status, 200)

    def test_longest_boundary_over_its_own_byte_is_parsed(self):
        # The longest allowed boundary over content made of its byte and of near misses: the form
        # parses (the content is no JPEG, so decoding fails and nothing is printed).
        boundary = "a" * 70
        near_miss = b"\r\n--" + b"a" * 69 + b"b"
        answer, lines = self.post_while_serving_others(boundary, b"a" * 3_000_000 + near_miss * 20000, 0)
        self.assertEqual(answer.body, CANNOT_PROCESS)
        self.assertEqual(lines, [])

    def test_stalled_large_part_goes_to_disk(self):
        # A part far beyond the form's 32 MiB stops half way: what came is on disk, not in memory,
        # and the temporary file goes when the client does.
        boundary = "stall"
        head = part_head(boundary, "big.jpg")
        sent = 96 << 20
        baseline = rss_bytes(self.svc.proc.pid)
        c = Conn(timeout=60)
        c.send(upload_head(boundary, len(head) + (200 << 20)))
        c.send(head)
        chunk = b"\0" * (1 << 20)
        for _ in range(sent >> 20):
            c.sock.sendall(chunk)

        def spilled():
            files = self.temp_files()
            return len(files) == 1 and os.path.getsize(files[0]) >= sent - (8 << 20)

        self.assertTrue(wait_until(spilled), [os.path.getsize(f) for f in self.temp_files()])
        if not sanitized():
            grown = rss_bytes(self.svc.proc.pid) - baseline
            self.assertLess(grown, 40 << 20, "the part's bytes are held on disk, not in memory")
        self.assertEqual(get("/").status, 200)
        c.close()
        self.assertTrue(wait_until(lambda: self.temp_files() == []), self.temp_files())


if __name__ == "__main__":
    unittest.main()
