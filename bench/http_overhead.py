"""Paired rounds of in-process and over-HTTP display and upload (see http_overhead.sh).

Each round: the codecs benchmark's display/ours and chain/ours on the photo (median of three
repetitions), then wrk with one client for the display and for the upload (each run's median
latency). A round's ratio is over HTTP / in-process; the result is the median of the ratios,
which a machine whose speed drifts between rounds leaves fair.
"""

import json
import re
import statistics
import subprocess
import sys

URL = "http://127.0.0.1:3050"


def in_process(bench, work):
    report = f"{work}/in_process.json"
    subprocess.run(
        [bench, "--benchmark_filter=^(display|chain)/jpeg4000x3000/ours/real_time$",
         "--benchmark_repetitions=3", "--benchmark_min_time=0.3",
         "--benchmark_report_aggregates_only=true", f"--benchmark_out={report}",
         "--benchmark_out_format=json"],
        check=True, capture_output=True, text=True)
    medians = {}
    with open(report) as f:
        benchmarks = json.load(f)["benchmarks"]
    for b in benchmarks:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"].split("/")[0]] = b["real_time"]
    return medians["display"], medians["chain"]


def over_http(seconds, script=None):
    cmd = ["wrk", "-t1", "-c1", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(URL + ("/image" if script else "/images/photo.jpg"))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        sys.exit("wrk saw failed requests:\n" + out)
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(m.group(1)) * scale


def upload_script(work):
    path = f"{work}/upload.lua"
    with open(path, "w") as f:
        f.write(f"""local f = io.open("{work}/photo.jpg", "rb")
local data = f:read("*all")
f:close()
local boundary = "benchboundary7d2c"
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.body = "--" .. boundary .. "\\r\\n" ..
  'Content-Disposition: form-data; name="file"; filename="photo.jpg"\\r\\n' ..
  "Content-Type: image/jpeg\\r\\n\\r\\n" .. data .. "\\r\\n--" .. boundary .. "--\\r\\n"
""")
    return path


def main():
    bench, work, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    script = upload_script(work)
    rows = []
    print("round  display ms: in-process  HTTP  ratio   upload ms: in-process  HTTP  ratio")
    for i in range(rounds):
        disp, chain = in_process(bench, work)
        disp_http = over_http(seconds)
        up_http = over_http(seconds, script)
        rows.append((disp, disp_http, chain, up_http))
        print(f"{i + 1:5}  {disp:22.2f} {disp_http:5.2f} {disp_http / disp:6.3f}"
              f"  {chain:21.2f} {up_http:5.2f} {up_http / chain:6.3f}", flush=True)
    med = lambda xs: statistics.median(xs)
    print(f"median {med([r[0] for r in rows]):22.2f} {med([r[1] for r in rows]):5.2f}"
          f" {med([r[1] / r[0] for r in rows]):6.3f}  {med([r[2] for r in rows]):21.2f}"
          f" {med([r[3] for r in rows]):5.2f} {med([r[3] / r[2] for r in rows]):6.3f}")
    print("(ratio columns: the median of the rounds' ratios)")


main()
