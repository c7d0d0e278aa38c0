#!/usr/bin/env python3
"""The live view of anc-sim --live --monitor, as people meet it.

  live_view_test.py browser --sim PATH --out DIR   a real browser (headless Chromium through Selenium)
  live_view_test.py load --sim PATH                 fifty clients, a silent one, garbage, 1000 reconnects
  live_view_test.py attack --sim PATH               what a hostile local client tries, each measured
  live_view_test.py clipping --sim PATH             a clipping microphone shows no reduction, the tone's level and the fix

Each runs the simulator on a pseudo-terminal (it reads its keys from the
terminal), types keys there as an operator would, and checks what the page
and the console show. Exit status 0 when everything holds."""
import argparse
import os
import pty
import re
import select
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from browser import headless_chromium, until as wait_until  # noqa: E402
from console_texts import CRLF, KEY_MENU, START_MENU  # noqa: E402


MAX_STREAMS = 64  # the server's cap on event streams
RACE_RUNS = 30


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Station:
    """anc-sim --live on a pseudo-terminal; standard error to a file."""

    def __init__(self, sim, port, extra=(), address="127.0.0.1"):
        self.err = tempfile.NamedTemporaryFile(prefix="anc-live-", suffix=".err", delete=False)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.dup2(self.err.fileno(), 2)
            os.execv(sim, [sim, "--live", "--preset", "duct", "--monitor", "%s:%d" % (address, port), *extra])
        self.out = b""
        self.url = "http://127.0.0.1:%d/" % port

    def read(self, wait=0.0):
        end = time.time() + wait
        while True:
            left = max(0.0, end - time.time())
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                break
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        return self.out.decode("latin-1")

    def wait_for(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.read(0.05):
                return True
        return False

    def stderr(self):
        with open(self.err.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def finish(self, timeout=15):
        self.type("\r")
        end = time.time() + timeout
        while time.time() < end:
            self.read(0.1)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.read(0.2)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        fail("anc-sim did not end after Enter")

    def wait_listening(self):
        end = time.time() + 15
        while time.time() < end:
            if "live view at" in self.stderr():
                return
            time.sleep(0.05)
        fail("no live view announced; standard error:\n" + self.stderr())


def browser_test(args):
    port = free_port()
    station = Station(args.sim, port, ["--keys", "0:n*12"])
    station.wait_listening()
    if not station.wait_for(START_MENU, 10):
        fail("no start menu:\n" + station.read())

    browser = headless_chromium(args.chromium, args.chromedriver)
    try:
        browser.get(station.url)
        text = lambda id_: browser.find_element("id", id_).text
        until = lambda condition, timeout, what: wait_until(condition, timeout, what, fail)

        until(lambda: text("buffers").isdigit(), 10, "the page never showed a buffer count")
        # The marks the level plot draws for the presses ([station time s, code]), as a key script writes them.
        n, m, x = ord("n"), ord("m"), ord("x")
        mark_cases = [
            ("eight n 0.3 s apart read as one run, not four marks of two",
             [[10 + 0.3 * i, n] for i in range(8)], [[10, "n*8"]]),
            ("a mixed burst keeps its order, each run counted", [[5, n], [5, n], [5.1, m], [5.2, n]], [[5, "n*2 m n"]]),
            ("a key without a character is one key, its runs counted",
             [[5, 0], [5, 72], [5, 0], [5, 72], [5.2, x]], [[5, "up*2 x"]]),
            ("half a second or more apart: two marks", [[10, n], [10.5, n]], [[10, "n"], [10.5, "n"]]),
            ("space and enter by name", [[3, 32], [3.1, 13]], [[3, "space enter"]]),
            ("no keys", [], []),
        ]
        for name, keys, want in mark_cases:
            got = browser.execute_script("return keyMarks(arguments[0]);", keys)
            if got != want:
                fail("key marks, %s: %s, not %s" % (name, got, want))
        print("key marks: %d cases as a key script writes them" % len(mark_cases))
        # Updated ten times a second, counted by the page itself over two
        # seconds (nine changes a second at least, as sampled before): a
        # harness sampling through the driver, each sample a round trip, is
        # what a loaded machine slows first.
        shown, elapsed_ms = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const element = document.getElementById("buffers");
            const seen = new Set([element.textContent]);
            const watch = new MutationObserver(() => seen.add(element.textContent));
            watch.observe(element, {childList: true, characterData: true, subtree: true});
            const start = performance.now();
            setTimeout(() => { watch.disconnect(); done([seen.size, performance.now() - start]); }, 2000);
        """)
        print("distinct buffer counts shown in two seconds: %d" % shown)
        if shown < 19:
            fail("the page showed only %d buffer counts in two seconds (they took %.0f ms: %s)" %
                 (shown, elapsed_ms, "the browser was starved" if elapsed_ms > 2400 else "the browser kept time"))
        levels = set()
        end = time.time() + 1.0
        while time.time() < end:
            levels.add(text("mic"))
            time.sleep(0.05)
        if len(levels) < 3:
            fail("the level did not move: %s" % levels)
        until(lambda: text("nr") != "-", 10, "no reduction shown")
        print("reduction %s dB, %s" % (text("nr"), text("refLabel")))
        if "against" not in text("refLabel"):
            fail("the reduction does not say what it is measured against: " + text("refLabel"))
        before = text("step")

        # n on the station's terminal: the page shows the console's new value within a second.
        console_before = station.read()
        typed = time.time()
        station.type("n")
        if not station.wait_for("Step-Size = ", 2):
            fail("no console message for n")
        message = re.findall(r"Step-Size = ([0-9.]+)", station.read()[len(console_before):])[0]
        until(lambda: text("step") == message, max(0.05, typed + 1.0 - time.time()),
              "the page showed %s, not the console's %s, within a second" % (text("step"), message))
        print("step %s -> %s on the page %.2f s after the key" % (before, message, time.time() - typed))

        time.sleep(1.5)  # a little history, the weights moved
        blue = """
          const c = document.getElementById(arguments[0]);
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i] < 60 && d[i + 2] > 150 && d[i + 3] > 0) n++;
          return n;"""
        for canvas in ("levelPlot", "weightPlot"):
            pixels = browser.execute_script(blue, canvas)
            print("%s: %d pixels of curve or bars" % (canvas, pixels))
            if pixels < 300:
                fail("%s has nothing drawn (%d pixels)" % (canvas, pixels))
        shot = os.path.join(args.out, "live-view.png")
        browser.save_screenshot(shot)
        print("screenshot: " + shot)
        for id_ in ("freq", "dir", "anc", "weights", "updates", "guards", "gain", "phase", "underrun", "lost"):
            print("  %s: %s" % (id_, text(id_)))
    finally:
        browser.quit()
    status = station.finish()
    if status != 0:
        fail("exit status %d" % status)
    print("browser test: all checks held")


def sse_client(port, seconds, counts, index):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port).encode())
            end = time.time() + seconds
            got = b""
            while time.time() < end:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            counts[index] = got.count(b"data: {")
    except OSError as e:
        counts[index] = -1
        print("client %d: %s" % (index, e))


def started_station(args):
    """(port, station): the simulator listening and showing its start menu."""
    port = free_port()
    station = Station(args.sim, port)
    station.wait_listening()
    if not station.wait_for(START_MENU, 10):
        fail("no start menu")
    return port, station


def load_test(args):
    port, station = started_station(args)
    seconds = 8.0
    counts = [0] * 50
    threads = [threading.Thread(target=sse_client, args=(port, seconds, counts, i)) for i in range(50)]
    for t in threads:
        t.start()
    # One that asks and never reads, with a tiny receive buffer.
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    silent.connect(("127.0.0.1", port))
    silent.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
    # Garbage, and a request far too long.
    answers = []
    for junk in (b"\x00\xff\xfe GARBAGE\r\n\r\n", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n",
                 b"POST /events HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", b"GET /../../etc/passwd HTTP/1.1\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(junk)
                answers.append(s.recv(200).split(b"\r\n")[0].decode("latin-1"))
            except OSError as e:
                answers.append("closed (%s)" % e.__class__.__name__)
    print("answers to garbage: %s" % answers)
    if any(a.startswith("HTTP/1.1 200") for a in answers):
        fail("served something it should refuse: %s" % answers)
    # A thousand connections opened and dropped.
    started = time.time()
    for i in range(1000):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            if i % 2:
                s.sendall(b"GET /ev")
    print("1000 connect/disconnect in %.2f s" % (time.time() - started))
    # The port is taken: another station or simulator is refused before it starts.
    import subprocess
    for program in filter(None, (args.station, args.sim)):
        extra = ["--live"] if program == args.sim else []
        r = subprocess.run([program, *extra, "--monitor", "127.0.0.1:%d" % port], capture_output=True, text=True,
                           timeout=20, stdin=subprocess.DEVNULL)
        print("%s on the same port: exit %d, %s" % (os.path.basename(program), r.returncode, r.stderr.strip()))
        if r.returncode != 2 or "in use" not in r.stderr or r.stdout:
            fail("a taken port was not refused cleanly by " + program)
    station.type("x")
    for t in threads:
        t.join()
    silent.close()
    print("events per client over %.0f s: min %d, max %d" % (seconds, min(counts), max(counts)))
    if min(counts) < 5 * seconds:
        fail("a client got fewer than 5 events a second: %s" % counts)
    status = station.finish()
    console = station.read()
    summary = station.stderr()
    print(summary.strip().splitlines()[-1] if summary.strip() else "(no summary)")
    if status != 0:
        fail("exit status %d" % status)
    if console != START_MENU + KEY_MENU + "Ferquency =   250[Hz]" + CRLF + KEY_MENU:
        fail("the console's bytes changed:\n%r" % console)
    m = re.search(r"underrun frames (\d+), lost capture frames (\d+)", summary)
    if not m or m.group(1) != "0" or m.group(2) != "0":
        fail("the room reports trouble under load:\n" + summary)
    print("load test: all checks held")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood_header(port, total, sent, index):
    """One header line of `total` bytes, sent until the server hangs up."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-A: " % port).encode())
            chunk = b"a" * (1 << 20)
            while sent[index] < total:
                s.sendall(chunk)
                sent[index] += len(chunk)
    except OSError:
        pass  # the server hung up: what was wanted


