"""The terminal under load, for a bounded time: a reader head presents badges as fast as the
reader takes them, a host collects punches without pause through clocklink, and a telnet
session lists the terminal's files over and over. Prints the badge hand-over p50/p99 as the
reader head sees it beside the terminal's own measurement, and checks that every badge
presented was collected (once or more). Not part of CI.

    python3 bench/load_driver.py BUILD_DIR [SECONDS]

The hand-over is timed on the reader head's side of its pseudo-terminal: from its answer to
the reader's "reading off" command, sent just before the reader hands the badge over, to the
"reading on" command the reader sends once the terminal has acknowledged it. So it holds the
hand-over (badge checks, the demo's outcome script without its display pause, the durable
punch store) plus two trips over the pseudo-terminal: an upper bound of the hand-over.

The terminal's own figures come from the "Badge times" lines it logs when it stops (monotonic
clock, 10 us steps): "hand-over" is the reader thread's wait from handing the badge to the
terminal thread until the acknowledgement, with its parts (pick-up by the terminal thread, the
checks with the TIMB script, the outcome script with the punch store, the store's append alone,
the reader's wake-up after the acknowledgement); "reader" is the reader thread's span from the
badge's frame received until the badge was released, which also holds the head's answer to the
reading-off command (a pseudo-terminal trip and the Python device).

The terminal runs with its default settings (log level and file included), the reader head on
a pseudo-terminal, the demo's outcome scripts without their SLEEP lines.
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "readers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import devsim  # noqa: E402

CODE_LEN = 8
DRAIN_SECONDS = 120


def free_port(kind):
    import socket
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[int(p * (len(ordered) - 1))]


# ---- the reader head ------------------------------------------------------------------------

class TimedHead(devsim.HeadDevice):
    """A reader head that presents the next badge as soon as the reader turns reading back on,
    and times each hand-over between its answer to "(X)" and the next "(A)"."""

    def __init__(self):
        self.presented = []
        self.waits = []
        self.off_at = None
        self.running_badges = False
        super().__init__()

    def start_badges(self):
        self.running_badges = True
        self.present_next()

    def stop_badges(self):
        self.running_badges = False

    def present_next(self):
        code = "%0*d" % (CODE_LEN, len(self.presented) + 1)
        self.presented.append(code)
        self.present(">" + code)

    def feed(self, data):
        before = len(self.commands)
        super().feed(data)
        now = time.perf_counter()
        for letter in self.commands[before:]:
            if letter == "X":
                self.off_at = now
            elif letter == "A" and self.off_at is not None:
                self.waits.append(now - self.off_at)
                self.off_at = None
                if self.running_badges:
                    self.present_next()


# ---- the host and the telnet session, each a process of its own -------------------------------

def run_host(port, out_path, stop_path):
    """Collects punches until stop_path exists and nothing more comes; one punch a line."""
    import clocklink
    polls = errors = idle = 0
    with clocklink.Terminal("127.0.0.1", port, 1) as link, open(out_path, "w") as out:
        while not (idle >= 3 and os.path.exists(stop_path)):
            polls += 1
            try:
                punch = link.punch()
            except clocklink.ClocklinkError as e:
                errors += 1
                print("host: %s" % e, file=sys.stderr, flush=True)
                continue
            if punch is None:
                idle += 1
                continue
            out.write(punch + "\n")
            out.flush()
            idle = 0
    print("host polls %d, failed exchanges %d" % (polls, errors), flush=True)


def run_telnet(port, stop_path):
    """Logs in to the monitor and lists the terminal's files until stop_path exists."""
    import warnings
    warnings.simplefilter("ignore")
    from test_monitor import ACCOUNTS, PROMPT, Peer
    peer = Peer(port)
    peer.login("system", ACCOUNTS["system"][0])
    peer.read_until(PROMPT, 30)
    listings = 0
    while not os.path.exists(stop_path):
        out = peer.command("dir *.*", 30)
        if b"directorie(s)" not in out:
            print("telnet: unexpected listing %r" % out[-200:], file=sys.stderr, flush=True)
            break
        listings += 1
    peer.close()
    print("telnet listings %d" % listings, flush=True)


# ---- the terminal ---------------------------------------------------------------------------

def demo_script(name):
    with open(os.path.join(ROOT, "demo", name)) as f:
        return "".join(line for line in f if not line.startswith("SLEEP"))


