#!/usr/bin/env bash
# CPU time of extracting the hostile archives of bench/walk_bomb.py: builds
# the micro-benchmarks in build-micro/ (Release) and extracts each archive
# (entries alternating between two link-reached parents, and all below one)
# in process, printing the process's CPU time and whether it was refused.
#   bench/walk_bomb.sh [--repetitions N] [extra walk_bomb.py options]
# Pin it with taskset, e.g. `taskset -c 2 bench/walk_bomb.sh`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
reps=1
if [ "${1:-}" = --repetitions ]; then
  reps=$2
  shift 2
fi
build="$root/build-micro"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVELO_TESTS=OFF \
  -DKARVELO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target karvelo_micro >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for parents in 2 1; do
  archive="$scratch/bomb$parents.tar"
  python3 "$here/walk_bomb.py" --parents "$parents" "$@" -o "$archive"
  echo "walk bomb, $parents parent(s), $(stat -c %s "$archive") bytes:"
  KARVELO_BENCH_ARCHIVE="$archive" "$build/bench/micro/karvelo_micro" \
    --benchmark_filter=BM_ExtractArchiveFile \
    --benchmark_repetitions="$reps" --benchmark_counters_tabular=true
done
