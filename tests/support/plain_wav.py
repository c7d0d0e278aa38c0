"""A 16-bit WAV file as the plainest readers take it: Python's wave module,
and the canonical 44-byte header (format 1, a 16-byte fmt chunk, the samples
from byte 44) that readers of 16-bit PCM alone expect.

As a program: `plain_wav.py FILE...` prints `FILE CHANNELS FRAMES` for each,
or `FILE: why not` and exits 1.
"""

import io
import struct
import sys
import wave


def read_plain_wav(path):
    """(channels, frames, sample bytes) of a plain 16-bit 8 kHz WAV file; raises ValueError saying why it is
    not one. A file still being written may hold more bytes than its header says, never fewer: it is read
    once, header first, and both readings below see the same bytes."""
    with open(path, "rb") as f:
        whole = f.read()
    with wave.open(io.BytesIO(whole), "rb") as w:
        if w.getsampwidth() != 2 or w.getframerate() != 8000:
            raise ValueError("%d-byte samples at %d Hz" % (w.getsampwidth(), w.getframerate()))
        channels, frames = w.getnchannels(), w.getnframes()
        samples = w.readframes(frames)
    head, size = whole[:44], len(whole)
    if len(head) < 44:
        raise ValueError("shorter than a WAV header (%d bytes)" % size)
    riff, riff_length, wave_id, fmt_id, fmt_length, fmt_code = struct.unpack("<4sI4s4sIH", head[:22])
    data_id, data_length = struct.unpack("<4sI", head[36:44])
    if (riff, wave_id, fmt_id, data_id) != (b"RIFF", b"WAVE", b"fmt ", b"data"):
        raise ValueError("not RIFF/WAVE/fmt/data in the canonical places: %r" % head[:44])
    if fmt_length != 16 or fmt_code != 1:
        raise ValueError("fmt chunk of %d bytes, format %d (a plain one is 16 bytes, format 1)"
                         % (fmt_length, fmt_code))
    if riff_length != 36 + data_length or 44 + data_length > size:
        raise ValueError("lengths RIFF %d, data %d in a file of %d bytes" % (riff_length, data_length, size))
    if frames * channels * 2 != data_length or len(samples) != data_length:
        raise ValueError("wave read %d of %d bytes (%d frames)" % (len(samples), data_length, frames))
    return channels, frames, samples


def main(paths):
    status = 0
    for path in paths:
        try:
            channels, frames, _ = read_plain_wav(path)
            print("%s %d %d" % (path, channels, frames))
        except (OSError, ValueError, wave.Error, EOFError) as e:
            print("%s: %s" % (path, e))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
