#!/usr/bin/env bash
# Sets up, builds and starts the daemon on the ready demo configuration in demo/, with
# vorna-web beside it on 127.0.0.1:8080.
# Stop it with Ctrl-C, or from another shell: VORNA_EVENTS=demo/events build/vornactl post shutdown
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the three programs and their data files, with the build's progress on the screen.
cmake -S . -B build
cmake --build build -j "$(nproc)" --target vorna vornactl vorna-web vorna_data
root=$(pwd)
mkdir -p demo/events
cp -rn examples/demo/. demo/ 2>/dev/null || true
export VORNA_EVENTS="$root/demo/events"
cd demo
echo "demo: data directory $(pwd), events in $VORNA_EVENTS"
# The web pages beside the daemon; they stop with it.
"$root/build/vorna-web" --listen 127.0.0.1:8080 > vorna-web.out 2>&1 &
web=$!
trap 'kill "$web" 2>/dev/null || true' EXIT
echo "demo: web pages (archive of the list demo, /metrics) at http://127.0.0.1:8080/"
"$root/build/vorna" T
