#!/usr/bin/env python3
"""The lab's programs under Wine against the same programs built for Linux:

  lab_against_linux.py --wine-run WINE_RUN_SH --prefix PREFIX --windows BIN --linux BIN CASE

CASE: demo (anc-sim's demo: standard output byte for byte, the summary the
same), run (a run with keys: summary, CSV and SVG picture byte for byte),
sweep (two rooms: standard error, CSV and heat map byte for byte), replay (a
recording made on each system replayed by the other: identical).
Exit 77 (skipped) when the Linux build is not there."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


class Lab:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="anc-lab-")

    def run(self, system, program, *options):
        if system == "windows":
            command = [self.args.wine_run, self.args.prefix, os.path.join(self.args.windows, program + ".exe")]
        else:
            command = [os.path.join(self.args.linux, program)]
        r = subprocess.run(command + list(options), cwd=self.work, capture_output=True, timeout=600)
        return r.returncode, r.stdout, r.stderr.replace(b"\r\n", b"\n")

    def both(self, program, *options, outputs=()):
        """Runs on both; the outputs named (with {} for the system) read back."""
        results = {}
        for system in ("linux", "windows"):
            status, out, err = self.run(system, program, *[o.format(system) for o in options])
            files = {}
            for name in outputs:
                path = os.path.join(self.work, name.format(system))
                if not os.path.exists(path):
                    fail("%s on %s wrote no %s (status %d): %s" % (program, system, name.format(system), status,
                                                                   err.decode(errors="replace")))
                with open(path, "rb") as f:
                    files[name] = f.read()
            results[system] = (status, out, err, files)
        return results["linux"], results["windows"]

    def done(self):
        shutil.rmtree(self.work, ignore_errors=True)


def same(what, a, b):
    if a != b:
        fail("%s differs between Linux and Windows:\n--- Linux\n%s\n--- Windows\n%s" %
             (what, a.decode(errors="replace")[:3000], b.decode(errors="replace")[:3000]))
    print("%s: the same %d bytes on both" % (what, len(a)))


def demo(lab):
    linux, windows = lab.both("anc-sim")
    if linux[0] != 0 or windows[0] != 0:
        fail("exit status %d on Linux, %d on Windows" % (linux[0], windows[0]))
    same("the demo's standard output (the station's console)", linux[1], windows[1])
    same("the demo's summary", linux[2], windows[2])


def run(lab):
    options = ("--preset", "duct", "--seconds", "30", "--keys", "5:n*8,15:r,20:x", "--csv", "run-{}.csv",
               "--plot", "run-{}.svg", "--wav-dir", "wav-{}")
    for system in ("linux", "windows"):
        os.makedirs(os.path.join(lab.work, "wav-" + system))
    linux, windows = lab.both("anc-sim", *options,
                              outputs=("run-{}.csv", "run-{}.svg", "wav-{}/mic.wav", "wav-{}/out.wav"))
    same("the run's summary", linux[2], windows[2])
    for name in ("run-{}.csv", "run-{}.svg", "wav-{}/mic.wav", "wav-{}/out.wav"):
        same(name.format("*"), linux[3][name], windows[3][name])


def sweep(lab):
    options = ("sweep", "--presets", "duct,desk", "--freqs", "200,300,400", "--n-presses", "6,12",
               "--seconds", "20", "--csv", "sweep-{}.csv", "--plot", "sweep-{}.svg")
    for system in ("linux", "windows"):
        os.makedirs(os.path.join(lab.work, "wav-" + system))
    linux, windows = lab.both("anc-sim", *options, outputs=("sweep-{}.csv", "sweep-{}.svg"))
    if linux[0] != 0 or windows[0] != 0:
        fail("exit status %d on Linux, %d on Windows" % (linux[0], windows[0]))
    same("the sweep's report", linux[2], windows[2])
    same("the sweep's CSV", linux[3]["sweep-{}.csv"], windows[3]["sweep-{}.csv"])
    same("the sweep's heat map", linux[3]["sweep-{}.svg"], windows[3]["sweep-{}.svg"])


def replay(lab):
    keys = "2:n*12,8:r,10:x,13: ,15: ,17:j"
    for made, replayed in (("linux", "windows"), ("windows", "linux")):
        status, _, err = lab.run(made, "anc-sim", "--preset", "desk", "--seconds", "20", "--keys", keys,
                                 "--record", "rec-" + made, "--quiet")
        if status != 0:
            fail("recording on %s: status %d: %s" % (made, status, err.decode(errors="replace")))
        status, _, err = lab.run(replayed, "anc-sim", "replay", "rec-" + made)
        text = err.decode(errors="replace")
        found = re.search(r"identical: (\d+) buffers", text)
        if status != 0 or not found:
            fail("a %s recording replayed on %s: status %d: %s" % (made, replayed, status, text))
        print("a recording made on %s, replayed on %s: identical: %s buffers" % (made, replayed, found.group(1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=["demo", "run", "sweep", "replay"])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--windows", required=True, help="the Windows build's bin folder")
    parser.add_argument("--linux", required=True, help="the Linux build's bin folder")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.linux, "anc-sim")):
        print("no Linux build at %s (build it first to compare against it): skipped" % args.linux)
        sys.exit(77)
    lab = Lab(args)
    try:
        {"demo": demo, "run": run, "sweep": sweep, "replay": replay}[args.case](lab)
    finally:
        lab.done()
    print("%s: Windows and Linux agree" % args.case)


if __name__ == "__main__":
    main()
