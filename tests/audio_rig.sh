#!/usr/bin/env bash
# Private sound server for tests, isolated in one directory: classic
# PulseAudio, or PipeWire with WirePlumber and pipewire-pulse, as most current
# desktops run. Either way clients reach it through the PulseAudio socket
# DIR/native.
#   start DIR [--loopback]   speaker (default sink) and micsink (its monitor is
#                            the default source, the microphone); prints the
#                            environment to use
#   stop DIR                 ends the server started in DIR
#   loopback DIR on|off      speaker output heard by the microphone, or not
#   env DIR                  prints the environment again
# RIG_SERVER=pulseaudio|pipewire chooses the server at start (default
# pulseaudio); the other commands use the one running in DIR. RIG_ROOM (see
# below) chooses PipeWire's room.
set -euo pipefail

usage() {
  echo "usage: [RIG_SERVER=pulseaudio|pipewire] $0 start DIR [--loopback] | stop DIR |" \
    "loopback DIR on|off | env DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
cmd=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
socket="$dir/native"

# Everything the servers or their tools could touch stays inside DIR.
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache" XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/run/pulse" \
  PULSE_STATE_PATH="$dir/state/pulse" PULSE_SERVER="unix:$socket" \
  PULSE_CLIENTCONFIG="$dir/client.conf"
unset PULSE_COOKIE DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME

if [[ -s "$dir/server" ]]; then
  server=$(cat "$dir/server")
  [[ "$cmd" == start && -n "${RIG_SERVER:-}" ]] && server=$RIG_SERVER
else
  server=${RIG_SERVER:-pulseaudio}
fi
case "$server" in
  pulseaudio | pipewire) ;;
  *)
    echo "unknown RIG_SERVER '$server' (pulseaudio or pipewire)" >&2
    exit 2
    ;;
esac

# PipeWire's processes find each other there, and on a session bus of the
# rig's own.
if [[ "$server" == pipewire ]]; then
  export PIPEWIRE_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
fi

# Loopback latency and level: close to a laptop speaker heard by its microphone.
# PulseAudio's loopback passes the audio between the two sinks' threads
# through a queue; at 30 ms it ran dry now and then on a busy 2-core machine
# (its log: "Could not peek into queue"), and each time the echo came 1-2 ms
# later for good, which no room does. 60 ms leaves it room. PipeWire's
# loopback keeps 30 ms.
if [[ "$server" == pulseaudio ]]; then
  loop_latency_ms=${RIG_LOOPBACK_MS:-60}
else
  loop_latency_ms=${RIG_LOOPBACK_MS:-30}
fi
room=${RIG_ROOM:-loopback}
loop_gain=${RIG_LOOPBACK_GAIN:--6dB}

print_env() {
  echo "PULSE_SERVER=unix:$socket"
  echo "PULSE_RUNTIME_PATH=$PULSE_RUNTIME_PATH"
}

server_up() { pactl info >/dev/null 2>&1; }

# pactl takes "-6dB" as relative to the stream's volume; a linear factor is
# absolute, whatever volume a stream started with.
# A second argument scales the factor.
linear_gain() { awk -v g="${1%dB}" -v k="${2:-1}" 'BEGIN { printf "%.4f", k * 10 ^ (g / 20) }'; }

# Sink input of the loopback's playback stream: on PulseAudio it carries the
# module's index as owner, on PipeWire the node name the rig gave it.
loopback_input() {
  if [[ "$server" == pulseaudio ]]; then
    pactl list sink-inputs | awk -v m="$(cat "$dir/loopback.module")" \
      '/^Sink Input #/ { id = substr($3, 2) } /Owner Module:/ && $3 == m { print id; exit }'
  else
    pactl list sink-inputs | awk \
      '/^Sink Input #/ { id = substr($3, 2) } /node.name = "rig.room.playback"/ { print id; exit }'
  fi
}

# RIG_ROOM=link makes PipeWire's room a direct link of the speaker's monitor
# into micsink, within the graph's cycle. It joins the two null sinks, each
# timer-driven, into one graph, which no desk has: on a starved machine that
# graph runs late and then catches up, and the microphone's audio came up
# to 20 s late, in bursts, while the loopback's stayed within 42 ms. The
# link sums the speaker's two channels; the speaker's monitor carries its
# volume (monitor.channel-volumes), set to half the room's gain, so that the
# microphone hears their average at that gain, as on PulseAudio.
room_links=("speaker:monitor_FL micsink:playback_MONO" "speaker:monitor_FR micsink:playback_MONO")

