#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for FUZZ_SECONDS seconds
# (default 20) from its seed corpus in fuzz/corpus/<name>/. New inputs go to a scratch copy,
# never into the repository. Exits non-zero if any target finds a crash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j2

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failed=0
found=0
for bin in build/fuzz/fuzz/*_fuzz; do
    [[ -x "$bin" ]] || continue
    found=1
    name="$(basename "$bin" _fuzz)"
    corpus="$scratch/corpus/$name"
    mkdir -p "$corpus" "$scratch/artifacts/$name"
    if [[ -d "fuzz/corpus/$name" ]]; then
        cp -R "fuzz/corpus/$name/." "$corpus/"
    fi
    echo "== $name: ${seconds}s"
    if ! "$bin" -max_total_time="$seconds" -artifact_prefix="$scratch/artifacts/$name/" \
        -print_final_stats=1 "$corpus" 2>"$scratch/$name.log"; then
        failed=1
        tail -n 60 "$scratch/$name.log"
        mkdir -p build/fuzz/crashes
        cp -R "$scratch/artifacts/$name" build/fuzz/crashes/ 2>/dev/null || true
        echo "== $name: FAILED (inputs kept in build/fuzz/crashes/$name)"
    else
        grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
        echo "== $name: ok"
    fi
done

if [[ "$found" == 0 ]]; then
    echo "no fuzz targets were built" >&2
    exit 1
fi
exit "$failed"
