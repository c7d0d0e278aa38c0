#!/usr/bin/env bash
# Runs a command inside a private PulseAudio server: a 2-channel null sink
# at 8000 Hz whose monitor is the default source, so whatever is played
# comes back as the microphone, (L+R)/2. Nothing outside the session is
# touched: runtime, config and ALSA routing live in a temporary HOME.
#
#   pulse-session.sh COMMAND [ARGS...]
set -euo pipefail
session=$(mktemp -d /tmp/anc-pulse.XXXXXX)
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
  --log-target=file:"$session/pulse.log" &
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
pactl info >/dev/null 2>&1 || { echo "pulse-session: the server did not start" >&2; cat "$session/pulse.log" >&2; exit 1; }
export ANC_PULSE_SERVER_PID=$server
"$@"
