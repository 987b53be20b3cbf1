"""A failing disk under the real server: fsfault_shim.c, loaded with
LD_PRELOAD, fails chosen file-system calls under the autosave folder (or on
the legacy autosave.nbt) with EIO or ENOSPC. A fault is armed only while a
file of the test's own exists, so the test chooses the moment: at start-up,
or for one request.

- A replacement (new build, opened file) whose save meets a passing fault is
  answered 200 once its build is durable; on a dead disk it is answered 503
  "not durable yet", never a failure for a build that stays open, and the
  old build with every edit answered 200 stays on disk.
- A legacy autosave.nbt that a start could not read is never deleted: the
  first save moves it to autosave.nbt.kept, whole, and the document's
  warning says so; one whose read failed once is read again.
- A chunk file whose open fails once at start-up is read again: the build
  loads whole, and the next saves do not drop that chunk.

Skipped (77) when the shim was not built."""

import base64
import json
import os
import signal
import sys
import time

from harness import SLOW, Server, check, main, place, restart, summary

SKIP = 77
NOT_DURABLE = {"error": "the new document is not durable yet", "ok": False}


def shim_path():
    path = os.environ.get("BRINDLEX_FSFAULT_SHIM", "")
    if not path:
        build = os.environ.get("BRINDLEX_BUILD_DIR", "")
        path = os.path.join(build, "libbrindlex_fsfault_shim.so") if build else ""
    return path if path and os.path.isfile(path) else None


class Fault:
    """One fault of the shim for one server: which calls fail, armed while
    the arm file exists, each failed call logged."""

    def __init__(self, srv, path, call, nth=1, count=1, err="EIO"):
        self.arm_file = os.path.join(srv.home, "fault-armed")
        self.log = os.path.join(srv.home, "fault-log")
        preload = " ".join(p for p in (shim_path(), os.environ.get("LD_PRELOAD", "")) if p)
        srv.extra_env.update({
            "LD_PRELOAD": preload,
            "BRINDLEX_FSFAULT_PATH": path,
            "BRINDLEX_FSFAULT_CALL": call,
            "BRINDLEX_FSFAULT_NTH": str(nth),
            "BRINDLEX_FSFAULT_COUNT": str(count),
            "BRINDLEX_FSFAULT_ERRNO": err,
            "BRINDLEX_FSFAULT_WHILE": self.arm_file,
            "BRINDLEX_FSFAULT_LOG": self.log,
        })

    def arm(self):
        open(self.arm_file, "w").close()

    def disarm(self):
        if os.path.exists(self.arm_file):
            os.remove(self.arm_file)

    def failed(self):
        """The calls failed so far, one line each."""
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def placed(srv, x, y, z, block="minecraft:stone"):
    status, reply = place(srv, x, y, z, block)
    check(status == 200, "edit at %r: %r %r" % ((x, y, z), status, reply))


def export_nbt(srv):
    status, reply = srv.json("GET", "/api/export?format=nbt&name=legacy")
    check(status == 200 and reply["ok"], "export: %r %r" % (status, reply))
    return base64.b64decode(reply["files"][0]["base64"])


def autosave_dir(srv):
    return os.path.join(srv.data_dir(), "autosave")


def replace(srv, kind, file_bytes):
    """A new build, or the open of `file_bytes`: (status, reply)."""
    if kind == "new":
        return srv.json("POST", "/api/document/new", {"x": 20, "y": 16, "z": 16, "name": "replacement"},
                        timeout=240 * SLOW)
    status, text = srv.request("PUT", "/api/document?name=replacement.nbt", file_bytes, timeout=240 * SLOW)
    return status, json.loads(text) if text else None


FAMILIES = ("open", "write", "fsync", "rename", "link", "unlink", "mkdir")


def small_file(exe):
    """A Create structure file of one block, 16 x 16 x 16."""
    with Server(exe).start() as srv:
        srv.load_registry()
        placed(srv, 1, 1, 1)
        return export_nbt(srv)


def one_replacement(exe, small, kind, call, err, nth, count):
    """A build of two blocks whose edits were answered 200; then a
    replacement while calls of `call` under the autosave folder fail, from
    the nth on, `count` of them (0: all). Returns the answer, whether a call
    failed, the open build's summary, and the summary after kill -9 and a
    start on a healthy disk."""
    srv = Server(exe)
    try:
        fault = Fault(srv, autosave_dir(srv), call, nth=nth, count=count, err=err)
        srv.start()
        srv.load_registry()
        placed(srv, 2, 2, 2)
        placed(srv, 3, 2, 2)
        fault.arm()
        status, reply = replace(srv, kind, small)
        failed = bool(fault.failed())
        doc = summary(srv)
        srv.kill(signal.SIGKILL)
        fault.disarm()
        srv.start()
        after = summary(srv)
        srv.assert_healthy(None, "a replacement under a fault")
        return status, reply, failed, doc, after
    finally:
        srv.stop()


