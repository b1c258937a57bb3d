#!/usr/bin/env bash
# Beat offset of transitions between real recordings (recorded drum-kit cadences, real music excerpts), measured
# by following each deck's position in its file through the fade (bench/beat_offset_real_measure.py: waveform
# matching, no onset detection), with the engine's own figures per transition beside it.
#
# Makes the material from bench/real_material.json (installs its Debian packages when missing), starts a
# private PulseAudio daemon with one null sink and records its monitor with parec while parvolane-play plays a
# playlist alternating a pair of files (the outgoing deck in one channel, the incoming in the other). Rows:
# cadences and music, speed 1.0 (--no-tempo-match, the same tempo on both decks) and tempo-matched, automatic
# transitions and skips; each row is TRANSITIONS transitions spread over the pairs of its kind. Before each
# cadence row pair, the floor under the engine (plain decks started on onsets, no engine). Idle rows always;
# the rows matching BUSY_ROWS again with both cores kept busy by two busy loops. Ends with the tables.
#
# Run time: 4-7 minutes a row on the shared 2-core machine at a load average of 5-17, about 50 minutes for all rows
# with the defaults (the measure runs between
# recordings, never during one); RUN_LIMIT (seconds, default 2400) stops starting new rows once passed.
# Environment: TRANSITIONS (default 20), ROWS (regular expression over KIND-SPEED-MODE-LOAD labels, e.g.
# cadence-tempo-skip-idle), BUSY_ROWS (default 'tempo-(skip|floor)'), BUILD_DIR (default build/release; built when
# parvolane-play is missing), MATERIAL_DIR (reuse material made before), RESULTS (keep the JSON lines),
# KEEP (a path prefix: recordings and events kept), LOCK (a lock file held exclusively for the run),
# PYTHON (default /usr/bin/python3, which has Debian's python3-numpy).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/release}
transitions=${TRANSITIONS:-20}
py=${PYTHON:-/usr/bin/python3}
run_limit=${RUN_LIMIT:-2400}

need=()
command -v pulseaudio >/dev/null || need+=(pulseaudio)
command -v parec >/dev/null || need+=(pulseaudio-utils)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
"$py" -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "install first: apt-get install ${need[*]}" >&2; exit 1; }
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ ! -x "$build/tools/parvolane-play" ]; then
    cmake --preset release -B "$build" >/dev/null
    cmake --build "$build" --target parvolane-play -j2 >/dev/null
fi
play=$build/tools/parvolane-play

work=$(mktemp -d)
material=${MATERIAL_DIR:-$work/material}
if [ ! -f "$material/cad120_left.json" ]; then
    "$py" "$here/real_material.py" "$here/real_material.json" "$material" >"$work/material.txt"
fi

