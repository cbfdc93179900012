"""The terminal's time client (rdate_probe) against a real SNTP server, chrony, run by the test
as a plain process that never controls the machine's clock (chronyd -x), against a real Time
protocol server (xinetd's built-in time service on a high port), and against Time protocol
and SNTP server stubs that answer in every wrong way a client must refuse.

Run as: python3 test_rdate.py PATH-TO-rdate_probe
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = None
NTP_DELTA = 2208988800
CHRONYD = shutil.which("chronyd") or "/usr/sbin/chronyd"
XINETD = shutil.which("xinetd") or "/usr/sbin/xinetd"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_probe(mode, server, directory, *options):
    done = subprocess.run([PROBE, str(mode), server, directory, *options],
                          capture_output=True, text=True, timeout=60)
    out = done.stdout
    values = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("RESULT", "OFFSET", "WALL"):
            values[parts[0]] = int(parts[1])
        if len(parts) == 2 and parts[0] == "SET":
            values.setdefault("SET", []).append(int(parts[1]))
    return out, values


class Stub:
    """A UDP server on 127.0.0.1 that answers each request with answer(request, sender); an
    answer is (bytes, socket to send from) or None. It keeps the requests it got."""

    def __init__(self, answer):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))
        self.answer = answer
        self.requests = []
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                data, sender = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            self.requests.append((data, sender))
            reply = self.answer(self, data, sender)
            if reply is not None:
                payload, via = reply
                via.sendto(payload, sender)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()
        self.other.close()


def ntp_reply(request, leap=0, seconds=None, originate=None, length=48):
    packet = bytearray(48)
    packet[0] = (leap << 6) | (4 << 3) | 4
    packet[1] = 2
    packet[24:32] = request[40:48] if originate is None else originate
    transmit = int(time.time()) + NTP_DELTA if seconds is None else seconds
    struct.pack_into(">II", packet, 40, transmit, 0)
    return bytes(packet[:length])


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rdate-")
        open(os.path.join(self.dir, "config.ini"), "w").close()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Chrony(Base):
    """A real SNTP server: the terminal's clock, set an hour behind, is put right, and only
    the terminal's clock offset moves."""

    def start_chrony(self, local_stratum):
        if not os.path.exists(CHRONYD):
            self.skipTest("chronyd is not installed (scripts/deps.sh installs it)")
        self.port = free_udp_port()
        conf = os.path.join(self.dir, "chrony.conf")
        with open(conf, "w") as f:
            f.write(f"port {self.port}\nbindaddress 127.0.0.1\nallow 127.0.0.1\ncmdport 0\n"
                    f"pidfile {self.dir}/chronyd.pid\ndriftfile {self.dir}/drift\n")
            if local_stratum:
                f.write("local stratum 8\n")
        # -x: chronyd never controls the machine's clock; -u root keeps it from switching to
        # a system user that could not read this directory.
        user = ["-u", "root"] if os.geteuid() == 0 else []
        self.chrony = subprocess.Popen([CHRONYD, "-d", "-x", "-f", conf, *user],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_chrony)
        # Ready once it answers an SNTP request.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.2)
        request = bytearray(48)
        request[0] = 0xE3
        for _ in range(50):
            probe.sendto(request, ("127.0.0.1", self.port))
            try:
                probe.recvfrom(100)
                break
            except OSError:
                if self.chrony.poll() is not None:
                    self.fail("chronyd stopped: " + self.chrony.stderr.read().decode())
        else:
            self.fail("chronyd does not answer")
        probe.close()

    def stop_chrony(self):
        self.chrony.terminate()
        self.chrony.wait(10)
        self.chrony.stderr.close()

    def test_sets_the_terminal_clock_from_chrony_and_leaves_the_machine_clock(self):
        self.start_chrony(local_stratum=True)
        before = time.time()
        out, values = run_probe(1, f"127.0.0.1:{self.port}", self.dir, "shift=-3600")
        self.assertEqual(values["RESULT"], 0, out)
        self.assertIn("Adjust Time", out)
        adjusted = int(out.split("Adjust Time ")[1].split()[0])
        self.assertTrue(3598 <= adjusted <= 3602, out)
        self.assertIn("RDATE/NTP:settime", out)
        # The terminal's clock is the machine's again; the offset is kept in its directory.
        self.assertLessEqual(abs(values["OFFSET"]), 1, out)
        with open(os.path.join(self.dir, "clockofs.dat")) as f:
            self.assertEqual(int(f.read()), values["OFFSET"])
        # The machine's clock went on undisturbed.
        self.assertLessEqual(abs(values["WALL"] - time.time()), 5)
        self.assertGreaterEqual(values["WALL"], int(before))

    def test_an_unsynchronised_chrony_is_refused(self):
        self.start_chrony(local_stratum=False)
        out, values = run_probe(1, f"127.0.0.1:{self.port}", self.dir, "shift=-3600",
                                "attempts=2")
        self.assertEqual(values["RESULT"], 1, out)
        self.assertEqual(out.count("NTP : Server non sincronizzato  from 127.0.0.1:%d len = 48"
                                   % self.port), 2, out)
        self.assertIn("Timeout NTP server", out)
        self.assertTrue(3599 <= -values["OFFSET"] <= 3601, out)


