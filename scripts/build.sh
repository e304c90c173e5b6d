#!/usr/bin/env bash
# Builds Vorna. scripts/build.sh [--sanitize] : build/ or build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; extra=()
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; extra=(-DVORNA_SANITIZE=ON -DVORNA_BENCH=OFF); fi
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
