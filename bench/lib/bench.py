#!/usr/bin/env python3
"""Transfer benchmark: karvelo against tar|nc, tar|ssh and local tar|tar.

Generates the data sets deterministically below a scratch folder, runs
interleaved rounds over 127.0.0.1 only, checks every transfer arrived intact
and prints one table. Started by bench/run.sh, which builds the binary and
installs the tools this needs.
"""
import argparse
import ctypes
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024

# ---------------------------------------------------------------- data sets


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def gen_big(root, scale):
    rng = random.Random(1)
    for i in range(4):
        write_random(os.path.join(root, f"blob{i}.bin"), int(256 * MIB * scale), rng)


def gen_small(root, scale):
    rng = random.Random(2)
    tops = 20
    subs = 20
    per = max(1, int(50 * scale))
    for t in range(tops):
        for s in range(subs):
            d = os.path.join(root, f"d{t:02}", f"s{s:02}")
            os.makedirs(d)
            for k in range(per):
                with open(os.path.join(d, f"f{k:03}.dat"), "wb") as f:
                    f.write(rng.randbytes(4096))


def gen_mixed(root, scale):
    # Source-tree-like: many small files, a long tail of larger ones.
    rng = random.Random(3)
    count = max(1, int(9600 * scale))
    sizes = [min(int(rng.lognormvariate(8.6, 1.6)), 24 * MIB) for _ in range(count)]
    total = sum(sizes)
    want = 300e6 * scale
    sizes = [max(0, int(s * want / total)) for s in sizes]
    dirs = [""]
    for i, size in enumerate(sizes):
        if i % 25 == 0:
            parent = rng.choice(dirs) if len(dirs) < 60 else rng.choice(dirs[-60:])
            d = os.path.join(parent, f"m{len(dirs):04}")
            os.makedirs(os.path.join(root, d))
            dirs.append(d)
        write_random(os.path.join(root, dirs[-1], f"x{i:05}.src"), size, rng)


GENERATORS = {"big": gen_big, "small": gen_small, "mixed": gen_mixed}


def tree_digest(root):
    """Sorted (path, kind, sha256) of everything below root."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            out.append((os.path.join(rel, d), "d", ""))
        for name in filenames:
            h = hashlib.sha256()
            with open(os.path.join(dirpath, name), "rb") as f:
                while chunk := f.read(MIB):
                    h.update(chunk)
            out.append((os.path.join(rel, name), "f", h.hexdigest()))
    out.sort()
    return out


def tree_bytes(root):
    total = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            total += os.lstat(os.path.join(dirpath, name)).st_size
    return total


# ---------------------------------------------------------------- tokens

ALPHABET = "0123456789abcdefghjkmnpqrstvwxyz"


def b32_decode(text):
    out = bytearray()
    buf = bits = 0
    for c in text.strip().lower():
        buf = ((buf << 5) | ALPHABET.index(c)) & 0xFFFFFFFF
        bits += 5
        if bits >= 8:
            bits -= 8
            out.append((buf >> bits) & 0xFF)
    return bytes(out)


def b32_encode(data):
    out = []
    buf = bits = 0
    for b in data:
        buf = ((buf << 8) | b) & 0xFFFFFFFF
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append(ALPHABET[(buf >> bits) & 31])
    if bits:
        out.append(ALPHABET[(buf << (5 - bits)) & 31])
    return "".join(out)


def loopback_token(text):
    """The same token with its address list replaced by 127.0.0.1 alone."""
    raw = b32_decode(text)
    count = int.from_bytes(raw[:8], "little")
    pos = 8
    for _ in range(count):
        kind = int.from_bytes(raw[pos:pos + 4], "little")
        pos += 4 + (4 if kind == 0 else 16)
    tail = raw[pos:pos + 34]  # secret and port
    if len(tail) != 34:
        raise ValueError("token too short")
    rebuilt = (1).to_bytes(8, "little") + (0).to_bytes(4, "little") + bytes([127, 0, 0, 1]) + tail
    return b32_encode(rebuilt)


# ---------------------------------------------------------------- runs


def parse_time_v(path):
    """CPU seconds and peak RSS (KiB) from a /usr/bin/time -v report."""
    cpu = 0.0
    rss = 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("User time (seconds):") or line.startswith("System time (seconds):"):
                cpu += float(line.rsplit(":", 1)[1])
            elif line.startswith("Maximum resident set size (kbytes):"):
                rss = int(line.rsplit(":", 1)[1])
    return cpu, rss


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wipe(path):
    """Empties the target and flushes dirty data (the generated sets and
    earlier targets), so that no transfer pays for another's writeback."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.sync()


