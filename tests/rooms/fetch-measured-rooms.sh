#!/usr/bin/env bash
# Measured impulse responses that Debian's packages ship, as pairs of paths
# for the lab's real-room tests: nobody here made these rooms, so advice that
# holds in them is not tuned to our own presets.
#   fetch-measured-rooms.sh DIR
# Writes into DIR: reverb-N.wav (a convolution reverb's measured halls and
# rooms, 44.1 kHz mono), greathall.wav (a measured hall, stereo), and
# kemar-AZ1-AZ2.wav (a dummy head's left ear from a loudspeaker at azimuth
# AZ1 on channel 1 and at AZ2 on channel 2, free field, 44.1 kHz).
# The packages are downloaded and unpacked, not installed: only their data is used.
set -euo pipefail
out=${1:?usage: fetch-measured-rooms.sh DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
(cd "$work" && apt-get download -qq rakarrack guitarix-common libmysofa1 libmysofa-utils 2>/dev/null)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
for f in "$work"/root/usr/share/rakarrack/*.wav; do
  cp "$f" "$out/reverb-$(basename "$f")"
done
cp "$work/root/usr/share/gx_head/sounds/greathall.wav" "$out/greathall.wav"
LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu" "$work/root/usr/bin/mysofa2json" \
  "$work/root/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa" > "$work/kemar.json"
python3 "$(dirname "$0")/sofa_pairs.py" "$work/kemar.json" "$out" 90:30 270:0 45:315
ls "$out"
