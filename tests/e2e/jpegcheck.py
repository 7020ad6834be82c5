"""Reading a JPEG answer back: its segments, tables, frame and pixels."""

import io
import struct
import zlib

# The example tables of T.81 Annex K in natural (row-major) order.
K1 = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
      14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
K2 = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
      47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
          13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52,
          45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]


def q75(table):
    return [min(255, max(1, (e * 50 + 50) // 100)) for e in table]


def segments(data):
    """[(marker, payload)] up to SOS; then ('data', entropy bytes) and EOI."""
    assert data[:2] == b"\xff\xd8", "no SOI"
    out = [(0xD8, b"")]
    i = 2
    while i < len(data):
        assert data[i] == 0xFF, f"no marker at {i}"
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        out.append((marker, data[i + 4:i + 2 + length]))
        i += 2 + length
        if marker == 0xDA:
            end = data.rindex(b"\xff\xd9")
            out.append(("data", data[i:end]))
            out.append((0xD9, b""))
            assert end + 2 == len(data), "bytes after EOI"
            break
    return out


def frame(payload):
    precision, height, width, n = struct.unpack(">BHHB", payload[:6])
    comps = [tuple(payload[6 + 3 * k:9 + 3 * k]) for k in range(n)]
    # (id, sampling h, sampling v, table)
    return width, height, [(c[0], c[1] >> 4, c[1] & 15, c[2]) for c in comps]


def dqt_tables(payload):
    tables = {}
    i = 0
    while i < len(payload):
        pq, tq = payload[i] >> 4, payload[i] & 15
        assert pq == 0, "16-bit table"
        zz = list(payload[i + 1:i + 65])
        natural = [0] * 64
        for k, v in enumerate(zz):
            natural[ZIGZAG[k]] = v
        tables[tq] = natural
        i += 65
    return tables


def dht_classes(payload):
    out = []
    i = 0
    while i < len(payload):
        tc_th = payload[i]
        counts = payload[i + 1:i + 17]
        out.append((tc_th >> 4, tc_th & 15))
        i += 17 + sum(counts)
    return out


def decode_pixels(data):
    from PIL import Image  # Debian's python3-pil, built on libjpeg-turbo

    im = Image.open(io.BytesIO(data))
    im.load()
    return im


def png_bytes(width, height, color_type, bit_depth, raw_rows, plte=None, trns=None):
    """A PNG from unfiltered rows (bytes each, without the filter byte)."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if plte:
        out += chunk(b"PLTE", plte)
    if trns:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in raw_rows)))
    return out + chunk(b"IEND", b"")
