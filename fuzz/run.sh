#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for FUZZ_SECONDS seconds
# (default 20) from its seed corpus in fuzz/corpus/<name>/, as many at once as there are
# cores (FUZZ_JOBS overrides). New inputs go to a scratch copy, never into the repository.
# Exits non-zero if any target finds a crash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
jobs="${FUZZ_JOBS:-$(nproc)}"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# One target: its own corpus copy, artifacts and log; the verdict goes to <name>.rc so the
# parent can report every target in a fixed order once all have run.
run_one() {
    local bin="$1" name corpus rc=0
    name="$(basename "$bin" _fuzz)"
    corpus="$scratch/corpus/$name"
    mkdir -p "$corpus" "$scratch/artifacts/$name"
    if [[ -d "fuzz/corpus/$name" ]]; then
        cp -R "fuzz/corpus/$name/." "$corpus/"
    fi
    "$bin" -max_total_time="$seconds" -artifact_prefix="$scratch/artifacts/$name/" \
        -print_final_stats=1 "$corpus" 2>"$scratch/$name.log" || rc=$?
    echo "$rc" >"$scratch/$name.rc"
}

targets=()
for bin in build/fuzz/fuzz/*_fuzz; do
    [[ -x "$bin" ]] && targets+=("$bin")
done
if [[ ${#targets[@]} -eq 0 ]]; then
    echo "no fuzz targets were built" >&2
    exit 1
fi

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for bin in "${targets[@]}"; do
    if (( running >= jobs )); then
        wait -n || true
        running=$((running - 1))
    fi
    run_one "$bin" &
    running=$((running + 1))
done
wait || true

failed=0
for bin in "${targets[@]}"; do
    name="$(basename "$bin" _fuzz)"
    rc="$(cat "$scratch/$name.rc" 2>/dev/null || echo missing)"
    if [[ "$rc" != 0 ]]; then
        failed=1
        tail -n 60 "$scratch/$name.log" 2>/dev/null || true
        mkdir -p build/fuzz/crashes
        cp -R "$scratch/artifacts/$name" build/fuzz/crashes/ 2>/dev/null || true
        echo "== $name: FAILED ($rc; inputs kept in build/fuzz/crashes/$name)"
    else
        grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
        echo "== $name: ok"
    fi
done
exit "$failed"
