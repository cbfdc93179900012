"""Runs every end-to-end figure of the terminal beside its anchor, all in one run, and prints
one table. bench/run.sh builds the release build and calls this; it is not part of CI.

    python3 bench/run.py BUILD_DIR [--quick]

Anchors measured in the same run: a bare C datagram ping-pong (bench/anchors.c), synced
96-byte writes of the disk the terminals run on, tclsh and lua5.4 on the script loop.
Terminals run in scratch directories under TMPDIR on free ports, headless.
"""
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
import hostwire  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release"))
QUICK = "--quick" in sys.argv
TERM = os.path.join(BUILD, "velt", "term")
CLOCKTOOL = os.path.join(BUILD, "tools", "clocktool")
ANCHORS = os.path.join(BUILD, "bench", "anchors")
os.environ.setdefault("CLOCKLINK_LIBRARY", os.path.join(BUILD, "clocklink", "libclocklink.so"))
import clocklink  # noqa: E402

ROWS = []


def row(what, figure, anchor="", ratio="", goal=""):
    ROWS.append((what, figure, anchor, ratio, goal))
    print("  %s: %s %s %s" % (what, figure, anchor, ratio), file=sys.stderr, flush=True)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- record files written directly, in the formats the terminal reads ----------------------

def timb_record(code, when, read_mark=" ", write_mark=" ", state="V"):
    r = bytearray(b" " * 96)
    r[0], r[1], r[2], r[3] = ord(read_mark), ord(write_mark), ord(state), 0
    r[4:18] = when.encode()
    r[18], r[19], r[20] = ord("V"), ord("E"), ord("1")
    r[21:21 + len(code)] = code.encode()
    r[62] = 0
    r[94] = 0
    r[95] = ord("P")
    return bytes(r)


def write_ring(path, size, waiting):
    """A ring of size records with waiting punches from record 0 on."""
    empty = bytearray(timb_record("", " " * 14, state="E"))
    empty[20] = ord("0")
    with open(path, "wb") as f:
        for i in range(size):
            rm = "R" if i == 0 else " "
            wm = "W" if i == waiting else " "
            if i < waiting:
                f.write(timb_record(str(i + 1), "2026010100%04d" % (i % 6000), rm, wm))
            else:
                e = bytearray(empty)
                e[0], e[1] = ord(rm), ord(wm)
                f.write(bytes(e))


def write_badges(path, count, length):
    """count white-list records of codes length digits long, in random slot order."""
    codes = list(range(count))
    random.Random(7).shuffle(codes)
    fields = b"NOME\tROSSI\tREPARTO\t12\t\0"
    with open(path, "wb") as f:
        for c in codes:
            slot = bytearray(b" " * 318)
            slot[1] = ord("W")
            slot[2:2 + length] = b"%0*d" % (length, c)
            slot[2 + length] = 0
            slot[61] = ord("1")
            slot[62:62 + len(fields)] = fields
            f.write(slot)


# ---- a terminal in a scratch directory -------------------------------------------------------

