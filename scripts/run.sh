#!/usr/bin/env bash
# Installs what is missing, builds the release build and runs the terminal on the demo setup
# in demo/ until Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target term
cd "$root/demo"
exec "$root/build/release/velt/term"
