"""Request bodies against the real server: a silent body, the cap on large
uploads, the class budgets with many connections holding almost-full bodies
(resident memory bounded), and a client that refuses to read."""

import select
import socket
import threading
import time

from harness import SANITIZED, Server, check, main, parse_reply, read_all


def send_head_and_part(srv, length, part, source=None):
    s = srv.connect(source=source, timeout=30)
    s.sendall(srv.head("POST", "/api/edit", {"Content-Length": str(length)}) + part)
    return s


def test_silent_body(exe):
    """A body that never comes is answered 408 at the 20 s body deadline;
    the server serves others meanwhile."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        s = send_head_and_part(srv, 100, b"{")
        started = time.monotonic()
        for _ in range(10):
            time.sleep(1)
            srv.assert_healthy(None, "a silent body")
        status, body = parse_reply(read_all(s))
        elapsed = time.monotonic() - started
        s.close()
        check(status == 408 and b"request timed out" in body, "silent body: %r %r" % (status, body))
        check(18 < elapsed < 35, "answered after %.1fs" % elapsed)
        srv.assert_healthy(base, "a silent body")


class Held:
    """Connections that each hold an incomplete body. The server takes them
    in at its own pace; one it refuses because another request came first
    is opened again."""

    def __init__(self):
        self.socks = []
        self.openers = {}

    def add(self, opener):
        s = opener()
        self.socks.append(s)
        self.openers[s] = opener

    def reopen_refused(self, wait):
        refused, _, _ = select.select(self.socks, [], [], wait)
        for s in refused:
            status, body = parse_reply(read_all(s))
            check(status == 503, "a held body was answered %r %r" % (status, body))
            s.close()
            opener = self.openers.pop(s)
            fresh = opener()
            self.socks[self.socks.index(s)] = fresh
            self.openers[fresh] = opener

    def close(self):
        for s in self.socks:
            s.close()


def until_refused(probe, held, served, within=60.0):
    """Sends the request `probe` makes until it is refused (503): while the
    held connections do not yet hold all they are to hold, it is served
    (status `served`) and may have taken the room of one of them, which is
    then opened again. The last (status, body)."""
    deadline = time.monotonic() + within
    while True:
        status, body = probe()
        if status == 503 or time.monotonic() > deadline:
            return status, body
        check(status == served, "served while the room was not all held: %r %r" % (status, body))
        held.reopen_refused(0.05)


def test_large_upload_slots(exe):
    """Four large uploads at once take the four slots; a fifth is refused with
    503 "too many connections" once its declared body is drained."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        size = 2 * 1048576
        held = Held()
        for _ in range(4):
            held.add(lambda: send_head_and_part(srv, size, b"x" * 1000))

        def fifth():
            s = send_head_and_part(srv, size, b"")
            s.sendall(b"y" * size)
            reply = parse_reply(read_all(s))
            s.close()
            return reply

        status, body = until_refused(fifth, held, 400)  # 400: read whole, not being JSON
        check(status == 503 and b"too many connections" in body, "fifth upload: %r %r" % (status, body))
        for s in held.socks:
            s.sendall(b"x" * (size - 1000))
            status, body = parse_reply(read_all(s))
            check(status == 400, "held upload: %r %r" % (status, body))
            s.close()
        srv.assert_healthy(base, "large uploads")


def test_budgets_bound_memory(exe):
    """Hundreds of connections hold bodies one byte short of complete in every
    size class. Bodies beyond a class's budget are refused with 503 "too many
    uploads", and resident memory stays under 300 MiB."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        rss_start = srv.rss_mib()
        held = Held()
        sources = ["127.0.0.%d" % i for i in range(2, 30)]

        def holder(length, byte, source):
            return lambda: send_head_and_part(srv, length, byte * (length - 1), source)

        # Class 0: 8192-byte bodies, 2 MiB budget: 256 fit.
        for i in range(256):
            held.add(holder(8192, b"a", sources[i % len(sources)]))
        # Class 1: 65536-byte bodies, 8 MiB budget: 128 fit.
        for i in range(128):
            held.add(holder(65536, b"b", sources[i % len(sources)]))
        # Class 2: four slots of 24 MiB reserve the whole 96 MiB budget.
        for i in range(4):
            held.add(holder(24 * 1048576, b"c", sources[i]))

        # One more body in classes 0 and 1 does not fit.
        def one_more(length):
            s = send_head_and_part(srv, length, b"z" * length)
            reply = parse_reply(read_all(s))
            s.close()
            return reply

        for length in (8192, 65536):
            status, body = until_refused(lambda: one_more(length), held, 400)
            check(status == 503 and b"too many uploads" in body, "over budget %d: %r %r" % (length, status, body))

        # A chunked GET (no slot, class 2) finds that budget full too.
        def chunked():
            s = srv.connect(timeout=30)
            s.sendall(srv.head("GET", "/api/document", {"Transfer-Encoding": "chunked"}) + b"100\r\n" +
                      b"q" * 256 + b"\r\n0\r\n\r\n")
            reply = parse_reply(read_all(s))
            s.close()
            return reply

        status, body = until_refused(chunked, held, 200)
        check(status == 503 and b"too many uploads" in body, "chunked over budget: %r %r" % (status, body))
        rss = srv.rss_mib()
        print("resident memory: %.0f MiB at start, %.0f MiB holding the budgets" % (rss_start, rss))
        if not SANITIZED:
            check(rss < 300, "resident memory %.0f MiB" % rss)
        held.close()

        # The budgets are given back as the server sees the held ones go.
        deadline = time.monotonic() + 30
        while True:
            status, _ = parse_reply(srv.raw(srv.head("POST", "/api/edit", {"Content-Length": "8192"}) +
                                            b"{" + b" " * 8191))
            if status != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        check(status == 400, "after the budgets were given back: %r" % status)
        srv.assert_healthy(base, "full budgets")


def test_reader_that_never_reads(exe):
    """A client that sends a request and never reads the reply costs the
    server one thread for the write time-out, not more."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        socks = []
        for _ in range(20):
            s = srv.connect()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(srv.head("GET", "/api/document"))
            socks.append(s)
        time.sleep(0.5)
        srv.assert_healthy(None, "clients that do not read")
        for s in socks:
            s.close()
        srv.assert_healthy(base, "clients that do not read")


if __name__ == "__main__":
    main([test_silent_body, test_large_upload_slots, test_budgets_bound_memory, test_reader_that_never_reads])
