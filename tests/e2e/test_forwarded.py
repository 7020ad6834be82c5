"""The upload filter behind a balancer: X-Forwarded-For counts only from a configured proxy."""

import unittest

from harness import Service, multipart, request, testdata

JPEG = testdata("jpeg", "testorig.jpg")
REFUSED = b"ip not allowed to post images\n"
STORED = b"url: photo.png\n"


def upload(forwarded_for=(), source="127.0.0.1"):
    body, ctype = multipart([("file", "photo.jpg", JPEG)])
    extra = "".join(f"X-Forwarded-For: {v}\r\n" for v in forwarded_for)
    head = (f"POST /image HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n{extra}"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return request(head + body, source=source).body


class ForwardedForTest(unittest.TestCase):
    def test_rules(self):
        peer = r"^127\.0\.0\.1:\d+$"
        # (config beyond the folder, printed configuration, [(header values, source, answer, line)])
        rows = [
            # Without the key the header is ignored, as it always was, and the text form is unchanged.
            ({"blockedIPs": ["192.0.2.7"]}, "{images [192.0.2.7] [] 0 0}",
             [(["192.0.2.7"], "127.0.0.1", STORED, peer)]),
            ({"blockedIPs": ["192.0.2.7"], "trustedProxies": []}, "{images [192.0.2.7] [] 0 0}",
             [(["192.0.2.7"], "127.0.0.1", STORED, peer)]),
            ({"blockedIPs": ["192.0.2.7"], "TrustedProxies": ["127.0.0.1"]},
             "{images [192.0.2.7] [] 0 0 [127.0.0.1]}",
             [(["192.0.2.7"], "127.0.0.1", REFUSED, r"^192\.0\.2\.7$"),
              (["192.0.2.7, 198.51.100.4"], "127.0.0.1", STORED, r"^198\.51\.100\.4$"),
              (["192.0.2.7", "127.0.0.1"], "127.0.0.1", REFUSED, r"^192\.0\.2\.7$"),
              ([], "127.0.0.1", STORED, peer),
              # Any other peer's header is never read.
              (["198.51.100.4"], "127.0.0.2", STORED, r"^127\.0\.0\.2:\d+$"),
              # A trusted proxy's header that names nobody readable: refused, the proxy printed.
              (["bogus"], "127.0.0.1", REFUSED, peer),
              (["2001:db8::7"], "127.0.0.1", STORED, r"^\[2001:db8::7\]$")]),
            ({"allowedIPs": ["192.0.2.7"], "trustedProxies": ["127.0.0.1"]},
             "{images [] [192.0.2.7] 0 0 [127.0.0.1]}",
             [(["192.0.2.7"], "127.0.0.1", STORED, r"^192\.0\.2\.7$"),
              (["192.0.2.7"], "127.0.0.2", REFUSED, r"^127\.0\.0\.2:\d+$")]),
        ]
        for cfg, printed, uploads in rows:
            with Service(dict(cfg, Folder="images"), dirs=["images"]) as svc:
                self.assertEqual(svc.wait_for_stdout_lines(1)[0], printed)
                line = 1
                for values, source, answer, shown in uploads:
                    with self.subTest(config=cfg, header=values, source=source):
                        self.assertEqual(upload(values, source), answer)
                        self.assertRegex(svc.wait_for_stdout_lines(line + 1)[line], shown)
                        line = len(svc.stdout().splitlines())


if __name__ == "__main__":
    unittest.main()
