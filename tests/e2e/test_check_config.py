"""imageservice-check-config against files of each fault: its lines, its exit status, and the
configuration line the service itself prints for the same file."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN, Service

CHECK = os.path.join(os.path.dirname(os.path.abspath(BIN)), "imageservice-check-config")

GOOD = '{"Folder": "images", "blockedIPs": ["192.0.2.7"], "allowedIPs": ["192.0.2.1"], ' \
       '"imgWidth": 800, "imgHeigh": 0}'

# name, contents of config.json, the configuration line, the lines after it, exit status.
CASES = [
    ("clean", GOOD, "{images [192.0.2.7] [192.0.2.1] 800 0}", [], 0),
    ("keys in any case", '{"FOLDER": "images", "ImgWidth": 5}', "{images [] [] 5 0}", [], 0),
    ("trailing comma", '{"Folder": "images",\n "imgWidth": 800,\n}', "{ [] [] 0 0}",
     ["invalid JSON at line 3, column 1: syntax error while parsing object key - unexpected '}'; "
      "expected string literal; nothing in the file is applied",
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("leading zero", '{"Folder": "images", "imgWidth": 0640}', "{ [] [] 0 0}",
     ["invalid JSON at line 1, column 37: syntax error while parsing object - unexpected number "
      "literal; expected '}'; nothing in the file is applied",
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("byte-order mark", '\ufeff' + GOOD, "{ [] [] 0 0}",
     ["the file begins with a byte-order mark; nothing in it is applied",
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("allow list as a string", '{"Folder": "images", "allowedIPs": "192.0.2.1"}', "{images [] [] 0 0}",
     ['"allowedIPs": a string, not an array; the value is passed over',
      "allowedIPs is empty because its value was not a list: every client may upload"], 1),
    ("allow list null", '{"Folder": "images", "allowedIPs": null}', "{images [] [] 0 0}",
     ["allowedIPs is empty because its value was not a list: every client may upload"], 1),
    ("allow list set again by an array", '{"Folder": "images", "allowedIPs": 1, "allowedIPs": []}',
     "{images [] [] 0 0}",
     ['"allowedIPs": a number, not an array; the value is passed over',
      '"allowedIPs" sets allowedIPs again; each value is applied in turn, the last one that fits holds'],
     1),
    ("width as a string", '{"Folder": "images", "imgWidth": "800"}', "{images [] [] 0 0}",
     ['"imgWidth": a string, not a whole number; the value is passed over'], 1),
    ("width with a fraction", '{"Folder": "images", "imgWidth": 640.0}', "{images [] [] 0 0}",
     ['"imgWidth": a number with a fraction or an exponent, or beyond the 64-bit range, not digits '
      'alone; the value is passed over'], 1),
    ("width beyond 64 bits", '{"Folder": "images", "imgWidth": 9223372036854775808}',
     "{images [] [] 0 0}",
     ['"imgWidth": 9223372036854775808 is beyond the 64-bit range; the value is passed over'], 1),
    ("folder as a number", '{"Folder": 7}', "{ [] [] 0 0}",
     ['"Folder": a number, not a string; the value is passed over',
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("list elements of other kinds", '{"Folder": "images", "blockedIPs": ["10.0.0.7", 5, null, {}]}',
     "{images [10.0.0.7   ] [] 0 0}",
     ['"blockedIPs": element 2 is a number, not a string; it counts as an empty address',
      '"blockedIPs": element 3 is null, not a string; it counts as an empty address',
      '"blockedIPs": element 4 is an object, not a string; it counts as an empty address'], 1),
    ("unknown keys", '{"Foldr": "images", "imgHeight": 600, "colour": "red"}', "{ [] [] 0 0}",
     ['"Foldr" matches no key and is skipped; did you mean "Folder"?',
      '"imgHeight" matches no key and is skipped; did you mean "imgHeigh"?',
      '"colour" matches no key and is skipped',
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("not an object", '["images"]', "{ [] [] 0 0}",
     ["the file holds an array, not an object; nothing is applied",
      "Folder (empty: the working directory) is not writable by uid 65534; "
      "every upload would fail to store"], 1),
    ("missing folder", '{"Folder": "gone"}', "{gone [] [] 0 0}",
     ['Folder "gone" does not exist; every upload would fail to store'], 1),
    ("folder is a file", '{"Folder": "afile"}', "{afile [] [] 0 0}",
     ['Folder "afile" is not a folder; every upload would fail to store'], 1),
    ("read-only folder", '{"Folder": "readonly"}', "{readonly [] [] 0 0}",
     ['Folder "readonly" is not writable by uid 65534; every upload would fail to store'], 1),
    ("negative sizes", '{"Folder": "images", "imgWidth": -5, "imgHeigh": -1}', "{images [] [] -5 -1}",
     ['"imgWidth" is negative (-5); it is stored as it stands',
      '"imgHeigh" is negative (-1); it is stored as it stands'], 1),
]


def demote():
    """Runs the checker as nobody, so that folder permissions count even when the tests run as root."""
    os.setgid(65534)
    os.setuid(65534)


class CheckConfigTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Run as nobody, the checker must be reachable by nobody, and a checkout under a home
        # folder of mode 0700 (root's, on Debian) is not: the tests run a copy in a folder of its
        # own, with a copy of any sanitizer suppressions file the environment names.
        cls.bin_dir = tempfile.mkdtemp(prefix="imageservice-check-bin-")
        os.chmod(cls.bin_dir, 0o755)
        cls.check_bin = cls.reachable_copy(CHECK)
        cls.env = dict(os.environ)
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if var in cls.env:
                cls.env[var] = re.sub(r"(suppressions=)([^: ]+)",
                                      lambda m: m.group(1) + cls.reachable_copy(m.group(2)), cls.env[var])

    @classmethod
    def reachable_copy(cls, path):
        copy = os.path.join(cls.bin_dir, os.path.basename(path))
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
        return copy

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="imageservice-check-")
        for name in ("images", "readonly"):
            os.mkdir(os.path.join(self.dir, name))
        os.chmod(self.dir, 0o755)
        os.chmod(os.path.join(self.dir, "images"), 0o777)
        os.chmod(os.path.join(self.dir, "readonly"), 0o555)
        with open(os.path.join(self.dir, "afile"), "w") as f:
            f.write("x")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, contents):
        path = os.path.join(self.dir, "config.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(contents)
        os.chmod(path, 0o644)
        return path

    def check(self, *args, cwd=None):
        as_root = os.geteuid() == 0
        return subprocess.run([self.check_bin, *args], cwd=cwd or self.dir, capture_output=True, text=True,
                              timeout=20, env=self.env, preexec_fn=demote if as_root else None)

    def test_table_of_files(self):
        if os.geteuid() != 0:
            self.skipTest("the folder lines name uid 65534: run as root")
        for name, contents, record, lines, status in CASES:
            with self.subTest(name):
                self.write(contents)
                done = self.check()
                self.assertEqual(done.stdout.splitlines(), [record] + lines)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stderr, "")

    def test_file_named_on_the_command_line(self):
        path = self.write(GOOD)
        done = self.check(path, cwd="/")
        self.assertEqual(done.stdout, "{images [192.0.2.7] [192.0.2.1] 800 0}\n")
        self.assertEqual(done.returncode, 0)

    def test_missing_file_prints_the_service_line(self):
        done = self.check(os.path.join(self.dir, "none.json"))
        shown = os.path.join(self.dir, "none.json")
        self.assertEqual(done.stdout.splitlines(),
                         [f"error:  open {shown}: no such file or directory", "{ [] [] 0 0}"]
                         + ([] if os.geteuid() != 0 else
                            ["Folder (empty: the working directory) is not writable by uid 65534; "
                             "every upload would fail to store"]))
        self.assertEqual(done.returncode, 1)

    def test_usage(self):
        help_run = self.check("--help")
        self.assertEqual(help_run.returncode, 0)
        self.assertTrue(help_run.stdout.startswith("usage: imageservice-check-config [FILE]\n"))
        self.assertEqual(help_run.stderr, "")
        for args in (["-x"], ["--check"], ["a.json", "b.json"], [""]):
            with self.subTest(args=args):
                done = self.check(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, help_run.stdout)

    def test_service_prints_the_same_line(self):
        for name, contents, record, _, _ in CASES[:9]:
            with self.subTest(name):
                with Service(contents, dirs=("images",)) as svc:
                    first = svc.wait_for_stdout_lines(1)[0]
                self.assertEqual(first, record)


if __name__ == "__main__":
    unittest.main()