def wait_for(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return False


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                            os.path.join(ROOT, "build", "release"))
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    term_bin = os.path.join(build, "velt", "term")
    library = os.path.join(build, "clocklink", "libclocklink.so")
    scratch = tempfile.TemporaryDirectory(prefix="velt-load-")
    d = scratch.name
    head = TimedHead()
    prot_port = free_port(2)
    telnet_port = free_port(1)
    with open(os.path.join(d, "config.ini"), "w") as f:
        f.write("[PROTBYTE]\nPORT=%d\n[TELNET]\nPORT=%d\n[SERIAL]\nCOM1=%s\n[BADGE]\nLEN=%d\n"
                "[READER]\nNREADER=1\nTYPE0=0\n[TIMB]\nSIZE=100000\n"
                "[EVENT]\nTIMB=none.scr\n" % (prot_port, telnet_port, head.path, CODE_LEN))
    for name in ("valid.scr", "notvalid.scr", "badbadge.scr"):
        with open(os.path.join(d, name), "w") as f:
            f.write(demo_script(name))
    env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none")
    term = subprocess.Popen([term_bin], cwd=d, env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(d, "stderr.txt"), "w"))
    log = os.path.join(d, "log.log")
    children = []
    try:
        if not wait_for(log, "Reader # 0 Online", 60):
            raise SystemExit("the reader did not come on line; log:\n%s" % tail(log))
        stop = os.path.join(d, "stop")
        collected = os.path.join(d, "collected.txt")
        child_env = dict(os.environ, CLOCKLINK_LIBRARY=library)
        me = os.path.abspath(__file__)
        children.append(subprocess.Popen([sys.executable, me, "--host", str(prot_port),
                                          collected, stop], env=child_env,
                                         stdout=subprocess.PIPE, text=True))
        children.append(subprocess.Popen([sys.executable, me, "--telnet", str(telnet_port),
                                          stop], stdout=subprocess.PIPE, text=True))
        load_start = os.getloadavg()[0]
        started = time.perf_counter()
        head.start_badges()
        time.sleep(seconds)
        head.stop_badges()
        badge_seconds = time.perf_counter() - started
        # The last badge's hand-over ends on its own; then the host takes what is left.
        devsim.wait_until(lambda: head.off_at is None, 10)
        presented = list(head.presented)
        waits = list(head.waits)
        deadline = time.monotonic() + DRAIN_SECONDS
        while time.monotonic() < deadline and not all_collected(collected, presented):
            time.sleep(0.2)
        open(stop, "w").close()
        reports = [c.communicate(timeout=60)[0].strip() for c in children]
        stop_term(term)
        term_times = badge_times(log)
        counts = collected_counts(collected)
        missing = [c for c in presented if counts.get(c, 0) == 0]
        repeated = sum(1 for c in presented if counts.get(c, 0) > 1)
        machine = "%d cpus, load average %.2f at start, %.2f at end" % (
            os.cpu_count(), load_start, os.getloadavg()[0])
        print("load driver: %.0f s of badges; %s" % (badge_seconds, machine))
        print("  badges presented   %d (%.0f/s)" % (len(presented), len(presented) / badge_seconds))
        print("  as the reader head sees it: (X) answered to (A) received, two pty trips included")
        print("    p50 %.3f ms, p99 %.3f ms, max %.3f ms" % (
            percentile(waits, 0.50) * 1000, percentile(waits, 0.99) * 1000,
            max(waits) * 1000 if waits else float("nan")))
        print("  as the terminal measures it (goal: hand-over p99 < 1 ms):")
        for line in term_times or ["(no \"Badge times\" lines in the log)"]:
            print("    %s" % line)
        for report in reports:
            print("  %s" % report)
        print("  punches collected  %d distinct, %d came more than once" %
              (len(counts), repeated))
        print("  missing            %d%s" % (len(missing), (": " + " ".join(missing[:10]))
                                              if missing else ""))
        if head.faults:
            print("  reader head faults: %s" % head.faults[:5])
        if missing:
            print("PUNCHES LOST", file=sys.stderr)
            return 1
        return 0
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()
        stop_term(term)
        head.close()
        scratch.cleanup()


def stop_term(term):
    """An orderly stop: the terminal logs its badge times on the way out."""
    if term.poll() is not None:
        return
    term.terminate()
    try:
        term.wait(120)
    except subprocess.TimeoutExpired:
        term.kill()
        term.wait()


def badge_times(path):
    try:
        with open(path, errors="replace") as f:
            return [m.group(1) for m in re.finditer(r"Badge times, (.*)", f.read())]
    except OSError:
        return []


def tail(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-3000:]
    except OSError:
        return ""


PUNCH = re.compile(r"^T\d{14}(\d{%d})" % CODE_LEN)


def collected_counts(path):
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                m = PUNCH.match(line)
                if m:
                    counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    except FileNotFoundError:
        pass
    return counts


def all_collected(path, presented):
    counts = collected_counts(path)
    return all(c in counts for c in presented)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--host":
        run_host(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif len(sys.argv) > 1 and sys.argv[1] == "--telnet":
        run_telnet(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(main())