class Term:
    def __init__(self, ini="", setup=None):
        self.dir = tempfile.TemporaryDirectory(prefix="velt-run-")
        self.port = free_udp_port()
        with open(os.path.join(self.dir.name, "config.ini"), "w") as f:
            f.write("[PROTBYTE]\nPORT=%d\n%s" % (self.port, ini))
        # A terminal starts on the ring it kept: the first start's creation of one is not timed.
        write_ring(os.path.join(self.dir.name, "timb.dat"), 10000, 0)
        if setup:
            setup(self.dir.name)
        env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none")
        self.stderr = open(os.path.join(self.dir.name, "stderr.txt"), "w")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([TERM], cwd=self.dir.name, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.ready = self.wait_ready()

    def wait_ready(self):
        """Seconds from the process's start to its first protocol answer."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("127.0.0.1", self.port))
            s.settimeout(0.005)
            deadline = time.perf_counter() + 120
            while time.perf_counter() < deadline:
                try:
                    s.send(hostwire.ascii_frame(1, ord("R"), 1, b""))
                    if s.recv(600):
                        return time.perf_counter() - self.started
                except (socket.timeout, ConnectionRefusedError):
                    pass
                if self.proc.poll() is not None:
                    break
        raise RuntimeError("term did not answer; stderr: %s" % self.read("stderr.txt"))

    def read(self, name):
        try:
            with open(os.path.join(self.dir.name, name), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def memory_kb(self):
        """(resident now, peak resident) in KiB."""
        now = peak = 0
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    now = int(line.split()[1])
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        return now, peak

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()
        self.dir.cleanup()


# ---- the figures ----------------------------------------------------------------------------

def anchor(*args):
    out = subprocess.run([ANCHORS, *args], check=True, capture_output=True, text=True).stdout
    return float(out.split()[1])


def ring_setup(count, size):
    return lambda d: write_ring(os.path.join(d, "timb.dat"), size, count)


def collect_clocklink(count):
    term = Term("[TIMB]\nSIZE=%d\n" % (count + 100), ring_setup(count, count + 100))
    try:
        start = time.perf_counter()
        with clocklink.Terminal("127.0.0.1", term.port, 1) as link:
            got = sum(1 for _ in link.punches())
        seconds = time.perf_counter() - start
    finally:
        term.close()
    if got != count:
        raise RuntimeError("clocklink collected %d of %d" % (got, count))
    return got / seconds


def collect_clocktool(count, size):
    term = Term("[TIMB]\nSIZE=%d\n" % size, ring_setup(count, size))
    ready = term.ready
    try:
        out = os.path.join(term.dir.name, "punches.csv")
        start = time.perf_counter()
        run = subprocess.run([CLOCKTOOL, "--address", "127.0.0.1", "--port", str(term.port),
                              "--id", "1", "collect", "--format", "csv", "--output", out],
                             capture_output=True, text=True, timeout=600)
        seconds = time.perf_counter() - start
        with open(out) as f:
            lines = sum(1 for line in f if line.strip())
    finally:
        term.close()
    # The file may carry a header line.
    if run.returncode != 0 or lines < count or lines > count + 1:
        raise RuntimeError("clocktool collect: rc %d, %d lines of %d; %s"
                           % (run.returncode, lines, count, run.stderr[-500:]))
    return count / seconds, seconds, ready


def cpu_seconds(pid):
    """User and system time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def badge_list(count, length):
    def setup(d):
        if count:
            write_badges(os.path.join(d, "badge.dat"), count, length)
    term = Term("[BADGE]\nLEN=%d\n" % length, setup)
    try:
        # The lists are loaded before the protocol thread starts: a first answer means ready.
        # The processor time beside it tells the load's own cost on a busy machine.
        now, peak = term.memory_kb()
        return term.ready, cpu_seconds(term.proc.pid), now, peak
    finally:
        term.close()


def script_loop():
    out = subprocess.run([os.path.join(BUILD, "bench", "script_bench"),
                          "--benchmark_filter=^$"], capture_output=True, text=True,
                         timeout=600).stdout
    found = {}
    for name in ("script interpreter", "tclsh", "lua5.4"):
        m = re.search(r"^\s*%s\s+([\d.]+) ns per turn" % re.escape(name), out, re.M)
        if m:
            found[name] = float(m.group(1))
    return found


def handover():
    out = subprocess.run([os.path.join(BUILD, "bench", "handover_bench")],
                         capture_output=True, text=True, timeout=600).stdout
    return {k: float(v) for k, v in re.findall(r"(p50_ms|p99_ms|stored)=([\d.e+-]+)", out)}


def main():
    machine = subprocess.run(["uname", "-srm"], capture_output=True, text=True).stdout.strip()
    cpus = os.cpu_count()
    load = os.getloadavg()[0]
    scratch = tempfile.gettempdir()

    pp = anchor("pingpong", "20000" if QUICK else "100000")
    row("datagram ping-pong (C, loopback)", "%.0f round trips/s" % pp, "anchor")
    sw = anchor("syncwrite", scratch, "500" if QUICK else "2000")
    row("synced 96-byte writes (C, %s)" % scratch, "%.0f writes/s" % sw, "anchor")

    n = 5000 if QUICK else 20000
    rate = collect_clocklink(n)
    row("collection, clocklink, default settings (%d punches)" % n, "%.0f punches/s" % rate,
        "%.0f" % pp, "%.2f of ping-pong" % (rate / pp), ">= 0.60")
    # The tool syncs its file once per batch of punches (and its state file once): the
    # ratio to the disk's synced writes shows how little the disk still bounds it.
    rate, _, _ = collect_clocktool(n, n + 100)
    row("collection, clocktool collect, default settings", "%.0f punches/s" % rate,
        "%.0f / %.0f" % (pp, sw), "%.2f of ping-pong, %.2f of synced writes" % (rate / pp, rate / sw),
        ">= 0.60")

    size = 100000
    idle_ready, idle_cpu, idle_now, idle_peak = badge_list(0, 10)
    row("idle terminal ready / resident / peak", "%.3f s / %.1f MB / %.1f MB"
        % (idle_ready, idle_now / 1024, idle_peak / 1024))
    rate, seconds, ready = collect_clocktool(size - 1, size)
    row("ring TIMB:SIZE %d full: ready after start" % size, "%.3f s" % ready,
        "idle %.3f s" % idle_ready, "check ~%.3f s" % max(0.0, ready - idle_ready), "< 0.5 s")
    row("ring of %d collected by clocktool" % (size - 1), "%.2f s (%.0f/s)" % (seconds, rate),
        "", "%.2f of ping-pong, %.2f of synced writes" % (rate / pp, rate / sw), "< 8 s")

    badges = 100000 if QUICK else 1000000
    ready, cpu, now, peak = badge_list(badges, 10)
    row("badge list of %d: ready after start (processor time)" % badges,
        "%.3f s (%.2f s)" % (ready, cpu), "idle %.3f s (%.2f s)" % (idle_ready, idle_cpu), "",
        "< 1 s")
    row("badge list of %d: resident / peak beyond idle" % badges, "%.1f MB / %.1f MB"
        % ((now - idle_now) / 1024, (peak - idle_peak) / 1024), "", "", "< 64 MB")

    loop = script_loop()
    ns = loop.get("script interpreter")
    for name in ("tclsh", "lua5.4"):
        if ns and name in loop:
            row("script loop: interpreter vs %s (cpu ns/turn)" % name, "%.0f" % ns,
                "%.0f" % loop[name], "%.2f of %s's time" % (ns / loop[name], name),
                "<= 0.33" if name == "tclsh" else "reference")

    h = handover()
    row("badge hand-over to acknowledgement, demo scripts (p50 / p99)",
        "%.3f ms / %.3f ms" % (h.get("p50_ms", -1), h.get("p99_ms", -1)),
        "", "%d stored" % h.get("stored", 0), "p99 < 1 ms")

    print("\nmachine: %s, %d cpus, load average %.2f at start; scratch %s" % (machine, cpus, load, scratch))
    print("| figure | value | anchor | ratio | goal |")
    print("|---|---|---|---|---|")
    for r in ROWS:
        print("| %s |" % " | ".join(r))


if __name__ == "__main__":
    main()
