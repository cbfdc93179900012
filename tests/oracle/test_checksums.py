"""Compares the framework's checksums, Luhn digit and RC4 with independent implementations:
zlib, binascii, a textbook bitwise CRC, a direct Luhn and the cryptography package's ARC4.

Run as: python3 test_checksums.py PATH-TO-vireo_digest
"""
import binascii
import random
import subprocess
import sys
import unittest
import zlib

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:  # older releases keep it with the other algorithms
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher

DIGEST = None


from hostwire import crc16_modbus  # the bitwise textbook reference

def _inputs():
    rng = random.Random(20240611)
    return [
        ("empty", b""),
        ("one byte", b"\x5a"),
        ("check string", b"123456789"),
        ("all byte values", bytes(range(256))),
        ("odd length", bytes(rng.getrandbits(8) for _ in range(1021))),
        ("1 MiB random", rng.randbytes(1 << 20)),
    ]


INPUTS = _inputs()


def run(algo, data, key=None):
    args = [DIGEST, algo] + ([key] if key is not None else [])
    done = subprocess.run(args, input=data, capture_output=True, check=True, timeout=60)
    return done.stdout.decode().strip()


def luhn_digit(text):
    total = 0
    for p, ch in enumerate(text):
        if not ch.isdigit():
            continue
        d = int(ch)
        if p % 2 != len(text) % 2:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return str((10 - total % 10) % 10)


def arc4(key, data):
    return Cipher(ARC4(key), mode=None).encryptor().update(data)


class Checksums(unittest.TestCase):
    def check(self, algo, reference, width):
        for name, data in INPUTS:
            with self.subTest(input=name):
                self.assertEqual(run(algo, data), format(reference(data), "0%dx" % width))

    def test_crc32(self):
        self.check("crc32", zlib.crc32, 8)

    def test_crc16_xmodem(self):
        self.check("crc16xmodem", lambda d: binascii.crc_hqx(d, 0), 4)

    def test_crc16_ccitt_false(self):
        self.check("crc16ccitt", lambda d: binascii.crc_hqx(d, 0xFFFF), 4)

    def test_crc16_modbus(self):
        # The bitwise reference is slow in Python: skip the megabyte.
        for name, data in INPUTS[:-1]:
            with self.subTest(input=name):
                self.assertEqual(run("crc16modbus", data), format(crc16_modbus(data), "04x"))


class Luhn(unittest.TestCase):
    def test_luhn(self):
        rng = random.Random(7)
        texts = ["", "0", "7992739871", "12 34", "A17", "411111111111111"]
        alphabet = "0123456789 -A"
        texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40))) for _ in range(50)]
        for text in texts:
            with self.subTest(text=text):
                self.assertEqual(run("luhn", text.encode()), luhn_digit(text))


class Rc4(unittest.TestCase):
    def test_rc4(self):
        # The oracle takes keys of 5, 7, 8, 10, 16, 24 or 32 bytes.
        rng = random.Random(11)
        keys = [b"\x01\x02\x03\x04\x05", b"Secret!", b"GrentoVask", bytes(range(16)),
                rng.randbytes(24), rng.randbytes(32)]
        for key in keys:
            for name, data in INPUTS:
                with self.subTest(key=key.hex(), input=name):
                    self.assertEqual(run("rc4", data, key.hex()), arc4(key, data).hex())

    def test_keys_longer_than_128_bytes_are_cut(self):
        # No oracle takes such keys: the cut key must behave as its first 128 bytes alone.
        key = bytes(range(200))
        data = bytes(64)
        cut = run("rc4", data, key[:128].hex())
        self.assertEqual(run("rc4", data, key.hex()), cut)
        self.assertNotEqual(run("rc4", data, key[:127].hex()), cut)

    def test_empty_key_is_refused(self):
        done = subprocess.run([DIGEST, "rc4", ""], input=b"abc", capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DIGEST = sys.argv.pop(1)
    unittest.main()
