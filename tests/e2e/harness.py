"""Starts the real service in a fresh working directory and speaks raw HTTP to it."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("IMAGESERVICE_BIN", os.path.join(os.path.dirname(__file__), "../../build/imageservice"))


def sanitizer():
    """The sanitizer the service was built with ("address", "thread") or None. AddressSanitizer
    keeps freed memory in quarantine, so resident size says nothing there; ThreadSanitizer runs
    the service several times slower, so a deadline meant for a release build is too short."""
    with open(BIN, "rb") as f:
        image = f.read()
    if b"__tsan_init" in image:
        return "thread"
    if b"__asan_init" in image:
        return "address"
    return None


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def sanitized():
    """Whether the service carries a sanitizer: AddressSanitizer's quarantine and ThreadSanitizer's
    shadow memory make its resident size meaningless."""
    return sanitizer() is not None
TESTDATA = os.environ.get("TESTDATA_DIR", os.path.join(os.path.dirname(__file__), "../data"))
PORT = 3050
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# What AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer print (TSan warns and goes
# on): a service that printed one fails its test.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def sanitizer_report(text):
    """The sanitizer report in the service's standard error from its first line on, or None."""
    starts = [i for i in (text.find(m) for m in SANITIZER_MARKS) if i >= 0]
    if not starts:
        return None
    start = text.rfind("\n", 0, min(starts)) + 1
    return text[start:start + 8000]


class Service:
    """One service process; config is a dict (written as JSON), a str (written raw) or None (no file)."""

    def __init__(self, config=None, files=None, dirs=(), env=None, max_files=None):
        self.max_files = max_files
        self.dir = tempfile.mkdtemp(prefix="imageservice-e2e-")
        self.env = dict(os.environ, **(env or {}))
        for d in dirs:
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        if isinstance(config, dict):
            with open(os.path.join(self.dir, "config.json"), "w") as f:
                json.dump(config, f)
        elif isinstance(config, (str, bytes)):
            mode = "wb" if isinstance(config, bytes) else "w"
            with open(os.path.join(self.dir, "config.json"), mode) as f:
                f.write(config)
        for name, content in (files or {}).items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        self.out_path = os.path.join(self.dir, ".stdout")
        self.err_path = os.path.join(self.dir, ".stderr")
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, wait=True):
        if wait:  # a test that waits for this service must not be answered by another one
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
                raise RuntimeError(f"port {PORT} is already served by another process")
            except OSError:
                pass
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.abspath(BIN)], cwd=self.dir, stdout=self._out, stderr=self._err,
                                     env=self.env, preexec_fn=self._limits)
        if wait:
            self.wait_listening(lambda: self.stderr())
        return self

    def wait_listening(self, why_exited=lambda: ""):
        """Returns once the service accepts on the port; fails if it exits or is not there in 10 s."""
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("service exited early: " + why_exited())
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("service did not start listening")

    def _limits(self):
        if self.max_files:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.max_files, self.max_files))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()

    def cleanup(self):
        crashed = self.proc is not None and self.proc.poll() is not None and self.proc.returncode < 0
        self.stop()
        report = sanitizer_report(self.stderr()) if os.path.exists(self.err_path) else None
        if (crashed or os.environ.get("E2E_SHOW_LOGS")) and not report:
            print("service stderr:", self.stderr()[-3000:])
            print("service exit:", self.proc.returncode)
        shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise AssertionError("the service reported a fault:\n" + report)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_stdout_lines(self, count, timeout=5):
        wait_until(lambda: len(self.stdout().splitlines()) >= count, timeout, interval=0.02)
        return self.stdout().splitlines()

    def wait_for_stderr_lines(self, count, timeout=5):
        wait_until(lambda: len(self.stderr().splitlines()) >= count, timeout, interval=0.02)
        return self.stderr().splitlines()


def wait_until(check, timeout=20, interval=0.05):
    """Whether check() holds within timeout seconds, asked every interval: for what the service
    does after it answers (a form's temporary files go on a worker) or writes from a queue of its
    own (its log)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(interval)
    return bool(check())


def has_ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


class Response:
    def __init__(self, status, reason, headers, body, version):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value)
        self.body = body
        self.version = version

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class Conn:
    """A raw connection that can read several answers in a row."""

    def __init__(self, host="127.0.0.1", family=socket.AF_INET, timeout=20, source=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, PORT))
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._fill():
                raise EOFError("connection closed")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise EOFError("connection closed")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_response(self, head=False):
        status_line = self._line().decode("latin-1")
        version, status, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        while True:
            line = self._line().decode("latin-1")
            if not line:
                break
            k, v = line.split(":", 1)
            headers.append((k, v.strip()))
        resp = Response(int(status), reason, headers, b"", version)
        if head or resp.status in (100, 204, 304):
            return resp
        te = resp.header("Transfer-Encoding")
        cl = resp.header("Content-Length")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._exact(size)
                self._line()
            resp.body = body
        elif cl is not None:
            resp.body = self._exact(int(cl))
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def is_closed(self, timeout=2):
        """True when the server has closed the connection (after any pending bytes)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def request(raw, head=False, **kw):
    c = Conn(**kw)
    try:
        c.send(raw)
        return c.read_response(head=head)
    finally:
        c.close()


def get(path, version="1.1", extra=""):
    host = "Host: localhost\r\n" if version == "1.1" else ""
    return request(f"GET {path} HTTP/{version}\r\n{host}{extra}Connection: close\r\n\r\n")


def multipart(parts, boundary="XyZboundary123"):
    """parts: list of (name, filename or None, content bytes, extra header lines)."""
    out = b""
    for name, filename, content, *extra in parts:
        out += b"--" + boundary.encode() + b"\r\n"
        disp = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"'
        out += disp.encode() + b"\r\n"
        for line in (extra[0] if extra else []):
            out += line.encode() + b"\r\n"
        out += b"\r\n" + content + b"\r\n"
    out += b"--" + boundary.encode() + b"--\r\n"
    return out, f"multipart/form-data; boundary={boundary}"


def post_form(parts, path="/image", boundary="XyZboundary123", **kw):
    body, ctype = multipart(parts, boundary)
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return request(head + body, **kw)


def curl_upload(path, filename=None, field="file", interface=None, url="http://127.0.0.1:3050/image"):
    """Uploads with curl, a real multipart client; returns (exit code, body)."""
    form_field = f"{field}=@{path}" + (f";filename={filename}" if filename is not None else "")
    cmd = ["curl", "-sS", "--max-time", "60", "-F", form_field, url]
    if interface:
        cmd[1:1] = ["--interface", interface]
    p = subprocess.run(cmd, capture_output=True)
    return p.returncode, p.stdout


def testdata(*parts):
    with open(os.path.join(TESTDATA, *parts), "rb") as f:
        return f.read()
