"""The admission table of the real server: the per-address and total caps
(with clients on several loopback addresses), which entry is evicted, the cap
on waiting connections, clients that trickle their heads to hold every place,
a flood of simultaneous requests and a run short of descriptors."""

import multiprocessing
import resource
import select
import selectors
import socket
import time

from harness import SANITIZED, Server, check, fail, main, parse_reply, read_all, read_to_end, slow_heads


def open_silent(srv, n, source):
    socks = []
    for _ in range(n):
        socks.append(srv.connect(source=source))
    return socks


def timed_health(srv, source=None):
    s = srv.connect(source=source)
    started = time.monotonic()
    s.sendall(srv.head("GET", "/api/health"))
    reply = read_all(s)
    s.close()
    return parse_reply(reply)[0], time.monotonic() - started


def close_all(socks):
    for s in socks:
        s.close()


def watch_ends(socks):
    """A poll object that reports each of these connections once the server
    has sent it something or closed it."""
    ended = select.poll()
    for s in socks:
        ended.register(s, select.POLLIN)
    return ended


def head_ends(socks, within=10.0):
    """How each connection still waiting for its head ended: b"" when it was
    closed without a reply, else the 408 it was sent. Fails when one is still
    open after `within` seconds, as every one ends by its head deadline, or
    is sent anything else."""
    deadline = time.monotonic() + within
    ends = [read_to_end(s, deadline - time.monotonic()) for s in socks]
    check(None not in ends, "%d connections waiting for their head still open after %.0fs" % (
        ends.count(None), within))
    odd = [e[:40] for e in ends if e and not e.startswith(b"HTTP/1.1 408")]
    check(not odd, "connections waiting for their head got %r" % odd)
    return ends


def test_per_address_quota(exe):
    """32 silent connections fill 127.0.0.1's quota. A client of another
    address gets in without evicting any of them; a newcomer from 127.0.0.1
    that has sent its head evicts exactly one at once.

    The silent ones reach their head deadline 1 s after they began, are
    answered 408 and leave the table, so the exact outcome holds only for
    requests answered within that second, once every silent one is seen to
    have its place in the table; on a machine too loaded for that, the
    scenario is built again. Every attempt checks what holds under any
    load: both requests are answered, each silent connection is either
    answered 408 or closed without a reply, at most one of them closed."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        for attempt in range(5):
            srv.settle_to(base)
            began = time.monotonic()  # before any silent connection began its deadline
            silent = open_silent(srv, 32, "127.0.0.1")
            # A silent connection's thread seen reading its head has its place
            # in the table.
            in_table = srv.wait_waiting(32, within=began + 1.0 - time.monotonic())
            status, took = timed_health(srv, "127.0.0.2")
            check(status == 200, "other address: %r after %.2fs" % (status, took))
            # An eviction shuts the victim down before the newcomer is
            # answered; its close is here by now or a moment later.
            ended = watch_ends(silent)
            early = ended.poll(50)
            other_in_time = time.monotonic() - began < 1.0
            status, took = timed_health(srv, "127.0.0.1")
            check(status == 200, "newcomer with a head: %r after %.2fs" % (status, took))
            in_time = in_table and time.monotonic() - began < 1.0
            ends = head_ends(silent)
            close_all(silent)
            evicted = sum(e == b"" for e in ends)
            check(evicted <= 1, "%d silent connections evicted by one newcomer" % evicted)
            if in_table and other_in_time:
                check(not early, "a client of another address evicted a silent connection of 127.0.0.1")
            if in_time:
                check(evicted == 1, "%d silent connections evicted by a newcomer with a full quota" % evicted)
                break
            print("attempt %d: the silent connections were not seen in the table, or the requests were not"
                  " answered, within their head deadline" % (attempt + 1))
        else:
            print("the requests were never answered within the silent connections' head deadline:"
                  " the machine is too loaded")
        srv.assert_healthy(base, "the per-address quota")


def test_total_cap_and_trickling(exe):
    """96 entries from three addresses fill the table. A trickling head (never
    16 bytes at once) is evicted before any silent one, even by a silent
    newcomer.

    The trickler reaches its head deadline 1 s after it began and is answered
    408 instead, so the eviction is required when the newcomer's thread is
    seen to have looked at the full table within that second; on a machine
    too loaded for that, the scenario is built again. Every attempt checks
    what holds under any load: the trickler is evicted or answered 408, and
    the newcomer, in the table or waiting for a place, reads a head that
    comes well before its own deadline."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        for attempt in range(5):
            srv.settle_to(base)
            began = time.monotonic()  # before the trickler began its deadline
            trickler = srv.connect(source="127.0.0.2")
            trickler.sendall(b"G")
            socks = [trickler]
            socks += open_silent(srv, 31, "127.0.0.2")
            socks += open_silent(srv, 32, "127.0.0.3")
            socks += open_silent(srv, 32, "127.0.0.4")
            # Every thread reading its head has its entry, and the trickler's
            # has taken its byte, sent before.
            seen = set()
            in_time = srv.wait_waiting(96, within=began + 1.0 - time.monotonic(), seen=seen)
            # A silent newcomer from a fourth address: only the trickler is
            # eligible. Its thread reading its head, or waiting for a place,
            # has looked at the full table.
            connected = time.monotonic()  # before the newcomer began its deadline
            newcomer = srv.connect(source="127.0.0.5")
            in_time = in_time and srv.wait_waiting(97, ("recv", "ppoll"), within=began + 1.0 - time.monotonic(),
                                                   seen=seen)
            in_time = in_time and time.monotonic() - began < 1.0
            end = read_to_end(trickler, 10.0)
            check(end is not None, "the trickling head was neither evicted nor answered")
            check(end == b"" or end.startswith(b"HTTP/1.1 408"), "the trickling head got %r" % end[:40])
            # Its head deadline runs from when it began; a head sent well
            # before it must be read. The margin is for its thread, which on
            # a loaded machine may wait long for a processor once woken.
            late = time.monotonic() - connected > 0.25
            newcomer.sendall(srv.head("GET", "/api/health"))
            status = parse_reply(read_to_end(newcomer, 10.0) or b"")[0]
            check(status == 200 or (late and status == 408), "newcomer: %r" % status)
            newcomer.close()
            close_all(socks)
            if in_time:
                # Not evicted, it is answered 408 at its head deadline instead.
                check(end == b"", "the trickling head was not evicted")
                break
            print("attempt %d: the newcomer was not seen to look at the full table within the trickler's head"
                  " deadline" % (attempt + 1))
        else:
            print("the newcomer was never seen to look at the full table within the trickler's head deadline:"
                  " the machine is too loaded")
        srv.assert_healthy(base, "the total cap")


