"""The README's first steps, taken as a new user would take them: its shell
blocks run through bash and curl against the real server, each exactly as it
stands in the raw file (indentation included, as a paste carries it), its
registry dump example and its MCP client configurations are used as written.
The examples are read from README.md itself, so the text and this test cannot
drift apart, and every fenced block of the README must be one that a test
here runs.

Only what cannot work here is changed: the example port becomes the test
server's port, /home/me becomes the test's home folder, the server path in
the stdio configuration becomes the executable under test, the repository's
scripts are named by their full path, and the game download (it needs the
internet) is left out. The block that builds the stand-ins from npm packages
runs only where scripts/test.sh built them (BRINDLEX_REALDATA_JAR and
BRINDLEX_REALDATA_REGISTRY), and is left out, saying so, where it could not.
The two commands at the top (install, build, start or test) are not run: they
are what builds and runs this very suite."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile

from harness import SLOW, Server, check, main

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
README = os.path.join(ROOT, "README.md")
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


# A fenced block: its indentation, language and body. The closing fence
# stands at the opening fence's indentation.
FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```$", re.M | re.S)


def code_blocks(text, lang):
    """Fenced blocks of one language, each body exactly as it stands in the
    raw file: a block inside a list item keeps the item's indentation, as a
    paste of it does, so that an indented heredoc or Python body fails here
    as it fails for the user."""
    return [body for _, block_lang, body in FENCE.findall(text) if block_lang == lang]


def shell_block(text, route):
    blocks = [b for b in code_blocks(text, "sh") if route in b]
    check(len(blocks) == 1, "expected one shell block with %s, found %d" % (route, len(blocks)))
    return blocks[0]


def write_jar(path, blockstates):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with zipfile.ZipFile(path, "w") as jar:
        jar.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        for id, states in blockstates.items():
            namespace, name = id.split(":")
            jar.writestr("assets/%s/blockstates/%s.json" % (namespace, name), json.dumps(states))


def localise(text, srv):
    return (text.replace("127.0.0.1:" + EXAMPLE_PORT, "127.0.0.1:%d" % srv.port).replace(EXAMPLE_HOME, srv.home)
            .replace("bash scripts/", "bash %s/scripts/" % ROOT))


# The block that builds the stand-in jar and registry from npm packages.
OFFLINE = "scripts/realdata_registry.sh"


def realdata():
    """The stand-in jar and registry scripts/test.sh built, or None (and why)."""
    paths = [os.environ.get(name) for name in ("BRINDLEX_REALDATA_JAR", "BRINDLEX_REALDATA_REGISTRY")]
    if not all(paths) or not all(os.path.isfile(p) for p in paths):
        return None
    return paths


def user_server(exe, home):
    """A server whose data folder is where a user's is: ~/.local/share/brindlex."""
    return Server(exe, home=home, env={"XDG_DATA_HOME": os.path.join(home, ".local", "share")})


def placed_states(srv):
    status, dump = srv.json("GET", "/api/blocks")
    check(status == 200, "blocks: %r %r" % (status, dump))
    return {tuple(b[:3]): dump["palette"][b[3]] for b in dump["blocks"]}


# What a curl of the first steps runs as: a failing status fails the steps,
# and each answer ends with a line break, so that each answer is one line.
CURL_PRELUDE = 'set -euo pipefail\ncurl() { command curl -sS --fail-with-body "$@"; echo; }\n'


def test_every_snippet_is_run(_exe):
    """Every fenced block is one that a test below uses: shell blocks are the
    first steps, JSON blocks the registry dump or an MCP configuration. A
    snippet of another kind, or a shell block elsewhere, would go unchecked."""
    text = readme()
    steps = section(text, "First steps")
    blocks = FENCE.findall(text)
    fences = re.findall(r"^ *(?:```|~~~)", text, re.M)
    check(len(fences) == 2 * len(blocks), "a fenced block this test cannot read (%d fences, %d blocks)" % (
        len(fences), len(blocks)))
    for _, lang, body in blocks:
        check(lang in ("sh", "json"), "a %r block that no test runs:\n%s" % (lang, body))
        if lang == "sh":
            check(body in steps, "a shell block outside the first steps, which no test runs:\n%s" % body)
        else:
            check("brindlex-registry" in body or "mcpServers" in body, "a JSON block that no test uses:\n%s" % body)
    # The two commands at the top name scripts of this repository.
    top = re.match(r"# Brindlex\n\n((?:    .*\n)+)\n", text)
    check(top is not None, "README.md no longer starts with its commands")
    commands = [line.split("#")[0].split() for line in top.group(1).splitlines()]
    check([c[:1] for c in commands] == [["bash"], ["bash"]], "the first lines: %r" % top.group(1))
    root = os.path.dirname(README)
    for command in commands:
        check(os.path.isfile(os.path.join(root, command[1])), "%s does not exist" % command[1])


