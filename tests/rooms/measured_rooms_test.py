"""anc-measure's advice in rooms nobody here made: measured responses that
Debian's packages ship (tests/rooms/fetch-measured-rooms.sh). For each room,
the virtual room on the original files is measured as a sound card would be,
then:
  - every tone with keys gives, on the original files, the reduction the
    prediction printed, within 1 dB (the measurement kept the room whole);
  - wherever a sweep of the original files (both directions, the step down
    to where the guard stops firing) finds a setting that reaches 40 dB, the
    printed keys reach 40 dB too.

    measured_rooms_test.py --bin DIR --rooms DIR --out DIR [ROOM ...]
    measured_rooms_test.py --list     (the rooms' names, a line each)
"""

import argparse
import concurrent.futures
import csv
import os
import re
import shutil
import subprocess
import sys

SECONDS = 30  # anc-measure's default --sweep-seconds
TARGET_DB = 40.0
AGREE_DB = 1.0
# Each period averaged in takes the measurement further out of the noise: a
# hall's long tail sums the noise of every tap it keeps.
PERIODS = 24
FREQUENCIES = list(range(50, 4000, 50))

# name: (the room as anc-sim's options, with {rooms} for the folder; anc-measure's level)
ROOMS = {
    "dummy-head-90-30": ("--primary-wav {rooms}/kemar-90-30.wav:1 --secondary-wav {rooms}/kemar-90-30.wav:2", -30),
    "dummy-head-270-0": ("--primary-wav {rooms}/kemar-270-0.wav:1 --secondary-wav {rooms}/kemar-270-0.wav:2", -30),
    "great-hall": ("--primary-wav {rooms}/greathall.wav:1 --secondary-wav {rooms}/greathall.wav:2", -30),
    "reverb-hall-room": ("--primary-wav {rooms}/reverb-9.wav --secondary-wav {rooms}/reverb-5.wav", -40),
    "reverb-rooms": ("--primary-wav {rooms}/reverb-7.wav --secondary-wav {rooms}/reverb-3.wav", -40),
}


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=1800, **kwargs)


def jobs():
    """The workers the suite may use: ANC_JOBS, as the programs read it, else every core."""
    return int(os.environ.get("ANC_JOBS") or os.cpu_count() or 1)


def measure(args, name, room, level, predict=True):
    """anc-measure's table: {frequency: (keys, predicted NR)} for the tones with keys
    (none without predict), and the turn-down its CLIPPING line asks for."""
    out = os.path.join(args.out, name)
    r = run([os.path.join(args.bin, "anc-measure"), *room, "--level", str(level), "--repeat", "1", "--periods",
             str(PERIODS), "--out", out] + ([] if predict else ["--no-sweep"]))
    with open(out + ".txt", "w", encoding="utf-8") as f:
        f.write(r.stdout + r.stderr)
    if r.returncode != 0 and "the microphone clipped" in r.stderr:
        return None, None
    if r.returncode != 0:
        fail("%s: anc-measure exited %d: %s" % (name, r.returncode, r.stderr.strip()[-500:]))
    table, inside = {}, False
    for line in r.stdout.splitlines():
        if re.match(r"\s*f\[Hz\]", line):
            inside = True
            continue
        if inside and not line.strip():
            break
        if inside:
            m = re.search(r"\s(>=)?([-\d.]+)\s+[\d.]+ s\s+(0:\S+)", line)
            if m:
                table[float(line.split()[0])] = (m.group(3), float(m.group(2)))
    turn_down = re.search(r"^CLIPPING: .*\(--primary-gain-db (-\d+)", r.stdout, re.M)
    return table, turn_down.group(1) if turn_down else None


def on_original(args, room, keys):
    """What the keys give on the original files: the last phase's NR end."""
    r = run([os.path.join(args.bin, "anc-sim"), *room, "--keys", keys, "--seconds", str(SECONDS)])
    lines = r.stderr.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("  NR: noise reduction"):
            m = re.search(r"\s(?:updating|fixed)\s+(>=)?([-\d.]+)\s", lines[i - 1])
            if m:
                return float(m.group(2))
    fail("anc-sim gave no phase table: %s" % r.stderr[-500:])


