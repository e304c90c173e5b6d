#!/usr/bin/env bash
# Sets up, builds and starts the daemon on the ready demo configuration in demo/.
# Stop it with Ctrl-C, or from another shell: VORNA_EVENTS=demo/events build/vornactl post shutdown
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the two programs and their data files, with the build's progress on the screen.
cmake -S . -B build
cmake --build build -j "$(nproc)" --target vorna vornactl vorna_data
root=$(pwd)
mkdir -p demo/events
cp -rn examples/demo/. demo/ 2>/dev/null || true
export VORNA_EVENTS="$root/demo/events"
cd demo
echo "demo: data directory $(pwd), events in $VORNA_EVENTS"
exec "$root/build/vorna" T