def trickle(port, clients, stop, ready):
    """Keeps `clients` connections open that each send 16 bytes, then one byte
    every 300 ms, never finishing a head. A connection the server lets go of
    (408 at the head deadline, evicted, or refused) is opened again, at most
    every 100 ms per client. Sets `ready` once every client has opened one.
    Runs in its own process, so that the checks do not wait for it."""
    sel = selectors.DefaultSelector()
    began = [False] * clients
    socks = [None] * clients
    opened = [0.0] * clients
    due = [0.0] * clients  # the next byte, or the next connection

    def drop(i):
        sel.unregister(socks[i])
        socks[i].close()
        socks[i] = None
        due[i] = opened[i] + 0.1

    while not stop.is_set():
        now = time.monotonic()
        for i in range(clients):
            if now < due[i]:
                continue
            if socks[i] is not None:
                try:
                    socks[i].send(b"x")
                    due[i] = now + 0.3
                except OSError:
                    drop(i)
                continue
            opened[i] = now
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                s.send(b"GET /api/health ")
            except OSError:
                s.close()
                due[i] = now + 0.1
                continue
            socks[i] = s
            due[i] = now + 0.3
            sel.register(s, selectors.EVENT_READ, i)
            if not began[i]:
                began[i] = True
                if all(began):
                    ready.set()
        for key, _ in sel.select(timeout=0.02):
            # Whatever comes (a 408, the end, a reset), the server let go.
            try:
                key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                pass
            drop(key.data)
    for s in socks:
        if s is not None:
            s.close()


def answered(srv, path):
    """How a request with the token is answered: its status (None when it is
    closed without a reply), and whether its head went out within 10 ms of
    connecting. The time allowed only catches a stuck server: one that makes
    the request wait for a place answers 408 at its head deadline."""
    began = time.monotonic()  # before the server could look at the connection
    try:
        s = srv.connect(timeout=10.0)
        s.sendall(srv.head("GET", path))
        prompt = time.monotonic() - began < 0.01
        end = read_to_end(s, 10.0)
        s.close()
    except OSError:
        return "refused", False
    return "stuck" if end is None else parse_reply(end)[0], prompt


