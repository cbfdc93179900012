"""Files and extra data between a host and the real term on 127.0.0.1: Intel HEX fixtures made
by srec_cat and objcopy go down with clocktool and come back byte for byte; LZSS-packed binary
records (packed by a reference encoder written here) go down in version-4 frames; a download
cut off leaves the old file; extra data set through the host library outlives a restart.

Needs VELT_TERM, CLOCKLINK_LIBRARY and CLOCKTOOL; srec_cat (srecord) and objcopy (binutils).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "oracle"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import clocklink  # noqa: E402
import hostwire  # noqa: E402
from harness import Terminal  # noqa: E402
from test_realterm import UNLOADABLE, answers_protocol, free_udp_port  # noqa: E402

NEEDED = ("VELT_TERM", "CLOCKLINK_LIBRARY", "CLOCKTOOL")


def lzss_pack(data):
    """The classic LZSS: 4096-byte ring written from 4078 over spaces, flag bytes whose set
    bits mark literals, references of 3 to 18 bytes as a 12-bit ring position and 4 bits of
    length - 3. Matches are looked up through the last positions of each 3-byte prefix."""
    ring, start, longest, shortest = 4096, 4078, 18, 3
    window = ring - longest
    out = bytearray()
    seen = {}
    i, items, flag_at = 0, 8, 0
    while i < len(data):
        if items == 8:
            flag_at = len(out)
            out.append(0)
            items = 0
        best, best_from = 0, 0
        for j in reversed(seen.get(data[i:i + 3], [])[-16:]):
            if i - j > window:
                break
            k = 0
            while k < longest and i + k < len(data) and data[j + k] == data[i + k]:
                k += 1
            if k > best:
                best, best_from = k, j
        step = best if best >= shortest else 1
        if best >= shortest:
            pos = (start + best_from) % ring
            out += bytes([pos & 0xFF, (pos >> 4 & 0xF0) | (best - shortest)])
        else:
            out[flag_at] |= 1 << items
            out.append(data[i])
        for p in range(i, i + step):
            seen.setdefault(data[p:p + 3], []).append(p)
        i += step
        items += 1
    return bytes(out)


def hex_record(kind, address, data):
    """One Intel HEX record without its ":"."""
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return (body + bytes([-sum(body) & 0xFF])).hex().upper().encode()


def sample_text(size):
    lines = b"".join(b"%05d;badge %07d;Mario Rossi;entrata\n" % (i, i * 7 % 1000)
                     for i in range(size // 30 + 1))
    return lines[:size]


@unittest.skipIf(UNLOADABLE, UNLOADABLE)
@unittest.skipUnless(all(os.environ.get(n) for n in NEEDED), "needs " + ", ".join(NEEDED))
class FileTransfer(unittest.TestCase):
    def start(self, version=1):
        self.port = free_udp_port()
        config = ("[PROTBYTE]\nPORT=%d\nVERSION=%d\n[READER]\nNREADER=0\n"
                  "[LOG]\nFILE=term.log\nLEVEL=6\n" % (self.port, version))
        self.term = Terminal(files={"config.ini": config})
        self.addCleanup(self.term.close)
        self.term.start()
        if version == 1:
            self.assertTrue(answers_protocol(self.port), "term does not answer")
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def restart(self):
        self.term.stop(signal.SIGKILL)
        self.term.start()
        self.assertTrue(answers_protocol(self.port), "term does not answer after a restart")

    def tool(self, *args):
        done = subprocess.run([os.environ["CLOCKTOOL"], "--port", str(self.port), *args],
                              capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout.decode(errors="replace")

    def local(self, name, data=None):
        path = os.path.join(self.work, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def on_term(self, name):
        with open(self.term.file(name), "rb") as f:
            return f.read()

    def test_hex_fixtures_round_trip(self):
        self.start()
        makers = {
            "srec_cat": lambda src, dst: ["srec_cat", src, "-binary", "-o", dst, "-intel"],
            "objcopy": lambda src, dst: ["objcopy", "-I", "binary", "-O", "ihex", src, dst],
        }
        for size in (1, 1000, 65536):
            data = os.urandom(size)
            source = self.local("in%d.bin" % size, data)
            for maker, command in makers.items():
                with self.subTest(maker=maker, size=size):
                    fixture = self.local("%s%d.hex" % (maker, size))
                    subprocess.run(command(source, fixture), check=True, timeout=60)
                    target = "fix_%s_%d.bin" % (maker, size)
                    self.tool("download", fixture, target, "--hex")
                    self.assertEqual(self.on_term(target), data)
                    back = self.local("back.bin")
                    self.tool("upload", target, back)
                    with open(back, "rb") as f:
                        self.assertEqual(f.read(), data)
                    # Read back as Intel HEX, which srec_cat turns into the same bytes.
                    back_hex = self.local("back.hex")
                    self.tool("upload", target, back_hex, "--hex")
                    again = self.local("again.bin")
                    subprocess.run(["srec_cat", back_hex, "-intel", "-o", again, "-binary"],
                                   check=True, timeout=60)
                    with open(again, "rb") as f:
                        self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(self.term.file("protocol.tmp")))

    def test_interrupted_download_keeps_the_old_file(self):
        self.start()
        old = sample_text(3000)
        self.tool("download", self.local("old.txt", old), "data.txt")
        self.assertEqual(self.on_term("data.txt"), old)
        link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(link.close)
        self.assertEqual(link.send(b":" + hex_record(0x45, 0, b"data.txt"))[0], ":")
        self.assertEqual(link.send(b":" + hex_record(0, 0, b"new contents"))[0], ":")
        self.assertEqual(self.on_term("data.txt"), old)
        # The terminal stops in the middle of the transfer: the old file is there, whole.
        link.close()
        self.restart()
        self.assertEqual(self.on_term("data.txt"), old)
        # A state file of the terminal is never the host's to write.
        link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(link.close)
        self.assertEqual(link.send(b":" + hex_record(0x45, 0, b"config.ini"))[0], "4")
        self.assertEqual(link.send(b":" + hex_record(0x45, 0, b"../outside.txt"))[0], "4")
        link.close()
        new = sample_text(5000)[::-1]
        self.tool("download", self.local("new.txt", new), "data.txt")
        self.assertEqual(self.on_term("data.txt"), new)

    def test_lzss_binary_download_and_upload(self):
        self.start(version=4)
        peer = hostwire.Peer(4, 1)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.connect(("127.0.0.1", self.port))
        sock.settimeout(0.5)

        def command(payload):
            """The terminal's answer (letter, payload) to one ";" record, sent again when
            an answer is lost as the host library does."""
            return exchange(";", payload)

        def exchange(letter, payload):
            frame = peer.build(ord(letter), payload)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    sock.send(frame)
                    parsed = peer.parse(sock.recv(1024))
                except socket.timeout:
                    continue
                except ConnectionRefusedError:  # term not listening yet
                    time.sleep(0.1)
                    continue
                if parsed:
                    return chr(parsed[1]), parsed[2]
            self.fail("no answer to %s%r" % (letter, payload[:8]))

        def download(name, packed, end=True):
            self.assertEqual(command(b"E\x01" + name + b"\x00"), (";", b""))
            for at in range(0, len(packed), 200):
                piece = packed[at:at + 200]
                self.assertEqual(command(b"\x00" + at.to_bytes(4, "little") + piece),
                                 (";", b""))
            if end:
                self.assertEqual(command(b"\x01"), (";", b""))

        self.assertEqual(exchange("R", b"")[0], "R")
        plain = sample_text(65536)
        packed = lzss_pack(plain)
        self.assertLess(len(packed), len(plain) // 2)
        download(b"packed.txt", packed)
        self.assertEqual(self.on_term("packed.txt"), plain)
        self.assertTrue(self.term.wait_for("term.log", "packed.txt received %d, written %d"
                                           % (len(packed), len(plain))))
        # Back in plain binary records.
        self.assertEqual(command(b"F\x00packed.txt\x00"), (";", b""))
        back = bytearray()
        while True:
            letter, record = command(b"G")
            self.assertEqual(letter, ";")
            if record == b"\x01":
                break
            self.assertEqual(record[0], 0)
            self.assertEqual(int.from_bytes(record[1:5], "little"), len(back))
            back += record[5:]
        self.assertEqual(bytes(back), plain)
        # Cut off before its end record: the file keeps what it was.
        download(b"packed.txt", lzss_pack(b"other " * 1000), end=False)
        self.assertEqual(command(b"F\x00packed.txt\x00"), (";", b""))
        self.assertEqual(self.on_term("packed.txt"), plain)

    def test_extra_data_outlives_a_restart(self):
        self.start()
        link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(link.close)
        self.assertEqual(link.xdata_search(42, "badge 00001"), " " * 128)
        self.assertEqual(link.xdata_insert(42, "badge 00001", "Mario Rossi"), 1)
        self.assertEqual(link.xdata_insert(42, "badge 00002", "Anna Verdi"), 1)
        self.assertEqual(link.xdata_insert(42, "badge 00001", "Luigi Bianchi"), 1)
        self.assertEqual(link.xdata_delete(42, "badge 00002"), 1)
        self.assertTrue(os.path.exists(self.term.file("xdt00042.dat")))
        link.close()
        # The terminal's own scripts read what the host left and leave data for the host.
        with open(self.term.file("autoexec.scr"), "w") as f:
            f.write('XDATA search 42 "badge 00001" _LEN _VAL\n'
                    "XDATA insert 43 fromscript %_VAL\n"
                    "XDATA export _N xdt42.txt 42\n")
        self.restart()
        self.assertTrue(self.term.wait_for("term.log", "Caricati 1 dati aggiuntivi"))
        self.assertTrue(self.term.wait_for("xdt42.txt", "Luigi Bianchi"))
        self.assertTrue(self.term.read("xdt42.txt").startswith("   42 badge 00001 "))
        link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(link.close)
        self.assertEqual(link.xdata_search(43, "fromscript"), "Luigi Bianchi".ljust(128))
        link.close()
        self.assertEqual(self.tool("xdata", "search", "42", "badge 00001"), "Luigi Bianchi\n")
        self.assertEqual(self.tool("xdata", "search", "42", "badge 00002"), "\n")
        self.tool("xdata", "clear", "42")
        self.assertFalse(os.path.exists(self.term.file("xdt00042.dat")))


if __name__ == "__main__":
    unittest.main()
