"""The remote-control server of the real term against real viewers: a Python RFB viewer (DES
from python3-cryptography) logs in, sees the page the display shows and types a badge that
ends as a punch; the real vncsnapshot takes a picture that matches the display's screenshot."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from harness import Terminal  # noqa: E402
import rfbclient  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "6", "VELT_LOG_FILE": "term.log", "VELT_SCREENSHOT": "shot.png"}
READY = "CThreadTerm Ready"
RECORD = 96
# A still screen: no clock, so the viewer and the screenshot see the same page.
TERMMAIN = ("CLS\nFONT 0 1 1\nRBOX 0 0 320 240\nPRINT 0 -1 REMOTE VIEW\nFONT 0 2 2\n"
            "PRINT 3 -1 1234\nFONT 0 1 1\nHLINE 10 200 300\n")
VALID = "TIMB WRITE\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def colour_bit(index):
    return 0 if index in (2, 3, 5, 7) else 1


def screenshot_bits(path):
    """The screenshot (8-bit palette PNG) as rows of colour bits."""
    with open(path, "rb") as f:
        data = f.read()
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks[kind] = chunks.get(kind, b"") + data[pos + 8:pos + 8 + length]
        pos += 12 + length
    width, height = struct.unpack(">II", chunks[b"IHDR"][:8])
    raw = zlib.decompress(chunks[b"IDAT"])
    return [[colour_bit(i) for i in raw[y * (width + 1) + 1:(y + 1) * (width + 1)]]
            for y in range(height)]


def pgm_bits(data):
    """A binary PGM (djpeg -grayscale -pnm) as rows of 1 (dark) and 0 (light)."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P5", fields[0]
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    return [[1 if pixels[y * width + x] < 128 else 0 for x in range(width)]
            for y in range(height)]


def differences(a, b):
    if len(a) != len(b) or any(len(r) != len(s) for r, s in zip(a, b)):
        return -1
    return sum(x != y for r, s in zip(a, b) for x, y in zip(r, s))


