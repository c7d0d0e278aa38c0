#!/usr/bin/env python3
"""The live view of anc-sim --live --monitor, as people meet it.

  live_view_test.py browser --sim PATH --out DIR   a real browser (headless Chromium through Selenium)
  live_view_test.py load --sim PATH                 fifty clients, a silent one, garbage, 1000 reconnects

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from console_texts import CRLF, KEY_MENU, START_MENU  # noqa: E402


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Station:
    """anc-sim --live on a pseudo-terminal; standard error to a file."""

    def __init__(self, sim, port, extra=()):
        self.err = tempfile.NamedTemporaryFile(prefix="anc-live-", suffix=".err", delete=False)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.dup2(self.err.fileno(), 2)
            os.execv(sim, [sim, "--live", "--preset", "duct", "--monitor", "127.0.0.1:%d" % port, *extra])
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
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    port = free_port()
    station = Station(args.sim, port, ["--keys", "0:n*12"])
    station.wait_listening()
    if not station.wait_for(START_MENU, 10):
        fail("no start menu:\n" + station.read())

    options = Options()
    options.binary_location = args.chromium
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1000,1150",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="anc-chromium-")):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    browser = webdriver.Chrome(service=Service(args.chromedriver), options=options)
    try:
        browser.get(station.url)
        text = lambda id_: browser.find_element("id", id_).text

        def until(condition, timeout, what):
            end = time.time() + timeout
            while time.time() < end:
                value = condition()
                if value:
                    return value
                time.sleep(0.02)
            fail(what)

        until(lambda: text("buffers").isdigit(), 10, "the page never showed a buffer count")
        # Updated at least ten times a second: sample the buffer count.
        seen = set()
        end = time.time() + 1.0
        while time.time() < end:
            seen.add(text("buffers"))
            time.sleep(0.01)
        print("distinct buffer counts shown in one second: %d" % len(seen))
        if len(seen) < 10:
            fail("the page changed only %d times in a second" % len(seen))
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
            s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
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


def load_test(args):
    port = free_port()
    station = Station(args.sim, port)
    station.wait_listening()
    if not station.wait_for(START_MENU, 10):
        fail("no start menu")
    seconds = 8.0
    counts = [0] * 50
    threads = [threading.Thread(target=sse_client, args=(port, seconds, counts, i)) for i in range(50)]
    for t in threads:
        t.start()
    # One that asks and never reads, with a tiny receive buffer.
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    silent.connect(("127.0.0.1", port))
    silent.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test", choices=["browser", "load"])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--station", help="anc-station, to check that it too refuses a taken port")
    parser.add_argument("--out", default=".")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    args = parser.parse_args()
    (browser_test if args.test == "browser" else load_test)(args)


if __name__ == "__main__":
    main()
