"""POST /image against the real binary: names, the address filter, form edge cases, storing."""

import concurrent.futures
import glob
import io
import os
import socket
import stat
import struct
import time
import unittest

from harness import (LOG_PREFIX, Conn, Service, curl_upload, has_ipv6_loopback, multipart, post_form, request,
                     testdata, wait_until)

CANNOT_PROCESS = b"error al processar la imatge\n"
CANNOT_STORE = b"error al guardar la imatge\n"
REFUSED = b"ip not allowed to post images\n"
JPEG = testdata("jpeg", "testorig.jpg")          # 227 x 149, YCbCr 4:2:0
PNG = testdata("pngsuite", "basn2c08.png")       # 32 x 32, truecolour 8-bit


def ihdr(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n", png[:16]
    width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
    return width, height, depth, colour


def read(path):
    with open(path, "rb") as f:
        return f.read()


class UploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = None
        cls.svc = Service({"Folder": "images", "imgWidth": 100}, dirs=["images", "tmp"])
        cls.svc.env["TMPDIR"] = cls.svc.path("tmp")
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def setUp(self):
        for f in glob.glob(self.svc.path("images", "*")) + glob.glob(self.svc.path("images", ".*")):
            os.remove(f)

    def stored(self):
        return sorted(os.listdir(self.svc.path("images")))

    def test_worked_examples(self):
        # (client file name, content, answer, stored files)
        rows = [
            ("photo.jpg", JPEG, b"url: photo.png\n", ["photo.png"]),
            ("photo.jpeg", JPEG, b"url: photo.png\n", ["photo.png"]),
            ("photo.png", PNG, b"url: photo.png\n", ["photo.png"]),
            ("a.b.jpg", JPEG, CANNOT_PROCESS, []),
            ("photo", JPEG, CANNOT_PROCESS, []),
            ("photo.JPG", JPEG, CANNOT_PROCESS, []),
            ("photo.jpg.png", JPEG, b"url: photo.png\n", ["photo.png"]),
            ("albums/2017/photo.jpg", JPEG, b"url: photo.png\n", ["photo.png"]),
            (".jpg", JPEG, b"url: .png\n", [".png"]),
            ("shots/", JPEG, CANNOT_PROCESS, []),
            ("photo.jpg", PNG, CANNOT_PROCESS, []),  # the extension alone picks the decoder
            ("photo.png", JPEG, CANNOT_PROCESS, []),
            ("photo.jpg", JPEG[: len(JPEG) // 2], CANNOT_PROCESS, []),
            ("back\\slash.jpg", JPEG, b"url: back\\slash.png\n", ["back\\slash.png"]),
            ("nul\0.jpg", JPEG, CANNOT_STORE, []),  # never stored under a name cut at the NUL
        ]
        for name, content, answer, files in rows:
            with self.subTest(name):
                self.setUp()
                r = post_form([("file", name, content)])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.body, answer)
                self.assertEqual(self.stored(), files)
                for f in files:
                    self.assertEqual(ihdr(read(self.svc.path("images", f)))[0], 100)

    def test_with_curl_and_stored_format(self):
        path = self.svc.path("upload.jpg")
        with open(path, "wb") as f:
            f.write(JPEG)
        code, body = curl_upload(path)
        self.assertEqual((code, body), (0, b"url: upload.png\n"))
        png = read(self.svc.path("images", "upload.png"))
        # 227 x 149 at width 100: 149 / 2.27 = 65.6 -> 66; YCbCr becomes 16-bit truecolour.
        self.assertEqual(ihdr(png), (100, 66, 16, 2))
        from PIL import Image
        im = Image.open(io.BytesIO(png))
        im.load()
        self.assertEqual(im.size, (100, 66))

    def test_address_line_and_log_line(self):
        out_before = len(self.svc.stdout().splitlines())
        err_before = len(self.svc.stderr().splitlines())
        c = Conn()
        port = c.sock.getsockname()[1]
        body, ctype = multipart([("file", "x.jpg", JPEG)])
        c.send((f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n")
               .encode() + body)
        self.assertEqual(c.read_response().body, b"url: x.png\n")
        c.close()
        self.assertEqual(self.svc.wait_for_stdout_lines(out_before + 1)[out_before], f"127.0.0.1:{port}")
        line = self.svc.wait_for_stderr_lines(err_before + 1)[err_before]
        self.assertRegex(line, "^" + LOG_PREFIX + "POST\t/image\tNewImage\t")

    def test_form_failures(self):
        jpeg_part = ("file", "photo.jpg", JPEG)
        rows = [
            # (raw content type or None, body, printed line)
            (None, b"file=x", "request Content-Type isn't multipart/form-data"),
            ("application/x-www-form-urlencoded", b"file=x", "request Content-Type isn't multipart/form-data"),
            ("multipart/form-data", multipart([jpeg_part])[0], "no multipart boundary param in Content-Type"),
            ("multipart/form-data; boundary=XyZboundary123", multipart([("other", "photo.jpg", JPEG)])[0],
             "http: no such file"),
            ("multipart/form-data; boundary=XyZboundary123", multipart([("file", None, JPEG)])[0],
             "http: no such file"),
            ("multipart/form-data; boundary=XyZboundary123", multipart([jpeg_part])[0][:5000],
             "multipart: NextPart: "),
        ]
        for ctype, body, line in rows:
            with self.subTest(line=line, ctype=ctype):
                before = len(self.svc.stdout().splitlines())
                head = "POST /image HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                if ctype:
                    head += f"Content-Type: {ctype}\r\n"
                r = request((head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
                self.assertEqual(r.body, CANNOT_PROCESS)
                lines = self.svc.wait_for_stdout_lines(before + 2)
                self.assertRegex(lines[before], r"^127\.0\.0\.1:\d+$")
                self.assertTrue(lines[before + 1].startswith(line), lines[before + 1])
                self.assertEqual(self.stored(), [])

    def test_first_file_part_wins(self):
        r = post_form([("note", None, b"hello"), ("file", "first.jpg", JPEG), ("file", "second.png", PNG)])
        self.assertEqual(r.body, b"url: first.png\n")
        self.assertEqual(self.stored(), ["first.png"])

    def test_large_part_goes_through_temp_file(self):
        big = JPEG + b"\0" * (33 << 20)  # bytes after the end-of-image marker are ignored
        path = self.svc.path("big.jpg")
        with open(path, "wb") as f:
            f.write(big)
        code, body = curl_upload(path, filename="big.jpg")
        self.assertEqual((code, body), (0, b"url: big.png\n"))
        self.assertEqual(ihdr(read(self.svc.path("images", "big.png")))[:2], (100, 66))
        # The form's temporary file is removed on a worker once the handler has answered.
        def temp_files():
            return glob.glob(self.svc.path("tmp", "multipart-*"))
        self.assertTrue(wait_until(lambda: temp_files() == []), temp_files())

    def test_replaced_file_keeps_permission_bits(self):
        target = self.svc.path("images", "photo.png")
        with open(target, "wb") as f:
            f.write(b"old")
        os.chmod(target, 0o640)
        self.assertEqual(post_form([("file", "photo.jpg", JPEG)]).body, b"url: photo.png\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(ihdr(read(target))[0], 100)
        # A new file gets 0777 less the creation mask (this process's, which the service inherits).
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(post_form([("file", "fresh.png", PNG)]).body, b"url: fresh.png\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.svc.path("images", "fresh.png")).st_mode), 0o777 & ~mask)

    def test_concurrent_uploads_of_one_name(self):
        contents = [JPEG, PNG] * 16
        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            answers = list(pool.map(lambda c: post_form([("file", "same.jpg" if c is JPEG else "same.png", c)]).body,
                                    contents))
        self.assertEqual(answers, [b"url: same.png\n"] * 32)
        self.assertEqual(self.stored(), ["same.png"])  # no temporary files left behind
        from PIL import Image
        im = Image.open(io.BytesIO(read(self.svc.path("images", "same.png"))))
        im.load()
        self.assertEqual(im.size[0], 100)

    def test_continue_comes_when_the_body_is_read(self):
        body, ctype = multipart([("file", "cont.jpg", JPEG)])
        c = Conn()
        c.send(f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
               "Expect: 100-continue\r\n\r\n")
        interim = c.read_response()
        self.assertEqual((interim.status, interim.reason), (100, "Continue"))
        c.send(body)
        self.assertEqual(c.read_response().body, b"url: cont.png\n")
        # The connection stays usable after the whole body was read.
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(c.read_response().status, 200)
        c.close()

    def test_body_over_bound_is_refused_and_closed(self):
        c = Conn()
        c.send("POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
               f"Content-Length: {300 << 20}\r\nExpect: 100-continue\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, CANNOT_PROCESS)
        self.assertTrue(c.is_closed())
        c.close()
        self.assertEqual(self.stored(), [])


class StoreFailureTest(unittest.TestCase):
    def test_missing_folder(self):
        with Service({"Folder": "nofolder"}) as svc:
            r = post_form([("file", "photo.jpg", JPEG)])
            self.assertEqual(r.body, CANNOT_STORE)
            lines = svc.wait_for_stdout_lines(3)
            self.assertEqual(lines[2], "open nofolder/photo.png: no such file or directory")
            self.assertFalse(os.path.exists(svc.path("nofolder")))

    def test_empty_folder_is_working_directory(self):
        with Service({"imgWidth": 10}) as svc:
            self.assertEqual(post_form([("file", "photo.png", PNG)]).body, b"url: photo.png\n")
            self.assertEqual(ihdr(read(svc.path("photo.png")))[:2], (10, 10))
            # Display reads from the same folder.
            r = request("GET /images/photo.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertEqual(r.header("Content-Type"), "image/jpeg")

    def test_encoding_failure_stores_nothing(self):
        # 1000 x 10 at width 20 gives 20 x 0, which PNG encoding refuses.
        from jpegcheck import png_bytes
        wide = png_bytes(1000, 10, 0, 8, [b"\x10" * 1000] * 10)
        with Service({"Folder": "images", "imgWidth": 20}, dirs=["images"]) as svc:
            with open(svc.path("images", "wide.png"), "wb") as f:
                f.write(b"keep")
            self.assertEqual(post_form([("file", "wide.png", wide)]).body, CANNOT_PROCESS)
            self.assertEqual(read(svc.path("images", "wide.png")), b"keep")


class FilterTest(unittest.TestCase):
    def upload(self, source="127.0.0.1", host="127.0.0.1", family=socket.AF_INET):
        return post_form([("file", "photo.jpg", JPEG)], host=host, family=family, source=source).body

    def test_rules(self):
        v6 = dict(source="::1", host="::1", family=socket.AF_INET6)
        # (blocked, allowed, [(client, admitted)])
        rows = [
            ([], [], [({}, True), ({"source": "127.0.0.2"}, True), (v6, True)]),
            (["127.0.0.1"], [], [({}, False), ({"source": "127.0.0.2"}, True)]),
            ([], ["127.0.0.1"], [({}, True), ({"source": "127.0.0.2"}, False), (v6, False)]),
            (["127.0.0.1"], ["127.0.0.1"], [({}, False)]),
            ([], ["127.0.0.1", "127.0.0.3"], [({}, True), ({"source": "127.0.0.3"}, True),
                                              ({"source": "127.0.0.2"}, False)]),
            ([], ["::1"], [(v6, True), ({}, False)]),
            (["::1"], [], [(v6, False), ({}, True)]),
            ([" 127.0.0.1", "127.0.0.1:3050", "localhost", "127.0.0.01", ""], [], [({}, True)]),
            ([], [""], [({}, False)]),
        ]
        if not has_ipv6_loopback():  # keep the IPv4 clients of every row
            rows = [(b, a, [c for c in cs if c[0] is not v6]) for b, a, cs in rows]
        for blocked, allowed, clients in rows:
            with Service({"Folder": "images", "blockedIPs": blocked, "allowedIPs": allowed},
                         dirs=["images"]) as svc:
                for n, (client, admitted) in enumerate(clients):
                    with self.subTest(blocked=blocked, allowed=allowed, client=client):
                        body = self.upload(**client)
                        self.assertEqual(body, b"url: photo.png\n" if admitted else REFUSED)
                        line = svc.wait_for_stdout_lines(n + 2)[n + 1]
                        if client.get("family") == socket.AF_INET6:
                            self.assertRegex(line, r"^\[::1\]:\d+$")
                        else:
                            self.assertRegex(line, r"^127\.0\.0\.\d:\d+$")
                        if not admitted:
                            self.assertEqual(len(svc.stdout().splitlines()), n + 2, "a refusal prints only the address")

    def test_refused_body_is_never_read(self):
        with Service({"blockedIPs": ["127.0.0.1"]}) as svc:
            c = Conn()
            c.send("POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: 5000000\r\nExpect: 100-continue\r\n\r\n")
            r = c.read_response()
            self.assertEqual(r.status, 200, "no 100 Continue comes first")
            self.assertEqual(r.body, REFUSED)
            self.assertTrue(c.is_closed())
            c.close()
            # A small body sent along is never taken for a next request.
            c = Conn()
            smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
            c.send(b"POST /image HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled)
            self.assertEqual(c.read_response().body, REFUSED)
            c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(c.read_response().status, 200)
            c.close()


if __name__ == "__main__":
    unittest.main()
