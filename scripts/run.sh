#!/usr/bin/env bash
# Runs POS Marlune Server on this machine, from a fresh Debian 12 to a running stack:
#   1. installs the missing Debian packages (scripts/setup.sh),
#   2. builds the release preset,
#   3. assembles the install folder <repo>/install: the runtime (MariaDB, node), the web
#      server with its npm modules (tools/make-runtime.sh), and the manager itself in
#      install/manager/,
#   4. runs the manager: with its window when the machine has a display (DISPLAY or
#      WAYLAND_DISPLAY), headless in the foreground otherwise (Ctrl-C stops the stack and
#      exits).
# The data folder is MARLUNE_DATA_DIR when set, else $XDG_DATA_HOME/MarlunePOS or
# ~/.local/share/MarlunePOS. Extra arguments are passed to the manager.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# Running needs no Windows cross-build tools.
MARLUNE_SKIP_WINDOWS_LAYER=1 scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target pos_marlune_server

install_dir=$repo/install
tools/make-runtime.sh "$install_dir"
mkdir -p "$install_dir/manager"
# A copy, not a link: the manager finds the install folder from its own resolved path.
cp -f build/release/src/host/pos_marlune_server "$install_dir/manager/pos_marlune_server.tmp"
mv -f "$install_dir/manager/pos_marlune_server.tmp" "$install_dir/manager/pos_marlune_server"

# The install folder is found from the executable's place; an inherited override would win.
unset MARLUNE_INSTALL_DIR
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec "$install_dir/manager/pos_marlune_server" "$@"
fi
exec "$install_dir/manager/pos_marlune_server" --headless "$@"
