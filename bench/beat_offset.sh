#!/usr/bin/env bash
# Beat offset of the incoming deck against the outgoing deck in the heard mix of beat-synced transitions.
#
# Starts a private PulseAudio daemon with one null sink, records the sink's monitor with parec while
# parvolane-play plays a playlist of click tracks (outgoing clicks in one channel, incoming in the other), and
# measures by onset detection the offset between the two decks' sounds at every beat of each fade. Per material
# (click tracks, drum loops at 44.1 and 48 kHz) four playlists run in the same session: speed 1.0 and
# tempo-matched, automatic transitions and skips, with the engine's start on the beat, and for the materials in
# ANCHOR_MATERIALS also with the start on the 200 ms poll tick (the anchor, parvolane-play's --poll-only-start).
#
# Needs pulseaudio and pulseaudio-utils (installed with apt-get when missing) and python3.
# Environment: TRANSITIONS (default 20), BUILD_DIR (default build/release-beat-offset).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/release-beat-offset}
transitions=${TRANSITIONS:-20}

if ! command -v pulseaudio >/dev/null || ! command -v parec >/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends pulseaudio pulseaudio-utils >/dev/null
fi

if [ -z "${BUILD_DIR:-}" ] || [ ! -x "$build/tools/parvolane-play" ]; then
    cmake --preset release -B "$build" >/dev/null
    cmake --build "$build" --target parvolane-play -j2 >/dev/null
fi
play=$build/tools/parvolane-play

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run
export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
unset PULSE_SERVER
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
pulseaudio --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes -n \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=beat_offset rate=48000 channels=2" \
    --log-target="file:$work/pulse.log"
for _ in $(seq 50); do [ -s "$PULSE_RUNTIME_PATH/pid" ] && break; sleep 0.1; done
pulse_pid=$(cat "$PULSE_RUNTIME_PATH/pid")
trap 'kill "$pulse_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# Click tracks: beat periods of whole 512-sample hops at 48 kHz: 48 hops = 117.19 BPM, 50 hops = 112.5 BPM (tempo
# ratios 1.042 and 0.960), found by the analysis at full tempo within 0.003 %. 60 s tracks keep the 64 candidate
# start beats away from the end of the incoming track.
python3 "$here/beat_offset_tracks.py" "$work/click_a_left.wav" left 48 60
python3 "$here/beat_offset_tracks.py" "$work/click_a_right.wav" right 48 60
python3 "$here/beat_offset_tracks.py" "$work/click_b_right.wav" right 50 60
# Drum loops: a kick on every beat at tempos whose period is not a whole number of hops, a different kick on each
# deck. 44.1 kHz: 121 BPM (42.71 hops) and 116 BPM (44.55 hops, ratio 1.043); 48 kHz: 118.5 BPM (47.47 hops) and
# 123 BPM (45.73 hops, ratio 0.963).
python3 "$here/beat_offset_tracks.py" "$work/drum44_a_left.wav" left 42.7116 60 kick 44100 1.0
python3 "$here/beat_offset_tracks.py" "$work/drum44_a_right.wav" right 42.7116 60 kick 44100 1.3
python3 "$here/beat_offset_tracks.py" "$work/drum44_b_right.wav" right 44.5528 60 kick 44100 1.3
python3 "$here/beat_offset_tracks.py" "$work/drum48_a_left.wav" left 47.4684 60 kick 48000 1.0
python3 "$here/beat_offset_tracks.py" "$work/drum48_a_right.wav" right 47.4684 60 kick 48000 1.3
python3 "$here/beat_offset_tracks.py" "$work/drum48_b_right.wav" right 45.7317 60 kick 48000 1.3

if ! ("$play" --poll-only-start 2>&1 || true) | grep -q "no files given"; then
    echo "parvolane-play has no --poll-only-start: the anchor is skipped" >&2
    anchor=no
else
    anchor=yes
fi

# scenario LABEL FIRST SECOND [OPTIONS...]: a playlist alternating the two files, one transition per file.
scenario() {
    local label=$1 first=$2 second=$3
    shift 3
    local files=()
    for i in $(seq 0 "$transitions"); do
        if [ $((i % 2)) -eq 0 ]; then files+=("$first"); else files+=("$second"); fi
    done
    parec --device=beat_offset.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$label.raw" &
    local rec=$!
    sleep 0.3
    "$play" --audio-output pulse "$@" "${files[@]}" >"$work/$label.jsonl"
    sleep 0.3
    kill "$rec"
    wait "$rec" 2>/dev/null || true
    local done_transitions
    done_transitions=$(grep -c '"event":"transition"' "$work/$label.jsonl" || true)
    python3 "$here/beat_offset_measure.py" "$work/$label.raw" "$done_transitions" "$label"
    if [ -n "${KEEP_JSONL:-}" ]; then cp "$work/$label.jsonl" "$KEEP_JSONL.$label.jsonl"; fi
}

skips=()
for i in $(seq 1 "$transitions"); do skips+=(--skip-at "$(python3 -c "print(round(2.5 + ($i - 1) * 4.5, 3))")"); done

# MATERIALS: which tracks (click drum44 drum48); ANCHOR_MATERIALS: for which of them the poll-tick start runs too.
materials=${MATERIALS:-click drum44 drum48}
anchor_materials=${ANCHOR_MATERIALS:-click}
echo "# load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for material in $materials; do
    for start in onbeat poll; do
        [ "$start" = poll ] && { [ "$anchor" = no ] || [[ " $anchor_materials " != *" $material "* ]]; } && continue
        extra=()
        [ "$start" = poll ] && extra=(--poll-only-start)
        a=$work/${material}_a_left.wav
        # Automatic transitions near the end of each track (its beat has mostly passed when the transition
        # fires: the incoming deck starts at the outgoing deck's phase) and skips (they wait for the next beat).
        scenario "$material-speed1-auto-$start" "$a" "$work/${material}_a_right.wav" --no-tempo-match --start-near-end 4.5 "${extra[@]}"
        scenario "$material-speed1-skip-$start" "$a" "$work/${material}_a_right.wav" --no-tempo-match "${skips[@]}" "${extra[@]}"
        scenario "$material-tempo-auto-$start" "$a" "$work/${material}_b_right.wav" --start-near-end 4.5 "${extra[@]}"
        scenario "$material-tempo-skip-$start" "$a" "$work/${material}_b_right.wav" "${skips[@]}" "${extra[@]}"
    done
done
echo "# load average: $(cut -d' ' -f1-3 /proc/loadavg)"
