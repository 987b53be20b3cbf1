#!/usr/bin/env python3
"""How long other clients wait while a big build is replaced.

    python3 bench/replace_bench.py SERVER [SERVER_B] [--rounds 5] [--side 256]

SERVER (and SERVER_B for an A/B comparison) are brindlex-server executables,
for example /work/main/build/release/brindlex-server and a branch's
build/release/brindlex-server. Python standard library only.

For each executable a server runs in its own temporary HOME (under --dir,
default the system's temporary folder). It is given a 256x256x256 build
filled with stone (16777216 blocks, 4096 chunks of 16^3) by 64 fills, which
is then exported as a .schem file, and restarted so that the build is the
one loaded from its autosave. Each round, for each executable in turn (the
order alternates between rounds):
  new   POST /api/document/new {} replaces the big build with an empty 16^3 one
  open  PUT /api/document?name=big.schem with the exported file replaces that
        with the big build again
While each replacement runs, another client loops GET /api/document on its
own keep-alive connection; the figures are the replacement's own time and
that client's p99 over the requests that overlap the replacement, and its
worst latency over those and the ones in the --tail seconds after the
replacement's answer (the saver may still be busy with the old build then). The target: worst at most 100 ms.
The servers and their folders are removed at the end, also after an error.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import TOKEN, BenchError, Server, load, median, percentile  # noqa: E402

WORST_TARGET_MS = 100.0


class Reader:
    """GET /api/document in a loop on one keep-alive connection, keeping the
    start and end of each request."""

    def __init__(self, port):
        self.port = port
        self.samples = []
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Authorization": "Bearer " + TOKEN}
        try:
            while not self.stopping.is_set():
                started = time.perf_counter()
                conn.request("GET", "/api/document", headers=headers)
                reply = conn.getresponse()
                reply.read()
                ended = time.perf_counter()
                if reply.status != 200:
                    raise BenchError("GET /api/document answered %d" % reply.status)
                self.samples.append((started, ended))
        except Exception as e:  # noqa: BLE001 - reported by the caller
            self.error = e
        finally:
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(130)


def replace(srv, kind, schem, settle, tail):
    with Reader(srv.port) as reader:
        time.sleep(settle)
        begun = time.perf_counter()
        if kind == "new":
            status, body = srv.request("POST", "/api/document/new", b"{}")
        else:
            status, body = srv.request("PUT", "/api/document?name=big.schem", schem,
                                       headers={"Content-Type": "application/octet-stream"})
        answered = time.perf_counter()
        time.sleep(tail)
    if reader.error:
        raise BenchError("the reading client failed: %s" % reader.error)
    if status != 200:
        raise BenchError("%s answered %d: %s" % (kind, status, body[:300]))
    window = [(e - s) * 1000.0 for s, e in reader.samples if e >= begun and s <= answered + tail]
    during = [(e - s) * 1000.0 for s, e in reader.samples if e >= begun and s <= answered]
    before = [(e - s) * 1000.0 for s, e in reader.samples if e < begun]
    return {"replace": (answered - begun) * 1000.0, "worst": max(window), "p99": percentile(during, 99),
            "reads": len(during), "base_p99": percentile(before, 99), "blocks": json.loads(body)["blockCount"]}


def prepare(exe, label, side, parent):
    srv = Server(exe, parent, label).start()
    try:
        srv.load_registry()
        srv.fill_cube(side)
        reply = srv.json("GET", "/api/export?format=schem&name=big")
        files = reply["files"]
        if len(files) != 1:
            raise BenchError("the export gave %d files" % len(files))
        schem = base64.b64decode(files[0]["base64"])
        srv.restart()
        if srv.document()["blockCount"] != side ** 3:
            raise BenchError("the big build did not come back from its autosave")
    except BaseException:
        srv.stop()
        raise
    return srv, schem


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("servers", nargs="+", help="one or two brindlex-server executables (A [B])")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--side", type=int, default=256, help="edge of the cubic build")
    ap.add_argument("--settle", type=float, default=0.5, help="seconds of reading before each replacement")
    ap.add_argument("--tail", type=float, default=1.0, help="seconds of reading after each replacement")
    ap.add_argument("--dir", default=None, help="folder for the servers' data (default: the temporary folder)")
    args = ap.parse_args()
    if len(args.servers) > 2:
        sys.exit("give one or two executables")
    labels = ["A", "B"][: len(args.servers)]
    parent = tempfile.mkdtemp(prefix="brindlex-replace-", dir=args.dir)
    setups = {}
    results = {}
    try:
        for label, exe in zip(labels, args.servers):
            print("%s = %s: preparing the build (load %s)" % (label, exe, load()), flush=True)
            setups[label] = prepare(exe, label, args.side, parent)
        os.sync()
        for r in range(args.rounds):
            for label in (labels if r % 2 == 0 else labels[::-1]):
                srv, schem = setups[label]
                for kind, blocks in (("new", 0), ("open", args.side ** 3)):
                    res = replace(srv, kind, schem, args.settle, args.tail)
                    if res["blocks"] != blocks:
                        raise BenchError("%s left %d blocks, not %d" % (kind, res["blocks"], blocks))
                    results.setdefault((label, kind), []).append(res)
                    print("round %d %s %-4s: replacement %8.1f ms | reader worst %7.1f ms  p99 %7.1f ms over %d "
                          "reads during it (p99 before %.2f ms)  load %s" % (
                              r + 1, label, kind, res["replace"], res["worst"], res["p99"], res["reads"],
                              res["base_p99"], load()), flush=True)
    except BenchError as e:
        sys.exit("FAILED: %s" % e)
    finally:
        for srv, _ in setups.values():
            srv.stop()
        shutil.rmtree(parent, ignore_errors=True)

    print("\nover %d rounds, %d cores, load now %s; build %d^3 (%d chunks)" % (
        args.rounds, os.cpu_count(), load(), args.side, (args.side // 16) ** 3))
    for label, exe in zip(labels, args.servers):
        print("%s = %s" % (label, exe))
        for kind in ("new", "open"):
            runs = results[(label, kind)]
            worst = max(x["worst"] for x in runs)
            print("  %-4s replacement median %8.1f ms | reader worst: median %7.1f ms, max %7.1f ms "
                  "(target <= %.0f: %s); p99 median %7.1f ms" % (
                      kind, median([x["replace"] for x in runs]), median([x["worst"] for x in runs]), worst,
                      WORST_TARGET_MS, "met" if worst <= WORST_TARGET_MS else "MISSED",
                      median([x["p99"] for x in runs])))


if __name__ == "__main__":
    main()
