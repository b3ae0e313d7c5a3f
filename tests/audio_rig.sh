#!/usr/bin/env bash
# Private PulseAudio server for tests, isolated in one directory.
#   start DIR [--loopback]   speaker (default sink) and micsink (its monitor is
#                            the default source, the microphone); prints the
#                            environment to use
#   stop DIR                 ends the server started in DIR
#   loopback DIR on|off      speaker output heard by the microphone, or not
#   env DIR                  prints the environment again
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--loopback] | stop DIR | loopback DIR on|off | env DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
cmd=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
socket="$dir/native"

# Everything PulseAudio or its tools could touch stays inside DIR.
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/run/pulse" \
  PULSE_STATE_PATH="$dir/state/pulse" PULSE_SERVER="unix:$socket" \
  PULSE_CLIENTCONFIG="$dir/client.conf"
unset PULSE_COOKIE DISPLAY

# Loopback latency and level: close to a laptop speaker heard by its microphone.
loop_latency_ms=${RIG_LOOPBACK_MS:-30}
loop_gain=${RIG_LOOPBACK_GAIN:--6dB}

print_env() {
  echo "PULSE_SERVER=unix:$socket"
  echo "PULSE_RUNTIME_PATH=$PULSE_RUNTIME_PATH"
}

server_up() { pactl info >/dev/null 2>&1; }

loopback_on() {
  [[ -s "$dir/loopback.module" ]] && return 0
  local module
  module=$(pactl load-module module-loopback source=speaker.monitor sink=micsink \
    latency_msec="$loop_latency_ms" adjust_time=0 source_dont_move=true sink_dont_move=true remix=true)
  echo "$module" >"$dir/loopback.module"
  # The loopback's own playback stream carries the module's index as owner.
  local input
  # A server's first playback through the loopback reports a capture latency
  # far from the real one for a moment; a desktop's long-running server is
  # past that, so the rig plays a moment of silence first.
  head -c 9600 /dev/zero | pacat --raw --rate=16000 --channels=1 --format=s16le -d speaker || true
  for _ in $(seq 50); do
    input=$(pactl list sink-inputs | awk -v m="$module" \
      '/^Sink Input #/ { id = substr($3, 2) } /Owner Module:/ && $3 == m { print id; exit }')
    [[ -n "$input" ]] && break
    sleep 0.1
  done
  if [[ -n "$input" ]]; then pactl set-sink-input-volume "$input" "$loop_gain"; fi
}

loopback_off() {
  if [[ -s "$dir/loopback.module" ]]; then
    pactl unload-module "$(cat "$dir/loopback.module")" || true
    rm -f "$dir/loopback.module"
  fi
}

case "$cmd" in
  start)
    loopback=0
    [[ "${3:-}" == "--loopback" ]] && loopback=1
    if [[ -s "$dir/pulse.pid" ]] && kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null; then
      echo "already running in $dir" >&2
      exit 1
    fi
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$PULSE_RUNTIME_PATH" \
      "$PULSE_STATE_PATH"
    chmod 700 "$XDG_RUNTIME_DIR"
    rm -f "$socket" "$dir/loopback.module"
    printf 'autospawn = no\n' >"$dir/client.conf"
    cat >"$dir/rig.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=48000 channels=2 sink_properties=device.description=speaker
load-module module-null-sink sink_name=micsink rate=48000 channels=1 sink_properties=device.description=micsink
set-default-sink speaker
set-default-source micsink.monitor
PA
    # -n: none of the system's start-up scripts; no autospawn, no idle exit.
    # Realtime where allowed, as a desktop's sound server runs: otherwise a
    # busy machine starves it and the loopback's echo path drifts, which no
    # room does.
    pulseaudio --daemonize=no -n --file="$dir/rig.pa" --exit-idle-time=-1 \
      --use-pid-file=no --system=no --disallow-exit=no --realtime=yes --high-priority=yes \
      --log-target=file:"$dir/pulse.log" --log-level=notice >/dev/null 2>&1 </dev/null &
    echo $! >"$dir/pulse.pid"
    for _ in $(seq 100); do
      server_up && break
      if ! kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null; then
        echo "pulseaudio did not start, see $dir/pulse.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    if ! server_up; then
      echo "pulseaudio does not answer, see $dir/pulse.log" >&2
      exit 1
    fi
    if ((loopback)); then loopback_on; fi
    print_env
    ;;
  stop)
    if [[ -s "$dir/pulse.pid" ]]; then
      pid=$(cat "$dir/pulse.pid")
      if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
      fi
      rm -f "$dir/pulse.pid" "$dir/loopback.module"
    fi
    ;;
  loopback)
    case "${3:-}" in
      on) loopback_on ;;
      off) loopback_off ;;
      *) usage ;;
    esac
    ;;
  env) print_env ;;
  *) usage ;;
esac
