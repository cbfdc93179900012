"""Real peers for the telnet engine: a raw socket client that checks the negotiation byte by
byte and agrees to the window size and terminal type, and Python's telnetlib, which refuses
every option. Both talk to telnet_serve (one connection through the engine on 127.0.0.1).

Run as: python3 test_telnet.py PATH-TO-telnet_serve
"""
import socket
import subprocess
import sys
import time
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import telnetlib

SERVE = None
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31


class Served:
    def __enter__(self):
        self.proc = subprocess.Popen([SERVE], stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first[0] == "PORT", first
        self.port = int(first[1])
        return self

    def __exit__(self, *exc):
        try:
            self.code = self.proc.wait(timeout=15)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.stdout.close()


def read_exactly(sock, count, deadline=5.0):
    sock.settimeout(deadline)
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_until(sock, marker, deadline=5.0):
    sock.settimeout(deadline)
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


class RawPeer(unittest.TestCase):
    def test_negotiation_subnegotiation_and_encoding(self):
        with Served() as served:
            with socket.create_connection(("127.0.0.1", served.port), timeout=5) as s:
                opening = bytes([IAC, WILL, ECHO, IAC, WILL, BINARY, IAC, DO, BINARY,
                                 IAC, DO, NAWS, IAC, DO, TTYPE, IAC, WILL, SGA])
                self.assertEqual(read_exactly(s, len(opening)), opening)
                # Echo accepted, binary refused both ways, size and type agreed.
                s.sendall(bytes([IAC, DO, ECHO, IAC, DONT, BINARY, IAC, WONT, BINARY,
                                 IAC, WILL, NAWS, IAC, SB, NAWS, 0, 100, 0, 30, IAC, SE,
                                 IAC, WILL, TTYPE, IAC, DO, SGA]))
                question = bytes([IAC, SB, TTYPE, 1, IAC, SE])
                self.assertEqual(read_exactly(s, len(question)), question)
                s.sendall(bytes([IAC, SB, TTYPE, 0]) + b"PY-PEER" + bytes([IAC, SE]))
                self.assertEqual(read_until(s, b"\r\n"), b"TYPE PY-PEER SIZE 100x30\r\n")

                # IAC doubled and CR NUL on the way in, undone by the engine; on the way out
                # the same bytes are encoded again.
                # The owner's own CR before LF stays a CR alone (CR NUL) when LF becomes CR LF.
                s.sendall(b"ab\xff\xffc\r\n")
                echo = read_until(s, b"c\r\x00\r\n")
                self.assertEqual(echo, b"ECHO 6162ff630d0a\r\nab\xff\xffc\r\x00\r\n")
                s.sendall(b"x\r\x00y\n")
                echo = read_until(s, b"y\r\n")
                self.assertEqual(echo, b"ECHO 780d790a\r\nx\r\x00y\r\n")
                # A command the table does not name arrives as data.
                s.sendall(bytes([IAC, 246]) + b"\n")
                self.assertEqual(read_until(s, b"\xf6\r\n"), b"ECHO fff60a\r\n\xff\xff\xf6\r\n")
                s.sendall(b"quit\n")
                self.assertEqual(read_until(s, b"BYE\r\n"), b"BYE\r\n")
        self.assertEqual(served.code, 0)


class TelnetlibPeer(unittest.TestCase):
    def test_refusing_client(self):
        with Served() as served:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                tn = telnetlib.Telnet("127.0.0.1", served.port, timeout=5)
            try:
                # telnetlib refuses every option: the engine must not ask for the type.
                self.assertEqual(tn.read_until(b"\r\n", timeout=5), b"TYPE  SIZE 0x0\r\n")
                tn.write(b"hello \xff world\r\n")  # telnetlib doubles the IAC itself
                self.assertEqual(tn.read_until(b"\r\n", timeout=5),
                                 b"ECHO 68656c6c6f20ff20776f726c640d0a\r\n")
                # telnetlib drops the NUL of the engine's CR NUL.
                self.assertEqual(tn.read_until(b"\r\n", timeout=5), b"hello \xff world\r\r\n")
                tn.write(b"quit\r\n")
                self.assertEqual(tn.read_until(b"BYE\r\n", timeout=5), b"BYE\r\n")
            finally:
                tn.close()
        self.assertEqual(served.code, 0)


if __name__ == "__main__":
    SERVE = sys.argv.pop(1)
    unittest.main()
