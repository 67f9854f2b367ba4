#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what is missing, builds with
# warnings as errors under AddressSanitizer + UndefinedBehaviorSanitizer, and runs every
# test (unit, integration with the real MariaDB and Node, the brief fuzz runs, and the
# Windows layer under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

preset=asan
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
if [[ -x scripts/prepare-tests.sh ]]; then
    scripts/prepare-tests.sh "build/$preset"
fi
ctest --preset "$preset" -j"$(nproc)"

if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" != 1 && -x scripts/test-windows-layer.sh ]]; then
    scripts/test-windows-layer.sh
fi
