"""The README's first steps, taken as a new user would take them: its shell
blocks run through bash and curl against the real server, its registry dump
example and its MCP client configurations are used as written. The examples
are read from README.md itself, so the text and this test cannot drift apart.

Only what cannot work here is changed: the example port becomes the test
server's port, /home/me becomes the test's home folder, the server path in
the stdio configuration becomes the executable under test, and the game
download (it needs the internet) is left out."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from harness import SLOW, Server, check, main

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
EXAMPLE_PORT = "43124"
EXAMPLE_HOME = "/home/me"
# Commands that reach outside this machine; each must still be in the README.
NOT_RUN = ("/api/vanilla",)

# The blockstates of a small client jar: one block without properties, one
# whose byte-order-first variant (axis=x) is not the game's default (axis=y).
BLOCKSTATES = {
    "minecraft:stone": {"variants": {"": {"model": "minecraft:block/stone"}}},
    "minecraft:oak_log": {"variants": {"axis=%s" % a: {"model": "minecraft:block/oak_log"} for a in "xyz"}},
}
# The same blocks as the game's data generator reports them.
REPORTS = {
    "minecraft:stone": {"definition": {"type": "minecraft:block"}, "states": [{"default": True, "id": 1}]},
    "minecraft:oak_log": {
        "definition": {"type": "minecraft:rotated_pillar"},
        "properties": {"axis": ["x", "y", "z"]},
        "states": [{"id": 136, "properties": {"axis": "x"}},
                   {"default": True, "id": 137, "properties": {"axis": "y"}},
                   {"id": 138, "properties": {"axis": "z"}}],
    },
}


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(text, title):
    match = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text, re.M | re.S)
    check(match is not None, "README.md has no section %r" % title)
    return match.group(1)


def code_blocks(text, lang):
    """Fenced blocks of one language, their list-item indentation removed."""
    blocks = []
    for indent, body in re.findall(r"^( *)```%s\n(.*?)^\1```$" % lang, text, re.M | re.S):
        blocks.append("".join(line[len(indent):] for line in body.splitlines(True)))
    return blocks


def write_jar(path, blockstates):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with zipfile.ZipFile(path, "w") as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        for id, states in blockstates.items():
            namespace, name = id.split(":")
            jar.writestr("assets/%s/blockstates/%s.json" % (namespace, name), json.dumps(states))


def localise(text, srv):
    return text.replace("127.0.0.1:" + EXAMPLE_PORT, "127.0.0.1:%d" % srv.port).replace(EXAMPLE_HOME, srv.home)


def user_server(exe, home):
    """A server whose data folder is where a user's is: ~/.local/share/brindlex."""
    return Server(exe, home=home, env={"XDG_DATA_HOME": os.path.join(home, ".local", "share")})


def placed_states(srv):
    status, dump = srv.json("GET", "/api/blocks")
    check(status == 200, "blocks: %r %r" % (status, dump))
    return {tuple(b[:3]): dump["palette"][b[3]] for b in dump["blocks"]}


