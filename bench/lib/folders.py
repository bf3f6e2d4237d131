#!/usr/bin/env python3
"""Receiver memory for archives of very many folders.

Makes COUNT folders (a thousand to a parent) with each MODE in turn below a
scratch folder, sends each tree once with karvelo over 127.0.0.1, checks
that every folder arrived with its mode, and prints the receiver's and the
sender's peak RSS. Started by bench/folders.sh, which builds the binary.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

PER_PARENT = 1000


def padded(name, length):
    """`name`, made `length` bytes long (never shorter than it is)."""
    return name + "x" * max(0, length - len(name))


def make_tree(root, count, mode, name_length):
    os.mkdir(root)
    made = 0
    parent = None
    for i in range(count):
        if i % (PER_PARENT + 1) == 0:
            parent = os.path.join(root, padded(f"p{i:07d}", name_length))
            os.mkdir(parent)
        else:
            os.mkdir(os.path.join(parent, padded(f"d{i:07d}", name_length)))
        made += 1
    # Modes last, deepest first, so that read-only folders can be filled.
    for dirpath, dirnames, _ in os.walk(root, topdown=False):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), mode)
    return made


def check_tree(root, count, mode):
    seen = 0
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            st = os.lstat(os.path.join(dirpath, d))
            if st.st_mode & 0o7777 != mode:
                raise RuntimeError(f"{dirpath}/{d}: mode {st.st_mode & 0o7777:o}, not {mode:o}")
            seen += 1
    if seen != count:
        raise RuntimeError(f"{seen} folders arrived of {count}")


def make_writable(root):
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--binary", required=True)
    p.add_argument("--count", type=int, default=1000000)
    p.add_argument("--modes", default="755,555")
    p.add_argument("--name-length", type=int, default=8,
                   help="bytes in each folder's name (default 8; at most 255)")
    p.add_argument("--dir", default=None, help="scratch folder (default: a fresh one in /tmp)")
    a = p.parse_args()
    if not 1 <= a.name_length <= 255:
        p.error("--name-length must be from 1 to 255")
    work = tempfile.mkdtemp(prefix="karvelo-folders-", dir=a.dir)
    try:
        env = bench.Env(a.binary, work)
        print(f"| folders | mode | name bytes | nproc | receiver peak RSS MiB | sender peak RSS MiB | transfer s |")
        print("|---|---|---|---|---|---|---|")
        for text in a.modes.split(","):
            mode = int(text, 8)
            src = os.path.join(work, "src")
            dst = os.path.join(work, "dst")
            made = make_tree(src, a.count, mode, a.name_length)
            os.sync()
            r = bench.run_karvelo(env, src, dst, timeout=3600)
            check_tree(dst, made, mode)
            print(f"| {made} | {mode:o} | {a.name_length} | {len(os.sched_getaffinity(0))} | {r['rrss'] / 1024:.1f} | {r['srss'] / 1024:.1f} | {r['secs']:.1f} |",
                  flush=True)
            for tree in (src, dst):
                make_writable(tree)
                shutil.rmtree(tree)
    finally:
        for dirpath, dirnames, _ in os.walk(work):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
