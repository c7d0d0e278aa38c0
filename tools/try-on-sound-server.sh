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
# The programs are taken from ANC_BIN if set, else from build/bin beside
# this script's folder, else from the PATH (an installed package).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program() {
  if [ -n "${ANC_BIN:-}" ]; then echo "$ANC_BIN/$1"
  elif [ -x "$here/../build/bin/$1" ]; then echo "$here/../build/bin/$1"
  else command -v "$1" || { echo "try-on-sound-server: $1 not found (build it, or set ANC_BIN)" >&2; exit 2; }
  fi
}
case "${1:-}" in
  --run) shift; [ $# -gt 0 ] || { echo "try-on-sound-server: --run needs a command" >&2; exit 2; }; command=("$@") ;;
  --measure) shift; command=("$(program anc-measure)" "$@") ;;
  -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) command=("$(program anc-station)" "$@") ;;
esac
command -v pulseaudio >/dev/null || { echo "try-on-sound-server: pulseaudio is not installed (tools/install-deps.sh)" >&2; exit 2; }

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
pactl info >/dev/null 2>&1 || { echo "try-on-sound-server: the server did not start" >&2; cat "$session/pulse.log" >&2; exit 1; }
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
