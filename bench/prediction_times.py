#!/usr/bin/env python3
"""anc-measure's wall time on four cores (taskset -c 0-3), this build against
another side by side: each round runs both, one after the other, in the
desk and in the lecture room; medians and the spread of the rounds.

The whole measurement is timed, and its predictions apart: from the line
that says they begin to the end of the run.

    bench/prediction_times.py [--baseline OTHER/bin] [--rounds 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(binary, preset, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", "0-3", binary, "--preset", preset, "--out", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    predicting = None
    for line in proc.stderr:
        if predicting is None and "predicting in the virtual room" in line:
            predicting = time.monotonic()
    if proc.wait() != 0:
        sys.exit(f"{binary} --preset {preset} failed")
    end = time.monotonic()
    return end - start, end - (predicting if predicting is not None else start)


def spread(values):
    v = sorted(values)
    return statistics.median(v), v[0], v[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(HERE, "..", "build", "bin"), help="this build's bin folder")
    p.add_argument("--baseline", help="another build's bin folder, timed beside this one")
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    if a.rounds < 1:
        p.error("--rounds: at least 1")
    builds = [("this build", os.path.join(a.build, "anc-measure"))]
    if a.baseline:
        builds.append(("baseline", os.path.join(a.baseline, "anc-measure")))
    for _, binary in builds:
        if not os.access(binary, os.X_OK):
            p.error(f"{binary}: no such program (give a build's bin folder)")
    targets = {"desk": ("whole", 3.0), "lecture": ("predictions", 5.0)}
    with tempfile.TemporaryDirectory() as tmp:
        for preset in ("desk", "lecture"):
            times = {name: ([], []) for name, _ in builds}
            for _ in range(a.rounds):
                for name, binary in builds:
                    whole, predictions = run(binary, preset, os.path.join(tmp, "m"))
                    times[name][0].append(whole)
                    times[name][1].append(predictions)
            what, target = targets[preset]
            print(f"anc-measure --preset {preset}, 4 cores, {a.rounds} rounds (median [min..max]); "
                  f"target: {what} <= {target:.0f} s")
            for name, _ in builds:
                w, p_ = spread(times[name][0]), spread(times[name][1])
                print(f"  {name:10s} whole {w[0]:6.2f} s [{w[1]:.2f}..{w[2]:.2f}]   "
                      f"predictions {p_[0]:6.2f} s [{p_[1]:.2f}..{p_[2]:.2f}]")
            if a.baseline:
                ratio = [x / y for x, y in zip(times["this build"][0], times["baseline"][0])]
                print(f"  whole, this build / baseline per round: {spread(ratio)[0]:.3f} "
                      f"[{spread(ratio)[1]:.3f}..{spread(ratio)[2]:.3f}]")


if __name__ == "__main__":
    main()
