#!/usr/bin/env bash
# Builds the Windows layer with mingw-w64 and runs its tests under Wine.
#
#   scripts/test-windows-layer.sh [extra ctest arguments]
#
# Needs only Debian packages (installed here when missing, which needs root). Wine's prefix
# lives in build/mingw/wineprefix, so nothing outside the build folder is touched. No
# display is needed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/mingw"

packages=(g++-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64 wine64 wine xvfb xauth nsis)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages need root: apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    # Another apt may hold the lock; apt-get waits for it rather than failing.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi

wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=$(command -v wine64)
wineserver=/usr/lib/wine/wineserver64
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)

cd "$root"
cmake --preset mingw
cmake --build --preset mingw -j2

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# winemenubuilder would turn the installer's Start-menu entry into a desktop file in the
# user's home; it is kept out.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

# One wineserver for the whole run: kept alive between the tests (otherwise every test
# pays the start again) and always ended at the end, whatever happened.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1
# The first start creates the prefix (~10-20 s); later runs find it ready. Its output and
# input are kept off CTest's pipes, which the server would otherwise hold open.
"$wine64" cmd /c ver </dev/null >/dev/null 2>&1
# Windows without a display: Wine's null graphics driver. The installer tests need real
# top-level windows (a running manager is asked to close through its window). Set once per
# prefix; the server is restarted so that the desktop starts with it.
if ! grep -qs '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
    "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine64" cmd /c ver </dev/null >/dev/null 2>&1
fi

ctest --preset mingw "$@"
