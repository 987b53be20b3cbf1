#!/usr/bin/env python3
"""Durable single-block edits on a big saved build against an empty one.

    python3 bench/durable_edit_bench.py SERVER [SERVER_B] [--rounds 3] [--seconds 15]

SERVER (and SERVER_B for an A/B comparison) are brindlex-server executables,
for example /work/main/build/release/brindlex-server and a branch's
build/release/brindlex-server. Needs wrk (apt-get install wrk).

For each executable two servers run, each in its own temporary HOME (under
--dir, default the system's temporary folder; the data folder must be on
the disk being measured):
  empty  a new 256x256x256 build with no blocks
  big    the same size filled with stone (16777216 blocks, 4096 chunks), made
         by 64 fills of 64^3, then the server is restarted so that the build
         is the one loaded from its autosave
Every edit is a POST /api/edit "place" that changes a block (each client has
its own cells and alternates stone and dirt on them), answered once durable;
after each run the document's revision must have risen by exactly the number
of edits answered, else the script stops with an error.

Each round runs, for each executable in turn (the order alternates between
rounds) and each build: 1 client for --seconds (median, p99, edits/s), then
--clients clients (edits/s, p50, p99); and once a plain 2-flush atomic write
of a 4 KiB file (write, fsync, rename, fsync the folder) in --dir as the
floor. Prints the medians over the rounds, the big/empty ratios with the
targets (1-client p99 at most 1.5x empty, many-client rate at least 0.9x
empty), the B/A ratios, and the machine load. The servers and their folders
are removed at the end, also after an error or Ctrl-C.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (STONE, BenchError, EditCells, Server, atomic_write_floor, load, median,  # noqa: E402
                      percentile, run_edits)

P99_TARGET = 1.5
RATE_TARGET = 0.9


def prepare(exe, label, side, parent):
    servers = {}
    try:
        empty = Server(exe, parent, label).start()
        servers["empty"] = empty
        empty.load_registry()
        empty.json("POST", "/api/document/new", {"x": side, "y": side, "z": side, "name": "empty"})
        big = Server(exe, parent, label).start()
        servers["big"] = big
        big.load_registry()
        big.fill_cube(side)
        # The big build as it comes back from its autosave.
        big.restart()
        doc = big.document()
        if doc["blockCount"] != side ** 3:
            raise BenchError("%s: the big build came back with %d blocks" % (label, doc["blockCount"]))
    except BaseException:
        for s in servers.values():
            s.stop()
        raise
    cells = {"empty": EditCells((0, 0, 0), (side,) * 3, None), "big": EditCells((0, 0, 0), (side,) * 3, STONE)}
    return servers, cells


def fmt_ratio(a, b):
    return "%.2f" % (a / b) if b else "nan"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("servers", nargs="+", help="one or two brindlex-server executables (A [B])")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=15.0,
                    help="length of each run (15 s: over 2000 single-client edits on the big build at 150 edits/s)")
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--side", type=int, default=256, help="edge of the cubic builds")
    ap.add_argument("--dir", default=None, help="folder for the servers' data (default: the temporary folder)")
    args = ap.parse_args()
    if len(args.servers) > 2:
        sys.exit("give one or two executables")
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")
    labels = ["A", "B"][: len(args.servers)]
    parent = tempfile.mkdtemp(prefix="brindlex-durable-", dir=args.dir)
    setups = {}
    results = {}  # (label, build, mode) -> [run results]
    floor = []
    try:
        for label, exe in zip(labels, args.servers):
            print("%s = %s: preparing the builds (load %s)" % (label, exe, load()), flush=True)
            setups[label] = prepare(exe, label, args.side, parent)
        # The builds' files reach the disk now, not during the first runs.
        os.sync()
        for r in range(args.rounds):
            order = labels if r % 2 == 0 else labels[::-1]
            for label in order:
                servers, cells = setups[label]
                for build in ("empty", "big"):
                    for mode, clients in (("1", 1), ("n", args.clients)):
                        res = run_edits(servers[build], cells[build], clients, args.seconds)
                        results.setdefault((label, build, mode), []).append(res)
                        print("round %d %s %-5s %2d client(s): %7.1f edits/s  p50 %7.2f ms  p99 %7.2f ms  "
                              "max %7.2f ms  (%d edits, load %s)" % (
                                  r + 1, label, build, clients, res["rate"], res["p50"], res["p99"], res["max"],
                                  res["edits"], load()), flush=True)
            times = atomic_write_floor(parent)
            floor.append(times)
            print("round %d floor: 2-flush atomic write median %.3f ms, p99 %.3f ms (load %s)" % (
                r + 1, median(times), percentile(times, 99), load()), flush=True)
    except BenchError as e:
        sys.exit("FAILED: %s" % e)
    finally:
        for servers, _ in setups.values():
            for s in servers.values():
                s.stop()
        shutil.rmtree(parent, ignore_errors=True)

    def fig(label, build, mode, key):
        return median([x[key] for x in results[(label, build, mode)]])

    print("\nmedians over %d rounds of %.0f s per run, %d cores, load now %s; builds %d^3" % (
        args.rounds, args.seconds, os.cpu_count(), load(), args.side))
    print("floor: 2-flush atomic write of 4 KiB, median %.3f ms (p99 %.3f ms)" % (
        median([median(t) for t in floor]), median([percentile(t, 99) for t in floor])))
    for label, exe in zip(labels, args.servers):
        print("%s = %s" % (label, exe))
        for build in ("empty", "big"):
            print("  %-5s 1 client: median %7.2f ms  p99 %7.2f ms  %7.1f edits/s | %d clients: %7.1f edits/s  "
                  "p50 %7.2f ms  p99 %7.2f ms" % (
                      build, fig(label, build, "1", "p50"), fig(label, build, "1", "p99"),
                      fig(label, build, "1", "rate"), args.clients, fig(label, build, "n", "rate"),
                      fig(label, build, "n", "p50"), fig(label, build, "n", "p99")))
        p99_ratio = fig(label, "big", "1", "p99") / fig(label, "empty", "1", "p99")
        rate_ratio = fig(label, "big", "n", "rate") / fig(label, "empty", "n", "rate")
        print("  big/empty: 1-client median x%s, p99 x%.2f (target <= %.1f: %s); %d-client edits/s x%.2f "
              "(target >= %.1f: %s), p99 x%s" % (
                  fmt_ratio(fig(label, "big", "1", "p50"), fig(label, "empty", "1", "p50")),
                  p99_ratio, P99_TARGET, "met" if p99_ratio <= P99_TARGET else "MISSED", args.clients,
                  rate_ratio, RATE_TARGET, "met" if rate_ratio >= RATE_TARGET else "MISSED",
                  fmt_ratio(fig(label, "big", "n", "p99"), fig(label, "empty", "n", "p99"))))
    if len(labels) == 2:
        print("B/A:")
        for build in ("empty", "big"):
            print("  %-5s 1-client median x%s, p99 x%s; %d-client edits/s x%s, p99 x%s" % (
                build, fmt_ratio(fig("B", build, "1", "p50"), fig("A", build, "1", "p50")),
                fmt_ratio(fig("B", build, "1", "p99"), fig("A", build, "1", "p99")), args.clients,
                fmt_ratio(fig("B", build, "n", "rate"), fig("A", build, "n", "rate")),
                fmt_ratio(fig("B", build, "n", "p99"), fig("A", build, "n", "p99"))))


if __name__ == "__main__":
    main()