def is_replacement(doc, kind):
    return doc["name"] == "replacement" and doc["blockCount"] == (0 if kind == "new" else 1)


def is_old_build(doc):
    return doc["blockCount"] == 2 and doc["size"] == [16, 16, 16] and doc["name"] != "replacement"


def test_replacement_meets_a_passing_fault(exe):
    """Each family fails once, at its 1st, 2nd ... call after the replacement
    began (EIO and ENOSPC in turn), until the replacement makes no such call.
    The answer is always 200, with no warning (the fault has passed by
    then), the open build is the new one, and a kill -9 brings the new one
    back. The fault to catch: a failed write, fsync, rename or mkdir answered
    500 while the new build went through and the old one was deleted."""
    small = small_file(exe)
    runs = hit = 0
    for call in FAMILIES:
        for nth in range(1, 7):
            kind = "open" if runs % 2 else "new"
            err = "EIO" if nth % 2 else "ENOSPC"
            runs += 1
            status, reply, failed, doc, after = one_replacement(exe, small, kind, call, err, nth, 1)
            what = "%s call %d failing once with %s under a %s" % (call, nth, err, kind)
            check(status == 200, "%s: answered %r %r" % (what, status, reply))
            check(reply.get("warning") is None,
                  "%s: answered 200 with the warning %r" % (what, reply.get("warning")))
            check(is_replacement(doc, kind), "%s: the open build is %r" % (what, doc))
            check(is_replacement(after, kind), "%s: after kill -9 the build is %r, not the replacement" % (what, after))
            if not failed:
                break  # the replacement makes no nth call of this family
            hit += 1
    print("%d runs, %d met their fault" % (runs, hit))
    check(hit >= len(FAMILIES), "only %d of %d runs met their fault: is the shim reached?" % (hit, runs))


def test_replacement_on_a_dead_disk(exe):
    """Every call of one family fails from the replacement on. The answer is
    200 or 503 "not durable yet" (the saver's next try failed too), never a
    failure; the open build is the new one. After kill -9 a 200 brings back
    the new build, a 503 the old one with its edits answered 200 or the new
    one, whole. When every write fails, the answer is 503 and the old build
    is back; once the disk works a replacement is answered 200 and stays."""
    small = small_file(exe)
    answered = {}
    for n, call in enumerate(FAMILIES):
        kind = "open" if n % 2 else "new"
        started = time.monotonic()
        status, reply, failed, doc, after = one_replacement(exe, small, kind, call, "EIO", 1, 0)
        took = time.monotonic() - started
        what = "every %s failing under a %s" % (call, kind)
        answered[call] = status
        check(status == 200 or (status == 503 and reply == NOT_DURABLE), "%s: answered %r %r" % (what, status, reply))
        check(took < 60 * SLOW, "%s: answered after %.1fs" % (what, took))
        check(is_replacement(doc, kind), "%s: the open build is %r" % (what, doc))
        if status == 200:
            check(is_replacement(after, kind), "%s: answered 200, but after kill -9 the build is %r" % (what, after))
        else:
            check(is_replacement(after, kind) or is_old_build(after),
                  "%s: after kill -9 the build is neither the old nor the new one: %r" % (what, after))
            check("The autosave could not be written" in (doc.get("warning") or ""),
                  "%s: the warning does not say so: %r" % (what, doc.get("warning")))
        if call == "write":
            check(failed and status == 503 and is_old_build(after),
                  "%s: answered %r, after kill -9 %r" % (what, status, after))
    print("answers: %r" % answered)
    srv = Server(exe)
    try:
        fault = Fault(srv, autosave_dir(srv), "write", count=0)
        srv.start()
        srv.load_registry()
        placed(srv, 2, 2, 2)
        fault.arm()
        status, _ = replace(srv, "new", small)
        check(status == 503, "a new build on a dead disk: %r" % status)
        fault.disarm()
        status, reply = replace(srv, "open", small)
        check(status == 200, "an open on a working disk: %r %r" % (status, reply))
        restart(srv)
        check(is_replacement(summary(srv), "open"), "the open did not stay")
    finally:
        srv.stop()


