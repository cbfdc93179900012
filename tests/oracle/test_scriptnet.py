"""The script commands UDPBIND/UDPSEND/UDPRECV, FTP and TFTP run by script_run against real
peers: a Python UDP peer, a small FTP server written here from RFC 959, and tftpd-hpa.
Everything on 127.0.0.1 and free ports."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

RUNNER = None


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ScriptCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_script(self, text, *variables):
        with open(self.path("t.scr"), "w") as f:
            f.write(text)
        out = subprocess.run([RUNNER, "t.scr", *variables], cwd=self.dir, capture_output=True,
                             timeout=60)
        values = {}
        for line in out.stdout.decode("latin-1").splitlines():
            name, _, value = line.partition("=")
            values[name] = value
        return values

    def log(self):
        with open(self.path("script_run.log"), encoding="latin-1") as f:
            return f.read()


class Udp(ScriptCase):
    def test_exchange_with_a_python_peer(self):
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(peer.close)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(20)
        peer_port = peer.getsockname()[1]
        script_port = free_port(socket.SOCK_DGRAM)
        got = {}

        def answer():
            data, sender = peer.recvfrom(4096)
            got["data"], got["sender"] = data, sender
            peer.sendto(b"x" * 1024, sender)  # a full datagram

        thread = threading.Thread(target=answer)
        thread.start()
        values = self.run_script(
            "UDPBIND %d\nUDPSEND 127.0.0.1 %d a`b c\nUDPRECV 10000 _L _T\n"
            "UDPRECV 50 _L2 _T2\nIGNORE\nUDPSEND no.such.host.invalid 9 x\n"
            "PING _PG no.such.host.invalid\n"
            % (script_port, peer_port), "_L", "_T", "UDPHOST", "UDPPORT", "_L2", "_PG")
        thread.join(30)
        self.assertEqual(got["data"], b"a bc")
        self.assertEqual(got["sender"][1], script_port)
        self.assertEqual(values["_L"], "1024")
        self.assertEqual(values["_T"], "x" * 1024)
        self.assertEqual(values["UDPHOST"], "127.0.0.1")
        self.assertEqual(values["UDPPORT"], str(peer_port))
        self.assertEqual(values["_L2"], "0")
        self.assertEqual(values["_PG"], "-1")  # a name that does not resolve
        self.assertIn("SocketUdp bind %d" % script_port, self.log())
        self.assertIn("Host not found no.such.host.invalid", self.log())


class FtpServer:
    """One session at a time: USER/PASS, TYPE, PASV, STOR, RETR, QUIT. pasv_host is the address
    the PASV reply names (a server may name another); cut_retr sends half a file and 426."""

    def __init__(self, root, user="u", password="p", pasv_host="127,0,0,1", cut_retr=False):
        self.root, self.user, self.password = root, user, password
        self.pasv_host, self.cut_retr = pasv_host, cut_retr
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.commands = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.listener.close()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.settimeout(20)
            with conn:
                self.session(conn)

    def session(self, conn):
        f = conn.makefile("rb")
        send = lambda text: conn.sendall(text.encode() + b"\r\n")
        send("220-welcome\r\n220 ready")
        data_listener = None
        logged = False
        name = None
        while True:
            line = f.readline()
            if not line:
                return
            verb, _, arg = line.decode().strip().partition(" ")
            self.commands.append((verb, arg))
            if verb == "USER":
                name = arg
                send("331 password")
            elif verb == "PASS":
                logged = name == self.user and arg == self.password
                send("230 in" if logged else "530 no")
            elif not logged:
                send("530 log in first")
            elif verb == "TYPE":
                send("200 type " + arg)
            elif verb == "PASV":
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                p = data_listener.getsockname()[1]
                send("227 Entering Passive Mode (%s,%d,%d)" % (self.pasv_host, p // 256, p % 256))
            elif verb in ("STOR", "RETR"):
                data_listener.settimeout(20)
                data, _ = data_listener.accept()
                data_listener.close()
                send("150 opening")
                with data:
                    if verb == "STOR":
                        content = b""
                        while True:
                            chunk = data.recv(65536)
                            if not chunk:
                                break
                            content += chunk
                        with open(os.path.join(self.root, arg), "wb") as out:
                            out.write(content)
                        send("226 stored")
                    else:
                        path = os.path.join(self.root, arg)
                        if not os.path.exists(path):
                            send("550 no such file")
                            continue
                        with open(path, "rb") as src:
                            content = src.read()
                        if self.cut_retr:
                            data.sendall(content[: len(content) // 2])
                            data.close()
                            send("426 connection closed; transfer aborted")
                        else:
                            data.sendall(content)
                            data.close()
                            send("226 sent")
            elif verb == "QUIT":
                send("221 bye")
                return
            else:
                send("502 not here")


class Ftp(ScriptCase):
    def server(self, **options):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        server = FtpServer(root, **options)
        self.addCleanup(server.close)
        return server, root

    def test_put_and_get_in_passive_binary_mode(self):
        # The reply names another address: the data connection still goes to the control peer.
        server, root = self.server(pasv_host="10,9,8,7")
        payload = bytes(range(256)) * 300
        with open(self.path("up.bin"), "wb") as f:
            f.write(payload)
        values = self.run_script(
            "IGNORE\nFTP 127.0.0.1:%d u p put up.bin remote.bin\nLET _P %%FTPCLIENT\n"
            "FTP 127.0.0.1:%d u p GET remote.bin down.bin\nLET _G %%FTPCLIENT\n"
            "FTP 127.0.0.1:%d u wrong get remote.bin bad.bin\nLET _W %%FTPCLIENT\n"
            "FTP 127.0.0.1:%d u p list remote.bin\nLET _U %%FTPCLIENT\n"
            "FTP 127.0.0.1:%d u p get ../remote.bin\nLET _E %%FTPCLIENT\n"
            % ((server.port,) * 5), "_P", "_G", "_W", "_U", "_E")
        self.assertEqual(values, {"_P": "0", "_G": "0", "_W": "1", "_U": "1", "_E": "1"})
        with open(os.path.join(root, "remote.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with open(self.path("down.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertFalse(os.path.exists(self.path("bad.bin")))
        self.assertIn(("TYPE", "I"), server.commands)
        log = self.log()
        self.assertIn("ConnectTo 127.0.0.1 as u", log)
        self.assertIn("FtpPutFile up.bin as remote.bin", log)
        self.assertIn("FtpGetFile remote.bin as down.bin", log)
        self.assertIn("Unknown ftp command : list", log)

    def test_an_aborted_get_leaves_the_old_file(self):
        server, root = self.server(cut_retr=True)
        with open(os.path.join(root, "remote.bin"), "wb") as f:
            f.write(b"y" * 10000)
        with open(self.path("down.bin"), "wb") as f:
            f.write(b"old")
        values = self.run_script(
            "IGNORE\nFTP 127.0.0.1:%d u p get remote.bin down.bin\nLET _G %%FTPCLIENT\n"
            % server.port, "_G")
        self.assertEqual(values["_G"], "1")
        with open(self.path("down.bin"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(sorted(os.listdir(self.dir)), ["down.bin", "script_run.log", "t.scr"])

    def test_a_refused_connection_sets_ftpclient(self):
        port = free_port(socket.SOCK_STREAM)
        values = self.run_script("IGNORE\nFTP 127.0.0.1:%d u p get a b\nLET _R %%FTPCLIENT\n"
                                 % port, "_R")
        self.assertEqual(values["_R"], "1")
        self.assertIn("InternetConnect(127.0.0.1,u)", self.log())


@unittest.skipUnless(os.path.exists("/usr/sbin/in.tftpd"), "tftpd-hpa not installed")
class Tftp(ScriptCase):
    def test_put_and_get_against_tftpd_hpa(self):
        served = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, served)
        os.chmod(served, 0o777)
        port = free_port(socket.SOCK_DGRAM)
        daemon = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.1:%d" % port,
                                   "-c", "-u", "root", "-s", served],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.kill)
        payload = bytes(range(256)) * 100
        with open(os.path.join(served, "remote.bin"), "wb") as f:
            f.write(payload)
        with open(self.path("local.bin"), "wb") as f:
            f.write(payload[::-1])
        self.run_script("IGNORE\nTFTP get 127.0.0.1:%d remote.bin\nTFTP put 127.0.0.1:%d local.bin\n"
                        "TFTP get 127.0.0.1:%d missing.bin\nTFTP send 127.0.0.1:%d local.bin\n"
                        % ((port,) * 4))
        with open(self.path("remote.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        with open(os.path.join(served, "local.bin"), "rb") as f:
            self.assertEqual(f.read(), payload[::-1])
        self.assertFalse(os.path.exists(self.path("missing.bin")))
        self.assertIn("uso di tftp : tftp put|get host file", self.log())


if __name__ == "__main__":
    RUNNER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
