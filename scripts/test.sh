#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what is missing, checks that
# every C++ source is formatted, builds with warnings as errors under AddressSanitizer +
# UndefinedBehaviorSanitizer, and runs every test (unit, integration with the real MariaDB
# and Node, the release script, the brief fuzz runs, and the Windows layer and the
# installer under Wine). Nothing is skipped in silence: a missing script, test program or
# runtime fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/format.sh --check

preset=asan
release_tests=ON
# Without the Windows layer there is no makensis: the installer and release tests go with it.
if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" == 1 ]]; then
    release_tests=OFF
fi
cmake --preset "$preset" -DMARLUNE_RELEASE_TESTS="$release_tests"
cmake --build --preset "$preset" -j"$(nproc)"
scripts/prepare-tests.sh "build/$preset"
ctest --preset "$preset" -j"$(nproc)"

if [[ "${MARLUNE_SKIP_WINDOWS_LAYER:-0}" != 1 ]]; then
    scripts/test-windows-layer.sh
fi
