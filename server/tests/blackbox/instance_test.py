"""The data folder through the real server: it belongs to one server (a second
start on the same folder stops at once and changes nothing of the first), and
it is private to its user (folders 0700 and files 0600 whatever the umask, an
existing open folder tightened, no link followed for the lock, and a start
whose folder lock cannot be taken for any reason stops at once)."""

import io
import json
import os
import stat
import subprocess
import time
import zipfile

from harness import SLOW, Server, check, main

PING = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}\n'


def place(srv, x, block="minecraft:stone"):
    status, reply = srv.json("POST", "/api/edit", {"op": "place", "x": x, "y": 1, "z": 1, "id": block},
                             timeout=20)
    check(status == 200, "edit at x=%d: %r %r" % (x, status, reply))
    return reply


def small_jar():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("assets/bbmod/blockstates/crate.json", '{"variants": {"": {"model": "bbmod:block/crate"}}}')
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
    return out.getvalue()


def snapshot(root):
    """Every entry below root: its kind, mode and, for files, its bytes."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            seen[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return seen


def second_start(exe, first, args, stdin=b""):
    """Starts another server on the first one's folder; it must end by itself."""
    proc = subprocess.Popen([exe] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=first.env())
    try:
        out, err = proc.communicate(stdin, timeout=10 * SLOW)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        fail_text = "a second server %r on the same folder kept running; stdout %r stderr %r" % (args, out, err)
        check(False, fail_text)
    return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def test_second_server_changes_nothing(exe):
    with Server(exe).start() as first:
        first.load_registry()
        status, reply = first.request("POST", "/api/jars?name=crate.jar", small_jar())
        check(status == 200, "jar upload: %r %r" % (status, reply))
        place(first, 1)
        base = first.baseline()
        before = snapshot(first.data_dir())
        for name in ("auth.json", "session.json", "library.json", "registry.json", "autosave/current"):
            check(name in before, "the first server did not write %s: %r" % (name, sorted(before)))

        cases = [
            # The user opens the app twice.
            ["--bind", "127.0.0.1:0"],
            # The same, asking for the first server's own port and another token.
            ["--bind", "127.0.0.1:%d" % first.port, "--token", "a-different-token"],
            # An MCP client set up to launch the server rather than --mcp-stdio.
            ["--token", "another-token"],
        ]
        for args in cases:
            code, out, err = second_start(exe, first, args, stdin=PING.encode())
            lines = err.splitlines()
            check(code == 1, "second start %r: status %r, stderr %r" % (args, code, err))
            check(out == "", "second start %r wrote to standard output: %r" % (args, out))
            check(len(lines) == 1, "second start %r: want one line on standard error, got %r" % (args, lines))
            check(first.data_dir() in lines[0] and ("port %d" % first.port) in lines[0],
                  "the line names neither the folder nor the port: %r" % lines[0])
            after = snapshot(first.data_dir())
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            check(not changed, "second start %r changed the first server's files: %r" % (args, changed))

        # The first keeps serving with its own token, and keeps saving.
        first.assert_healthy(base, "second starts")
        started = time.monotonic()
        reply = place(first, 2, "minecraft:dirt")
        check(time.monotonic() - started < 5 * SLOW, "an edit took %.1fs" % (time.monotonic() - started))
        check(reply["blockCount"] == 2, "edit after the second starts: %r" % reply)
        with open(os.path.join(first.data_dir(), "session.json")) as f:
            check(json.load(f) == {"port": first.port, "token": first.token}, "session.json changed hands")

        # Once the first is gone, the folder is free again and the build is back.
        first.kill()
        again = Server(exe, home=first.home).start()
        try:
            status, doc = again.json("GET", "/api/document")
            check(status == 200 and doc["blockCount"] == 2, "restart after the first ended: %r %r" % (status, doc))
            check(doc.get("warning") in (None, ""), "restart warning: %r" % doc.get("warning"))
        finally:
            again.stop()


def modes_below(top):
    """(path, kind, mode) of top and everything below it. The server deletes
    old saves in the background, so an entry may vanish during the walk."""
    out = []

    def add(path, kind):
        try:
            out.append((path, kind, stat.S_IMODE(os.lstat(path).st_mode)))
        except FileNotFoundError:
            pass

    for dirpath, dirnames, filenames in os.walk(top):
        add(dirpath, "dir")
        for name in filenames:
            add(os.path.join(dirpath, name), "file")
    return out


