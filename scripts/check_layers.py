#!/usr/bin/env python3
"""Fails when a source file includes a folder its layer may not include (see src/README.md).

check_layers.py [SRC_DIR]  - exit 0 when every include points down, 1 with the offending
lines otherwise.
"""
import os
import re
import sys

# Each folder and the folders it may include.
ALLOWED = {
    "platform": set(),
    # The configuration store: just above platform, below everything else.
    "config": {"platform"},
    "text": {"platform", "config"},
    "settings": {"platform", "config", "text"},
    # Keys and signatures, below every layer that signs or checks.
    "crypto": {"platform", "config", "text", "settings"},
    # Beside delivery: neither includes the other (the daemon wires them together).
    "intake": {"platform", "config", "text", "settings"},
    "delivery": {"platform", "config", "text", "settings", "crypto"},
    "transport": {"platform", "config", "text", "settings", "crypto", "intake", "delivery"},
    "archives": {"platform", "config", "text", "settings", "crypto", "delivery"},
    "lists": {"platform", "config", "text", "settings", "crypto", "intake", "delivery", "archives"},
    "commands": {"platform", "config", "text", "settings", "crypto", "intake", "delivery", "archives",
                 "lists"},
    # The web archive's reading side (GMime, SQLite): beside lists, in no library the daemon
    # links; vornactl's "archive import" and vorna-web use it.
    "webarchive": {"platform", "config", "text", "settings", "crypto", "delivery", "archives"},
    "control": {"platform", "config", "text", "settings", "crypto", "intake", "delivery", "transport",
                "archives", "lists", "commands", "webarchive"},
    # vorna-web, a program of its own over the store, the archive and the keyed links.
    "web": {"platform", "config", "text", "settings", "crypto", "intake", "delivery", "transport",
            "archives", "lists", "commands", "webarchive", "control"},
    # The companion program: beside the daemon, never part of it (nothing includes it).
    "companion": {"platform", "config", "text", "settings", "crypto", "delivery", "transport"},
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"/]+)/')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    problems = []
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            problems.append(f"{folder}/: a folder with no place in the layers (add it to src/README.md and this script)")
            continue
        for dirpath, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(dirpath, name)
                with open(file, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target == folder or target not in ALLOWED:
                            continue
                        if target not in ALLOWED[folder]:
                            rel = os.path.relpath(file, root)
                            problems.append(f"{rel}:{number}: {folder} may not include {target}/")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
