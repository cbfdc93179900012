"""The host protocol of the real term over UDP on 127.0.0.1, driven by the independent wire
implementation tests/oracle/hostwire.py (not built from the terminal's code)."""
import datetime
import os
import random
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "oracle"))
import hostwire  # noqa: E402
from harness import Terminal  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """A host on its own socket (bound to address), speaking version 1 to terminal id 1."""

    def __init__(self, port, address="127.0.0.1"):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(0.5)

    def close(self):
        self.sock.close()

    def send(self, command, payload=b""):
        self.sock.sendto(hostwire.ascii_frame(1, ord(command), 1, payload), ("127.0.0.1", self.port))

    def receive(self, timeout=0.5):
        """(letter, payload) of the next good frame, or None."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(600)
        except socket.timeout:
            return None
        parsed = hostwire.parse_ascii(1, data)
        return (chr(parsed[1]), parsed[2]) if parsed else ("bad", data)

    def ask(self, command, payload=b"", tries=20):
        """Sends until an answer comes (term may still be starting)."""
        for _ in range(tries):
            self.send(command, payload)
            answer = self.receive()
            if answer:
                return answer
        return None


def stored_punch(i):
    """The upload payload of punch i of timb_fill (one minute apart from 2026-01-01, code i,
    version 1, entries on odd numbers) in the normal-mode format."""
    when = datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=i)
    return ("%s%07d1%s" % (when.strftime("%y%m%d%H%M"), i, "0" if i % 2 else "1")).encode()


class ProtByteTerm(unittest.TestCase):
    def start(self, extra="", punches=0, level=7):
        self.port = free_udp_port()
        config = "[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=100\n%s[LOG]\nFILE=term.log\nLEVEL=%d\n" % (
            self.port, extra, level)
        self.term = Terminal(files={"config.ini": config})
        self.addCleanup(self.term.close)
        if punches:
            subprocess.run([os.environ["TIMB_FILL"], self.term.path, str(punches), "1000"],
                           check=True, timeout=300)
        self.term.start()
        self.host = Host(self.port)
        self.addCleanup(self.host.close)

    def test_online_follows_a_polling_host(self):
        # The script variable ONLINE is 1 while a host polls and 0 once it has been silent
        # for PROTBYTE:TIMERONLINE; the clock's update script writes it down every second.
        self.port = free_udp_port()
        config = ("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=100\nTIMERONLINE=1500\n"
                  "[EVENT]\nTERMUPD=upd.scr\n[LOG]\nFILE=term.log\nLEVEL=5\n" % self.port)
        self.term = Terminal(files={"config.ini": config,
                                    "upd.scr": "ECHO online.txt %ONLINE\n"})
        self.addCleanup(self.term.close)
        self.term.start()
        self.host = Host(self.port)
        self.addCleanup(self.host.close)
        self.assertTrue(self.term.wait_for("online.txt", "0"))

        def online_while_polling(deadline):
            while time.monotonic() < deadline:
                self.host.ask("9")
                if self.term.read("online.txt").strip() == "1":
                    return True
                time.sleep(0.2)
            return False

        self.assertTrue(online_while_polling(time.monotonic() + 20))
        # Silent from here on: the flag clears after the time-out.
        self.assertTrue(self.term.wait_for("online.txt", "0", timeout=20))

    def test_command_set(self):
        self.start()
        letter, name = self.host.ask("R")
        self.assertEqual(letter, "R")
        self.assertTrue(name)
        cases = [
            ("D", b"", ("5", b"")),
            ("*", b"RPROTBYTE:PORT", ("5", str(self.port).encode())),
            ("*", b"RPROTBYTE:NOSUCHKEY", ("4", b"")),
            ("*", b"RPROTBYTE:CRYPT", ("4", b"")),  # a secret stays inside
            ("*", b"WPROTBYTE:DELAYNOTIMB:150", ("5", b"")),
            ("*", b"RPROTBYTE:DELAYNOTIMB", ("5", b"150")),
            ("*", b"WPROTBYTE:DELAYNOTIMB:15O", ("4", b"")),  # not a number: unchanged
            ("*", b"RPROTBYTE:DELAYNOTIMB", ("5", b"150")),
            # Without remote administration secret and privileged keys stay the terminal's.
            ("*", b"WPROTBYTE:CRYPT:OTHERKEY", ("4", b"")),
            ("*", b"WUSER:USERLEVEL:99", ("4", b"")),
            ("*", b"RUSER:USERLEVEL", ("5", b"0")),
            ("*", b"WLOG:FILE:../../evil.log", ("4", b"")),
            ("2", b"300102030405", ("5", b"")),
            ("Z", b"", ("5", b"")),
            ("*", b"TC", ("*", b"TC")),
            ("*", b"TK41", ("*", b"TK")),
            ("*", b"TD", ("*", b"TD")),
            ("9", b"", ("2", b"r")),
        ]
        for command, payload, expected in cases:
            with self.subTest(command=command, payload=payload):
                self.host.send(command, payload)
                self.assertEqual(self.host.receive(2.0), expected)
        # Missing key on write: no answer at all.
        self.host.send("*", b"WPROTBYTE:NOSUCHKEY:1")
        self.assertIsNone(self.host.receive(1.0))
        self.assertTrue(self.term.wait_for("term.log", "PROTBYTE:settime 02/01/2030 03:04:05"))
        self.assertTrue(self.term.wait_for("config.ini", "DELAYNOTIMB=150"))

    def test_empty_polls_are_spaced_by_the_delay(self):
        self.start()
        self.assertEqual(self.host.ask("9"), ("2", b"r"))
        start = time.monotonic()
        for _ in range(5):
            self.host.send("9")
            self.assertEqual(self.host.receive(2.0), ("2", b"r"))
        # Five answers need at least five delays of 100 ms (the first may have waited less).
        self.assertGreaterEqual(time.monotonic() - start, 0.4)

    def test_answers_go_to_the_sender(self):
        self.start()
        other = Host(self.port, "127.0.0.3")
        self.addCleanup(other.close)
        self.assertEqual(self.host.ask("D"), ("5", b""))
        self.assertEqual(other.ask("R")[0], "R")
        self.host.send("D")
        self.assertEqual(self.host.receive(2.0), ("5", b""))
        self.assertIsNone(other.receive(0.3))

    def test_a_stranger_is_ignored_when_the_server_is_named(self):
        self.start("SERVER=127.0.0.2\n")
        server = Host(self.port, "127.0.0.2")
        self.addCleanup(server.close)
        self.assertEqual(server.ask("D"), ("5", b""))
        stranger = Host(self.port, "127.0.0.1")
        self.addCleanup(stranger.close)
        for _ in range(3):
            stranger.send("R")
            self.assertIsNone(stranger.receive(0.5))
        self.assertEqual(server.ask("D"), ("5", b""))
        # Counted, not logged one by one: the first refusal makes the only line of the 10 s.
        self.assertTrue(self.term.wait_for("term.log", "dropped (1)"))
        self.assertNotIn("dropped (2)", self.term.read("term.log"))

    def test_the_named_server_administers_when_allowed(self):
        self.start("SERVER=127.0.0.2\nREMOTEADMIN=1\n")
        server = Host(self.port, "127.0.0.2")
        self.addCleanup(server.close)
        self.assertEqual(server.ask("*", b"WUSER:USERLEVEL:7"), ("5", b""))
        self.assertEqual(server.ask("*", b"RUSER:USERLEVEL"), ("5", b"7"))
        self.assertEqual(server.ask("*", b"WUSER:USERLEVEL:x"), ("4", b""))
        self.assertEqual(server.ask("*", b"WPROTBYTE:REMOTEADMIN:0"), ("5", b""))
        self.assertEqual(server.ask("*", b"WUSER:USERLEVEL:9"), ("4", b""))
        self.assertEqual(server.ask("*", b"RUSER:USERLEVEL"), ("5", b"7"))
        self.assertTrue(self.term.wait_for("config.ini", "USERLEVEL=7"))

    def test_version_switch_and_reset_after_silence(self):
        self.start("TIMERONLINE=500\n")
        self.assertEqual(self.host.ask("P", b"3"), ("P", b""))
        # Version 3 answers in the version-1 format, so the host still reads them.
        self.assertEqual(self.host.ask("D"), ("5", b""))
        time.sleep(1.5)  # silence: back to the configured version 1
        self.assertTrue(self.term.wait_for("term.log", "Reset protocol to 1"))


    def test_scripts_see_whether_the_link_is_enciphered(self):
        from test_monitor import PROMPT, Peer, free_port, wait_listening
        telnet = free_port()
        self.start("TIMERONLINE=500\n[TELNET]\nPORT=%d\n" % telnet)
        wait_listening(telnet)
        peer = Peer(telnet)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(PROMPT)

        def crypt_becomes(value):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if b"CRYPT = %d" % value in peer.command("show var CRYPT"):
                    return True
                time.sleep(0.1)
            return False

        self.assertTrue(crypt_becomes(0))
        # The host switches to version 5; after its silence the terminal is back in 1.
        self.assertEqual(self.host.ask("P", b"5"), ("P", b""))
        self.assertTrue(crypt_becomes(1))
        self.assertTrue(self.term.wait_for("term.log", "Reset protocol to 1"))
        self.assertTrue(crypt_becomes(0))

    @unittest.skipUnless(os.environ.get("TIMB_FILL"), "TIMB_FILL names no store filler")
    def test_collect_through_lost_and_duplicated_datagrams(self):
        # Warning level only: term's console goes to a pipe that is read only at the end.
        count = 300
        self.start("[TIMB]\nSIZE=1000\n", punches=count, level=4)
        self.assertEqual(self.host.ask("D"), ("5", b""))
        chance = random.Random(12)
        collected, lost = [], 0
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            self.host.send("9")
            if chance.random() < 0.05:
                self.host.send("9")  # a duplicated poll: taken as the verdict, nothing confirmed
            answer = self.host.receive(2.0)
            while answer and answer[0] == "5":  # answers to stale datagrams
                answer = self.host.receive(2.0)
            if answer is None:
                continue
            if answer == ("2", b"r"):
                if len(collected) == count:
                    break
                continue
            self.assertEqual(answer[0], "4", answer)
            if not collected or collected[-1] != answer[1]:
                collected.append(answer[1])  # a punch sent again is the same punch
            if lost < 3 and chance.random() < 0.02:
                lost += 1  # the verdict is lost: the terminal keeps the punch
                continue
            self.host.send("4")
            if chance.random() < 0.05:
                self.host.send("4")  # a duplicated verdict confirms nothing more
        self.assertEqual(collected, [stored_punch(i) for i in range(1, count + 1)])
        self.assertEqual(self.host.ask("9"), ("2", b"r"))


if __name__ == "__main__":
    unittest.main()
