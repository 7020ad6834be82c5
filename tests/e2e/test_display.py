"""GET /images/{imageName} against the real binary, the answer read back as JPEG."""

import os
import struct
import unittest

from harness import TESTDATA, Service, get, request, testdata
from jpegcheck import K1, K2, decode_pixels, dht_classes, dqt_tables, frame, png_bytes, q75, segments

NO_IMAGE = b"la imatge no existeix al server\n"


def transparent_png():
    # 8 x 8 RGBA: left half opaque white, right half fully transparent white.
    row = (b"\xff\xff\xff\xff" * 4) + (b"\xff\xff\xff\x00" * 4)
    return png_bytes(8, 8, 6, 8, [row] * 8)


class DisplayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        files = {
            "store/photo.jpg": testdata("jpeg", "testorig.jpg"),
            "store/photo.JPG": testdata("jpeg", "testorig.jpg"),
            "store/grey.jpg": testdata("jpeg", "testimggray.jpg"),
            "store/photo.png": testdata("pngsuite", "basn2c08.png"),
            "store/grey8.png": testdata("pngsuite", "basn0g08.png"),
            "store/grey16.png": testdata("pngsuite", "basn0g16.png"),
            "store/greytrns.png": testdata("pngsuite", "tbbn0g04.png"),
            "store/jpeg-inside.png": testdata("jpeg", "testorig.jpg"),
            "store/a.b.jpg": testdata("jpeg", "testorig.jpg"),
            "store/readme": b"hello",
            "store/a b.png": testdata("pngsuite", "basn2c08.png"),
            "store/alpha.png": transparent_png(),
            "store/wide.png": png_bytes(70000, 1, 0, 8, [b"\x80" * 70000]),
            "photo-in-cwd.png": testdata("pngsuite", "basn2c08.png"),
        }
        cls.svc = Service({"Folder": "store"}, files)
        os.mkdir(cls.svc.path("store", "albums.png"))
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.cleanup()

    def jpeg(self, name):
        r = get("/images/" + name)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "image/jpeg", r.body[:200])
        return r.body

    def check_layout(self, data, width, height, components):
        segs = segments(data)
        markers = [m for m, _ in segs]
        self.assertEqual(markers, [0xD8, 0xDB, 0xC0, 0xC4, 0xDA, "data", 0xD9])
        self.assertEqual(data[:4], b"\xff\xd8\xff\xdb")
        tables = dqt_tables(segs[1][1])
        self.assertEqual(tables, {0: q75(K1), 1: q75(K2)})
        w, h, comps = frame(segs[2][1])
        self.assertEqual((w, h), (width, height))
        self.assertEqual(comps, components)
        classes = dht_classes(segs[3][1])
        if len(components) == 1:
            self.assertEqual(classes, [(0, 0), (1, 0)])
        else:
            self.assertEqual(sorted(classes), [(0, 0), (0, 1), (1, 0), (1, 1)])

    COLOUR = [(1, 2, 2, 0), (2, 1, 1, 1), (3, 1, 1, 1)]
    GREY = [(1, 1, 1, 0)]

    def test_components_by_source(self):
        rows = [
            ("photo.jpg", 227, 149, COLOUR),
            ("grey.jpg", 227, 149, GREY),
            ("photo.png", 32, 32, COLOUR),
            ("grey8.png", 32, 32, GREY),
            ("grey16.png", 32, 32, COLOUR),
            ("greytrns.png", 32, 32, COLOUR),
            ("a%20b.png", 32, 32, COLOUR),
        ]
        for name, w, h, comps in rows:
            with self.subTest(name):
                self.check_layout(self.jpeg(name), w, h, comps)

    def test_pixels_close_to_source(self):
        from PIL import Image

        src = Image.open(os.path.join(TESTDATA, "jpeg", "testorig.ppm")).convert("RGB")
        got = decode_pixels(self.jpeg("photo.jpg")).convert("RGB")
        self.assertEqual(got.size, src.size)
        diff = sum(abs(a - b) for p, q in zip(got.getdata(), src.getdata()) for a, b in zip(p, q))
        mean = diff / (src.size[0] * src.size[1] * 3)
        self.assertLess(mean, 6.0)

    def test_transparent_areas_are_black(self):
        im = decode_pixels(self.jpeg("alpha.png")).convert("RGB")
        self.assertGreater(min(im.getpixel((0, y))[0] for y in range(8)), 230)
        self.assertLess(max(im.getpixel((7, y))[0] for y in range(8)), 25)

    def test_failure_lines(self):
        rows = [
            ("missing.jpg", b"open missing.jpg: no such file or directory\n" + NO_IMAGE),
            ("photo.JPG", NO_IMAGE),
            ("jpeg-inside.png", NO_IMAGE),
            ("a.b.jpg", NO_IMAGE),
            ("readme", NO_IMAGE),
            ("nothing", b"open nothing: no such file or directory\n" + NO_IMAGE),
            ("albums.png", b"read albums.png: is a directory\n" + NO_IMAGE),
            ("a%00b.png", b"open a\x00b.png: invalid argument\n" + NO_IMAGE),
            ("photo-in-cwd.png", b"open photo-in-cwd.png: no such file or directory\n" + NO_IMAGE),
            ("x" * 300 + ".png", b"open " + b"x" * 300 + b".png: file name too long\n" + NO_IMAGE),
        ]
        for name, body in rows:
            with self.subTest(name[:40]):
                r = get("/images/" + name)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)
                expected = "application/octet-stream" if b"\x00" in body else "text/plain; charset=utf-8"
                self.assertEqual(r.header("Content-Type"), expected)

    def test_too_wide_gets_empty_body(self):
        r = get("/images/wide.png")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def test_deeper_path_never_reaches_handler(self):
        self.assertEqual(get("/images/albums/photo.jpg").status, 404)

    def test_http10_gets_stream_to_close(self):
        r = request("GET /images/photo.jpg HTTP/1.0\r\n\r\n")
        self.assertIsNone(r.header("Content-Length"))
        self.check_layout(r.body, 227, 149, self.COLOUR)


COLOUR = DisplayTest.COLOUR
GREY = DisplayTest.GREY

if __name__ == "__main__":
    unittest.main()