def test_private_whatever_the_umask(exe):
    for mask in (0o022, 0o000):
        srv = Server(exe, preexec=lambda mask=mask: os.umask(mask))
        try:
            srv.start()
            srv.load_registry()
            status, reply = srv.request("POST", "/api/jars?name=crate.jar", small_jar())
            check(status == 200, "jar upload: %r %r" % (status, reply))
            for x in range(3):
                place(srv, x)
            # A chunk that does not decode is set aside in "kept" at the next start.
            srv.kill()
            autosave = os.path.join(srv.data_dir(), "autosave")
            with open(os.path.join(autosave, "current")) as f:
                gen = os.path.join(autosave, "g" + f.read().strip())
            chunk = os.path.join(gen, "chunks", sorted(os.listdir(os.path.join(gen, "chunks")))[0])
            with open(chunk, "wb") as f:
                f.write(b"not a chunk")
            srv.start()
            place(srv, 5)
            entries = modes_below(os.path.join(srv.home, "data"))
            names = {os.path.relpath(p, srv.data_dir()) for p, _, _ in entries}
            for want in ("auth.json", "session.json", "library.json", "registry.json", "jars/crate.jar",
                         "autosave/current", "autosave/kept"):
                check(want in names, "umask %03o: %s was not written: %r" % (mask, want, sorted(names)))
            wrong = [(p, oct(m)) for p, kind, m in entries if m != (0o700 if kind == "dir" else 0o600)]
            check(not wrong, "umask %03o: entries open to others: %r" % (mask, wrong))
        finally:
            srv.stop()


def test_existing_open_folder_is_tightened(exe):
    srv = Server(exe)
    try:
        folder = srv.data_dir()
        os.makedirs(os.path.join(folder, "autosave"))
        os.chmod(folder, 0o777)
        # A dangling link where the autosave's lock file goes: nothing may be
        # created at its target.
        target = os.path.join(srv.home, "planted")
        os.symlink(target, os.path.join(folder, "autosave", "lock"))
        srv.start()
        check(stat.S_IMODE(os.stat(folder).st_mode) == 0o700,
              "the open data folder was left %o" % stat.S_IMODE(os.stat(folder).st_mode))
        check(not os.path.lexists(target), "the server created the lock link's target")
        check(srv.request("GET", "/api/health")[0] == 200, "the server does not answer")
    finally:
        srv.stop()


def test_link_at_the_folder_lock_stops_the_start(exe):
    """A folder whose lock cannot be taken is not used at all: were it used
    unclaimed, a second server could start on it too."""
    srv = Server(exe)
    try:
        folder = srv.data_dir()
        os.makedirs(folder, mode=0o700)
        target = os.path.join(srv.home, "planted")
        os.symlink(target, os.path.join(folder, "server.lock"))
        before = snapshot(folder)
        code, out, err = second_start(exe, srv, ["--bind", "127.0.0.1:0"])
        lines = err.splitlines()
        check(code == 1, "a start with a link at the lock: status %r, stderr %r" % (code, err))
        check(out == "", "the start wrote to standard output: %r" % out)
        check(len(lines) == 1 and "server.lock" in lines[0] and folder in lines[0],
              "want one line naming the folder and its lock, got %r" % lines)
        check(not os.path.lexists(target), "the server created the lock link's target")
        check(snapshot(folder) == before, "the folder changed: %r" % snapshot(folder))
    finally:
        srv.stop()


def test_token_file_of_another_user_is_not_trusted(exe):
    if os.geteuid() != 0:
        print("skipped: needs root to give a file to another user")
        return
    srv = Server(exe, token=None)
    try:
        folder = srv.data_dir()
        os.makedirs(folder, mode=0o700)
        planted = os.path.join(folder, "auth.json")
        with open(planted, "w") as f:
            json.dump({"token": "planted-token"}, f)
        os.chown(planted, 65534, 65534)
        srv.start()
        srv.token = "planted-token"
        check(srv.request("GET", "/api/health")[0] == 401, "the planted token was accepted")
        with open(os.path.join(folder, "session.json")) as f:
            srv.token = json.load(f)["token"]
        check(srv.token != "planted-token", "the session carries the planted token")
        check(srv.request("GET", "/api/health")[0] == 200, "the server's own token is refused")
        check(os.stat(planted).st_uid == os.geteuid(), "auth.json still belongs to the other user")
    finally:
        srv.stop()


if __name__ == "__main__":
    main([test_second_server_changes_nothing, test_private_whatever_the_umask, test_existing_open_folder_is_tightened,
          test_link_at_the_folder_lock_stops_the_start, test_token_file_of_another_user_is_not_trusted])