# The room on PipeWire by default: its own loopback, two streams with a
# queue between them, as a speaker and a microphone are two devices with
# clocks of their own. It loses server cycles now and then on a saturated
# machine, and each lost one moves the echo for good, as a device's xrun
# does. In a process of its own, so that it is not tied to pipewire-pulse
# and runs realtime like the server.
# Its capture is mono: PipeWire's downmix, normalised, averages the speaker's
# two channels as PulseAudio's remix does, so both rigs give the microphone
# the same level.
write_pipewire_loopback_conf() {
  cat >"$dir/loopback.conf" <<PW
context.properties = { core.daemon = false core.name = rig-room log.level = 2 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-loopback
    args = {
      node.description = room
      audio.channels = 1
      audio.position = [ MONO ]
      target.delay.sec = $(awk -v ms="$loop_latency_ms" 'BEGIN { printf "%.3f", ms / 1000 }')
      capture.props = { node.name = rig.room.capture target.object = speaker
                        stream.capture.sink = true channelmix.normalize = true
                        node.dont-reconnect = true }
      playback.props = { node.name = rig.room.playback target.object = micsink
                         node.dont-reconnect = true }
    }
  }
]
PW
}

loopback_on() {
  if [[ "$server" == pulseaudio ]]; then
    [[ -s "$dir/loopback.module" ]] && return 0
    pactl load-module module-loopback source=speaker.monitor sink=micsink \
      latency_msec="$loop_latency_ms" adjust_time=0 source_dont_move=true sink_dont_move=true \
      remix=true >"$dir/loopback.module"
  elif [[ "$room" == link ]]; then
    [[ -e "$dir/room.links" ]] && return 0
    pactl set-sink-volume speaker "$(linear_gain "$loop_gain" 0.5)"
    local link
    for link in "${room_links[@]}"; do
      # shellcheck disable=SC2086 # two ports
      pw-link $link || { echo "room not linked on $server, see $dir" >&2; return 1; }
    done
    touch "$dir/room.links"
  else
    [[ -s "$dir/loopback.pid" ]] && alive "$(cat "$dir/loopback.pid")" && return 0
    write_pipewire_loopback_conf
    pipewire -c "$dir/loopback.conf" >>"$dir/loopback.log" 2>&1 </dev/null &
    echo $! >"$dir/loopback.pid"
  fi
  # A server's first playback through the room reports a capture latency
  # far from the real one for a moment; a desktop's long-running server is
  # past that, so the rig plays a moment of silence first.
  head -c 9600 /dev/zero | pacat --raw --rate=16000 --channels=1 --format=s16le -d speaker || true
  [[ -e "$dir/room.links" ]] && return 0
  local input=""
  for _ in $(seq 50); do
    input=$(loopback_input)
    [[ -n "$input" ]] && break
    sleep 0.1
  done
  if [[ -z "$input" ]]; then
    echo "loopback did not appear on $server, see $dir" >&2
    return 1
  fi
  pactl set-sink-input-volume "$input" "$(linear_gain "$loop_gain")"
}

# The servers outlive this script, so init reaps them, and not every init
# does so at once: a zombie has ended.
alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# Ends a process the rig started, politely first.
stop_pid() {
  local file=$1 pid
  [[ -s "$file" ]] || return 0
  pid=$(cat "$file")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$file"
}

loopback_off() {
  if [[ -s "$dir/loopback.module" ]]; then
    pactl unload-module "$(cat "$dir/loopback.module")" || true
    rm -f "$dir/loopback.module"
  fi
  stop_pid "$dir/loopback.pid"
  if [[ -e "$dir/room.links" ]]; then
    local link
    for link in "${room_links[@]}"; do
      # shellcheck disable=SC2086 # two ports
      pw-link -d $link || true
    done
    pactl set-sink-volume speaker 1.0 || true
    rm -f "$dir/room.links"
  fi
}

# Waits up to five seconds for a condition; fails if a process the rig
# started has died meanwhile.
wait_for() {
  local what=$1 check=$2
  shift 2
  for _ in $(seq 50); do
    $check && return 0
    for pidfile in "$@"; do
      if ! alive "$(cat "$pidfile")"; then
        echo "$(basename "$pidfile" .pid) ended while waiting for $what, see $dir/*.log" >&2
        return 1
      fi
    done
    sleep 0.1
  done
  echo "$server: no $what, see $dir/*.log" >&2
  return 1
}

start_pulseaudio() {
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
  wait_for "answer" server_up "$dir/pulse.pid"
}

have_sinks() { [[ $(pactl list short sinks | grep -cE $'^[0-9]+\t(speaker|micsink)\t') == 2 ]]; }

