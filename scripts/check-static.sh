#!/usr/bin/env bash
# Checks that the release binary needs no shared library but the C library
# and the loader, so that it can be copied to another Linux computer as it is,
# and that it starts.
# Usage: scripts/check-static.sh [binary]   (default: build-release/karvelo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build-release/karvelo}
if [ ! -x "$binary" ]; then
  echo "check-static: no executable at $binary (run make release)" >&2
  exit 1
fi
if ! deps=$(ldd "$binary" 2>&1); then
  echo "check-static: ldd $binary failed: $deps" >&2
  exit 1
fi

unexpected=()
while read -r name _; do
  case "$name" in
    linux-vdso.so.* | linux-gate.so.* | libc.so.6 | */ld-linux*.so.*) ;;
    *) unexpected+=("$name") ;;
  esac
done <<<"$deps"
if [ ${#unexpected[@]} -ne 0 ]; then
  echo "check-static: $binary needs more than the C library: ${unexpected[*]}" >&2
  echo "$deps" >&2
  exit 1
fi

version=$("$binary" --version)
if [ "$version" != "karvelo " ]; then
  echo "check-static: $binary --version printed '$version'" >&2
  exit 1
fi
echo "check-static: $binary needs only the C library"
