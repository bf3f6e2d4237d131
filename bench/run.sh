#!/usr/bin/env bash
# Builds karvelo in build-bench/ as `make release` does (Release, all but the
# C library linked in, so start-up costs what the carried binary's does) and
# compares its transfers over 127.0.0.1 with tar|nc, tar|ssh (an sshd of its
# own) and a local tar|tar.
#   bench/run.sh [--sets big,small,mixed] [--rounds N] [--scale F]
#                [--slow-disk-us N] [--no-ssh] [--dir SCRATCH]
#                [--baseline-rev REV] [--cpus LIST]
# --slow-disk-us builds with KARVELO_BENCH_THROTTLE so the receiver sleeps per
# written chunk, and reports the receiver's peak memory with a slow disk.
# --cpus LIST (as taskset takes it, e.g. 0,1 or 0-5) pins the whole run, both
# ends of every tool and every peer, to those cores; the builds are not
# pinned.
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
base_rev=""
cpus=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --slow-disk-us) throttle=ON; args+=("$1") ;;
    --baseline-rev) base_rev="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
set -- "${args[@]+"${args[@]}"}"
build="$root/build-bench"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_DIR=${CCACHE_DIR:-$root/.ccache}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVELO_TESTS=OFF \
  -DKARVELO_STATIC=ON -DKARVELO_BENCH_THROTTLE=$throttle "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target karvelo >/dev/null

# --baseline-rev REV: the same build of an earlier commit, in rounds of its
# own beside this one ("karvelo baseline" rows).
if [ -n "$base_rev" ]; then
  base_src="$root/build-bench-base-src"
  rm -rf "$base_src"
  git -C "$root" worktree prune
  git -C "$root" worktree add --detach "$base_src" "$base_rev" >/dev/null
  cmake -S "$base_src" -B "$root/build-bench-base" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKARVELO_TESTS=OFF -DKARVELO_STATIC=ON -DKARVELO_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$root/build-bench-base" -j2 --target karvelo >/dev/null
  git -C "$root" worktree remove --force "$base_src"
  set -- "$@" --baseline "$root/build-bench-base/karvelo"
fi

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  echo "pinned to cores $cpus" >&2
fi
exec "${pin[@]}" python3 "$here/lib/bench.py" --binary "$build/karvelo" "$@"
