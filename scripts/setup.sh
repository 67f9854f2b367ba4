#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine still lacks to build, run and
# test POS Marlune Server. Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
    # build
    clang clang-format cmake ninja-build pkg-config libclang-rt-14-dev
    qt6-base-dev qcoro-qt6-dev libqrencode-dev nlohmann-json3-dev libsodium-dev
    # the stack's runtime
    mariadb-server mariadb-client
    # tests: QR decoding, fonts for Vietnamese, a headless display
    zbar-tools fonts-dejavu-core xvfb xauth
)
if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" != 1 ]]; then
    packages+=(g++-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64 wine64 wine)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node 20 with npm: use the machine's own when it has one (Debian 12's nodejs is older).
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
