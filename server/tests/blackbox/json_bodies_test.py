"""JSON request bodies against the real server: hostile bodies are counted
and read before the App lock is taken, so other requests keep being served
while they are parsed, and what parsing may allocate is bounded; bodies that
clients have reason to send still fit."""

import json
import threading
import time

from harness import SANITIZED, SLOW, Server, check, main, parse_reply, read_all

# What the server allows per body (kJsonBodyMaxValues).
MAX_VALUES = 1048576
MIB = 1048576


class Prober:
    """Reads the document (a route under the App lock) over and over and
    keeps the slowest answer."""

    def __init__(self, srv):
        self.srv = srv
        self.worst = 0.0
        self.count = 0
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            status, body = self.srv.request("GET", "/api/document", timeout=30)
            took = time.monotonic() - started
            if status != 200:
                self.failures.append((status, body[:200]))
            self.worst = max(self.worst, took)
            self.count += 1
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(60)


def ready(srv):
    """Loads the catalogue and places one block, so that the saver thread runs
    before the baseline of threads is taken; the document summary."""
    srv.load_registry()
    status, doc = srv.json("POST", "/api/edit", {"op": "place", "x": 1, "y": 1, "z": 1, "id": "stone"})
    check(status == 200, "place: %r %r" % (status, doc))
    return doc


