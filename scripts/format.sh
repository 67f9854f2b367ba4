#!/usr/bin/env bash
# Formats every C++ source of the project with the repository's .clang-format;
# with --check it only reports the files that are not formatted (exit 1 when any).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
    clang-format --dry-run --Werror "${files[@]}"
else
    clang-format -i "${files[@]}"
fi