def test_trickling_heads(exe):
    """400 clients on the same address as the editor trickle their heads and
    come back whenever they are let go, so that every place in its share of
    the table is always held. Complete requests still get in: at least 99% of
    health checks and document reads with the token are answered 200. Kept
    out, they would be answered 408 at their head deadline, or closed at once
    when the waiting list is full.

    A connection found without any bytes while the waiting list is full is
    looked at again 20 ms later, then closed: a client of a loaded machine
    may be held up between connecting and sending its head for longer than
    that. So only requests whose head went out within 10 ms of connecting
    are counted, 200 of them (fewer if the machine is too loaded to send
    that many in 1000 tries); how long each took to be answered is not
    judged either."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        stop = multiprocessing.Event()
        ready = multiprocessing.Event()
        attack = multiprocessing.Process(target=trickle, args=(srv.port, 400, stop, ready))
        attack.start()
        try:
            check(ready.wait(60.0), "the trickling clients never all connected")
            checks = 200
            outcomes = {}
            late = 0
            sent = 0
            while sum(outcomes.values()) < checks and sent < 5 * checks:
                status, prompt = answered(srv, "/api/health" if sent % 2 == 0 else "/api/document")
                sent += 1
                if prompt:
                    outcomes[status] = outcomes.get(status, 0) + 1
                else:
                    late += 1
                time.sleep(0.02)
            ok = outcomes.get(200, 0)
            counted = sum(outcomes.values())
            print("under the trickling: %d of %d answered 200 (%s), %d more sent late" % (
                ok, counted, ", ".join("%s: %d" % kv for kv in sorted(outcomes.items(), key=str)), late))
            if counted < checks:
                print("only %d of %d heads went out promptly: the machine is too loaded" % (counted, sent))
            check(srv.alive(), "the server died under the trickling")
            check(ok >= counted * 99 // 100, "only %d of %d requests answered 200" % (ok, counted))
        finally:
            stop.set()
            attack.join(10)
            if attack.is_alive():
                attack.kill()
        srv.assert_healthy(base, "trickling heads")


def test_memory_per_connection(exe):
    """Each connection waiting for its head has a thread of its own; 240 of
    them cost the server little memory each: a thread's stack pages and
    kernel state, nothing it never uses (40 KiB at most apiece). The
    sanitizers give every thread large bookkeeping of their own, so the
    figure is only checked without them.

    The connections end at their head deadline, 1 s after they began, and a
    later one may then be given the thread of an earlier one: the figure is
    taken once all 240 have their threads before the first one ends. On a
    machine too loaded for that it is taken again with a new server, whose
    memory has not yet been used by connections."""
    for attempt in range(5):
        with Server(exe).start() as srv:
            base = srv.baseline()
            rss_before = srv.rss_mib()
            began = time.monotonic()  # before any connection began its deadline
            socks = []
            for a in range(2, 10):
                socks += open_silent(srv, 30, "127.0.0.%d" % a)
            # Until the first connection ends, no thread serves two.
            ended = watch_ends(socks)
            threads = srv.threads() - base[0]
            while threads < 240 and not ended.poll(0):
                time.sleep(0.005)
                threads = srv.threads() - base[0]
            in_time = threads >= 240
            if in_time:
                # A thread just made has not yet touched its stack: the
                # memory is measured once they all wait, or as late as the
                # deadline allows.
                srv.wait_waiting(240, ("recv", "ppoll"), within=began + 0.9 - time.monotonic())
            grown = (srv.rss_mib() - rss_before) * 1024
            # Every connection ends: answered 408, or closed if it was past
            # the cap on waiting connections.
            head_ends(socks)
            close_all(socks)
            srv.assert_healthy(base, "many waiting connections")
        if in_time:
            print("%d connection threads: %.0f KiB more resident memory, %.1f KiB each" % (
                threads, grown, grown / threads))
            if not SANITIZED:
                check(grown / threads < 40, "%.1f KiB of memory per connection thread" % (grown / threads))
            return
        print("attempt %d: %d of 240 connection threads when the first connection ended" % (attempt + 1, threads))
    fail("the 240 connections never all had their threads before the first one ended")


def test_waiting_cap(exe):
    """With the table full of young silent entries, newcomers wait (at most
    160); the ones past that are closed at once without a reply; every waiter
    is answered 408 at its deadline.

    A silent entry may be evicted once it is 800 ms old, and a waiter that
    then gets into the table late may be evicted in turn, so the exact split
    holds only if the server has looked at every newcomer within 600 ms of
    the first entry, with every entry in the table before (its thread seen
    reading its head). That every newcomer was looked at is seen from the client in
    either of two ways: 20 newcomers closed by then, as each was closed for
    finding 160 others waiting; or every thread of the server asleep at
    once, as one that has not yet looked is running or ready to run, and
    the accept loop too while a connection is still to be taken in. On a
    machine too loaded for that the scenario is built again; every attempt
    checks what holds under any load: each newcomer is answered 408 or
    closed without a reply, none is left hanging."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        for attempt in range(5):
            srv.settle_to(base)
            began = time.monotonic()  # before any entry or newcomer began
            table = []
            for a in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
                table += open_silent(srv, 32, a)
            # Every thread reading its head has taken its entry.
            in_table = srv.wait_waiting(96, within=began + 0.6 - time.monotonic())
            newcomers = open_silent(srv, 160, "127.0.0.5") + open_silent(srv, 20, "127.0.0.6")
            opened = time.monotonic() - began
            # Which newcomers are past the cap depends on the order in which
            # their threads look, not on the order of connecting. Until the
            # first deadline, one that ends is one closed.
            ended = watch_ends(newcomers)
            looked_by = None
            calm = 0
            while in_table and looked_by is None and time.monotonic() - began < 0.6:
                calm = calm + 1 if srv.asleep()[1] else 0
                if len(ended.poll(0)) >= 20 or calm == 2:
                    # Seen by now, which may be later than it happened.
                    looked_by = time.monotonic() - began
                time.sleep(0.002)
            ends = head_ends(newcomers)
            close_all(table + newcomers)
            closed = ends.count(b"")
            answered = len(ends) - closed
            if looked_by is not None and looked_by < 0.6:
                check(closed == 20 and answered == 160, "%d newcomers closed without a reply, %d answered 408"
                      " (all looked at within %.2fs)" % (closed, answered, looked_by))
                break
            print("attempt %d: %d newcomers closed without a reply, %d answered 408, opened in %.2fs, too late"
                  " to tell" % (attempt + 1, closed, answered, opened))
        else:
            print("the newcomers were never all looked at in time: the machine is too loaded")
        srv.assert_healthy(base, "the waiting cap")