def test_first_steps_run_as_written(exe):
    steps = section(readme(), "First steps")
    blocks = code_blocks(steps, "sh")
    for pattern in NOT_RUN:
        skipped = [b for b in blocks if pattern in b]
        check(skipped, "the README no longer shows %r; update NOT_RUN" % pattern)
        # Only the one command that cannot run here is left out.
        check(all(b.replace("\\\n", " ").strip().count("\n") == 0 for b in skipped),
              "the block with %r holds other commands as well" % pattern)
    blocks = [b for b in blocks if not any(pattern in b for pattern in NOT_RUN)]
    check(len([b for b in blocks if OFFLINE in b]) == 1, "the first steps have no block with %s" % OFFLINE)
    if realdata() is None:
        # It needs npm and its registry; scripts/test.sh says when they failed.
        print("skipped: the block with %s (no BRINDLEX_REALDATA_JAR and BRINDLEX_REALDATA_REGISTRY)" % OFFLINE)
        blocks = [b for b in blocks if OFFLINE not in b]
    script = "".join(blocks)
    for route in ("/api/document", "/api/jars/paths", "/api/jars?", "/api/registry", "/api/edit", "/api/undo",
                  "/api/document/resize", "/api/export", "/api/document/new", "-X PUT"):
        check(route in script, "the first steps no longer run %s" % route)

    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    work = os.path.join(home, "work")
    os.makedirs(work)
    try:
        with user_server(exe, home).start() as srv:
            script = localise(script, srv)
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
            done = subprocess.run(["bash", "-c", CURL_PRELUDE + script], cwd=work, env=srv.env(),
                                  capture_output=True, timeout=120 * SLOW)
            out = done.stdout.decode(errors="replace")
            check(done.returncode == 0, "the first steps failed (%d):\n%s\n%s" % (
                done.returncode, out, done.stderr.decode(errors="replace")))
            answers = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            others = [line for line in out.splitlines() if line.strip() and not line.startswith("{")]
            check(len(answers) >= 10, "too few answers: %r" % answers)
            for answer in answers:
                check(answer.get("ok", True) is True, "an answer was not a success: %r" % answer)
            check(others == ["wrote house.schem"], "the export printed %r" % others)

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
            resized = [a for a in answers if "needsConfirm" in a]
            check(len(resized) == 1 and resized[0]["needsConfirm"] is False and resized[0]["size"] == [32, 24, 32],
                  "the resize: %r" % resized)
            with open(os.path.join(work, "house.schem"), "rb") as f:
                check(f.read(2) == b"\x1f\x8b", "house.schem is not a gzip NBT file")
            # A new empty build, then the exported one opened in its place,
            # each without the history of the build it replaced.
            new = [i for i, a in enumerate(answers) if a.get("name") == "tower"]
            check(len(new) == 1 and new[0] >= 1 and new[0] + 1 < len(answers), "the new build: %r" % answers)
            exported, tower, opened = answers[new[0] - 1], answers[new[0]], answers[new[0] + 1]
            check(exported["blockCount"] > 0 and exported["canUndo"], "before the export: %r" % exported)
            check(tower["blockCount"] == 0 and tower["size"] == [48, 32, 48] and not tower["canUndo"],
                  "the new build: %r" % tower)
            check(opened["name"] == "house" and not opened["canUndo"] and not opened["canRedo"]
                  and {k: opened[k] for k in ("blockCount", "materials", "size")}
                  == {k: exported[k] for k in ("blockCount", "materials", "size")},
                  "the opened file: %r, exported from %r" % (opened, exported))
            status, doc = srv.json("GET", "/api/document")
            check(status == 200 and doc == opened, "after the steps: %r" % doc)

        # After a restart: the build, its block list from the kept jars and
        # registry, and no undo history.
        with user_server(exe, home).start() as srv:
            status, doc = srv.json("GET", "/api/document")
            kept = ("blockCount", "blockList", "materials", "name", "size")
            check(status == 200 and {k: doc[k] for k in kept} == {k: opened[k] for k in kept}
                  and not doc["canUndo"], "after a restart: %r, before: %r" % (doc, opened))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_export_snippet_reports_errors_and_stays_in_its_folder(exe):
    """The export block, run as written: a refused request shows the
    server's message and fails, and a file name with a folder part is written
    into the current folder under its last part only."""
    block = shell_block(section(readme(), "First steps"), "/api/export")
    check("name=house" in block, "the export no longer names its file house: %s" % block)
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        with user_server(exe, home).start() as srv:
            srv.load_registry()
            status, reply = srv.json("POST", "/api/edit", {"op": "fill", "box": [0, 0, 0, 3, 0, 3],
                                                           "id": "minecraft:stone"})
            check(status == 200, "fill: %r %r" % (status, reply))
            elsewhere = os.path.join(home, "elsewhere")
            for token, name, written in [
                    ("wrong-token", "house", None),
                    (srv.token, "../house", "house.schem"),
                    (srv.token, elsewhere + "/house", "house.schem"),
                    (srv.token, "sub/../../house", "house.schem")]:
                work = os.path.join(home, "work")
                here = os.path.join(work, "here")
                os.makedirs(here)
                os.makedirs(elsewhere)
                os.makedirs(os.path.join(here, "sub"))
                script = "TOKEN=%s\n" % token + localise(block, srv).replace(
                    "name=house", "name=" + urllib.parse.quote(name, safe="/"))
                done = subprocess.run(["bash", "-c", script], cwd=here, env=srv.env(), capture_output=True,
                                      timeout=60 * SLOW)
                err = done.stderr.decode(errors="replace")
                if written is None:
                    check(done.returncode != 0 and "missing or revoked token" in err,
                          "a refused export (%d): %r" % (done.returncode, err))
                    check(os.listdir(here) == ["sub"], "a refused export wrote %r" % os.listdir(here))
                else:
                    check(done.returncode == 0, "export of %r failed (%d): %s" % (name, done.returncode, err))
                    check(sorted(os.listdir(here)) == sorted([written, "sub"]) and os.listdir(work) == ["here"]
                          and os.listdir(elsewhere) == [] and os.listdir(os.path.join(here, "sub")) == [],
                          "export of %r wrote %r in the folder, %r beside it" % (
                              name, os.listdir(here), os.listdir(work)))
                shutil.rmtree(work)
                shutil.rmtree(elsewhere)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def check_version_named(script, version, what):
    # Paragraphs of text; a code block names no version.
    paragraphs = [p for p in readme().split("\n\n") if script in p and not p.lstrip().startswith("```")]
    check(paragraphs, "the README no longer mentions scripts/%s" % script)
    for paragraph in paragraphs:
        check(re.search(r"(?<![\d.])%s(?![\d])" % re.escape(version), paragraph),
              "the %s holds %s data, which this paragraph does not say:\n%s" % (what, version, paragraph))