def test_first_steps_run_as_written(exe):
    steps = section(readme(), "First steps")
    script = "\n".join(code_blocks(steps, "sh")).replace("\\\n", " ")
    lines = script.split("\n")
    for pattern in NOT_RUN:
        check(any(pattern in line for line in lines), "the README no longer shows %r; update NOT_RUN" % pattern)
    lines = [line for line in lines if not any(pattern in line for pattern in NOT_RUN)]
    for route in ("/api/document", "/api/jars/paths", "/api/jars?", "/api/registry", "/api/edit", "/api/undo",
                  "/api/export"):
        check(any(route in line for line in lines), "the first steps no longer run %s" % route)

    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    work = os.path.join(home, "work")
    os.makedirs(work)
    try:
        with user_server(exe, home).start() as srv:
            script = localise("\n".join(lines), srv)
            # The files the user is told to have: jars where the commands name
            # them, and the data generator's report.
            for path in re.findall(r"[\w./-]+\.jar", script):
                if path.startswith("/"):
                    write_jar(path, BLOCKSTATES)
            for name in re.findall(r"--data-binary @([\w.-]+\.jar)", script):
                write_jar(os.path.join(work, name), {"demo:gear": {"variants": {"": {"model": "demo:block/gear"}}}})
            os.makedirs(os.path.join(work, "generated", "reports"))
            with open(os.path.join(work, "generated", "reports", "blocks.json"), "w") as f:
                json.dump(REPORTS, f)
            # Every curl fails the script on an error status and ends its
            # answer with a line break, so that each answer is one line.
            prelude = 'set -euo pipefail\ncurl() { command curl -sS --fail-with-body "$@"; echo; }\n'
            done = subprocess.run(["bash", "-c", prelude + script], cwd=work, env=srv.env(), capture_output=True,
                                  timeout=120 * SLOW)
            out = done.stdout.decode(errors="replace")
            check(done.returncode == 0, "the first steps failed (%d):\n%s\n%s" % (
                done.returncode, out, done.stderr.decode(errors="replace")))
            answers = [json.loads(line) for line in out.splitlines() if line.strip()]
            check(len(answers) >= 6, "too few answers: %r" % answers)
            for answer in answers:
                check(answer.get("ok", True) is True, "an answer was not a success: %r" % answer)

            # What the steps claim happened.
            with open(os.path.join(home, ".local", "share", "brindlex", "library.json")) as f:
                library = json.load(f)
            check(library["paths"] and library["jars"] and library["registry"] == "registry.json",
                  "a jar or the registry was not kept: %r" % library)
            with open(os.path.join(work, "registry.json")) as f:
                dump = json.load(f)
            by_id = {block["id"]: block for block in dump["blocks"]}
            check(by_id["minecraft:oak_log"]["properties"] == [{"name": "axis", "values": ["x", "y", "z"],
                                                                  "default": "y"}],
                  "the converted dump: %r" % dump)
            check(by_id["minecraft:stone"]["properties"] == [], "a block without properties: %r" % dump)
            status, doc = srv.json("GET", "/api/document")
            check(status == 200 and doc["blockCount"] > 0 and doc["canRedo"], "after the edits: %r" % doc)
            exported = [name for name in os.listdir(work) if name.endswith((".nbt", ".schem", ".litematic"))]
            check(exported, "no exported file in %r" % os.listdir(work))
            for name in exported:
                with open(os.path.join(work, name), "rb") as f:
                    check(f.read(2) == b"\x1f\x8b", "%s is not a gzip NBT file" % name)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_registry_example_sets_default_states(exe):
    """The README's dump, uploaded after a jar, gives blocks placed without
    properties its defaults, where the jar alone gave other ones."""
    examples = [json.loads(b) for b in code_blocks(readme(), "json") if "brindlex-registry" in b]
    check(len(examples) == 1, "expected one registry dump example, found %d" % len(examples))
    example = examples[0]
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        with user_server(exe, home).start() as srv:
            jar = os.path.join(home, "client.jar")
            write_jar(jar, BLOCKSTATES)
            status, reply = srv.json("POST", "/api/jars/paths", {"paths": [jar]})
            check(status == 200 and reply["ok"], "jar: %r %r" % (status, reply))
            blocks = [(b["id"], {p["name"]: p["default"] for p in b.get("properties", []) if "default" in p})
                      for b in example["blocks"]]
            check(blocks and all(defaults for _, defaults in blocks), "the example names no defaults: %r" % example)
            differed = False
            for x, (id, defaults) in enumerate(blocks):
                status, reply = srv.json("POST", "/api/edit", {"op": "place", "x": x, "y": 0, "z": 0, "id": id})
                check(status == 200, "place %s from the jar: %r %r" % (id, status, reply))
                differed = differed or placed_states(srv)[(x, 0, 0)]["properties"] != defaults
            check(differed, "the jar alone already gives the example's defaults; the example shows nothing")

            status, reply = srv.request("POST", "/api/registry", json.dumps(example, indent=1))
            reply = json.loads(reply)
            check(status == 200 and reply["ok"] and reply["blockList"] >= len(BLOCKSTATES),
                  "registry: %r %r" % (status, reply))
            for x, (id, defaults) in enumerate(blocks):
                status, reply = srv.json("POST", "/api/edit", {"op": "place", "x": x, "y": 1, "z": 0, "id": id})
                check(status == 200, "place %s after the dump: %r %r" % (id, status, reply))
                state = placed_states(srv)[(x, 1, 0)]
                check(state == {"name": id, "properties": defaults}, "%s placed as %r, not with %r" % (id, state,
                                                                                                     defaults))
    finally:
        shutil.rmtree(home, ignore_errors=True)


# What an MCP client sends first.
MCP_OPENING = [json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}),
               json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
               json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})]


def check_mcp_answers(answers, how):
    by_id = {a.get("id"): a for a in answers}
    check(set(by_id) == {1, 2}, "%s: answers %r" % (how, answers))
    check("protocolVersion" in by_id[1].get("result", {}), "%s: initialize %r" % (how, by_id[1]))
    check(len(by_id[2].get("result", {}).get("tools", [])) == 18, "%s: tools/list %r" % (how, str(by_id[2])[:200]))


def test_mcp_configurations(exe):
    """Both client configurations reach the server: the HTTP one with its URL
    and headers, the stdio one started with nothing but its own environment,
    as a client that does not pass its environment on would start it."""
    configs = [json.loads(b)["mcpServers"] for b in code_blocks(readme(), "json") if "mcpServers" in b]
    servers = [entry for config in configs for entry in config.values()]
    check(sorted("url" in s for s in servers) == [False, True], "expected one HTTP and one stdio entry: %r" % servers)
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        with user_server(exe, home).start() as srv:
            for entry in servers:
                entry = json.loads(localise(json.dumps(entry), srv))
                if "url" in entry:
                    url = entry["url"]
                    prefix = "http://127.0.0.1:%d" % srv.port
                    check(url.startswith(prefix), "url %r" % url)
                    headers = {k: v.replace("TOKEN", srv.token) for k, v in entry["headers"].items()}
                    answers = []
                    for line in MCP_OPENING:
                        reply = srv.raw(
                            srv.head("POST", url[len(prefix):], dict(headers, **{
                                "Content-Type": "application/json", "Content-Length": str(len(line))}), token=False)
                            + line.encode())
                        body = reply.partition(b"\r\n\r\n")[2]
                        if body:
                            answers.append(json.loads(body))
                    check_mcp_answers(answers, "HTTP")
                else:
                    check(entry["command"].endswith("/build/release/brindlex-server"), "command %r" % entry["command"])
                    env = dict(entry.get("env", {}))
                    env["PATH"] = os.environ.get("PATH", "/usr/bin:/bin")
                    env.update({k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_"))})
                    data = "".join(line + "\n" for line in MCP_OPENING).encode()
                    done = subprocess.run([exe] + entry["args"], input=data, capture_output=True, env=env,
                                          timeout=60 * SLOW)
                    check(done.returncode == 0, "stdio proxy exited %d: %r" % (done.returncode, done.stdout))
                    check_mcp_answers([json.loads(l) for l in done.stdout.decode().splitlines()], "stdio")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    if shutil.which("curl") is None:
        print("skipped: the README's examples run through curl, which is not installed")
        sys.exit(77)
    main([test_first_steps_run_as_written, test_registry_example_sets_default_states, test_mcp_configurations])
