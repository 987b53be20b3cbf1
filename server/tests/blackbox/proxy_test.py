"""The stdio proxy (brindlex-server --mcp-stdio) against the real server:
the session file, BRINDLEX_TOKEN, answers and error lines, a rotated token,
a stopped server, large lines, and a proxy named in the environment."""

import json
import os
import subprocess
import time

from harness import SLOW, Server, check, main

PING = '{"jsonrpc":"2.0","id":1,"method":"ping"}'


def run_proxy(exe, srv, lines, env=None, timeout=60):
    e = srv.env()
    e.update(env or {})
    data = "".join(l + "\n" for l in lines).encode()
    done = subprocess.run([exe, "--mcp-stdio"], input=data, capture_output=True, env=e, timeout=timeout)
    out = [json.loads(l) for l in done.stdout.decode().splitlines()]
    return done.returncode, out


def error_line(message, id=None):
    return {"error": {"code": -32000, "message": message}, "id": id, "jsonrpc": "2.0"}


def test_without_session_or_with_wrong_token(exe):
    srv = Server(exe)  # never started: no session file
    try:
        status, out = run_proxy(exe, srv, [PING, PING])
        check(status == 1, "status %r" % status)
        check(out == [error_line("Brindlex is not running. Open the app, then connect again.")], "%r" % out)
        # An MCP client shows only that the connection closed: standard error
        # says which session file was looked for, also when the client started
        # the proxy without XDG_DATA_HOME.
        for env in (srv.env(), {k: v for k, v in srv.env().items() if k != "XDG_DATA_HOME"}):
            done = subprocess.run([exe, "--mcp-stdio"], input=(PING + "\n").encode(), capture_output=True, env=env,
                                  timeout=60)
            want = os.path.join(env.get("XDG_DATA_HOME") or os.path.join(srv.home, ".local", "share"), "brindlex",
                                "session.json")
            err = done.stderr.decode().splitlines()
            check(done.returncode == 1 and len(err) == 1 and want in err[0],
                  "no session, stderr should name %s: %r %r" % (want, done.returncode, err))
        srv.start()
        mismatch = ("BRINDLEX_TOKEN does not match the app. Generate a new token in settings and update the "
                    "client.")
        status, out = run_proxy(exe, srv, [], env={"BRINDLEX_TOKEN": "wrong"})
        check(status == 1 and out == [error_line(mismatch)], "empty input: %r %r" % (status, out))
        status, out = run_proxy(exe, srv, [PING, "", '[{"x":1},{"id":"b"}]'], env={"BRINDLEX_TOKEN": "wrong"})
        check(status == 1 and out == [error_line(mismatch, 1), error_line(mismatch, "b")], "%r" % out)
        status, out = run_proxy(exe, srv, [PING], env={"BRINDLEX_TOKEN": srv.token})
        check(status == 0 and out[0]["result"] == {} and out[0]["id"] == 1, "matching token: %r" % out)
    finally:
        srv.stop()


def test_lines_and_answers(exe):
    with Server(exe).start() as srv:
        base = srv.baseline()
        lines = [
            PING,
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            "   ",
            "not json",
            '[{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","id":8,"method":"ping"}]',
            '{"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":"%s"}}' % ("x" * 3000000),
        ]
        started = time.monotonic()
        status, out = run_proxy(exe, srv, lines, env={"http_proxy": "http://127.0.0.1:9", "HTTP_PROXY":
                                                     "http://127.0.0.1:9", "all_proxy": "http://127.0.0.1:9"})
        took = time.monotonic() - started
        check(status == 0, "status %r" % status)
        check(len(out) == 4, "answers: %r" % out)
        check(out[0] == {"id": 1, "jsonrpc": "2.0", "result": {}}, "ping: %r" % out[0])
        check(out[1]["id"] is None and "error" in out[1], "not json: %r" % out[1])
        check([m["id"] for m in out[2]] == [7, 8], "batch: %r" % out[2])
        check(out[3]["id"] == "big" and out[3]["result"] == {}, "large line: %r" % str(out[3])[:100])
        check(took < 3.0 * SLOW, "the proxy took %.1fs: a stall on the large body?" % took)
        # A rotated token: the proxy read the old one at start.
        status, rotated = srv.json("POST", "/api/token/rotate")
        check(status == 200, "rotate")
        old = srv.token
        srv.token = rotated["token"]
        with open(os.path.join(srv.data_dir(), "session.json")) as f:
            session = json.load(f)
        with open(os.path.join(srv.data_dir(), "session.json"), "w") as f:
            json.dump({"port": session["port"], "token": old}, f)
        status, out = run_proxy(exe, srv, [PING])
        check(out == [error_line("Brindlex returned HTTP 401", 1)], "old token: %r" % out)
        srv.assert_healthy(base, "the proxy")
        # The server stops: every line is answered, the proxy goes on to the end.
        srv.kill()
        status, out = run_proxy(exe, srv, [PING, '{"id":2}', PING])
        check(status == 0 and len(out) == 3, "stopped server: %r %r" % (status, out))
        for line, id in zip(out, (1, 2, 1)):
            msg = line["error"]["message"]
            check(line["id"] == id and msg.startswith("Brindlex is not running ("), "stopped: %r" % line)


def test_round_trip_time(exe):
    """Many pings through one proxy: each answer comes back promptly."""
    with Server(exe).start() as srv:
        n = 200
        started = time.monotonic()
        status, out = run_proxy(exe, srv, [PING] * n)
        took = time.monotonic() - started
        check(status == 0 and len(out) == n, "pings: %r" % len(out))
        print("%d pings through the proxy in %.2fs (%.2f ms each, start-up included)" % (n, took, took * 1000 / n))


if __name__ == "__main__":
    main([test_without_session_or_with_wrong_token, test_lines_and_answers, test_round_trip_time])
