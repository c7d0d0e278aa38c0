#!/usr/bin/env python3
"""anc-station.exe under Wine, as a Windows user meets it, through the
private sound server (run inside tests/pulse/pulse-session.sh):

  station_under_wine_test.py --wine-run WINE_RUN_SH --prefix PREFIX --station EXE --send-keys EXE TEST

TEST: console (the bytes, CR LF, the silent second, the tone, Enter gives 0),
cancel (the operator's keys cancel the tone by 40 dB within 150 s), ctrlc.
The program runs on a pseudo-terminal (its console) with standard output
redirected to a file; keys are written into its console by send-keys.exe,
since Wine's console does not read the terminal while the program polls."""
import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from console_texts import CRLF, KEY_MENU, START_MENU  # noqa: E402


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


class Monitor:
    """The sink's monitor, as the station's microphone hears it."""

    def __init__(self):
        self.path = tempfile.mktemp(prefix="anc-wine-", suffix=".raw")
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen(["parec", "--latency-msec=20", "--rate=8000", "--channels=1", "--format=s16le",
                                      "--raw", "-d", "anc.monitor"], stdout=self.file)
        self.started = time.time()
        while len(self.samples()) < 800 and time.time() - self.started < 10:
            time.sleep(0.05)

    def samples(self):
        with open(self.path, "rb") as f:
            data = f.read()
        return struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Station:
    def __init__(self, args):
        self.args = args
        self.out = tempfile.mktemp(prefix="anc-wine-", suffix=".out")
        # A name of its own, so that the keys reach this station and no other
        # one running (or just ending) in the same Wine prefix.
        self.name = "anc-station-%d.exe" % os.getpid()
        self.exe = os.path.join(tempfile.mkdtemp(prefix="anc-wine-"), self.name)
        shutil.copy(args.station, self.exe)
        command = "%s %s %s > %s" % (args.wine_run, args.prefix, self.exe, self.out)
        self.proc = subprocess.Popen(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def wait_for(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def keys(self, *keys):
        r = subprocess.run([self.args.wine_run, self.args.prefix, self.args.send_keys, "--to", self.name, *keys],
                           capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            fail("send-keys %s: %s" % (keys, r.stderr))

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("anc-station.exe did not end")

    def pids(self):
        r = subprocess.run(["pgrep", "-f", re.escape(self.name) + "$"], capture_output=True, text=True)
        return r.stdout.split()

    def left_running(self):
        # Wine takes a moment to take a process down after its exit status is known.
        end = time.time() + 10
        while self.pids() and time.time() < end:
            time.sleep(0.2)
        return self.pids()


def rms(s, start, count):
    part = s[start:start + count]
    return math.sqrt(sum(v * v for v in part) / max(1, len(part))) / 32768.0


def onset(s, start):
    for i in range(start, len(s)):
        if abs(s[i]) > 1000:
            return i
    return len(s)


def console_test(args):
    monitor = Monitor()
    launch = len(monitor.samples())
    station = Station(args)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu: %r" % station.output())
    station.keys(" ")  # anti-noise off before the tone is heard: the monitor carries the left channel alone
    if not station.wait_for("ANC off" + CRLF, 20):
        fail("space gave no message: %r" % station.output())
    time.sleep(3)
    station.keys("x")
    if not station.wait_for("Ferquency =   250[Hz]" + CRLF, 20):
        fail("x gave no message")
    station.keys("enter")
    status = station.wait(30)
    monitor.stop()
    print("exit status %d" % status)
    if status != 0:
        fail("exit status %d" % status)
    expected = START_MENU + KEY_MENU + "ANC off" + CRLF + KEY_MENU + "Ferquency =   250[Hz]" + CRLF + KEY_MENU
    got = station.output()
    if got != expected:
        fail("console bytes differ from the station's on Linux:\n%r\n%r" % (got, expected))
    print("console bytes: %d, exactly as on Linux (CR LF, no CR CR LF)" % len(got))
    s = monitor.samples()
    start = onset(s, launch)
    if start >= len(s):
        fail("no tone heard")
    # The primed second of silence comes first; Wine's own start-up adds to it.
    first = onset(s, launch)
    peak = max(abs(v) for v in s[start + 800:start + 7200])
    crossings = sum(1 for i in range(start + 801, start + 7200) if (s[i - 1] < 0) != (s[i] < 0))
    print("tone: peak %d (13107 expected: 0.8 of full scale, halved by the monitor), %d zero crossings in 0.8 s" %
          (peak, crossings))
    if abs(peak - 13107) > 3 or abs(crossings - 320) > 2:
        fail("not the 200 Hz tone at 0.8 on the left")
    # Silence: no sample above the noise before the onset since launch.
    quiet = max((abs(v) for v in s[launch:first]), default=0)
    print("before the tone: %.2f s of sound at most %d" % ((first - launch) / 8000.0, quiet))
    if (first - launch) / 8000.0 < 0.95:
        fail("less than the primed second of silence")
    if station.left_running():
        fail("left running: %s" % station.left_running())
    print("console test: all checks held")


def keys_between(a, b):
    """The keys that move the station from try a to try b, each (Hz, reverse)."""
    keys = ("x" if b[0] > a[0] else "z") * (abs(b[0] - a[0]) // 50)
    return keys + ("r" if a[1] != b[1] else "")


# The loop's delay, and with it the phase of the anti-noise path at each
# frequency, moves between starts (Wine's latency more than the server's),
# so the operator tries both directions at 200 Hz and up: a try that falls
# by 1.6 dB a second or more (within about 35 degrees of the best phase) is
# kept at once, any other is left after 5 s; if none falls fast, back to the
# one that fell fastest, and stay.
TRIES = [(hz, reverse) for hz in (200, 250, 300, 350, 400) for reverse in (False, True)]
FAST = -1.6  # dB a second


def cancel_test(args):
    monitor = Monitor()
    launch = len(monitor.samples())
    station = Station(args)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    station.keys("n" * 16)
    index, steepest, steepest_slope, settled = 0, 0, 0.0, False
    try_start, level_at_two, best, reference, tries = None, 0.0, 0.0, 0.0, 1
    log = []
    started = time.time()
    reached = False
    while not reached and time.time() - started < 150:
        time.sleep(1)
        s = monitor.samples()
        start = onset(s, launch)
        if start + 8000 > len(s):
            continue
        reference = rms(s, start + 800, 6400)
        db = 20 * math.log10(max(rms(s, len(s) - 8000, 8000), 1e-9) / reference)
        t = time.time() - started
        best = min(best, db)
        reached = db <= -40
        log.append("  %5.1f s: %6.1f dB" % (t, db))
        if try_start is None:
            try_start = t
        # A try is heard after the ring's second; its first second of level
        # still holds the try before.
        if t - try_start < 2.5:
            level_at_two = db
        if reached or settled or t - try_start < 5:
            continue
        slope = (db - level_at_two) / (t - try_start - 2)
        if slope <= FAST:
            settled = True
            continue
        if slope < steepest_slope:
            steepest, steepest_slope = index, slope
        last = index + 1 >= len(TRIES)
        following = steepest if last else index + 1
        settled = last
        keys = keys_between(TRIES[index], TRIES[following])
        log.append("  %.1f dB/s; to %d Hz %s: keys %s" % (slope, TRIES[following][0],
                                                       "reverse" if TRIES[following][1] else "normal", keys or "(none)"))
        if keys:
            station.keys(keys)
        index, try_start, tries = following, t, tries + 1
    station.keys("enter")
    status = station.wait(30)
    monitor.stop()
    print("\n".join(log))
    if not reached:
        fail("best reduction %.1f dB against %.3f" % (best, reference))
    if status != 0:
        fail("exit status %d" % status)
    print("cancel test: -40 dB reached after %.0f s and %d tries" % (time.time() - started, tries))


def ctrlc_test(args):
    station = Station(args)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    # Ctrl+C as the terminal sends it: SIGINT, which Wine hands to the
    # console program as CTRL_C_EVENT; the system's default handling ends it.
    import signal
    pids = station.pids()
    if not pids:
        fail("no anc-station.exe process")
    typed = time.time()
    for pid in pids:
        os.kill(int(pid), signal.SIGINT)
    status = station.wait(30)
    print("after Ctrl+C: ended in %.1f s, exit status %d, output %d bytes" % (time.time() - typed, status,
                                                                            len(station.output())))
    if station.output() != START_MENU:
        fail("printed after Ctrl+C: %r" % station.output())
    time.sleep(1)
    if station.left_running():
        fail("left running: %s" % station.left_running())
    print("ctrl+c test: all checks held")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test", choices=["console", "cancel", "ctrlc"])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--station", required=True)
    parser.add_argument("--send-keys", required=True)
    args = parser.parse_args()
    if "ANC_PULSE_SERVER_PID" not in os.environ:
        fail("run inside tests/pulse/pulse-session.sh")
    {"console": console_test, "cancel": cancel_test, "ctrlc": ctrlc_test}[args.test](args)


if __name__ == "__main__":
    main()
