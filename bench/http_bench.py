#!/usr/bin/env python3
"""HTTP benchmarks of brindlex-server with wrk, beside the floor server.

    python3 bench/http_bench.py [BUILD_DIR] [--server EXE [--server EXE_B]] [--rounds N] [--seconds S]
                                [--only health,ping,edit1,edit32]

BUILD_DIR (default build/release) holds floor_server and, unless --server is
given, brindlex-server; --server twice compares two executables (A/B, the
order alternating between rounds). Needs wrk (apt-get install wrk).

Runs, alternating the servers so that both see the same machine load:
  health  GET /api/health, wrk -t4 -c32, brindlex-server vs bench/floor_server.c
  ping    MCP ping over POST /mcp, wrk -t4 -c32 (compared with the floor)
  edit1   durable single-block edits, one client (median latency)
  edit32  durable single-block edits, 32 clients (wrk -t32 -c32: requests per second)
Every edit changes a block of the default 16^3 build: each wrk thread has its
own 128 cells and alternates stone and dirt on them across runs, and after
each run the document's revision must have risen by exactly the number of
edits answered (see bench/benchlib.py), else the script fails.
Prints the median of each figure over the rounds, and the machine load.
Each server runs in its own temporary HOME, removed at the end.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import TOKEN, BenchError, EditCells, Server, load, run_edits  # noqa: E402

PING_SCRIPT = r"""
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("port %d never opened" % port)


def parse_wrk(text):
    rate = None
    pct = {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Requests/sec:"):
            rate = float(line.split()[1])
        for p in ("50%", "99%"):
            if line.startswith(p):
                pct[p] = to_ms(line.split()[1])
    non2xx = 0
    for line in text.splitlines():
        if "Non-2xx" in line:
            non2xx = int(line.split()[-1])
    return rate, pct.get("50%"), pct.get("99%"), non2xx


def to_ms(v):
    for suffix, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if v.endswith(suffix):
            return float(v[: -len(suffix)]) * scale
    return float(v)


def wrk(port, path, threads, conns, seconds, script=None):
    args = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency",
            "-H", "Authorization: Bearer %s" % TOKEN]
    tmp = None
    if script:
        tmp = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        tmp.write(script)
        tmp.close()
        args += ["-s", tmp.name]
    args.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    if tmp:
        os.unlink(tmp.name)
    return parse_wrk(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build/release")
    ap.add_argument("--server", action="append", default=None,
                    help="a brindlex-server executable; give it twice for A/B (default: BUILD/brindlex-server)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="health,ping,edit1,edit32")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")
    exes = args.server or [os.path.join(args.build, "brindlex-server")]
    if len(exes) > 2:
        sys.exit("give --server once or twice")
    labels = ["A", "B"][: len(exes)]
    only = args.only.split(",")
    fport = free_port()
    floor = subprocess.Popen([os.path.join(args.build, "floor_server"), str(fport)])
    servers, cells = {}, {}
    results = {k: [] for k in ("floor",)}
    try:
        for label, exe in zip(labels, exes):
            servers[label] = Server(exe, label=label).start()
            # A small catalogue, so that the edits are real edits.
            servers[label].load_registry()
            # The default 16^3 build, 32 runs of 128 cells: slot 0 for one client.
            cells[label] = EditCells((0, 0, 0), (16, 16, 16), None, slots=32)
        wait_port(fport)
        for r in range(args.rounds):
            if "health" in only or "ping" in only:
                results["floor"].append(wrk(fport, "/api/health", 4, 32, args.seconds))
            for label in (labels if r % 2 == 0 else labels[::-1]):
                srv = servers[label]
                if "health" in only:
                    results.setdefault((label, "health"), []).append(wrk(srv.port, "/api/health", 4, 32, args.seconds))
                if "ping" in only:
                    results.setdefault((label, "ping"), []).append(
                        wrk(srv.port, "/mcp", 4, 32, args.seconds, PING_SCRIPT))
                for name, clients in (("edit1", 1), ("edit32", 32)):
                    if name in only:
                        e = run_edits(srv, cells[label], clients, args.seconds)
                        results.setdefault((label, name), []).append((e["rate"], e["p50"], e["p99"], 0, e["edits"]))
            print("round %d done, load %s" % (r + 1, load()), flush=True)
    except BenchError as e:
        sys.exit("FAILED: %s" % e)
    finally:
        for srv in servers.values():
            srv.stop()
        floor.kill()
        floor.wait()

    def med(name, i):
        vals = [x[i] for x in results.get(name, []) if x[i] is not None]
        return statistics.median(vals) if vals else float("nan")

    print("\nmedians over %d rounds of %d s (load average now %s, %d cores)" % (
        args.rounds, args.seconds, load(), os.cpu_count()))
    floor_rate = med("floor", 0)
    if results["floor"]:
        print("floor     health: %8.0f req/s  p50 %.2f ms  p99 %.2f ms" % (floor_rate, med("floor", 1), med("floor", 2)))
    for label, exe in zip(labels, exes):
        if len(labels) > 1:
            print("%s = %s" % (label, exe))
        for name, text in (("health", "health"), ("ping", "mcp ping")):
            if results.get((label, name)):
                rate = med((label, name), 0)
                print("server %9s: %8.0f req/s  p50 %.2f ms  p99 %.2f ms  = %.2f x floor (non-2xx %d)" % (
                    text, rate, med((label, name), 1), med((label, name), 2), rate / floor_rate,
                    max(x[3] for x in results[(label, name)])))
        # Every edit changed a block and the revision rose by the number of
        # edits answered, else run_edits stopped the script.
        if results.get((label, "edit1")):
            print("durable edit, 1 client: median %.2f ms, p99 %.2f ms, %.0f edits/s (%d edits per run)" % (
                med((label, "edit1"), 1), med((label, "edit1"), 2), med((label, "edit1"), 0),
                med((label, "edit1"), 4)))
        if results.get((label, "edit32")):
            print("durable edit, 32 clients: %.0f edits/s, p50 %.2f ms, p99 %.2f ms (%d edits per run)" % (
                med((label, "edit32"), 0), med((label, "edit32"), 1), med((label, "edit32"), 2),
                med((label, "edit32"), 4)))


if __name__ == "__main__":
    main()
