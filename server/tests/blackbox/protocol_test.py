"""The gate and the head reader of the real server: Host, Origin and token
rules, preflights, bad and oversized heads, slow heads, bodies with bad
declared sizes, and a token rotated while a request waits."""

import json
import select
import socket
import threading
import time

from harness import Server, check, main, parse_reply, read_all, reply_headers, slow_heads


def test_gate_table(exe):
    with Server(exe).start() as srv:
        base = srv.baseline()
        p = srv.port
        good = "127.0.0.1:%d" % p
        # (method, path, host, origin, token, expected status)
        cases = [
            ("GET", "/api/health", good, None, True, 200),
            ("GET", "/api/health", "localhost:%d" % p, None, True, 200),
            ("GET", "/api/health", good, None, False, 401),
            ("GET", "/api/health", "127.0.0.1:%d" % (p + 1), None, True, 403),
            ("GET", "/api/health", "evil.com", None, True, 403),
            ("GET", "/api/health", "LOCALHOST:%d" % p, None, True, 403),
            ("GET", "/api/health", good, "http://localhost:3000", True, 200),
            ("GET", "/api/health", good, "http://127.0.0.1", True, 200),
            ("GET", "/api/health", good, "app://brindlex", True, 200),
            ("GET", "/api/health", good, "HTTP://localhost", True, 403),
            ("GET", "/api/health", good, "http://LOCALHOST", True, 403),
            ("GET", "/api/health", good, "https://localhost", True, 403),
            ("GET", "/api/health", good, "null", True, 403),
            ("GET", "/api/health", good, "http://localhost.evil.com", True, 403),
            ("GET", "/api/health", good, "http://evil.com", True, 403),
            ("GET", "/api/health", good, "http://localhost@evil.com", True, 403),
            ("OPTIONS", "/api/edit", good, "http://localhost:5173", False, 204),
            ("OPTIONS", "/api/edit", "evil.com", "http://localhost:5173", False, 403),
            ("options", "/api/edit", good, None, False, 204),
            ("GET", "/api/document", good, None, False, 401),
            ("GET", "/api/document", good, None, True, 200),
            ("get", "/api/document", good, None, True, 200),
            ("GET", "/api/document/", good, None, True, 404),
            ("GET", "/nothing", good, None, True, 404),
            ("GET", "/api/settings", good, None, True, 200),
            ("Get", "/api/pack", good, None, True, 200),
            ("GET", "/api/blocks", good, None, True, 200),
            ("POST", "/api/textures", good, None, True, 200),  # no body: no ids
            ("PATCH", "/api/document", good, None, True, 404),
            # The MCP endpoint offers no event stream: any method but POST is 405.
            ("GET", "/mcp", good, None, True, 405),
            ("DELETE", "/mcp", good, None, True, 405),
            ("get", "/mcp", good, None, True, 405),
            ("GET", "/mcp", good, None, False, 401),
            ("GET", "/mcp", "evil.com", None, True, 403),
            ("GET", "/mcp/", good, None, True, 404),
            ("GET", "/api/health", good, None, True, 200),
        ]
        for method, path, host, origin, token, want in cases:
            headers = {"Origin": origin} if origin else {}
            reply = srv.raw(srv.head(method, path, headers, token=token, host=host))
            status, body = parse_reply(reply)
            check(status == want, "%s %s host=%s origin=%s token=%s: %r %r" % (
                method, path, host, origin, token, status, body))
            lines = reply_headers(reply)
            echoed = [l for l in lines if l.startswith("Access-Control-Allow-Origin")]
            # An allowed origin is echoed whatever the status; a refused one never.
            if origin and (origin.startswith("http://localhost:") or origin in ("http://127.0.0.1", "app://brindlex")):
                check(echoed == ["Access-Control-Allow-Origin: " + origin], "origin not echoed: %r" % lines)
            else:
                check(not echoed, "origin echoed: %r" % lines)
            check("Access-Control-Allow-Methods: GET, POST, PUT, OPTIONS" in lines, "allow-methods: %r" % lines)
            allow = [l for l in lines if l.lower().startswith("allow:")]
            if want == 405:
                check(lines[0] == "HTTP/1.1 405 Method Not Allowed" and allow == ["Allow: POST"],
                      "%s %s: %r" % (method, path, lines))
            else:
                check(not allow, "%s %s: Allow header on %d: %r" % (method, path, want, lines))
        status, body = srv.json("GET", "/api/health")
        check(body == {"app": "Brindlex", "ok": True}, "health body %r" % body)
        none = srv.json("POST", "/api/textures", {"ids": []})[1]
        for text in ("not json", '{"ids": "x"}', "[1]"):
            status, body = srv.request("POST", "/api/textures", text)
            check(status == 200 and json.loads(body) == none, "textures for %r: %r %r" % (text, status, body))

        # Token forms.
        for auth, want in [("Bearer " + srv.token, 200), ("bearer " + srv.token, 200),
                           ("BEARER " + srv.token, 401), ("Bearer", 401), ("Bearer " + srv.token + "x", 401),
                           ("Bearer " + "a" * 129, 401), ("  Bearer %s  " % srv.token, 200), ("", 401)]:
            reply = srv.raw(srv.head("GET", "/api/health", {"Authorization": auth}, token=False))
            status, _ = parse_reply(reply)
            check(status == want, "authorization %r: %r" % (auth, status))

        # The declared size is judged before the Host.
        for length, host, want in [(67108865, "evil.com", 413), (67108865, good, 413)]:
            reply = srv.raw(srv.head("POST", "/api/edit", {"Content-Length": str(length)}, host=host))
            check(parse_reply(reply)[0] == want, "content-length %d: %r" % (length, reply[:60]))
        srv.assert_healthy(base, "the gate table")


