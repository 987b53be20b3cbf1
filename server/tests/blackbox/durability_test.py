"""Durability through the real server: an edit answered 200 survives kill -9
and a restart; a new build started while edits wait for durability makes
those edits 409, never a false 200; SIGKILL during a large PUT /api/document
brings back a whole build, the old one when the replacement had not finished;
an autosave that cannot be used answers edits at once, saying why; what a
killed server left to delete goes at the next start without an edit; a
chain damaged from outside is set aside whole and named in the log."""

import base64
import json
import os
import threading
import time

from harness import (SLOW, Server, check, leftover_folders, main, parse_reply, place, plant_leftovers, read_all,
                     restart, summary)


def test_edit_survives_kill(exe):
    with Server(exe).start() as srv:
        srv.load_registry()
        answered = []
        for i in range(20):
            status, reply = place(srv, i % 16, i // 16, 3)
            check(status == 200, "edit %d: %r %r" % (i, status, reply))
            answered.append(reply["revision"])
        restart(srv)
        doc = summary(srv)
        check(doc["blockCount"] == 20, "after kill -9 and restart: %r" % doc)
        # An enlarging resize touches no chunk; it still wakes the saver (a
        # resize it missed would wait past the request's time-out), and is
        # durable.
        status, reply = srv.json("POST", "/api/document/resize", {"x": 32, "y": 16, "z": 40})
        check(status == 200 and reply["size"] == [32, 16, 40], "resize: %r %r" % (status, reply))
        restart(srv)
        check(summary(srv)["size"] == [32, 16, 40], "the resize was lost by kill -9")
        # Kill at once after each answer, many times.
        for i in range(5):
            status, reply = place(srv, i, 5, 5, "minecraft:dirt")
            check(status == 200, "edit: %r %r" % (status, reply))
            restart(srv)
            check(summary(srv)["blockCount"] == 21 + i, "edit %d lost by kill -9" % i)


def test_new_during_edit_wait_is_409(exe):
    """Edits run from several clients while new builds replace the document;
    an edit whose document was replaced before it was durable is 409, and no
    edit is answered anything but 200 or 409."""
    with Server(exe).start() as srv:
        srv.load_registry()
        seen = {}
        stop = threading.Event()
        lock = threading.Lock()

        def editor(k):
            n = 0
            while not stop.is_set():
                # A large fill takes long enough to save that a new build lands in its wait.
                status, reply = srv.json("POST", "/api/edit", {"op": "fill", "box": [0, 0, 0, 15, 15, 15],
                                                                "id": "minecraft:stone" if n % 2 else "minecraft:dirt"})
                n += 1
                with lock:
                    seen[status] = seen.get(status, 0) + 1
                    if status not in (200, 409):
                        seen.setdefault("bad", []).append(reply)

        threads = [threading.Thread(target=editor, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 20
        news = 0
        while time.monotonic() < deadline and seen.get(409, 0) < 3:
            status, reply = srv.json("POST", "/api/document/new", {"x": 16, "y": 16, "z": 16})
            check(status == 200, "new: %r %r" % (status, reply))
            news += 1
            time.sleep(0.02)
        stop.set()
        for t in threads:
            t.join(30)
        print("edits answered: %r after %d new builds" % (seen, news))
        check("bad" not in seen, "edits answered other than 200/409: %r" % seen.get("bad"))
        check(seen.get(409, 0) >= 1, "no edit saw its document replaced: %r" % seen)
        srv.assert_healthy(None, "new builds during edits")


def test_kill_during_large_open(exe):
    """A large build is exported, a small one put in place; then the large one
    is opened with PUT /api/document and the server is killed while it is
    written. After a restart the document is one of the two, whole."""
    with Server(exe).start() as srv:
        srv.load_registry()
        status, _ = srv.json("POST", "/api/document/new", {"x": 256, "y": 64, "z": 256})
        check(status == 200, "new large build: %r" % status)
        for y in range(0, 64, 4):
            status, reply = srv.json("POST", "/api/edit", {"op": "fill", "box": [0, y, 0, 255, y + 3, 255],
                                                            "id": "minecraft:stone" if y % 8 else "minecraft:dirt"})
            check(status == 200, "fill: %r %r" % (status, reply))
        big_count = summary(srv)["blockCount"]
        status, exported = srv.json("GET", "/api/export?format=schem&name=big")
        check(status == 200 and exported["ok"], "export: %r" % status)
        big = base64.b64decode(exported["files"][0]["base64"])
        restored_old = 0
        for attempt, delay in enumerate((0.0, 0.005, 0.02, 0.05, 0.0)):
            # A loaded disk can make the first save after a restart slow.
            started = time.monotonic()
            status, _ = srv.json("POST", "/api/document/new", {"x": 16, "y": 16, "z": 16}, timeout=120)
            check(status == 200, "new small build: %r after %.1fs" % (status, time.monotonic() - started))
            status, _ = place(srv, 1, 1, 1)
            check(status == 200, "small edit: %r" % status)
            s = srv.connect(timeout=30)
            s.sendall(srv.head("PUT", "/api/document?name=big.schem", {"Content-Length": str(len(big))}) + big)
            time.sleep(delay)
            s.setblocking(False)
            try:
                early = s.recv(100)
            except BlockingIOError:
                early = b""
            restart(srv)
            s.close()
            count = summary(srv)["blockCount"]
            check(count in (1, big_count), "attempt %d: restored %d blocks, neither 1 nor %d" % (attempt, count, big_count))
            if count == 1:
                restored_old += 1
                check(not early, "the old build came back although the open was answered: %r" % early[:40])
        check(restored_old >= 1, "the replacement always finished before the kill; nothing was tested")


def test_unusable_autosave_answers_at_once(exe):
    """A plain file where the autosave folder goes, or a link at its lock: the
    edit is applied, and answered 503 once the saver's next try failed too,
    not after the whole durability wait; the document summary says why."""
    for setup in ("file", "link"):
        srv = Server(exe)
        try:
            folder = srv.data_dir()
            os.makedirs(folder, mode=0o700)
            autosave = os.path.join(folder, "autosave")
            if setup == "file":
                with open(autosave, "w") as f:
                    f.write("not a folder")
            else:
                os.makedirs(autosave, mode=0o700)
                os.symlink(os.path.join(srv.home, "planted"), os.path.join(autosave, "lock"))
            srv.start()
            srv.load_registry()
            for x in range(3):
                started = time.monotonic()
                status, reply = place(srv, x, 1, 1)
                took = time.monotonic() - started
                check(status == 503 and reply == {"error": "the edit is not durable yet", "ok": False},
                      "%s: edit %d answered %r %r" % (setup, x, status, reply))
                check(took < 10 * SLOW, "%s: edit %d took %.1fs to be answered" % (setup, x, took))
            doc = summary(srv)
            check(doc["blockCount"] == 3, "%s: the edits were not applied: %r" % (setup, doc))
            check("The autosave could not be opened" in (doc.get("warning") or ""),
                  "%s: the warning does not say why: %r" % (setup, doc.get("warning")))
            srv.assert_healthy(None, "edits without an autosave")
        finally:
            srv.stop()


def test_leftovers_go_at_start_up(exe):
    """A killed server leaves old generations it had taken away, still to be
    deleted; the next start deletes them without waiting for an edit."""
    with Server(exe).start() as srv:
        srv.load_registry()
        for x in range(8):
            status, reply = place(srv, x, 1, 1)
            check(status == 200, "edit: %r %r" % (status, reply))
        srv.kill()
        autosave = os.path.join(srv.data_dir(), "autosave")
        plant_leftovers(autosave, 300)
        srv.start()
        check(summary(srv)["blockCount"] == 8, "the build did not come back")
        deadline = time.monotonic() + 20 * SLOW
        while leftover_folders(autosave) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = leftover_folders(autosave)
        check(not left, "%d leftover folders still there %.0fs after the start" % (len(left), 20 * SLOW))
        srv.assert_healthy(None, "leftovers deleted")


def test_damaged_chain_is_set_aside_and_logged(exe):
    """The last two generations lose their meta files to damage from outside
    (a partial restore): the start restores the one before, keeps both
    whole in the autosave folder, names each copy on standard error, and a
    later start and the saves between keep them."""
    with Server(exe).start() as srv:
        srv.load_registry()
        status, reply = srv.json("POST", "/api/document/resize", {"x": 96, "y": 16, "z": 16})
        check(status == 200, "resize: %r %r" % (status, reply))
        for i in range(6):
            status, reply = place(srv, i * 16 + 1, 1, 1)
            check(status == 200, "edit %d: %r %r" % (i, status, reply))
        srv.kill()
        autosave = os.path.join(srv.data_dir(), "autosave")
        with open(os.path.join(autosave, "current")) as f:
            newest = int(f.read())
        with open(os.path.join(autosave, "g%d" % newest, "parent")) as f:
            parent = int(f.read())
        kept = {}
        for g in (newest, parent):
            with open(os.path.join(autosave, "g%d" % g, "meta.bin"), "wb") as f:
                f.write(b"damaged")
            for name in os.listdir(os.path.join(autosave, "g%d" % g, "chunks")):
                with open(os.path.join(autosave, "g%d" % g, "chunks", name), "rb") as f:
                    kept[("g%d.corrupt" % g, name)] = f.read()
        srv.stderr_lines.clear()
        srv.start()
        check(summary(srv)["blockCount"] == 4, "the start did not restore the generation before the damage")
        # Written before the port line.
        def named(lines, g):
            return any("as g%d.corrupt." % g in line for line in lines)
        srv.wait_stderr(lambda lines: named(lines, newest) and named(lines, parent), 10 * SLOW)
        for g in (newest, parent):
            check(named(srv.stderr_lines, g),
                  "standard error does not name g%d.corrupt: %r" % (g, srv.stderr_lines))
        status, reply = place(srv, 2, 2, 2)
        check(status == 200, "edit after the start: %r %r" % (status, reply))
        restart(srv)
        check(summary(srv)["blockCount"] == 5, "the edit after the damaged start was lost")
        for (folder, name), data in kept.items():
            path = os.path.join(autosave, folder, "chunks", name)
            check(os.path.exists(path), "%s/chunks/%s is gone" % (folder, name))
            with open(path, "rb") as f:
                check(f.read() == data, "%s/chunks/%s changed" % (folder, name))
        srv.assert_healthy(None, "a damaged chain set aside")


if __name__ == "__main__":
    main([test_edit_survives_kill, test_new_during_edit_wait_is_409, test_kill_during_large_open,
          test_unusable_autosave_answers_at_once, test_leftovers_go_at_start_up,
          test_damaged_chain_is_set_aside_and_logged])
