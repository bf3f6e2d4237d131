#!/usr/bin/env bash
# Receiver memory for archives of very many folders: builds karvelo in
# build-bench/ as bench/run.sh does and sends trees of COUNT folders (default
# a million) of each mode over 127.0.0.1, printing each end's peak RSS.
#   bench/folders.sh [--count N] [--modes 755,555] [--name-length BYTES]
#                    [--dir SCRATCH]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time
  else
    echo "bench needs: time (sudo apt-get install time)" >&2
    exit 1
  fi
fi
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVELO_TESTS=OFF \
  -DKARVELO_STATIC=ON -DKARVELO_BENCH_THROTTLE=OFF >/dev/null
cmake --build "$build" -j2 --target karvelo >/dev/null
exec python3 "$here/lib/folders.py" --binary "$build/karvelo" "$@"
