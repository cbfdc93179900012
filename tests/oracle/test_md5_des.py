"""Compares the framework's MD5 with hashlib and its DES (standard and RFB key set-up) with the
cryptography package's TripleDES keyed with one 8-byte key, which is single DES.

Run as: python3 test_md5_des.py PATH-TO-vireo_digest
"""
import hashlib
import random
import subprocess
import sys
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:  # older releases keep it with the other algorithms
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
from cryptography.hazmat.primitives.ciphers import Cipher, modes

DIGEST = None


def run(algo, data, key=None):
    args = [DIGEST, algo] + ([key] if key is not None else [])
    done = subprocess.run(args, input=data, capture_output=True, check=True, timeout=60)
    return done.stdout.decode().strip()


def des_ecb(key, data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        enc = Cipher(TripleDES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def reverse_bits(b):
    return int(f"{b:08b}"[::-1], 2)


class Md5(unittest.TestCase):
    def test_rfc1321_suite(self):
        suite = {
            b"": "d41d8cd98f00b204e9800998ecf8427e",
            b"a": "0cc175b9c0f1b6a831c399e269772661",
            b"abc": "900150983cd24fb0d6963f7d28e17f72",
            b"message digest": "f96b697d7cb7938d525a2f31aaf161d0",
            b"abcdefghijklmnopqrstuvwxyz": "c3fcd3d76192e4007dfb496cca67e13b",
            b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789":
                "d174ab98d277d9f5a5611c2c9f419d9f",
            b"1234567890" * 8: "57edf4a22be3c955ac49da2e2107b67a",
        }
        for data, want in suite.items():
            with self.subTest(data=data):
                self.assertEqual(run("md5", data), want.upper())

    def test_every_length_to_130_against_hashlib(self):
        # Lengths around 55, 56, 64 and 119, 120, 128 cross the padding's block edges.
        rng = random.Random(1321)
        inputs = [rng.randbytes(n) for n in range(131)]
        got = run("md5lines", "".join(d.hex() + "\n" for d in inputs).encode()).split("\n")
        self.assertEqual(len(got), len(inputs))
        for data, digest in zip(inputs, got):
            with self.subTest(length=len(data)):
                self.assertEqual(digest, hashlib.md5(data).hexdigest().upper())

    def test_large_input(self):
        data = random.Random(7).randbytes(1 << 20)
        self.assertEqual(run("md5", data), hashlib.md5(data).hexdigest().upper())


class Des(unittest.TestCase):
    def test_fips81_vector(self):
        # FIPS 81 appendix B: "Now is the time for all " under 0123456789ABCDEF.
        key = "0123456789abcdef"
        self.assertEqual(run("des", b"Now is t", key), "3fa40e8a984d4815")
        self.assertEqual(run("des", b"Now is the time for all ", key),
                         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53")

    def test_random_keys_against_cryptography(self):
        rng = random.Random(46)
        for _ in range(12):
            key = rng.randbytes(8)
            data = rng.randbytes(8 * rng.randint(1, 4))
            with self.subTest(key=key.hex()):
                self.assertEqual(run("des", data, key.hex()), des_ecb(key, data).hex())

    def test_rfb_key_order_is_standard_des_on_reversed_key_bits(self):
        rng = random.Random(3)
        for _ in range(8):
            key = rng.randbytes(8)
            data = rng.randbytes(16)
            rev = bytes(reverse_bits(b) for b in key)
            with self.subTest(key=key.hex()):
                self.assertEqual(run("desrfb", data, key.hex()), des_ecb(rev, data).hex())

    def test_remote_control_form_of_pelican(self):
        # What an RFB 3.3 viewer answers to the challenge 0..15 with the password "pelican".
        key = bytes(reverse_bits(b) for b in b"pelican\0")
        want = des_ecb(key, bytes(range(16))).hex()
        self.assertEqual(run("desrfb", bytes(range(16)), b"pelican\0".hex()), want)

    def test_bad_key_is_refused(self):
        done = subprocess.run([DIGEST, "des", "0011"], input=bytes(8), capture_output=True,
                              timeout=60)
        self.assertNotEqual(done.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DIGEST = sys.argv.pop(1)
    unittest.main()
