#!/usr/bin/env python3
"""anc-station.exe under Wine, as a Windows user meets it, through the
private sound server (run inside tests/pulse/pulse-session.sh):

  station_under_wine_test.py --wine-run WINE_RUN_SH --prefix PREFIX --station EXE --send-keys EXE TEST

TEST: console (the bytes, CR LF, the silent second, the tone, Enter gives 0),
cancel (the operator's keys cancel the tone by 40 dB within 150 s), ctrlc,
autopilot (ten starts tuned by the station's own keys);
nodevice runs outside the sound server, with no device at all.
The program runs on a pseudo-terminal (its console) with standard output
redirected to a file; keys are written into its console by send-keys.exe,
since Wine's console does not read the terminal while the program polls."""
import argparse
import math
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import headless_chromium, until as wait_until  # noqa: E402
from console_texts import CRLF, KEY_MENU, START_MENU  # noqa: E402


running = []  # the stations started, taken down when a check fails


def fail(message):
    print("FAILED: " + message, flush=True)
    for station in running:
        station.kill()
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


class KeySender:
    """send-keys.exe --lines, started once for the test before its first
    station: a key is then a line on a pipe, where a Wine process started to
    type it would take a small machine's cores from the station beside it."""

    def __init__(self, args, name):
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([args.wine_run, args.prefix, args.send_keys, "--to", name, "--lines"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, bufsize=0)
        if self.send(()) is None:
            fail("send-keys.exe did not start: " + self.error_output())

    def send(self, keys):
        """True when typed, False when not, None when the helper did not answer."""
        try:
            self.proc.stdin.write(("\t".join(keys) + "\n").encode("latin-1"))
        except OSError:
            return None
        end = time.time() + 60
        answer = b""
        while not answer.endswith(b"\n"):
            if not select.select([self.proc.stdout], [], [], max(0.0, end - time.time()))[0]:
                return None
            byte = self.proc.stdout.read(1)
            if not byte:
                return None
            answer += byte
        return answer.strip() == b"ok"

    def error_output(self):
        self.errors.seek(0)
        return self.errors.read().decode("latin-1")


key_sender = None


class Station:
    def __init__(self, args, options=(), errors=None):
        global key_sender
        self.args = args
        self.out = tempfile.mktemp(prefix="anc-wine-", suffix=".out")
        self.errors = errors
        # A name of its own, so that the keys reach this station and no other
        # one running (or just ending) in the same Wine prefix.
        self.name = "anc-station-%d.exe" % os.getpid()
        if key_sender is None:
            key_sender = KeySender(args, self.name)
        self.exe = os.path.join(tempfile.mkdtemp(prefix="anc-wine-"), self.name)
        shutil.copy(args.station, self.exe)
        command = "%s %s %s %s > %s" % (args.wine_run, args.prefix, self.exe, " ".join(options), self.out)
        if errors is not None:
            command += " 2> " + errors  # standard error apart from the console
        self.proc = subprocess.Popen(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running.append(self)

    def kill(self):
        # A station left polling would take a core from every test after it.
        if self.proc.poll() is None:
            self.proc.kill()
        for pid in self.pids():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass

    def output(self):
        try:
            with open(self.out, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def error_output(self):
        try:
            with open(self.errors, "rb") as f:
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except (OSError, TypeError):
            return ""

    def wait_for(self, text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def keys(self, *keys):
        # Attaching to another process's console now and then fails under
        # Wine at the first go: the keys are sent again, never twice.
        global key_sender
        for attempt in range(3):
            typed = key_sender.send(keys)
            if typed:
                return
            if typed is None:  # the helper went: a new one
                print("send-keys.exe ended (%s); starting it again" % key_sender.error_output().strip())
                key_sender = KeySender(self.args, self.name)
            else:
                time.sleep(0.5)
        fail("send-keys %s: %s" % (keys, key_sender.error_output()))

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


def recorded_delay(folder):
    """From a recording in progress: the loopback's delay, the first sample heard less the first frame played
    (None: not yet). The capture is the mean of the two played channels, to the sample."""
    capture = wav_samples(os.path.join(folder, "capture.wav"))
    playback = wav_samples(os.path.join(folder, "playback.wav"))
    heard = next((i for i, v in enumerate(capture) if v != 0), None)
    played = next((i // 2 for i in range(0, len(playback) - 1, 2) if playback[i] or playback[i + 1]), None)
    return None if heard is None or played is None else heard - played


def operator_keys(delay):
    """An operator who knows the loop's delay: of the tones from 200 to 650 Hz, the one whose phase lies nearest to
    0 or 180 degrees, the direction for it, and a small step (16 x n)."""
    def residual(hz):
        phase = (-360.0 * hz * delay / 8000.0) % 360.0
        return min(phase, 360.0 - phase, abs(phase - 180.0)), 90.0 < phase < 270.0
    hz = min(range(200, 651, 50), key=lambda f: residual(f)[0])
    off, reverse = residual(hz)
    return hz, off, reverse, "n" * 16 + ("r" if reverse else "") + "x" * ((hz - 200) // 50)


def cancel_test(args):
    """An operator's keys cancel the tone by 40 dB within 150 s: the operator reads this start's loop delay from the
    station's recording (Wine gives a new one at most starts) and presses the keys for it; a start whose loop Wine
    moves before the tone is down is started again, up to five starts."""
    monitor = Monitor()
    work = tempfile.mkdtemp(prefix="anc-wine-")
    for attempt in range(1, 6):
        folder = os.path.join(work, "run-%d" % attempt)
        launch = len(monitor.samples())
        station = Station(args, ["--record", folder])
        if not station.wait_for(START_MENU, 60):
            fail("no start menu")
        started = time.time()
        delay = None
        while delay is None and time.time() - started < 20:
            time.sleep(0.5)
            delay = recorded_delay(folder)
        if delay is None:
            fail("the station's recording shows no loop")
        hz, off, reverse, keys = operator_keys(delay)
        station.keys(keys)
        typed = time.time()
        print("start %d: loop delay %d frames; at %d Hz the phase lies %.0f degrees from %s: keys %s" %
              (attempt, delay, hz, off, "180 (reverse)" if reverse else "0 (normal)", keys))
        best, reached, moves, log = 0.0, None, [], []
        while reached is None and not moves and time.time() - typed < 150:
            time.sleep(1)
            # Moves since the keys were pressed, in the last few seconds' windows.
            moves = loop_moves(folder, delay, int((max(typed, time.time() - 4) - started) * 8000))
            s = monitor.samples()
            start = onset(s, launch)
            if start + 8000 > len(s):
                continue
            reference = rms(s, start + 40, 800)
            db = 20 * math.log10(max(rms(s, len(s) - 16000, 16000), 1e-9) / reference)
            best = min(best, db)
            log.append("%.0f s: %.1f dB" % (time.time() - typed, db))
            if db <= -40:
                reached = time.time() - typed
        station.keys("enter")
        status = station.wait(30)
        print("  " + ", ".join(log))
        if reached is not None:
            monitor.stop()
            shutil.rmtree(work, ignore_errors=True)
            if status != 0:
                fail("exit status %d" % status)
            print("cancel test: -40 dB reached %.0f s after the keys, at start %d" % (reached, attempt))
            return
        if not moves:
            fail("best reduction %.1f dB in 150 s, the loop where it was" % -best)
        print("start %d: Wine moved the loop: %s; starting again" %
              (attempt, ", ".join("to %d frames at %.1f s" % (d, t) for t, d in moves)))
    fail("five starts, and Wine moved the loop in each before the tone was down")


def ctrlc_test(args):
    station = Station(args)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    # Ctrl+C as the terminal sends it: SIGINT, which Wine hands to the
    # console program as CTRL_C_EVENT; the system's default handling ends it.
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


def record_test(args):
    """anc-station.exe --record through the sound server, replayed by both systems' anc-sim."""
    folder = os.path.join(tempfile.mkdtemp(prefix="anc-wine-"), "recording")
    station = Station(args, ["--record", folder])
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    # An operator's half minute: a small step, both directions, another
    # frequency, the anti-noise off and on, the weights fixed.
    for keys, wait in (("n" * 16, 6), ("r", 4), ("x", 4), (" ", 2), (" ", 3), ("j", 3), ("enter", 0)):
        station.keys(keys)
        time.sleep(wait)
    status = station.wait(30)
    print("exit status %d" % status)
    if status != 0:
        fail("exit status %d: %r" % (status, station.output()[-500:]))
    with open(os.path.join(folder, "summary.txt")) as f:
        summary = f.read()
    print(summary)
    if "gaps: 0" not in summary:
        fail("the recording has gaps")
    replayers = [("Windows", [args.wine_run, args.prefix, os.path.join(os.path.dirname(args.station), "anc-sim.exe")])]
    linux = os.path.join(args.linux_bin or "", "anc-sim")
    if os.path.exists(linux):
        replayers.insert(0, ("Linux", [linux]))
    else:
        print("no Linux build at %s: the Linux replay is left out" % linux)
    for name, command in replayers:
        r = subprocess.run(command + ["replay", folder, "--quiet"], capture_output=True, text=True, timeout=300)
        found = re.search(r"identical: (\d+) buffers", r.stderr)
        print("replayed by %s's anc-sim: status %d, %s" % (name, r.returncode, found.group(0) if found else r.stderr))
        if r.returncode != 0 or not found or int(found.group(1)) < 800:
            fail("the recording does not replay identically on %s" % name)
    shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
    print("record test: all checks held")


ROW = re.compile(r"^\s*(\d+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(normal|reverse \(r\)|varies between starts)\s+(\S+)"
                 r"(?:\s+(\d+)\s+([\d.]+)\s+(\S+)\s+(never|[\d.]+ s))?")


def measured(report):
    """anc-measure's table: {Hz: (gain dB, phase deg, direction, margin, n, NR dB)}, and the starts' delays
    (secondary, and primary)."""
    rows, delays, primary = {}, [], []
    for line in report.splitlines():
        start = re.match(r"^\s*(\d+)\s+(\d+) frames\s+(\d+) frames", line)
        if start:
            delays.append(int(start.group(3)))
            primary.append(int(start.group(2)))
            continue
        m = ROW.match(line)
        if m:
            nr = m.group(8)
            rows[int(m.group(1))] = (float(m.group(2)), float(m.group(3)), m.group(4).split()[0],
                                     float(m.group(5)) if m.group(5) != "-" else -1.0,
                                     int(m.group(6)) if m.group(6) else -1,
                                     150.0 if nr == ">=150" else float(nr) if nr else -1.0)
    return rows, delays, primary


def wav_samples(path):
    """The samples of a WAV file the station is still writing (its header not final yet)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    at = data.find(b"data", 12, 512)
    if at < 0:
        return []
    body = data[at + 8:]
    return struct.unpack("<%dh" % (len(body) // 2), body[:len(body) // 2 * 2])


def measure_test(args):
    """anc-measure.exe through Windows's wave audio on the loopback, against Linux's anc-measure on the same
    server; then ten starts of anc-station.exe --measured, each with the keys it finds for itself."""
    monitor = Monitor()  # the server as the station will find it: its monitor recorded
    work = tempfile.mkdtemp(prefix="anc-wine-")
    # One start in a process of its own, as the station's is: under Wine the
    # first start of a process takes other delays (7960 frames most often)
    # than the starts after it in the same process (7920 to 8045).
    # The loopback is about a second: a sequence of 2.05 s holds it.
    options = ["--repeat", "1", "--longest-loop", "2", "--sweep-seconds", "20"]
    measure_exe = os.path.join(os.path.dirname(args.station), "anc-measure.exe")

    # The loopback is one tap of -6.02 dB on both paths, at the same delay
    # (both leave in one stereo stream). Wine now and then moves its loop
    # by a frame or more while a start runs, which a measurement of it mixes
    # into a comb, or into two paths of different delays; an operator who
    # sees that measures again.
    def measure():
        for attempt in range(1, 4):
            started = time.time()
            r = subprocess.run([args.wine_run, args.prefix, measure_exe, *options, "--out",
                                os.path.join(work, "windows")], capture_output=True, text=True, timeout=300)
            print("anc-measure.exe: status %d in %.0f s" % (r.returncode, time.time() - started))
            print(r.stdout)
            if r.returncode != 0:
                fail("anc-measure.exe: status %d: %s" % (r.returncode, r.stderr))
            rows, delays, primary = measured(r.stdout.replace("\r\n", "\n"))
            if len(rows) != 79 or not delays:
                fail("anc-measure.exe's table has %d rows and %d starts" % (len(rows), len(delays)))
            off = {f: row[0] for f, row in rows.items() if abs(row[0] + 6.02) > 0.5}
            if not off and primary == delays:
                print("Windows: loop delays %s; every gain within 0.5 dB of -6.02 dB" % delays)
                return rows, delays
            print("measurement %d disturbed (Wine moved the loop while it ran): primary delay %s, secondary %s, "
                  "gains off -6.02 dB at %d frequencies; measuring again" % (attempt, primary, delays, len(off)))
        fail("three measurements, each disturbed: the loopback is -6.02 dB at every frequency, with one delay")

    rows, delays = measure()
    linux = os.path.join(args.linux_bin or "", "anc-measure")
    if os.path.exists(linux):
        l = subprocess.run([linux, "--repeat", "1", "--longest-loop", "2", "--no-sweep", "--out",
                            os.path.join(work, "linux")],
                           capture_output=True,
                           text=True, timeout=300)
        if l.returncode != 0:
            fail("Linux's anc-measure: status %d: %s" % (l.returncode, l.stderr))
        lrows, ldelays, _ = measured(l.stdout)
        worst_gain = max(abs(rows[f][0] - lrows[f][0]) for f in rows)
        # The same paths through another sound system's buffering: the phase
        # differs by the difference of the loop delays, and by nothing else.
        shift = sorted(delays)[len(delays) // 2] - sorted(ldelays)[len(ldelays) // 2]
        worst_phase = 0.0
        for f in range(50, 1001, 50):
            expected = -360.0 * f * shift / 8000.0
            d = (rows[f][1] - lrows[f][1] - expected + 180.0) % 360.0 - 180.0
            worst_phase = max(worst_phase, abs(d))
        print("Linux on the same server: loop delays %s; gains differ by %.2f dB at most; the phase at 50..1000 Hz "
              "differs by the %d frames between the loops' delays, within %.1f degrees" %
              (ldelays, worst_gain, shift, worst_phase))
        if worst_gain > 0.5 or worst_phase > 15.0:
            fail("Windows and Linux measure different paths")
    else:
        print("no Linux build at %s: the comparison with Linux is left out" % linux)

    # Ten starts of the station as a user starts it, each with the keys it
    # finds for itself from the measurement: the devices' offset takes a new
    # value at every start under Wine (7920 to 8045 frames seen), so keys
    # measured at one start can be wrong at the next. Keys hold while the
    # loop stays where the start put it; Wine now and then moves it by a few
    # frames while the station runs (3 frames turn the phase at 200 Hz by 27
    # degrees, enough to make the step found for it overshoot): a start
    # whose loop moved after its keys were found, or whose onset Wine broke
    # (the station then says the measured loop explains none of it), is
    # started again, as an operator would, and only then.
    results = []
    for start in range(1, 11):
        for attempt in range(1, 6):
            result = station_start(args, monitor, work, delays, start, attempt)
            if result is not None:
                results.append(result)
                break
        else:
            fail("start %d: five times, and Wine moved the loop after the keys were found, or broke its onset, in each" %
                 start)
    spread = [r["delay"] for r in results]
    print("ten starts with the keys each found for itself: loop delays %s (%d..%d frames, spread %d; measured %d); "
          "reductions %s dB, the first held, %s s after the keys" %
          (spread, min(spread), max(spread), max(spread) - min(spread), delays[0],
           ", ".join("%.1f" % r["best"] for r in results), ", ".join("%.0f" % r["after"] for r in results)))
    monitor.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("measure test: all checks held")


def loop_moves(folder, delay, after):
    """Where the loopback's delay moved in a finished recording, from station frame `after` on: the capture is the
    mean of the two played channels, `delay` frames later, to the sample; [(seconds, new delay)]."""
    capture = wav_samples(os.path.join(folder, "capture.wav"))
    playback = wav_samples(os.path.join(folder, "playback.wav"))
    left, right = playback[0::2], playback[1::2]

    def error(at, d):
        return sum((capture[m] - ((left[m - d] + right[m - d]) / 2.0 if m >= d else 0.0)) ** 2
                   for m in range(at, at + 200))

    def nearest(at, d):
        # Of delays a tone's whole periods apart, which fit alike, the one nearest d.
        errors = {e: error(at, e) for e in range(d - 200, d + 201)}
        least = min(errors.values())
        return min((e for e, v in errors.items() if v <= least * 1.000001 + 1e-9), key=lambda e: abs(e - d))

    def tone_at(at, d):
        return sum((left[m - d] / 2.0) ** 2 for m in range(at, at + 200) if m >= d) + 1.0

    # From where the loop was just after the tone's onset: a station that
    # found its delay a frame or two off has not seen the loop move.
    moves, current = [], delay
    if len(capture) > delay + 1000 and error(delay + 800, delay) > 1e-5 * tone_at(delay + 800, delay):
        current = nearest(delay + 800, delay)
    for at in range(max(after, delay + 800), min(len(capture), len(left) + delay) - 200, 4000):
        # Against the tone alone, not what was heard: a cancelled tone leaves
        # little beside the server's rounding. A frame's move leaves about
        # -16 dB of the tone at 200 Hz; -50 dB is none.
        if error(at, current) <= 1e-5 * tone_at(at, current):
            continue  # as before (a tone's whole periods away cannot be told apart, and do not matter)
        # Wine has been seen to move it by 110 frames on a loaded machine.
        best = nearest(at, current)
        moves.append((at / 8000.0, best))
        current = best
    return moves


def station_start(args, monitor, work, delays, start, attempt):
    """One start of anc-station.exe --measured: the keys it says on standard error pressed, 40 dB (or the loop's
    floor less 6 dB) within 20 s of them. None when Wine moved the loop after the keys were found, or broke the
    tone's onset so that the station found none."""
    folder = os.path.join(work, "run-%d-%d" % (start, attempt))
    errors = os.path.join(work, "stderr-%d-%d.txt" % (start, attempt))
    launch = len(monitor.samples())
    station = Station(args, ["--measured", os.path.join(work, "windows"), "--record", folder], errors)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    started = time.time()
    key_line = re.compile(r"^anc-station: (?:at \d+ Hz [^;]*; )?keys for this start at (\d+) Hz: "
                          r"(\S+) \(([^)]*)\), predicted (\S+) dB", re.M)
    while time.time() - started < 60 and not key_line.search(station.error_output()) and \
            "no keys for this start" not in station.error_output():
        time.sleep(0.2)
    said = station.error_output()
    delay = re.search(r"^anc-station: this start's loop delay: (\d+) frames \(secondary\), ([-+]\d+) frames", said, re.M)
    explained = re.search(r"explains the tone's onset to (-?[\d.]+) dB", said)
    keys_said = key_line.search(said)
    if not keys_said and "does not explain at any delay" in said:
        # Wine lost or inserted sound during the tone's onset (a starved
        # server): the station rightly finds no keys, and an operator starts again.
        station.keys("enter")
        station.wait(30)
        print("start %d (attempt %d): the onset was not the measured loop's, as the station says; starting again:\n%s" %
              (start, attempt, said.strip()))
        return None
    if not delay or not explained or not keys_said:
        station.keys("enter")
        station.wait(30)
        fail("start %d: the station gave no keys in 60 s:\n%s" % (start, station.error_output()))
    found_after = time.time() - started
    hz, script, setting, nr = keys_said.groups()
    keys = "".join(key * int(count or 1) for key, count in re.findall(r"0:([a-z])(?:\*(\d+))?", script))
    if keys:
        station.keys(keys)
    typed = time.time()
    # The loop's floor: no canceller takes away more of the tone than the
    # loop's linear response explains of what the microphone heard (a loop
    # that loses audio, or a noisy one, explains less). The reduction is held
    # against 40 dB or 6 dB short of that floor, whichever is shallower, over
    # the last two seconds.
    floor = -float(explained.group(1))
    want = min(40.0, floor - 6.0)
    best, reached, log, moves = 0.0, None, [], []
    while time.time() - typed < 20 and reached is None and not moves:
        time.sleep(1)
        # The keys were found from the first seconds: a move since is seen in
        # the recording as it is written, and ends this start.
        moves = loop_moves(folder, int(delay.group(1)), 3 * 8000)
        s = monitor.samples()
        first = onset(s, launch)
        if first + 8000 > len(s):
            continue
        reference = rms(s, first + 40, 800)  # the tone alone, before any anti-noise arrives
        db = 20 * math.log10(max(rms(s, len(s) - 16000, 16000), 1e-9) / reference)
        log.append("%.0f s: %.1f dB" % (time.time() - typed, db))
        best = min(best, db)
        if db <= -want:
            reached = time.time() - typed
    station.keys("enter")
    status = station.wait(30)
    console = station.output()
    print("start %d (attempt %d): %s; keys %s said %.1f s after the start menu; after them: %s" %
          (start, attempt, " ".join(delay.group(0).split()[1:]), script, found_after, ", ".join(log)))
    if status not in (0, 1):
        fail("exit status %d" % status)
    if "anc-station" in console:
        fail("the keys reached the console: %r" % console[-400:])
    if "\n".join(line for line in station.error_output().splitlines() if line.startswith("anc-station: ")).count(
            "keys for this start at") != 2:
        fail("the keys were not said twice (when found, and when the run ended):\n" + station.error_output())
    if reached is not None:
        print("start %d: loop delay %s frames (%s against the measured %d), keys %s at %s Hz (%s), predicted %s dB, "
              "floor %.1f dB: %.1f dB %.0f s after the keys" %
              (start, delay.group(1), delay.group(2), delays[0], script, hz, setting, nr, floor, -best, reached))
        return {"delay": int(delay.group(1)), "best": -best, "after": reached}
    if moves:
        print("start %d: Wine moved the loop after its keys were found: %s; starting again" %
              (start, ", ".join("to %d frames at %.1f s" % (d, t) for t, d in moves)))
        return None
    kept = os.path.join(args.out, "wine-measure-failed")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(folder, kept)
    print("the run's recording is kept in %s; the console's end:\n%s" % (kept, console[-800:].replace(CRLF, "\n")))
    fail("start %d: the keys it found brought the tone down by %.1f dB at best in 20 s, the loop where it was" %
         (start, -best))


def loop_floor(folder, delay, after):
    """How deep any canceller can take the tone in a finished recording: the tone alone against what the loop's
    linear response (the mean of the two played channels, delayed) leaves unexplained in the capture, in dB; the
    median over half-second windows from station frame `after` on, the delay followed where Wine moves it."""
    capture = wav_samples(os.path.join(folder, "capture.wav"))
    playback = wav_samples(os.path.join(folder, "playback.wav"))
    left, right = playback[0::2], playback[1::2]

    def error(at, d):
        return sum((capture[m] - (left[m - d] + right[m - d]) / 2.0) ** 2 for m in range(at, at + 400))
    ratios, current = [], delay
    for at in range(max(after, delay + 800), min(len(capture), len(left) + delay) - 400, 4000):
        current = min(range(current - 3, current + 4), key=lambda d: error(at, d))
        tone = sum((left[m - current] / 2.0) ** 2 for m in range(at, at + 400))
        ratios.append(10 * math.log10(tone / max(error(at, current), 1e-3)))
    ratios.sort()
    return ratios[len(ratios) // 2] if ratios else None


def autopilot_test(args):
    """Ten starts of anc-station.exe --autopilot, no key from the test but the closing Enter: each reaches 40 dB
    within 40 s of its start, or comes within 3 dB of the floor the loop itself sets at that start. A start
    whose loop Wine moves while the tone is not yet down is said as such and started again (five such at
    most): the loop it was tuned for is gone. The first start's recording replays identically, its keys
    recorded as keys."""
    monitor = Monitor()
    work = tempfile.mkdtemp(prefix="anc-wine-")
    results, moved_starts, start = [], 0, 0
    while len(results) < 10:
        start += 1
        folder = os.path.join(work, "run-%d" % start)
        errors = os.path.join(work, "stderr-%d.txt" % start)
        launch = len(monitor.samples())
        station = Station(args, ["--autopilot", "--record", folder], errors)
        if not station.wait_for(START_MENU, 60):
            fail("start %d: no start menu" % start)
        launched = time.time()
        best, reached, log = 0.0, None, []
        while time.time() - launched < 40 and reached is None:
            time.sleep(1)
            s = monitor.samples()
            first = onset(s, launch)
            if first + 3 * 8000 > len(s):
                continue
            reference = rms(s, first + 800, 6400)  # the tone alone, before any anti-noise arrives
            db = 20 * math.log10(max(rms(s, len(s) - 16000, 16000), 1e-9) / reference)
            log.append("%.1f" % db)
            best = min(best, db)
            if db <= -40.0:
                reached = time.time() - launched
        station.keys("enter")
        status = station.wait(30)
        console = station.output()
        said = station.error_output()
        if status != 0:
            fail("start %d: exit status %d: %s" % (start, status, said[-800:]))
        if "anc-station" in console or "autopilot" in console:
            fail("start %d: the autopilot's words reached the console: %r" % (start, console[-400:]))
        delay = recorded_delay(folder)
        floor = loop_floor(folder, delay, 8 * 8000) if delay is not None else None
        pressed = [line for line in said.splitlines() if line.startswith("anc-station: autopilot at ")]
        print("start %d: loop delay %s frames, the loop's floor %s dB; %s; levels: %s" %
              (start, delay, "%.1f" % floor if floor is not None else "?",
               "40 dB after %.0f s" % reached if reached is not None else "best %.1f dB in 40 s" % -best,
               " ".join(log)))
        for line in pressed:
            print("    " + line)
        moves = loop_moves(folder, delay, 0) if delay is not None and reached is None else []
        if moves and moved_starts < 5:
            moved_starts += 1
            print("start %d: Wine moved the loop before the tone was down: %s; starting again" %
                  (start, ", ".join("to %d frames at %.1f s" % (d, t) for t, d in moves[:5])))
            shutil.rmtree(folder, ignore_errors=True)
            continue
        # 40 dB, or, where the loop's own floor lies lower, within 3 dB of it.
        if reached is None and (floor is None or floor >= 40.0 or -best < floor - 3.0):
            kept = os.path.join(args.out, "wine-autopilot-failed")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(folder, kept)
            fail("start %d: %.1f dB at best in 40 s (the loop's floor %s dB; %s); the recording is kept in %s:\n%s" %
                 (start, -best, floor, "the loop moved: " + ", ".join("to %d frames at %.1f s" % (d, t) for t, d in
                                                                         moves[:5]) if moves else "the loop stayed",
                  kept, said[-1500:]))
        if not pressed:
            fail("start %d: the autopilot said no key it pressed:\n%s" % (start, said[-800:]))
        results.append((delay, floor, reached, -best))
        if len(results) == 1:
            linux = os.path.join(args.linux_bin or "", "anc-sim")
            command = [linux] if os.path.exists(linux) else \
                [args.wine_run, args.prefix, os.path.join(os.path.dirname(args.station), "anc-sim.exe")]
            r = subprocess.run(command + ["replay", folder, "--quiet"], capture_output=True, text=True, timeout=300)
            found = re.search(r"identical: (\d+) buffers", r.stderr)
            print("replayed: status %d, %s" % (r.returncode, found.group(0) if found else r.stderr))
            if r.returncode != 0 or not found:
                fail("the autopilot's recording does not replay identically")
        shutil.rmtree(folder, ignore_errors=True)
    monitor.stop()
    shutil.rmtree(work, ignore_errors=True)
    print("ten starts of the autopilot (and %d whose loop Wine moved): loop delays %s; 40 dB after %s s" %
          (moved_starts, ", ".join(str(d) for d, _, _, _ in results),
           ", ".join("%.0f" % t if t is not None else "-" for _, _, t, _ in results)))
    print("autopilot test: all checks held")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def monitor_test(args):
    """anc-station.exe --monitor read by headless Chromium: the page live, the step following n."""
    port = free_port()
    station = Station(args, ["--monitor", "127.0.0.1:%d" % port])
    if not station.wait_for(START_MENU, 60):
        fail("no start menu")
    browser = headless_chromium(args.chromium, args.chromedriver)
    try:
        browser.get("http://127.0.0.1:%d/" % port)
        text = lambda id_: browser.find_element("id", id_).text
        until = lambda condition, timeout, what: wait_until(condition, timeout, what, fail)

        until(lambda: text("buffers").isdigit(), 20, "the page never showed a buffer count")
        first = int(text("buffers"))
        time.sleep(1.0)
        second = int(text("buffers"))
        print("buffers shown: %d, a second later %d" % (first, second))
        if second - first < 30:
            fail("the page counted %d buffers in a second, 40 expected" % (second - first))
        before = station.output()
        typed = time.time()
        station.keys("n")
        if not station.wait_for("Step-Size = ", 10):
            fail("no console message for n")
        message = re.findall(r"Step-Size = ([0-9.]+)", station.output()[len(before):])[0]
        until(lambda: text("step") == message, 10,
              "the page showed %s, not the console's %s" % (text("step"), message))
        print("step %s on the console and on the page %.2f s after the key was sent" % (message, time.time() - typed))
        for id_ in ("freq", "dir", "anc", "weights", "updates", "underrun", "lost", "dropped"):
            print("  %s: %s" % (id_, text(id_)))
        if text("underrun") != "not known":
            fail("Windows's wave audio counts no underruns, yet the page shows %s" % text("underrun"))
        shot = os.path.join(args.out, "live-view-windows.png")
        browser.save_screenshot(shot)
        print("screenshot: " + shot)
    finally:
        browser.quit()
    station.keys("enter")
    status = station.wait(30)
    if status != 0:
        fail("exit status %d" % status)
    print("monitor test: all checks held")


NO_CAPTURE = "there is no capture device to open (Windows lists no microphone or line input)"
NO_PLAYBACK = "there is no playback device to open (Windows lists no loudspeakers or headphones)"
TO_TRY = "connect a sound card, or turn its microphone and loudspeakers on in Windows's sound settings, "


def nodevice_test(args):
    """With no sound device at all (no sound server for Wine's driver): the station's console and exit as ever,
    standard error saying at start that neither device opened and at the end that no buffer came, with what to
    try; anc-devices.exe in the same words, not the system's."""
    errors = tempfile.mktemp(prefix="anc-wine-", suffix=".err")
    station = Station(args, errors=errors)
    if not station.wait_for(START_MENU, 60):
        fail("no start menu: %r" % station.output())
    at_start = station.error_output()
    expected = ("anc-station: %s\nanc-station: %s\nanc-station: the station runs without either device: it starts, "
                "shows its menus and takes keys, but processes no buffer; %sthen run anc-devices to see what the "
                "station finds\n" % (NO_CAPTURE, NO_PLAYBACK, TO_TRY))
    if at_start != expected:
        fail("at start, standard error says:\n%r\nnot\n%r" % (at_start, expected))
    station.keys("j")
    if not station.wait_for("ANC is fixed." + CRLF, 20):
        fail("j gave no message: %r" % station.output())
    time.sleep(1.5)  # longer than the wait for a first buffer may take
    station.keys("enter")
    status = station.wait(30)
    if status != 0:
        fail("exit status %d" % status)
    got = station.output()
    if got != START_MENU + KEY_MENU + "ANC is fixed." + CRLF + KEY_MENU:
        fail("console bytes differ from the station's: %r" % got)
    at_end = station.error_output()[len(at_start):]
    said = re.fullmatch(r"anc-station: the devices delivered no buffer at all \([0-9.]+ s\)\n"
                        r"anc-station: the station processed no buffer; (.*)\n", at_end)
    if said is None or said.group(1) != TO_TRY + "then run anc-devices to see what the station finds":
        fail("at the end, standard error says: %r" % at_end)
    print("station: the console as ever, exit 0; standard error at start and at the end: %r" % (at_start + at_end))
    os.remove(errors)

    r = subprocess.run([args.wine_run, args.prefix, args.devices], capture_output=True, timeout=120)
    out = r.stdout.decode("latin-1").replace("\r\n", "\n")
    if r.returncode != 1:
        fail("anc-devices.exe: status %d, not 1:\n%s" % (r.returncode, out))
    for line in ("  capture, mono 16-bit 8000 Hz:    FAILS: " + NO_CAPTURE + "\n",
                 "  playback, stereo 16-bit 8000 Hz: FAILS: " + NO_PLAYBACK + "\n",
                 "\nThe station runs without either device: it starts, shows its menus and takes keys, but processes no "
                 "buffer.\nC" + TO_TRY[1:] + "then run anc-devices again.\n"):
        if line not in out:
            fail("anc-devices.exe does not say %r:\n%s" % (line, out))
    if "out of range" in out or "error 2" in out:
        fail("anc-devices.exe gives the system's words:\n%s" % out)
    print("anc-devices.exe:\n" + out)
    print("nodevice test: all checks held")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test", choices=["console", "cancel", "ctrlc", "record", "monitor", "measure", "autopilot",
                                         "nodevice"])
    parser.add_argument("--devices", help="anc-devices.exe (nodevice)")
    parser.add_argument("--linux-bin", help="the Linux build's programs (record)")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--out", default=".")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--station", required=True)
    parser.add_argument("--send-keys", required=True)
    args = parser.parse_args()
    if args.test == "nodevice":
        if "ANC_PULSE_SERVER_PID" in os.environ:
            fail("run outside tests/pulse/pulse-session.sh: with no sound server")
    elif "ANC_PULSE_SERVER_PID" not in os.environ:
        fail("run inside tests/pulse/pulse-session.sh")
    {"console": console_test, "cancel": cancel_test, "ctrlc": ctrlc_test, "record": record_test,
     "monitor": monitor_test, "measure": measure_test, "autopilot": autopilot_test,
     "nodevice": nodevice_test}[args.test](args)


if __name__ == "__main__":
    main()
