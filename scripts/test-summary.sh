#!/usr/bin/env bash
# After ctest: says how the interoperability tests against the independent
# peer went, and names every test that was skipped with the reason it gave,
# so that a skipped test never hides under "100% tests passed".
#   scripts/test-summary.sh BUILD_DIR
set -uo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
passed=$(grep -cE '^\[       OK \] [^ ]*Interop' "$log")
skipped=$(grep -cE '^\[  SKIPPED \] [^ ]*Interop[^ ]* \(' "$log")
echo
echo "interoperability with hypercore-protocol 8: $passed passed, $skipped skipped"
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
