"""A full disk through the real server, on a small tmpfs of its own: old
generations that a killed server left to delete fill it, and edits to the
build find no space. The server frees that space by itself: the leftovers
go, the hidden folders never grow in number, and the edits become durable
without anybody freeing space.

The tmpfs lives in a mount namespace of this script's own (unshare -m), so
nothing stays mounted whatever happens; where no namespace can be made or no
tmpfs mounted, the test is skipped, saying why."""

import errno
import os
import signal
import subprocess
import sys
import tempfile
import time

from harness import SLOW, Server, check, leftover_folders, main, plant_leftovers

SKIP = 77
TMPFS_BYTES = 32 << 20
COPIES = 6  # leftover generations, each a copy of the build's generation
SIDE = 512  # the build is SIDE x 16 x SIDE, a layer of noise at the bottom


def used_bytes(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def fill_up(path):
    """Writes one file until the disk refuses more; returns its size."""
    size = 0
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for piece in (1 << 20, 4096, 1):
            block = os.urandom(piece)
            while True:
                try:
                    written = os.write(fd, block)
                except OSError as e:
                    check(e.errno == errno.ENOSPC, "filling the disk: %r" % e)
                    break
                if written == 0:
                    break
                size += written
    finally:
        os.close(fd)
    return size


def mix(srv, seed):
    """Noise over the bottom layer: a change in every chunk; the reply."""
    return srv.json("POST", "/api/mix", {
        "box": [0, 0, 0, SIDE - 1, 0, SIDE - 1], "mode": "sprinkled", "seed": seed,
        "entries": [{"id": "minecraft:stone", "weight": 1}, {"id": "minecraft:dirt", "weight": 1}]},
        timeout=60 * SLOW)


def edit(srv, n):
    """Changes every chunk at the first edit and places one block at the
    n-th cell of the top layer after it; the reply status."""
    if n == 0:
        return mix(srv, 8)[0]
    body = {"op": "place", "x": n % SIDE, "y": 15, "z": n // SIDE % SIDE, "id": "minecraft:dirt"}
    status, _ = srv.json("POST", "/api/edit", body, timeout=30 * SLOW)
    return status


def test_full_disk_frees_old_generations(exe):
    srv = Server(exe)
    data = os.path.join(srv.home, "data")
    os.makedirs(data)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % TMPFS_BYTES, "tmpfs", data],
                             capture_output=True, text=True)
    check(mounted.returncode == 0, "mount: %s" % mounted.stderr.strip())
    try:
        srv.start()
        srv.load_registry()
        status, _ = srv.json("POST", "/api/document/new", {"x": SIDE, "y": 16, "z": SIDE})
        check(status == 200, "new build: %r" % status)
        # One chunk file for every 16 x 16 column: many files to delete.
        status, reply = mix(srv, 7)
        check(status == 200, "mix: %r %r" % (status, reply))
        srv.kill(signal.SIGKILL)

        autosave = os.path.join(srv.data_dir(), "autosave")
        # What a server killed after replacing its build leaves: the old
        # build's generations renamed for deletion.
        plant_leftovers(autosave, COPIES)
        hidden_at_start = len(leftover_folders(autosave))
        leftover_bytes = used_bytes(data)
        filler = os.path.join(data, "filler")
        filler_size = fill_up(filler)
        print("tmpfs of %d MiB: %.1f MiB of saves and leftovers, %.1f MiB filler" %
              (TMPFS_BYTES >> 20, leftover_bytes / (1 << 20), filler_size / (1 << 20)))

        srv.start()
        doc = srv.json("GET", "/api/document")[1]
        blocks = doc["blockCount"]
        check(blocks == SIDE * SIDE, "the build did not come back: %r" % doc)
        seen_hidden = [hidden_at_start]
        statuses = []
        durable = 0
        n = 0
        deadline = time.monotonic() + 60 * SLOW
        while durable < 3 and time.monotonic() < deadline:
            statuses.append(edit(srv, n))
            n += 1
            if statuses[-1] == 200:
                durable += 1
            seen_hidden.append(len(leftover_folders(autosave)))
        print("edit replies: %r; hidden folders: %r" % (
            {s: statuses.count(s) for s in set(statuses)}, sorted(set(seen_hidden))))
        check(durable >= 3, "no edit became durable within %.0fs on the full disk: %r" % (60 * SLOW, statuses))
        check(max(seen_hidden) <= hidden_at_start,
              "hidden folders grew from %d to %d" % (hidden_at_start, max(seen_hidden)))
        check(os.path.getsize(filler) == filler_size, "the filler changed")
        gone_by = time.monotonic() + 20 * SLOW
        while leftover_folders(autosave) and time.monotonic() < gone_by:
            time.sleep(0.05)
        check(not leftover_folders(autosave), "hidden folders left: %r" % leftover_folders(autosave))

        # Every edit, also those answered before the space was free, is on disk.
        blocks = srv.json("GET", "/api/document")[1]["blockCount"]
        srv.kill(signal.SIGKILL)
        srv.start()
        doc = srv.json("GET", "/api/document")[1]
        check(doc["blockCount"] == blocks, "after a restart %r blocks, before %r" % (doc["blockCount"], blocks))
        srv.assert_healthy(None, "a full disk")
    finally:
        srv.kill(signal.SIGKILL)
        subprocess.run(["umount", data], capture_output=True)
        srv.stop()


def can_mount_tmpfs():
    """Whether a tmpfs can be mounted here; the reason when not."""
    where = tempfile.mkdtemp(prefix="brindlex-tmpfs-")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where], capture_output=True, text=True)
        if r.returncode != 0:
            return False, "cannot mount a tmpfs: %s" % (r.stderr.strip() or r.returncode)
        subprocess.run(["umount", where], capture_output=True)
        return True, ""
    finally:
        os.rmdir(where)


if __name__ == "__main__":
    if os.environ.get("BRINDLEX_OWN_MOUNTS") != "1":
        # Again in a mount namespace of its own, as root or as a user mapped to it.
        reasons = []
        for unshare in (["unshare", "-m", "--propagation", "private"],
                        ["unshare", "-r", "-m", "--propagation", "private"]):
            try:
                probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
            except OSError as e:
                reasons.append(str(e))
                continue
            if probe.returncode == 0:
                env = dict(os.environ, BRINDLEX_OWN_MOUNTS="1")
                sys.exit(subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode)
            reasons.append(probe.stderr.strip())
        print("skipped: no mount namespace can be made here (%s)" % "; ".join(reasons))
        sys.exit(SKIP)
    ok, reason = can_mount_tmpfs()
    if not ok:
        print("skipped: %s" % reason)
        sys.exit(SKIP)
    main([test_full_disk_frees_old_generations])