source "$here/private_pulse.sh"
start_private_pulse "$work" beat_offset
busy=()
stop_busy() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    busy=()
}
cleanup() {
    [ "$BASHPID" = "$$" ] || return 0
    stop_busy
    kill "$pulse_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
results=${RESULTS:-$work/results.jsonl}
: >"$results"

# value NAME KEY: a field of a material's JSON.
value() { "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$material/$1.json" "$2"; }

# pairs KIND-SPEED: the material pairs of a row kind, one "LEFT RIGHT" a line.
pairs() {
    "$py" -c 'import json,sys
for l, r in json.load(open(sys.argv[1]))["pairs"][sys.argv[2]]: print(l, r)' "$here/real_material.json" "$1"
}

# record LABEL COMMAND...: the sink's monitor recorded into LABEL.raw while COMMAND runs (a stop by timeout is
# its end), its output in LABEL.jsonl.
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

# run_pair ROW LOAD LEFT RIGHT COUNT: COUNT transitions alternating LEFT and RIGHT, recorded and measured.
run_pair() {
    local row=$1 load=$2 left=$3 right=$4 count=$5
    local label="$row-$load-$left"
    local files=() options=() skips=() limit=()
    for i in $(seq 0 "$count"); do
        if [ $((i % 2)) -eq 0 ]; then files+=("$material/$left.wav"); else files+=("$material/$right.wav"); fi
    done
    [[ $row == *-speed1-* ]] && options+=(--no-tempo-match)
    local slow kind=${row%%-*}
    slow=$("$py" -c 'import sys; print(60 / min(float(sys.argv[1]), float(sys.argv[2])))' \
        "$(value "$left" bpm)" "$(value "$right" bpm)")
    if [[ $row == *-auto ]]; then
        # Each track moved near its end when it becomes current: room for a fade of four beats before the
        # drums end (a cadence rings out for 3 s after its last hit) and two seconds to plan it.
        local ring=0
        [ "$kind" = cadence ] && ring=3
        options+=(--start-near-end "$("$py" -c "print(round($ring + 4 * $slow + 2.0, 3))")")
    else
        # A skip every fade of four beats plus the ramp back to 1.0 (2 s) when tempo-matched, else plus 1.2 s.
        local extra=1.2
        [[ $row == *-tempo-* ]] && extra=2.3
        local every
        every=$("$py" -c "print(round(4 * $slow + $extra, 3))")
        for i in $(seq 1 "$count"); do
            skips+=(--skip-at "$("$py" -c "print(round(3.0 + ($i - 1) * $every, 3))")")
        done
        # The skips count from when the files are analysed, which took up to 40 s on the loaded machine.
        limit=(timeout "$("$py" -c "print(round(3.0 + ($count - 1) * $every + 60, 3))")")
    fi
    record "$label" "${limit[@]}" "$play" --audio-output pulse "${options[@]}" "${skips[@]}" "${files[@]}"
    "$py" "$here/beat_offset_real_measure.py" "$work/$label.raw" "$work/$label.jsonl" "$material" "$left" \
        "$right" "$row-$load" >>"$results"
    rm -f "$work/$label.raw"
}

# run_floor ROW LOAD LEFT RIGHT COUNT: the floor under the engine on this material: COUNT starts on two plain
# decks without the engine (parvolane-play's --plain-starts: the right file paused on a drum onset, unpaused
# when the left one reaches one of its own, heard four beats), measured as the transitions are.
run_floor() {
    local row=$1 load=$2 left=$3 right=$4 count=$5
    local label="$row-$load-$left" options=()
    [[ $row == *-speed1-* ]] && options+=(--no-tempo-match)
    record "$label" "$play" --audio-output pulse "${options[@]}" --plain-starts "$count" \
        "$material/$left.wav" "$material/$right.wav"
    "$py" "$here/beat_offset_real_measure.py" "$work/$label.raw" "$work/$label.jsonl" "$material" "$left" \
        "$right" "$row-$load" >>"$results"
    rm -f "$work/$label.raw"
}

with_load() {
    local load=$1
    shift
    if [ "$load" = busy ]; then
        for _ in 1 2; do
            bash -c 'while :; do :; done' &
            busy+=($!)
        done
    fi
    "$@"
    stop_busy
}

run_row() {
    local row=$1 load=$2
    # KIND-SPEED-MODE: the pairs of KIND-SPEED.
    local kind=${row%%-*} rest=${row#*-}
    mapfile -t list < <(pairs "$kind-${rest%%-*}")
    local n=${#list[@]} per run=run_pair
    per=$(((transitions + n - 1) / n))
    [[ $row == *-floor ]] && run=run_floor
    for p in "${list[@]}"; do
        # shellcheck disable=SC2086
        with_load "$load" "$run" "$row" "$load" $p "$per"
    done
}

if [ -n "${LOCK:-}" ]; then
    exec 9>"$LOCK"
    flock -x 9
fi
started=$(date +%s)
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); engine $(git -C "$root" log -1 --format='%h %s' -- src tools | cut -c1-80)"
echo "# before: $(uptime)"
# Every idle row first, then the busy ones: a run stopped by RUN_LIMIT loses busy rows before idle ones.
for load in idle busy; do
    for kind in cadence music; do
        for speed in speed1 tempo; do
            for mode in floor auto skip; do
                # The floor: cadences only (a music grid read at 2/3 of its tempo lists off-beats, and plain
                # starts take listed beats as they come).
                [ "$mode" = floor ] && [ "$kind" = music ] && continue
                row=$kind-$speed-$mode
                [[ "$row-$load" =~ ${ROWS:-.} ]] || continue
                [ "$load" = idle ] || [[ "$row" =~ ${BUSY_ROWS:-tempo-(skip|floor)} ]] || continue
                if [ $(($(date +%s) - started)) -gt "$run_limit" ]; then
                    echo "# RUN_LIMIT passed: $row-$load not run"
                    continue
                fi
                echo "# $row-$load $(date -u +%H:%M:%S) load $(cut -d' ' -f1-3 /proc/loadavg)"
                run_row "$row" "$load"
            done
        done
    done
done
echo "# after: $(uptime)"
[ -n "${LOCK:-}" ] && flock -u 9
"$py" "$here/beat_offset_real_summary.py" "$results"
