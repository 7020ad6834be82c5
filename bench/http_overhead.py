"""Paired rounds of in-process and over-HTTP display and upload (see http_overhead.sh).

Each round: the codecs benchmark's display, display_read, chain and chain_stored on the photo
(median of three repetitions each), then wrk with one client for the display and for the upload
(each run's median latency). A round's ratio is over HTTP / in-process; the result is the median
of the ratios, which a machine whose speed drifts between rounds leaves fair. The "added" columns
are the milliseconds HTTP adds to the in-process work with its file work: they stay put when the
machine's speed moves, where the ratios rise as the work gets faster.
"""

import json
import os
import re
import statistics
import subprocess
import sys

URL = "http://127.0.0.1:3050"
HERE = os.path.dirname(os.path.abspath(__file__))


NAMES = ("display", "display_read", "chain", "chain_stored")


def in_process(bench, work):
    """Medians in ms of our in-process display and chain, bare and with their file work."""
    report = f"{work}/in_process.json"
    subprocess.run(
        [bench, f"--benchmark_filter=^({'|'.join(NAMES)})/jpeg4000x3000/ours/",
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
    return [medians[name] for name in NAMES]


def over_http(seconds, upload=None):
    """Median latency in ms of displaying the photo, or of uploading the JPEG `upload`."""
    cmd = ["wrk", "-t1", "-c1", f"-d{seconds}s", "--latency"]
    env = os.environ.copy()
    if upload:
        cmd += ["-s", os.path.join(HERE, "upload.lua")]
        env["UPLOAD_FILE"] = upload
    cmd.append(URL + ("/image" if upload else "/images/photo.jpg"))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        sys.exit("wrk saw failed requests:\n" + out)
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(m.group(1)) * scale


def main():
    bench, work, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    photo = f"{work}/photo.jpg"
    rows = []
    print("ms; ratios are over HTTP / in-process, bare and with the handler's file work "
          "(display: the read; upload: the store and its syncs); added: HTTP - with file work")
    head = ("round", "display", "+read", "HTTP", "/bare", "/+read", "added",
            "chain", "+store", "HTTP", "/bare", "/+store", "added")
    line = "{:>6} {:>8} {:>6} {:>6} {:>6} {:>6} {:>6}   {:>6} {:>6} {:>6} {:>6} {:>7} {:>6}"
    ratios = (3, 4, 9, 10)
    print(line.format(*head))
    for i in range(rounds):
        disp, disp_read, chain, chain_stored = in_process(bench, work)
        disp_http = over_http(seconds)
        up_http = over_http(seconds, photo)
        row = (disp, disp_read, disp_http, disp_http / disp, disp_http / disp_read,
               disp_http - disp_read, chain, chain_stored, up_http, up_http / chain,
               up_http / chain_stored, up_http - chain_stored)
        rows.append(row)
        print(line.format(i + 1, *(f"{v:.3f}" if k in ratios else f"{v:.2f}"
                                   for k, v in enumerate(row))), flush=True)
    medians = [statistics.median(r[k] for r in rows) for k in range(len(rows[0]))]
    print(line.format("median", *(f"{v:.3f}" if k in ratios else f"{v:.2f}"
                                  for k, v in enumerate(medians))))
    print("(each ratio and added column: the median of the rounds' values)")


main()
