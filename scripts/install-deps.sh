#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get only acts when something is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Build and run time. librtmidi-dev must come in the same command as
# libjack-jackd2-dev, or apt picks JACK1 and a later jackd2 install removes it.
BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config ccache lld
  qtbase5-dev libqt5serialport5-dev libqt5websockets5-dev libqt5svg5-dev qt5-image-formats-plugins
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  python3-dev python3-pyqt5 python3-pyqt5.sip
  libssl-dev librtmidi-dev libjack-jackd2-dev qtkeychain-qt5-dev libsecret-1-0
  libzip-dev libqrencode-dev libxtst-dev libx11-dev libpulse-dev zlib1g-dev
  libgtest-dev libgmock-dev fonts-jetbrains-mono udisks2
  clang libfuzzer-14-dev
)
# Only the tests need these: real services started privately by the test fixture.
TEST_PKGS=(
  xvfb xauth dbus xdotool xclip openbox gnome-keyring libsecret-tools mosquitto mosquitto-clients
  jackd2 pulseaudio pulseaudio-utils playerctl socat procps
  obs-studio openssl tzdata zbar-tools
  g++-mingw-w64-x86-64-posix
  python3-gi gir1.2-glib-2.0 python3-dbus python3-pyqt5.qtsvg
)

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