def test_realdata_version_is_named(_exe):
    """Where the README offers the stand-in client jar or registry it names
    the game version whose data each is really built from."""
    jar = os.environ.get("BRINDLEX_REALDATA_JAR")
    if not jar or not os.path.isfile(jar):
        print("skipped: no BRINDLEX_REALDATA_JAR to read the data version from")
    else:
        with zipfile.ZipFile(jar) as z:
            manifest = z.read("META-INF/MANIFEST.MF").decode()
        match = re.search(r"^Created-By: .* data (\S+)\s*$", manifest, re.M)
        check(match is not None, "the stand-in jar's manifest names no data version: %r" % manifest)
        check_version_named("realdata_jar.sh", match.group(1), "stand-in jar")
    registry = os.environ.get("BRINDLEX_REALDATA_REGISTRY")
    if not registry or not os.path.isfile(registry):
        print("skipped: no BRINDLEX_REALDATA_REGISTRY to read the data version from")
    else:
        with open(registry, encoding="utf-8") as f:
            source = json.load(f).get("source", "")
        match = re.search(r" data pc/(\S+)$", source)
        check(match is not None, "the stand-in registry names no data version: %r" % source)
        check_version_named("realdata_registry.sh", match.group(1), "stand-in registry")


def test_offline_road(exe):
    """The block for a user without the game, run as written: the stand-in
    jar loads by its path, the registry uploads, and a log placed without
    properties then stands as the game places it (axis=y), where the jar
    alone gives axis=x. The jar's and the registry's data are of the server's
    game version."""
    if realdata() is None:
        print("skipped: no BRINDLEX_REALDATA_JAR and BRINDLEX_REALDATA_REGISTRY; scripts/test.sh builds them "
              "with npm")
        return
    block = shell_block(section(readme(), "First steps"), OFFLINE)
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        with user_server(exe, home).start() as srv:
            status, reply = srv.json("POST", "/api/jars/paths", {"paths": [realdata()[0]]})
            check(status == 200, "the stand-in jar by path: %r %r" % (status, reply))
            status, reply = srv.json("POST", "/api/edit", {"op": "place", "x": 0, "y": 0, "z": 0,
                                                           "id": "minecraft:oak_log"})
            check(status == 200, "place from the jar alone: %r %r" % (status, reply))
            check(placed_states(srv)[(0, 0, 0)]["properties"] == {"axis": "x"},
                  "the jar alone no longer gives axis=x: the test shows nothing")
            done = subprocess.run(["bash", "-c", CURL_PRELUDE + "TOKEN=%s\n" % srv.token + localise(block, srv)],
                                  cwd=home, env=srv.env(), capture_output=True, timeout=120 * SLOW)
            out = done.stdout.decode(errors="replace")
            check(done.returncode == 0, "the offline block failed (%d):\n%s\n%s" % (
                done.returncode, out, done.stderr.decode(errors="replace")))
            answers = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
            check(len(answers) == 2 and all(a["ok"] for a in answers), "the offline block answered %r" % answers)
            check(answers[1]["blockList"] >= 1000, "the registry holds few blocks: %r" % answers)
            status, reply = srv.json("POST", "/api/edit", {"op": "place", "x": 1, "y": 0, "z": 0,
                                                           "id": "minecraft:oak_log"})
            check(status == 200, "place after the registry: %r %r" % (status, reply))
            check(placed_states(srv)[(1, 0, 0)] == {"name": "minecraft:oak_log", "properties": {"axis": "y"}},
                  "the log after the registry: %r" % placed_states(srv)[(1, 0, 0)])
            status, settings = srv.json("GET", "/api/settings")
            with open(realdata()[1], encoding="utf-8") as f:
                source = json.load(f)["source"]
            check(source.endswith(" data pc/%s" % settings["minecraft"]),
                  "the registry's data %r is not the server's game version %s" % (source, settings["minecraft"]))
            with zipfile.ZipFile(realdata()[0]) as z:
                manifest = z.read("META-INF/MANIFEST.MF").decode()
            check(re.search(r"^Created-By: .* data %s\s*$" % re.escape(settings["minecraft"]), manifest, re.M),
                  "the jar's data %r is not the server's game version %s" % (manifest, settings["minecraft"]))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_token_is_read_from_the_servers_data_folder(exe):
    """Step 1 as written, with XDG_DATA_HOME moving the data folder and
    without it: the token comes from the folder the server really uses, and
    the document is answered."""
    block = shell_block(section(readme(), "First steps"), "auth.json")
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        for moved in (os.path.join(home, "elsewhere"), None):
            # An empty XDG_DATA_HOME is no data folder to the server; the shell
            # runs without the variable, as a user who never set it.
            with Server(exe, home=home, env={"XDG_DATA_HOME": moved or ""}).start() as srv:
                data = os.path.join(moved or os.path.join(home, ".local", "share"), "brindlex")
                check(os.path.isfile(os.path.join(data, "auth.json")), "the token is not in %s" % data)
                env = srv.env()
                if moved is None:
                    del env["XDG_DATA_HOME"]
                done = subprocess.run(["bash", "-c", CURL_PRELUDE + localise(block, srv)], cwd=home, env=env,
                                      capture_output=True, timeout=60 * SLOW)
                out = done.stdout.decode(errors="replace")
                check(done.returncode == 0, "step 1 with XDG_DATA_HOME=%r failed (%d):\n%s\n%s" % (
                    moved, done.returncode, out, done.stderr.decode(errors="replace")))
                answer = json.loads(out)
                check("blockCount" in answer, "step 1 with XDG_DATA_HOME=%r answered %r" % (moved, answer))
    finally:
        shutil.rmtree(home, ignore_errors=True)


