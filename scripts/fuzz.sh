#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one (or each) for a while.
# scripts/fuzz.sh [target-name] [seconds]   e.g. scripts/fuzz.sh config_text_fuzz 300
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVORNA_FUZZ=ON -DVORNA_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
seconds="${2:-60}"
for f in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$f")
  [ -n "${1:-}" ] && [ "$1" != "$name" ] && continue
  mkdir -p "build-fuzz/corpus-$name"
  echo "== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -max_len=8192 "build-fuzz/corpus-$name"
done
