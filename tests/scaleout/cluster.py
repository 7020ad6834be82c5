"""Instances of the service in network namespaces of their own, behind the shipped nginx site.

Used by the scale-out test and benchmark; both run inside the private network and mount namespace
that their shell wrapper makes, so the namespaces, links and ports here are theirs alone.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_SH = os.path.join(HERE, "..", "..", "deploy", "netns.sh")
# SCALEOUT_SITE names another site file, e.g. an older one to compare against.
SITE = os.environ.get("SCALEOUT_SITE") or os.path.join(HERE, "..", "..", "deploy", "nginx", "imageservice.conf")
BIN = os.path.abspath(os.environ.get("IMAGESERVICE_BIN", os.path.join(HERE, "../../build/imageservice")))
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PREFIX = f"isvc{os.getpid()}-"
NET = "10.250"  # the addresses the shipped site lists
BALANCER = ("127.0.0.1", 8080)


def address(n):
    return (f"{NET}.{n}.2", 3050)


def wait_listening(addr, proc=None, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{addr} exited with {proc.returncode}")
        try:
            socket.create_connection(addr, timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {addr}")


class Cluster:
    """instances: how many; config: config.json beyond the shared folder and trusted proxies."""

    def __init__(self, instances, config):
        self.count = instances
        self.work = tempfile.mkdtemp(prefix="scaleout-")
        self.images = os.path.join(self.work, "images")
        os.makedirs(self.images)
        self.procs = {}
        self.namespaces = []
        self.nginx = None
        with open(os.path.join(self.work, "config.json"), "w") as f:
            json.dump(dict(config, Folder=self.images,
                           trustedProxies=[f"{NET}.{n}.1" for n in range(1, instances + 1)]), f)

    def up(self):
        """Makes each instance's namespace; close() removes what was made, even after a failure."""
        for n in range(1, self.count + 1):
            self.netns("up", n)
            self.namespaces.append(n)

    def netns(self, action, n):
        env = dict(os.environ, PREFIX=PREFIX, NET=NET)
        subprocess.run(["sh", NETNS_SH, action, str(n)], env=env, check=action == "up")

    def start(self, n, cpus=None):
        """Starts instance n, on the given cores (a taskset list such as "0-4") when named."""
        out = open(os.path.join(self.work, f"instance{n}.out"), "ab")
        err = open(os.path.join(self.work, f"instance{n}.err"), "ab")
        # ip netns exec and taskset replace themselves with the service: the pid is the service's.
        cmd = ["ip", "netns", "exec", PREFIX + str(n), BIN]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.procs[n] = subprocess.Popen(cmd, cwd=self.work, stdout=out, stderr=err)
        wait_listening(address(n), self.procs[n])

    def kill(self, n):
        os.kill(self.procs[n].pid, signal.SIGKILL)
        self.procs[n].wait(timeout=10)

    def stop(self, n):
        """SIGTERM, as systemd stops a unit; returns the exit status once requests in flight ended."""
        os.kill(self.procs[n].pid, signal.SIGTERM)
        return self.procs[n].wait(timeout=30)

    def output(self, n, stream="out"):
        with open(os.path.join(self.work, f"instance{n}.{stream}"), errors="replace") as f:
            return f.read()

    def start_nginx(self, workers=2, cpus=None):
        conf_dir = os.path.join(self.work, "nginx")
        os.makedirs(conf_dir, exist_ok=True)
        with open(SITE) as f:
            site = f.read()
        # The shipped site, on this namespace's loopback instead of port 80, listing the instances
        # that run.
        site = re.sub(r"listen 80( default_server)?;", f"listen {BALANCER[0]}:{BALANCER[1]};", site)
        site = re.sub(r"listen \[::\]:80( default_server)?;", "", site)
        for n in range(self.count + 1, 10):
            site = re.sub(rf"    server {re.escape(NET)}\.{n}\.2:3050[^;]*;\n", "", site)
        with open(os.path.join(conf_dir, "site.conf"), "w") as f:
            f.write(site)
        with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
            f.write(f"""user root;
worker_processes {workers};
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {conf_dir}/body;
    proxy_temp_path {conf_dir}/proxy;
    fastcgi_temp_path {conf_dir}/fastcgi;
    uwsgi_temp_path {conf_dir}/uwsgi;
    scgi_temp_path {conf_dir}/scgi;
    include {conf_dir}/site.conf;
}}
""")
        self.error_log = os.path.join(conf_dir, "error.log")
        cmd = [NGINX, "-p", conf_dir, "-c", os.path.join(conf_dir, "nginx.conf"), "-g", "daemon off;"]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.nginx = subprocess.Popen(cmd)
        wait_listening(BALANCER, self.nginx)

    def close(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        if self.nginx and self.nginx.poll() is None:
            os.kill(self.nginx.pid, signal.SIGTERM)  # the master stops its workers
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.nginx.pid, signal.SIGKILL)
                self.nginx.wait(timeout=10)
        # Whatever is left in this run's own network namespace (an orphaned worker) is ours.
        own = os.readlink("/proc/self/ns/net")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if int(pid) != os.getpid() and os.readlink(f"/proc/{pid}/ns/net") == own:
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        for n in self.namespaces:
            self.netns("down", n)
        shutil.rmtree(self.work, ignore_errors=True)
