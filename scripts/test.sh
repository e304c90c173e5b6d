#!/usr/bin/env bash
# Sets up, builds and runs every test. scripts/test.sh [--sanitize|--thread] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mode=(); dir=build
if [ "${1:-}" = "--sanitize" ]; then mode=(--sanitize); dir=build-asan; shift; fi
if [ "${1:-}" = "--thread" ]; then mode=(--thread); dir=build-tsan; shift; fi
scripts/build.sh "${mode[@]}" >/dev/null
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$dir" --output-on-failure -j 2 "$@"