def punches(term):
    try:
        with open(term.file("timb.dat"), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for i in range(0, len(data) - RECORD + 1, RECORD):
        r = data[i:i + RECORD]
        if r[4:18].isdigit():
            out.append(r[21:62].decode(errors="replace").strip())
    return out


class RemoteControl(unittest.TestCase):
    def start(self, extra_config="", ready=READY):
        self.port = free_port()
        config = ("[REMCTRL]\nPORT=%d\n[TELNET]\nPORT=%d\n[TIMB]\nSIZE=64\n[BADGE]\nMINTIME=0\n"
                  "[TERM]\nMODE=\n%s" % (self.port, free_port(), extra_config))
        files = {"config.ini": config, "termmain.scr": TERMMAIN, "termupd.scr": "",
                 "valid.scr": VALID}
        term = Terminal(env=LOG, files=files)
        self.addCleanup(term.close)
        term.start()
        self.assertTrue(term.wait_for("term.log", ready, timeout=60), term.read("term.log"))
        self.assertTrue(term.wait_for("term.log", "listen on port %d" % self.port, timeout=30),
                        term.read("term.log"))
        return term

    def viewer(self, term, password="pelican"):
        v = rfbclient.Viewer(self.port)
        self.addCleanup(v.close)
        v.login(password)
        return v

    def wait_match(self, term, take, what):
        """Polls until the picture take() gives equals the screenshot; fails with the log."""
        deadline = time.monotonic() + 30
        diff = None
        while time.monotonic() < deadline:
            try:
                shot = screenshot_bits(term.file("shot.png"))
            except (OSError, struct.error, zlib.error, KeyError):
                time.sleep(0.1)
                continue
            picture = take()
            diff = differences(picture, shot)
            if diff == 0:
                ink = sum(map(sum, picture))
                self.assertTrue(0 < ink < 320 * 240, "a blank picture")
                return
            time.sleep(0.2)
        self.fail("%s differs from the screenshot in %s pixels\n%s"
                  % (what, diff, term.read("term.log")))

    def test_viewer_logs_in_sees_the_display_and_types_a_badge(self):
        term = self.start()
        v = self.viewer(term)
        self.assertEqual((v.width, v.height), (320, 240))
        self.assertTrue(v.name.endswith(b" WIN32"), v.name)
        v.set_true_colour(32)
        self.wait_match(term, v.picture, "the viewer's picture")
        v.type_keys([ord(c) for c in "<12345"] + [0xFF0D])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "12345" not in punches(term):
            time.sleep(0.1)
        log = term.read("term.log")
        self.assertIn("12345", punches(term), log)
        self.assertIn("Badge <12345", log)
        code, _, err = term.stop(signal.SIGTERM)
        self.assertEqual(code, 0, err)

    def test_wrong_password_is_refused_and_never_logged(self):
        term = self.start()
        with self.assertRaises(rfbclient.Refused):
            self.viewer(term, password="intruder")
        self.assertTrue(term.wait_for("term.log", "Reset from state 3"), term.read("term.log"))
        log = term.read("term.log")
        self.assertIn("Access denied", log)
        self.assertNotIn("intruder", log)
        # The next viewer with the right password gets in.
        v = self.viewer(term)
        self.assertEqual(v.width, 320)

    @unittest.skipUnless(shutil.which("vncsnapshot") and shutil.which("djpeg"),
                         "vncsnapshot and djpeg (libjpeg-turbo-progs) are needed")
    def test_vncsnapshot_picture_matches_the_screenshot(self):
        term = self.start()
        tmp = tempfile.mkdtemp(prefix="vncsnap-")
        self.addCleanup(shutil.rmtree, tmp, True)
        passwd = os.path.join(tmp, "passwd")
        with open(passwd, "wb") as f:
            f.write(rfbclient.passwd_file_bytes("pelican"))
        out = os.path.join(tmp, "snap.jpg")

        def take():
            done = subprocess.run(["vncsnapshot", "-quiet", "-passwd", passwd, "-quality", "100",
                                   "-encodings", "raw", "127.0.0.1::%d" % self.port, out],
                                  capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")
                             + term.read("term.log"))
            pgm = subprocess.run(["djpeg", "-grayscale", "-pnm", out], capture_output=True,
                                 check=True, timeout=60).stdout
            return pgm_bits(pgm)

        self.wait_match(term, take, "vncsnapshot's picture")


    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xtightvncviewer"),
                         "Xvfb and xtightvncviewer are needed")
    def test_xtightvncviewer_bgr233_connects(self):
        term = self.start()
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "640x480x24", "-nolisten", "tcp"], pass_fds=[write_end],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        self.addCleanup(lambda: (xvfb.terminate(), xvfb.wait(timeout=10)))
        self.assertTrue(number, "Xvfb did not start")
        tmp = tempfile.mkdtemp(prefix="vncview-")
        self.addCleanup(shutil.rmtree, tmp, True)
        passwd = os.path.join(tmp, "passwd")
        with open(passwd, "wb") as f:
            f.write(rfbclient.passwd_file_bytes("pelican"))
        env = dict(os.environ, DISPLAY=":" + number)
        viewer = subprocess.Popen(["xtightvncviewer", "-bgr233", "-passwd", passwd,
                                   "127.0.0.1::%d" % self.port], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def stop_viewer():
            if viewer.poll() is None:
                viewer.terminate()
            viewer.communicate(timeout=10)
        self.addCleanup(stop_viewer)
        # The viewer logged in and asked for its 8-bit true-colour pixels.
        ok = term.wait_for("term.log", "Viewer pixels: 8 bits, true colour", timeout=30)
        self.assertTrue(ok, term.read("term.log"))
        self.assertIsNone(viewer.poll(), "the viewer ended")
        self.assertNotIn("Access denied", term.read("term.log"))


    def test_vov_client_terminal_shows_on_the_vov_server_terminal(self):
        # The server terminal: a remote display for the client terminal.
        vov_port = free_port()
        server = self.start("[VOV]\nMODE=1\nPORT=%d\nSERVER=127.0.0.1\n" % vov_port,
                            ready="vnc 1.0 - Initialized")
        server_rfb = self.port
        # The client terminal draws its screen on the server's display.
        client = self.start("[VOV]\nMODE=2\nPORT=%d\nSERVER=127.0.0.1\n" % vov_port)
        self.assertTrue(client.wait_for("term.log", "Connesso a 127.0.0.1:%d" % vov_port),
                        client.read("term.log"))
        # What the client's remote-control viewer sees is what the server's display shows.
        v = self.viewer(client)
        v.set_true_colour(32)
        self.wait_match(server, v.picture, "the client's page on the server")
        # A badge typed at the server terminal is read by the client's reader 0 and stored
        # there.
        self.port = server_rfb
        at_server = self.viewer(server)
        at_server.type_keys([ord(c) for c in "<54321"] + [0xFF0D])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "54321" not in punches(client):
            time.sleep(0.1)
        self.assertIn("54321", punches(client),
                      server.read("term.log") + "\n----\n" + client.read("term.log"))
        self.assertEqual(punches(server), [])
        for term in (client, server):
            code, _, err = term.stop(signal.SIGTERM)
            self.assertEqual(code, 0, err + term.read("term.log"))


if __name__ == "__main__":
    unittest.main()