pipewire_ready() {
  pactl info 2>/dev/null | grep -q "^Default Sink: speaker$" &&
    pactl info 2>/dev/null | grep -q "^Default Source: micsink.monitor$"
}

start_pipewire() {
  local conf="$XDG_CONFIG_HOME"
  mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/pipewire/pipewire-pulse.conf.d" \
    "$conf/wireplumber/main.lua.d" "$conf/wireplumber/bluetooth.lua.d"
  # The two null sinks belong to the server itself, not to pipewire-pulse.
  # The system's pipewire.conf (module-rt among them) gives realtime where
  # the limits allow; rtkit is not on the rig's private bus, so not asked.
  # In a virtual machine PipeWire keeps its cycle at 1024 samples or more
  # (its vm.overrides), since a vCPU woken from idle can come too late for a
  # shorter one. A container hides the machine from that check, and on an
  # idle 2-core VM the 256-sample cycle our streams ask for lost a cycle
  # every second or so: the microphone's audio and the echo stepped by 5 ms
  # each time. The rig looks for the CPU's hypervisor flag instead.
  local quantum=""
  if grep -qw hypervisor /proc/cpuinfo; then
    quantum="context.properties = { default.clock.min-quantum = 1024 }"
  fi
  cat >"$conf/pipewire/pipewire.conf.d/rig.conf" <<PW
$quantum
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = speaker
             node.description = speaker media.class = Audio/Sink
             monitor.channel-volumes = true
             audio.rate = 48000 audio.channels = 2 audio.position = [ FL FR ] } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = micsink
             node.description = micsink media.class = Audio/Sink
             audio.rate = 48000 audio.channels = 1 audio.position = [ MONO ] } }
]
PW
  cat >"$conf/pipewire/pipewire-pulse.conf.d/rig.conf" <<PW
pulse.properties = { server.address = [ "unix:$socket" ] }
PW
  # No hardware, and no stream volume or target remembered from a previous
  # start: every start is as fresh as the PulseAudio rig's.
  cat >"$conf/wireplumber/main.lua.d/60-rig.lua" <<LUA
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
stream_defaults.properties["restore-props"] = false
stream_defaults.properties["restore-target"] = false
LUA
  echo 'bluez_monitor.enabled = false' >"$conf/wireplumber/bluetooth.lua.d/60-rig.lua"
  rm -rf "$XDG_STATE_HOME/wireplumber"

  dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    --print-pid=1 >"$dir/dbus.pid" </dev/null
  pipewire >"$dir/pipewire.log" 2>&1 </dev/null &
  echo $! >"$dir/pipewire.pid"
  wait_for "pipewire socket" "test -S $dir/run/pipewire-0" "$dir/pipewire.pid"
  wireplumber >"$dir/wireplumber.log" 2>&1 </dev/null &
  echo $! >"$dir/wireplumber.pid"
  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 </dev/null &
  echo $! >"$dir/pipewire-pulse.pid"
  local pids=("$dir/pipewire.pid" "$dir/wireplumber.pid" "$dir/pipewire-pulse.pid")
  wait_for "answer" server_up "${pids[@]}"
  # The defaults go through WirePlumber, which must have seen the sinks.
  wait_for "sinks" have_sinks "${pids[@]}"
  pactl set-default-sink speaker
  pactl set-default-source micsink.monitor
  wait_for "default devices" pipewire_ready "${pids[@]}"
}

stop_all() {
  stop_pid "$dir/loopback.pid"
  rm -f "$dir/loopback.module" "$dir/room.links"
  stop_pid "$dir/pulse.pid"
  stop_pid "$dir/pipewire-pulse.pid"
  stop_pid "$dir/wireplumber.pid"
  stop_pid "$dir/pipewire.pid"
  stop_pid "$dir/dbus.pid"
}

case "$cmd" in
  start)
    loopback=0
    [[ "${3:-}" == "--loopback" ]] && loopback=1
    for pidfile in "$dir/pulse.pid" "$dir/pipewire.pid"; do
      if [[ -s "$pidfile" ]] && alive "$(cat "$pidfile")"; then
        echo "already running in $dir" >&2
        exit 1
      fi
    done
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" \
      "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
    chmod 700 "$XDG_RUNTIME_DIR"
    rm -f "$socket" "$dir/loopback.module" "$dir/room.links" "$dir/run/bus" "$dir/run/pipewire-0"
    echo "$server" >"$dir/server"
    printf 'autospawn = no\n' >"$dir/client.conf"
    if ! "start_$server"; then
      stop_all
      exit 1
    fi
    if ((loopback)); then loopback_on; fi
    print_env
    ;;
  stop) stop_all ;;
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
