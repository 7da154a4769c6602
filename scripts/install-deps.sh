#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the development server need.
# Idempotent: apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libbrotli-dev zlib1g-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libssl-dev openssl ca-certificates
  libsystemd-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools libglib2.0-bin
  coturn iproute2 nftables ethtool
  # The desktop program: Qt 6.4 (Core, Gui, Qml, Quick, Quick Controls, D-Bus, Test; Gui's private headers
  # for the platform theme's question whether it has a file chooser of its own), the QML modules the
  # views import at run time (the program's own file chooser lists folders with the folder-list model), qmllint, the
  # offscreen/xcb platform plugins, and for the screenshots a virtual X server with Mesa. xdg-utils and
  # desktop-file-utils register the URL scheme.
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtquick-dialogs qml6-module-qtquick-shapes qml6-module-qttest
  qml6-module-qt-labs-folderlistmodel
  libgl1-mesa-dri xvfb xauth xdg-utils desktop-file-utils
  # The desktop's own file chooser (GTK, or the desktop portal) where the session offers one.
  qt6-gtk-platformtheme qt6-xdgdesktopportal-platformtheme
  # Fonts for file names in every script: CJK and colour emoji beside the default fonts.
  fonts-noto-cjk fonts-noto-color-emoji
  # The picker tests: real windows under a window manager, driven by real clicks and keys.
  openbox xdotool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# coturn's package starts a system service on some images; the tests run their own instance.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true; fi
