#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds (default 30),
# starting from its seed corpus in fuzz/seeds/<target>/, with its dictionary
# from fuzz/dict/ where it has one. Fails if any target finds a crash, a
# sanitizer report, a leak, a slow input or an allocation above the limits;
# the input is kept in $KARVELO_FUZZ_FINDINGS (default build-fuzz/findings).
# Prints the executions each target reached.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# New inputs found are kept in $KARVELO_FUZZ_CORPUS/<target>/ when that is
# set (reuse it to continue a longer campaign), else thrown away.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="${KARVELO_FUZZ_BUILD:-$root/build-fuzz}"
findings="${KARVELO_FUZZ_FINDINGS:-$build/findings}"
. "$root/fuzz/targets.sh"

KARVELO_DEPS_EXTRA="clang libclang-rt-14-dev ${KARVELO_DEPS_EXTRA:-}" \
  "$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DKARVELO_FUZZ=ON -DKARVELO_TESTS=OFF
fi
cmake --build "$build" -j2 --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(all_fuzz_targets)
fi

# Scratch space for corpora and the extraction sandboxes: memory-backed
# where possible, since the extraction target works on the file system.
shm=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then shm=/dev/shm; fi
work="$(mktemp -d "$shm/karvelo-fuzz-XXXXXX")"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$findings"

failed=()
summary=()
for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  if [ -n "${KARVELO_FUZZ_CORPUS:-}" ]; then
    corpus="$KARVELO_FUZZ_CORPUS/$target"
  fi
  mkdir -p "$corpus" "$work/tmp/$target"
  log="$work/$target.log"
  echo "== $target: ${seconds}s"
  status=0
  TMPDIR="$work/tmp/$target" \
    ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/$target" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=64 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    $(dict_option "$target") "$corpus" \
    "$root/fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$target")
    summary+=("$(printf '%-22s FAILED (status %s)' "$target" "$status")")
  else
    summary+=("$(printf '%-22s %12s executions %8s exec/s' \
      "$target" "${execs:-?}" "${rate:-?}")")
  fi
done

echo "== executions in ${seconds}s per target"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
