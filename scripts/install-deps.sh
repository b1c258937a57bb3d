#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need; installs nothing already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qt-labs-platform qml6-module-qt-labs-folderlistmodel
  qml6-module-qttest qml6-module-qt5compat-graphicaleffects fonts-roboto
  qcoro-qt6-dev libmpv-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libsimdjson-dev zlib1g-dev libsodium-dev libsecret-1-0
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg aubio-tools
  libmicrohttpd-dev libsqlite3-dev libpq-dev postgresql openssl
  qtkeychain-qt6-dev fonts-material-design-icons-iconfont
  dbus gnome-keyring playerctl desktop-file-utils appstream pulseaudio file
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
