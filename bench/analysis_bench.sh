#!/usr/bin/env bash
# Beat analysis benchmarks against their anchors, measured in one run:
#   1. analyze of a generated 3-minute 44.1 kHz stereo MP3 against `ffmpeg -i in.mp3 out.wav`
#   2. the analysis of the decoded WAV (read and stages) against `aubiotrack` on the same WAV
#   3. peak memory of parvolane-analyze on a 10-minute stereo WAV above its baseline (a 0.1 s WAV)
# Usage: bench/analysis_bench.sh [BUILD_DIR]   (default build/release-analysis, release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release-analysis}
cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target analysis_bench parvolane-analyze -j2 >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# A drum-like click at 120 BPM on both channels (the right one softer) over a little noise.
CLICKS="0.8*sin(2*PI*1000*t)*exp(-100*mod(t,0.5))+0.01*(random(0)-0.5)"
CLICKS_R="0.6*sin(2*PI*1000*t)*exp(-100*mod(t,0.5))+0.01*(random(1)-0.5)"
gen() { ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
  -i "aevalsrc=exprs='$CLICKS|$CLICKS_R':s=44100:d=$1" "${@:2}"; }
gen 180 -c:a libmp3lame -b:a 192k "$WORK/in.mp3"
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$WORK/in.mp3" "$WORK/in.wav"
gen 600 -c:a pcm_s16le "$WORK/long.wav"
gen 0.1 -c:a pcm_s16le "$WORK/tiny.wav"

PARVOLANE_BENCH_MP3="$WORK/in.mp3" PARVOLANE_BENCH_WAV="$WORK/in.wav" \
  "$BUILD/bench/analysis_bench" --benchmark_format=json --benchmark_out="$WORK/bench.json" \
  --benchmark_out_format=json >/dev/null

peak_kb() { /usr/bin/time -v "$BUILD/tools/parvolane-analyze" --cache "$WORK/cache" "$1" 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'; }
LONG_KB=$(peak_kb "$WORK/long.wav")
BASE_KB=$(peak_kb "$WORK/tiny.wav")

python3 - "$WORK/bench.json" "$LONG_KB" "$BASE_KB" <<'PY'
import json, sys
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
long_kb, base_kb = int(sys.argv[2]), int(sys.argv[3])
def pair(ours, anchor):
    o, a = runs[ours], runs[anchor]
    # In-process figures carry their own CPU time; the anchors' CPU time is their child processes'.
    return o["real_time"], a["real_time"], o["cpu_time"], a["cpu_ms"]
ow, aw, oc, ac = pair("Analyze/mp3", "FfmpegToWav/mp3")
print(f"analyze 3-min MP3 vs ffmpeg -i in.mp3 out.wav: wall {ow:.0f} / {aw:.0f} ms = {ow / aw:.2f}; "
      f"CPU {oc:.0f} / {ac:.0f} ms = {oc / ac:.2f}   (target <= 1.3)")
ow, aw, oc, ac = pair("AnalyzeWav/wav", "Aubiotrack/wav")
print(f"analysis of the WAV vs aubiotrack: wall {aw:.0f} / {ow:.0f} ms = {aw / ow:.1f}x faster; "
      f"CPU {ac:.0f} / {oc:.0f} ms = {ac / oc:.1f}x faster   (target >= 10)")
print(f"peak RSS, 10-min stereo WAV: {long_kb / 1024:.1f} MB; baseline (0.1 s WAV): {base_kb / 1024:.1f} MB; "
      f"above baseline {(long_kb - base_kb) / 1024:.1f} MB   (target < 64)")
PY
