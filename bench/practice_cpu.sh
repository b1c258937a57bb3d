#!/usr/bin/env bash
# CPU of playback at a practice tempo against playback at 100 %, as the player's engine plays (two libmpv decks,
# one playing into a private PulseAudio null sink in real time, the pitch kept by the time-stretch filter below
# 100 %). Plays the same 40 s drum loop through parvolane-play at 100 % and at each TEMPOS percentage, alternating,
# ROUNDS times, and prints per run the process's CPU time (user + system) per second of wall time, and per
# tempo the median of the runs and its ratio to the 100 % median of the same run.
#
# Needs pulseaudio and ffmpeg (installed with apt-get when missing).
# Environment: TEMPOS (default "70"), ROUNDS (default 3), BUILD_DIR (default build/release; built when the
# program is missing), PLAY_ARGS (more options for parvolane-play, e.g. "--click 1"),
# PARVOLANE_STRETCH_FILTER (an mpv af string in place of the decks' time-stretch filter).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/release}
tempos=${TEMPOS:-70}
rounds=${ROUNDS:-3}

missing=()
for p in pulseaudio ffmpeg; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ! -x "$build/tools/parvolane-play" ]; then
    cmake --preset release -B "$build" >/dev/null
    cmake --build "$build" --target parvolane-play -j2 >/dev/null
fi
play=$build/tools/parvolane-play

work=$(mktemp -d)
source "$here/private_pulse.sh"
start_private_pulse "$work" practice_cpu
trap 'kill "$pulse_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A stereo drum loop at 120 BPM: a pitch-dropping kick on every beat and a noise snare on beats 2 and 4.
beat=0.5
tau="mod(t\\,${beat})"
bar="mod(t\\,4*${beat})"
kick="0.9*sin(2*PI*(50+120*exp(-30*${tau}))*${tau})*exp(-8*${tau})"
snare="0.5*(random(0)*2-1)*exp(-25*mod(${bar}-${beat}\\,2*${beat}))*gte(${bar}\\,${beat})"
ffmpeg -loglevel error -y -f lavfi -i "aevalsrc=exprs='${kick}+${snare}|${kick}+${snare}':s=44100:d=40" \
    "$work/loop.wav"

# run PERCENT: prints CPU seconds (user + system) per wall second of one play of the loop to its end.
run() {
    python3 - "$play" "$1" "$work/loop.wav" "$work/play.err" "${PLAY_ARGS:-}" <<'PY'
import resource, subprocess, sys, time
play, percent, track, err, extra = sys.argv[1:]
start = time.monotonic()
with open(err, "w") as e:
    subprocess.run([play, "--practice-tempo", percent, *extra.split(), track], stdout=subprocess.DEVNULL, stderr=e,
                   check=True)
wall = time.monotonic() - start
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{(used.ru_utime + used.ru_stime) / wall:.4f}")
PY
}

echo "filter: ${PARVOLANE_STRETCH_FILTER:-built in}; options: ${PLAY_ARGS:-none}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A results
for round in $(seq "$rounds"); do
    for percent in 100 $tempos; do
        share=$(run "$percent")
        echo "round $round, $percent %: $share CPU s per s"
        results[$percent]+="$share "
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
anchor=$(echo "${results[100]}" | median)
echo "| Practice tempo | CPU s per s (median of $rounds) | Ratio to 100 % |"
echo "|---|---|---|"
for percent in 100 $tempos; do
    m=$(echo "${results[$percent]}" | median)
    awk -v p="$percent" -v m="$m" -v a="$anchor" 'BEGIN { printf "| %d %% | %.4f | %.2f |\n", p, m, m / a }'
done
