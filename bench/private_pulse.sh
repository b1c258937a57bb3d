# Sourced by the bench scripts that play through PulseAudio: start_private_pulse WORK SINK starts a PulseAudio
# daemon of their own, with one null sink named SINK (48 kHz stereo) and its runtime files under WORK, so that
# nothing of the desktop's sound server is heard or used. Sets pulse_pid; the caller kills it when done.
start_private_pulse() {
    export XDG_RUNTIME_DIR=$1/run
    export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
    unset PULSE_SERVER
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes -n \
        --load=module-native-protocol-unix \
        --load="module-null-sink sink_name=$2 rate=48000 channels=2" \
        --log-target="file:$1/pulse.log"
    for _ in $(seq 50); do [ -s "$PULSE_RUNTIME_PATH/pid" ] && break; sleep 0.1; done
    pulse_pid=$(cat "$PULSE_RUNTIME_PATH/pid")
}
