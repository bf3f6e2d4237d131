#!/usr/bin/env bash
# After ctest: names every test that was skipped, with the reason it gave, so
# that a skipped test (the interoperability tests without their peer, say)
# never hides under "100% tests passed".
#   scripts/test-summary.sh BUILD_DIR
set -uo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# gtest prints "FILE:LINE: Skipped", the reason, then "[  SKIPPED ] NAME (N ms)".
summary=$(awk '
  / Skipped$/ { why = ""; getline why; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = $4; print "  " name (why != "" ? ": " why : ""); why = ""
  }' "$log" | sort -u)
[ -n "$summary" ] || exit 0
echo
echo "SKIPPED (these tests did not run):"
echo "$summary"
