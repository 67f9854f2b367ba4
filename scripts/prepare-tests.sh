#!/usr/bin/env bash
# Assembles what the end-to-end tests need in a build folder: BUILD_DIR/test-install, a
# Linux stand-in of the install folder (MariaDB wrappers, node, the web server with its
# npm modules), made by tools/make-runtime.sh. Safe to run again; quick when nothing changed.
#
# Usage: scripts/prepare-tests.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
mkdir -p "$build"
"$repo/tools/make-runtime.sh" "$build/test-install"
