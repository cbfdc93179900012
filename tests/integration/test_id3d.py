"""An ID3D reader simulated on a pseudo-terminal of the real term: a reading in its log ends as
a punch, the badge script's message and the clock reach the reader, a menu is downloaded, and a
TCP client borrows the reader's line through the bridge (the reader goes off line meanwhile
and comes back once the client leaves or is dropped for idling)."""
import os
import socket
import sys
import time
import unittest

from harness import Terminal
import test_monitor as monitor

# Appended: a test module of that folder must not hide one of this folder by its name.
sys.path.append(os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "7", "VELT_LOG_FILE": "term.log"}
VALID = "BADGEMSG 3000 Benvenuto %ID3DINFO\nTIMB WRITE\nEND\n"
STORE = "TIMB WRITE\nEND\n"


def punch_stored(term, code):
    try:
        with open(term.file("timb.dat"), "rb") as f:
            return code.encode() in f.read()
    except FileNotFoundError:
        return False


def online_count(term):
    return term.read("term.log").count("CardID3D: Online\n")


def offline_count(term):
    return term.read("term.log").count("CardID3D: Fuori linea\n")


def read_exactly(sock, size, timeout=20):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < size and time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            part = sock.recv(size - len(data))
        except socket.timeout:
            break
        if not part:
            break
        data += part
    return data


def closed_by_peer(sock, timeout=30):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


class Id3dReader(unittest.TestCase):
    def wait(self, term, done, what, timeout=30):
        self.assertTrue(devsim.wait_until(done, timeout), what + "\n" + term.read("term.log"))

    def test_readings_become_punches_and_the_bridge_lends_the_line(self):
        dev = devsim.Id3dDevice()
        self.addCleanup(dev.close)
        telnet, bridge = monitor.free_port(), monitor.free_port()
        config = ("[SERIAL]\nCOM1=%s\n[TELNET]\nPORT=%d\n[SLAN]\nPORT=%d\nIDLE=2\n"
                  "[BADGE]\nLEN=10\n[READER]\nNREADER=1\nTYPE0=5\nPORT0=0\n"
                  % (dev.path, telnet, bridge))
        term = Terminal(env=LOG, files={"config.ini": config, "valid.scr": VALID,
                                        "notvalid.scr": VALID, "badbadge.scr": STORE})
        self.addCleanup(term.close)
        menu = bytes(range(100))
        with open(term.file("menu.bin"), "wb") as f:
            f.write(menu)
        term.start()

        self.wait(term, lambda: "Reader # 0 Online" in term.read("term.log"), "on line")
        self.wait(term, lambda: dev.commands(0x41), "clock set")
        self.assertEqual(len(dev.commands(0x41)[0]), 6)
        dev.add_reading("0098765432", "1234567800")
        self.wait(term, lambda: punch_stored(term, "0098765432"), "punch of the reading")
        self.wait(term, lambda: dev.commands(0x50), "message of the badge script")
        self.assertEqual(dev.commands(0x50)[0],
                         b"\xff\x06\x00\x00\x00" + b"Benvenuto       1234567800      ")

        # The monitor's script downloads a menu: the file, then zeros up to 4096 bytes.
        peer = monitor.Peer(telnet)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(monitor.PROMPT)
        peer.command("script ID3DMENU menu.bin")
        self.wait(term, lambda: dev.commands(0xE4), "menu frame")
        self.assertEqual(dev.commands(0xE4)[0], menu + bytes(4096 - len(menu)))
        peer.close()
        # The download borrowed the line too; a reading delivered now shows the reader back.
        dev.add_reading("0022446688")
        self.wait(term, lambda: punch_stored(term, "0022446688"), "punch after the menu")

        # A network client takes the line: the reader goes off line, and what the client
        # sends reaches the device, whose answer comes back.
        online, offline = online_count(term), offline_count(term)
        client = socket.create_connection(("127.0.0.1", bridge), timeout=10)
        self.addCleanup(client.close)
        self.wait(term, lambda: offline_count(term) > offline, "reader off line")
        dev.add_reading("0011223344")
        client.sendall(devsim.id3d_frame(0x44, b""))
        expected = devsim.id3d_frame(0x44, b"\x00\x10", end=False)
        self.assertEqual(read_exactly(client, len(expected)), expected, term.read("term.log"))
        client.close()
        # The client gone, the reader takes its line back; what its log gathered while it was
        # off line is dropped as stale, and new readings are delivered again.
        self.wait(term, lambda: online_count(term) > online, "on line again")
        dev.add_reading("0011223355")
        self.wait(term, lambda: punch_stored(term, "0011223355"), "punch after the bridge")
        self.assertFalse(punch_stored(term, "0011223344"))

        # A client that says nothing is dropped after SLAN:IDLE, and the reader comes back.
        online = online_count(term)
        idle = socket.create_connection(("127.0.0.1", bridge), timeout=10)
        self.addCleanup(idle.close)
        self.assertTrue(closed_by_peer(idle), term.read("term.log"))
        self.assertIn("Client idle for 2 s", term.read("term.log"))
        self.wait(term, lambda: online_count(term) > online, "on line after the idle client")
        dev.add_reading("0055667788")
        self.wait(term, lambda: punch_stored(term, "0055667788"), "punch after the idle client")

        term.stop_ok()
        self.assertEqual(dev.faults, [])


if __name__ == "__main__":
    unittest.main()
