#!/usr/bin/env bash
# The click and the count-in heard against the track's drum onsets, and loop jumps, on a PulseAudio null sink.
#
# Makes the cadences of bench/real_material.json (recorded drum-kit samples with human timing, sound in the
# left channel), starts a private PulseAudio daemon with one null sink, and records its monitor with parec while
# parvolane-play plays the 120 BPM cadence with PARVOLANE_CLICK_APART set (the track in the left channel, the
# click in the right). Rows, each at 100 % and 70 % practice tempo:
#   click   the click on every beat for PLAY seconds from the track's start;
#   countin a count-in of 4 (no click), COUNTINS times (default 10): the track's first beat against where the
#           click after the last would be;
#   loop    the click on every beat over an 8-beat loop for PLAY seconds: the first click after each jump against
#           where it should be, and the longest digital silence at the jump.
# bench/click_offset_measure.py prints one JSON line per row. The load average is printed before and after.
# Environment: ROWS (regular expression over NAME-TEMPO labels, e.g. click-70), PLAY (seconds a row plays, default 40), BUILD_DIR (default build/release; built when
# parvolane-play is missing), MATERIAL_DIR (reuse material made before), KEEP (a folder: recordings kept),
# PYTHON (default /usr/bin/python3, which has Debian's python3-numpy).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/release}
py=${PYTHON:-/usr/bin/python3}
play_for=${PLAY:-40}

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
start_private_pulse "$work" click_offset
cleanup() {
    kill "$pulse_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

track=$material/cad120_left
period=$("$py" -c 'import json,sys; print(60 / json.load(open(sys.argv[1]))["bpm"])' "$track.json")

# row NAME TEMPO OPTIONS...: one recording and its figures.
row() {
    local name=$1 tempo=$2
    shift 2
    local label="$name-$tempo"
    [[ $label =~ ${ROWS:-.} ]] || return 0
    label+=${ROW_SUFFIX:-}
    parec --device=click_offset.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 \
        >"$work/$label.raw" &
    local rec=$!
    sleep 0.3
    PARVOLANE_CLICK_APART=1 timeout $((play_for + 60)) "$play" --audio-output pulse --practice-tempo "$tempo" \
        --play-for "$play_for" "$@" "$track.wav" >"$work/$label.jsonl" || true
    sleep 0.3
    kill "$rec"
    wait "$rec" 2>/dev/null || true
    ffmpeg -loglevel error -y -f s16le -ar 48000 -ac 2 -i "$work/$label.raw" "$work/$label.wav"
    local count_in=0
    [ "$name" = countin ] && count_in=4
    local heard
    heard=$("$py" -c "print($period * 100 / $tempo)")
    echo "{\"row\": \"$label\", \"figures\": $("$py" "$here/click_offset_measure.py" "$work/$label.wav" \
        "$work/$label.jsonl" "$heard" "$count_in" "$track.json" "$("$py" -c "print($tempo / 100)")")}"
    if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP"; cp "$work/$label".{wav,jsonl} "$KEEP/"; fi
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); before: $(uptime)"
for tempo in 100 70; do
    row click "$tempo" --click 1
    for i in $(seq "${COUNTINS:-10}"); do
        ROW_SUFFIX=-$i row countin "$tempo" --count-in 4 --play-for 10
    done | tee "$work/countin-$tempo.txt"
    [ -s "$work/countin-$tempo.txt" ] && "$py" -c '
import json, sys
import numpy as np
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
v = [r["figures"]["count_in"]["first_beat_vs_expected_ms"] for r in rows
     if "first_beat_vs_expected_ms" in r["figures"].get("count_in", {})]
a = np.abs(v)
print(json.dumps({"row": "countin-summary-" + sys.argv[2], "n": len(v), "recordings": len(rows),
                  "median_ms": round(float(np.median(a)), 3),
                  "p95_ms": round(float(np.percentile(a, 95)), 3), "max_ms": round(float(a.max()), 3),
                  "mean_signed_ms": round(float(np.mean(v)), 3)}))' "$work/countin-$tempo.txt" "$tempo" || true
    row loop "$tempo" --click 1 --loop-beats 8 8
done
echo "# after: $(uptime)"
