#!/usr/bin/env bash
# Installs the independent test peer of the interoperability tests (the npm
# package hypercore-protocol 8, pinned by tests/interop/package-lock.json)
# when it is missing or older than the lock file. Needs npm; without it, or
# without the registry, it says so and leaves the tests to skip, which
# `make test` then reports at the end. With KARVELO_REQUIRE_INTEROP=1 (as CI
# sets it) a peer that cannot be installed is an error instead.
set -uo pipefail
dir="$(cd "$(dirname "$0")/../tests/interop" && pwd)"
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ]; then
  exit 0
fi
fail=0
[ "${KARVELO_REQUIRE_INTEROP:-0}" = 1 ] && fail=1
if ! command -v npm >/dev/null; then
  echo "interop: npm not found, the test peer is not installed and the interoperability tests will skip (sudo apt-get install npm)" >&2
  exit "$fail"
fi
if ! (cd "$dir" && npm ci --no-audit --no-fund --prefer-offline >/dev/null); then
  echo "interop: npm ci failed in tests/interop, the interoperability tests will skip" >&2
  exit "$fail"
fi
exit 0