def slow_client(port, until, stats):
    """A header line a second, for ever: reconnects whenever it is dropped."""
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port).encode())
                stats["connections"] += 1
                n = 0
                while time.time() < until:
                    time.sleep(0.5)
                    s.sendall(b"X-Slow-%d: 1\r\n" % n)
                    n += 1
        except OSError:
            stats["dropped"] += 1


def timed_get(port, path="/", host=None):
    """(seconds, status line) of one request; status None if no answer came."""
    started = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                       (path, host or "127.0.0.1:%d" % port)).encode())
            line = s.recv(200).split(b"\r\n")[0].decode("latin-1")
            return time.time() - started, line or None
    except OSError:
        return time.time() - started, None


def exchange(port, raw, wait=3.0):
    """(seconds until the server closed, status codes, bytes after the last header) of `raw` sent in one write."""
    started = time.time()
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(raw)
        s.settimeout(0.1)
        while time.time() - started < wait:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    statuses = re.findall(rb"(?:^|\n)HTTP/1\.1 (\d{3}) ", got)
    return time.time() - started, [int(c) for c in statuses], len(got.rsplit(b"\r\n\r\n", 1)[-1])


# One request (or several in one write) per row, the last asking to close:
# the statuses they get, and whether a body may follow the last header.
# Each row is a way a server gets HTTP wrong.
REQUESTS = [
    ("three GETs in one write", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n" * 2 +
     "GET /app.js HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n", [200, 200, 200], True),
    ("a host name in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:{port}\r\nConnection: close\r\n\r\n",
     [200], True),
    ("two Hosts, this server first", "GET / HTTP/1.1\r\nHost: {host}\r\nHost: attacker.example\r\n"
     "Connection: close\r\n\r\n", [400], True),
    ("two Hosts, another site first", "GET / HTTP/1.1\r\nHost: attacker.example\r\nHost: {host}\r\n"
     "Connection: close\r\n\r\n", [400], True),
    ("HTTP/1.1 without Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", [400], True),
    ("HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", [421], True),
    ("127.0.0.1 without the port, which is not 80", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
     "Connection: close\r\n\r\n", [421], True),
    ("HEAD of the page", "HEAD / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n", [200], False),
    ("HEAD of the stream", "HEAD /events HTTP/1.1\r\nHost: {host}\r\n\r\n", [200], False),
    ("a GET and the stream's HEAD in one write", "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n"
     "HEAD /events HTTP/1.1\r\nHost: {host}\r\n\r\n", [200, 200], False),
    ("an empty body", "GET / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     [200], True),
    ("a body of 5 bytes", "GET / HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\n\r\nhello", [413], True),
    ("a chunked body", "GET / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n", [413], True),
    ("a chunked body yet to come", "GET / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n",
     [413], True),
]


def request_table(port):
    """Every row of REQUESTS: (figure, fault or None)."""
    figures, faults = [], []
    host = "127.0.0.1:%d" % port
    for name, text, expected, body in REQUESTS:
        seconds, statuses, after = exchange(port, text.replace("{host}", host).replace("{port}", str(port)).encode())
        figures.append("%s: %s, closed after %.2f s%s" % (name, statuses, seconds,
                                                          ", %d bytes of body" % after if after else ""))
        if statuses != expected or seconds > 1.0 or (after and not body):
            faults.append("%s: %s in %.2f s with %d bytes after the header, expected %s at once%s" %
                          (name, statuses, seconds, after, expected, "" if body else " and no body"))
    return figures, faults


def tcp_queues(port):
    """{(local port, remote port): (state, bytes queued to send, bytes received unread)} on the loopback."""
    queues = {}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = (int(a.split(":")[1], 16) for a in fields[1:3])
            if port in (local, remote):
                tx, rx = (int(q, 16) for q in fields[4].split(":"))
                queues[(local, remote)] = (fields[3], tx, rx)
    return queues


def silent_stream(port, limit):
    """A stream that is never read, default buffers: (seconds until the server closed it or None,
    most bytes the server had queued for it, bytes its own receive buffer took, the status line)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
        started = time.time()
        mine = s.getsockname()[1]
        most = taken = 0
        closed = None
        while closed is None and time.time() - started < limit:
            time.sleep(0.1)
            queues = tcp_queues(port)
            state, queued, _ = queues.get((port, mine), ("gone", 0, 0))
            taken = max(taken, queues.get((mine, port), ("", 0, 0))[2])
            most = max(most, queued)
            if state != "01":  # no longer ESTABLISHED: the server has closed it
                closed = time.time() - started
        # A look at what came, which leaves it unread.
        answer = s.recv(200, socket.MSG_PEEK).split(b"\r\n")[0].decode("latin-1")
        return closed, most, taken, answer


def attack_test(args):
    port, station = started_station(args)
    time.sleep(0.5)
    figures = []

    # 0. Requests a server must answer by the protocol's rules.
    table, faults = request_table(port)
    figures += table
    if faults:
        fail("requests answered wrongly:\n  " + "\n  ".join(faults))

    # A stream never read, beside the next three: closed soon, with little
    # queued for it. The client's own receive buffer fills first (that is
    # its system's, out of the server's reach).
    silent = {}
    silent_thread = threading.Thread(target=lambda: silent.update(zip(("seconds", "queued", "taken", "answer"),
                                                                      silent_stream(port, 60.0))))
    silent_thread.start()

    # 1. A header line of 200 MB, then four of 256 MB at once.
    before = rss_kb(station.pid)
    for count, size in ((1, 200 << 20), (4, 256 << 20)):
        sent = [0] * count
        threads = [threading.Thread(target=flood_header, args=(port, size, sent, i)) for i in range(count)]
        peak = before
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_kb(station.pid))
            time.sleep(0.01)
        peak = max(peak, rss_kb(station.pid))
        figures.append("%d x %d MB header line: the server took %s bytes, resident %d -> %d kB" %
                       (count, size >> 20, "/".join(str(n) for n in sent), before, peak))
        if peak - before > 4096:
            fail("a long header line grew the process by %d kB" % (peak - before))
        if max(sent) >= 16 << 20:
            fail("the server kept reading a header line past %d bytes" % max(sent))

    # 2. Ten thousand short headers.
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port).encode() +
                      b"".join(b"X-%d: v\r\n" % i for i in range(10000)) + b"\r\n")
        except OSError:
            pass
        try:
            status = s.recv(200).split(b"\r\n")[0].decode("latin-1")
        except OSError as e:
            status = "closed (%s)" % e.__class__.__name__
    figures.append("10000 headers: %s" % status)
    if status.startswith("HTTP/1.1 200"):
        fail("10000 headers were served")

    # 3. Another site's name for this address (DNS rebinding).
    for path in ("/", "/events"):
        _, status = timed_get(port, path, host="attacker.example:%d" % port)
        figures.append("Host attacker.example, %s: %s" % (path, status))
        if status is None or " 200 " in status + " ":
            fail("a foreign Host was served %s: %s" % (path, status))

    silent_thread.join()
    figures.append("a stream never read (%s): %s, %d kB queued at the server, %d kB in the client's receive buffer" %
                   (silent["answer"], "closed after %.1f s" % silent["seconds"] if silent["seconds"] else
                    "open after 60 s", silent["queued"] >> 10, silent["taken"] >> 10))
    if (not silent["answer"].startswith("HTTP/1.1 200") or silent["seconds"] is None or silent["seconds"] > 30.0 or
            silent["queued"] > 128 << 10):
        fail(figures[-1])

    # 4. Every stream taken and slow clients in every other place: / still answers.
    until = time.time() + 8.0
    counts = [0] * MAX_STREAMS
    streams = [threading.Thread(target=sse_client, args=(port, 8.0, counts, i)) for i in range(MAX_STREAMS)]
    stats = {"connections": 0, "dropped": 0}
    slow = [threading.Thread(target=slow_client, args=(port, until, stats)) for i in range(24)]
    for t in streams + slow:
        t.start()
    time.sleep(3.0)  # the slow ones have sent several lines each
    waits = []
    while time.time() < until - 1.0:
        seconds, status = timed_get(port)
        waits.append(seconds)
        if status is None or not status.startswith("HTTP/1.1 200"):
            fail("/ did not answer with every place taken: %s after %.2f s" % (status, seconds))
        time.sleep(0.2)
    for t in streams + slow:
        t.join()
    figures.append("%d streams and 24 slow clients (%d connections, %d dropped by the server): / answered %d "
                   "times, slowest in %.3f s" % (MAX_STREAMS, stats["connections"], stats["dropped"], len(waits),
                                                 max(waits)))
    if max(waits) > 1.0:
        fail("/ took %.2f s to answer" % max(waits))

    # 4b. Every stream taken by clients that never read: a new view still gets
    # in at once, in the place of one of them, not after their deadlines.
    time.sleep(0.5)  # the streams above have closed
    hogs = []
    for i in range(MAX_STREAMS):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode())
        hogs.append(s)
    time.sleep(0.5)
    viewer = [0]
    sse_client(port, 2.0, viewer, 0)
    for s in hogs:
        s.close()
    figures.append("%d streams never read, then a view: %d events in its first 2 s" % (MAX_STREAMS, viewer[0]))
    if viewer[0] < 10:
        fail(figures[-1])

    # 5. Enter while a slow client holds a connection: the exit does not wait for it.
    until = time.time() + 30.0
    holder = threading.Thread(target=slow_client, args=(port, until, stats), daemon=True)
    holder.start()
    time.sleep(1.5)
    started = time.time()
    status = station.finish()
    exit_seconds = time.time() - started
    figures.append("Enter with a slow client connected: exit %d in %.3f s" % (status, exit_seconds))
    summary = station.stderr()
    for f in figures:
        print(f)
    if status != 0:
        fail("exit status %d" % status)
    if exit_seconds > 1.0:
        fail("the exit took %.2f s" % exit_seconds)
    m = re.search(r"underrun frames (\d+), lost capture frames (\d+)", summary)
    if not m or m.group(1) != "0" or m.group(2) != "0":
        fail("buffers came late under the attack:\n" + summary)
    print("audio under the attack: underrun frames 0, lost capture frames 0")
    every_address(args)
    exit_race(args)
    print("attack test: all checks held")


def every_address(args):
    """Listening on every address: any of the machine's addresses is a Host, a name is not."""
    port = free_port()
    station = Station(args.sim, port, address="0.0.0.0")
    station.wait_listening()
    answers = {host: timed_get(port, host=host % port)[1] for host in ("127.0.0.2:%d", "attacker.example:%d")}
    station.finish()
    print("on 0.0.0.0: %s" % answers)
    if not (answers["127.0.0.2:%d"] or "").startswith("HTTP/1.1 200") or " 421 " not in answers["attacker.example:%d"]:
        fail("on every address the page must answer to an address and refuse a name: %s" % answers)


def exit_race(args):
    """The server stops before it has started listening: on a busy CPU, each run still ends."""
    cpu = sorted(os.sched_getaffinity(0))[-1]
    import subprocess
    busy = subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"])
    try:
        slowest = 0.0
        for _ in range(RACE_RUNS):
            port = free_port()
            started = time.time()
            pid, fd = pty.fork()
            if pid == 0:
                os.sched_setaffinity(0, {cpu})
                os.execv(args.sim, [args.sim, "--live", "--seconds", "0", "--quiet", "--monitor",
                                    "127.0.0.1:%d" % port])
            status = None
            while time.time() - started < 10.0:
                try:
                    os.read(fd, 65536) if select.select([fd], [], [], 0.05)[0] else None
                except OSError:
                    pass
                done, raw = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    status = os.waitstatus_to_exitcode(raw)
                    break
            os.close(fd)
            if status is None:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                fail("anc-sim --live --seconds 0 --monitor did not end within 10 s on a busy CPU")
            slowest = max(slowest, time.time() - started)
        print("%d runs of --live --seconds 0 --monitor on a busy CPU: every one ended, slowest in %.2f s" %
              (RACE_RUNS, slowest))
    finally:
        busy.kill()
        busy.wait()


def last_event(port, seconds):
    """The newest snapshot the event stream sent within `seconds`, as a dict."""
    import json
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port).encode())
        got = b""
        end = time.time() + seconds
        while time.time() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    events = [line[6:] for line in got.decode("latin-1").split("\n") if line.startswith("data: {")]
    if not events:
        fail("no snapshot in %.0f s" % seconds)
    return json.loads(events[-1])


