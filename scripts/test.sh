#!/usr/bin/env bash
# Installs what is missing, builds the dev build (address and undefined-behaviour sanitizers),
# runs each fuzz target for a short while, then the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake --preset dev -S "$root" >/dev/null
cmake --build "$root/build/dev" -j"$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-15}" "$root/fuzz/run.sh"
ctest --test-dir "$root/build/dev" --output-on-failure -j"$(nproc)"
