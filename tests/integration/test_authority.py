"""Who may do what, tried on the real term from outside: a host with the independent wire
implementation, telnet clients on raw sockets. Secrets and privileged keys stay the
terminal's, the tunnel asks for a login in every session, the terminal's own files are not
reachable through file commands, and the monitor's one session is not held for ever."""
import binascii
import os
import re
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "oracle"))
from harness import Terminal  # noqa: E402
from test_monitor import PROMPT, Peer, free_port, wait_listening  # noqa: E402
from test_protbyte import Host, free_udp_port  # noqa: E402


class Authority(unittest.TestCase):
    def start(self, telnet=""):
        self.udp = free_udp_port()
        self.telnet = free_port()
        config = ("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=50\nTIMERONLINE=3000\n[TELNET]\nPORT=%d\n"
                  "%s[USER]\nUSERLEVEL=5\n[LOG]\nFILE=term.log\nLEVEL=6\n"
                  % (self.udp, self.telnet, telnet))
        self.term = Terminal(files={"config.ini": config})
        self.addCleanup(self.term.close)
        with open(self.term.file("timb.dat"), "wb") as f:
            f.write(b"")
        self.term.start()
        wait_listening(self.telnet)
        self.host = Host(self.udp)
        self.addCleanup(self.host.close)
        self.assertEqual(self.host.ask("D"), ("5", b""))

    def session(self, name, password):
        peer = Peer(self.telnet)
        self.addCleanup(peer.close)
        peer.login(name, password)
        return peer

    # ---- the host ---------------------------------------------------------------------------

    def test_host_cannot_change_secrets_or_levels(self):
        self.start()
        before = self.term.read("config.ini")
        for payload in (b"WCONFIG:PASSWORD:x", b"WUSER:GUESTLEVEL:99", b"WUSER:USERLEVEL:99",
                        b"WPROTBYTE:CRYPT:OTHER", b"WUSER:ADMINSECRET:s", b"WTIME:REALCLOCK:1",
                        b"WPROTBYTE:SERVER:127.0.0.9", b"WPROTBYTE:REMOTEADMIN:1"):
            with self.subTest(payload=payload):
                self.assertEqual(self.host.ask("*", payload), ("4", b""))
        self.assertEqual(self.term.read("config.ini"), before)
        # The password the host tried does not log anyone in; the real one still does.
        peer = self.session("system", "x")
        self.assertIn(b"Access denied", peer.read_to_end())
        self.session("system", "pelican").read_until(PROMPT)

    def test_a_log_line_cannot_be_forged_through_a_frame(self):
        self.start()
        forged = b"RX\n01/01/2026 10:00:00 CUsers: Login on system level 99"
        self.assertEqual(self.host.ask("*", forged), ("4", b""))
        self.assertTrue(self.term.wait_for("term.log", "GetProtocol"))
        for line in self.term.read("term.log").splitlines():
            self.assertFalse(line.startswith("01/01/2026 10:00:00 CUsers"), line)

    # ---- the tunnel -------------------------------------------------------------------------

    def type_keys(self, host, text):
        for b in text:
            self.assertEqual(host.ask("*", b"TK%02X" % b), ("*", b"TK"))

    def tunnel_until(self, host, wanted, timeout=10):
        """The tunnel's output, polled, until it holds wanted."""
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            answer = host.ask("9")
            if answer and answer[0] == "*" and answer[1].startswith(b"TD"):
                out += binascii.unhexlify(answer[1][2:])
                if wanted in out:
                    return out
        raise AssertionError("%r not in the tunnel's output %r" % (wanted, out))

    def test_each_tunnel_session_logs_in_of_its_own(self):
        self.start()
        self.assertEqual(self.host.ask("*", b"TC"), ("*", b"TC"))
        self.tunnel_until(self.host, b"Login :")
        self.type_keys(self.host, b"system\r")
        self.tunnel_until(self.host, b"Password :")
        self.type_keys(self.host, b"pelican\r")
        self.tunnel_until(self.host, b"livello 99")
        # Another host's keys never reach this session.
        other = Host(self.udp, "127.0.0.3")
        self.addCleanup(other.close)
        self.assertEqual(other.ask("*", b"TK41"), ("4", b""))
        self.type_keys(self.host, b"show config TERM ID\r")
        self.tunnel_until(self.host, b"Config TERM:ID ==> 1")
        self.assertEqual(self.host.ask("*", b"TD"), ("*", b"TD"))
        # A new session starts with its own login: the command is taken as the name.
        self.assertEqual(self.host.ask("*", b"TC"), ("*", b"TC"))
        self.tunnel_until(self.host, b"Login :")
        self.type_keys(self.host, b"show config TERM ID\r")
        out = self.tunnel_until(self.host, b"Password :")
        self.assertNotIn(b"Config TERM:ID", out)
        self.assertEqual(self.host.ask("*", b"TD"), ("*", b"TD"))
        # The other host opens one too: nothing of the first login is left.
        self.assertEqual(other.ask("*", b"TC"), ("*", b"TC"))
        self.tunnel_until(other, b"Login :")
        # Silence ends it: after TIMERONLINE without a frame the tunnel is closed.
        self.assertTrue(self.term.wait_for("term.log", "Tunnel closed: host silent"))

    # ---- files ------------------------------------------------------------------------------

    def test_monitor_file_commands_leave_the_terminal_files_alone(self):
        self.start()
        config = self.term.read("config.ini")
        digest = re.search(r"^PASSWORD=([0-9A-F]{32})", config, re.M).group(1)
        user = self.session("user", "plum")
        user.read_until(PROMPT)
        for line in ("type config.ini", "copy config.ini leak.txt", "delete timb.dat",
                     "rename timb.dat x.dat", "copy termmain.scr config.ini", "Ident config.ini"):
            with self.subTest(line=line):
                out = user.command(line)
                self.assertIn(b"Nome file non ammesso", out)
                self.assertNotIn(digest.encode(), out)
        self.assertTrue(os.path.exists(self.term.file("timb.dat")))
        self.assertFalse(os.path.exists(self.term.file("leak.txt")))
        user.send(b"quit\r\n")
        user.read_to_end()
        system = self.session("system", "pelican")
        system.read_until(PROMPT)
        shown = system.command("type config.ini")
        self.assertIn(b"PASSWORD=********", shown)
        self.assertNotIn(digest.encode(), shown)
        self.assertIn(b"Nome file non ammesso", system.command("delete timb.dat"))
        self.assertEqual(self.term.read("config.ini"), config)

    # ---- the monitor's one session ------------------------------------------------------------

    def test_idle_session_ends_and_waiting_clients_are_told_at_once(self):
        self.start("IDLE=3\n")
        holder = self.session("system", "pelican")
        holder.read_until(PROMPT)
        # Fifty clients while the session is taken: each is told and closed at once.
        started = time.monotonic()
        for n in range(50):
            if n % 5 == 0:
                holder.send(b"\x1b")  # a key: the holder is not idle meanwhile
            with socket.create_connection(("127.0.0.1", self.telnet), timeout=5) as s:
                s.settimeout(5)
                got = b""
                while True:
                    chunk = s.recv(256)
                    if not chunk:
                        break
                    got += chunk
                self.assertIn(b"Monitor occupato", got)
        self.assertLess(time.monotonic() - started, 20)
        # The holder types nothing more: the session ends by itself.
        self.assertIn(b"Sessione chiusa per inattivita'", holder.read_to_end(timeout=15))
        # And a real login gets the monitor.
        self.session("user", "plum").read_until(PROMPT)


if __name__ == "__main__":
    unittest.main()
