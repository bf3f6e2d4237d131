#!/usr/bin/env bash
# Builds karvelo in build-bench/ as `make release` does (Release, all but the
# C library linked in, so start-up costs what the carried binary's does) and
# compares its transfers over 127.0.0.1 with tar|nc, tar|ssh (an sshd of its
# own) and a local tar|tar.
#   bench/run.sh [--sets big,small,mixed] [--rounds N] [--scale F]
#                [--slow-disk-us N] [--no-ssh] [--dir SCRATCH]
# --slow-disk-us builds with KARVELO_BENCH_THROTTLE so the receiver sleeps per
# written chunk, and reports the receiver's peak memory with a slow disk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

tools=()
command -v nc >/dev/null || tools+=(netcat-openbsd)
[ -x /usr/bin/time ] || tools+=(time)
command -v sshd >/dev/null || tools+=(openssh-server)
command -v ssh >/dev/null || tools+=(openssh-client)
command -v python3 >/dev/null || tools+=(python3)
if [ ${#tools[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${tools[@]}"
  else
    echo "bench needs: ${tools[*]} (sudo apt-get install ${tools[*]})" >&2
    exit 1
  fi
fi

throttle=OFF
for a in "$@"; do [ "$a" = --slow-disk-us ] && throttle=ON; done
build="$root/build-bench"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_DIR=${CCACHE_DIR:-$root/.ccache}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVELO_TESTS=OFF \
  -DKARVELO_STATIC=ON -DKARVELO_BENCH_THROTTLE=$throttle "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target karvelo >/dev/null

exec python3 "$here/lib/bench.py" --binary "$build/karvelo" "$@"
