"""The telnet command monitor of the real term: byte-exact negotiation with a raw socket peer,
logins and levels, the line editor, the pager, settings with secrets, the terminal's commands,
and the real telnet client in a pseudo-terminal."""
import hashlib
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import warnings

from harness import Terminal

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA, TTYPE, NAWS = 0, 1, 3, 24, 31
LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}
PROMPT = re.compile(rb"[A-H]\)== >")
MORE_OR_PROMPT = re.compile(rb"[A-H]\)== >|--More--")
ANSI = re.compile(rb"\x1b\[[0-9;]*m")
ACCOUNTS = {"system": ("pelican", 99), "user": ("plum", 5), "guest": ("ravel", 0)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_term(test, user="", binary=None, telnet=""):
    port = free_port()
    config = "[TELNET]\nPORT=%d\n%s[USER]\nUSERLEVEL=5\n%s" % (port, telnet, user)
    term = Terminal(env=LOG, files={"config.ini": config})
    test.addCleanup(term.close)
    for name, data in (binary or {}).items():
        with open(term.file(name), "wb") as f:
            f.write(data)
    term.start()
    wait_listening(port)
    return term, port


def wait_listening(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                # That probe was a client too: it leaves at once and the monitor drops it.
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("monitor not listening on %d" % port)


class Peer:
    """A telnet peer on a raw socket: refuses every option unless told to agree, answers the
    terminal type question, and keeps the data bytes apart from the commands."""

    def __init__(self, port, agree=(), ttype=b"VT100", connect_timeout=10):
        deadline = time.monotonic() + connect_timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.agree = set(agree)
        self.ttype = ttype
        self.data = b""
        self.commands = []
        self.state = 0
        self.sb = b""

    def close(self):
        self.sock.close()

    def _reply(self, command, option):
        if command == DO:
            answer = WILL if option in self.agree else WONT
        elif command == WILL:
            answer = DO if option in self.agree else DONT
        else:
            return
        # Refusals of something already off are not repeated: only requests are answered.
        self.sock.sendall(bytes([IAC, answer, option]))

    def _feed(self, chunk):
        for b in chunk:
            if self.state == 0:
                if b == IAC:
                    self.state = 1
                else:
                    self.data += bytes([b])
            elif self.state == 1:
                if b in (DO, DONT, WILL, WONT):
                    self.state = b
                elif b == SB:
                    self.state, self.sb = SB, b""
                elif b == IAC:
                    self.data += b"\xff"
                    self.state = 0
                else:
                    self.state = 0
            elif self.state == SB:
                if b == IAC:
                    self.state = SE
                else:
                    self.sb += bytes([b])
            elif self.state == SE:
                self.state = 0
                self.commands.append(("SB", self.sb))
                if self.sb == bytes([TTYPE, 1]):
                    self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.ttype + bytes([IAC, SE]))
            else:
                self.commands.append((self.state, b))
                if self.state in (DO, WILL):
                    self._reply(self.state, b)
                self.state = 0

    def read_until(self, pattern, timeout=10):
        if isinstance(pattern, bytes):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = pattern.search(self.data)
            if m:
                out, self.data = self.data[:m.end()], self.data[m.end():]
                return out
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not seen in %r" % (pattern.pattern, self.data[-400:]))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                m = pattern.search(self.data)
                if m:
                    continue
                raise AssertionError("closed before %r: %r" % (pattern.pattern, self.data[-400:]))
            self._feed(chunk)

    def read_to_end(self, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                out, self.data = self.data, b""
                return out
            self._feed(chunk)

    def send(self, raw):
        self.sock.sendall(raw.replace(b"\xff", b"\xff\xff"))

    def login(self, name, password):
        self.read_until(b"Login :")
        self.send(name.encode() + b"\r\n")
        self.read_until(b"Password :")
        self.send(password.encode() + b"\r\n")

    def command(self, line, timeout=10):
        """Types the line and Enter; everything up to the next prompt (the echo included),
        answering each "--More--" with a space."""
        self.send(line.encode() + b"\r\n")
        out = b""
        while True:
            part = self.read_until(MORE_OR_PROMPT, timeout)
            out += part
            if not part.endswith(b"--More--"):
                return ANSI.sub(b"", out)
            self.send(b" ")


class Monitor(unittest.TestCase):
    def session(self, port, name="system", password=None, **kw):
        peer = Peer(port, **kw)
        self.addCleanup(peer.close)
        peer.login(name, password or ACCOUNTS[name][0])
        peer.read_until(PROMPT)
        return peer

    def test_negotiation_bytes_and_terminal_type(self):
        term, port = start_term(self)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(s.close)
        opening = bytes([IAC, WILL, ECHO, IAC, WILL, BINARY, IAC, DO, BINARY,
                         IAC, DO, NAWS, IAC, DO, TTYPE, IAC, WILL, SGA])
        got = b""
        while len(got) < len(opening):
            got += s.recv(len(opening) - len(got))
        self.assertEqual(got, opening)
        # Agreements to what was asked get no answer; an unknown option is refused once.
        s.sendall(bytes([IAC, DO, ECHO, IAC, DONT, BINARY, IAC, WONT, BINARY, IAC, WILL, NAWS,
                         IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE, IAC, WILL, TTYPE, IAC, DO, SGA,
                         IAC, DO, 99]))
        peer = Peer.__new__(Peer)
        peer.sock, peer.agree, peer.ttype = s, set(), b"XTERM"
        peer.data, peer.commands, peer.state, peer.sb = b"", [], 0, b""
        text = peer.read_until(b"Login :")
        self.assertRegex(text, rb"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\r\nLogin :$")
        peer.send(b"system\r\npelican\r\n")
        banner = peer.read_until(PROMPT)
        self.assertEqual(peer.commands, [(WONT, 99), ("SB", bytes([TTYPE, 1]))])
        # An xterm gets its window title.
        self.assertIn(b"\x1b]0;VELT2500 Beta 12.01c (WIN32)\x07", banner)
        self.assertIn(b"*      BETA Version       *", banner)
        self.assertIn("NAWS 24x80", term.read("term.log"))

    def test_accounts_levels_and_help(self):
        # One user of the list beside the built-in logins: a slot is a status byte and the
        # 70-byte record (name, password digest, level little-endian).
        digest = hashlib.md5(b"SEGRETO\0").hexdigest().upper().encode()
        record = b" " + b"mario".ljust(33, b"\0") + digest + b"\0" + struct.pack("<i", 10)
        term, port = start_term(self, binary={"user.dat": record})
        accounts = dict(ACCOUNTS, mario=("segreto", 10))
        for name, (password, level) in accounts.items():
            with self.subTest(name=name):
                peer = self.session(port, name, password)
                help_text = peer.command("help").decode()
                self.assertEqual("show memory" in help_text, level >= 10)
                self.assertIn("** Indice dei comandi supportati **", help_text)
                self.assertEqual("stop" in help_text, level >= 99)
                self.assertEqual("type $s" in help_text, level >= 5)
                self.assertIn("version", help_text)
                if level < 10:
                    peer.send(b"show m")  # refused while typed
                    self.assertIn(b"Carattere 'm' errato", peer.read_until(PROMPT))
                peer.send(b"\x1bquit\r\n")
                peer.read_to_end()
        log = term.read("term.log")
        for name, (_, level) in accounts.items():
            self.assertIn("Login on %s level %d" % (name, level), log)

    def test_failed_login_waits_and_logs_the_peer_not_the_password(self):
        term, port = start_term(self)
        peer = Peer(port)
        self.addCleanup(peer.close)
        peer.read_until(b"Login :")
        peer.send(b"system\r\n")
        peer.read_until(b"Password :")
        started = time.monotonic()
        peer.send(b"s3cretGuess\r\n")
        out = peer.read_to_end()
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertIn(b"\r\nAccess denied\r\n", out)
        self.assertIn(b"***********", out)  # the password echoes as stars
        log = term.read("term.log")
        self.assertIn("Login fallito per 'system' da 127.0.0.1", log)
        self.assertNotIn("s3cretGuess", log)

    def test_line_editor_completion_history_pager_and_long_lines(self):
        term, port = start_term(self)
        peer = self.session(port)
        # Completion of a single candidate, then history recall with Ctrl-E.
        peer.send(b"show m\t")
        self.assertIn(b"show memory", ANSI.sub(b"", peer.read_until(b"show memory")))
        peer.send(b"\r\n")
        self.assertIn(b"Memoria: Installata", peer.read_until(PROMPT))
        peer.send(b"\x05")
        self.assertIn(b")== >show memory", peer.read_until(b")== >show memory"))
        peer.send(b"\x1b")
        peer.read_until(PROMPT)
        # The pager: the 22nd line asks, "q" stops the listing.
        peer.send(b"show section READER\r\n")
        listing = ANSI.sub(b"", peer.read_until(b"--More--"))
        self.assertEqual(listing.count(b"\r\n"), 22)  # echo line + 21 listed
        peer.send(b"q")
        rest = ANSI.sub(b"", peer.read_until(PROMPT))
        self.assertNotIn(b"=", rest.replace(b"== >", b""))
        # A 200-character line: the line takes 127, the rest only ring.
        peer.send(b"type " + b"a" * 195)
        echo = peer.read_until(re.compile(rb"\x07{73}"))
        self.assertEqual(echo.count(b"a"), 122)
        peer.send(b"\x7f\x08\x1b")  # DEL and BS both erase, ESC drops the line
        erased = peer.read_until(PROMPT)
        self.assertIn(b"\x08 \x08\x08 \x08", erased)
        # A file with a 2 KB line is printed whole.
        with open(term.file("long.txt"), "w") as f:
            f.write("x" * 2048 + "\nend\n")
        out = peer.command("type long.txt")
        self.assertIn(b"x" * 2048 + b"\r\nend\r\n", out)
        # Revision strings of a file, the directory, the clock.
        with open(term.file("rcs.txt"), "wb") as f:
            f.write(b"junk $Id: rcs.txt 1.4 $ more $Revision: 7 $ $bad $Date:2026$x")
        ident = peer.command("Ident rcs.txt")
        self.assertIn(b"Analisi del file rcs.txt - Attendere prego\r\n$Id: rcs.txt 1.4 $\r\n"
                      b"$Revision: 7 $\r\n$Date:2026$\r\n", ident)
        self.assertRegex(peer.command("dir *.TXT"),
                         rb"long\.txt +2\.053 Byte\r\n.*rcs\.txt.*\r\n\r\n2\.114 Byte\(s\) in 2 "
                         rb"file\(s\) and 0 directorie\(s\)")
        self.assertRegex(peer.command("time 120000"), rb"\r\n\d\d/\d\d/\d{4} 12:00:0\d\r\n")
        self.assertIn(b"Data non valida", peer.command("time 250000"))
        tz = peer.command("tz")
        self.assertIn(b"Sistema attivo da      :  ", tz)
        self.assertRegex(tz, rb"Ora UTC                : .+ \d\d/\d\d/\d{4} \d\d:\d\d:\d\d UTC")
        self.assertIn(b"MONITOR:settime", term.read("term.log").encode())
        # Names outside the terminal's directory are refused.
        self.assertIn(b"Nome file non ammesso", peer.command("type /etc/passwd"))
        self.assertIn(b"Nome file non ammesso", peer.command("type ../x"))

    def test_settings_and_secrets(self):
        term, port = start_term(self, user="GUESTPASSWORD=secondguest\n")
        peer = self.session(port, "user")  # level 5
        self.assertIn(b"Config CONFIG:PASSWORD ==> ********",
                      peer.command("show config CONFIG PASSWORD"))
        section = peer.command("show section CONFIG")
        self.assertIn(b"PASSWORD         = ********", section)
        self.assertNotRegex(section, rb"[0-9A-F]{32}")
        self.assertIn(b"riservato al livello 99", peer.command("set config CONFIG PASSWORD x"))
        self.assertIn(b"riservato al livello 99", peer.command("clear config USER USERPASSWORD"))
        before = term.read("config.ini")
        self.assertIn(b"Config TERM:ID ==> 1", peer.command("show config TERM ID"))
        peer.command("idconfig 7")
        self.assertIn(b"Config TERM:ID ==> 7", peer.command("show config TERM ID"))
        self.assertIn(b"Config TERM:DESC ==> SALA (LUOGO)", peer.command("set config TERM DESC SALA"))
        self.assertIn(b"Parametro NOPE non trovato nella sezione TERM",
                      peer.command("show config TERM NOPE"))
        # A reset below level 99 leaves the secrets as they were.
        peer.command("config default")
        after = term.read("config.ini")
        for key in ("PASSWORD=", "USERPASSWORD=", "GUESTPASSWORD="):
            line = [l for l in before.splitlines() if l.startswith(key)]
            self.assertTrue(line and line[0] in after.splitlines(), key)
        self.assertIn(b"Config TERM:ID ==> 1", peer.command("show config TERM ID"))
        peer.send(b"quit\r\n")
        peer.read_to_end()
        kept = Peer(port)
        self.addCleanup(kept.close)
        kept.login("guest", "secondguest")
        kept.read_until(PROMPT)
        kept.send(b"quit\r\n")
        kept.read_to_end()
        # Level 99 may change a secret: the new password works, the old one no longer.
        admin = self.session(port, "system")
        self.assertIn(b"Config USER:GUESTPASSWORD ==> ******** (********)",
                      admin.command("set config USER GUESTPASSWORD newguest"))
        admin.send(b"quit\r\n")
        admin.read_to_end()
        self.assertNotIn("newguest", term.read("config.ini"))
        guest = Peer(port)
        self.addCleanup(guest.close)
        guest.login("guest", "newguest")
        guest.read_until(PROMPT)

    def test_alarms_readers_and_info(self):
        term, port = start_term(self)
        peer = self.session(port)
        self.assertIn(b"Alarm database cleared", peer.command("alarm clear"))
        shown = peer.command("alarm show")
        self.assertIn(b"Alarm stored in database 2", shown)
        self.assertRegex(shown, rb"\r\n000 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\r\n002 ")
        readers = peer.command("show readers")
        self.assertIn(b"Reader gestiti 1", readers)
        self.assertIn(b"Reader #  0 Magnetico COM1:9600,N,8,1  Verso Automatico", readers)
        self.assertIn(b"Reader #  9 non abilitato", readers)
        # The reader start-up created reports its state and the badges it handed over.
        self.assertRegex(readers, rb"Reader #  0 Magnetico [^\r]* (Online|Offline) #0\r\n")
        self.assertNotIn(b"ATTENZIONE", readers)
        peer.command("set config READER ENABLE3 1")
        readers = peer.command("show readers")
        self.assertIn(b"\x07ATTENZIONE : 1 reader gestiti e 2 configurati", readers)
        self.assertIn(b"System statistics", peer.command("show info"))
        self.assertIn(b"RS485 non configurata", peer.command("rs485dump"))
        self.assertIn(b"TELNETSESSION = 1", peer.command("show var TELNETSESSION"))
        self.assertIn(b"NOSUCHVAR = <NULL>", peer.command("show var NOSUCHVAR"))
        out = peer.command("script LET _MON seen")
        self.assertIn(b"Script 'LET _MON seen'\r\nResult 0", out)
        self.assertIn(b"_MON = seen", peer.command("show var _MON"))

    def test_pause_reload_and_shutdown(self):
        term, port = start_term(self)
        peer = self.session(port)
        peer.command("pause 1")
        self.assertTrue(term.wait_for("term.log", "System paused"), term.read("term.log"))
        # The operator's own session goes on while the system is paused.
        self.assertIn(b"Applicazione", peer.command("version"))
        peer.command("pause 0")
        self.assertTrue(term.wait_for("term.log", "System resumed"))
        pid = term.proc.pid
        peer.send(b"reload\r\n")
        self.assertIn(b"Richiesta di reload effettuata", peer.read_to_end(30))
        # The program runs itself again (same process) and answers once more.
        self.assertTrue(term.wait_for("term.log", "Reload"))
        deadline = time.monotonic() + 60
        while term.read("term.log").count("Start Monitor") < 2:
            self.assertLess(time.monotonic(), deadline, term.read("term.log"))
            time.sleep(0.1)
        again = Peer(port, connect_timeout=40)
        self.addCleanup(again.close)
        again.login("system", "pelican")
        again.read_until(PROMPT, 30)
        self.assertEqual(term.proc.pid, pid)
        self.assertIsNone(term.proc.poll())
        self.assertGreaterEqual(term.read("term.log").count("Start Monitor"), 2)
        again.send(b"shutdown\r\n")
        self.assertIn(b"Richiesta di shutdown effettuata", again.read_to_end(30))
        self.assertEqual(term.proc.wait(timeout=60), 0)
        self.assertIn("Shutdown", term.read("term.log"))

    def test_real_telnet_client_in_a_pseudo_terminal(self):
        client = shutil.which("telnet")
        if client is None:
            self.skipTest("telnet client not installed (scripts/deps.sh installs it)")
        term, port = start_term(self)
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(client, [client, "127.0.0.1", str(port)])
        self.addCleanup(lambda: (os.close(fd), os.waitpid(pid, 0)))
        seen = b""

        def expect(text, timeout=15):
            nonlocal seen
            deadline = time.monotonic() + timeout
            while text not in seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%r not seen in %r" % (text, seen[-500:]))
                if select.select([fd], [], [], left)[0]:
                    try:
                        seen += os.read(fd, 4096)
                    except OSError:
                        break
            self.assertIn(text, seen)

        expect(b"Login :")
        os.write(fd, b"system\r")
        expect(b"Password :")
        os.write(fd, b"pelican\r")
        expect(b"== >")
        # The client is in character mode: completion and help act before Enter (in line mode
        # the client would hold the keys back and echo them itself).
        seen = b""
        os.write(fd, b"versi\t")
        expect(b"version")
        seen = b""
        os.write(fd, b"\x1bshow con?")  # ESC drops the completed line
        expect(b"show config")
        os.write(fd, b"\x1bversion\r")
        expect(b"Applicazione : VELT2500 Beta 12.01c (WIN32)")
        os.write(fd, b"show config TELNET PORT\r")
        expect(b"Config TELNET:PORT ==> %d" % port)
        os.write(fd, b"quit\r")
        expect(b"Connection closed")

    @unittest.skipUnless(os.path.exists("/usr/sbin/telnetd") and shutil.which("socat"),
                         "inetutils-telnetd or socat missing")
    def test_telnet_relay_to_a_real_telnetd(self):
        app = self.enterContext(tempfile.TemporaryDirectory())
        script = os.path.join(app, "app.sh")
        with open(script, "w") as f:
            # The server may drop what its application wrote last when that application ends
            # at once: the answer is followed by one more read, so it is on the wire before
            # the end.
            f.write("#!/bin/sh\nprintf 'name? '\nread line\nprintf 'got %s\\n' \"$line\"\n"
                    "read end\n")
        os.chmod(script, 0o755)
        relay = free_port()
        socat = subprocess.Popen(
            ["socat", "-d", "-d", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % relay,
             "EXEC:/usr/sbin/telnetd -h -E %s,nofork" % script],
            stderr=subprocess.PIPE, text=True)
        self.addCleanup(socat.wait)
        self.addCleanup(socat.kill)
        self.addCleanup(socat.stderr.close)
        for line in socat.stderr:
            if "listening on" in line:
                break
        _, port = start_term(self, telnet="RELAYPORT=%d\n" % relay)
        peer = self.session(port)
        peer.send(b"telnet 127.0.0.1\r\n")
        self.assertIn(b"Connessione a  127.0.0.1:%d" % relay, peer.read_until(b"name? "))
        # The relay answers the server's negotiation, so the application gets its line.
        peer.send(b"abc\r")
        self.assertIn(b"got abc", peer.read_until(b"got abc"))
        # The server closes at the end of its application: the monitor's prompt comes back.
        peer.send(b"bye\r")
        peer.read_until(PROMPT)

    def test_telnetlib_client(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                import telnetlib
            except ImportError:
                self.skipTest("this Python has no telnetlib; the raw peer covers it")
            term, port = start_term(self)
            tn = telnetlib.Telnet("127.0.0.1", port, timeout=10)
        try:
            tn.read_until(b"Login :", timeout=10)
            tn.write(b"guest\r\n")
            tn.read_until(b"Password :", timeout=10)
            tn.write(b"ravel\r\n")
            tn.read_until(b"== >", timeout=10)
            tn.write(b"dir *.ini\r\n")
            out = tn.read_until(b"directorie(s)", timeout=10)
            self.assertIn(b"config.ini", out)
            tn.write(b"quit\r\n")
            tn.read_all()
        finally:
            tn.close()


if __name__ == "__main__":
    unittest.main()
