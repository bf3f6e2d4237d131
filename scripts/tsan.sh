#!/usr/bin/env bash
# Builds the tests and the binary with ThreadSanitizer (build-tsan/) and runs
# the tests whose code crosses threads: the blocking pool and what runs on it
# (walk, extraction), the session tasks and the byte stream, the engine, and
# the end-to-end transfers, whose binary is instrumented too. Fails on any
# data race report.
#
#   scripts/tsan.sh [GTEST_FILTER]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KARVELO_TSAN_BUILD:-$root/build-tsan}"
filter="${1:-BlockingTest.*:SessionTest.*:StreamFixture.*:ExtensionTest.*:PeerProtocolTest.*:EngineChannelsTest.*:InboundBudgetTest.*:AppendTreeTest.*:*ExtractTest.*:*ExtractRaceTest.*:TransferTest.*:VerifyTest.*:TerminalTest.*:HostilePeerTest.UndecodableFrames*:ChangingSourceTest.*}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKARVELO_TSAN=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target karvelo_tests karvelo

# ThreadSanitizer's shadow memory needs a narrower address-space layout than
# kernels with high mmap randomisation give; running without randomisation
# (inherited by the binaries the tests start) avoids "unexpected memory
# mapping" failures.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
"${run[@]}" "$build/karvelo_tests" --gtest_filter="$filter"