def test_one_test_is_exact(_exe):
    """The way to run one test: each pattern it shows matches only the tests
    it names (a bare "." matches any character), and the line that sets the
    real-data variables gives the paths of the stand-ins."""
    text = section(readme(), "Troubleshooting")
    match = re.search(r"^- \*\*One test\.\*\*(.*?)(?=^- |\Z)", text, re.M | re.S)
    check(match is not None, "Troubleshooting has no item on one test")
    item = match.group(1)
    patterns = re.findall(r"-R '([^']+)'", item)
    check(len(patterns) >= 2, "the item shows %r" % patterns)
    ctest, build = shutil.which("ctest"), os.environ.get("BRINDLEX_BUILD_DIR")
    if ctest is None or build is None:
        print("skipped: the patterns (no ctest, or no BRINDLEX_BUILD_DIR)")
    else:
        def names(*args):
            done = subprocess.run([ctest, "--test-dir", build, "-N"] + list(args), capture_output=True,
                                  timeout=120 * SLOW)
            check(done.returncode == 0, "ctest -N %r: %r" % (args, done.stderr))
            return re.findall(r"^\s*Test\s+#\d+: (\S+)$", done.stdout.decode(errors="replace"), re.M)
        for pattern in patterns:
            # What the pattern names, read as plain text.
            literal = pattern.lstrip("^").rstrip("$").replace("\\.", ".")
            found = names("-R", pattern)
            if not found:
                check(any(n.endswith("_NOT_BUILT") for n in names()), "-R %r matches no test" % pattern)
                print("skipped: -R %r (its tests are not built)" % pattern)
                continue
            for name in found:
                if pattern.startswith("^") and pattern.endswith("$"):
                    fits = name == literal
                elif pattern.startswith("^"):
                    fits = name.startswith(literal)
                elif pattern.endswith("$"):
                    fits = name.endswith(literal)
                else:
                    fits = literal in name
                check(fits, "-R %r matches %s, which it does not name" % (pattern, name))

    exports = re.findall(r"`(export [^`]*)`", item)
    check(len(exports) == 1, "the item sets the variables %r" % exports)
    for name in ("BRINDLEX_REALDATA_JAR=$(bash scripts/realdata_jar.sh)",
                 "BRINDLEX_REALDATA_REGISTRY=$(bash scripts/realdata_registry.sh)"):
        check(name in exports[0], "the item does not set %s" % name)
    if realdata() is None:
        print("skipped: running the line that sets the real-data variables (they are not set)")
        return
    done = subprocess.run(["bash", "-c", "set -e\n%s\nprintf '%%s\\n' \"$BRINDLEX_REALDATA_JAR\" "
                           "\"$BRINDLEX_REALDATA_REGISTRY\"" % exports[0]],
                          cwd=ROOT, capture_output=True, timeout=600 * SLOW)
    check(done.returncode == 0, "the line failed: %r" % done.stderr)
    check(done.stdout.decode().splitlines() == realdata(), "the line set %r, not %r" % (done.stdout, realdata()))


