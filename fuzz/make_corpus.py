#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: copies of small fixtures from tests/data
and a few hand-made inputs. Run from anywhere; it rewrites the folders it owns."""
import io
import os
import shutil
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
CORPUS = os.path.join(HERE, "corpus")

PNGS = ["basn0g01", "basn0g02", "basn0g04", "basn0g08", "basn0g16", "basn2c08", "basn2c16",
        "basn3p01", "basn3p02", "basn3p04", "basn3p08", "basn4a08", "basn4a16", "basn6a08",
        "basn6a16", "basi0g01", "basi0g04", "basi2c16", "basi3p02", "basi4a08", "basi6a16",
        "tbbn0g04", "tbbn2c16", "tbrn2c08", "tbwn3p08", "tp1n3p08", "tm3n3p02", "s01i3p01",
        "s02n3p01", "s07i3p02", "f01n2c08", "f04n0g08", "z00n2c08", "xcrn0g04", "xd3n2c08"]
PNG_GEN = ["rgb8-base", "rgba16-opaque", "idat-split-with-empty-chunks",
           "bad-crc-ancillary", "trailing-bytes-after-iend", "huge-100000x100000-short-idat"]
JPEGS = ["jpeg-gen/tiny-1x1-420", "jpeg-gen/ycck-adobe2", "jpeg-gen/cmyk-adobe0",
         "jpeg-gen/cmyk-no-adobe", "jpeg-gen/zero-width", "jpeg-gen/truncated-in-header",
         "jpeg-gen/progressive-420", "jpeg-gen/arithmetic", "jpeg-gen/sof3-lossless-header",
         "jpeg-gen/ycc410", "jpeg-gen/ycc411", "jpeg-gen/ycc440", "jpeg-gen/ycc422",
         "jpeg-gen/ycc444", "jpeg-gen/restart-every-7-mcus", "jpeg-gen/rgb-adobe0",
         "jpeg-gen/rgb-ids-no-adobe", "jpeg-gen/sampling-2x3", "jpeg-gen/sampling-cb2x1-cr1x1",
         "jpeg-gen/missing-eoi", "jpeg-gen/trailing-bytes-after-eoi", "jpeg/testimgcrop",
         "jpeg/testimggray"]
SMALL_JPEGS = ["jpeg-gen/tiny-1x1-420", "jpeg-gen/ycck-adobe2", "jpeg-gen/cmyk-adobe0",
               "jpeg/testimgcrop"]


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def tiny_png(width, height, depth, colour, rows, extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# Short rows of every pixel size, and tRNS keys with bits beyond the depth.
HAND_PNGS = {
    "rgb-2x2": tiny_png(2, 2, 8, 2, b"\x01" + bytes(range(6)) + b"\x04" + bytes(range(6, 12))),
    "grey-7x1-paeth": tiny_png(7, 1, 8, 0, b"\x04" + bytes(range(7))),
    "grey2-key5": tiny_png(4, 1, 2, 0, b"\x00\x6d", chunk(b"tRNS", b"\x00\x05")),
    "rgb-key-01ff": tiny_png(2, 1, 8, 2, b"\x00" + b"\xff" * 3 + b"\xff\x00\xff",
                             chunk(b"tRNS", b"\x01\xff" * 3)),
}


def pil_jpegs():
    try:
        from PIL import Image
    except ImportError:
        return {}
    out = {}
    for w, h in [(8, 8), (17, 9), (33, 5)]:
        img = Image.new("RGB", (w, h))
        img.putdata([((x * 37) % 256, (y * 53) % 256, (x * y) % 256) for y in range(h) for x in range(w)])
        for name, opts in [("444", {"subsampling": 0}), ("422", {"subsampling": 1}),
                           ("420-progressive", {"subsampling": 2, "progressive": True})]:
            buf = io.BytesIO()
            img.save(buf, "JPEG", quality=80, **opts)
            out["pil-%dx%d-%s" % (w, h, name)] = buf.getvalue()
        buf = io.BytesIO()
        img.convert("L").save(buf, "JPEG", quality=60)
        out["pil-%dx%d-grey" % (w, h)] = buf.getvalue()
    return out


def parallel_jpegs():
    """Sequential JPEGs large enough to be decoded in bands (at least 512 x 512), in several
    samplings, with and without restart markers, coded by cjpeg (libjpeg-turbo-progs) from a
    smooth Pillow drawing so that each stays at tens of KB. None without Pillow or cjpeg."""
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        return None
    if shutil.which("cjpeg") is None:
        return None
    out = {}
    # name: (width, height, grey, cjpeg options)
    shapes = {
        "420-640x512": (640, 512, False, ["-sample", "2x2,1x1,1x1"]),
        "420-640x512-restart-every-row": (640, 512, False, ["-sample", "2x2,1x1,1x1", "-restart", "1"]),
        "444-520x512-restart-every-5-mcus": (520, 512, False, ["-sample", "1x1,1x1,1x1", "-restart", "5B"]),
        "422-700x400": (700, 400, False, ["-sample", "2x1,1x1,1x1"]),
        "440-512x530-restart-every-3-rows": (512, 530, False, ["-sample", "1x2,1x1,1x1", "-restart", "3"]),
        "grey-600x480-restart-every-40-mcus": (600, 480, True, ["-grayscale", "-restart", "40B"]),
    }
    for name, (w, h, grey, options) in shapes.items():
        img = Image.new("RGB", (w, h))
        img.putdata([((x * 255) // w, (y * 255) // h, ((x + y) * 3) % 256)
                     for y in range(h) for x in range(w)])
        draw = ImageDraw.Draw(img)
        for k in range(6):  # edges, so that the blocks carry more than their DC term
            draw.ellipse((k * w // 8, k * h // 9, k * w // 8 + w // 4, k * h // 9 + h // 3),
                         outline=(255 - 40 * k, 40 * k, 128), width=3)
        buf = io.BytesIO()
        (img.convert("L") if grey else img).save(buf, "PPM")
        coded = subprocess.run(["cjpeg", "-quality", "40", "-optimize"] + options,
                               input=buf.getvalue(), capture_output=True, check=True)
        out[name + ".jpg"] = coded.stdout
    return out


def multipart(body):
    return b"\x00\x00\x00\x01XyZ\n" + body


PART = b'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="a.png"\r\n\r\n'
MULTIPART = {
    "one-part": multipart(PART + b"data\r\n--XyZ--\r\n"),
    "two-parts": multipart(b"preamble\r\n--XyZ\r\nA: 1\r\n\r\nx\r\n" + PART + b"\x89PNG\r\n--XyZ--"),
    "lf-only": multipart(b"--XyZ\nA: 1\n\nhello\n--XyZ--\n"),
    "padding": multipart(b"--XyZ \t \r\n\r\nA\r\n--XyZ-- \r\n"),
    "folded": multipart(b"--XyZ\r\nA: one\r\n two\r\n\r\n\r\n--XyZx\r\n--XyZ--"),
    "unterminated": multipart(PART + b"no end"),
    # Past the 4096 blanks a boundary line may carry: refused however the body is cut.
    "padding-past-limit": multipart(b"--XyZ" + b" " * 5000 + b"\r\n" + PART[len(b"--XyZ\r\n"):]
                                    + b"v\r\n--XyZ--\r\n"),
}

REQUESTS = {
    "get": b"\x05GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "post-length": b"\x03POST /image HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
    "post-chunked": b"\x07POST /image HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"3\r\nabc\r\n0\r\n\r\n",
    "http10": b"\x01GET /images/a%20b.png?x=1 HTTP/1.0\r\n\r\n",
    "absolute": b"\x02GET http://example.com//x?q HTTP/1.1\r\nHost: example.com\r\nExpect: 100-continue\r\n\r\n",
    "pipelined": b"\x09GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n",
}

PATHS = [b"/", b"", b"/images/a.png", b"//a/./b/../c/", b"/../..", b"a%2Fb", b"/%zz", b"/a b?#",
         b"/\xc3\xa9/%C3%A9", b"/.a/.../..b"]
TARGETS = [b"\x00/", b"\x00/images/a.png", b"\x00/images/a.png/", b"\x01/image/", b"\x01/./image",
           b"\x00//images//a%28b%29.png?x=1", b"\x00http://example.com//x?q", b"\x04/x/../",
           b"\x00/images/../image", b"\x00*", b"\x00/images/a%2Fb.png"]
CONFIGS = [
    b'{"Folder": "images", "blockedIPs": ["192.0.2.7"], "allowedIPs": [], "imgWidth": 640, "imgHeigh": 0}',
    b'{"folder": "a\\u00e9", "BLOCKEDIPS": ["::1", 5, null], "imgwidth": -3, "imgHeigh": 1e3}',
    b'{"Folder": "x", "Folder": "y", "imgWidth": 18446744073709551615, "\\u017fomething": 1}',
    b'[1, 2]', b'{"Folder": "\xff\xfe", "allowedIPs": [[1], {"a": 2}, "10.0.0.1"]}',
    b'\xef\xbb\xbf{}', b'{"imgHeigh": 12345678901234567890123}',
]
# Bytes for the targets that build their inputs from the fuzzer's bytes.
STRUCTURED = [bytes(range(256)), bytes(64), bytes([0xff] * 64), bytes((i * 97) % 256 for i in range(512))]


def inflate_parallel_seeds():
    """Seeds of fuzz_inflate_parallel: its first byte picks the form and the piece count."""
    import random
    import zlib
    rng = random.Random(7)
    text = b"".join(rng.choice([b"pixel ", b"row ", b"filter ", b"paeth ", b"\n"]) for _ in range(700))
    noise = bytes(rng.randrange(256) for _ in range(3000))

    # Sync-flushed pieces that keep the window, so that matches reach back across the joins.
    primed = zlib.compressobj(6)
    primed_stream = b""
    for at in range(0, len(text) * 4, 5000):
        primed_stream += primed.compress((text * 4)[at:at + 5000]) + primed.flush(zlib.Z_SYNC_FLUSH)
    primed_stream += primed.flush()
    return {
        "pieces-text": bytes([0x0c, 1, 2, 3, 5]) + text,
        "pieces-noise": bytes([0x06, 0, 9, 7, 3]) + noise,
        "pieces-false-join": bytes([0x10, 0, 40, 1, 0]) + text[:1500] + noise[:1500],
        "raw-primed": bytes([0x07]) + primed_stream,
        "raw-one-stream": bytes([0x0b]) + zlib.compress(text * 3, 6),
    }


def inflate_speculative_seeds():
    """Seeds of fuzz_inflate_speculative: its first byte picks the form, chunk size and threads."""
    import random
    import zlib
    rng = random.Random(11)
    text = b"".join(rng.choice([b"pixel ", b"row ", b"filter ", b"paeth ", b"\n"]) for _ in range(500))
    noise = bytes(rng.randrange(256) for _ in range(2000))
    rows = bytes((x * 7 + y * 3 + rng.randrange(4)) % 256 for y in range(60) for x in range(300))
    return {
        "text-level6": bytes([0x04, 6, 0, 0, 0, 0]) + text,
        "noise-stored": bytes([0x16, 0, 0, 0, 0, 0]) + noise,
        "noise-changed": bytes([0x02, 6, 0, 1, 7, 0x40]) + noise[:700],
        "rows-fixed": bytes([0x08, 6, 4, 0, 0, 0]) + rows[:3000],
        "rows-rle": bytes([0x1a, 9, 3, 0, 0, 0]) + rows[:3000],
        "raw-rows": bytes([0x05]) + zlib.compress(rows * 2, 6),
        "raw-text": bytes([0x13]) + zlib.compress(text * 8, 9),
    }


def write(target, items):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in items.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    pngs = {n + ".png": fixture("pngsuite/%s.png" % n) for n in PNGS}
    pngs.update({n + ".png": fixture("png-gen/%s.png" % n) for n in PNG_GEN})
    pngs.update({n + ".png": d for n, d in HAND_PNGS.items()})
    jpegs = {os.path.basename(n) + ".jpg": fixture(n + ".jpg") for n in JPEGS}
    generated = pil_jpegs()
    jpegs.update({n + ".jpg": d for n, d in generated.items()})
    write("png", pngs)
    write("jpeg", jpegs)
    write("png_structured", {"bytes-%d" % i: d for i, d in enumerate(STRUCTURED)})
    write("png_rows", {"bytes-%d" % i: d for i, d in enumerate(STRUCTURED)})
    write("jpeg_generated", {"bytes-%d" % i: d for i, d in enumerate(STRUCTURED)})
    write("png_filter", {"bytes-%d" % i: d for i, d in enumerate(STRUCTURED)})
    # The chains: a byte with the extension (odd: .png), the configured width and height.
    chain = {}
    for k, n in enumerate(PNGS[:16] + list(HAND_PNGS)):
        data = pngs[n + ".png"]
        chain["png-" + n] = bytes([1, (k * 7) % 64, (k * 3) % 40]) + data
    for k, n in enumerate(SMALL_JPEGS + list(generated)[:6]):
        data = jpegs[os.path.basename(n) + ".jpg"]
        chain["jpg-" + os.path.basename(n)] = bytes([0, (k * 5) % 64, 0 if k % 2 else 17]) + data
    parallel = parallel_jpegs()
    if parallel is None:
        print("fuzz/corpus/jpeg_parallel/ kept as it is: it needs Pillow and cjpeg")
    else:
        write("jpeg_parallel", parallel)
    write("upload", chain)
    write("display", {n: d for n, d in chain.items() if n.endswith(("0g08", "2c16", "3p04", "4a16")) or n.startswith("jpg-")})
    write("multipart", MULTIPART)
    write("request_parser", REQUESTS)
    write("path", {"path-%d" % i: p for i, p in enumerate(PATHS)})
    write("router", {"target-%d" % i: t for i, t in enumerate(TARGETS)})
    write("config", {"config-%d.json" % i: c for i, c in enumerate(CONFIGS)})
    write("inflate_parallel", inflate_parallel_seeds())
    write("inflate_speculative", inflate_speculative_seeds())


if __name__ == "__main__":
    main()
