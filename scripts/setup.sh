#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Only what is missing is installed,
# without prompts. Safe to run again.
set -euo pipefail

packages=(
  # toolchain and test tools
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-dev
  libgtest-dev libgmock-dev
  # libraries
  nlohmann-json3-dev
  libssl-dev
  libcurl4-openssl-dev
  libboost1.74-dev libboost-system1.74-dev
  libsqlite3-dev
  libsrtp2-dev
  libusrsctp-dev
  libturbojpeg0-dev
  libbrotli-dev
  libyuv-dev
  libopenh264-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxfixes-dev libxtst-dev
  # X server for the device tests, and a small window manager for the full-screen test
  xvfb xauth x11-xserver-utils jwm
  # desktop application window (GTK 3 + WebKitGTK), its WebDriver for window tests, window
  # properties (xprop), and the credential store with a keyring daemon for its tests
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver x11-utils
  libsecret-1-dev gnome-keyring libglib2.0-bin dbus-daemon
  # browser for the web front end's page tests (driven by playwright-core, never downloaded by it)
  chromium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "${missing[@]}"
