#!/usr/bin/env bash
# Back to back: COUNT (default 200) transfers of a small tree into one run of
# the receiver, each verified against its source, over loopback only. The
# source changes before every transfer (a stamp file and one rewritten
# file), so each check proves that this transfer arrived. Prints the count
# and the total time of the transfers (verification not included).
#
#   bench/back_to_back.sh [COUNT]
#
# Uses $KARVELO_BIN, else build/karvelo (built if missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-200}"
bin="${KARVELO_BIN:-$root/build/karvelo}"
if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  cmake --build "$root/build" -j2 --target karvelo
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/karvelo-b2b-XXXXXX")"
recv_pid=""
cleanup() {
  if [ -n "$recv_pid" ]; then kill "$recv_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The small tree: a few files in nested folders, one long name, an empty
# file and an empty folder.
src="$work/src"
mkdir -p "$src/docs/deep" "$src/empty-dir"
printf 'hello\n' >"$src/readme.txt"
: >"$src/empty"
head -c 100000 /dev/urandom >"$src/docs/data.bin"
head -c 3000 /dev/urandom >"$src/docs/deep/$(printf 'n%.0s' $(seq 120))"

# The receiver's token names this host's interfaces; the transfers use the
# same secret and port on 127.0.0.1 only.
"$bin" recv "$work/dst" 2>"$work/recv.log" &
recv_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l <"$work/recv.log")" -ge 3 ] && break
  sleep 0.1
done
token="$(sed -n 3p "$work/recv.log")"
loopback_token="$(python3 - "$token" <<'PY'
import struct, sys
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
text = sys.argv[1].upper()
bits = "".join(format(alphabet.index(c), "05b") for c in text)
raw = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - 7, 8))
n = struct.unpack_from("<Q", raw, 0)[0]
pos = 8
for _ in range(n):
    kind = struct.unpack_from("<I", raw, pos)[0]
    pos += 4 + (4 if kind == 0 else 16)
rest = raw[pos:pos + 34]  # secret and port
out = struct.pack("<QI", 1, 0) + bytes([127, 0, 0, 1]) + rest
bits = "".join(format(b, "08b") for b in out)
bits += "0" * (-len(bits) % 5)
print("".join(alphabet[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5)).lower())
PY
)"

total_ns=0
for i in $(seq "$count"); do
  printf '%s\n' "$i" >"$src/stamp"
  head -c 2000 /dev/urandom >"$src/docs/deep/changes"
  start=$(date +%s%N)
  if ! "$bin" send "$src" "$loopback_token" 2>"$work/send.log"; then
    echo "transfer $i failed:" >&2
    cat "$work/send.log" "$work/recv.log" >&2
    exit 1
  fi
  end=$(date +%s%N)
  total_ns=$((total_ns + end - start))
  if ! diff -r "$src" "$work/dst" >/dev/null; then
    echo "transfer $i: the received tree differs from its source" >&2
    exit 1
  fi
done

kill -0 "$recv_pid"
done_lines="$(grep -cx done "$work/recv.log" || true)"
if [ "$done_lines" != "$count" ]; then
  echo "the receiver printed $done_lines \"done\" lines for $count transfers" >&2
  exit 1
fi
awk -v n="$count" -v ns="$total_ns" 'BEGIN {
  printf "%d transfers, each verified: %.2f s in total, %.1f ms per transfer\n",
         n, ns / 1e9, ns / 1e6 / n }'