def reachable(args, name, room, frequencies):
    """The tones among these at which some setting reaches TARGET_DB on the original files."""
    if not frequencies:
        return set()
    csv_path = os.path.join(args.out, name + "-sweep.csv")
    r = run([os.path.join(args.bin, "anc-sim"), "sweep", *room, "--freqs", ",".join("%.0f" % f for f in frequencies),
             "--n-presses", ",".join(map(str, range(0, 61, 2))), "--seconds", str(SECONDS), "--measure", "2",
             "--csv", csv_path])
    if r.returncode != 0:
        fail("%s: anc-sim sweep exited %d: %s" % (name, r.returncode, r.stderr[-500:]))
    best = {}
    with open(csv_path, encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if not row["nr_db"]:
                continue
            f_hz = float(row["frequency_hz"])
            best[f_hz] = max(best.get(f_hz, -1e9), float(row["nr_db"].replace(">=", "")))
    return {f for f, nr in best.items() if nr >= TARGET_DB}


def check_room(args, name):
    template, level = ROOMS[name]
    room = template.format(rooms=args.rooms).split()
    # Whether the tone clips shows in the paths alone: the predictions at the
    # published level would be thrown away when it does.
    table, turn_down = measure(args, name, room, level, predict=False)
    if table is None:
        fail("%s: the microphone clipped while measuring at %d dBFS" % (name, level))
    if turn_down is None:
        table, turn_down = measure(args, name, room, level)
    else:
        # Published responses are normalised for listening: the station's
        # tone clips the microphone. Done as the advice says, the room is
        # then measured again.
        # The turned-down path is measured louder, as far as the microphone
        # takes it, so that its weak bands stand out of the noise too.
        room += ["--primary-gain-db", turn_down]
        level = min(-6, level - int(turn_down))
        while True:
            table, turn_down = measure(args, name, room, level)
            if table is not None or level <= -60:
                break
            level -= 6
        if turn_down is not None:
            fail("%s: the tone still clips after the turn-down the advice asked for" % name)
    with concurrent.futures.ThreadPoolExecutor(jobs()) as pool:
        got = dict(zip(table, pool.map(lambda f: on_original(args, room, table[f][0]), table)))
    # Where the advice's own keys reach the target, no setting can show it
    # wrong: the sweep looks for settings at the other tones alone.
    others = [f for f in FREQUENCIES if f not in table or got[f] < TARGET_DB]
    reach = reachable(args, name, room, others)
    faults = []
    for f in sorted(table):
        keys, predicted = table[f]
        if abs(got[f] - predicted) > AGREE_DB and min(got[f], predicted) < 150:
            faults.append("%.0f Hz %s: predicted %.1f dB, the original files give %.1f" % (f, keys, predicted, got[f]))
    for f in sorted(reach):
        if f not in table or got[f] < TARGET_DB:
            faults.append("%.0f Hz: a setting reaches %.0f dB on the original files; the advice %s" %
                          (f, TARGET_DB, "gives no keys" if f not in table else
                           "(%s) gives %.1f dB" % (table[f][0], got[f])))
    hits = sum(1 for f in table if got[f] >= TARGET_DB)
    print("%s (measured at %d dBFS): %d of %d tones with keys; the keys reach %.0f dB at %d; "
          "a setting does at %d of the other %d" %
          (name, level, len(table), len(FREQUENCIES), TARGET_DB, hits, len(reach), len(others)), flush=True)
    for fault in faults:
        print("  " + fault, flush=True)
    return not faults


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(sorted(ROOMS)))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rooms", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("room", nargs="*", help="of: " + ", ".join(sorted(ROOMS)) + " (all when none)")
    args = parser.parse_args()
    unknown = [name for name in args.room if name not in ROOMS]
    if unknown:
        parser.error("no such room: " + ", ".join(unknown))
    args.room = args.room or sorted(ROOMS)
    # Thousands of runs of throughput, not of timing, on as many threads as
    # there are cores: they take what the tests beside them leave, those
    # that keep real time (sound servers, terminals) and the soaks' one
    # thread each, which would otherwise wait behind them.
    os.nice(10)
    if not os.path.isdir(args.rooms):
        fail("%s: no measured rooms (tools/install-deps.sh unpacks them)" % args.rooms)
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    results = [check_room(args, name) for name in args.room]
    if not all(results):
        fail("the advice does not hold in every measured room")
    print("the advice holds in every measured room")


if __name__ == "__main__":
    main()
