"""Punches collected per second through the host library over loopback, from the fake
terminal (a Python process of its own), beside a plain Python client that speaks the same
frames through tests/oracle/hostwire.py; prints both rates and their ratio.

    python3 bench/clocklink_collect.py build/release/clocklink/libclocklink.so [COUNT]

With VELT_TERM (a term binary) and TIMB_FILL (tests/support/timbfill) in the environment the
punches come from the real term instead, its store filled through the punch store's code.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
import clocklink  # noqa: E402
import hostwire  # noqa: E402


def start_fake(count):
    fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "clocklink", "faketerm.py"),
                             "--punches", str(count)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return fake, int(fake.stdout.readline())


class RealTerm:
    """term in a scratch directory with count punches waiting, on a free UDP port."""

    def __init__(self, count):
        self.dir = tempfile.TemporaryDirectory(prefix="velt-bench-")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(os.path.join(self.dir.name, "config.ini"), "w") as f:
            f.write("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=20\n[TIMB]\nSIZE=%d\n[LOG]\nLEVEL=3\n"
                    % (self.port, count + 100))
        subprocess.run([os.environ["TIMB_FILL"], self.dir.name, str(count), str(count + 100)],
                       check=True)
        env = dict(os.environ, VELT_DISPLAY="none", VELT_SOUND="none")
        self.proc = subprocess.Popen([os.environ["VELT_TERM"]], cwd=self.dir.name, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("127.0.0.1", self.port))
            s.settimeout(0.25)
            for _ in range(200):
                try:
                    s.send(hostwire.ascii_frame(1, ord("R"), 1, b""))
                    if s.recv(600):
                        break
                except (socket.timeout, ConnectionRefusedError):
                    time.sleep(0.1)

    def close(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.dir.cleanup()


def through_library(port):
    with clocklink.Terminal("127.0.0.1", port, 1) as term:
        return sum(1 for _ in term.punches())


def through_python(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("127.0.0.1", port))
    sock.settimeout(5)
    count = 0
    while True:
        sock.send(hostwire.ascii_frame(1, ord("9"), 1, b""))
        ident, command, payload = hostwire.parse_ascii(1, sock.recv(512))
        if command == ord("2"):
            return count
        sock.send(hostwire.ascii_frame(1, ord("4"), 1, b""))
        count += 1


def measure(name, client, count):
    real = os.environ.get("VELT_TERM") and os.environ.get("TIMB_FILL")
    if real:
        term = RealTerm(count)
        port = term.port
    else:
        fake, port = start_fake(count)
    try:
        start = time.perf_counter()
        got = client(port)
        seconds = time.perf_counter() - start
    finally:
        if real:
            term.close()
        else:
            fake.stdin.close()
            fake.wait(30)
    rate = got / seconds
    print("%-10s %6d punches in %6.2f s: %8.0f punches/s" % (name, got, seconds, rate))
    if got != count:
        print("%s collected %d of %d" % (name, got, count), file=sys.stderr)
    return rate


def main():
    os.environ.setdefault("CLOCKLINK_LIBRARY", sys.argv[1] if len(sys.argv) > 1 else "")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    library = measure("clocklink", through_library, count)
    python = measure("python", through_python, count)
    print("ratio clocklink/python: %.2f" % (library / python))


if __name__ == "__main__":
    main()
