#!/usr/bin/env bash
# The .deb as a user meets it, in a minimal Debian root where only what its
# Depends names gets installed:
#   deb_install_test.sh PACKAGE.deb
# Its Depends names runtime packages, never -dev ones; apt-get install puts
# anc-sim on the PATH, and it runs the demo from any folder; every program
# answers --version; anc-try-on-sound-server is on the PATH, says what to
# install for it, and with that installed measures the loop through the
# installed anc-measure; the installed README speaks of the installed
# programs; apt-get remove takes every file it installed away, and
# autoremove what came with it.
# The minimal root (debootstrap --variant=minbase) is made once and kept in
# /var/cache/anc-debroot; each run works on a copy of it.
set -euo pipefail
deb=$(readlink -f "$1")
base=/var/cache/anc-debroot
fail() { echo "FAILED: $*"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if grep -Eq -- '-dev\b' <<<"$depends"; then fail "a -dev package in Depends"; fi

if [ ! -x "$base/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (tools/install-deps.sh --packages)"
  echo "making the minimal Debian root in $base (once)"
  rm -rf "$base.partial"
  debootstrap --variant=minbase bookworm "$base.partial" http://deb.debian.org/debian >/dev/null
  mv "$base.partial" "$base"
fi
root=$(mktemp -d /tmp/anc-debroot.XXXXXX)
cleanup() {
  for m in proc dev/pts dev; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
cp -a "$base/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# The packages installed (a removed one's configuration may stay listed).
installed() { in_root dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before=$(installed)
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" \
  >/dev/null
added=$(comm -13 <(echo "$before") <(in_root dpkg-query -W -f '${Package}\n' | sort) | tr '\n' ' ')
echo "installed with it: $added"
in_root dpkg -L anc-station >"$root/tmp/files"
echo "files: $(wc -l <"$root/tmp/files") paths, $(in_root dpkg-query -W -f '${Installed-Size}' anc-station) KiB installed"

where=$(in_root sh -c 'command -v anc-sim') || fail "anc-sim is not on the PATH"
echo "anc-sim on the PATH: $where"
for program in anc-sim anc-measure anc-station anc-devices; do
  in_root "$program" --version || fail "$program --version"
done
in_root sh -c 'mkdir -p /tmp/elsewhere && cd /tmp/elsewhere && anc-sim >out.txt 2>err.txt' || fail "the demo: $(cat "$root/tmp/elsewhere/err.txt")"
grep -q "Ferquency =   200\[Hz\]" "$root/tmp/elsewhere/out.txt" || fail "the demo's console is not the station's"
grep "  10.00   30.00" "$root/tmp/elsewhere/err.txt" || fail "no summary from the demo"
in_root sh -c 'cd /tmp/elsewhere && anc-sim --preset duct --seconds 5 --plot run.png --quiet >/dev/null' ||
  fail "a picture"
echo "a picture from the installed package: $(file -b "$root/tmp/elsewhere/run.png" | cut -d, -f1-2)"
in_root sh -c 'cd /tmp/elsewhere && anc-measure --preset desk --no-sweep --out measured >/dev/null' || fail "anc-measure --preset desk"

# anc-measure's line to paste, from the package: anc-sim named bare (it is on
# the PATH), run by bash as printed from another folder.
in_root sh -c "cd /tmp/elsewhere && anc-measure --preset desk --repeat 1 --sweep-seconds 10 --jobs 2 --out 'my runs' >pasted.txt 2>/dev/null" ||
  fail "anc-measure --preset desk with its prediction"
line=$(sed -n 's/^  to see it: //p' "$root/tmp/elsewhere/pasted.txt")
[ "${line%% *}" = anc-sim ] || fail "the line to paste does not name anc-sim bare: $line"
in_root bash -c "cd / && $line" >/dev/null 2>"$root/tmp/pasted-err.txt" || fail "the line does not run as printed: $line"
grep -q " weight updates, " "$root/tmp/pasted-err.txt" || fail "no run's summary from the pasted line"
echo "a line to paste from the package runs as printed: $line"

# The loopback sound server as a command, and the README as installed.
where=$(in_root sh -c 'command -v anc-try-on-sound-server') || fail "anc-try-on-sound-server is not on the PATH"
echo "anc-try-on-sound-server on the PATH: $where"
in_root anc-try-on-sound-server --help | grep -q "^  anc-try-on-sound-server --measure" ||
  fail "anc-try-on-sound-server --help does not name itself"
said=$(in_root anc-try-on-sound-server --run true 2>&1) && fail "anc-try-on-sound-server ran without PulseAudio"
grep -q "pulseaudio is not installed (sudo apt-get install --no-install-recommends pulseaudio libasound2-plugins)" <<<"$said" ||
  fail "without PulseAudio anc-try-on-sound-server does not say what to install: $said"
readme=$root/usr/share/doc/anc-station/README.md
[ -f "$readme" ] || fail "no README in /usr/share/doc/anc-station"
if grep -nE "build/|tools/|cmake |install-deps" "$readme"; then fail "the installed README speaks of a source tree"; fi
# (read as one line: a phrase may be wrapped)
flat=$(tr -s ' \n' '  ' <"$readme")
for said in "anc-try-on-sound-server --measure" "--no-install-recommends ./anc-station_" "sudo apt-get autoremove" "ANC_JOBS"; do
  grep -qF -- "$said" <<<"$flat" || fail "the installed README does not say '$said'"
done
# Every command the README shows is installed.
for program in $(grep -oE '^    (anc-[a-z-]+)' "$readme" | sort -u); do
  in_root sh -c "command -v $program" >/dev/null || fail "the installed README shows $program, which is not installed"
done
[ -f "$root/usr/share/doc/anc-station/docs/measurement.md" ] || fail "the README's links lead nowhere: no docs/measurement.md"
echo "the installed README: $(wc -l <"$readme") lines, no source tree in it, every command it shows installed"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends pulseaudio libasound2-plugins \
  >/dev/null
# A busy machine's sound server may break the sequence up so badly that the
# measurement is refused as buried in noise: an operator who sees that
# measures again, and so does this test, three times at most.
for attempt in 1 2 3; do
  if in_root sh -c 'cd /tmp/elsewhere && anc-try-on-sound-server --measure --repeat 1 --no-sweep --out loop >loop.txt 2>&1'; then
    break
  fi
  grep -q "hears nothing above its noise" "$root/tmp/elsewhere/loop.txt" && [ "$attempt" -lt 3 ] ||
    fail "anc-try-on-sound-server --measure (attempt $attempt): $(cat "$root/tmp/elsewhere/loop.txt")"
  echo "anc-try-on-sound-server --measure: measurement $attempt refused as buried in noise, measuring again:"
  grep "hears nothing above its noise" "$root/tmp/elsewhere/loop.txt"
done
[ -s "$root/tmp/elsewhere/loop/secondary.wav" ] || fail "anc-try-on-sound-server --measure wrote no secondary.wav"
echo "the loop measured through anc-try-on-sound-server: $(grep -m1 "^loop delay" "$root/tmp/elsewhere/loop.txt")"

in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq anc-station pulseaudio libasound2-plugins >/dev/null
left=0
while read -r path; do
  if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then echo "left behind: $path"; left=$((left + 1)); fi
done <"$root/tmp/files"
[ "$left" -eq 0 ] || fail "$left files left after apt-get remove"
if in_root sh -c 'command -v anc-sim' >/dev/null; then fail "anc-sim still on the PATH"; fi
echo "apt-get remove: every file the package installed is gone"
in_root env DEBIAN_FRONTEND=noninteractive apt-get autoremove -y -qq >/dev/null
after=$(installed)
[ "$after" = "$before" ] || fail "apt-get autoremove leaves: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
echo "apt-get autoremove: the system is as it was before"
echo "deb install test: all checks held"