def child_of(pid):
    """The one child process of `pid` (the program /usr/bin/time runs)."""
    for _ in range(2000):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except FileNotFoundError:
            return None
        time.sleep(0.001)
    return None


class FirstEntryWatch:
    """Notes when the first entry appears in a folder, through inotify.

    File birth times carry the kernel's coarse clock (a tick of a few
    milliseconds), too coarse for a delay of about one; the event wakes a
    thread that takes the monotonic clock, within tens of microseconds."""

    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100
    IN_CLOEXEC = 0o2000000

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_CREATE | self.IN_MOVED_TO) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch", path)
        self.when = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._wait, daemon=True)
        self.thread.start()

    def _wait(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                self.when = time.monotonic_ns()
                return

    def close(self):
        if self.fd >= 0:
            self.stop.set()
            self.thread.join()
            os.close(self.fd)
            self.fd = -1

    def delay_ms(self, start_ns):
        """Milliseconds from `start_ns` (monotonic) to the first entry, or
        None when none appeared."""
        self.close()
        return None if self.when is None else (self.when - start_ns) / 1e6


class Env:
    def __init__(self, binary, work, throttle_us=0):
        self.binary = binary
        self.work = work
        self.throttle_us = throttle_us


def run_karvelo(env, src, dst, timeout=600, extra_env=None):
    wipe(dst)
    watch = FirstEntryWatch(dst)
    rt = os.path.join(env.work, "recv.time")
    st = os.path.join(env.work, "send.time")
    renv = dict(os.environ)
    renv.pop("KARVELO_LOG", None)
    if extra_env:
        renv.update(extra_env)
    recv = subprocess.Popen(["/usr/bin/time", "-v", "-o", rt, env.binary, "recv", dst],
                            stderr=subprocess.PIPE, text=True, env=renv)
    try:
        lines = []
        while True:
            line = recv.stderr.readline()
            if not line:
                raise RuntimeError("receiver ended early: " + "".join(lines))
            lines.append(line)
            if line.strip() == "token to copy to peer:":
                token = loopback_token(recv.stderr.readline())
                break
        start = time.monotonic_ns()
        send = subprocess.Popen(["/usr/bin/time", "-v", "-o", st, env.binary, "send", src, token],
                                stderr=subprocess.PIPE, text=True)
        end = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = recv.stderr.readline()
            if not line:
                break
            if line.strip() == "done":
                end = time.monotonic_ns()
                break
            if not line.startswith(("new connection from", "write into dir")):
                print("receiver: " + line.rstrip(), file=sys.stderr)
        serr = send.communicate(timeout=60)[1]
        if send.returncode != 0 or end is None:
            raise RuntimeError(f"karvelo transfer failed: sender said {serr!r}")
        delay = watch.delay_ms(start)
    finally:
        watch.close()
        kid = child_of(recv.pid)
        if kid:
            os.kill(kid, signal.SIGTERM)
        recv.wait(timeout=30)
    rcpu, rrss = parse_time_v(rt)
    scpu, srss = parse_time_v(st)
    return dict(secs=(end - start) / 1e9, rcpu=rcpu, rrss=rrss, scpu=scpu, srss=srss,
                first_ms=delay)


def run_pipeline(env, recv_cmd, send_cmd, dst, pre_recv=None):
    wipe(dst)
    rt = os.path.join(env.work, "recv.time")
    st = os.path.join(env.work, "send.time")
    watch = FirstEntryWatch(dst)
    try:
        recv = subprocess.Popen(["/usr/bin/time", "-v", "-o", rt, "sh", "-c", recv_cmd]) if recv_cmd else None
        if pre_recv:
            pre_recv()
        start = time.monotonic_ns()
        send = subprocess.run(["/usr/bin/time", "-v", "-o", st, "sh", "-c", send_cmd])
        if recv:
            recv.wait(timeout=600)
        end = time.monotonic_ns()
        delay = watch.delay_ms(start)
    finally:
        watch.close()
    if send.returncode != 0 or (recv and recv.returncode != 0):
        raise RuntimeError(f"pipeline failed: {send_cmd}")
    scpu, srss = parse_time_v(st)
    rcpu, rrss = parse_time_v(rt) if recv else (None, None)
    return dict(secs=(end - start) / 1e9, rcpu=rcpu, rrss=rrss, scpu=scpu, srss=srss, first_ms=delay)


def wait_listening(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        # A probe connection would be taken by nc -l; read /proc instead.
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                local, state = parts[1], parts[3]
                if state == "0A" and int(local.split(":")[1], 16) == port:
                    return
        time.sleep(0.002)
    raise RuntimeError("listener did not come up")


def run_nc(env, src, dst):
    port = free_port()
    return run_pipeline(env, f"nc -l 127.0.0.1 {port} | tar -xf - -C '{dst}'",
                        f"tar -cf - -C '{src}' . | nc -N 127.0.0.1 {port}", dst,
                        pre_recv=lambda: wait_listening(port))


def run_local(env, src, dst):
    return run_pipeline(env, None, f"tar -cf - -C '{src}' . | tar -xf - -C '{dst}'", dst)


class Sshd:
    """An sshd of our own on 127.0.0.1 with a throwaway host and user key."""

    def __init__(self, work):
        self.dir = os.path.join(work, "ssh")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        hk = os.path.join(self.dir, "host_key")
        self.key = os.path.join(self.dir, "user_key")
        for k in (hk, self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
        shutil.copy(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        os.chmod(self.dir, 0o700)
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {self.port}\nHostKey {hk}\n"
                    f"AuthorizedKeysFile {self.dir}/authorized_keys\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nUsePAM no\nStrictModes no\n"
                    f"PidFile {self.dir}/sshd.pid\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf],
                                     stderr=open(os.path.join(self.dir, "log"), "w"))
        wait_listening(self.port)
        self.ssh = (f"ssh -q -p {self.port} -i {self.key} -o StrictHostKeyChecking=no "
                    f"-o UserKnownHostsFile=/dev/null -o BatchMode=yes 127.0.0.1")
        probe = subprocess.run(self.ssh + " true", shell=True)
        if probe.returncode != 0:
            self.close()
            raise RuntimeError("sshd refused our key")

    def run(self, env, src, dst):
        rt = os.path.join(env.work, "recv.time")
        wipe(dst)
        # The remote end reports its own tar; sshd's share of the work is not in it.
        remote = f"/usr/bin/time -v -o {rt} tar -xf - -C '{dst}'"
        r = run_pipeline(env, None, f"tar -cf - -C '{src}' . | {self.ssh} \"{remote}\"", dst)
        r["rcpu"], r["rrss"] = parse_time_v(rt)
        return r

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


# ---------------------------------------------------------------- table


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--sets", default="big,small,mixed")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="shrink every data set (0.25 = a quarter), for quick runs")
    ap.add_argument("--dir", default=None, help="scratch folder (default: a new temporary one)")
    ap.add_argument("--no-ssh", action="store_true")
    ap.add_argument("--baseline", default=None,
                    help="a second karvelo binary (an earlier build) to run in the same rounds")
    ap.add_argument("--slow-disk-us", type=int, default=0,
                    help="also run big with the receiver sleeping this long per 8 KiB chunk "
                         "(needs a binary built with KARVELO_BENCH_THROTTLE)")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="karvelo-bench-", dir=args.dir)
    env = Env(os.path.abspath(args.binary), work)
    sshd = None
    if not args.no_ssh and shutil.which("sshd"):
        try:
            sshd = Sshd(work)
        except Exception as e:  # noqa: BLE001 - report and go on without ssh
            print(f"tar|ssh skipped: {e}", file=sys.stderr)
    rows = []
    try:
        for name in args.sets.split(","):
            src = os.path.join(work, "src-" + name)
            dst = os.path.join(work, "dst")
            os.makedirs(src)
            GENERATORS[name](src, args.scale)
            size = tree_bytes(src)
            want = tree_digest(src)
            kinds = {"karvelo": lambda: run_karvelo(env, src, dst),
                     "tar|nc": lambda: run_nc(env, src, dst),
                     "local": lambda: run_local(env, src, dst)}
            if args.baseline:
                base_env = Env(os.path.abspath(args.baseline), work)
                kinds["karvelo baseline"] = lambda: run_karvelo(base_env, src, dst)
            if sshd:
                kinds["tar|ssh"] = lambda: sshd.run(env, src, dst)
            results = {k: [] for k in kinds}
            for rnd in range(args.rounds):
                for kind, fn in kinds.items():
                    r = fn()
                    if tree_digest(dst) != want:
                        raise RuntimeError(f"{kind} round {rnd}: target differs from source")
                    r["mbps"] = size / 1e6 / r["secs"]
                    results[kind].append(r)
                    print(f"  {name} round {rnd + 1} {kind}: {r['mbps']:.0f} MB/s", file=sys.stderr)
            for kind, rs in results.items():
                ratio_nc = [r["mbps"] / n["mbps"] for r, n in zip(rs, results["tar|nc"])]
                ratio_ssh = ([r["mbps"] / s["mbps"] for r, s in zip(rs, results["tar|ssh"])]
                             if "tar|ssh" in results else [None])
                ratio_local = [r["mbps"] / n["mbps"] for r, n in zip(rs, results["local"])]
                rows.append([name, kind, med([r["mbps"] for r in rs]), med(ratio_nc),
                             med(ratio_ssh), med(ratio_local),
                             med([r["scpu"] for r in rs]), med([r["rcpu"] for r in rs]),
                             max(r["srss"] for r in rs) / 1024,
                             None if rs[0]["rrss"] is None else max(r["rrss"] for r in rs) / 1024,
                             med([r["first_ms"] for r in rs])])
            shutil.rmtree(src)
            shutil.rmtree(dst, ignore_errors=True)
            print(f"  {name}: {size / 1e6:.0f} MB", file=sys.stderr)

        slow = None
        if args.slow_disk_us:
            src = os.path.join(work, "src-big")
            dst = os.path.join(work, "dst")
            os.makedirs(src)
            gen_big(src, args.scale / 4)
            r = run_karvelo(env, src, dst, extra_env={"KARVELO_BENCH_THROTTLE_US": str(args.slow_disk_us)})
            if tree_digest(dst) != tree_digest(src):
                raise RuntimeError("slow-disk run: target differs from source")
            slow = (tree_bytes(src) / 1e6 / r["secs"], r["rrss"] / 1024, r["srss"] / 1024)
    finally:
        if sshd:
            sshd.close()
        shutil.rmtree(work, ignore_errors=True)

    head = ["set", "tool", "MB/s", "x nc", "x ssh", "x local", "cpu s snd", "cpu s rcv",
            "RSS MiB snd", "RSS MiB rcv", "1st entry ms"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        cells = [r[0], r[1], fmt(r[2], ".0f"), fmt(r[3], ".2f"), fmt(r[4], ".2f"), fmt(r[5], ".2f"),
                 fmt(r[6], ".2f"), fmt(r[7], ".2f"), fmt(r[8], ".1f"), fmt(r[9], ".1f"),
                 fmt(r[10], ".1f")]
        # The table is Markdown: a bare "|" inside a cell would start a new one.
        print("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    if slow:
        print(f"\nslow receiver disk ({args.slow_disk_us} us sleep per 8 KiB chunk, big set / 4): "
              f"{slow[0]:.0f} MB/s, receiver peak RSS {slow[1]:.1f} MiB, sender {slow[2]:.1f} MiB")


if __name__ == "__main__":
    main()
