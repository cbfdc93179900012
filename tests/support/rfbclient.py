"""A small RFB 3.3 viewer for tests: VNC authentication (DES from python3-cryptography with the
RFB key order), pixel formats, update requests, key events, and the page as a one-bit picture."""
import socket
import struct
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:  # older releases keep it with the other algorithms
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

VERSION = b"RFB 003.003\n"
# The fixed key viewers' password files are enciphered with.
PASSWD_FILE_KEY = bytes([23, 82, 107, 6, 35, 78, 88, 7])


def reverse_bits(b):
    return int(f"{b:08b}"[::-1], 2)


def des_rfb(key, data):
    """DES in ECB with the RFB key order (each key byte's bits taken least significant first)."""
    key = bytes(reverse_bits(b) for b in key.ljust(8, b"\0")[:8])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        enc = Cipher(TripleDES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def passwd_file_bytes(password):
    """The 8 bytes of a viewer's password file for password."""
    return des_rfb(PASSWD_FILE_KEY, password.encode().ljust(8, b"\0")[:8])


class Refused(Exception):
    pass


class Viewer:
    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.width = self.height = 0
        self.name = b""
        self.bpp = 8
        self.big_endian = False
        self.colour_map = {}

    def close(self):
        self.sock.close()

    def recv(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
            data += piece
        return data

    def login(self, password):
        version = self.recv(12)
        if version != VERSION:
            raise AssertionError("server version %r" % version)
        self.sock.sendall(VERSION)
        security, = struct.unpack(">I", self.recv(4))
        if security != 2:
            raise AssertionError("security type %d" % security)
        challenge = self.recv(16)
        self.sock.sendall(des_rfb(password.encode(), challenge))
        try:
            result = self.recv(4)
        except ConnectionError:
            raise Refused("closed without a security result")
        if result != b"\0\0\0\0":
            raise Refused("security result %r" % result)
        self.sock.sendall(b"\x01")
        head = self.recv(24)
        self.width, self.height = struct.unpack(">HH", head[:4])
        self.server_format = head[4:20]
        self.name = self.recv(struct.unpack(">I", head[20:24])[0])

    def set_true_colour(self, bpp=32, big_endian=False):
        """Asks for true colour of bpp bits: red, green and blue at the top of each byte."""
        depth = 24 if bpp == 32 else (16 if bpp == 16 else 8)
        if bpp == 32:
            maxes, shifts = (255, 255, 255), (16, 8, 0)
        elif bpp == 16:
            maxes, shifts = (31, 63, 31), (11, 5, 0)
        else:
            maxes, shifts = (7, 7, 3), (0, 3, 6)
        fmt = struct.pack(">BBBBHHHBBB3x", bpp, depth, int(big_endian), 1, *maxes, *shifts)
        self.sock.sendall(b"\0\0\0\0" + fmt)
        self.bpp, self.big_endian = bpp, big_endian
        self.maxes, self.shifts = maxes, shifts

    def request(self, incremental=False):
        self.sock.sendall(struct.pack(">BBHHHH", 3, int(incremental), 0, 0, self.width,
                                      self.height))

    def key(self, symbol, down=True):
        self.sock.sendall(struct.pack(">BBxxI", 4, int(down), symbol))

    def type_keys(self, symbols):
        for s in symbols:
            self.key(s, True)
            self.key(s, False)

    def read_update(self):
        """Reads messages until an update; returns (x, y, w, h, pixel values)."""
        while True:
            kind = self.recv(1)[0]
            if kind == 1:
                _, first, count = struct.unpack(">BHH", self.recv(5))
                for i in range(count):
                    self.colour_map[first + i] = struct.unpack(">HHH", self.recv(6))
                continue
            if kind != 0:
                raise AssertionError("unexpected message %d" % kind)
            _, rects = struct.unpack(">BH", self.recv(3))
            assert rects == 1, rects
            x, y, w, h, encoding = struct.unpack(">HHHHi", self.recv(12))
            assert encoding == 0, encoding
            size = self.bpp // 8
            data = self.recv(w * h * size)
            fmt = ("<" if not self.big_endian else ">") + {1: "B", 2: "H", 4: "I"}[size]
            values = [struct.unpack(fmt, data[i:i + size])[0] for i in range(0, len(data), size)]
            return x, y, w, h, values

    def is_dark(self, value):
        if self.bpp == 8 and value in self.colour_map and not hasattr(self, "maxes"):
            r, g, b = self.colour_map[value]
            return r + g + b < 3 * 32768
        lum = 0
        for m, s in zip(self.maxes, self.shifts):
            lum += ((value >> s) & m) / m
        return lum < 1.5

    def picture(self):
        """The whole page as rows of 0 (paper) and 1 (ink)."""
        self.request(False)
        x, y, w, h, values = self.read_update()
        assert (x, y, w, h) == (0, 0, self.width, self.height), (x, y, w, h)
        return [[1 if self.is_dark(values[r * w + c]) else 0 for c in range(w)]
                for r in range(h)]
