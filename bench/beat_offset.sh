#!/usr/bin/env bash
# Beat offset of the incoming deck against the outgoing deck in the heard mix of beat-synced transitions.
#
# Starts a private PulseAudio daemon with one null sink, records the sink's monitor with parec while
# parvolane-play plays a playlist of click tracks (outgoing clicks in one channel, incoming in the other), and
# measures by onset detection the offset between the two decks' sounds at every beat of each fade. Per material
# (click tracks, drum loops at 44.1 and 48 kHz) four rows: speed 1.0 and tempo-matched, automatic transitions and
# skips, each with the engine's start on the beat and with the start on the 200 ms poll tick (the anchor,
# parvolane-play's --poll-only-start). Every row runs twice in a row: on the machine as it is (run the script
# while nothing else runs: `LOCK=/tmp/parvolane-quiet.lock bench/beat_offset.sh` on the shared machine), and
# with both cores kept busy by two busy loops the script starts. Per material also the floor under the engine:
# starts on two plain decks without the engine (parvolane-play's --plain-starts), at speed 1.0 and at the tempo
# ratio, and the steadiness of one deck alone. Ends with the tables (Markdown).
#
# Needs pulseaudio and pulseaudio-utils (installed with apt-get when missing) and python3.
# Environment: TRANSITIONS (default 20), ANCHOR_TRANSITIONS (default TRANSITIONS), MATERIALS (default click drum44 drum48),
# LOADS (default idle busy), ROWS (a regular expression over the row labels, MATERIAL-ROW-START-LOAD,
# MATERIAL-plain-speed1|tempo-LOAD and MATERIAL-steady-SPEED-LOAD), BUILD_DIR (default
# build/release-beat-offset), RESULTS (a file to keep the JSON lines in), KEEP (a path prefix: each recording and
# the player's events are kept there), LOCK (a lock file to hold exclusively
# for the run: /tmp/parvolane-quiet.lock on the shared machine).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/release-beat-offset}
transitions=${TRANSITIONS:-20}
anchor_transitions=${ANCHOR_TRANSITIONS:-$transitions}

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
source "$here/private_pulse.sh"
start_private_pulse "$work" beat_offset
busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    busy=()
}
cleanup() {
    # Subshells inherit the trap: only the script itself cleans up.
    [ "$BASHPID" = "$$" ] || return 0
    stop_busy
    kill "$pulse_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
results=${RESULTS:-$work/results.jsonl}
: >"$results"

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
# One deck alone, 16 s of each material's first track, for the steadiness of its beats at 1.0, 0.96 and 1.04.
python3 "$here/beat_offset_tracks.py" "$work/click_steady.wav" left 48 16
python3 "$here/beat_offset_tracks.py" "$work/drum44_steady.wav" left 42.7116 16 kick 44100 1.0
python3 "$here/beat_offset_tracks.py" "$work/drum48_steady.wav" left 47.4684 16 kick 48000 1.0

# scenario LABEL COUNT FIRST SECOND [OPTIONS...]: a playlist alternating the two files, COUNT transitions.
scenario() {
    local label=$1 count=$2 first=$3 second=$4
    shift 4
    local files=()
    for i in $(seq 0 "$count"); do
        if [ $((i % 2)) -eq 0 ]; then files+=("$first"); else files+=("$second"); fi
    done
    local skips=() limit=()
    if [[ " $* " == *" --skip "* ]]; then
        # Skips every 4.5 s when tempo-matched (the fade, about 2 s, and the ramp back to 1.0, 2 s, end before
        # the next one), else every 3.5 s.
        local every=3.5
        [[ " $* " == *" --no-tempo-match "* ]] || every=4.5
        for i in $(seq 1 "$count"); do
            skips+=(--skip-at "$(python3 -c "print(round(2.5 + ($i - 1) * $every, 3))")")
        done
        # The last track would play on to its end: stopped once its fade and ramp are over.
        limit=(timeout "$(python3 -c "print(round(2.5 + ($count - 1) * $every + 5, 3))")")
    fi
    local options=()
    for o in "$@"; do [ "$o" = --skip ] || options+=("$o"); done
    record "$label" "${limit[@]}" "$play" --audio-output pulse "${options[@]}" "${skips[@]}" "${files[@]}"
    # Measured between recordings, never during one.
    measure "$label"
}

# steady LABEL FILE SPEED: one deck alone at SPEED from the start of FILE to its end.
steady() {
    local label=$1 file=$2 speed=$3
    record "$label" "$play" --audio-output pulse --steady-speed "$speed" "$file"
    python3 "$here/beat_offset_measure.py" --steady "$work/$label.raw" "$label" "$speed" >>"$results"
    rm -f "$work/$label.raw"
}

# plain LABEL COUNT FIRST SECOND [OPTIONS...]: the floor under the engine, COUNT starts on two plain decks (see
# parvolane-play's --plain-starts), each heard for four beats.
plain() {
    local label=$1 count=$2 first=$3 second=$4
    shift 4
    record "$label" "$play" --audio-output pulse --plain-starts "$count" "$@" "$first" "$second"
    # No ramp to follow: measured as a speed 1.0 run.
    measure "$label" 1.0
}

# record LABEL COMMAND...: the sink's monitor recorded into LABEL.raw while COMMAND runs, its output in
# LABEL.jsonl (a stop by timeout is its end); both kept under KEEP.
record() {
    local label=$1
    shift
    parec --device=beat_offset.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$label.raw" &
    local rec=$!
    sleep 0.3
    "$@" >"$work/$label.jsonl" || [ $? -eq 124 ]
    sleep 0.3
    kill "$rec"
    wait "$rec" 2>/dev/null || true
    if [ -n "${KEEP:-}" ]; then cp "$work/$label.jsonl" "$KEEP.$label.jsonl"; cp "$work/$label.raw" "$KEEP.$label.raw"; fi
}

# measure LABEL [RATIO]: the figures of one recording; RATIO (default: those of its first two transitions) as
# the measure script takes it.
measure() {
    local label=$1 done_transitions ratio=${2:-}
    done_transitions=$(grep -c '"event":"transition"' "$work/$label.jsonl" || true)
    # The ratio from the left track to the right one (the first transition), and back (the second).
    [ -n "$ratio" ] || ratio=$(python3 -c 'import json,sys
lines=[json.loads(l) for l in open(sys.argv[1])]
print(",".join([str(l["ratio"]) for l in lines if l["event"] == "transition"][:2]) or "1.0")' "$work/$label.jsonl")
    python3 "$here/beat_offset_measure.py" "$work/$label.raw" "$done_transitions" "$label" "$ratio" >>"$results"
    rm -f "$work/$label.raw"
}

# with_load idle|busy COMMAND...: busy keeps both cores at work with two plain busy loops meanwhile.
with_load() {
    local load=$1
    shift
    if [ "$load" = busy ]; then
        for _ in 1 2; do
            nice -n 0 bash -c 'while :; do :; done' &
            busy+=($!)
            sleep 0.05
        done
    fi
    "$@"
    stop_busy
}

materials=${MATERIALS:-click drum44 drum48}
loads=${LOADS:-idle busy}
# LOCK: a lock file held exclusively for the whole run (the shared machine's quiet lock: other heavy work waits
# meanwhile).
if [ -n "${LOCK:-}" ]; then
    exec 9>"$LOCK"
    flock -x 9
fi
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); before: $(uptime)"
for material in $materials; do
    a=$work/${material}_a_left.wav
    for row in speed1-auto speed1-skip tempo-auto tempo-skip; do
        second=$work/${material}_a_right.wav
        options=()
        case $row in
        speed1-*) options+=(--no-tempo-match) ;;
        tempo-*) second=$work/${material}_b_right.wav ;;
        esac
        # Automatic transitions near the end of each track (its beat has mostly passed when the transition
        # fires: the incoming deck starts at the outgoing deck's phase) and skips (they wait for the next beat).
        case $row in
        speed1-auto) options+=(--start-near-end 3.0) ;;
        tempo-auto) options+=(--start-near-end 4.5) ;;
        *-skip) options+=(--skip) ;;
        esac
        for start in onbeat poll; do
            extra=()
            count=$transitions
            [ "$start" = poll ] && extra=(--poll-only-start) && count=$anchor_transitions
            for load in $loads; do
                [[ "$material-$row-$start-$load" =~ ${ROWS:-.} ]] || continue
                with_load "$load" scenario "$material-$row-$start-$load" "$count" "$a" "$second" "${options[@]}" "${extra[@]}"
            done
        done
    done
    for row in speed1 tempo; do
        options=() second=$work/${material}_b_right.wav
        [ $row = speed1 ] && options=(--no-tempo-match) && second=$work/${material}_a_right.wav
        for load in $loads; do
            [[ "$material-plain-$row-$load" =~ ${ROWS:-.} ]] || continue
            with_load "$load" plain "$material-plain-$row-$load" "$transitions" "$a" "$second" "${options[@]}"
        done
    done
    for speed in 1.0 0.96 1.04; do
        for load in $loads; do
            [[ "$material-steady-$speed-$load" =~ ${ROWS:-.} ]] || continue
            with_load "$load" steady "$material-steady-$speed-$load" "$work/${material}_steady.wav" "$speed"
        done
    done
done
echo "# after: $(uptime)"
[ -n "${LOCK:-}" ] && flock -u 9
python3 "$here/beat_offset_summary.py" "$results"
