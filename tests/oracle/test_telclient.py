"""The terminal's telnet client (tel_client) against a Python server stub that checks the
client's bytes exactly, and against the real telnetd (inetutils) run on a high port by socat,
with the screen compared as text.

Run as: python3 test_telclient.py PATH-TO-tel_client
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

CLIENT = None
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, NAWS = 24, 31
TELNETD = "/usr/sbin/telnetd"


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def screen_of(output):
    lines = output.splitlines()
    start, end = lines.index("SCREEN"), lines.index("END")
    cursor = [l for l in lines if l.startswith("CURSOR")][0].split()
    return lines[start + 1:end], (int(cursor[1]), int(cursor[2]))


class Stub:
    """One connection of a server that the test scripts step by step."""

    def __init__(self, steps, cwd=None, size=("24", "80")):
        self.size = list(size)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.steps = steps
        self.cwd = cwd

    def run(self):
        port = self.listener.getsockname()[1]
        proc = subprocess.Popen([CLIENT, str(port)] + self.size + self.steps,
                                stdout=subprocess.PIPE, text=True, cwd=self.cwd)
        self.listener.settimeout(10)
        conn, _ = self.listener.accept()
        conn.settimeout(10)
        return proc, conn

    def finish(self, proc, conn):
        conn.close()
        self.listener.close()
        out, _ = proc.communicate(timeout=15)
        return proc.returncode, out


class StubServer(unittest.TestCase):
    def test_negotiation_keys_and_screen(self):
        stub = Stub(["wait:login:", "key:97", "key:13", "key:0x4800", "close"])
        proc, conn = stub.run()
        self.assertEqual(read_exactly(conn, 6), bytes([IAC, WILL, TTYPE, IAC, WILL, NAWS]))
        conn.sendall(bytes([IAC, DO, TTYPE, IAC, DO, NAWS, IAC, SB, TTYPE, 1, IAC, SE]))
        naws = bytes([IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE])
        ttype = bytes([IAC, SB, TTYPE, 0]) + b"vt100" + bytes([IAC, SE])
        self.assertEqual(read_exactly(conn, len(naws) + len(ttype)), naws + ttype)
        conn.sendall(b"junk\x1b[2J\x1b[2;5Hlogin: ")
        # Enter goes as CR LF, the cursor key as its vt100 text.
        self.assertEqual(read_exactly(conn, 6), b"a\r\n\x1b[A")
        conn.sendall(b"\x1b[3;1Hbye\r\n")
        code, out = stub.finish(proc, conn)
        self.assertEqual(code, 0, out)
        rows, cursor = screen_of(out)
        self.assertEqual(rows[:3], ["", "    login:", "bye"])
        self.assertEqual(cursor, (3, 0))

    def test_window_size_of_255_columns_doubles_its_iac(self):
        stub = Stub(["close"], size=("24", "255"))
        proc, conn = stub.run()
        read_exactly(conn, 6)
        conn.sendall(bytes([IAC, DO, NAWS]))
        naws = bytes([IAC, SB, NAWS, 0, 255, 255, 0, 24, IAC, SE])
        self.assertEqual(read_exactly(conn, len(naws)), naws)
        code, out = stub.finish(proc, conn)
        self.assertEqual(code, 0, out)

    def test_raw_mode_sends_cr_alone_and_no_negotiation(self):
        stub = Stub(["raw", "wait:hiX", "key:13", "key:122", "close"])
        proc, conn = stub.run()
        conn.sendall(b"hi\x1b[1;7mX")
        self.assertEqual(read_exactly(conn, 2), b"\rz")
        code, out = stub.finish(proc, conn)
        self.assertEqual(code, 0, out)
        self.assertEqual(screen_of(out)[0][0], "hiX")

    def test_capture_keeps_zero_bytes_up_to_its_limit(self):
        workdir = tempfile.mkdtemp()
        try:
            stub = Stub(["capture:8", "close"], cwd=workdir)
            proc, conn = stub.run()
            read_exactly(conn, 6)
            conn.sendall(b"ab\x00cdefghijk")
            code, out = stub.finish(proc, conn)
            self.assertEqual(code, 0, out)
            with open(os.path.join(workdir, "telnet.in"), "rb") as f:
                self.assertEqual(f.read(), b"ab\x00cdefg")
            self.assertEqual(screen_of(out)[0][0], "abcdefghijk")
        finally:
            shutil.rmtree(workdir)

    def test_lost_connection_keeps_the_last_bytes(self):
        stub = Stub(["close"])
        proc, conn = stub.run()
        read_exactly(conn, 6)
        conn.sendall(b"last words")
        code, out = stub.finish(proc, conn)
        self.assertEqual(code, 0, out)
        self.assertEqual(screen_of(out)[0][0], "last words", out)


@unittest.skipUnless(os.path.exists(TELNETD) and shutil.which("socat"),
                     "inetutils-telnetd or socat missing")
class RealTelnetd(unittest.TestCase):
    def test_session_shows_host_application(self):
        workdir = tempfile.mkdtemp()
        try:
            app = os.path.join(workdir, "app.sh")
            with open(app, "w") as f:
                f.write("#!/bin/sh\n"
                        "printf '\\033[2J\\033[1;1Hhost app\\033[3;10Hname? '\n"
                        "read line\n"
                        "printf '\\033[5;1Hgot %s %s %s\\n' \"$line\" \"$TERM\" \"$(stty size)\"\n")
            os.chmod(app, 0o755)
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            socat = subprocess.Popen(
                ["socat", "-d", "-d", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                 f"EXEC:{TELNETD} -h -E {app},nofork"],
                stderr=subprocess.PIPE, text=True)
            # socat says when it listens.
            for line in socat.stderr:
                if "listening on" in line:
                    break
            try:
                out = self.run_client(port)
            finally:
                socat.kill()
                socat.wait()
                socat.stderr.close()
            rows, _ = screen_of(out)
            self.assertEqual(rows[0], "host app")
            self.assertEqual(rows[2], "         name? abc")
            self.assertEqual(rows[4], "got abc vt100 24 80")
        finally:
            shutil.rmtree(workdir)

    def run_client(self, port):
        steps = ["wait:name?", "key:97", "key:98", "key:99", "key:13", "wait:got", "close"]
        proc = subprocess.run([CLIENT, str(port), "24", "80"] + steps,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        return proc.stdout


if __name__ == "__main__":
    CLIENT = sys.argv.pop(1)
    unittest.main()