def test_legacy_save_not_read_is_kept(exe):
    """A legacy autosave.nbt of four blocks. Start 1 cannot read it (every
    open fails), or cannot open the autosave folder (every try), and saves
    edits into a new folder; the later starts restore from that folder and
    save again. The first save moved the legacy file to autosave.nbt.kept,
    whole, and said so. The faults to catch: start 2 restores from the
    folder and its first save deletes the legacy file that no start read; or
    the file stays as autosave.nbt, to be taken for the last save by a
    start that finds the folder without one. When its read fails only once,
    it is read again and the build is restored."""
    with Server(exe).start() as srv:
        srv.load_registry()
        for x in range(4):
            placed(srv, x, 0, 0)
        legacy = export_nbt(srv)
    for case in ("read fails once", "every read fails", "the folder fails at start-up"):
        srv = Server(exe)
        try:
            folder = srv.data_dir()
            os.makedirs(folder, mode=0o700)
            legacy_path = os.path.join(folder, "autosave.nbt")
            with open(legacy_path, "wb") as f:
                f.write(legacy)
            if case == "the folder fails at start-up":
                fault = Fault(srv, autosave_dir(srv), "open", count=0)
            else:
                fault = Fault(srv, legacy_path, "open", count=1 if case == "read fails once" else 0)
            fault.arm()
            srv.start()
            fault.disarm()
            check(fault.failed(), "%s: no open failed: is the shim reached?" % case)
            srv.load_registry()
            doc = summary(srv)
            if case == "read fails once":
                check(doc["blockCount"] == 4 and not doc.get("warning"),
                      "%s: the legacy build was not restored: %r" % (case, doc))
                placed(srv, 9, 9, 9)
                restart(srv)
                check(summary(srv)["blockCount"] == 5, "%s: the restored build was not saved" % case)
                continue
            check(doc["blockCount"] == 0 and doc.get("warning"), "%s: start 1 gave %r" % (case, doc))
            # The first edit may find the folder still failing for a moment.
            deadline = time.monotonic() + 60 * SLOW
            while True:
                status, reply = place(srv, 9, 9, 9)
                if status == 200 or time.monotonic() > deadline:
                    break
            check(status == 200, "%s: the edit at start 1 never became durable: %r %r" % (case, status, reply))
            kept_notice = "The single-file autosave of an older version was kept as autosave.nbt.kept."
            warning = summary(srv).get("warning") or ""
            check(kept_notice in warning, "%s: no notice of the legacy file set aside: %r" % (case, warning))
            for n in range(2):
                restart(srv)
                check(summary(srv)["blockCount"] == 1 + n, "%s: start %d did not restore the folder" % (case, n + 2))
                placed(srv, n, 0, 0, "minecraft:dirt")
            check(not os.path.exists(legacy_path), "%s: the legacy autosave.nbt stayed under its name" % case)
            kept_path = legacy_path + ".kept"
            check(os.path.exists(kept_path), "%s: the legacy autosave.nbt was not kept" % case)
            with open(kept_path, "rb") as f:
                check(f.read() == legacy, "%s: the legacy autosave.nbt changed" % case)
            srv.kill(signal.SIGKILL)
        finally:
            srv.stop()


def current_chunk_files(srv):
    autosave = autosave_dir(srv)
    with open(os.path.join(autosave, "current")) as f:
        gen = os.path.join(autosave, "g" + f.read().strip())
    found = []
    for top, _, files in os.walk(gen):
        found += [os.path.join(top, n) for n in sorted(files) if n.endswith(".bin") and n != "meta.bin"]
    return found


def test_chunk_open_fails_once_at_start_up(exe):
    """A build over sixteen chunks; at the next start the open of one chunk
    file of the current generation fails once. The build loads whole, and
    after an edit and a restart on a healthy disk nothing is missing. The
    fault to catch: the chunk is skipped as damaged, and the next save, a
    full one for the notice, drops it for good."""
    with Server(exe).start() as srv:
        srv.load_registry()
        status, reply = srv.json("POST", "/api/document/resize", {"x": 64, "y": 16, "z": 64})
        check(status == 200, "resize: %r %r" % (status, reply))
        for x in range(0, 64, 16):
            for z in range(0, 64, 16):
                status, reply = srv.json("POST", "/api/edit", {"op": "fill", "box": [x, 0, z, x + 15, 1, z + 15],
                                                                "id": "minecraft:stone"}, timeout=240 * SLOW)
                check(status == 200, "fill: %r %r" % (status, reply))
        placed(srv, 5, 5, 5, "minecraft:dirt")
        count = summary(srv)["blockCount"]
        srv.kill(signal.SIGKILL)
        chunks = current_chunk_files(srv)
        check(chunks, "no chunk file in the current generation")
        fault = Fault(srv, chunks[0], "open", count=1)
        fault.arm()
        srv.start()
        fault.disarm()
        check(fault.failed(), "the chunk file was not opened: is the shim reached?")
        doc = summary(srv)
        check(doc["blockCount"] == count, "after one failed open of %s: %d of %d blocks"
              % (os.path.basename(chunks[0]), doc["blockCount"], count))
        placed(srv, 6, 5, 5, "minecraft:dirt")
        srv.extra_env.pop("LD_PRELOAD", None)
        restart(srv)
        doc = summary(srv)
        check(doc["blockCount"] == count + 1, "after a restart: %d of %d blocks" % (doc["blockCount"], count + 1))


if __name__ == "__main__":
    if not shim_path():
        print("skipped: the fault shim (libbrindlex_fsfault_shim.so) was not built")
        sys.exit(SKIP)
    main([test_replacement_meets_a_passing_fault, test_replacement_on_a_dead_disk,
          test_legacy_save_not_read_is_kept, test_chunk_open_fails_once_at_start_up])