def test_mod_jar_block_fails_without_the_jar(exe):
    """The mod-jar block pasted where there is no mymod.jar: curl sends an
    empty body, which the server refuses by name, and nothing is kept."""
    block = shell_block(section(readme(), "First steps"), "/api/jars?")
    home = tempfile.mkdtemp(prefix="brindlex-readme-")
    try:
        with user_server(exe, home).start() as srv:
            script = "TOKEN=%s\n" % srv.token + localise(block, srv)
            for prelude, failed in (("", False), (CURL_PRELUDE, True)):
                done = subprocess.run(["bash", "-c", prelude + script], cwd=home, env=srv.env(),
                                      capture_output=True, timeout=60 * SLOW)
                out = done.stdout.decode(errors="replace")
                check((done.returncode != 0) == failed, "the block exited %d" % done.returncode)
                check('"mymod.jar is not a jar: the file is empty (0 bytes)"' in out, "the block printed %r" % out)
            data = os.path.join(home, ".local", "share", "brindlex")
            check(not os.path.exists(os.path.join(data, "jars")) and not os.path.exists(
                os.path.join(data, "library.json")), "an empty jar was kept: %r" % os.listdir(data))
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
    main([test_every_snippet_is_run, test_first_steps_run_as_written,
          test_export_snippet_reports_errors_and_stays_in_its_folder, test_realdata_version_is_named,
          test_offline_road, test_token_is_read_from_the_servers_data_folder, test_one_test_is_exact,
          test_mod_jar_block_fails_without_the_jar,
          test_registry_example_sets_default_states, test_mcp_configurations])
