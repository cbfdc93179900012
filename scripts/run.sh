#!/usr/bin/env bash
# Installs what is missing, builds the release build and runs the terminal on the demo setup
# in demo/ until Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target term
cd "$root/demo"
# The demo's plain serial reader (com1) sits on one end of a pseudo-terminal pair; tools/badge
# presents badges through the other end.
socat pty,link="$root/demo/reader.tty",raw,echo=0 pty,link="$root/demo/badge.tty",raw,echo=0 &
socat_pid=$!
trap 'kill "$socat_pid" 2>/dev/null' EXIT
"$root/build/release/velt/term"
