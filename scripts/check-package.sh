#!/usr/bin/env bash
# Builds the Debian package as a user would (a Release build without the project's presets), installs it
# with apt into a fresh minimal Debian 12 system made by debootstrap, and starts the installed program
# from its desktop entry there. Needs root and the Debian mirror; takes some minutes, so it is run by hand
# (or in a release job), not by test.sh.
#   scripts/check-package.sh [WORK_DIR]     WORK_DIR defaults to build/package-check
# With DISPLAY set to an X server whose socket is in /tmp/.X11-unix (Xvfb), the program opens its window
# there through the xcb platform; otherwise it runs on the offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
work=$(realpath -m "${1:-build/package-check}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || { echo "check-package.sh needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "check-package.sh needs debootstrap" >&2; exit 2; }

mkdir -p "$work"
echo "== Release build without presets, and the package"
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPARVOLANE_TESTS=OFF -DPARVOLANE_BENCH=OFF >/dev/null
cmake --build "$work/build" --target parvolane
rm -rf "$work/deb"
(cd "$work/build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
echo "package: $deb"

# A pristine system is made once and copied for every run, so each run starts from a clean machine.
if [ ! -e "$work/pristine/.complete" ]; then
  echo "== debootstrap bookworm (once)"
  rm -rf "$work/pristine"
  debootstrap --variant=minbase bookworm "$work/pristine" "$mirror" >/dev/null
  touch "$work/pristine/.complete"
fi
root="$work/root"
cleanup() {
  for m in tmp/.X11-unix var/cache/apt/archives dev proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  return 0
}
trap cleanup EXIT
cleanup
# Never remove through a mount that is still there (/dev, the X socket).
if grep -q " $root/" /proc/mounts; then
  echo "still mounted under $root; not removing it" >&2
  exit 1
fi
rm -rf --one-file-system "$root"
cp -a "$work/pristine" "$root"
rm -f "$root/.complete"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Downloaded packages are kept for the next run; the installed system is still made afresh.
mkdir -p "$work/apt-archives/partial"
mount --bind "$work/apt-archives" "$root/var/cache/apt/archives"
cp "$deb" "$root/tmp/parvolane.deb"

echo "== apt install ./parvolane.deb (its dependencies only, no recommended packages)"
chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/parvolane.deb >/dev/null'

# The command the desktop's application menu runs.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/org.parvolane.Parvolane.desktop")
echo "== starting the menu entry's command: $exec_line"
platform=offscreen
if [ -n "${DISPLAY:-}" ] && [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ]; then
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  platform=xcb
fi
mkdir -p -m 700 "$root/home/drummer" "$root/tmp/runtime"
chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/drummer \
  DISPLAY="${DISPLAY:-}" QT_QPA_PLATFORM=$platform XDG_RUNTIME_DIR=/tmp/runtime \
  sh -c "exec $exec_line" >"$work/program.log" 2>&1 &
pid=$!
# Up and running: the stores are open and the program is still there a few seconds later.
settings="$root/home/drummer/Documents/settings.kvs"
for _ in $(seq 1 300); do
  [ -e "$settings" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
sleep 3
status=1
[ -e "$settings" ] && kill -0 $pid 2>/dev/null && status=0
# What the window looks like on a system with no fonts of its own: the bundled ones draw it.
if [ $platform = xcb ] && command -v xwd >/dev/null && command -v ffmpeg >/dev/null; then
  xwd -root -silent -out "$work/installed.xwd" &&
    ffmpeg -loglevel error -y -i "$work/installed.xwd" "$work/installed.png" &&
    echo "screenshot: $work/installed.png"
fi
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
cat "$work/program.log"
if [ $status -eq 0 ]; then
  echo "PASS: the package installs on a minimal Debian 12 and the program starts ($platform)"
else
  echo "FAIL: the installed program did not start" >&2
  exit 1
fi
