#!/usr/bin/env bash
# The layer check must fail on an upward include: plant one in a copy of src/ and expect
# the check to name it.
set -euo pipefail
source_dir="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$work/src"
printf '#include "control/process.h"\n' >> "$work/src/platform/files.h"
if output=$(python3 "$source_dir/scripts/check_layers.py" "$work/src"); then
    echo "the check passed a planted upward include"; exit 1
fi
grep -q 'platform/files.h:.*platform may not include control/' <<<"$output" || {
    echo "the check failed without naming the planted include: $output"; exit 1; }
echo "planted include found: $output"
