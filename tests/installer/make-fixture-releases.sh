#!/usr/bin/env bash
# Makes the two releases the installer tests install under Wine, with the real release
# script, from staging folders of fixtures: OUT_DIR/new (the project's version) and
# OUT_DIR/old (1.1.0, with two files the newer release no longer has).
#
# Usage: make-fixture-releases.sh FIXTURE_EXE OUT_DIR
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fixture=$1
out=$2
rm -rf "$out"
mkdir -p "$out"

# stage DIR LABEL: one staging folder; every program is the fixture with LABEL after it.
stage() {
    local dir=$1 label=$2 exe
    mkdir -p "$dir"/manager/platforms "$dir"/runtime/mariadb/bin "$dir"/runtime/mariadb/share/english \
        "$dir"/runtime/node "$dir"/runtime/ngrok "$dir"/server/scripts "$dir"/server/node_modules/mysql2 \
        "$dir"/server/public
    for exe in manager/pos_marlune_server.exe runtime/mariadb/bin/mariadbd.exe runtime/mariadb/bin/mariadb.exe \
        runtime/mariadb/bin/mariadb-install-db.exe runtime/node/node.exe runtime/ngrok/ngrok.exe; do
        cp "$fixture" "$dir/$exe"
        printf '\nMARLUNE-FIXTURE:%s\n' "$label" >>"$dir/$exe"
    done
    echo "Qt6Core $label" >"$dir/manager/Qt6Core.dll"
    echo "qwindows $label" >"$dir/manager/platforms/qwindows.dll"
    echo "errmsg $label" >"$dir/runtime/mariadb/share/english/errmsg.sys"
    echo "// app $label" >"$dir/server/app.js"
    echo "// set-public-url $label" >"$dir/server/scripts/set-public-url.js"
    echo "// cloud-sync $label" >"$dir/server/scripts/cloud-sync.js"
    echo "{\"name\":\"mysql2\",\"label\":\"$label\"}" >"$dir/server/node_modules/mysql2/package.json"
    echo "<p>Thực đơn $label</p>" >"$dir/server/public/thực đơn \$1.html"
}

stage "$out/staging-new" new
stage "$out/staging-old" old
echo "Qt6Old old" >"$out/staging-old/manager/Qt6Old.dll"
mkdir -p "$out/staging-old/server/node_modules/removed"
echo "// removed" >"$out/staging-old/server/node_modules/removed/index.js"

cat >"$out/old-version.cmake" <<'VERSION'
set(MARLUNE_VERSION_MAJOR 1)
set(MARLUNE_VERSION_MINOR 1)
set(MARLUNE_VERSION_PATCH 0)
set(MARLUNE_VERSION_BUILD 1)
set(MARLUNE_VERSION "${MARLUNE_VERSION_MAJOR}.${MARLUNE_VERSION_MINOR}.${MARLUNE_VERSION_PATCH}")
set(MARLUNE_PRODUCT_VERSION "${MARLUNE_VERSION}+${MARLUNE_VERSION_BUILD}")
VERSION

"$repo/scripts/make-release.sh" "$out/staging-new" "$out/new"
"$repo/scripts/make-release.sh" --version-file "$out/old-version.cmake" "$out/staging-old" "$out/old"
