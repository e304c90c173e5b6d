#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its own times (and peak memory where it
# matters). scripts/bench.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
for b in build/bench/*_bench; do
  case "$b" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
