"""Host byte protocol frames written from the wire description alone, with zlib's CRC-32,
a textbook CRC-16/MODBUS and the cryptography package's ARC4: an independent second
implementation to hold the terminal's codec against.
"""
import struct
import zlib

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:  # older releases keep it with the other algorithms
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

STX, ETX, DLE = 0x02, 0x03, 0x10
SYNC = b"\xa5\x5a"
DEFAULT_KEY = b"TWERL"


def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def folded(data):
    crc = crc16_modbus(data)
    return ((crc >> 8) + (crc & 0xFF)) & 0xFF


def luhn(text):
    total = 0
    for pos, ch in enumerate(text):
        if not 0x30 <= ch <= 0x39:
            continue
        digit = ch - 0x30
        if pos % 2 != len(text) % 2:
            digit *= 2
            if digit > 9:
                digit -= 9
        total += digit
    return 0x30 + (10 - total % 10) % 10


def ascii_frame(version, command, ident, payload):
    head = bytes([command]) + b"%02d" % ident
    if version == 0:
        check = bytes([luhn(head[1:] + payload)])
    else:
        check = b"%02X" % folded(head + payload)
    return b"$" + head + payload + check + b"\r"


def parse_ascii(version, data):
    """(id, command, payload) of a good frame, or None."""
    if len(data) < 6 or b"$" not in data:
        return None
    start = data.index(b"$")
    end = data.find(b"\r", start + 1)
    if end < 0:
        return None
    inside = data[start + 1:end]
    if len(inside) < (4 if version == 0 else 5):
        return None
    ident = (inside[1] - 0x30) * 10 + (inside[2] - 0x30)
    if version == 0:
        if luhn(inside[1:-1]) != inside[-1]:
            return None
        return ident, inside[0], inside[3:-1]
    if b"%02X" % folded(inside[:-2]) != inside[-2:]:
        return None
    return ident, inside[0], inside[3:-2]


def stuff(block):
    out = bytearray()
    for byte in block:
        if byte in (STX, ETX, DLE):
            out.append(DLE)
        out.append(byte)
    return bytes(out)


def wrap(block):
    stuffed = stuff(block)
    return bytes([STX]) + stuffed + bytes([ETX]) + struct.pack("<I", zlib.crc32(stuffed))


def unwrap(data):
    """The unstuffed block of a good binary frame, or None."""
    if STX not in data:
        return None
    pos = data.index(STX) + 1
    start = pos
    while pos < len(data) and data[pos] != ETX:
        pos += 2 if data[pos] == DLE else 1
    if pos >= len(data) or len(data) - pos < 5:
        return None
    stuffed = data[start:pos]
    if struct.unpack("<I", data[pos + 1:pos + 5])[0] != zlib.crc32(stuffed):
        return None
    block = bytearray()
    it = iter(stuffed)
    for byte in it:
        if byte == DLE:
            byte = next(it)
            if byte not in (STX, ETX, DLE):
                return None
        block.append(byte)
    return bytes(block)


class Peer:
    """One end of a link: its own send and receive key streams, running on across frames."""

    def __init__(self, version, ident, key=DEFAULT_KEY):
        self.version = version
        self.ident = ident
        self.key = key
        self.restart()

    def restart(self):
        self._send = Cipher(ARC4(self.key), mode=None).encryptor()
        self._recv = Cipher(ARC4(self.key), mode=None).decryptor()

    def build(self, command, payload, random_byte=0):
        if self.version in (0, 1):
            return ascii_frame(self.version, command, self.ident, payload)
        block = bytes([self.ident, command]) + payload
        if self.version == 5:
            block = self._send.update(bytes([random_byte]) + SYNC + block)
        return wrap(block)

    def parse(self, data):
        if self.version in (0, 1, 2, 3):
            return parse_ascii(self.version, data)
        block = unwrap(data)
        if block is None:
            return None
        if self.version == 5:
            if len(block) < 5:
                return None
            block = self._recv.update(block)
            if block[1:3] != SYNC:
                return None
            block = block[3:]
        if len(block) < 2:
            return None
        return block[0], block[1], block[2:]
