"""Every 16-bit WAV file the lab writes opens in Python's wave module as a
plain PCM WAV: anc-sim's --wav-dir pair, a recording's capture.wav and
playback.wav when it is finished, and while it is still being written (its
header follows every write).

    lab_wavs_test.py --sim build/bin/anc-sim --out DIR
"""

import argparse
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from plain_wav import read_plain_wav  # noqa: E402

FRAMES_PER_BUFFER = 200


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def plain(path, channels):
    try:
        got, frames, _ = read_plain_wav(path)
    except Exception as e:  # noqa: BLE001 - whatever the reader says is the verdict
        fail("%s: %s: %s" % (path, type(e).__name__, e))
    if got != channels:
        fail("%s: %d channels, not %d" % (path, got, channels))
    return frames


def recorded_buffers(folder):
    with open(os.path.join(folder, "summary.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("buffers recorded: "):
                return int(line.split(": ")[1])
    fail(folder + "/summary.txt has no 'buffers recorded'")


def check_recording(folder):
    capture = plain(os.path.join(folder, "capture.wav"), 1)
    playback = plain(os.path.join(folder, "playback.wav"), 2)
    if not capture == playback == recorded_buffers(folder) * FRAMES_PER_BUFFER:
        fail("%s: capture %d, playback %d frames for %d buffers"
             % (folder, capture, playback, recorded_buffers(folder)))


def finished_run(sim, out):
    wavs, rec = os.path.join(out, "wavs"), os.path.join(out, "finished")
    os.makedirs(wavs)
    run = subprocess.run([sim, "--seconds", "3", "--wav-dir", wavs, "--record", rec, "--quiet"],
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        fail("anc-sim exited %d: %s" % (run.returncode, run.stderr))
    # The microphone's first 16 frames arrive before capture starts.
    for name, channels, frames in (("mic.wav", 1, 3 * 8000 - 16), ("out.wav", 2, 3 * 8000)):
        if plain(os.path.join(wavs, name), channels) != frames:
            fail("%s: not %d frames" % (name, frames))
    check_recording(rec)


def recording_in_progress(sim, out):
    rec = os.path.join(out, "in-progress")
    err = open(os.path.join(out, "live.err"), "wb")
    pid, fd = pty.fork()  # --live reads its keys from a terminal
    if pid == 0:
        os.dup2(err.fileno(), 2)
        # What a shell gives a program: Python's ignored signals are not inherited.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        os.execv(sim, [sim, "--live", "--seconds", "6", "--record", rec, "--quiet"])
    capture = os.path.join(rec, "capture.wav")
    seen = 0
    end = time.time() + 20
    while time.time() < end and seen < 8000:
        drain(fd)
        if os.path.exists(capture) and os.path.getsize(capture) > 44:
            seen = plain(capture, 1)
            if seen % FRAMES_PER_BUFFER:
                fail("capture.wav in progress: %d frames, not whole buffers" % seen)
            plain(os.path.join(rec, "playback.wav"), 2)
        time.sleep(0.1)
    if seen < 8000:
        fail("capture.wav held %d frames after 20 s of a live run" % seen)
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        fail("the live run ended before its recording could be read in progress")
    while not ended:
        drain(fd)
        ended, status = os.waitpid(pid, os.WNOHANG)
        if not ended and time.time() > end + 20:
            os.kill(pid, signal.SIGKILL)
            fail("anc-sim --live --seconds 6 did not end")
        time.sleep(0.1)
    if os.waitstatus_to_exitcode(status) != 0:
        with open(err.name, encoding="utf-8", errors="replace") as f:
            fail("anc-sim --live exited %d: %s" % (os.waitstatus_to_exitcode(status), f.read()))
    check_recording(rec)


def drain(fd):
    """Reads what the station printed, so that it never waits on its terminal."""
    try:
        while select.select([fd], [], [], 0)[0] and os.read(fd, 65536):
            pass
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    finished_run(args.sim, args.out)
    recording_in_progress(args.sim, args.out)
    shutil.rmtree(args.out, ignore_errors=True)
    print("every WAV file opens in Python's wave module as plain PCM")


if __name__ == "__main__":
    main()
