#!/usr/bin/env python3
"""Writes a dummy head's left-ear responses to pairs of loudspeakers as
stereo float WAVs: kemar-AZ1-AZ2.wav holds the loudspeaker at azimuth AZ1
(the noise) on channel 1 and the one at AZ2 (the anti-noise) on channel 2,
both at ear height.

    sofa_pairs.py SOFA.json OUT_DIR AZ1:AZ2 ...

SOFA.json is what mysofa2json prints of a SimpleFreeFieldHRIR file."""
import json
import os
import struct
import sys
import wave


def main():
    sofa = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    variables = sofa["Variables"]
    rate = int(variables["Data.SamplingRate"]["Values"][0])
    dims = sofa["Dimensions"]
    measurements, receivers, length = dims["M"], dims["R"], dims["N"]
    where = variables["SourcePosition"]["Values"]
    ir = variables["Data.IR"]["Values"]

    def left_ear(azimuth):
        m = min(range(measurements),
                key=lambda i: ((where[3 * i] - azimuth + 180) % 360 - 180) ** 2 + where[3 * i + 1] ** 2)
        start = (m * receivers + 0) * length
        return ir[start:start + length]

    for pair in sys.argv[3:]:
        a, b = (float(x) for x in pair.split(":"))
        h1, h2 = left_ear(a), left_ear(b)
        # 32-bit PCM keeps the responses' small late taps; none reaches full scale.
        peak = max(max(abs(v) for v in h1), max(abs(v) for v in h2))
        if peak >= 1.0:
            sys.exit(f"sofa_pairs.py: {pair}: a response reaches full scale ({peak:.3f})")
        name = os.path.join(out, "kemar-%d-%d.wav" % (a, b))
        with wave.open(name, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(4)
            w.setframerate(rate)
            w.writeframes(b"".join(struct.pack("<ii", round(x * 2147483647), round(y * 2147483647))
                                   for x, y in zip(h1, h2)))


if __name__ == "__main__":
    main()