def clipping_test(args):
    """A room whose tone alone reaches the microphone at twice full scale, and the same turned down as asked."""
    for extra, clips in ((["--primary", "8:2.5", "--secondary", "12:0.4"], True),
                         (["--primary", "8:2.5", "--secondary", "12:0.4", "--primary-gain-db", "-13"], False)):
        port = free_port()
        station = Station(args.sim, port, ["--keys", "0:x*4", *extra])
        station.wait_listening()
        s = last_event(port, 3.5)  # the tone arrives a second after the start
        station.finish()
        print("%s: clipped %s, nr %s, tone alone %s dBFS peak, turn down %s dB, %d buffers clipped" %
              (" ".join(extra), s["clipped"], s["nr"], s["tonePeak"], s["turnDown"], s["clippedBuffers"]))
        if s["f"] != 400 or s["tonePeak"] is None or abs(s["tonePeak"] - (6.02 if clips else -6.98)) > 0.05:
            fail("the tone alone at 400 Hz is not what the paths give: %s" % s)
        if clips:
            if not s["clipped"] or s["nr"] is not None or s["turnDown"] != 13 or s["clippedBuffers"] == 0:
                fail("a clipping microphone is shown with a reduction, or without the dB to turn down: %s" % s)
        elif s["clipped"] or s["turnDown"] != 0 or s["clippedBuffers"] != 0:
            fail("the room turned down still reads as clipping: %s" % s)
    print("clipping test: all checks held")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test", choices=["browser", "load", "attack", "clipping"])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--station", help="anc-station, to check that it too refuses a taken port")
    parser.add_argument("--out", default=".")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    args = parser.parse_args()
    {"browser": browser_test, "load": load_test, "attack": attack_test, "clipping": clipping_test}[args.test](args)


if __name__ == "__main__":
    main()
