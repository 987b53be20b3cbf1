"""Drives the real brindlex-server over loopback for the black-box tests.

Each test starts its own server with a fresh HOME and data folder on a port
the system chooses, talks to it with raw sockets, and checks after every
scenario that the process is alive, answers the health check quickly, and
that its threads and descriptors went back to where they were.
"""

import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "black-box-token"
# The numbers of the system calls whose waits the tests look for in the
# server's threads, on the machines the tests run on.
_WAITS = {"x86_64": {"recvfrom": 45, "ppoll": 271}, "aarch64": {"recvfrom": 207, "ppoll": 73}}
# A two-block catalogue, so that edits and tool calls are real ones.
REGISTRY = {"format": "brindlex-registry", "format_version": 1,
            "blocks": [{"id": "minecraft:stone"}, {"id": "minecraft:dirt"}]}
# Under the sanitizers the server is several times slower and larger.
SANITIZED = os.environ.get("BRINDLEX_SANITIZED") == "1"
SLOW = 5.0 if SANITIZED else 1.0


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


class Server:
    def __init__(self, exe, token=TOKEN, home=None, extra_args=(), preexec=None, env=None):
        self.exe = exe
        self.token = token
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="brindlex-bb-")
        self.extra_args = list(extra_args)
        self.preexec = preexec
        self.extra_env = env or {}
        self.proc = None
        self.port = None
        self.stderr_lines = []

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        env["XDG_DOCUMENTS_DIR"] = os.path.join(self.home, "docs")
        for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        env.update(self.extra_env)
        return env

    def data_dir(self):
        return os.path.join(self.home, "data", "brindlex")

    def start(self, port=0, timeout=20.0):
        args = [self.exe, "--bind", "127.0.0.1:%d" % port]
        if self.token is not None:
            args += ["--token", self.token]
        args += self.extra_args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=self.env(), preexec_fn=self.preexec)
        self.stdout_lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            line = line.decode().strip()
            self.stdout_lines.append(line)
            if line.startswith("BRINDLEX_PORT="):
                self.port = int(line.split("=", 1)[1])
                break
        check(self.port is not None, "the server printed no port line: %r" % self.stdout_lines)
        threading.Thread(target=self._collect_stderr, daemon=True).start()
        return self

    def _collect_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.decode(errors="replace").rstrip("\n"))

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)

    def stop(self):
        self.kill()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- process state ----------------------------------------------------
    def alive(self):
        return self.proc.poll() is None

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def cpu_seconds(self):
        """The processor time the process has used so far, user and system."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        return self._status_mib("VmRSS:")

    def peak_rss_mib(self):
        """The most resident memory the process has had so far."""
        return self._status_mib("VmHWM:")

    def _status_mib(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024.0
        return -1

    def baseline(self):
        """Threads and descriptors once the server is idle."""
        self.settle_to(None)
        return (self.threads(), self.fds())

    def wait_stderr(self, found, within):
        """Whether `found`, given the lines the server has written to
        standard error so far, held within `within` seconds. The reader
        thread takes the lines in its own time."""
        deadline = time.monotonic() + within
        while not found(list(self.stderr_lines)):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def wait_threads(self, count, within=10.0):
        """Waits until the process has at least `count` threads; whether it
        got there within `within` seconds."""
        deadline = time.monotonic() + within
        while self.threads() < count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True

    def _threads(self, name):
        """Each thread's id and the text of its /proc file `name`, for the
        threads still there when looked at."""
        for tid in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/%s" % (self.proc.pid, tid, name)) as f:
                    text = f.read()
            except FileNotFoundError:
                continue  # the thread ended meanwhile
            yield tid, text

    def asleep(self):
        """How many threads the process has, and whether every one of them
        was asleep (waiting for something) when looked at. A thread that has
        just been made, or has been woken, is running or ready to run."""
        count = 0
        for _, stat in self._threads("stat"):
            state = stat.rsplit(")", 1)[1].split()[0]
            if state != "S":
                return count, False
            count += 1
        return count, True

    def waiting_in(self):
        """Each thread's id and the system call it waits in now, by name:
        "recv" for a read that takes bytes (never one that only looks at
        them), "ppoll", or None for anything else, or when it is running or
        ready to run."""
        numbers = _WAITS.get(platform.machine())
        check(numbers is not None, "no system call numbers for this machine (%s)" % platform.machine())
        waits = []
        try:
            threads = list(self._threads("syscall"))
        except PermissionError:
            fail("this machine does not let the tests see what the server's threads wait in")
        for tid, syscall in threads:
            fields = syscall.split()
            call = None
            if fields and fields[0] == str(numbers["recvfrom"]) and not int(fields[4], 16) & socket.MSG_PEEK:
                call = "recv"
            elif fields and fields[0] == str(numbers["ppoll"]):
                call = "ppoll"
            waits.append((tid, call))
        return waits

    def wait_waiting(self, count, calls=("recv",), within=10.0, seen=None):
        """Waits until at least `count` threads have each been seen waiting in
        one of these system calls (see waiting_in) at some look. A connection
        thread reads its head only once it has its place in the table, and
        waits for one in ppoll: one seen there has got as far as it can
        without its client. Threads wake up often (a read of the head waits
        250 ms at most, a look for a place 50 ms) and, on a loaded machine,
        may wait long for a processor, so all of them are rarely seen
        waiting at once; each is remembered once seen, in `seen` when it is
        given, so that later calls count it too. Whether that was seen
        within `within` seconds."""
        deadline = time.monotonic() + within
        seen = set() if seen is None else seen
        while True:
            for tid, call in self.waiting_in():
                if call in calls:
                    seen.add(tid)
            if len(seen) >= count:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)

    def settle_to(self, base, within=10.0 * SLOW):
        """Waits until the threads and descriptors are back to `base` (or,
        with None, stop changing). The time allowed only catches a leak,
        which never comes back: on a loaded machine the threads of a burst
        of connections can take seconds to end."""
        deadline = time.monotonic() + within
        last = None
        while time.monotonic() < deadline:
            now = (self.threads(), self.fds())
            if base is None:
                if now == last:
                    return now
                last = now
                time.sleep(0.2)
                continue
            if now[0] <= base[0] and now[1] <= base[1]:
                return now
            time.sleep(0.05)
        if base is None:
            return last
        fail("threads/descriptors did not return to %r within %.1fs: %r" % (base, within, now))

    def assert_healthy(self, base=None, scenario=""):
        check(self.alive(), "the server died after %s" % scenario)
        # The best of up to ten, a little apart, so that scheduling hiccups
        # of a loaded machine are not taken for a slow server: a server that
        # is stuck is slow every time.
        elapsed = None
        for attempt in range(10):
            if attempt:
                time.sleep(0.2)
            started = time.monotonic()
            status, body = self.request("GET", "/api/health", timeout=2.0)
            took = time.monotonic() - started
            elapsed = took if elapsed is None else min(elapsed, took)
            if status != 200 or elapsed < 0.1 * SLOW:
                break
        check(status == 200 and json.loads(body)["ok"] is True, "health after %s: %r %r" % (scenario, status, body))
        check(elapsed < 0.1 * SLOW, "health took %.0f ms after %s" % (elapsed * 1000, scenario))
        if base is not None:
            self.settle_to(base)

    # ---- requests -----------------------------------------------------------
    def connect(self, source=None, timeout=5.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        return s

    def head(self, method, path, headers=None, token=True, host=None):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % (host or "127.0.0.1:%d" % self.port)]
        if token:
            lines.append("Authorization: Bearer %s" % self.token)
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def raw(self, data, timeout=5.0, source=None, shut=True):
        """Sends bytes, returns everything the server sends back."""
        s = self.connect(source=source, timeout=timeout)
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            return read_all(s)
        finally:
            s.close()

    def request(self, method, path, body=b"", headers=None, token=True, host=None, timeout=10.0):
        if isinstance(body, str):
            body = body.encode()
        hdrs = dict(headers or {})
        if body or method in ("POST", "PUT"):
            hdrs.setdefault("Content-Length", str(len(body)))
        reply = self.raw(self.head(method, path, hdrs, token=token, host=host) + body, timeout=timeout)
        return parse_reply(reply)

    def load_registry(self):
        status, reply = self.json("POST", "/api/registry", REGISTRY)
        check(status == 200, "registry upload: %r %r" % (status, reply))

    def json(self, method, path, value=None, **kw):
        body = json.dumps(value) if value is not None else b""
        status, text = self.request(method, path, body, **kw)
        try:
            return status, json.loads(text) if text else None
        except ValueError:
            return status, text


def place(srv, x, y, z, block="minecraft:stone"):
    """One placed block, waited for until it is durable (generously: a loaded
    disk can make a save slow): (status, reply)."""
    return srv.json("POST", "/api/edit", {"op": "place", "x": x, "y": y, "z": z, "id": block},
                    timeout=240 * SLOW)


def summary(srv):
    """The document summary, which must be answered 200."""
    status, doc = srv.json("GET", "/api/document")
    check(status == 200, "document: %r %r" % (status, doc))
    return doc


def restart(srv):
    """kill -9, and a new start on the same data folder."""
    srv.kill(signal.SIGKILL)
    srv.start()


def slow_heads(srv, n):
    """`n` connections that have each sent the first line of a head, all of
    it at once, and no more."""
    socks = []
    for _ in range(n):
        s = srv.connect()
        s.sendall(b"GET /api/health HTTP/1.1\r\n")
        socks.append(s)
    return socks


def leftover_folders(autosave):
    """The generations the store took away and has still to delete."""
    return [n for n in os.listdir(autosave) if n.startswith("deleting-")]


def plant_leftovers(autosave, count):
    """What a server killed after taking generations away leaves: `count`
    copies of the current generation, renamed for deletion."""
    with open(os.path.join(autosave, "current")) as f:
        current = os.path.join(autosave, "g" + f.read().strip())
    for n in range(count):
        shutil.copytree(current, os.path.join(autosave, "deleting-g%d" % (100000 + n)))


def read_all(s):
    chunks = []
    while True:
        try:
            data = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def read_to_end(s, within):
    """Everything the server sends until it closes the connection (a reset
    ends it too), b"" when it closes without a reply; None when the
    connection is still open `within` seconds from now."""
    deadline = time.monotonic() + within
    chunks = []
    while True:
        s.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            return None
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def parse_reply(reply):
    if not reply:
        return None, b""
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, body


def reply_headers(reply):
    head = reply.partition(b"\r\n\r\n")[0].decode()
    return head.split("\r\n")


def main(tests):
    """Runs each named test function with the executable given on the command line."""
    exe = sys.argv[1]
    only = sys.argv[2:] or None
    failed = 0
    for test in tests:
        if only and test.__name__ not in only:
            continue
        started = time.monotonic()
        try:
            test(exe)
            print("ok   %s (%.1fs)" % (test.__name__, time.monotonic() - started), flush=True)
        except Exception as e:  # noqa: BLE001 - report every failure and go on
            failed += 1
            print("FAIL %s: %s" % (test.__name__, e), flush=True)
            import traceback
            traceback.print_exc()
    sys.exit(1 if failed else 0)
