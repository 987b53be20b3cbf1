"""Large replies against the real server: readers that take a reply at a
reasonable pace get all of it, even after a pause at the start; readers that
take it too slowly are cut off, so that they cannot keep it in memory for
minutes, and the server goes on answering others meanwhile."""

import socket
import threading
import time

from harness import Server, check, main


def large_build(srv):
    """A build whose block list (GET /api/blocks) is about 10 MB, several
    times what the system buffers for one connection."""
    srv.load_registry()
    status, _ = srv.json("POST", "/api/document/new", {"x": 256, "y": 12, "z": 256}, timeout=120)
    check(status == 200, "new build: %r" % status)
    for y in range(0, 12, 4):
        status, reply = srv.json("POST", "/api/edit", {"op": "fill", "box": [0, y, 0, 255, y + 3, 255],
                                                        "id": "minecraft:stone"}, timeout=120)
        check(status == 200, "fill: %r %r" % (status, reply))


def open_reader(srv):
    """Asks for the block list on a connection with a small receive buffer,
    so that what the reader has not taken stays with the server."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(10)
    s.connect(("127.0.0.1", srv.port))
    s.sendall(srv.head("GET", "/api/blocks"))
    return s


def read_reply(s, rate=None, pause=0.0, give_up=60.0):
    """Reads the reply, at most `rate` bytes a second when given, after an
    idle `pause`. Returns (body bytes received, declared length, whether the
    connection ended, seconds until the end)."""
    started = time.monotonic()
    time.sleep(pause)
    data = b""
    declared = None
    body = 0
    ended = False
    piece = max(1, rate // 16) if rate else 65536
    while time.monotonic() - started < give_up:
        try:
            chunk = s.recv(piece)
        except socket.timeout:
            continue
        except ConnectionResetError:
            ended = True
            break
        if not chunk:
            ended = True
            break
        if declared is None:
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        declared = int(line.split(b":")[1])
                body = len(rest)
        else:
            body += len(chunk)
        if declared is not None and body >= declared:
            break
        if rate:
            # Keep the average at `rate` since the reading began.
            behind = (body / rate) - (time.monotonic() - started - pause)
            if behind > 0:
                time.sleep(behind)
    s.close()
    return body, declared, ended, time.monotonic() - started


def test_reply_pace(exe):
    with Server(exe).start() as srv:
        large_build(srv)
        base = srv.baseline()

        # Reasonable readers get everything: one at full speed after a pause
        # within the grace period, one at 3 MB/s.
        for pause, rate in ((3.0, None), (0.0, 3 * 1048576)):
            body, declared, _, took = read_reply(open_reader(srv), rate=rate, pause=pause)
            check(declared is not None and declared > 8 * 1048576, "block list of %r bytes" % declared)
            check(body == declared, "reader (pause %.0fs, rate %r) got %d of %r bytes in %.1fs" %
                  (pause, rate, body, declared, took))

        # Slow readers, 64 KiB/s each as a stalled editor or a hostile client
        # might, are cut off well before they could finish (about 3 minutes).
        results = []
        readers = [open_reader(srv) for _ in range(8)]

        def slow(s):
            results.append(read_reply(s, rate=65536, give_up=45.0))

        threads = [threading.Thread(target=slow, args=(s,)) for s in readers]
        for t in threads:
            t.start()
        for _ in range(5):
            time.sleep(1)
            srv.assert_healthy(None, "slow readers of a large reply")
        for t in threads:
            t.join(60)
        for body, declared, ended, took in results:
            check(ended and body < declared, "a slow reader was not cut off: %d of %r bytes, open for %.1fs" %
                  (body, declared, took))
            check(took < 40, "a slow reader was cut off only after %.1fs" % took)
        print("slow readers cut off after %s s" % ", ".join("%.1f" % r[3] for r in results))
        srv.assert_healthy(base, "slow readers of a large reply")


if __name__ == "__main__":
    main([test_reply_pace])
