"""The route reference (docs/routes.md), taken as a reader would take it: its
shell blocks run in order, each exactly as it stands in the raw file, through
bash and curl in one empty folder against a real server with a fresh data
folder, and each answer is compared with the reply block under it (status,
then body). The examples are read from the file itself, so the text and this
test cannot drift apart.

Only what cannot work here is changed: the example port becomes the test
server's port. In a reply block "..." stands for any value, the rest of a
list, or (as a key) the rest of an object's keys; everything else must be
what the server sent. That the reference has one section per route of the
server is checked by the routes test of the C++ suite."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from harness import SLOW, Server, check, main

ROUTES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "routes.md")
EXAMPLE_PORT = "43124"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
ELIDED = "..."

# Each curl of an example also reports its status and content type on
# standard error, where a pipe into python does not see it.
CURL_PRELUDE = ('set -eo pipefail\n'
                'curl() { command curl -sS -w "%{stderr}@@status %{http_code} %{content_type}\\n" "$@"; }\n')


def read_examples():
    """The (shell block, reply block) pairs in the order of the file; a
    shell block without a reply right after it is an error."""
    with open(ROUTES, encoding="utf-8") as f:
        text = f.read()
    blocks = FENCE.findall(text)
    fences = re.findall(r"^ *(?:```|~~~)", text, re.M)
    check(len(fences) == 2 * len(blocks), "docs/routes.md has a fenced block this test cannot read")
    pairs = []
    for i, (lang, body) in enumerate(blocks):
        if lang == "sh":
            check(i + 1 < len(blocks) and blocks[i + 1][0] == "reply",
                  "a shell block without a reply block after it:\n%s" % body)
            pairs.append((body, blocks[i + 1][1]))
        else:
            check(lang == "reply" and i > 0 and blocks[i - 1][0] == "sh",
                  "a %r block that is not the reply of a shell block:\n%s" % (lang, body))
    return pairs


def matches(shown, actual, where="reply"):
    """Whether the server's value fits the one shown, "..." eliding."""
    if shown == ELIDED:
        return
    if isinstance(shown, dict):
        check(isinstance(actual, dict), "%s: %r is not an object" % (where, actual))
        rest = shown.get(ELIDED) == ELIDED
        keys = [k for k in shown if k != ELIDED]
        missing = [k for k in keys if k not in actual]
        check(not missing, "%s: no %r in %r" % (where, missing, actual))
        if not rest:
            extra = [k for k in actual if k not in shown]
            check(not extra, "%s: %r not shown, in %r" % (where, extra, actual))
        for k in keys:
            matches(shown[k], actual[k], "%s.%s" % (where, k))
    elif isinstance(shown, list):
        check(isinstance(actual, list), "%s: %r is not a list" % (where, actual))
        prefix = shown[-1:] == [ELIDED]
        items = shown[:-1] if prefix else shown
        check(len(actual) >= len(items) if prefix else len(actual) == len(items),
              "%s: %d elements, %d shown: %r" % (where, len(actual), len(items), actual))
        for i, item in enumerate(items):
            matches(item, actual[i], "%s[%d]" % (where, i))
    else:
        check(type(shown) is type(actual) and shown == actual, "%s: %r, not %r" % (where, actual, shown))


def check_reply(example, reply, status, content_type, body):
    head, _, shown_body = reply.partition("\n")
    words = head.split()
    where = "the example\n%s" % example
    check(status == int(words[0]), "%s\nanswered %d, not %s: %s" % (where, status, words[0], body))
    if len(words) > 1:
        # A reply that is not JSON: its content type is shown, not its bytes.
        check(content_type == words[1], "%s\nanswered %s, not %s" % (where, content_type, words[1]))
        return
    if not shown_body.strip():
        check(body == "", "%s\nanswered %r where no body is shown" % (where, body))
        return
    check(content_type == "application/json", "%s\nanswered %s" % (where, content_type))
    try:
        actual = json.loads(body)
    except ValueError:
        check(False, "%s\nanswered no JSON: %r" % (where, body))
    matches(json.loads(shown_body), actual, "reply")


def test_examples_answer_as_shown(exe):
    pairs = read_examples()
    check(len(pairs) >= 20, "docs/routes.md holds only %d examples" % len(pairs))
    home = tempfile.mkdtemp(prefix="brindlex-routes-")
    work = os.path.join(home, "work")
    os.makedirs(work)
    state = os.path.join(home, "state.sh")
    try:
        with Server(exe, home=home).start() as srv:
            with open(state, "w") as f:
                f.write("TOKEN=%s\n" % srv.token)
            for example, reply in pairs:
                script = (CURL_PRELUDE + 'source "%s"\n' % state
                          + example.replace("127.0.0.1:" + EXAMPLE_PORT, "127.0.0.1:%d" % srv.port)
                          + '\ndeclare -p TOKEN > "%s"\n' % state)
                done = subprocess.run(["bash", "-c", script], cwd=work, env=srv.env(), capture_output=True,
                                      timeout=60 * SLOW)
                err = done.stderr.decode(errors="replace")
                statuses = re.findall(r"^@@status (\d+) (\S*)$", err, re.M)
                check(done.returncode == 0 and statuses, "the example failed (%d):\n%s\n%s" % (
                    done.returncode, example, err))
                status, content_type = statuses[-1]
                check_reply(example, reply, int(status), content_type.split(";")[0],
                            done.stdout.decode(errors="replace").strip())
            # The last example rotated the token: the old one is refused, the
            # new one the examples went on with is accepted.
            status, _ = srv.request("GET", "/api/health")
            check(status == 401, "the old token after the rotation: %r" % status)
            with open(state) as f:
                srv.token = re.search(r"TOKEN=\"?([0-9a-f]{64})\"?", f.read()).group(1)
            srv.assert_healthy(scenario="the examples")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_elision_is_strict(_exe):
    """The comparison itself: what "..." lets through, and what it does not."""
    matches({"a": 1, "b": ELIDED}, {"a": 1, "b": [2]})
    matches({"a": [1, ELIDED], ELIDED: ELIDED}, {"a": [1, 2, 3], "c": None})
    for shown, actual in [({"a": 1}, {"a": 1, "b": 2}), ({"a": 1, "b": 2}, {"a": 1}), ([1, ELIDED], [2]),
                          ([1], [1, 2]), ({"a": 1}, {"a": 1.0}), ({"a": True}, {"a": 1}), ("x", "y")]:
        try:
            matches(shown, actual)
        except AssertionError:
            continue
        check(False, "%r matched %r" % (shown, actual))


if __name__ == "__main__":
    if shutil.which("curl") is None:
        print("skipped: the examples run through curl, which is not installed")
        sys.exit(77)
    main([test_elision_is_strict, test_examples_answer_as_shown])
