"""The host library, its Python module and the host tool against the real term on 127.0.0.1:
every exported function, and thousands of punches collected from a store filled through the
punch store's own code, in order, none lost, none twice.

Needs VELT_TERM, CLOCKLINK_LIBRARY, TIMB_FILL (and CLOCKTOOL for the tool).
"""
import csv
import datetime
import os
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

NEEDED = ("VELT_TERM", "CLOCKLINK_LIBRARY", "TIMB_FILL")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_protocol(port, seconds=30.0):
    """True once term answers "R" on its protocol port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        s.settimeout(0.25)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                s.send(hostwire.ascii_frame(1, ord("R"), 1, b""))
                parsed = hostwire.parse_ascii(1, s.recv(600))
                if parsed and parsed[1] == ord("R"):
                    return True
            except (socket.timeout, ConnectionRefusedError):
                time.sleep(0.1)
    return False


def expected_punch(i):
    """The text TermGetTimb gives for punch i of timb_fill: one minute apart from 2026-01-01,
    code i, version 1, entries on odd numbers."""
    when = datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=i)
    return "T%s00%07d1%s" % (when.strftime("%Y%m%d%H%M"), i, "0" if i % 2 else "1")


# A library built with a sanitizer whose runtime cannot be loaded into Python (the thread
# sanitizer's must start with the process) cannot be tested from here: the build says why.
UNLOADABLE = os.environ.get("CLOCKLINK_UNLOADABLE", "")

@unittest.skipIf(UNLOADABLE, UNLOADABLE)
@unittest.skipUnless(all(os.environ.get(n) for n in NEEDED), "needs " + ", ".join(NEEDED))
class RealTerm(unittest.TestCase):
    def start(self, punches=0, size=1000, level=6):
        # The harness keeps term's console in a pipe that nobody reads while the test runs:
        # thousands of punches log at warning level only, so that the pipe never fills.
        self.port = free_udp_port()
        # No reader: a reader whose head never answers holds a pause (the punch store's
        # restart after a recovery) for as long as its start-up tries last, and a paused
        # terminal answers every command "busy".
        config = ("[PROTBYTE]\nPORT=%d\nDELAYNOTIMB=20\n[TIMB]\nSIZE=%d\n[BADGE]\nLEN=5\n"
                  "[READER]\nNREADER=0\n"
                  "[LOG]\nFILE=term.log\nLEVEL=%d\n" % (self.port, size, level))
        self.term = Terminal(files={"config.ini": config})
        self.addCleanup(self.term.close)
        if punches:
            subprocess.run([os.environ["TIMB_FILL"], self.term.path, str(punches), str(size)],
                           check=True, timeout=300)
        self.term.start()
        self.assertTrue(answers_protocol(self.port), "term does not answer on %d" % self.port)
        self.link = clocklink.Terminal("127.0.0.1", self.port, 1)
        self.addCleanup(self.link.close)

    def assertFails(self, code, call, *args):
        with self.assertRaises(clocklink.ClocklinkError) as caught:
            call(*args)
        self.assertEqual(caught.exception.code, code)

    def test_exported_functions(self):
        self.start()
        debug = os.path.join(self.term.path, "host.log")
        clocklink.start_debug(debug)
        self.addCleanup(clocklink.stop_debug)
        link = self.link
        self.assertEqual(clocklink.version(), 65538)
        self.assertTrue(link.status())
        self.assertTrue(link.version().startswith("VELT2500"))
        self.assertGreaterEqual(clocklink.elapsed(), 0)
        self.assertEqual(link.send("D"), ("5", ""))
        self.assertEqual(link.send_time("300102030405"), 1)
        self.assertTrue(self.term.wait_for("term.log", "PROTBYTE:settime 02/01/2030 03:04:05"))
        self.assertEqual(link.get_config("PROTBYTE", "PORT"), str(self.port))
        self.assertEqual(link.set_config("PROTBYTE", "DELAYNOTIMB", "40"), 1)
        self.assertEqual(link.get_config("PROTBYTE", "DELAYNOTIMB"), "40")
        self.assertFails(-10, link.get_config, "PROTBYTE", "NOSUCHKEY")
        self.assertFails(-10, link.get_config, "PROTBYTE", "CRYPT")  # a secret stays inside
        self.assertFails(-10, link.set_config, "PROTBYTE", "NOSUCHKEY", "1")
        self.assertEqual(link.add_badge("123451"), 1)
        self.assertTrue(self.term.wait_for("term.log", "WhiteList 12345"))
        self.assertEqual(link.delete_badges(), 1)
        self.assertEqual(link.recovery("2601010000"), 1)
        # The recovery restarts the punch store under a pause, during which every command is
        # answered "busy": the commands below wait for its end.
        self.assertTrue(self.term.wait_for("term.log", "System resumed"))
        self.assertIsNone(link.punch())
        self.assertEqual(link.xdata_search(3, "key"), " " * 128)
        self.assertEqual(link.xdata_insert(3, "key", "value"), 1)
        self.assertEqual(link.xdata_search(3, "key"), "value".ljust(128))
        self.assertEqual(link.xdata_delete(3, "key"), 1)
        self.assertEqual(link.xdata_search(3, "key"), " " * 128)
        self.assertEqual(link.xdata_clear(3), 1)
        self.assertEqual(link.reload(), 1)
        self.assertTrue(self.term.wait_for("term.log", "Reload requested by the host"))
        clocklink.stop_debug()
        with open(debug) as f:
            text = f.read()
        self.assertIn("Start debug", text)
        self.assertIn("cmd R", text)
        link.close()

    def test_thousands_of_punches_in_order(self):
        count = 3000
        self.start(punches=count, size=count + 100, level=4)
        got = list(self.link.punches())
        self.assertEqual(len(got), count)
        self.assertEqual(got, [expected_punch(i) for i in range(1, count + 1)])
        self.assertIsNone(self.link.punch())

    def test_tool_collects_ten_thousand_to_csv(self):
        tool = os.environ.get("CLOCKTOOL")
        if not tool:
            self.skipTest("CLOCKTOOL names no tool")
        count = 10000
        self.start(punches=count, size=count + 100, level=4)
        out = os.path.join(tempfile.mkdtemp(), "punches.csv")
        self.addCleanup(os.remove, out)
        done = subprocess.run([tool, "--port", str(self.port), "collect", "--output", out],
                              capture_output=True, text=True, timeout=900)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("collected %d punches" % count, done.stderr)
        with open(out, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([r["raw"] for r in rows], [expected_punch(i) for i in range(1, count + 1)])
        status = subprocess.run([tool, "--port", str(self.port), "status"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertTrue(status.stdout.startswith("VELT2500"))


if __name__ == "__main__":
    unittest.main()
