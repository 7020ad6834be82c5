"""Storing uploads: names up to the file system's limit, and nothing hidden left after kill -9."""

import concurrent.futures
import io
import os
import threading
import unittest

from harness import Service, post_form, testdata

CANNOT_STORE = b"error al guardar la imatge\n"
JPEG = testdata("jpeg", "testorig.jpg")  # 227 x 149


def whole_png(data):
    from PIL import Image
    im = Image.open(io.BytesIO(data))
    im.load()  # reads every row: a cut or mixed file fails here
    return im.size


def photo(width, height):
    """A noisy JPEG that takes a while to decode and resize."""
    from PIL import Image
    im = Image.frombytes("RGB", (width, height), os.urandom(width * height * 3))
    out = io.BytesIO()
    im.save(out, "JPEG", quality=90)
    return out.getvalue()


class LongNameTest(unittest.TestCase):
    def test_stored_names_up_to_255_bytes(self):
        # (base length, answer): the stored name is the base and ".png", 4 bytes more.
        rows = [(228, b"url: "), (240, b"url: "), (251, b"url: "), (252, CANNOT_STORE)]
        with Service({"Folder": "images", "imgWidth": 20}, dirs=["images"]) as svc:
            for n, (length, answer) in enumerate(rows):
                with self.subTest(stored_length=length + 4):
                    base = chr(ord("a") + n) * length
                    body = post_form([("file", base + ".jpg", JPEG)]).body
                    stored = svc.path("images", base + ".png")
                    if answer == CANNOT_STORE:
                        self.assertEqual(body, CANNOT_STORE)
                        self.assertFalse(os.path.exists(stored))
                        self.assertIn(f"open images/{base}.png: file name too long", svc.stdout())
                    else:
                        self.assertEqual(body, b"url: " + base.encode() + b".png\n")
                        self.assertEqual(whole_png(open(stored, "rb").read())[0], 20)
            self.assertEqual([f for f in os.listdir(svc.path("images")) if f.startswith(".")], [])


class KilledMidStoreTest(unittest.TestCase):
    ROUNDS = 10
    CLIENTS = 8

    def test_kill_during_uploads_leaves_no_hidden_file(self):
        upload = photo(1200, 900)
        svc = Service({"Folder": "images", "imgWidth": 600}, dirs=["images"])
        try:
            svc.start()
            answered = []
            for round_ in range(self.ROUNDS):
                first = threading.Event()

                def client(k):
                    try:
                        body = post_form([("file", f"r{round_}c{k % 3}.jpg", upload)], timeout=30).body
                    except OSError:  # the service died under this request
                        return
                    if body.startswith(b"url: "):
                        answered.append(body[5:].strip().decode())
                    first.set()

                with concurrent.futures.ThreadPoolExecutor(max_workers=self.CLIENTS) as pool:
                    for k in range(self.CLIENTS * 3):
                        pool.submit(client, k)
                    # Killed once stores have begun, while most uploads are still in flight.
                    self.assertTrue(first.wait(30), "no upload was answered")
                    svc.stop()
                # What a writer killed between naming and renaming its file leaves.
                with open(svc.path("images", ".upload-0123456789abcdef"), "wb") as f:
                    f.write(b"\x89PNG cut")
                svc.start()
                hidden = [f for f in os.listdir(svc.path("images")) if f.startswith(".")]
                self.assertEqual(hidden, [], f"round {round_}")
            for name in answered:
                self.assertEqual(whole_png(open(svc.path("images", name), "rb").read())[0], 600, name)
            self.assertTrue(answered)
        finally:
            svc.cleanup()


if __name__ == "__main__":
    unittest.main()
