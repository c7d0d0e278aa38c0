#!/usr/bin/env bash
# Runs a command inside a private PulseAudio server of its own (the same
# loopback users try the station on): pulse-session.sh COMMAND [ARGS...]
exec "$(dirname "$0")/../../tools/try-on-sound-server.sh" --run "$@"
