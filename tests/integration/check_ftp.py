"""The FTP server and TFTP of the real term against real peers: Python's ftplib (passive and
active), curl and lftp; the tftp-hpa client against term's TFTP server, and term's TFTP client
(the monitor's "tftp get/put") against tftpd-hpa. Everything on 127.0.0.1 and free ports."""
import ftplib
import hashlib
import io
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from harness import Terminal
from test_monitor import PROMPT, Peer, free_port, wait_listening

LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log"}
SYSTEM = ("system", "pelican")  # level 99: class 2
USER = ("user", "plum")  # level 5: class 1
BIG = 50 * 1024 * 1024


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(test, ftp_enable=1, tftp=False, timeout=10):
    ftp_port, telnet_port = free_port(), free_port()
    config = ("[FTP]\nENABLE=%d\nPORT=%d\nTIMEOUT=%d\n[TELNET]\nPORT=%d\n[USER]\nUSERLEVEL=5\n"
              % (ftp_enable, ftp_port, timeout, telnet_port))
    tftp_port = None
    if tftp:
        tftp_port = free_udp_port()
        config += "[TFTP]\nSERVER=1\nPORT=%d\n" % tftp_port
    term = Terminal(env=LOG, files={"config.ini": config})
    test.addCleanup(term.close)
    term.start()
    wait_listening(telnet_port)
    if ftp_enable:
        wait_listening(ftp_port)
    return term, ftp_port, telnet_port, tftp_port