def test_waiting_is_idle(exe):
    """Connections that have sent part of a head and wait for a place sleep
    until more comes or their next look is due: 118 of them waiting out their
    second cost the server little processor time, not a core each.

    What is measured is the rate of processor time while every connection
    has its thread and none has been answered yet, so the cost of making
    the threads (large under the sanitizers) and of the answers is not
    counted. A machine so loaded that this window is too short to measure
    builds the scenario again."""
    with Server(exe).start() as srv:
        base = srv.baseline()
        for attempt in range(5):
            srv.settle_to(base)
            socks = slow_heads(srv, 150)
            samples = []  # (time, processor seconds, threads)
            deadline = time.monotonic() + 5.0
            while time.monotonic() < deadline:
                samples.append((time.monotonic(), srv.cpu_seconds(), srv.threads()))
                if samples[-1][2] < max(t for _, _, t in samples):
                    break  # the first answers have gone out
                time.sleep(0.02)
            head_ends(socks)
            close_all(socks)
            full = [i for i, (_, _, t) in enumerate(samples) if t >= base[0] + 150]
            if len(full) >= 3:
                # The first sample with every thread may still see some of
                # them starting up; the window begins at the next one.
                first, last = samples[full[1]], samples[full[-1]]
                span = last[0] - first[0]
                if span >= 0.2:
                    rate = (last[1] - first[1]) / span
                    print("150 partial heads, 118 of them waiting: %.2f s of processor time per second"
                          " over %.2f s" % (rate, span))
                    check(rate < 0.5, "waiting connections used %.2f s of processor time per second" % rate)
                    break
            print("attempt %d: every connection had its thread for too short a time to measure" % (attempt + 1))
        else:
            fail("the waiting connections never all had their threads for 0.2 s")
        srv.assert_healthy(base, "waiting partial heads")


