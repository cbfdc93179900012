#!/usr/bin/env bash
# Installs what is missing, builds the dev build (address and undefined-behaviour sanitizers),
# runs each fuzz target for a short while, then the whole test suite; then the unit tests
# again in the thread sanitizer's build (only their two binaries are built there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake --preset dev -S "$root" >/dev/null
cmake --build "$root/build/dev" -j"$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" "$root/fuzz/run.sh"
ctest --test-dir "$root/build/dev" --output-on-failure -j"$(nproc)"
cmake --preset tsan -S "$root" >/dev/null
cmake --build "$root/build/tsan" -j"$(nproc)" --target vireo_tests velt_tests
ctest --test-dir "$root/build/tsan" --output-on-failure -j"$(nproc)" -L unit
