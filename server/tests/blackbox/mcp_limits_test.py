"""Bounds of one MCP request against the real server: a batch whose answers
would grow past the reply limit stops carrying out its messages there, and a
batch of more messages than allowed is refused whole."""

import json

from harness import SANITIZED, Server, check, main

REPLY_LIMIT = 268435456  # kMaxReplyBytes
TOO_LARGE = -32001


def rpc(i, method, params=None):
    message = {"jsonrpc": "2.0", "id": i, "method": method}
    if params is not None:
        message["params"] = params
    return message


def test_batch_reply_is_bounded(exe):
    """200 reads of a full 64 x 64 x 64 region in one small batch would make a
    reply of about 650 MB: the reads stop once the reply has reached the
    limit, the later messages get an error saying so (with their ids), and
    the reads already answered stay answered."""
    with Server(exe).start() as srv:
        srv.load_registry()
        status, doc = srv.json("POST", "/api/document/new", {"x": 64, "y": 64, "z": 64})
        check(status == 200, "new: %r %r" % (status, doc))
        status, doc = srv.json("POST", "/api/mix", {"box": [0, 0, 0, 63, 63, 63], "entries": [
            {"id": "stone", "weight": 1}, {"id": "dirt", "weight": 1}]})
        check(status == 200 and doc["blockCount"] == 262144, "mix: %r" % (doc,))
        base = srv.baseline()
        batch = [rpc(i, "tools/call", {"name": "read_region", "arguments": {"box": [0, 0, 0, 63, 63, 63]}})
                 for i in range(200)]
        status, text = srv.request("POST", "/mcp", json.dumps(batch), timeout=600)
        check(status == 200, "batch: %r %r" % (status, text[:200]))
        print("reply %d bytes, peak %.0f MiB" % (len(text), srv.peak_rss_mib()))
        check(len(text) < REPLY_LIMIT + 16 * 1048576, "the reply has %d bytes" % len(text))
        answers = json.loads(text)
        check([a["id"] for a in answers] == list(range(200)), "ids out of order")
        read = [a for a in answers if "result" in a]
        refused = [a for a in answers if "error" in a]
        check(read and refused and answers[:len(read)] == read, "%d read, %d refused" % (len(read), len(refused)))
        for a in read:
            check(a["result"]["isError"] is False, "a read failed: %r" % str(a)[:200])
        for a in refused:
            check(a["error"]["code"] == TOO_LARGE and "would be too large" in a["error"]["message"],
                  "refusal: %r" % a)
        if not SANITIZED:
            check(srv.peak_rss_mib() < 450, "peak resident memory %.0f MiB" % srv.peak_rss_mib())
        srv.assert_healthy(base, "a batch past the reply limit")


def test_batch_length_is_bounded(exe):
    """4096 messages in a batch are answered; 4097 are refused whole with one
    "invalid request" that names the limit, and none of them runs."""
    with Server(exe).start() as srv:
        srv.load_registry()
        base = srv.baseline()
        status, text = srv.request("POST", "/mcp", json.dumps([rpc(i, "ping") for i in range(4096)]))
        check(status == 200 and len(json.loads(text)) == 4096, "4096 pings: %r %r" % (status, text[:200]))
        places = [rpc(i, "tools/call", {"name": "place_block", "arguments": {"x": 0, "y": 0, "z": 0, "id": "stone"}})
                  for i in range(4097)]
        status, text = srv.request("POST", "/mcp", json.dumps(places))
        check(status == 200 and json.loads(text) == {"error": {
            "code": -32600, "message": "invalid request: a batch holds at most 4096 messages"},
            "id": None, "jsonrpc": "2.0"}, "4097 places: %r %r" % (status, text[:200]))
        status, doc = srv.json("GET", "/api/document")
        check(doc["blockCount"] == 0, "a message of the refused batch ran: %r" % doc)
        srv.assert_healthy(base, "long batches")


if __name__ == "__main__":
    main([test_batch_reply_is_bounded, test_batch_length_is_bounded])
