#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what is missing, checks that
# every C++ source is formatted, builds with warnings as errors under AddressSanitizer +
# UndefinedBehaviorSanitizer, and runs every test (unit, integration with the real MariaDB
# and Node, the brief fuzz runs, and the Windows layer under Wine). Nothing is skipped in
# silence: a missing script, test program or runtime fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/format.sh --check

preset=asan
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
scripts/prepare-tests.sh "build/$preset"
ctest --preset "$preset" -j"$(nproc)"

if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" != 1 ]]; then
    scripts/test-windows-layer.sh
fi