def test_bad_heads(exe):
    with Server(exe).start() as srv:
        base = srv.baseline()
        cases = [
            (b"\r\n\r\n", 400, b"bad request line"),
            (b"   \r\n\r\n", 400, b"bad request line"),
            (b"GET ?x=1 HTTP/1.1\r\n\r\n", 400, b"bad request line"),
            (b"GET\r\nHost: x\r\n\r\n", 403, b"rejected host"),
            (b"\xff\xfe / HTTP/1.1\r\n\r\n", 403, b"rejected host"),
            (b"GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 403, b"rejected host"),
            (b"GET /api/health HTTP/1.1\r\n" + b"X: " + b"a" * 70000 + b"\r\n\r\n", 400, b"headers are too large"),
            (b"GET /api/health HTTP/1.1\r\n" + b"X: y\r\n" * 12000, 400, b"headers are too large"),
        ]
        for data, want, text in cases:
            status, body = parse_reply(srv.raw(data))
            check(status == want and text in body, "%r...: %r %r" % (data[:30], status, body))
        # A head of exactly 65536 bytes that its last line completes is read.
        head = srv.head("GET", "/api/health")
        pad = 65536 - len(head) - len("X: \r\n")
        exact = head[:-2] + b"X: " + b"a" * pad + b"\r\n\r\n"
        check(len(exact) == 65536, "built %d bytes" % len(exact))
        status, _ = parse_reply(srv.raw(exact))
        check(status == 200, "a 65536-byte head: %r" % status)
        # Incomplete heads: the client stops sending; the server answers 408 at its deadline.
        started = time.monotonic()
        status, body = parse_reply(srv.raw(b"GET /api/health HTTP/1.1\r\nHost: x", shut=False))
        elapsed = time.monotonic() - started
        check(status == 408 and 0.8 < elapsed < 8.0, "incomplete head: %r after %.2fs" % (status, elapsed))
        # Closing before the head ends gets nothing and costs nothing.
        for _ in range(20):
            check(srv.raw(b"GET /api/he") == b"", "a closed head got a reply")
        srv.assert_healthy(base, "bad heads")
        check(not [l for l in srv.stderr_lines if "connection closed" in l], "printed: %r" % srv.stderr_lines)


def test_slowloris(exe):
    """Many trickling heads: each is cut off at the 1 s deadline, and normal
    clients are served meanwhile, every one of them."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        socks = slow_heads(srv, 150)

        def still_held():
            # The slow heads the server has neither answered nor closed yet.
            answered, _, _ = select.select(socks, [], [], 0)
            return len(socks) - len(answered)

        served_among_them = 0
        for _ in range(100):
            if not still_held():
                break
            for s in socks:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            status, _ = srv.request("GET", "/api/health")
            check(status == 200, "health under slowloris: %r" % status)
            # Slow heads only ever go: any still held now were held
            # throughout this request.
            if still_held():
                served_among_them += 1
            time.sleep(0.1)
        check(served_among_them > 0, "no health check was served while slow heads were held")
        for s in socks:
            s.settimeout(10)
            data = read_all(s)
            check(data == b"" or data.startswith(b"HTTP/1.1 408"), "slow head got %r" % data[:40])
            s.close()
        srv.assert_healthy(base, "slowloris")


def test_chunked_bodies(exe):
    with Server(exe).start() as srv:
        base = srv.baseline()
        head = srv.head("POST", "/api/edit", {"Transfer-Encoding": "chunked"})
        edit = json.dumps({"op": "place", "x": 1, "y": 1, "z": 1, "id": "minecraft:stone"}).encode()
        ok = b"%x;ext=1\r\n%s\r\n0\r\n\r\n" % (len(edit), edit)
        status, body = parse_reply(srv.raw(head + ok))
        check(status in (200, 400) and b"request body" not in body, "chunked edit: %r %r" % (status, body))
        for chunks in [b"1a ;x\r\n", b"zz\r\n", b"-1\r\n", b"0x10\r\n", b"1" * 1100 + b"\r\n",
                       b"10000000000000000\r\n", b"\r\n"]:
            status, body = parse_reply(srv.raw(head + chunks))
            check(status == 413, "chunk line %r: %r %r" % (chunks[:20], status, body))
        # A chunk total over 64 MiB is refused when the size that crosses it is
        # read, before any byte of that chunk is held.
        rss_before = srv.rss_mib()
        bad = head + b"2000000\r\n" + b"a" * 0x2000000 + b"\r\n2000001\r\n"
        status, body = parse_reply(srv.raw(bad, timeout=20))
        check(status == 413, "chunk total over 64 MiB: %r %r" % (status, body))
        check(srv.rss_mib() - rss_before < 150, "rss grew to %.0f MiB" % srv.rss_mib())
        srv.assert_healthy(base, "chunked bodies")


def test_token_rotation(exe):
    """A rotation refuses the old token at once, also for a request already
    past the gate and waiting for its body."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        s = srv.connect()
        body = b'{"op":"place","x":1,"y":1,"z":1,"id":"minecraft:stone"}'
        s.sendall(srv.head("POST", "/api/edit", {"Content-Length": str(len(body))}))
        time.sleep(0.3)  # the gate has checked the token; the body has not come
        status, rotated = srv.json("POST", "/api/token/rotate")
        check(status == 200 and rotated["ok"], "rotate: %r %r" % (status, rotated))
        s.sendall(body)
        status, text = parse_reply(read_all(s))
        s.close()
        check(status == 401 and b"missing or revoked token" in text, "waiting request: %r %r" % (status, text))
        status, _ = srv.request("GET", "/api/health")
        check(status == 401, "old token still accepted: %r" % status)
        srv.token = rotated["token"]
        with open(srv.data_dir() + "/session.json") as f:
            check(json.load(f)["token"] == srv.token, "session file not rewritten")
        srv.assert_healthy(base, "token rotation")


if __name__ == "__main__":
    main([test_gate_table, test_bad_heads, test_slowloris, test_chunked_bodies, test_token_rotation])