class Xinetd(Base):
    """A real Time protocol server: xinetd's built-in time service over UDP, the way the
    client asks, on a high port of 127.0.0.1."""

    def start_xinetd(self):
        if not os.path.exists(XINETD):
            self.skipTest("xinetd is not installed (scripts/deps.sh installs it)")
        self.port = free_udp_port()
        conf = os.path.join(self.dir, "xinetd.conf")
        # The built-in service is found by its name, "time", and socket type; UNLISTED lets it
        # take a port other than the one /etc/services gives it.
        with open(conf, "w") as f:
            f.write("defaults\n{\n}\n"
                    "service time\n{\n"
                    "    type = INTERNAL UNLISTED\n    id = time-dgram\n"
                    "    socket_type = dgram\n    protocol = udp\n    wait = yes\n"
                    f"    user = root\n    bind = 127.0.0.1\n    port = {self.port}\n}}\n")
        # -dontfork keeps it a child of the test; -filelog keeps its own log here (it has no
        # syslog to write to).
        self.log = os.path.join(self.dir, "xinetd.log")
        self.xinetd = subprocess.Popen(
            [XINETD, "-dontfork", "-f", conf, "-filelog", self.log,
             "-pidfile", os.path.join(self.dir, "xinetd.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_xinetd)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.2)
        for _ in range(100):
            probe.sendto(b"\0\0\0\0", ("127.0.0.1", self.port))
            try:
                probe.recvfrom(100)
                break
            except OSError:
                if self.xinetd.poll() is not None:
                    self.fail("xinetd stopped: " + self.xinetd.stderr.read().decode()
                              + self.read_log())
        else:
            self.fail("xinetd does not answer: " + self.read_log())
        probe.close()

    def read_log(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def stop_xinetd(self):
        self.xinetd.terminate()
        self.xinetd.wait(10)
        self.xinetd.stderr.close()

    def test_sets_the_terminal_clock_from_xinetd_time_service(self):
        self.start_xinetd()
        out, values = run_probe(0, f"127.0.0.1:{self.port}", self.dir, "shift=-3600")
        self.assertEqual(values["RESULT"], 0, out + self.read_log())
        # The answer came from the configured port: nothing was refused on the way.
        self.assertNotIn("Invalid Rdate replay", out)
        adjusted = int(out.split("Adjust Time ")[1].split()[0])
        self.assertTrue(3598 <= adjusted <= 3602, out)
        self.assertIn("RDATE/NTP:settime", out)
        self.assertLessEqual(abs(values["OFFSET"]), 1, out)
        self.assertLessEqual(abs(values["WALL"] - time.time()), 5)


class TimeProtocol(Base):
    NOW = 1_700_000_000

    def serve(self, answer):
        stub = Stub(answer)
        self.addCleanup(stub.close)
        return stub

    def test_delta_of_two_leaves_the_clock_three_sets_it(self):
        for delta, adjusted in ((2, False), (-2, False), (3, True), (-3, True)):
            with self.subTest(delta=delta):
                remote = self.NOW + delta + NTP_DELTA
                stub = self.serve(lambda s, d, a: (struct.pack(">I", remote), s.sock))
                out, values = run_probe(0, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}")
                self.assertEqual(values["RESULT"], 0, out)
                self.assertIn(f"Rdate request 127.0.0.1:{stub.port}", out)
                if adjusted:
                    self.assertIn(f"Adjust Time {abs(delta)} sec.", out)
                    self.assertEqual(values["SET"], [self.NOW + delta])
                    self.assertIn("Remote T : ", out)
                    self.assertIn("LOGSETTIME RDATE/NTP", out)
                else:
                    self.assertIn(f"Time syncronized, delta {abs(delta)}", out)
                    self.assertNotIn("SET", values)
                self.assertEqual(stub.requests[0][0], b"\0\0\0\0")

    def test_refused_replies(self):
        remote = struct.pack(">I", self.NOW + 100 + NTP_DELTA)
        # (answer, length of the answer, the next request: the first bytes of the answer)
        cases = {
            # five bytes: each is reported
            "long": (lambda s, d, a: (remote + b"\x7f", s.sock), 5, remote),
            "short": (lambda s, d, a: (remote[:3], s.sock), 3, remote[:3] + b"\0"),
            # the right bytes from another port of the server's address
            "other port": (lambda s, d, a: (remote, s.other), 4, remote),
        }
        for name, (answer, length, echoed) in cases.items():
            with self.subTest(name):
                stub = self.serve(answer)
                out, values = run_probe(0, f"127.0.0.1:{stub.port}", self.dir,
                                        f"now={self.NOW}", "attempts=2", "reply=300")
                self.assertEqual(values["RESULT"], 1, out)
                self.assertNotIn("SET", values)
                self.assertEqual(out.count(f"len = {length}"), 2, out)
                self.assertIn("Invalid Rdate replay from 127.0.0.1:", out)
                self.assertIn(f"Received Byte {length - 1} = ", out)
                self.assertIn(f"Timeout RDATE server 127.0.0.1:{stub.port}", out)
                self.assertEqual(stub.requests[1][0], echoed)

    def test_silence_and_a_bad_name(self):
        stub = self.serve(lambda s, d, a: None)
        out, values = run_probe(0, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}",
                                "attempts=2", "reply=200")
        self.assertEqual(values["RESULT"], 1, out)
        self.assertEqual(len(stub.requests), 2)
        self.assertIn("Timeout RDATE server", out)
        out, values = run_probe(0, "127.0.0.1:99999", self.dir, f"now={self.NOW}")
        self.assertIn("Impossibile risolvere nome", out)
        out, values = run_probe(2, "127.0.0.1", self.dir, f"now={self.NOW}")
        self.assertIn("Unknown RDATE:MODE 2", out)


class SntpStub(Base):
    NOW = 1_700_000_000

    def serve(self, answer):
        stub = Stub(answer)
        self.addCleanup(stub.close)
        return stub

    def test_request_layout_and_a_good_reply(self):
        remote = self.NOW + 50 + NTP_DELTA
        stub = self.serve(lambda s, d, a: (ntp_reply(d, seconds=remote), s.sock))
        out, values = run_probe(1, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}",
                                "local=0")
        self.assertEqual(values["RESULT"], 0, out)
        self.assertEqual(values["SET"], [self.NOW + 50])
        self.assertIn("NTP request 127.0.0.1:%d" % stub.port, out)
        request = stub.requests[0][0]
        self.assertEqual(len(request), 48)
        self.assertEqual(request[0], 0xCB)
        self.assertEqual(request[1:24], bytes(23))
        self.assertEqual(request[32:40], bytes(8))
        self.assertEqual(request[24:32], request[40:48])
        self.assertEqual(struct.unpack(">I", request[40:44])[0], self.NOW + NTP_DELTA)

    def test_the_transmit_fraction_is_random(self):
        stub = self.serve(lambda s, d, a: None)
        run_probe(1, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}", "attempts=3",
                  "reply=100", "local=0")
        fractions = {r[44:48] for r, _ in stub.requests}
        self.assertEqual(len(stub.requests), 3)
        self.assertEqual(len(fractions), 3)

    def test_refused_replies(self):
        good = self.NOW + 50 + NTP_DELTA
        cases = {
            "Risposta fasulla (originate)":
                lambda s, d, a: (ntp_reply(d, seconds=good, originate=d[40:44] + b"\0\0\0\0"),
                                 s.sock),
            "Lunghezza pacchetto errata": lambda s, d, a: (ntp_reply(d, seconds=good,
                                                                     length=47), s.sock),
            "Server non sincronizzato": lambda s, d, a: (ntp_reply(d, leap=3, seconds=good),
                                                         s.sock),
            "Ora non valida": lambda s, d, a: (ntp_reply(d, seconds=0), s.sock),
        }
        for text, answer in cases.items():
            with self.subTest(text):
                stub = self.serve(answer)
                out, values = run_probe(1, f"127.0.0.1:{stub.port}", self.dir,
                                        f"now={self.NOW}", "attempts=2", "reply=300",
                                        "local=0")
                self.assertEqual(values["RESULT"], 1, out)
                self.assertNotIn("SET", values)
                self.assertEqual(out.count(f"NTP : {text}  from 127.0.0.1:{stub.port} len = "),
                                 2, out)
                self.assertEqual(len(stub.requests), 2)
                self.assertIn(f"Timeout NTP server 127.0.0.1:{stub.port}", out)

    def test_a_stale_answer_is_refused_and_the_next_one_taken(self):
        """The first request is answered only after the second was sent: that late answer's
        originate is the first request's and must not be taken."""
        good = self.NOW + 50 + NTP_DELTA

        def answer(s, d, a):
            if len(s.requests) == 2:
                first = s.requests[0][0]
                s.sock.sendto(ntp_reply(first, seconds=good + 1000), a)
                return ntp_reply(d, seconds=good), s.sock
            return None

        stub = self.serve(answer)
        out, values = run_probe(1, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}",
                                "attempts=3", "reply=300", "local=0")
        self.assertEqual(values["RESULT"], 0, out)
        self.assertIn("Risposta fasulla (originate)", out)
        self.assertEqual(values["SET"], [self.NOW + 50])

    def test_a_busy_ntp_port_falls_back_to_any_port(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("0.0.0.0", 0))
        self.addCleanup(busy.close)
        taken = busy.getsockname()[1]
        stub = self.serve(lambda s, d, a: (ntp_reply(d), s.sock))
        out, values = run_probe(1, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}",
                                f"local={taken}")
        self.assertEqual(values["RESULT"], 0, out)
        self.assertNotEqual(stub.requests[0][1][1], taken)

    def test_the_ntp_port_is_taken_when_free(self):
        free = free_udp_port()
        stub = self.serve(lambda s, d, a: (ntp_reply(d), s.sock))
        out, values = run_probe(1, f"127.0.0.1:{stub.port}", self.dir, f"now={self.NOW}",
                                f"local={free}")
        self.assertEqual(values["RESULT"], 0, out)
        self.assertEqual(stub.requests[0][1][1], free)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
