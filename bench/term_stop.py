"""How long an idle terminal takes to stop in order after SIGTERM, and where the time goes.

    python3 bench/term_stop.py build/release/velt/term [ROUNDS]

Each round starts term in a scratch directory (no desktop, the monitor and the host protocol
on free loopback ports, one reader), waits until it is idle (it supervises and its log has
been quiet for a while: the reader's start-up is over), sends SIGTERM and follows its
log: "threads" is the time until every thread has parked ("CDize: Shutdown"), "safe" until the
stores are settled ("Close Log"), "exit" until the process has ended. Prints each round and
the median of each phase.
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SUPERVISING = "CDize: Memory: Installed"
QUIET_S = 2.0
PHASES = (("threads", "CDize: Shutdown"), ("safe", "Close Log"))


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def one_round(binary):
    with tempfile.TemporaryDirectory(prefix="velt-stop-") as folder:
        with open(os.path.join(folder, "config.ini"), "w") as f:
            f.write("[TELNET]\nPORT=%d\n[PROTBYTE]\nPORT=%d\n"
                    % (free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)))
        log = os.path.join(folder, "term.log")
        env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none", VELT_LOG_LEVEL="6",
                   VELT_LOG_FILE=log)
        proc = subprocess.Popen([binary], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            text, since = "", time.monotonic()
            while SUPERVISING not in text or time.monotonic() - since < QUIET_S:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("term did not become idle")
                time.sleep(0.01)
                now = read(log)
                if now != text:
                    text, since = now, time.monotonic()
            start = time.perf_counter()
            proc.send_signal(signal.SIGTERM)
            marks = {}
            while proc.poll() is None:
                text = read(log)
                for name, line in PHASES:
                    if name not in marks and line in text:
                        marks[name] = time.perf_counter() - start
                time.sleep(0.002)
            marks["exit"] = time.perf_counter() - start
            for name, _ in PHASES:
                marks.setdefault(name, marks["exit"])
            if proc.returncode != 0:
                raise RuntimeError("term ended with %d" % proc.returncode)
            return marks
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ["VELT_TERM"])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    names = [name for name, _ in PHASES] + ["exit"]
    results = []
    for n in range(rounds):
        marks = one_round(binary)
        results.append(marks)
        print("round %d: " % (n + 1) + "  ".join("%s %.3f s" % (k, marks[k]) for k in names))
    print("median:  " + "  ".join("%s %.3f s" % (k, statistics.median(r[k] for r in results))
                                  for k in names))


if __name__ == "__main__":
    main()
