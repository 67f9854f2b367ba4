#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine still lacks to build, run and
# test POS Marlune Server. Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
    # build
    clang clang-format cmake ninja-build pkg-config libclang-rt-14-dev
    qt6-base-dev qcoro-qt6-dev libqrencode-dev nlohmann-json3-dev libsodium-dev
    # the window's symbols, compiled into the program (Material Icons, Apache-2.0)
    fonts-material-design-icons-iconfont
    # the stack's runtime
    mariadb-server mariadb-client
    # tests: QR decoding, fonts for Vietnamese, a headless display and its screenshots
    zbar-tools fonts-dejavu-core xvfb xauth imagemagick libxcb1-dev
    # tests: certificates for the cloud database's TLS
    openssl
)
if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" != 1 ]]; then
    # the Windows layer under Wine, and the installer (makensis)
    packages+=(g++-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64 wine64 wine nsis)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node 18 or later with npm: the machine's own when it has one, else Debian 12's nodejs
# (18.x), which the web server and its tests are written for.
if ! command -v node >/dev/null || ! node -e 'process.exit(+process.versions.node.split(".")[0] >= 18 ? 0 : 1)'; then
    missing+=(nodejs npm)
elif ! command -v npm >/dev/null; then
    missing+=(npm)
fi

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=()
    [[ $(id -u) -ne 0 ]] && SUDO=(sudo)
    "${SUDO[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