def connect(port, account=SYSTEM, passive=True):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(*account)
    ftp.set_pasv(passive)
    return ftp


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pattern(size):
    block = hashlib.sha256(b"velt").digest() * 2048  # 64 KiB
    data = (block * (size // len(block) + 1))[:size]
    return data


class Ftp(unittest.TestCase):
    def setUp(self):
        self.term, self.port, self.telnet, _ = start(self)

    def test_ftplib_passive_and_active(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = connect(self.port, passive=passive)
                self.addCleanup(ftp.close)
                data = bytes(range(256)) * 40 + b"\r\n\n\x00"
                ftp.storbinary("STOR data.bin", io.BytesIO(data))
                with open(self.term.file("data.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)
                got = io.BytesIO()
                ftp.retrbinary("RETR data.bin", got.write)
                self.assertEqual(got.getvalue(), data)
                names = ftp.nlst()
                self.assertIn("data.bin", names)
                lines = []
                ftp.retrlines("LIST", lines.append)
                self.assertTrue(any(" data.bin " in l and "10.244 Byte" in l for l in lines),
                                lines)
                self.assertTrue(lines[-1].endswith("directorie(s)"), lines)
                ftp.mkd("dir")
                ftp.mkd("dir2")
                self.assertTrue(os.path.isdir(self.term.file("dir2")))
                ftp.cwd("dir")
                self.assertEqual(ftp.pwd(), "/dir")
                ftp.cwd("..")
                ftp.rename("data.bin", "dir/moved.bin")
                self.assertTrue(os.path.exists(self.term.file("dir/moved.bin")))
                ftp.delete("dir/moved.bin")
                ftp.rmd("dir")
                ftp.rmd("dir2")
                self.assertEqual(ftp.sendcmd("TYPE A"), "200 Command okay.")
                ftp.quit()

    def test_refusals(self):
        with open(self.term.file("f.txt"), "w") as f:
            f.write("keep")
        ftp = connect(self.port, USER)  # class 1
        self.addCleanup(ftp.close)
        for command in ("DELE f.txt", "RMD x", "SITE CHMOD 777 f.txt", "RNFR f.txt"):
            with self.assertRaises(ftplib.error_perm) as e:
                ftp.sendcmd(command)
            self.assertEqual(str(e.exception), "550 Access denied.")
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR f.txt", io.BytesIO(b"over"))
        for name in ("../etc/passwd", "config.ini", "user.dat", "eeprom.bin"):
            with self.assertRaises(ftplib.error_perm, msg=name):
                ftp.retrbinary("RETR " + name, lambda b: None)
        with self.assertRaises(ftplib.error_perm):
            ftp.cwd("..")
        with open(self.term.file("f.txt")) as f:
            self.assertEqual(f.read(), "keep")
        ftp.quit()
        # Level 99 reads config.ini with its secrets masked; nobody writes it.
        ftp = connect(self.port, SYSTEM)
        self.addCleanup(ftp.close)
        text = io.BytesIO()
        ftp.retrbinary("RETR config.ini", text.write)
        self.assertIn(b"PASSWORD=********", text.getvalue())
        before = read_bytes(self.term.file("config.ini"))
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR config.ini", io.BytesIO(b"[CONFIG]\nBOOT=0\n"))
        with self.assertRaises(ftplib.error_perm):
            ftp.delete("eeprom.bin")
        self.assertEqual(read_bytes(self.term.file("config.ini")), before)
        ftp.quit()
        log = self.term.read("term.log")
        self.assertNotIn("pelican", log)
        self.assertNotIn("plum", log)

    def test_big_file_both_ways_and_aborted_upload(self):
        data = pattern(BIG)
        digest = hashlib.sha256(data).hexdigest()
        ftp = connect(self.port)
        self.addCleanup(ftp.close)
        ftp.storbinary("STOR big.bin", io.BytesIO(data), blocksize=1 << 16)
        with open(self.term.file("big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        h = hashlib.sha256()
        ftp.retrbinary("RETR big.bin", h.update, blocksize=1 << 16)
        self.assertEqual(h.hexdigest(), digest)
        # An upload cut halfway (the connection reset) leaves the old file.
        conn = ftp.transfercmd("STOR big.bin")
        conn.sendall(b"x" * (1 << 20))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        with self.assertRaises(ftplib.error_temp) as e:
            ftp.voidresp()
        self.assertTrue(str(e.exception).startswith("426"), e.exception)
        with open(self.term.file("big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assertFalse(os.path.exists(self.term.file("big.bin.~ftp")))
        ftp.quit()

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl(self):
        url = "ftp://127.0.0.1:%d/" % self.port
        src = self.term.file("src.txt")
        with open(src, "w") as f:
            f.write("from curl\n")
        up = os.path.join(tempfile.mkdtemp(), "up.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(up))
        with open(up, "wb") as f:
            f.write(b"uploaded by curl\x00\xff")
        for active in ([], ["-P", "127.0.0.1"]):
            with self.subTest(active=bool(active)):
                auth = ["-s", "-S", "--max-time", "30", "-u", "system:pelican"] + active
                out = subprocess.run(["curl"] + auth + [url + "src.txt"], capture_output=True,
                                     timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, b"from curl\n")
                out = subprocess.run(["curl"] + auth + ["-T", up, url + "sub-up.txt"],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                with open(self.term.file("sub-up.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"uploaded by curl\x00\xff")
                out = subprocess.run(["curl"] + auth + [url], capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn(b"src.txt", out.stdout)
        out = subprocess.run(["curl", "-s", "-u", "system:wrong", "--max-time", "30", url],
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 67)  # login denied

    @unittest.skipUnless(shutil.which("lftp"), "lftp not installed")
    def test_lftp(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        with open(os.path.join(work, "l.bin"), "wb") as f:
            f.write(pattern(300000))
        script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                  "set ftp:prefer-epsv no; put l.bin -o lftp.bin; get lftp.bin -o back.bin; "
                  "nlist; bye")
        out = subprocess.run(["lftp", "-u", "system,pelican", "-p", str(self.port), "-e",
                              script, "127.0.0.1"], cwd=work, capture_output=True,
                             timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"lftp.bin", out.stdout)
        with open(self.term.file("lftp.bin"), "rb") as f:
            self.assertEqual(f.read(), pattern(300000))
        with open(os.path.join(work, "back.bin"), "rb") as f:
            self.assertEqual(f.read(), pattern(300000))


class FtpStartStop(unittest.TestCase):
    def test_script_commands_start_and_stop_the_server(self):
        term, port, telnet, _ = start(self, ftp_enable=0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        peer = Peer(telnet)
        self.addCleanup(peer.close)
        peer.login(*SYSTEM)
        peer.read_until(PROMPT)
        # Two starts leave one server that one stop closes.
        self.assertIn(b"Result 0", peer.command("script FTPSTART"))
        self.assertIn(b"Result 0", peer.command("script FTPSTART"))
        wait_listening(port)
        ftp = connect(port)
        self.assertIn(b"FTPSESSION = 1", peer.command("show var  FTPSESSION"))
        ftp.quit()
        self.assertIn(b"Result 0", peer.command("script FTPSTOP"))
        self.assertIn(b"FTPSESSION = 0", peer.command("show var  FTPSESSION"))
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(s.close)
        s.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            s.recv(100)  # waits in the backlog: no greeting
        self.assertIn(b"Result 0", peer.command("script FTPSTART"))
        s.settimeout(10)
        self.assertTrue(s.recv(100).startswith(b"220 VELT2500 Beta 12.01c."))


@unittest.skipUnless(shutil.which("tftp") and os.path.exists("/usr/sbin/in.tftpd"),
                     "tftp-hpa or tftpd-hpa not installed")
class Tftp(unittest.TestCase):
    def test_tftp_hpa_client_against_term(self):
        term, _, _, tftp_port = start(self, tftp=True)
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        data = pattern(512 * 3)  # whole blocks: the empty last block ends it
        with open(os.path.join(work, "up.bin"), "wb") as f:
            f.write(data)
        with open(term.file("down.txt"), "wb") as f:
            f.write(b"served by term\n")

        def tftp(*command):
            return subprocess.run(["tftp", "-m", "binary", "127.0.0.1", str(tftp_port), "-c",
                                   *command], cwd=work, capture_output=True, timeout=60)
        out = tftp("put", "up.bin")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(term.file("up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        out = tftp("get", "down.txt")
        with open(os.path.join(work, "down.txt"), "rb") as f:
            self.assertEqual(f.read(), b"served by term\n")
        for name in ("config.ini", "../x", "user.dat"):
            out = tftp("get", name, "refused")
            self.assertIn(b"Access violation", out.stdout + out.stderr, name)
        before = read_bytes(term.file("config.ini"))
        shutil.copy(os.path.join(work, "up.bin"), os.path.join(work, "config.ini"))
        out = tftp("put", "config.ini")
        self.assertIn(b"Access violation", out.stdout + out.stderr)
        self.assertEqual(read_bytes(term.file("config.ini")), before)

    def test_term_client_against_tftpd_hpa(self):
        term, _, telnet, _ = start(self)
        served = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, served)
        os.chmod(served, 0o777)
        port = free_udp_port()
        daemon = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:%d" % port,
                                   "-c", "-u", "root", "-s", served],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)
        data = pattern(70000)
        with open(os.path.join(served, "remote.bin"), "wb") as f:
            f.write(data)
        peer = Peer(telnet)
        self.addCleanup(peer.close)
        peer.login(*SYSTEM)
        peer.read_until(PROMPT)
        out = peer.command("tftp get 127.0.0.1:%d remote.bin" % port, timeout=60)
        self.assertIn(b": OK", out)
        with open(term.file("remote.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        os.rename(term.file("remote.bin"), term.file("back.bin"))
        out = peer.command("tftp put 127.0.0.1:%d back.bin" % port, timeout=60)
        self.assertIn(b": OK", out)
        with open(os.path.join(served, "back.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # A refusal by the server fails the transfer and leaves no file behind.
        out = peer.command("tftp get 127.0.0.1:%d missing.bin" % port, timeout=60)
        self.assertIn(b"fallito", out)
        self.assertFalse(os.path.exists(term.file("missing.bin")))
        self.assertIn("Error 1", term.read("term.log"))
        # The terminal's own files are neither replaced nor sent.
        with open(os.path.join(served, "config.ini"), "w") as f:
            f.write("[CONFIG]\nBOOT=0\n")
        before = read_bytes(term.file("config.ini"))
        for command in ("tftp get 127.0.0.1:%d config.ini", "tftp put 127.0.0.1:%d user.dat",
                        "tftp get 127.0.0.1:%d ../escape.bin"):
            out = peer.command(command % port, timeout=60)
            self.assertIn(b"Nome file non ammesso", out, command)
        self.assertEqual(read_bytes(term.file("config.ini")), before)
        self.assertFalse(os.path.exists(os.path.join(served, "user.dat")))


if __name__ == "__main__":
    unittest.main()
