"""One instance of the service in a network namespace of its own, with its load client beside it.

Each instance gets a fresh working folder and config.json, runs pinned to the cores it is given
(taskset), and serves 127.0.0.1:3050 of its own namespace, where a client command started with
run() reaches it. Several instances start side by side and their clients start together on go().
Needs root (unshare -n) and ip, taskset, curl.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs inside the namespace: start, wait for the port, one upload that must store, then wait for
# the go file, run the client between two snapshots of the service's CPU times, stop by pid.
SCRIPT = r"""
set -eu
ip link set lo up
cd "$WORK"
taskset -c "$CORES" "$BIN" >stdout.log 2>stderr.log &
svc=$!
echo $svc > pid
i=0
until curl -s -o /dev/null http://127.0.0.1:3050/; do
  i=$((i + 1)); [ $i -lt 400 ] || { kill $svc; exit 1; }; sleep 0.05
done
for n in 1 2; do
  curl -s -F "file=@$UPLOAD" http://127.0.0.1:3050/image > warm.out
  grep -q "^url: " warm.out || { cat warm.out >&2; kill $svc; exit 1; }
done
touch ready
while [ ! -e "$GO" ]; do sleep 0.01; done
cat /proc/$svc/stat > stat.before
sh -c "$CLIENT" > client.out
cat /proc/$svc/stat > stat.after
kill $svc
wait $svc || true
"""


def cpu_seconds(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Instances:
    """binary: the service; cores: a list of core lists, one per instance; upload: the file its
    warm-up stores (the client's own uploads come from its command)."""

    def __init__(self, binary, cores, upload, config=None):
        self.root = tempfile.mkdtemp(prefix="netns-instances-")
        self.go = os.path.join(self.root, "go")
        self.works = []
        self.procs = []
        self.binary, self.cores, self.upload = binary, cores, upload
        for n in range(len(cores)):
            work = os.path.join(self.root, str(n))
            os.makedirs(os.path.join(work, "images"))
            with open(os.path.join(work, "config.json"), "w") as f:
                json.dump(config or {"Folder": "images", "imgWidth": 800}, f)
            self.works.append(work)

    def run(self, clients):
        """Starts every instance with its client command (a shell line, one per instance), starts
        the clients together, and returns per instance (client output, service CPU seconds)."""
        for work, cores, client in zip(self.works, self.cores, clients):
            env = dict(os.environ, WORK=work, CORES=",".join(map(str, cores)), BIN=self.binary,
                       UPLOAD=self.upload, GO=self.go, CLIENT=client)
            self.procs.append(subprocess.Popen(["unshare", "-n", "sh", "-c", SCRIPT], env=env))
        deadline = time.monotonic() + 120
        while not all(os.path.exists(os.path.join(w, "ready")) for w in self.works):
            if any(p.poll() is not None for p in self.procs) or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("an instance did not start; see " + self.root)
            time.sleep(0.02)
        open(self.go, "w").close()
        codes = [p.wait() for p in self.procs]
        if any(codes):
            raise RuntimeError(f"instances ended with {codes}; see {self.root}")
        out = []
        for w in self.works:
            with open(os.path.join(w, "client.out")) as f:
                text = f.read()
            out.append((text, cpu_seconds(os.path.join(w, "stat.after")) -
                        cpu_seconds(os.path.join(w, "stat.before"))))
        return out

    def close(self):
        for w in self.works:  # a service whose script was cut short
            try:
                with open(os.path.join(w, "pid")) as f:
                    pid = int(f.read())
                if not os.path.exists(os.path.join(w, "stat.after")):
                    os.kill(pid, signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def run_once(binary, cores, upload, clients, config=None):
    inst = Instances(binary, cores, upload, config)
    try:
        return inst.run(clients)
    finally:
        inst.close()
