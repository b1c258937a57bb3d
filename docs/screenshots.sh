#!/usr/bin/env bash
# Makes the README's screenshots: a small generated library of drum loops, imported by the program itself,
# shown on a virtual X display, and the account pages against a server started here. The pictures land in
# docs/.
#
#   docs/screenshots.sh [BUILD_FOLDER]     (default: the release preset's build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what this script needs on top of the build's own packages.
missing=()
for p in xvfb xauth ffmpeg; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="${1:-}"
if [ -z "$build" ]; then
  ./scripts/install-deps.sh
  cmake --preset release >/dev/null
  build=build/release
fi
cmake --build "$build" --target parvolane-screenshots parvolane-server

work="$(mktemp -d)"
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home/Documents" "$work/music" "$work/server"

# A server of our own on a free loopback port, for the account pages.
"$build/server/parvolane-server" --data "$work/server" --listen 127.0.0.1:0 --access-log off >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 150); do
  grep -q '^listening on ' "$work/server.out" && break
  sleep 0.2
done
server_url="$(sed -n 's/^listening on //p' "$work/server.out" | head -1)"
[ -n "$server_url" ] || { cat "$work/server.out" >&2; echo "the server did not start" >&2; exit 1; }

# A drum loop: a pitch-dropping kick on every beat and a noise snare on beats 2 and 4.
loop() { # name bpm seconds
  local beat
  beat="$(awk -v b="$2" 'BEGIN { printf "%.6f", 60 / b }')"
  local tau="mod(t\\,${beat})"
  local bar="mod(t\\,4*${beat})"
  local kick="0.9*sin(2*PI*(50+120*exp(-30*${tau}))*${tau})*exp(-8*${tau})"
  local snare="0.5*(random(0)*2-1)*exp(-25*mod(${bar}-${beat}\\,2*${beat}))*gte(${bar}\\,${beat})"
  ffmpeg -loglevel error -y -f lavfi -i "aevalsrc=exprs='${kick}+${snare}':s=44100:d=$3" \
    -ac 1 "$work/music/$1.wav"
}
loop "Cadence" 128 42
loop "Rep warmup" 96 65
loop "Street beat" 112 38
loop "Tap-off" 140 30
# Wind noise: no beat to find, so no beat sync.
ffmpeg -loglevel error -y -f lavfi -i "anoisesrc=d=25:c=brown:a=0.3:s=44100" "$work/music/Field ambience.wav"

env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tools/parvolane-screenshots" --server "$server_url" docs \
  "$work/music/Cadence.wav" "$work/music/Rep warmup.wav" "$work/music/Street beat.wav" \
  "$work/music/Field ambience.wav" "$work/music/Tap-off.wav"
