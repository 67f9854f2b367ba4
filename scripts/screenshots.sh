#!/usr/bin/env bash
# Writes the README's pictures of the window (docs/images/): the real program with its window
# on a private X display (Xvfb), the real stack (MariaDB, the web server) from a throw-away
# data folder, the ngrok agent stand-in reporting a public address, and a loopback update
# server announcing the next release. The screens are reached as the owner reaches them,
# with clicks on the controls named by their labels (tests/e2e's window_driver: the
# accessibility tree over a private D-Bus session bus, xdotool for the clicks).
#
#   overview.png     three green chips, the addresses, the public one with its QR code
#   update-card.png  the top of the overview after "Kiểm tra cập nhật": the release card
#   settings.png     "Cài đặt"
#   sync.png         "Hostinger", with an example connection filled in
#   log.png          "Nhật ký" after the stack's start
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
    cmake --build --preset release -j"$(nproc)" --target pos_marlune_server window_driver
fi
exe=$build/src/host/pos_marlune_server
driver=$build/tests/e2e/window_driver
for f in "$exe" "$driver"; do
    [[ -x $f ]] || { echo "screenshots: $f not found" >&2; exit 1; }
done
scripts/prepare-tests.sh "$build" >/dev/null
runtime=$repo/$build/test-install
[[ $build = /* ]] && runtime=$build/test-install

work=$(mktemp -d)
xvfb_pid=
bus_pid=
update_pid=
manager_pid=
cleanup() {
    [[ -n $manager_pid ]] && kill -TERM "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
    for pid in $update_pid $bus_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
    done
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

# The usual ports when they are free (they show on the pictures), else any free ones.
port_near() {
    node -e 'const net=require("net");
      const tryPort=(p)=>{const s=net.createServer();s.once("error",()=>tryPort(0));
        s.listen(p,"127.0.0.1",()=>{console.log(s.address().port);s.close()})};
      tryPort(+process.argv[1])' "$1"
}
db_port=$(port_near 3307)
web_port=$(port_near 3000)
while [[ $web_port == "$db_port" ]]; do web_port=$(port_near 0); done

# The update server: the manifest of the next minor release (nothing is downloaded).
version=$("$exe" --version)
version=${version%%+*}
IFS=. read -r major minor _ <<<"$version"
next=$major.$((minor + 1)).0
node -e 'const http=require("http");
  const manifest=JSON.stringify({version_name:process.argv[1],
    file:"POS-Marlune-Server-Setup-"+process.argv[1]+".exe",size:52428800,sha256:"0".repeat(64)});
  const s=http.createServer((q,r)=>{
    if(q.url==="/download/windows/manifest.json"){r.writeHead(200,{"Content-Type":"application/json"});r.end(manifest)}
    else{r.writeHead(404);r.end()}});
  s.listen(0,"127.0.0.1",()=>console.log(s.address().port))' "$next" >"$work/update-port" &
update_pid=$!
for _ in $(seq 100); do [[ -s $work/update-port ]] && break; sleep 0.1; done
update_port=$(head -n1 "$work/update-port")

domain=ca-phe-sang.ngrok-free.dev
cat >"$work/data/config.json" <<JSON
{
  "shopName": "Cà phê Sáng",
  "serverPort": $web_port,
  "dbPort": $db_port,
  "autoStartServices": true,
  "autoUpdateCheck": false,
  "updateServer": "http://127.0.0.1:$update_port",
  "installToken": "K7mP2xQ9wRt4",
  "ngrok": {"enabled": true, "authToken": "screenshot-token", "domain": "$domain"},
  "cloud": {"enabled": false, "host": "srv1234.hstgr.io", "port": 3306, "name": "u123456789_pos",
            "user": "u123456789_pos", "password": "mat-khau-vi-du", "minutes": 5}
}
JSON

# Xvfb picks a free display and writes its number on descriptor 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '\n' <"$work/display")

# A session bus of its own, and the accessibility bus behind it, before the program starts.
XDG_RUNTIME_DIR=$work/xdg dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >"$work/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
"$driver" ready

env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/xdg" XDG_CONFIG_HOME="$work/config" \
    MARLUNE_INSTALL_DIR="$work/install" MARLUNE_DATA_DIR="$work/data" \
    MARLUNE_TEST_LIMITS=webHealth=60000 NGROK_STANDIN_DELAY_MS=300 \
    "$exe" >"$work/manager.log" 2>&1 &
manager_pid=$!

# The window sits at (10, 10), 1280 × 720.
window=1280x720+10+10
shoot() { # NAME [GEOMETRY]
    sleep 0.5 # the page drawn after it appeared
    import -window root -crop "${2:-$window}" +repage "$work/$1"
}
mkdir -p docs/images

# The overview once its QR code reads as the address.
found=
for _ in $(seq 240); do
    sleep 0.5
    kill -0 "$manager_pid" 2>/dev/null || { cat "$work/manager.log" >&2; exit 1; }
    import -window root -crop "$window" +repage "$work/overview.png" 2>/dev/null || continue
    if [[ $(zbarimg --nodbus --quiet --raw "$work/overview.png" 2>/dev/null) == "https://$domain" ]]; then
        found=1
        break
    fi
done
[[ -n $found ]] || { echo "screenshots: the public address never appeared" >&2; exit 1; }
shoot overview.png # the last chip turns green with the same change

# The release card: the top of the overview, down to the stack's buttons.
"$driver" click "Kiểm tra cập nhật (đang dùng $version)" --role "push button"
"$driver" wait "Có bản mới $next (đang dùng $version)" --role label
read -r _ buttons_y < <("$driver" rect "Bật tất cả" --role "push button" | tr '+' ' ' | cut -d' ' -f2,3)
shoot update-card.png "1280x$((buttons_y - 10 - 8))+10+10"

"$driver" click "Cài đặt" --role "check box"
"$driver" wait "Lưu và áp dụng" --role "push button"
shoot settings.png

"$driver" click "Hostinger" --role "check box"
"$driver" wait "Xem trước (không ghi)" --role "push button"
shoot sync.png

"$driver" click "Nhật ký" --role "check box"
"$driver" wait "Nhật ký" --role list
shoot log.png

for f in overview update-card settings sync log; do
    cp "$work/$f.png" "docs/images/$f.png"
done
echo "screenshots: docs/images/{overview,update-card,settings,sync,log}.png"
