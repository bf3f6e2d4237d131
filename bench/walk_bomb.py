#!/usr/bin/env python3
"""Writes a hostile tar archive whose links make the receiver's walk work hard.

The archive makes one deep chain of real folders `a/a/.../a` (DEPTH levels),
a chain of LINKS symbolic links in its deepest folder whose texts are
`../a/` repeated UPS times (each `..` sends the walk back to the target and
down DEPTH - 1 levels again), and top-level links `p` (and `q`) leading into
the chain. Then come ENTRIES empty files below those top-level links, one
512-byte header each. With the defaults every entry's parent costs about
115,000 lookups, just under what one resolution used to be allowed, and the
whole archive is about 532 KB.

With --parents 2 the entries alternate between `p` and `q`, so that no
entry shares its parent with the one before it; with --parents 1 they all
go below `p`.

  bench/walk_bomb.py [--entries N] [--parents 1|2] [--depth D] [--links M]
                     [--ups K] [-o FILE]   (default: standard output)
"""
import argparse
import io
import sys
import tarfile


def add(tar, name, kind, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o755 if kind != tarfile.REGTYPE else 0o644
    info.mtime = 1700000000
    tar.addfile(info)


def write_bomb(out, entries, parents, depth, links, ups):
    deep = "/".join(["a"] * depth)
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        add(tar, deep, tarfile.DIRTYPE)
        for i in range(1, links + 1):
            text = "../a/" * ups
            if i < links:
                text += f"l{i + 1}"
            add(tar, f"{deep}/l{i}", tarfile.SYMTYPE, text.rstrip("/"))
        tops = ["p", "q"][:parents]
        for top in tops:
            add(tar, top, tarfile.SYMTYPE, f"{deep}/l1")
        for n in range(entries):
            add(tar, f"{tops[n % len(tops)]}/f{n:04}", tarfile.REGTYPE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=1000)
    parser.add_argument("--parents", type=int, choices=(1, 2), default=2)
    parser.add_argument("--depth", type=int, default=1000)
    parser.add_argument("--links", type=int, default=6)
    parser.add_argument("--ups", type=int, default=19)
    parser.add_argument("-o", "--output")
    args = parser.parse_args()
    buffer = io.BytesIO()
    write_bomb(buffer, args.entries, args.parents, args.depth, args.links,
               args.ups)
    if args.output:
        with open(args.output, "wb") as f:
            f.write(buffer.getvalue())
    else:
        sys.stdout.buffer.write(buffer.getvalue())


if __name__ == "__main__":
    main()