def post_all(srv, requests):
    """Sends every (path, body) at once; the (status, body) replies in order."""
    replies = [None] * len(requests)

    def send(i, path, body):
        s = srv.connect(timeout=120)
        try:
            try:
                s.sendall(srv.head("POST", path, {"Content-Length": str(len(body))}) + body)
            except (BrokenPipeError, ConnectionResetError):
                # Refused before the whole body was sent: the server answered
                # and closed while the rest was still on its way, as it may.
                # The answer waits in the receive queue all the same.
                pass
            replies[i] = parse_reply(read_all(s))
        finally:
            s.close()

    threads = [threading.Thread(target=send, args=(i, p, b)) for i, (p, b) in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return replies


def send_while_probing(srv, path, body):
    """Sends four copies of the body at once while the document is read in a
    loop; checks that no read waited long and that the server's peak stayed
    bounded; the (status, body) replies."""
    with Prober(srv) as prober:
        replies = post_all(srv, [(path, body)] * 4)
    print("replies %r, slowest document read %.0f ms of %d, peak %.0f MiB" %
          (sorted((r and r[0] for r in replies), key=str), prober.worst * 1000, prober.count, srv.peak_rss_mib()))
    check(not prober.failures, "document reads failed: %r" % prober.failures[:3])
    check(prober.worst < 0.5 * SLOW, "a document read waited %.0f ms" % (prober.worst * 1000))
    if not SANITIZED:
        check(srv.peak_rss_mib() < 600, "peak resident memory %.0f MiB" % srv.peak_rss_mib())
    return replies


def zeros(total_bytes):
    """[0,0,...,0] of about that many bytes."""
    n = (total_bytes - 2) // 2
    return b"[" + b"0," * (n - 1) + b"0]"


def test_hostile_bodies_stay_off_the_lock(exe):
    """Four 64 MiB bodies of [0,0,...] at once: the one that fits the body
    budget is refused with 413 for its number of values, the others with 503;
    none of them holds the App lock while it is looked at, and the process
    stays far from the gigabyte a tree of them would cost."""
    with Server(exe).start() as srv:
        ready(srv)
        base = srv.baseline()
        replies = send_while_probing(srv, "/api/edit", zeros(64 * MIB))
        refused = [r for r in replies if r[0] == 413]
        check(refused, "no body was refused for its values: %r" % [(s, b[:120]) for s, b in replies])
        for status, text in replies:
            check(status in (413, 503), "reply %r %r" % (status, text[:200]))
        check(b"request body holds more than 1048576 JSON values" in refused[0][1], "413 text %r" % refused[0][1])
        srv.assert_healthy(base, "hostile bodies")


def test_bodies_at_the_limit_are_bounded_together(exe):
    """Edits whose bodies hold almost the most values a body may, in the
    costliest shape (objects in objects), sent four at once: each is read
    before the App lock (a document read never waits for one), and the trees
    held at once are bounded: what does not fit is refused with 503."""
    with Server(exe).start() as srv:
        ready(srv)
        base = srv.baseline()
        pairs = (MAX_VALUES - 16) // 2
        pad = b"[" + b",".join([b'{"":{}}'] * pairs) + b"]"
        body = b'{"op":"place","x":1,"y":1,"z":1,"id":"minecraft:stone","pad":' + pad + b"}"
        replies = send_while_probing(srv, "/api/edit", body)
        check(200 in [r[0] for r in replies], "no edit went through: %r" % [(s, b[:200]) for s, b in replies])
        for status, text in replies:
            check(status == 200 or (status == 503 and b"too many uploads" in text), "reply %r %r" %
                  (status, text[:200]))
        srv.assert_healthy(base, "bodies at the limit")


def test_every_json_route_counts_its_body(exe):
    """A body of more values than allowed is refused the same way on every
    route that reads JSON, also those that take a body that is not JSON as
    {}, and it changes nothing; routes that take raw bytes do not count."""
    over = b'{"x":16,"y":16,"z":16,"pad":' + zeros(2 * MAX_VALUES + 64) + b"}"
    with Server(exe).start() as srv:
        doc = ready(srv)
        base = srv.baseline()
        for path in ("/api/edit", "/api/mix", "/mcp", "/api/registry", "/api/document/new", "/api/document/resize",
                     "/api/jars/paths", "/api/textures", "/api/camera", "/api/colors", "/api/size-estimate"):
            status, text = srv.request("POST", path, over, timeout=60)
            check(status == 413 and json.loads(text) == {
                "error": "request body holds more than 1048576 JSON values", "ok": False},
                "%s: %r %r" % (path, status, text[:200]))
        status, text = srv.request("POST", "/api/viewport", over, timeout=60)
        check(status == 400 and b"png" in text, "viewport: %r %r" % (status, text[:200]))
        status, after = srv.json("GET", "/api/document")
        check(status == 200 and after["revision"] == doc["revision"] and after["size"] == doc["size"],
              "the document changed: %r" % after)
        srv.assert_healthy(base, "bodies over the limit")


def test_large_legitimate_bodies_fit(exe):
    """A batch of 4096 tool calls and the registry dump of a large modded game
    are well within the limit."""
    with Server(exe).start() as srv:
        ready(srv)
        base = srv.baseline()
        blocks = [{"id": "mod%d:block_%d" % (i % 300, i), "properties": [
            {"name": "facing", "values": ["north", "south", "east", "west"], "default": "north"},
            {"name": "powered", "values": ["true", "false"]}]} for i in range(30000)]
        blocks.append({"id": "minecraft:stone"})
        dump = json.dumps({"format": "brindlex-registry", "format_version": 1, "blocks": blocks})
        status, text = srv.request("POST", "/api/registry", dump, timeout=60)
        check(status == 200 and json.loads(text)["blockList"] == 30001, "dump: %r %r" % (status, text[:200]))
        batch = [{"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "place_block", "arguments": {
            "x": i % 16, "y": (i // 16) % 16, "z": i // 256, "id": "minecraft:stone"}}} for i in range(4096)]
        status, text = srv.request("POST", "/mcp", json.dumps(batch), timeout=120)
        check(status == 200, "batch: %r %r" % (status, text[:200]))
        answers = json.loads(text)
        check(len(answers) == 4096 and all(a["result"]["isError"] is False for a in answers),
              "batch answers: %r" % text[:300])
        srv.assert_healthy(base, "large bodies")


if __name__ == "__main__":
    main([test_hostile_bodies_stay_off_the_lock, test_bodies_at_the_limit_are_bounded_together,
          test_every_json_route_counts_its_body, test_large_legitimate_bodies_fit])
