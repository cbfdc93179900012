#!/usr/bin/env bash
# Builds the release build and prints the table of the terminal's figures, each beside its
# anchor measured in the same run (bench/run.py). Not part of CI; paste the output into
# docs/PERFORMANCE.md with the machine it ran on.
#   bench/run.sh [--quick]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset release "${launcher[@]}" >/dev/null
cmake --build build/release -j"$(nproc)" --target term clocklink clocktool anchors script_bench handover_bench >/dev/null
for peer in tclsh lua5.4; do
  command -v "$peer" >/dev/null || echo "run.sh: $peer missing (scripts/deps.sh installs it); its row is left out" >&2
done
exec python3 bench/run.py "$root/build/release" "$@"
