#!/usr/bin/env bash
# Measures how much of the code that outside input reaches the fuzz targets
# cover. Builds the targets with source-based coverage instead of the
# sanitizers (build-cov/), runs every target for SECONDS seconds (default
# 300) from its seed corpus, all at once, one process each, then replays
# every corpus through the same binaries and prints one line per source
# file that reads outside input, `PATH LINE_COVERAGE%`, followed by the
# executions each target reached. Inputs that crash or break a check are
# kept in build-cov/findings/ and the run fails; fuzz/run.sh, with the
# sanitizers, is the place to look for findings.
#
#   fuzz/coverage.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
shift || true
build="${KARVELO_COVERAGE_BUILD:-$root/build-cov}"
findings="$build/findings"
. "$root/fuzz/targets.sh"

# The sources that take bytes from a peer, an archive or the user.
sources=(
  src/token/token.cc
  src/wire/noise.cc
  src/wire/frame.cc
  src/wire/message.cc
  src/wire/protobuf.cc
  src/wire/channel_table.cc
  src/wire/channel.cc
  src/wire/extension.cc
  src/wire/inbound_budget.cc
  src/wire/peer_protocol.cc
  src/session/verify_message.cc
  src/session/extension_stream.cc
  src/archive/archive_reader.cc
  src/recv/extract.cc
  src/recv/entry_steps.cc
  src/recv/destination.cc
  src/recv/dir_modes.cc
)

KARVELO_DEPS_EXTRA="clang libclang-rt-14-dev llvm-14 ${KARVELO_DEPS_EXTRA:-}" \
  "$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DKARVELO_FUZZ=ON -DKARVELO_FUZZ_COVERAGE=ON -DKARVELO_TESTS=OFF
fi
cmake --build "$build" -j2 --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(all_fuzz_targets)
fi

shm=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=/dev/shm; fi
work="$(mktemp -d "$shm/karvelo-coverage-XXXXXX")"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$findings" "$work/profiles"

# One fuzzing process per target, all at once.
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target" "$work/tmp/$target"
  TMPDIR="$work/tmp/$target" LLVM_PROFILE_FILE="$work/fuzzing-%p.profraw" \
    "$build/fuzz/$target" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    $(dict_option "$target") "$work/corpus/$target" \
    "$root/fuzz/seeds/$target" >"$work/$target.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed+=("${targets[$i]}")
done

# Every input found, and every seed, run once more for the profile.
for target in "${targets[@]}"; do
  mkdir -p "$work/replay/$target"
  TMPDIR="$work/replay/$target" \
    LLVM_PROFILE_FILE="$work/profiles/$target-%p.profraw" \
    "$build/fuzz/$target" -runs=0 -rss_limit_mb=2048 -timeout=20 \
    "$work/corpus/$target" "$root/fuzz/seeds/$target" \
    >"$work/$target.replay.log" 2>&1 || failed+=("$target (replay)")
done

# Kept for a closer look: llvm-cov-14 show build-cov/fuzz/TARGET
# -instr-profile=build-cov/coverage.profdata src/FILE
profile="$build/coverage.profdata"
llvm-profdata-14 merge -sparse "$work"/profiles/*.profraw -o "$profile" \
  2>/dev/null
objects=("$build/fuzz/${targets[0]}")
for target in "${targets[@]:1}"; do
  objects+=(-object "$build/fuzz/$target")
done
# One report per file (a report of several strips their common folder):
# the file's row holds regions, functions, lines and branches, each as
# count, missed and percentage; line coverage is the tenth column. A file
# no target contains has no row.
for source in "${sources[@]}"; do
  percent="$(llvm-cov-14 report "${objects[@]}" \
    -instr-profile="$profile" "$root/$source" 2>/dev/null |
    awk -v file="${source##*/}" '{ n = split($1, part, "/") }
      part[n] == file { print $10 }')"
  printf '%-32s %s\n' "$source" "${percent:--}"
done

echo "== executions in ${seconds}s per target (all targets at once)"
for target in "${targets[@]}"; do
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' \
    "$work/$target.log" | tail -1)"
  printf '%-22s %12s\n' "$target" "${execs:-?}"
done
if [ ${#failed[@]} -gt 0 ]; then
  for target in "${targets[@]}"; do
    grep -q "==ERROR\|check failed\|deadly signal" "$work/$target.log" &&
      tail -n 30 "$work/$target.log"
  done
  echo "coverage run failed in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
