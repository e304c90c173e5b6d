#!/usr/bin/env bash
# Builds Vorna. scripts/build.sh [--sanitize|--thread] : build/, build-asan/ or build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build; extra=()
if [ "${1:-}" = "--sanitize" ]; then dir=build-asan; extra=(-DVORNA_SANITIZE=ON -DVORNA_BENCH=OFF); fi
if [ "${1:-}" = "--thread" ]; then
  dir=build-tsan
  extra=(-DVORNA_BENCH=OFF "-DCMAKE_CXX_FLAGS=-fsanitize=thread -g" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
fi
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
