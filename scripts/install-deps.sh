#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when every
# package is already there it does nothing and prints nothing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libpq-dev libyaml-cpp-dev libre2-dev
  libssl-dev libfmt-dev libgumbo-dev uuid-dev libicu-dev libhowardhinnant-date-dev libigraph-dev
  libboost1.81-dev libboost-url1.81-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib ca-certificates curl openssl
  chromium firefox-esr python3-networkx
  fonts-noto-cjk fonts-noto-color-emoji
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick python3-gi
  # the desktop shell's tray and shortcut; its tests' session bus and tray host
  libayatana-appindicator3-dev libkeybinder-3.0-dev dbus-daemon x11-utils
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  libsodium-dev libarchive-dev minisign
)
# Node.js and npm: Debian's packages, unless the machine already has a node
# with its own npm (NodeSource's nodejs bundles npm and conflicts with
# Debian's npm package).
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
