#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/seeds/<target>/: the inputs written
# by the make_seeds program of the fuzz build (tokens, handshake messages,
# channel messages, frame streams, hand-built tar archives) and a few
# archives made by GNU tar (a small tree, sparse files in the GNU and pax
# formats). Usage: fuzz/make_seeds.sh [BUILD_DIR] (default build-fuzz).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-fuzz}"
seeds="$root/fuzz/seeds"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DKARVELO_FUZZ=ON -DKARVELO_TESTS=OFF
fi
cmake --build "$build" -j2 --target make_seeds

rm -rf "$seeds"
"$build/fuzz/make_seeds" "$seeds"

# Archives from GNU tar, made reproducible (fixed names, owners and times).
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(
  cd "$scratch"
  mkdir -p tree/sub
  printf 'one\n' >tree/a.txt
  printf 'two\n' >tree/sub/b.txt
  ln -s ../a.txt tree/sub/link
  ln tree/a.txt tree/hard
  truncate -s 6000 tree/sparse
  printf 'middle' | dd of=tree/sparse bs=1 seek=2048 conv=notrunc status=none
  printf 'end' | dd of=tree/sparse bs=1 seek=5997 conv=notrunc status=none
  touch -d '2020-01-01 00:00:00 UTC' tree tree/* tree/sub/*
  common=(--blocking-factor=1 --sort=name --owner=0 --group=0 --numeric-owner
          --mtime='2020-01-01 00:00:00 UTC')
  tar "${common[@]}" --format=gnu -cf gnu.tar tree
  tar "${common[@]}" --format=gnu --sparse -cf gnu_sparse.tar tree/sparse
  tar "${common[@]}" --format=posix --sparse --sparse-version=1.0 \
    --pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f \
    -cf pax_sparse.tar tree/sparse
)
for target in archive_reader_fuzz extract_fuzz; do
  cp "$scratch"/*.tar "$seeds/$target/"
done
du -sh "$seeds"
