#!/usr/bin/env python3
"""HTTP benchmarks of brindlex-server with wrk, beside the floor server.

    python3 bench/http_bench.py [BUILD_DIR] [--rounds N] [--seconds S]

Runs, alternating the servers so that both see the same machine load:
  health  GET /api/health, wrk -t4 -c32, brindlex-server vs bench/floor_server.c
  ping    MCP ping over POST /mcp, wrk -t4 -c32 (compared with the floor)
  edit1   durable single-block edits, one client (median latency)
  edit32  durable single-block edits, 32 clients (requests per second)
Prints the median of each figure over the rounds, and the machine load.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOKEN = "bench-token"

EDIT_SCRIPT = r"""
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  local ids = {"minecraft:stone", "minecraft:dirt"}
  local body = string.format('{"op":"place","x":%d,"y":%d,"z":%d,"id":"%s"}',
                             n % 16, math.floor(n / 16) % 16, math.floor(n / 256) % 16,
                             ids[math.floor(n / 4096) % 2 + 1])
  return wrk.format(nil, nil, nil, body)
end
"""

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


REGISTRY = json.dumps({"format": "brindlex-registry", "format_version": 1,
                       "blocks": [{"id": "minecraft:stone"}, {"id": "minecraft:dirt"}]})


def start_server(build, home, port):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen([os.path.join(build, "brindlex-server"), "--bind", "127.0.0.1:%d" % port,
                             "--token", TOKEN], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_port(port)
    # A small catalogue, so that the edits are real edits.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/registry HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
               "Content-Length: %d\r\n\r\n%s" % (port, TOKEN, len(REGISTRY), REGISTRY)).encode())
    reply = s.recv(100)
    s.close()
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("registry upload failed: %r" % reply)
    return proc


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
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/release")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", default="health,ping,edit1,edit32")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")
    only = args.only.split(",")
    home = tempfile.mkdtemp(prefix="brindlex-bench-")
    fport, sport = free_port(), free_port()
    floor = subprocess.Popen([os.path.join(args.build, "floor_server"), str(fport)])
    server = start_server(args.build, home, sport)
    wait_port(fport)
    results = {k: [] for k in ("floor", "health", "ping", "edit1", "edit32")}
    try:
        for r in range(args.rounds):
            if "health" in only or "ping" in only:
                results["floor"].append(wrk(fport, "/api/health", 4, 32, args.seconds))
            if "health" in only:
                results["health"].append(wrk(sport, "/api/health", 4, 32, args.seconds))
            if "ping" in only:
                results["ping"].append(wrk(sport, "/mcp", 4, 32, args.seconds, PING_SCRIPT))
            if "edit1" in only:
                results["edit1"].append(wrk(sport, "/api/edit", 1, 1, args.seconds, EDIT_SCRIPT))
            if "edit32" in only:
                results["edit32"].append(wrk(sport, "/api/edit", 4, 32, args.seconds, EDIT_SCRIPT))
            print("round %d done, load %.1f" % (r + 1, os.getloadavg()[0]), flush=True)
    finally:
        server.kill()
        floor.kill()
        shutil.rmtree(home, ignore_errors=True)

    def med(name, i):
        vals = [x[i] for x in results[name] if x[i] is not None]
        return statistics.median(vals) if vals else float("nan")

    print("\nmedians over %d rounds of %d s (load average now %.1f, %d cores)" % (
        args.rounds, args.seconds, os.getloadavg()[0], os.cpu_count()))
    floor_rate = med("floor", 0)
    if results["floor"]:
        print("floor     health: %8.0f req/s  p50 %.2f ms  p99 %.2f ms" % (floor_rate, med("floor", 1), med("floor", 2)))
    for name, label in (("health", "health"), ("ping", "mcp ping")):
        if results[name]:
            rate = med(name, 0)
            print("server %9s: %8.0f req/s  p50 %.2f ms  p99 %.2f ms  = %.2f x floor (non-2xx %d)" % (
                label, rate, med(name, 1), med(name, 2), rate / floor_rate, max(x[3] for x in results[name])))
    if results["edit1"]:
        print("durable edit, 1 client: median %.2f ms, p99 %.2f ms, %.0f edits/s (non-2xx %d)" % (
            med("edit1", 1), med("edit1", 2), med("edit1", 0), max(x[3] for x in results["edit1"])))
    if results["edit32"]:
        print("durable edit, 32 clients: %.0f edits/s, p50 %.2f ms, p99 %.2f ms (non-2xx %d)" % (
            med("edit32", 0), med("edit32", 1), med("edit32", 2), max(x[3] for x in results["edit32"])))


if __name__ == "__main__":
    main()