def test_flood(exe):
    """2000 simultaneous health requests: the server stays up; each request is
    answered or, past the cap on waiting connections, closed without a reply;
    nothing hangs. The heads go out once every connection is open, so a
    loaded machine may send some late: a head sent more than 250 ms after
    its connection began may meet its head deadline and be answered 408
    (the margin is for the connection's thread, which may wait long for a
    processor once woken); any other reply but 200 is a fault. At least 200
    requests are answered."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    with Server(exe).start() as srv:
        base = srv.baseline()
        sel = selectors.DefaultSelector()
        socks = []
        head = srv.head("GET", "/api/health")
        for i in range(2000):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind(("127.0.0.%d" % (2 + i % 8), 0))
            began = time.monotonic()  # before the connection's head deadline began
            s.connect_ex(("127.0.0.1", srv.port))
            socks.append(s)
            # What came back, whether the head went out, and whether it went
            # out late.
            sel.register(s, selectors.EVENT_WRITE, [b"", False, False, began])
        ok = late = other = closed = 0
        deadline = time.monotonic() + 60
        pending = len(socks)
        while pending and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1):
                s, state = key.fileobj, key.data
                if events & selectors.EVENT_WRITE and not state[1]:
                    state[2] = time.monotonic() - state[3] > 0.25
                    try:
                        s.send(head)
                    except OSError:
                        pass
                    state[1] = True
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    state[0] += data
                    continue
                sel.unregister(s)
                pending -= 1
                status = parse_reply(state[0])[0]
                if status == 200:
                    ok += 1
                elif status is None:
                    closed += 1
                elif status == 408 and state[2]:
                    late += 1
                else:
                    other += 1
        check(pending == 0, "%d requests still open after 60s" % pending)
        print("flood: %d answered 200, %d 408 to a late head, %d other replies, %d closed without reply" % (
            ok, late, other, closed))
        check(other == 0, "%d requests got a reply other than 200 (or 408 to a late head)" % other)
        check(ok + late >= 200, "only %d of 2000 answered" % (ok + late))
        close_all(socks)
        srv.assert_healthy(base, "a flood of 2000 requests")


def test_descriptor_limit(exe):
    """Under a limit of 256 descriptors the accept loop backs off while the
    limit is hit and serves again once connections are gone."""
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    with Server(exe, preexec=low_limit).start() as srv:
        base = srv.baseline()
        # Held connections use up the descriptors (two each in the server).
        held = []
        for i in range(300):
            held.append(srv.connect(source="127.0.0.%d" % (2 + i % 10)))
        # The first failed accept is printed; from then on the server is held
        # at the limit for a while.
        check(srv.wait_stderr(lambda lines: any(l.startswith("brindlex accept:") for l in lines), 30.0),
              "300 held connections never ran the server out of descriptors")
        time.sleep(0.5)
        check(srv.alive(), "the server died short of descriptors")
        close_all(held)
        # Threads and descriptors come back once the server has taken in and
        # let go of every connection closed meanwhile.
        srv.settle_to(base)
        srv.assert_healthy(base, "running out of descriptors")
        # Requests in a burst larger than the limit are all answered or closed.
        sel = selectors.DefaultSelector()
        head = srv.head("GET", "/api/health")
        socks = []
        for i in range(400):
            s = srv.connect(source="127.0.0.%d" % (2 + i % 10))
            s.sendall(head)
            socks.append(s)
        ok = 0
        for s in socks:
            s.settimeout(10)
            if parse_reply(read_all(s))[0] == 200:
                ok += 1
        check(ok >= 300, "only %d of 400 answered under the descriptor limit" % ok)
        close_all(socks)
        srv.assert_healthy(base, "a burst under the descriptor limit")
        lines = [l for l in srv.stderr_lines if l.startswith("brindlex accept:")]
        print("%d accept failures printed" % len(lines))
        check(len(lines) < 200, "%d accept failures printed: no back-off" % len(lines))


if __name__ == "__main__":
    main([test_per_address_quota, test_total_cap_and_trickling, test_trickling_heads, test_memory_per_connection,
          test_waiting_cap, test_waiting_is_idle, test_flood, test_descriptor_limit])
