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

# The web front end is built with Node.js and npm. Debian's packages are installed only when the
# command is missing: a node that is there already (Debian's or another build with its own npm) is
# kept, and checked below.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "${missing[@]}"
fi

# The versions the front end's lock file needs (vite, vitest, jsdom); the build checks the same.
node_minimum=20.19.0
node_version=$(node --version 2>/dev/null | sed 's/^v//' || true)
if [ -z "$node_version" ] || ! command -v npm >/dev/null 2>&1 ||
   [ "$(printf '%s\n%s\n' "$node_minimum" "$node_version" | sort -V | head -n 1)" != "$node_minimum" ]; then
  have="node ${node_version:-(none)}"
  command -v npm >/dev/null 2>&1 || have="$have and no npm"
  echo "setup: the web front end needs Node.js $node_minimum or newer with npm; this machine has $have." >&2
  echo "setup: Debian 12's nodejs package is older (18.x): install Node.js $node_minimum or newer with npm" \
       "and run this again." >&2
  exit 1
fi
echo "setup: node $node_version, npm $(npm --version)"
