"""Shared pieces of the HTTP benchmark scripts (python3 standard library + wrk).

- Server: a real brindlex-server in a fresh HOME / data folder, on a port
  it chooses, with a two-block catalogue; stopped and its folder removed by
  stop() (or by leaving a `with` block).
- EditCells / run_edits: durable single-block edits with wrk where every edit
  changes a block. Each wrk thread has one connection and its own cells, so
  no two requests race for a cell; a cell is visited stone, dirt, stone, ...
  (starting from what the region holds), and the visits made so far are kept
  between runs, so a later run never places what is already there. Each
  thread stops itself after the run time once its last request is answered,
  so no edit is left in flight when wrk ends; the document's revision must
  then have risen by exactly the number of edits answered 200.
- atomic_write_floor: the cost of a plain 2-flush atomic replace (write,
  fsync, rename, fsync the folder) on a given file system.
"""

import http.client
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

TOKEN = "bench-token"
STONE, DIRT = "minecraft:stone", "minecraft:dirt"
REGISTRY = json.dumps({"format": "brindlex-registry", "format_version": 1,
                       "blocks": [{"id": STONE}, {"id": DIRT}]})


class BenchError(RuntimeError):
    pass


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Server:
    """One brindlex-server process and its own HOME under `parent`."""

    def __init__(self, exe, parent=None, label=""):
        self.exe = os.path.abspath(exe)
        self.label = label
        self.home = tempfile.mkdtemp(prefix="brindlex-bench-", dir=parent)
        self.proc = None
        self.port = None
        self.conn = None

    def data_dir(self):
        return os.path.join(self.home, "data", "brindlex")

    def start(self, timeout=60.0):
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_DOCUMENTS_DIR=os.path.join(self.home, "docs"))
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        out_path = os.path.join(self.home, "server.out")
        with open(out_path, "wb") as out, open(os.path.join(self.home, "server.err"), "ab") as err:
            self.proc = subprocess.Popen([self.exe, "--bind", "127.0.0.1:0", "--token", TOKEN],
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        self.port = None
        while self.port is None:
            with open(out_path, "rb") as f:
                for line in f.read().decode(errors="replace").splitlines():
                    if line.startswith("BRINDLEX_PORT="):
                        self.port = int(line.split("=", 1)[1])
            if self.port is None:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise BenchError("%s printed no port line (exit %r)" % (self.exe, self.proc.poll()))
                time.sleep(0.02)
        self.conn = None
        return self

    def restart(self):
        self.kill()
        return self.start()

    def kill(self):
        if self.conn:
            self.conn.close()
            self.conn = None
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def stop(self):
        self.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    # ---- requests (one keep-alive connection) ------------------------------
    def request(self, method, path, body=None, headers=None, timeout=600.0):
        if isinstance(body, str):
            body = body.encode()
        hdrs = {"Authorization": "Bearer " + TOKEN}
        if body is not None:
            hdrs["Content-Type"] = "application/json"
        hdrs.update(headers or {})
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            try:
                self.conn.request(method, path, body=body, headers=hdrs)
                reply = self.conn.getresponse()
                return reply.status, reply.read()
            except (http.client.HTTPException, ConnectionError):
                # The server may close a keep-alive connection between requests.
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def json(self, method, path, value=None, expect=200, **kw):
        status, data = self.request(method, path, None if value is None else json.dumps(value), **kw)
        if expect is not None and status != expect:
            raise BenchError("%s %s answered %d: %s" % (method, path, status, data[:300]))
        return json.loads(data) if data else None

    def document(self):
        return self.json("GET", "/api/document")

    def load_registry(self):
        self.json("POST", "/api/registry", json.loads(REGISTRY))

    def fill_cube(self, side, block=STONE, step=64):
        """A new side^3 build filled with `block`, by fills of at most step^3
        cells (an edit takes at most 262144 cells); each fill is answered
        once it is durable."""
        self.json("POST", "/api/document/new", {"x": side, "y": side, "z": side, "name": "bench"})
        for y in range(0, side, step):
            for z in range(0, side, step):
                for x in range(0, side, step):
                    self.json("POST", "/api/edit", {"op": "fill", "id": block, "box": [
                        x, y, z, min(x + step, side) - 1, min(y + step, side) - 1, min(z + step, side) - 1]})
        doc = self.document()
        if doc["blockCount"] != side ** 3:
            raise BenchError("the filled build holds %d blocks, not %d" % (doc["blockCount"], side ** 3))
        return doc


# ---- durable edits with wrk ----------------------------------------------------

class EditCells:
    """The cells edited in a box of the build, split into `slots` equal runs
    of cells, one per wrk thread (slot 0 for a single client). `base` is the
    block the box holds at first (None for air): the first visit of a cell
    places the other block. visits[s] counts the edits slot s made so far."""

    def __init__(self, origin, size, base=None, slots=32):
        self.origin = origin
        self.size = size
        self.slots = slots
        cells = size[0] * size[1] * size[2]
        self.per_slot = cells // slots
        if self.per_slot < 2:
            raise BenchError("too few cells for %d slots" % slots)
        self.first = 1 if base == STONE else 0  # index into {stone, dirt}
        self.visits = [0] * slots


EDIT_LUA = r"""
-- Generated by bench/benchlib.py: one connection per thread, own cells.
local ffi = require("ffi")
pcall(ffi.cdef, [[ typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
                   int clock_gettime(int, bench_timespec *); ]])
local START = {%(starts)s}
local PER_SLOT = %(per_slot)d
local OX, OY, OZ, SX, SZ = %(ox)d, %(oy)d, %(oz)d, %(sx)d, %(sz)d
local FIRST = %(first)d
local SECONDS = %(seconds).3f
local OUT = "%(out)s"
local IDS = {"minecraft:stone", "minecraft:dirt"}
local threads = {}

function setup(thread)
  thread:set("slot", #threads)
  table.insert(threads, thread)
end

local ts = ffi.new("bench_timespec")
local function now()
  ffi.C.clock_gettime(1, ts)
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

function init(args)
  -- Globals, so that done() can read them with thread:get.
  visits = START[slot + 1]
  answered, ok, bad, lastbad = 0, 0, 0, ""
  t0 = now()
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

-- The request for the next visit. It depends only on the answered count:
-- wrk calls request() once more on thread 1 to check the script, and that
-- request is never sent.
function request()
  local cell = visits %% PER_SLOT
  local i = slot * PER_SLOT + cell
  local x = OX + i %% SX
  local z = OZ + math.floor(i / SX) %% SZ
  local y = OY + math.floor(i / (SX * SZ))
  local id = IDS[(math.floor(visits / PER_SLOT) + FIRST) %% 2 + 1]
  return wrk.format(nil, nil, nil,
    string.format('{"op":"place","x":%%d,"y":%%d,"z":%%d,"id":"%%s"}', x, y, z, id))
end

function response(status, headers, body)
  visits = visits + 1
  answered = answered + 1
  if status == 200 then ok = ok + 1 else bad = bad + 1; lastbad = status .. " " .. string.sub(body, 1, 200) end
  if now() - t0 >= SECONDS then
    t_end = now()
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local f = io.open(OUT, "w")
  for _, t in ipairs(threads) do
    f:write(string.format("slot %%d %%d %%d %%d %%d %%.6f %%.6f %%q\n", t:get("slot"), t:get("visits"),
      t:get("answered"), t:get("ok"), t:get("bad"), t:get("t0"), t:get("t_end") or -1, t:get("lastbad")))
  end
  local e = summary.errors
  f:write(string.format("latency %%d %%d %%d %%d %%d\n", latency:percentile(50), latency:percentile(99),
    latency.max, summary.requests, e.connect + e.read + e.write + e.timeout))
  f:close()
end
"""


def run_edits(server, cells, clients, seconds, margin=3):
    """Durable edits with `clients` wrk threads of one connection each for
    `seconds`; returns {rate, p50, p99, max (ms), edits}. Fails loudly when
    an edit was refused, a request was cut off, or the revision did not rise
    by exactly the number of edits answered 200."""
    if clients > cells.slots:
        raise BenchError("more clients than cell slots")
    before = server.document()["revision"]
    fd, out = tempfile.mkstemp(prefix="brindlex-wrk-", suffix=".txt")
    os.close(fd)
    script = EDIT_LUA % dict(
        starts=", ".join(str(v) for v in cells.visits), per_slot=cells.per_slot,
        ox=cells.origin[0], oy=cells.origin[1], oz=cells.origin[2], sx=cells.size[0], sz=cells.size[2],
        first=cells.first, seconds=seconds, out=out)
    fd, lua = tempfile.mkstemp(prefix="brindlex-wrk-", suffix=".lua")
    with os.fdopen(fd, "w") as f:
        f.write(script)
    try:
        # wrk ends every thread after -d; each thread stops itself at `seconds`,
        # and the margin leaves time for its last edit to be answered.
        proc = subprocess.run(["wrk", "-t%d" % clients, "-c%d" % clients,
                               "-d%ds" % math.ceil(seconds + margin), "--timeout", "120s", "-s", lua,
                               "-H", "Authorization: Bearer " + TOKEN,
                               "http://127.0.0.1:%d/api/edit" % server.port],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            raise BenchError("wrk failed: %s %s" % (proc.stdout, proc.stderr))
        with open(out) as f:
            lines = f.read().splitlines()
    finally:
        os.unlink(lua)
        os.unlink(out)
    total_ok = total_bad = 0
    starts, ends = [], []
    requests = None
    for line in lines:
        parts = line.split(" ", 8)
        if parts[0] == "slot":
            slot, visits, answered, ok, bad = (int(v) for v in parts[1:6])
            t0, t_end = float(parts[6]), float(parts[7])
            if t_end < 0:
                raise BenchError("wrk ended thread %d with an edit in flight (raise the margin)" % slot)
            if bad:
                raise BenchError("%d edits of thread %d were refused, the last: %s" % (bad, slot, parts[8]))
            cells.visits[slot] = visits
            total_ok += ok
            total_bad += bad
            starts.append(t0)
            ends.append(t_end)
        elif parts[0] == "latency":
            p50, p99, worst, requests, errors = (int(v) for v in parts[1:6])
    if requests is None or len(starts) != clients:
        raise BenchError("wrk wrote no figures: %s %s" % (proc.stdout, proc.stderr))
    if errors or requests != total_ok:
        raise BenchError("wrk counted %d requests and %d socket errors, %d edits answered" % (
            requests, errors, total_ok))
    after = server.document()["revision"]
    if after - before != total_ok:
        raise BenchError("the revision rose by %d over %d edits answered 200: some edits changed nothing "
                         "or were lost" % (after - before, total_ok))
    span = max(ends) - min(starts)
    return {"rate": total_ok / span, "p50": p50 / 1000.0, "p99": p99 / 1000.0, "max": worst / 1000.0,
            "edits": total_ok}


# ---- the floor: a plain atomic replace -------------------------------------------

def atomic_write_floor(folder, count=300, size=4096):
    """Latencies (ms) of `count` 2-flush atomic replaces of a `size`-byte file
    in `folder`: write a temporary file, fsync it, rename it over the target,
    fsync the folder."""
    work = tempfile.mkdtemp(prefix="brindlex-floor-", dir=folder)
    target, tmp = os.path.join(work, "target"), os.path.join(work, "target.tmp")
    payload = os.urandom(size)
    times = []
    try:
        dirfd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(count):
                started = time.perf_counter()
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.write(fd, payload)
                os.fsync(fd)
                os.close(fd)
                os.rename(tmp, target)
                os.fsync(dirfd)
                times.append((time.perf_counter() - started) * 1000.0)
        finally:
            os.close(dirfd)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return times


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, max(0, math.ceil(p / 100.0 * len(s)) - 1))]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")
