#!/usr/bin/env bash
# Regenerates the seed corpora in fuzz/seeds/<target>/: the inputs written
# by the make_seeds program of the fuzz build (tokens, handshake messages,
# channel messages, frame streams, step sequences, whole connections with
# the protocol engine, hand-built tar archives) and a few
# archives made by GNU tar (a small tree, files with holes in the GNU sparse
# format, one with an extension block, and in the pax sparse format 1.0).
# The sparse archives are checked after creation: the script fails when tar
# did not store a sparse member. Usage: fuzz/make_seeds.sh [BUILD_DIR]
# (default build-fuzz).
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

# Byte at a given offset of a file, as a decimal number.
byte_at() { od -An -v -tu1 -j "$2" -N 1 "$1" | tr -d ' \n'; }
# Octal number field of a tar header: file, offset, length.
octal_at() {
  local v
  v="$(dd if="$1" bs=1 skip="$2" count="$3" status=none | tr -cd 0-7)"
  echo $((8#${v:-0}))
}
fail() { echo "make_seeds.sh: $*" >&2; exit 1; }
# Writes a 100-byte name field of the header at $2 and its checksum.
set_header_name() {
  local file="$1" at="$2" name="$3" sum
  head -c 100 /dev/zero | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
  printf '%s' "$name" | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
  printf '        ' | dd of="$file" bs=1 seek=$((at + 148)) conv=notrunc status=none
  sum="$(od -An -v -tu1 -j "$at" -N 512 "$file" | awk '{for(i=1;i<=NF;i++)s+=$i}END{print s}')"
  printf '%06o\0 ' "$sum" | dd of="$file" bs=1 seek=$((at + 148)) conv=notrunc status=none
}
# Writes a short text at an offset of a file, keeping its length.
put() { printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# Archives from GNU tar, made reproducible (fixed names, owners and times).
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(
  cd "$scratch"
  mkdir -p tree/sub sparse
  printf 'one\n' >tree/a.txt
  printf 'two\n' >tree/sub/b.txt
  ln -s ../a.txt tree/sub/link
  ln tree/a.txt tree/hard
  # A plain file in gnu.tar: its data fills both 4 KiB blocks, no hole.
  truncate -s 6000 tree/sparse
  put tree/sparse 2048 'middle'
  put tree/sparse 5997 'end'
  # Four data pieces between holes of 64 KiB and more, the third across a
  # 512-byte boundary, the last one short and at the end of the file.
  truncate -s 262000 sparse/holes
  put sparse/holes 0 'head'
  put sparse/holes 65536 'mid'
  put sparse/holes 200000 "$(printf '%0700d' 0 | tr 0 x)"
  put sparse/holes 261997 'end'
  # Eight data pieces about 40 KiB apart and a hole at the end: nine map
  # records, more than the header holds.
  truncate -s 360000 sparse/extended
  for i in 0 1 2 3 4 5 6 7; do
    put sparse/extended $((i * 41060)) "piece $i"
  done
  chmod 644 sparse/holes sparse/extended
  touch -d '2020-01-01 00:00:00 UTC' tree tree/* tree/sub/* sparse/*
  common=(--blocking-factor=1 --sort=name --owner=0 --group=0 --numeric-owner
          --mtime='2020-01-01 00:00:00 UTC')
  # Holes found by reading the data, not from the file system's extents.
  sparse=(--sparse --hole-detection=raw)
  tar "${common[@]}" --format=gnu -cf gnu.tar tree
  tar "${common[@]}" --format=gnu "${sparse[@]}" -cf gnu_sparse.tar sparse/holes
  tar "${common[@]}" --format=gnu "${sparse[@]}" \
    -cf gnu_sparse_extended.tar sparse/extended
  tar "${common[@]}" --format=posix "${sparse[@]}" --sparse-version=1.0 \
    --pax-option=delete=atime,delete=ctime,exthdr.name=%d/PaxHeaders/%f \
    -cf pax_sparse.tar sparse/holes

  # GNU sparse members: type 'S'; the extended one sets isextended.
  for a in gnu_sparse.tar gnu_sparse_extended.tar; do
    [ "$(byte_at "$a" 156)" = 83 ] ||
      fail "$a: no GNU sparse member (type flag is not 'S'; holes not found?)"
  done
  [ "$(byte_at gnu_sparse.tar 482)" = 0 ] ||
    fail "gnu_sparse.tar: unexpected extension block"
  [ "$(byte_at gnu_sparse_extended.tar 482)" = 1 ] ||
    fail "gnu_sparse_extended.tar: isextended is not set"

  # Pax: an 'x' header whose records describe a sparse file in format 1.0.
  [ "$(byte_at pax_sparse.tar 156)" = 120 ] ||
    fail "pax_sparse.tar: first header is not a pax extended header"
  pax_size="$(octal_at pax_sparse.tar 124 12)"
  pax_data="$(dd if=pax_sparse.tar bs=1 skip=512 count="$pax_size" status=none)"
  for key in GNU.sparse.major=1 GNU.sparse.minor=0 GNU.sparse.name=sparse/holes \
             GNU.sparse.realsize=262000; do
    grep -qxE "[0-9]+ $key" <<<"$pax_data" ||
      fail "pax_sparse.tar: pax record $key missing; no sparse member"
  done
  # The member's name holds tar's process id: replace it with 0.
  member=$((512 + (pax_size + 511) / 512 * 512))
  name="$(dd if=pax_sparse.tar bs=1 skip="$member" count=100 status=none |
          tr -d '\0')"
  case "$name" in
    sparse/GNUSparseFile.*/holes) ;;
    *) fail "pax_sparse.tar: unexpected member name '$name'" ;;
  esac
  set_header_name pax_sparse.tar "$member" sparse/GNUSparseFile.0/holes

  # GNU tar lists each member and restores the file with its holes.
  for pair in gnu_sparse.tar:holes gnu_sparse_extended.tar:extended \
              pax_sparse.tar:holes; do
    a="${pair%%:*}" file="sparse/${pair#*:}"
    [ "$(tar -tf "$a")" = "$file" ] || fail "$a: does not list $file"
    tar -xOf "$a" | cmp -s - "$file" || fail "$a: content differs from $file"
  done
)
for target in archive_reader_fuzz extract_fuzz; do
  cp "$scratch"/*.tar "$seeds/$target/"
done

# The hand-built archives hold what they are named for: a long-name record,
# a pax header, an extended GNU sparse member, and repeat records standing
# for long content.
a="$seeds/archive_reader_fuzz"
[ "$(byte_at "$a/long_names" 156)" = 76 ] &&
  grep -qa '././@LongLink' "$a/long_names" ||
  fail "long_names: no GNU long-name record"
[ "$(byte_at "$a/pax_ustar" 156)" = 120 ] || fail "pax_ustar: no pax header"
[ "$(byte_at "$a/gnu_sparse_many_runs" 156)" = 83 ] &&
  [ "$(byte_at "$a/gnu_sparse_many_runs" 482)" = 1 ] ||
  fail "gnu_sparse_many_runs: no extended GNU sparse member"
grep -qa $'\x7fREPEAT' "$a/long_files" ||
  fail "long_files: no repeat record"

du -sh "$seeds"
