#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libre2-dev
  libarchive-dev libsodium-dev libidn2-dev libunistring-dev libfmt-dev libsecret-1-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libjemalloc-dev
  nodejs npm python3 dbus dbus-x11 gnome-keyring unzip procps lsof ccache lld
  # The desktop module (window, page, tray), the page's build (Brotli, fonts) and the
  # desktop tests (a virtual display, the web view's automation driver).
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev
  python3-fonttools python3-brotli fonts-inter-variable xvfb xauth webkit2gtk-driver xdg-utils
  # The page tests drive the window page in a headless Chromium.
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine may carry its own node, npm or python3 outside Debian's packages; either serves.
drop() {
  local filtered=() p
  for p in "${missing[@]+"${missing[@]}"}"; do [ "$p" = "$1" ] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
}
command -v node >/dev/null 2>&1 && drop nodejs
command -v npm >/dev/null 2>&1 && drop npm
command -v python3 >/dev/null 2>&1 && drop python3

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
