"""Holds the terminal's frame codec against hostwire.py, a second implementation written from
the wire rules with zlib's CRC-32 and the cryptography package's ARC4: frames of every version
built by one side must be byte-identical to the other's and parse on the other side, and the
version-5 key streams must run on across frames and restart on a switch to version 5.

Run as: python3 test_protframe.py PATH-TO-protframe_tool
"""
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostwire  # noqa: E402

TOOL = None


class Codec:
    """A batch of commands for the tool; run() returns one answer line per command."""

    def __init__(self, version, ident, key=None):
        self.lines = ["new %d %d %s" % (version, ident, key.hex() if key else "-")]

    def add(self, line):
        self.lines.append(line)
        return len(self.lines) - 1

    def build(self, command, payload, random_byte=None):
        if random_byte is not None:
            self.add("random %d" % random_byte)
        return self.add("build %02x %s" % (command, payload.hex() or "-"))

    def verify(self, frame):
        return self.add("verify %s" % frame.hex())

    def run(self):
        done = subprocess.run([TOOL], input="\n".join(self.lines) + "\n", capture_output=True,
                              text=True, check=True, timeout=60)
        return done.stdout.splitlines()


def frame_of(answer):
    kind, hexdata = answer.split()
    assert kind == "frame", answer
    return bytes.fromhex(hexdata)


def fields_of(answer):
    parts = answer.split()
    if parts[0] != "ok":
        return None
    payload = b"" if parts[3] == "-" else bytes.fromhex(parts[3])
    return int(parts[1]), int(parts[2], 16), payload


def ascii_payload(rng):
    alphabet = bytes(b for b in range(0x20, 0x7F) if b != 0x24)
    return bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 120)))


def binary_payload(rng):
    # Plenty of the three bytes that need escapes.
    pool = [0x02, 0x03, 0x10] + list(range(256))
    return bytes(rng.choice(pool) for _ in range(rng.randint(0, 200)))


class AsciiAndPlainBinary(unittest.TestCase):
    def check_version(self, version, make_payload):
        rng = random.Random(version * 101)
        codec = None
        steps = []
        for _ in range(200):
            command = rng.choice(b"923PRJDA*Lx")
            ident = rng.randint(0, 99 if version < 4 else 255)
            payload = make_payload(rng)
            if codec is None:
                codec = Codec(version, ident)
            else:
                codec.add("new %d %d -" % (version, ident))
            expected = hostwire.Peer(version, ident).build(command, payload)
            steps.append((codec.build(command, payload), codec.verify(expected), expected,
                          (ident, command, payload)))
        answers = codec.run()
        for built, verified, expected, fields in steps:
            with self.subTest(fields=fields):
                self.assertEqual(frame_of(answers[built]), expected)
                self.assertEqual(fields_of(answers[verified]), fields)

    def test_version_0(self):
        self.check_version(0, ascii_payload)

    def test_version_1(self):
        self.check_version(1, ascii_payload)

    def test_version_4(self):
        self.check_version(4, binary_payload)

    def test_worked_examples(self):
        codec = Codec(1, 1)
        version1 = codec.build(0x39, b"")
        codec.add("switch 0")
        version0 = codec.build(0x39, b"")
        answers = codec.run()
        for reference in (hostwire.ascii_frame(1, 0x39, 1, b""), frame_of(answers[version1])):
            self.assertEqual(reference, bytes.fromhex("24 39 30 31 38 44 0d"))
        for reference in (hostwire.ascii_frame(0, 0x39, 1, b""), frame_of(answers[version0])):
            self.assertEqual(reference, bytes.fromhex("24 39 30 31 38 0d"))

    def test_versions_2_and_3_read_version_1_frames(self):
        rng = random.Random(23)
        for version in (2, 3):
            codec = Codec(version, 5)
            payloads = [ascii_payload(rng) for _ in range(20)]
            for payload in payloads:
                codec.verify(hostwire.ascii_frame(1, 0x39, 5, payload))
            answers = codec.run()[1:]
            self.assertEqual([fields_of(a) for a in answers], [(5, 0x39, p) for p in payloads])


class VersionFive(unittest.TestCase):
    # Keys are texts (a setting); ARC4 takes 5, 10 and 16 bytes among others.
    KEYS = [None, b"GrentoVask", b"0123456789abcdef"]

    def test_streams_run_on_in_both_directions(self):
        for key in self.KEYS:
            with self.subTest(key=key):
                self.conversation(key or hostwire.DEFAULT_KEY, key, random.Random(5))

    def conversation(self, key, tool_key, rng):
        host = hostwire.Peer(5, 9, key)
        mirror = hostwire.Peer(5, 9, key)  # the terminal's send stream, for exact bytes
        codec = Codec(5, 9, tool_key)
        steps = []
        for turn in range(60):
            if turn in (20, 40):
                # A switch to version 5 restarts both streams on both ends.
                codec.add("switch 5")
                host.restart()
                mirror.restart()
                steps.append(("restart", None, None))
            command, payload = rng.choice(b"92AE?"), binary_payload(rng)
            incoming = host.build(command, payload, rng.randrange(256))
            steps.append(("in", codec.verify(incoming), (9, command, payload)))
            byte = rng.randrange(256)
            steps.append(("out", codec.build(command, payload, byte),
                          mirror.build(command, payload, byte)))
        answers = codec.run()
        reader = hostwire.Peer(5, 9, key)  # the host's receive stream
        for kind, index, expected in steps:
            if kind == "restart":
                reader.restart()
            elif kind == "in":
                self.assertEqual(fields_of(answers[index]), expected)
            else:
                frame = frame_of(answers[index])
                self.assertEqual(frame, expected)
                self.assertIsNotNone(reader.parse(frame))

    def test_generated_random_byte_frames_parse_independently(self):
        rng = random.Random(8)
        host = hostwire.Peer(5, 1)
        codec = Codec(5, 1)
        payloads = [binary_payload(rng) for _ in range(30)]
        lines = [codec.build(0x35, p) for p in payloads]
        answers = codec.run()
        for index, payload in zip(lines, payloads):
            self.assertEqual(host.parse(frame_of(answers[index])), (1, 0x35, payload))

    def test_damaged_frames_are_refused_without_moving_the_stream(self):
        rng = random.Random(13)
        host = hostwire.Peer(5, 2)
        codec = Codec(5, 2)
        steps = []
        for _ in range(40):
            payload = binary_payload(rng)
            frame = bytearray(host.build(0x41, payload, rng.randrange(256)))
            damaged = bytearray(frame)
            damaged[rng.randrange(1, len(damaged))] ^= 1 << rng.randrange(8)
            steps.append((codec.verify(bytes(damaged)), None))
            steps.append((codec.verify(bytes(frame)), (2, 0x41, payload)))
        answers = codec.run()
        for index, expected in steps:
            if expected is None:
                # A flipped bit is caught by the CRC (or, in the CRC bytes, by the stuffing
                # scan or the CRC comparison); never taken as a frame.
                self.assertTrue(answers[index].startswith("fault"), answers[index])
            else:
                self.assertEqual(fields_of(answers[index]), expected)

    def test_lost_stream_until_restart(self):
        host = hostwire.Peer(5, 4)
        codec = Codec(5, 4)
        host.build(0x39, b"", 0)  # a frame the terminal never receives
        lost = codec.verify(host.build(0x39, b"", 0))
        codec.add("restart")
        host.restart()
        found = codec.verify(host.build(0x39, b"x", 0))
        answers = codec.run()
        self.assertEqual(answers[lost], "fault Crypt lost syncro")
        self.assertEqual(fields_of(answers[found]), (4, 0x39, b"x"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main()
