#!/usr/bin/env bash
# Writes the README's picture of the window, docs/images/overview.png: the real program with
# its window on a private X display (Xvfb), the real stack (MariaDB, the web server) from a
# throw-away data folder, and the ngrok agent stand-in reporting a public address, so the
# overview shows three green chips and the public address with its QR code.
#
# Usage: scripts/screenshots.sh [BUILD_DIR]   (default build/release, built when missing)
# Needs the agent's port 4041 free (no other tunnel running).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build=${1:-build/release}

MARLUNE_SKIP_WINDOWS_LAYER=1 scripts/setup.sh
if [[ $# -eq 0 ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j"$(nproc)" --target pos_marlune_server
fi
exe=$build/src/host/pos_marlune_server
[[ -x $exe ]] || { echo "screenshots: $exe not found" >&2; exit 1; }
scripts/prepare-tests.sh "$build" >/dev/null
runtime=$repo/$build/test-install
[[ $build = /* ]] && runtime=$build/test-install

work=$(mktemp -d)
xvfb_pid=
manager_pid=
cleanup() {
    [[ -n $manager_pid ]] && kill -TERM "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The install folder: the shared runtime and web server, the agent stand-in as ngrok.
mkdir -p "$work/install/runtime/ngrok" "$work/data" "$work/xdg"
chmod 700 "$work/xdg"
ln -s "$runtime/runtime/mariadb" "$work/install/runtime/mariadb"
ln -s "$runtime/runtime/node" "$work/install/runtime/node"
ln -s "$runtime/server" "$work/install/server"
ln -s "$repo/tools/stand-ins/ngrok-agent.js" "$work/install/runtime/ngrok/ngrok"

# The usual ports when they are free (they show on the picture), else any free ones.
port_near() {
    node -e 'const net=require("net");
      const tryPort=(p)=>{const s=net.createServer();s.once("error",()=>tryPort(0));
        s.listen(p,"127.0.0.1",()=>{console.log(s.address().port);s.close()})};
      tryPort(+process.argv[1])' "$1"
}
db_port=$(port_near 3307)
web_port=$(port_near 3000)
while [[ $web_port == "$db_port" ]]; do web_port=$(port_near 0); done
domain=ca-phe-sang.ngrok-free.dev
cat >"$work/data/config.json" <<JSON
{
  "shopName": "Cà phê Sáng",
  "serverPort": $web_port,
  "dbPort": $db_port,
  "autoStartServices": true,
  "autoUpdateCheck": false,
  "installToken": "K7mP2xQ9wRt4",
  "ngrok": {"enabled": true, "authToken": "screenshot-token", "domain": "$domain"}
}
JSON

# Xvfb picks a free display and writes its number on descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=:$(tr -d '\n' <"$work/display")

env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY="$display" XDG_RUNTIME_DIR="$work/xdg" \
    MARLUNE_INSTALL_DIR="$work/install" MARLUNE_DATA_DIR="$work/data" \
    MARLUNE_TEST_LIMITS=webHealth=60000 NGROK_STANDIN_DELAY_MS=300 \
    "$exe" >"$work/manager.log" 2>&1 &
manager_pid=$!

# The window sits at (10, 10), 1280 × 720. Wait until its QR code reads as the address.
shot=$work/overview.png
for _ in $(seq 240); do
    sleep 0.5
    kill -0 "$manager_pid" 2>/dev/null || { cat "$work/manager.log" >&2; exit 1; }
    import -display "$display" -window root -crop 1280x720+10+10 +repage "$shot" 2>/dev/null || continue
    if [[ $(zbarimg --nodbus --quiet --raw "$shot" 2>/dev/null) == "https://$domain" ]]; then
        sleep 1 # the last chip turns green with the same change
        import -display "$display" -window root -crop 1280x720+10+10 +repage "$shot"
        mkdir -p docs/images
        cp "$shot" docs/images/overview.png
        echo "screenshots: docs/images/overview.png"
        exit 0
    fi
done
echo "screenshots: the public address never appeared" >&2
exit 1
