#!/usr/bin/env bash
# The real station on a sound server, without any sound hardware: a private
# PulseAudio server whose 2-channel null sink at 8000 Hz loops back as the
# default source, so the microphone hears (left + right) / 2 of what is
# played, a second or so later. Nothing outside the session is touched (its
# runtime, configuration and ALSA routing live in a temporary folder), and
# the server and the folder are gone when the program ends, however it ends.
#
#   try-on-sound-server.sh [anc-station OPTIONS...]     the station, in this terminal
#   try-on-sound-server.sh --measure [anc-measure OPTIONS...]
#   try-on-sound-server.sh --run COMMAND [ARGS...]     any command in the session
#
# The programs are taken from ANC_BIN if set, else from beside this script
# (the package installs it as anc-try-on-sound-server, next to them), else
# from build/bin beside this script's folder (a source tree), else from the
# PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
me=$(basename "$0" .sh)
program() {
  if [ -n "${ANC_BIN:-}" ]; then echo "$ANC_BIN/$1"
  elif [ -f "$here/$1" ] && [ -x "$here/$1" ]; then echo "$here/$1"  # tools/anc-station is the source's folder
  elif [ -x "$here/../build/bin/$1" ]; then echo "$here/../build/bin/$1"
  else command -v "$1" || { echo "$me: $1 not found (build it, or set ANC_BIN)" >&2; exit 2; }
  fi
}
case "${1:-}" in
  --run) shift; [ $# -gt 0 ] || { echo "$me: --run needs a command" >&2; exit 2; }; command=("$@") ;;
  --measure) shift; command=("$(program anc-measure)" "$@") ;;
  -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0" | sed "s/try-on-sound-server\.sh/$(basename "$0")/g"; exit 0 ;;
  *) command=("$(program anc-station)" "$@") ;;
esac
for needed in pulseaudio:pulseaudio pactl:pulseaudio-utils; do
  command -v "${needed%%:*}" >/dev/null || {
    echo "$me: ${needed%%:*} is not installed (sudo apt-get install --no-install-recommends pulseaudio libasound2-plugins)" >&2
    exit 2
  }
done

session=$(mktemp -d "${TMPDIR:-/tmp}/anc-pulse.XXXXXX")
export HOME=$session/home XDG_RUNTIME_DIR=$session/run PULSE_RUNTIME_PATH=$session/run/pulse
export PULSE_STATE_PATH=$session/state PULSE_SERVER=unix:$session/run/pulse/native
mkdir -p "$HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$session/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$session/run/pulse/native
load-module module-null-sink sink_name=anc rate=8000 channels=2 sink_properties=device.description=ANC-loopback
set-default-sink anc
set-default-source anc.monitor
PA
# ALSA's default device goes to the server (what PortAudio opens).
cat > "$HOME/.asoundrc" <<'ALSA'
pcm.!default { type pulse }
ctl.!default { type pulse }
ALSA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --system=false --disable-shm=true -F "$session/default.pa" \
  --log-target=file:"$session/pulse.log" </dev/null &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "$me: the server did not start" >&2; cat "$session/pulse.log" >&2; exit 1; }
export ANC_PULSE_SERVER_PID=$server
# The program's status is the script's. A signal meant for the session
# (a closed terminal, SIGTERM from outside) is passed on to the program,
# which may finish what it writes, and the server goes only after it.
child=
forward() { if [ -n "$child" ]; then kill -s "$1" "$child" 2>/dev/null || true; fi; }
for sig in HUP INT TERM; do trap "forward $sig" "$sig"; done
# Run in the background so that the traps can act while it runs; as a
# program started from the terminal it keeps standard input, SIGINT and
# SIGQUIT (which a background command would lose).
( trap - INT QUIT; exec "${command[@]}" ) <&0 &
child=$!
status=0
while kill -0 "$child" 2>/dev/null; do
  status=0
  wait "$child" || status=$?
done
exit "$status"
